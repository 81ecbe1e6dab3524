#!/usr/bin/env python3
"""Fails on a write or a read of a chat's journal from another folder that goes past the chat's one writer.

usage: check_journal_door.py <src>
A chat's messages.json has one writer, the session manager's (session_manager/chat_journal_writer): every
change of it runs there in order, after the saves handed over before it. The folders outside the session
manager and the stores write an existing chat's journal only through the door the manager hands them
(ChatJournalDoor, stores/chat_journal_door), never by a call of the journal's writes (save_messages,
update_messages, edit_message, append_messages, upsert_message, upsert_growing_message), written or handed
on as a value, which would land between, or before, the rows of a save the writer still holds. Only an
import that writes the journal of a chat it has just made, which no writer knows yet, calls save_messages.
They read it through the same door too (its load, its reply_json), never by load_messages or
messages_reply_json, which would miss rows the window has been told of and the writer still holds (a stop's last
rows). Three readers take the journal as it stands: the diagnostic bundle, which never waits on the disk it
diagnoses; a remote chat's context report, answered on its connector's thread, where a wait would hold every
other message of that chat platform; and the start's look at a scheduled run an earlier process left, whose chat
no writer of this process holds, made on the window's thread.
Each statement is judged whole, its lines joined and its literals' texts blanked. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

OWNERS = ('session_manager/', 'stores/')
WRITES = ('save_messages', 'update_messages', 'edit_message', 'append_messages', 'upsert_message',
          'upsert_growing_message')
# The imports that make a chat and write its first journal.
NEW_CHAT_WRITERS = {
    'cli_sessions/import.cpp': {'save_messages'},
    'cli_sessions/transcript_import.cpp': {'save_messages'},
}
READS = ('load_messages', 'load_last_messages', 'messages_reply_json')
# The readers that take the journal as it stands.
AS_IT_STANDS = {
    'doctor/session_bundle.cpp': {'load_messages'},
    'remote_im/chat_commands.cpp': {'load_messages'},
    'automations/runner.cpp': {'load_messages'},
}
CALL = re.compile(r'(?<![\w.>])(?:(?:::)?(?:\w+::)*)(?P<name>' + '|'.join(WRITES + READS) + r')\s*\(')
HANDED_ON = line_rules.handed_on(WRITES + READS)


def file_faults(rel, text, stmts):
    if rel.startswith(OWNERS):
        return
    allowed = NEW_CHAT_WRITERS.get(rel, set()) | AS_IT_STANDS.get(rel, set())
    for st in stmts:
        for pattern in (CALL, HANDED_ON):
            for m in pattern.finditer(st.bare):
                name = m.group('name')
                if name in allowed:
                    continue
                act = 'reads' if name in READS else 'writes'
                yield st.start + m.start('name'), (f'{name} {act} a chat\'s journal past its one writer; {act[:-1]} '
                                                   'it through the ChatJournalDoor the session manager hands out')


def faults(src):
    return line_rules.statement_faults(src, file_faults)


if __name__ == '__main__':
    sys.exit(line_rules.report(list(faults(sys.argv[1])), 'journal door'))
