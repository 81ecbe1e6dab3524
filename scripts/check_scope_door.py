#!/usr/bin/env python3
"""Fails on a registration with the path scope that passes by its one door.

usage: check_scope_door.py <src>
The scope learns a place only through learn_scope (stores/path_scope.cpp), which takes what a reader
opened and the name the caller meant, and registers the place only when the two agree and the place
may be there. A call that registers a name after the fact (allow_path_root, allow_path_entry,
allow_opened_entry, allow_path_file: the registrations this door replaced), or reaches the lists
themselves, is refused anywhere outside the door's own file; a registration handed on as a value (its
address, a using-declaration, an argument of invoke or bind) counts as its call. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'stores/path_scope.cpp'
REGISTRATIONS = ('allow_path_root', 'allow_path_entry', 'allow_opened_entry', 'allow_path_file')
BY_NAME = re.compile(r'\b(?P<name>' + '|'.join(REGISTRATIONS) + r')\s*\(')
# The same registrations handed on as values, to be called elsewhere.
BY_NAME_AS_VALUE = line_rules.handed_on(REGISTRATIONS)
PAST_DOOR = re.compile(r'\b(add_allowed_root|add_allowed_file|g_allowed|g_allowed_files)\b')


def line_fault(rel, line):
    if rel == DOOR:
        return None
    m = BY_NAME.search(line) or BY_NAME_AS_VALUE.search(line)
    if m:
        return f'{m.group("name")} registers a name with the path scope; pass what was opened to learn_scope'
    m = PAST_DOOR.search(line)
    if m:
        return f'{m.group(1)} reaches the path scope\'s lists outside {DOOR}; register through learn_scope'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
