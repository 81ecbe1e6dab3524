#!/usr/bin/env python3
"""Fails on a child process started past its one door.

usage: check_child_start.py <src>
Every child of the app starts through start_child (core/child_start.cpp), which gives it the soft limit
of open files the app was started with before its exec (the app raises its own; a program built on
select() breaks above descriptor 1,024) besides its descriptors, group and signals. A start of the
system's own (scripts/child_starts.py: fork and its kin, clone, the posix and pidfd spawns, the exec
family, system, popen, glib's spawns, the raw system calls), called or handed on, however its statement
is spread over lines or its name aliased in the file, is refused anywhere outside the door's own file.
Comments and string literals are not judged.
"""
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import child_starts  # noqa: E402
import line_rules  # noqa: E402

DOOR = 'core/child_start.cpp'


def file_faults(rel, text, stmts):
    if rel == DOOR:
        return
    for offset, name in child_starts.starts(stmts):
        yield offset, f'{name} starts a child past its door; build a ChildStart and call start_child ({DOOR})'


def faults(src):
    return line_rules.statement_faults(src, file_faults)


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)
