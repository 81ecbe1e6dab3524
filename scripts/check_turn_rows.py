#!/usr/bin/env python3
"""Fails on a chat row the session manager writes past its one door.

usage: check_turn_rows.py <src>
The rows of a turn (the user's message, the answer, a tool step, a marker, an error row) reach a journal
only through session_manager/turn_journal.cpp: it saves each after the rows kept unsaved, keeps one that
cannot be saved, in order, and reports it until nothing is left unsaved. A write of one row
(upsert_message, upsert_growing_message, update_messages, upsert_session_message) anywhere else in
session_manager/ would put a row before older ones kept, or drop it when the write fails. A rewrite of the
whole journal (save_messages, as rewind does) is another act and is not judged. Comments are not judged.
"""
import os
import re
import sys

FOLDER = 'session_manager/'
DOOR = 'session_manager/turn_journal.cpp'
SOURCE = re.compile(r'\.(cpp|hpp|h|cc)$')
ROW_WRITE = re.compile(r'\b(upsert_message|upsert_growing_message|update_messages|upsert_session_message)\s*\(')
LINE_COMMENT = re.compile(r'//.*$')
BLOCK_COMMENT = re.compile(r'/\*.*?\*/', re.S)


def code_lines(text):
    # Blocks are blanked line for line, so the numbers stay those of the file.
    text = BLOCK_COMMENT.sub(lambda m: '\n' * m.group(0).count('\n'), text)
    return [LINE_COMMENT.sub('', line) for line in text.split('\n')]


def line_fault(rel, line):
    if not rel.startswith(FOLDER) or rel == DOOR or rel == 'session_manager/turn_journal.hpp':
        return None
    m = ROW_WRITE.search(line)
    if m:
        return f'{m.group(1)} writes a chat row past {DOOR}; save it with save_turn_row or save_step_row'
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
