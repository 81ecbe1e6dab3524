#!/usr/bin/env python3
"""Fails on a thread let go outside the thread registry: `.detach()` in src/ anywhere but its one file.

usage: check_threads.py <src>
Every background thread is started on core/thread_registry, which joins it or, at exit, lets it go
with a line naming it; a `.detach()` elsewhere is a thread nobody owns. Comments are not judged.
"""
import os
import re
import sys

REGISTRY = 'core/thread_registry.cpp'
SOURCE = re.compile(r'\.(cpp|hpp|h|cc)$')
DETACH = re.compile(r'\.\s*detach\s*\(\s*\)')
LINE_COMMENT = re.compile(r'//.*$')
BLOCK_COMMENT = re.compile(r'/\*.*?\*/', re.S)


def code_lines(text):
    # Blocks are blanked line for line, so the numbers stay those of the file.
    text = BLOCK_COMMENT.sub(lambda m: '\n' * m.group(0).count('\n'), text)
    return [LINE_COMMENT.sub('', line) for line in text.split('\n')]


def faults(src):
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if not SOURCE.search(f):
                continue
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            if rel == REGISTRY:
                continue
            with open(path, encoding='utf-8', errors='replace') as fh:
                lines = code_lines(fh.read())
            for n, line in enumerate(lines, 1):
                if DETACH.search(line):
                    yield f'{rel}:{n}: a thread is detached outside {REGISTRY}; start it on the thread registry'


def main():
    found = list(faults(sys.argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
