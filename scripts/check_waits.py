#!/usr/bin/env python3
"""Fails on a wait for descriptors with select(): it breaks on a descriptor numbered 1,024 or more.

usage: check_waits.py <src>
The app raises its limit of open files at start and its servers hold thousands of connections, so a
descriptor may be numbered far above 1,024; select() and its FD_SET cannot hold such a one (writing past
the set). Every wait for descriptors is poll or epoll (or Asio, which uses epoll). Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

# select( and pselect( as calls (not a member such as `.select(` nor a name ending in select), and the
# descriptor sets they take.
SELECT = re.compile(r'(?<![\w.>:])(?:::)?p?select\s*\(|\bfd_set\b|\bFD_SET\s*\(')


def line_fault(rel, line):
    if SELECT.search(line):
        return 'a wait with select(), which breaks above descriptor 1,024; wait with poll or epoll'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
