#!/usr/bin/env python3
"""Fails on a child process started past its one door.

usage: check_child_start.py <src>
Every child of the app starts through start_child (core/child_start.cpp), which gives it the soft limit
of open files the app was started with before its exec (the app raises its own; a program built on
select() breaks above descriptor 1,024) besides its descriptors, group and signals. A start of the
system's own (scripts/child_starts.py: fork, vfork, clone, posix_spawn, the exec family, system, popen,
glib's spawns, the raw system calls), called or handed on, is refused anywhere outside the door's own
file. Comments and string literals are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import child_starts  # noqa: E402
import line_rules  # noqa: E402

DOOR = 'core/child_start.cpp'


def line_fault(rel, line):
    if rel == DOOR:
        return None
    name = child_starts.start_named(line)
    if name:
        return f'{name} starts a child past its door; build a ChildStart and call start_child ({DOOR})'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
