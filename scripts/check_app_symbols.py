#!/usr/bin/env python3
"""Refuses a built program that carries a test's way in: a function the tests set or read.

The tests' doors live in the folders' *_seam.cpp files, built into the test programs alone, and are named
for them (`…_for_tests` what a test sets, `…_of_tests` what the app asks of a seam); the app calls them
through weak declarations, which leave no definition behind. A definition of such a name in the app's
binary means a seam reached the library, so the app ships what only a test should be able to do. (A hook
a lower layer offers the app's own upper layers, such as the projects store's written hook, is no test's.)

  check_app_symbols.py PROGRAM    reads the program's defined symbols with nm and names each such one
"""
import re
import subprocess
import sys

# Demangled names of functions a test sets or reads: the name's last part, before its arguments.
TEST_DOOR = re.compile(r'(?:^|::)\w*_(?:for|of)_tests\s*\(')

# nm's line: an address (none for an undefined name), the symbol's type letter, its demangled name.
SYMBOL_LINE = re.compile(r'^\s*[0-9a-fA-F]*\s+(\S)\s+(.*)$')


def faults(symbol_lines):
    """The names among nm's defined symbols (`ADDRESS TYPE NAME`) that are a test's door."""
    found = []
    for line in symbol_lines:
        m = SYMBOL_LINE.match(line)
        # Undefined and weak-undefined names are references the program makes, not code it carries.
        if not m or m.group(1) in ('U', 'w', 'v'):
            continue
        if TEST_DOOR.search(m.group(2)):
            found.append(m.group(2))
    return sorted(set(found))


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    out = subprocess.run(['nm', '-C', '--defined-only', argv[1]], capture_output=True, text=True)
    if out.returncode != 0:
        print(f'nm failed on {argv[1]}: {out.stderr.strip()}')
        return 1
    found = faults(out.stdout.splitlines())
    for name in found:
        print(f'{argv[1]}: defines {name}: a test seam belongs in a *_seam.cpp that only the tests link')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
