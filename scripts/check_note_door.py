#!/usr/bin/env python3
"""Fails where a unit that reads the app's own notes back at a start reads one past their door.

usage: check_note_door.py <src>
The notes a start reads back (a cut delete's beside the chats, the temporaries' mark and the dead writers'
notes, the chat bridge's taken messages and delivery ids) are read only through core/own_notes
(read_own_note), which opens without blocking or following a link and judges what it opened: a FIFO put
at a note's name would otherwise hold the start for ever, a link lead it elsewhere. In the units that keep
such notes, a whole-file read (read_whole_file, read_whole_fd, a stream, fopen, a size looked up by name)
or an open for reading that is not of a folder is refused; a read handed on as a value counts as its
call. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

NOTE_UNITS = ('stores/chat_delete.cpp', 'core/dead_temporaries.cpp', 'remote_im/taken_notes.cpp',
              'remote_im/recent_ids_file.cpp')
READS = ('read_whole_file', 'read_whole_fd')
WHOLE_READ = re.compile(r'\b(?P<name>read_whole_file|read_whole_fd|ifstream|fopen|file_size)\b\s*[(<{]?')
READ_AS_VALUE = line_rules.handed_on(READS)
OPEN_FOR_READING = re.compile(r'\b(?:open|openat|openat2)\s*\(.*\bO_RDONLY\b')
OF_A_FOLDER = re.compile(r'\bO_(?:DIRECTORY|PATH)\b')


def line_fault(rel, line):
    if rel not in NOTE_UNITS:
        return None
    m = WHOLE_READ.search(line) or READ_AS_VALUE.search(line)
    if m:
        return f'{m.group("name")} reads past the notes\' door; read a note with read_own_note (core/own_notes)'
    if OPEN_FOR_READING.search(line) and not OF_A_FOLDER.search(line):
        return 'an open for reading that may block on a FIFO or follow a link; read a note with read_own_note'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
