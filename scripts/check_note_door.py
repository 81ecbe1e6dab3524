#!/usr/bin/env python3
"""Fails where a unit that reads the app's own notes back at a start reads one past their door.

usage: check_note_door.py <src>
The notes a start reads back (a cut delete's beside the chats, the temporaries' mark and the dead writers'
notes, the chat bridge's taken messages and delivery ids) are read only through core/own_notes
(read_own_note), which opens without blocking or following a link and judges what it opened: a FIFO put
at a note's name would otherwise hold the start for ever, a link lead it elsewhere. A unit keeps such notes
when NOTE_UNITS names it or when it reads one through the door; a listed unit that is gone while the door
stands is a fault, so a unit renamed or split is listed again. In those units a whole-file read
(read_whole_file, read_whole_fd, a stream that reads: ifstream, fstream and their basic_ and wide forms, a
file buffer, fopen, a size looked up by name), one handed on as a value or under a name the file gives it,
is refused, and so is an open that does not show it opens a folder (O_DIRECTORY, O_PATH) or writes
(O_WRONLY, or O_RDWR opened without blocking or following a link): its flags are read through the variables the file sets them in, and flags the check cannot see
count as a read. Each statement is judged whole, its lines joined. Comments are not judged.
"""
import os
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

NOTE_UNITS = ('stores/chat_delete.cpp', 'core/dead_temporaries.cpp', 'remote_im/taken_notes.cpp',
              'remote_im/recent_ids_file.cpp')
DOOR_FILES = ('core/own_notes.hpp', 'core/own_notes.cpp')
THROUGH_DOOR = re.compile(r'\bread_own_note\s*\(')
READS = ('read_whole_file', 'read_whole_fd')
WHOLE_READS = READS + ('fopen', 'freopen', 'file_size', 'ifstream', 'fstream', 'wifstream', 'wfstream',
                       'basic_ifstream', 'basic_fstream', 'filebuf', 'wfilebuf', 'basic_filebuf')
OPEN = re.compile(r'(?<![\w.>])(?:::)?(?:open|openat|openat2)\s*\(')
OF_A_FOLDER = re.compile(r'\bO_(?:DIRECTORY|PATH)\b')
A_WRITE = re.compile(r'\bO_WRONLY\b')
A_READ_AND_WRITE = re.compile(r'\bO_RDWR\b')
# A read-write open (an append that looks at its last byte) that cannot block on a FIFO or follow a link.
AS_THE_DOOR_OPENS = (re.compile(r'\bO_NONBLOCK\b'), re.compile(r'\bO_NOFOLLOW\b'))
IDENT = re.compile(r'(?<![\w.>])[A-Za-z_]\w*\b(?!\s*\()')


def _alt(names):
    return '|'.join(re.escape(n) for n in sorted(names, key=len, reverse=True))


def settings(stmts):
    """What each name of the file is set to (its initialiser and every later assignment), joined."""
    found = {}
    for st in stmts:
        for m in re.finditer(r'(?<![\w.>])([A-Za-z_]\w*)\s*(?:\|=|=(?!=)|\{)(?P<what>.*)$', st.bare):
            found[m.group(1)] = found.get(m.group(1), '') + ' ' + m.group('what')
    return found


def flags_shown(args, set_to, depth=0):
    """The open's arguments with the names the file sets spelt out, two levels down."""
    if depth == 2:
        return args
    extra = [flags_shown(set_to[n], set_to, depth + 1) for n in set(IDENT.findall(args)) if n in set_to]
    return ' '.join([args] + extra)


def file_faults(rel, text, stmts):
    if rel in DOOR_FILES or not (rel in NOTE_UNITS or any(THROUGH_DOOR.search(st.bare) for st in stmts)):
        return
    found = line_rules.aliases(stmts)
    whole_read = re.compile(rf'\b(?P<name>{_alt(WHOLE_READS)})\b')
    as_value = line_rules.handed_on(READS)
    # The file's own names for a read (a using, a macro, a read kept in a variable) count as the read.
    aliased = line_rules.names_meaning(found, WHOLE_READS) - set(WHOLE_READS)
    by_alias = re.compile(rf'\b(?P<name>{_alt(aliased)})\b') if aliased else None
    set_to = settings(stmts)
    for st in stmts:
        m = whole_read.search(st.bare) or as_value.search(st.bare) or (by_alias and by_alias.search(st.bare))
        if m:
            yield st.start + m.start('name'), (f'{m.group("name")} reads past the notes\' door; read a note with '
                                               'read_own_note (core/own_notes)')
            continue
        for call in OPEN.finditer(st.bare):
            args = st.bare[call.end():line_rules.matching_paren(st.bare, call.end() - 1)]
            shown = flags_shown(args, set_to)
            folder = OF_A_FOLDER.search(shown)
            write = A_WRITE.search(shown) and not A_READ_AND_WRITE.search(shown)
            write = write or (A_READ_AND_WRITE.search(shown) and all(f.search(shown) for f in AS_THE_DOOR_OPENS))
            if not folder and not write:
                yield st.start + call.start(), ('an open for reading that may block on a FIFO or follow a link; '
                                                'read a note with read_own_note')
                break


def faults(src):
    yield from line_rules.statement_faults(src, file_faults)
    if os.path.exists(os.path.join(src, DOOR_FILES[1])):
        for rel in NOTE_UNITS:
            if not os.path.exists(os.path.join(src, rel)):
                yield f'{rel}: a unit NOTE_UNITS names is gone; list the units that now keep its notes'


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)
