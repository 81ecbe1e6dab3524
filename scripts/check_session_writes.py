#!/usr/bin/env python3
"""Fails on a path into a chat's folder built past the files that pass its door.

usage: check_session_writes.py <src>
Every write for one chat (a file under sessions/<id>/, its record put back into the index) is let through
stores/session_writes first, which refuses it once the chat is deleted: a turn, a title or a kept row that
comes late then writes nothing. The folder's path comes from session_dir, so only the files that admit
their writes there build it: the journal, the index, the plan bar and the stores' half of the delete.
Anywhere else a chat's files are reached through the journal's functions (messages_path for a read), and the
folder is built in no other spelling: session_dir called however qualified or handed on as a value, the
application home joined with "sessions" (directly, through a variable in a file that takes the home, or in a
path's text), or the journal's path turned into its folder. The agent CLI's own session folders lie in its
homes (agent_home_dir, cli_home_dir), never in a bare variable of a file that takes the application home.
Comments are not judged.
"""
import os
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
FOLDER_NAME = r'(?<![\w.>])session_dir\b'
FOLDER_PATH = re.compile(FOLDER_NAME + r'\s*\(')
# session_dir handed on as a value.
FOLDER_AS_VALUE = line_rules.handed_on(('session_dir',))
APP_HOME = re.compile(r'(?<![\w.>])(?:app_home_dir|ensure_app_home)\s*\(')
# The application home, as its function's value, joined with "sessions".
HOME_JOINED = re.compile(r'(?<![\w.>])(?:app_home_dir|ensure_app_home)\s*\(\s*\)\s*\)?\s*(?:\.value\(\)\s*)?/\s*"sessions"')
# A plain variable joined with "sessions": the home held in a file that takes it.
VARIABLE_JOINED = re.compile(r'(?<![\w.>:"])[A-Za-z_]\w*\s*/\s*"sessions"')
# A path's text (no spaces: not a sentence naming the place) that holds the chat folders' folder:
# "sessions/...", ".../sessions/..." or ".../sessions", not the agent's.
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
TEXT_PATH = re.compile(r'^(?:\S*/)?sessions/\S*$|^\S*/sessions$')
AGENT_TEXT_PATH = re.compile(r'(?:agent-home|\.[\w-]+)/sessions(?:/|$)')
# The journal's path turned into the folder that holds it.
JOURNAL_FOLDER = re.compile(r'(?<![\w.>])messages_path\s*\(.*\bparent_path\b')

DOOR = ('write through the journal\'s functions, or admit the write with SessionWrite::admit '
        '(stores/session_writes.hpp) and list the file')


def line_faults(rel, lines):
    takes_home = any(APP_HOME.search(line) for line in lines)
    for n, line in enumerate(lines, 1):
        if line.lstrip().startswith('#include'):
            continue
        texts = [m.group(1) for m in STRING.finditer(line)]
        code = STRING.sub('""', line)
        if FOLDER_PATH.search(code) or FOLDER_AS_VALUE.search(code):
            yield n, f'session_dir builds a path into a chat\'s folder past its door; {DOOR}'
        elif HOME_JOINED.search(line) or (takes_home and VARIABLE_JOINED.search(line)):
            yield n, f'the application home joined with "sessions" builds a chat\'s folder by hand; {DOOR}'
        elif any(TEXT_PATH.search(t) and not AGENT_TEXT_PATH.search(t) for t in texts):
            yield n, f'a path\'s text builds a chat\'s folder by hand; {DOOR}'
        elif JOURNAL_FOLDER.search(code):
            yield n, f'the journal\'s path turned into a chat\'s folder; {DOOR}'


def faults(src):
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if not line_rules.SOURCE.search(f):
                continue
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            if rel in THROUGH_THE_DOOR:
                continue
            with open(path, encoding='utf-8', errors='replace') as fh:
                for n, fault in line_faults(rel, line_rules.code_lines(fh.read())):
                    yield f'{rel}:{n}: {fault}'


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)
