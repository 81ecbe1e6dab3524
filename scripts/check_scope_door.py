#!/usr/bin/env python3
"""Fails on a registration with the path scope that passes by its one door.

usage: check_scope_door.py <src>
The scope learns a place only through learn_scope (stores/path_scope.cpp), which takes what a reader
opened and the name the caller meant, and registers the place only when the two agree and the place
may be there. A call that registers a name after the fact (allow_path_root, allow_path_entry,
allow_opened_entry, allow_path_file: the registrations this door replaced), or reaches the lists
themselves, is refused anywhere outside the door's own file. Comments are not judged.
"""
import os
import re
import sys

DOOR = 'stores/path_scope.cpp'
SOURCE = re.compile(r'\.(cpp|hpp|h|cc)$')
BY_NAME = re.compile(r'\b(allow_path_root|allow_path_entry|allow_opened_entry|allow_path_file)\s*\(')
PAST_DOOR = re.compile(r'\b(add_allowed_root|add_allowed_file|g_allowed|g_allowed_files)\b')
LINE_COMMENT = re.compile(r'//.*$')
BLOCK_COMMENT = re.compile(r'/\*.*?\*/', re.S)


def code_lines(text):
    # Blocks are blanked line for line, so the numbers stay those of the file.
    text = BLOCK_COMMENT.sub(lambda m: '\n' * m.group(0).count('\n'), text)
    return [LINE_COMMENT.sub('', line) for line in text.split('\n')]


def line_fault(rel, line):
    if rel == DOOR:
        return None
    m = BY_NAME.search(line)
    if m:
        return f'{m.group(1)} registers a name with the path scope; pass what was opened to learn_scope'
    m = PAST_DOOR.search(line)
    if m:
        return f'{m.group(1)} reaches the path scope\'s lists outside {DOOR}; register through learn_scope'
    return None


def faults(src):
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if not SOURCE.search(f):
                continue
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as fh:
                lines = code_lines(fh.read())
            for n, line in enumerate(lines, 1):
                fault = line_fault(rel, line)
                if fault:
                    yield f'{rel}:{n}: {fault}'


def main():
    found = list(faults(sys.argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
