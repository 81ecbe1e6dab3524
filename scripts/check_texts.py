#!/usr/bin/env python3
"""Fails on a text that the front-end and the tests match word for word, written past its one definition.

usage: check_texts.py <src>
Such a text is defined once (ONE_PLACE names the file) and every reader that gives it uses the name; a
copy written out elsewhere would drift from it unseen. Only the source folder is judged: the tests write
the text out on purpose, since it is what they hold the readers to. Comments are not judged.
"""
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

# The distinctive part of each text, its name, and the one file that defines it.
ONE_PLACE = [
    ('outside trusted project or app data roots', 'kPathNotAllowed', 'stores/path_scope.hpp'),
]


def line_fault(rel, line):
    for text, name, home in ONE_PLACE:
        if text in line and rel != home:
            return f'the refusal "{text}" is written outside {home}; give {name}'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
