#!/usr/bin/env python3
"""Fails on a path into a chat's folder built past the files that pass its door.

usage: check_session_writes.py <src>
Every write for one chat (a file under sessions/<id>/, its record put back into the index) is let through
stores/session_writes first, which refuses it once the chat is deleted: a turn, a title or a kept row that
comes late then writes nothing. The folder's path comes from session_dir, so only the files that admit
their writes there build it: the journal, the index, the plan bar and the stores' half of the delete.
Anywhere else a chat's files are reached through the journal's functions (messages_path for a read).
Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

THROUGH_THE_DOOR = {
    'stores/message_journal.cpp',
    'stores/message_journal.hpp',
    'stores/sessions_index.cpp',
    'session_manager/plan_chrome.cpp',
    'stores/chat_delete.cpp',
}
FOLDER_PATH = re.compile(r'(?<![\w.>])session_dir\s*\(')


def line_fault(rel, line):
    if rel in THROUGH_THE_DOOR:
        return None
    if FOLDER_PATH.search(line):
        return 'session_dir builds a path into a chat\'s folder past its door; write through the journal\'s ' \
               'functions, or admit the write with SessionWrite::admit (stores/session_writes.hpp) and list the file'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
