#!/usr/bin/env python3
"""Fails on a child process started past its one door.

usage: check_child_start.py <src>
Every child of the app starts through start_child (core/child_start.cpp), which gives it the soft limit
of open files the app was started with before its exec (the app raises its own; a program built on
select() breaks above descriptor 1,024) besides its descriptors, group and signals. A call that starts
or execs a program by itself (fork, vfork, clone, posix_spawn, the exec family, system, popen) is
refused anywhere outside the door's own file. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'core/child_start.cpp'
STARTS = re.compile(
    r'(?<![\w.>])(?:::|std::)?(fork|vfork|clone|clone3|posix_spawnp?|execve|execv|execvp|execvpe|execl|execlp|execle|'
    r'fexecve|system|popen)\s*\(')


def line_fault(rel, line):
    if rel == DOOR:
        return None
    m = STARTS.search(line)
    if m:
        return f'{m.group(1)} starts a child past its door; build a ChildStart and call start_child ({DOOR})'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
