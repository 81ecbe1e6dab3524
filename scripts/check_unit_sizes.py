#!/usr/bin/env python3
"""Fails on a unit of the session manager over a thousand lines with its header.

usage: check_unit_sizes.py <src>
The session manager's units each hold one concept (the turn journal, a turn's last saves, the kept rows, ...): a
unit that grows past a thousand lines, its .cpp and its .hpp together, holds more than one and is split by
concept, so that a reader can still say from one file who writes what, and when.
"""
import os
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

FOLDER = 'session_manager'
LIMIT = 1000


def line_count(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return sum(1 for _ in f)


def faults(src):
    folder = os.path.join(src, FOLDER)
    if not os.path.isdir(folder):
        return
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext != '.cpp':
            continue
        lines = line_count(os.path.join(folder, name))
        header = os.path.join(folder, stem + '.hpp')
        if os.path.isfile(header):
            lines += line_count(header)
        if lines > LIMIT:
            yield (f'{FOLDER}/{name}: {lines} lines with its header, over {LIMIT}; split it by concept')


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    return line_rules.report(list(faults(argv[1])), 'unit size')


if __name__ == '__main__':
    sys.exit(main(sys.argv))
