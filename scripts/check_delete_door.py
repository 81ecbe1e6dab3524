#!/usr/bin/env python3
"""Fails on a chat's delete that goes past its one door.

usage: check_delete_door.py <src> [<tests>]
Every delete of a chat passes the session manager's door (SessionManager::delete_session, written in
session_manager/delete.cpp): it runs the stores' half (stores/chat_delete: the chat's writes closed, its
record and folder removed) and then settles the chat's own connect, send or turn, so a turn of a deleted
chat never runs on. A call of the stores' half anywhere else would remove the chat and leave its turn
streaming into nothing. Only the door and the stores' half itself name it, in src/; in the tests, only the
stores' own tests. Nor is a chat's record taken out of the index by hand past the half, in src/: an edit
handed to update_sessions_index that erases (erase, erase_if, remove_if, clear, pop_back, resize), or the
whole index written over (save_sessions_index) outside the index's own file. A test may still take a
record out to set up a chat deleted meanwhile. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'session_manager/delete.cpp'
HALF = ('stores/chat_delete.hpp', 'stores/chat_delete.cpp')
INDEX = ('stores/sessions_index.hpp', 'stores/sessions_index.cpp')
EDIT_START = re.compile(r'\bupdate_sessions_index\s*\(')
ERASE = re.compile(r'(?:\b(?:std::)?(?:erase_if|remove_if)\s*\(|(?:\.|->)\s*(?:erase|clear|pop_back|resize)\s*\()')
WHOLE_INDEX = re.compile(r'\bsave_sessions_index\s*\(')
STRING = re.compile(r'"(?:[^"\\]|\\.)*"')
HALF_NAMED = re.compile(r'\b(delete_chat_stores|finish_noted_chat_deletes)\b|#\s*include\s*[<"]stores/chat_delete\.hpp[">]')


def src_fault(rel, line):
    if rel == DOOR or rel in HALF:
        return None
    m = HALF_NAMED.search(line)
    if m:
        return f'{m.group(0)} reaches the stores\' half of a chat\'s delete past its door; delete through ' \
               'SessionManager::delete_session, which settles the chat\'s turn'
    return None


def record_faults(rel, lines):
    """A chat's record taken out of the index by hand: an erase inside an edit update_sessions_index is
    handed (from its call's opening to its closing parenthesis), or the whole index written over."""
    if rel in HALF or rel in INDEX:
        return
    depth = 0
    for n, line in enumerate(lines, 1):
        code = STRING.sub('""', line)
        if WHOLE_INDEX.search(code):
            yield (f'{rel}:{n}: save_sessions_index writes the whole index past the stores\' half of a chat\'s '
                   'delete; edit records with update_sessions_index, delete through SessionManager::delete_session')
        pos = 0
        if depth == 0:
            m = EDIT_START.search(code)
            if not m:
                continue
            pos, depth = m.end(), 1
        end = pos
        while end < len(code) and depth > 0:
            depth += {'(': 1, ')': -1}.get(code[end], 0)
            end += 1
        if ERASE.search(code, pos, end):
            yield (f'{rel}:{n}: a record erased in an edit of update_sessions_index past the stores\' half of a '
                   'chat\'s delete; delete through SessionManager::delete_session')


def test_fault(rel, line):
    # A test's folder is the first one of its path below tests/: the stores' tests test the half itself.
    if rel.startswith('stores/'):
        return None
    return src_fault('tests/' + rel, line)


def faults(src, tests=None):
    yield from line_rules.faults(src, src_fault)
    for rel, lines in line_rules.source_files(src):
        yield from record_faults(rel, lines)
    if tests:
        yield from line_rules.faults(tests, test_fault)


if __name__ == '__main__':
    found = list(faults(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
