#!/usr/bin/env python3
"""Fails on a chat's delete that goes past its one door.

usage: check_delete_door.py <src> [<tests>]
Every delete of a chat passes the session manager's door (SessionManager::delete_session, written in
session_manager/delete.cpp): it runs the stores' half (stores/chat_delete: the chat's writes closed, its
record and folder removed) and then settles the chat's own connect, send or turn, so a turn of a deleted
chat never runs on. A call of the stores' half anywhere else would remove the chat and leave its turn
streaming into nothing. Only the door and the stores' half itself name it, in src/; in the tests, only the
stores' own tests. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'session_manager/delete.cpp'
HALF = ('stores/chat_delete.hpp', 'stores/chat_delete.cpp')
HALF_NAMED = re.compile(r'\b(delete_chat_stores|finish_noted_chat_deletes)\b|#\s*include\s*[<"]stores/chat_delete\.hpp[">]')


def src_fault(rel, line):
    if rel == DOOR or rel in HALF:
        return None
    m = HALF_NAMED.search(line)
    if m:
        return f'{m.group(0)} reaches the stores\' half of a chat\'s delete past its door; delete through ' \
               'SessionManager::delete_session, which settles the chat\'s turn'
    return None


def test_fault(rel, line):
    # A test's folder is the first one of its path below tests/: the stores' tests test the half itself.
    if rel.startswith('stores/'):
        return None
    return src_fault('tests/' + rel, line)


def faults(src, tests=None):
    yield from line_rules.faults(src, src_fault)
    if tests:
        yield from line_rules.faults(tests, test_fault)


if __name__ == '__main__':
    found = list(faults(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
