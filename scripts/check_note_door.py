#!/usr/bin/env python3
"""Fails where a unit that reads the app's own notes back at a start reads one past their door.

usage: check_note_door.py <src>
The notes a start reads back (a cut delete's beside the chats, the temporaries' mark and the dead writers'
notes, the chat bridge's taken messages, their settled list, its delivery ids and their journal) are read
only through core/own_notes (read_own_note), which opens without blocking or following a link and judges
what it opened: a FIFO put at a note's name would otherwise hold the start for ever, a link lead it
elsewhere. A unit keeps such notes when NOTE_UNITS names it, when it reads one through the door, or when
it names one, in any unit of the tree: a literal whose path names a note (NOTE_NAMES: the note's file, a
file beside it of its name and more, a name of the note's ending, the notes' folder), written there or kept
in a constant any unit of the tree sets (`remote_im_dir() / kTakenNotes`). A listed unit that is gone
while the door stands is a fault, so a unit renamed or split is listed again; so is a listed note name no
unit of the tree names any more. In those units a whole-file read
(read_whole_file, read_whole_fd, a stream that reads: ifstream, fstream and their basic_ and wide forms, a
file buffer, fopen, a size looked up by name), one handed on as a value or under a name the file gives it,
is refused, and so is an open that does not show it opens a folder (O_DIRECTORY, O_PATH) or writes
(O_WRONLY, or O_RDWR opened without blocking or following a link): its flags are read through the
variables the file sets them in, and flags the check cannot see count as a read. Each statement is judged
whole, its lines joined (scripts/line_rules.py). Comments are not judged, nor literals but for the notes'
names.
"""
import os
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

NOTE_UNITS = ('stores/chat_delete.cpp', 'core/dead_temporaries.cpp', 'remote_im/taken_notes.cpp',
              'remote_im/recent_ids_file.cpp')
# The notes' names, as the app writes them: whose each is. A name with a leading dot is a note's ending
# (the name before it is the chat's or the note's); one without is a file (and what is named after it, as
# "taken-messages.json.settled") or the folder of the notes.
NOTE_NAMES = {
    'taken-messages.json': "the chat bridge's taken messages, and beside it their settled list",
    '.settled': "the taken messages' settled list",
    'recent-deliveries.json': "the chat bridge's delivery ids, and beside it their journal",
    '.deleting': "a cut delete's note beside the chats",
    'temporaries': "the folder of the temporaries' mark and the dead writers' notes",
}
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


def _alt(names):
    return '|'.join(re.escape(n) for n in sorted(names, key=len, reverse=True))


LITERAL = re.compile(r'"(?P<text>(?:[^"\\]|\\.)*)"')


def note_named(literal):
    """The note name (of NOTE_NAMES) a literal's path names, or None."""
    for part in literal.split('/'):
        for name in NOTE_NAMES:
            if name.startswith('.') and part.endswith(name) and part != name[1:]:
                return name
            if not name.startswith('.') and (part == name or part.startswith(name + '.')):
                return name
    return None


def literal_names(st):
    """The note names the statement's literals name (only a literal the blanking kept as one)."""
    return {note_named(m.group('text')) for m in LITERAL.finditer(st.code)
            if st.bare[m.start()] == '"' and note_named(m.group('text'))} - {None}


def may_name_notes(text):
    """Whether the text spells a note's name at all (a plain look, far quicker than the statements')."""
    return any(name in text for name in NOTE_NAMES)


def note_constants(files):
    """The names any unit of the tree sets to a literal that names a note (its first setting), with it."""
    found = {}
    for _, text, stmts in files:
        if not may_name_notes(text):
            continue
        settings = line_rules.Settings(stmts)
        for name, sets in settings.of.items():
            m = LITERAL.match(line_rules.first_expression(sets[0]))
            if m and note_named(m.group('text')):
                found[name] = note_named(m.group('text'))
    return found


def file_faults(rel, text, stmts, constants=None):
    """(offset, fault) of the unit at `rel`; `constants`: the names the tree sets to a note's name."""
    if rel in DOOR_FILES:
        return
    by_constant = None
    if constants:
        by_constant = re.compile(r'(?<![\w.>])(?:' + _alt(constants) + r')\b')
    if not (rel in NOTE_UNITS or any(THROUGH_DOOR.search(st.bare) for st in stmts)
            or (may_name_notes(text) and any(literal_names(st) for st in stmts if '"' in st.code))
            or (by_constant and any(by_constant.search(st.bare) for st in stmts))):
        return
    found = line_rules.aliases(stmts)
    whole_read = re.compile(rf'\b(?P<name>{_alt(WHOLE_READS)})\b')
    as_value = line_rules.handed_on(READS)
    # The file's own names for a read (a using, a macro, a read kept in a variable) count as the read.
    aliased = line_rules.names_meaning(found, WHOLE_READS) - set(WHOLE_READS)
    by_alias = re.compile(rf'\b(?P<name>{_alt(aliased)})\b') if aliased else None
    settings = line_rules.Settings(stmts)
    for st in stmts:
        m = whole_read.search(st.bare) or as_value.search(st.bare) or (by_alias and by_alias.search(st.bare))
        if m:
            yield st.start + m.start('name'), (f'{m.group("name")} reads past the notes\' door; read a note with '
                                               'read_own_note (core/own_notes)')
            continue
        for call in OPEN.finditer(st.bare):
            args = st.bare[call.end():line_rules.matching_paren(st.bare, call.end() - 1)]
            shown = settings.shown(args)
            folder = OF_A_FOLDER.search(shown)
            write = A_WRITE.search(shown) and not A_READ_AND_WRITE.search(shown)
            write = write or (A_READ_AND_WRITE.search(shown) and all(f.search(shown) for f in AS_THE_DOOR_OPENS))
            if not folder and not write:
                yield st.start + call.start(), ('an open for reading that may block on a FIFO or follow a link; '
                                                'read a note with read_own_note')
                break


def faults(src):
    files = [(rel, text, line_rules.statements(text)) for rel, text in line_rules.source_texts(src)]
    constants = note_constants(files)
    named = set(constants.values())
    for rel, text, stmts in files:
        for st in stmts if may_name_notes(text) else ():
            if '"' in st.code:
                named |= literal_names(st)
        for offset, fault in file_faults(rel, text, stmts, constants):
            yield f'{rel}:{line_rules.line_of(text, offset)}: {fault}'
    if os.path.exists(os.path.join(src, DOOR_FILES[1])):
        for rel in NOTE_UNITS:
            if not os.path.exists(os.path.join(src, rel)):
                yield f'{rel}: a unit NOTE_UNITS names is gone; list the units that now keep its notes'
        for name in sorted(set(NOTE_NAMES) - named):
            yield f'{name}: a note name NOTE_NAMES lists is named by no unit; list the notes\' names as the app writes them'


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)
