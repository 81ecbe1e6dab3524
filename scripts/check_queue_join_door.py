#!/usr/bin/env python3
"""Fails on a command joined to the last place of a chat's journal queue past its one door.

usage: check_queue_join_door.py <src>
A chat's journal writer bounds the places its queue holds (session_manager/chat_journal_writer). A command that
joins the last place (submit_joining_last_place) takes none, so the bound holds only while what joins is what the
chat already held: the saves a turn's end hands over from under the entry's lock, behind one another. They join
only through queue_lent_save_under_lock (session_manager/turn_journal.cpp); a join anywhere else, or one handed on
as a value (its address, a using-declaration, an argument of invoke or bind), is refused outside the writer's own
files. Each statement is judged whole, its lines joined. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'session_manager/turn_journal.cpp'
WRITER = ('session_manager/chat_journal_writer.hpp', 'session_manager/chat_journal_writer.cpp')
JOINS = ('submit_joining_last_place',)
BY_NAME = re.compile(r'\b(?P<name>' + '|'.join(JOINS) + r')\s*\(')
BY_NAME_AS_VALUE = line_rules.handed_on(JOINS)


def file_faults(rel, text, stmts):
    if rel == DOOR or rel in WRITER:
        return
    for st in stmts:
        m = BY_NAME.search(st.bare) or BY_NAME_AS_VALUE.search(st.bare)
        if m:
            yield st.start + m.start('name'), (f'{m.group("name")} joins a chat\'s full journal queue past its door; '
                                               'hand a turn\'s saves over through queue_lent_save_under_lock')


def faults(src):
    return line_rules.statement_faults(src, file_faults)


if __name__ == '__main__':
    sys.exit(line_rules.report(list(faults(sys.argv[1])), 'queue join door'))
