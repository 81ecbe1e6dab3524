#!/usr/bin/env python3
"""Fails on a source file whose name only repeats its folder's name or carries a part number.

usage: check_file_names.py <root> [<root> ...]
A file is named by what it holds: `acp/reader.cpp`, not `acp/acp_reader.cpp`, `commands/session_p2.cpp`
or `cli_sessions/cli_sessions.cpp`. A part number is any numbered ending after a separator (`_2`, `_p2`,
`_part2`, `-pt_2`); a number that is part of a word's name (`sha256`, `base64`) is not one. The folder's
name is compared in either case and before either separator. Test files are judged without their `_test`
ending.
"""
import os
import re
import sys

SOURCE = re.compile(r'\.(cpp|hpp|h|cc|cxx|hh|hxx|ipp|inc)$', re.I)
PART = re.compile(r'[_-](?:p|pt|part)?[_-]?\d+$', re.I)


def singular(word):
    return word[:-1] if word.endswith('s') else word


def faults(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        name = os.path.basename(folder)
        prefixes = {name.lower(), singular(name.lower())}
        for f in sorted(files):
            if not SOURCE.search(f):
                continue
            stem = SOURCE.sub('', f).lower()
            if stem.endswith('_test'):
                stem = stem[:-len('_test')]
            path = os.path.join(folder, f)
            if PART.search(stem):
                yield f'{path}: a part number is not a subject'
            elif any(stem == p or stem.startswith((p + '_', p + '-')) for p in prefixes):
                yield f'{path}: the name repeats its folder "{name}"'


def main():
    found = [line for root in sys.argv[1:] for line in faults(root)]
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
