#!/usr/bin/env python3
"""Fails on a chat row the session manager writes past its one door.

usage: check_turn_rows.py <src>
The rows of a turn (the user's message, the answer, a tool step, a marker, an error row) reach a journal
only through session_manager/turn_journal.cpp and turn_rows.cpp: they save each after the rows kept
unsaved, keep one that cannot be saved, in order, and report it until nothing is left unsaved. A write of one row
(upsert_message, upsert_growing_message, update_messages, upsert_session_message) anywhere else in
session_manager/ would put a row before older ones kept, or drop it when the write fails. A rewrite of the
whole journal (save_messages, as rewind does) is another act and is not judged. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

FOLDER = 'session_manager/'
DOOR = 'session_manager/turn_journal.cpp'
DOORS = {DOOR, 'session_manager/turn_rows.cpp', 'session_manager/turn_journal.hpp', 'session_manager/turn_rows.hpp'}
ROW_WRITE = re.compile(r'\b(upsert_message|upsert_growing_message|update_messages|upsert_session_message)\s*\(')


def line_fault(rel, line):
    if not rel.startswith(FOLDER) or rel in DOORS:
        return None
    m = ROW_WRITE.search(line)
    if m:
        return f'{m.group(1)} writes a chat row past {DOOR}; save it with save_turn_row or save_step_row'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
