#!/usr/bin/env python3
"""Fails where a file is read whole past its door (core/whole_file: read_file_whole, read_fd_whole, and
file_io's read_whole_file and read_whole_fd on it).

usage: check_whole_reads.py <folder>...
The door opens without blocking, reads only a regular file and no more than the cap its reader names, and
returns its failures as values: a FIFO or /dev/zero put at a settings file's name would otherwise hold a
start for ever or fill the memory, and a stream's read error (a /proc entry whose process ended) throws.
Refused, in the folders given (src/, tests/, bench/), however spelt (scripts/line_rules.py: each statement
whole, its lines joined, a call through a name the file gives it, open flags through the variables the
file sets them in), comments and the texts of literals not judged:
- a stream read to its end: std::istreambuf_iterator, a stream's rdbuf() poured into another, an
  istream_iterator over a file stream;
- a file stream read whole by lines: a getline loop on a file stream that keeps each line (appended,
  pushed or inserted);
- a file stream read whole by its size: a stream's read() in a unit that asks a file's size (tellg,
  file_size);
- fread in a unit that opens a file by its name with fopen or freopen (an fopen/fread loop; a pipe's popen and a
  descriptor the door opened, read in blocks through fdopen, are no such open);
- a read-to-the-end loop: a read (read, pread, readv, preadv) whose bytes are appended to a string within a
  few statements, in a unit that opens a path for reading (an open that does not write nor open a folder);
- a file mapped whole (mmap of a descriptor, not an anonymous mapping);
- in the library (a folder given whose name is src), a file stream opened for reading (ifstream, fstream,
  their wide and basic_ forms, a file buffer): it waits at a FIFO's open for a writer that never comes, so
  a FIFO put at a project's file holds the call for ever; a file's head is read through core/file_head, on
  the door's open;
- in the library, the system's open of a file for reading only (O_RDONLY, and neither O_NONBLOCK nor a
  folder's or a path's open) however its flags are set in the file: it waits at a FIFO's open the same way,
  so a FIFO put at a chat's journal would hold its save; a file read in parts is opened and judged through
  the door (open_file_judged).
The units below read in ways the door does not serve, each for the reason given.
"""
import os
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'core/whole_file.cpp'
# Unit (below its folder) -> why it reads on its own.
OWN_READERS = {
    'app_config/asset_table_gen_main.cpp': 'a build-time generator reading the source tree, linking no library',
    'core/proc_entries.cpp': "a process's /proc files, each read capped or line by line",
    'doctor/bundle_files.cpp': "a log's tail, capped, from a regular file opened without blocking",
}
# Library unit (below src/) -> what it opens as a stream for reading, and why it is let be.
STREAM_READERS = {
    'mcp/oauth_flow.cpp': "/dev/urandom, the device it means to read, when the crypto library's generator fails",
    'core/sha256.cpp': 'a digest of a download the installer just wrote, read in blocks',
}
# Unit (below src/) -> what it opens for reading that no FIFO can stand at, and why it is let be.
BLOCKING_OPENERS = {
    'core/proc_entries.cpp': "a process's /proc files, which the kernel makes",
    'core/file_io.cpp': 'the source of a copy, a file its caller has just written itself',
}
READ_ONLY = re.compile(r'\bO_RDONLY\b')
OPENED_WITHOUT_WAIT = re.compile(r'\bO_(?:NONBLOCK|DIRECTORY|PATH|WRONLY|RDWR|CREAT)\b')
OPEN_HINT = 'open with O_NONBLOCK and judge what was opened (open_file_judged: core/whole_file)'
READ_STREAM = re.compile(r'\b(?:basic_|w)?i?fstream\b|\b(?:basic_|w)?filebuf\b')
STREAM_HINT = "read a file's head through core/file_head (read_file_head), or whole through its door"
STREAM_TO_END = re.compile(r'\bistreambuf_iterator\b|<<[^;<]*?\brdbuf\s*\(\s*\)')
# A file stream the unit declares (its type, or a name the file gives the type), or makes in place.
FILE_STREAM_TYPES = ('ifstream', 'fstream', 'wifstream', 'wfstream', 'basic_ifstream', 'basic_fstream')
STREAM_DECLARED = r'\b(?:{types})\b(?:\s*<[^<>;]*>)?[\s&*]+(?P<name>[A-Za-z_]\w*)\b'
IN_PLACE = r'(?:std::)?(?:{types})\s*(?:<[^<>;]*>)?\s*\([^;]*?\)'
GETLINE = r'\bgetline\s*\(\s*(?P<stream>{streams})\s*,\s*(?P<line>[A-Za-z_]\w*)\s*[,)]'
KEPT = r'(?:(?:push_back|emplace_back|append|insert)\s*\([^;]*?|\+=\s*|<<\s*)(?:std::move\s*\(\s*)?\b{line}\b(?!\s*[.(\[])'
ITERATED = r'\bistream_iterator\s*<[^<>;]*>\s*[({{]\s*(?:{streams})\s*[)}}]'
BY_SIZE = re.compile(r'\btellg\s*\(|\bfile_size\s*\(')
STREAM_READ = r'(?<![\w.>])(?:{streams})\s*\.\s*read\s*\('
OPENS_STREAM = ('fopen', 'freopen', 'fopen64')
FREADS = ('fread', 'fread_unlocked')
READS = ('read', 'pread', 'pread64', 'readv', 'preadv', 'preadv2')
MAPS = ('mmap', 'mmap64')
# A mapping that is no read of a file: anonymous memory, or a file mapped to be written.
MAPPED_FOR_OTHER = re.compile(r'\bMAP_ANON(?:YMOUS)?\b|\bPROT_WRITE\b')
# The bytes read into `buf`, appended to a string.
APPEND = r'(?:\.\s*(?:append|insert)\s*\(|\+=\s*std::string(?:_view)?\s*[({{])[^;]*?\b{buf}\b'
# The system's open, called from the global namespace or unqualified (not a member nor a function of a
# class or namespace of that name).
OPEN = re.compile(r'(?:(?<![\w.>:])::|(?<![\w.>:]))(?:open|open64|openat|openat64|openat2)\s*\(')
# A read's descriptor and buffer: the names its first two arguments start with (`fd.fd`, `&last`, `b.data()`).
READ_ARGS = re.compile(r'\(\s*(?:\*\s*)?(?P<fd>[A-Za-z_]\w*)[^,]*,\s*[&*(\s]*(?:\w+::)*(?P<buf>[A-Za-z_]\w*)')
NOT_FOR_READING = re.compile(r'\bO_(?:DIRECTORY|PATH|WRONLY)\b')
# Statements after a read within which an append of its bytes makes it a read to the end.
LOOP_REACH = 8

DOOR_HINT = 'read a file whole through its door (read_whole_file, read_file_whole: core/whole_file)'


def _alt(names):
    return '|'.join(re.escape(n) for n in sorted(names, key=len, reverse=True))


def _within(stmts, k, reach):
    return stmts[k:k + reach]


def read_to_the_end(stmts, k, at, settings, opened):
    """Whether the read at `at` of statement `k` reads a file the unit opened (its descriptor a name set
    to such an open, or one the unit does not set at all) and its bytes are appended within LOOP_REACH
    statements."""
    st = stmts[k]
    m = READ_ARGS.search(st.bare, at)
    if not m:
        return False
    fd = m.group('fd')
    if fd not in opened and fd in settings.of:
        return False
    append = re.compile(APPEND.format(buf=re.escape(m.group('buf'))))
    return any(append.search(later.bare) for later in _within(stmts, k, LOOP_REACH))


def unit_faults(rel, text, stmts, library=False):
    if rel == DOOR or rel in OWN_READERS:
        return
    if library and rel not in STREAM_READERS and any('fstream' in st.bare or 'filebuf' in st.bare for st in stmts):
        for st in stmts:
            m = READ_STREAM.search(st.bare)
            if m and not st.bare.lstrip().startswith('#'):
                yield st.start + m.start(), f'a file stream opened for reading, which waits at a FIFO\'s open; {STREAM_HINT}'
    found = line_rules.aliases(stmts)
    whole = line_rules.joined_bare(stmts)
    types = _alt(line_rules.names_meaning(found, FILE_STREAM_TYPES))
    declared = re.compile(STREAM_DECLARED.format(types=types))
    streams = {m.group('name') for m in declared.finditer(whole)} if 'fstream' in whole else set()
    stream_alt = '|'.join([IN_PLACE.format(types=types)] + [rf'\b{re.escape(n)}\b' for n in sorted(streams)])
    # Each pattern is looked for only where a plain look finds its name (far quicker than the patterns).
    getline = re.compile(GETLINE.format(streams=stream_alt)) if 'getline' in whole else None
    getline = getline if getline and getline.search(whole) else None
    iterated = re.compile(ITERATED.format(streams=stream_alt))
    sized = ('tellg' in whole or 'file_size' in whole) and '.read' in whole and BY_SIZE.search(whole)
    stream_read = re.compile(STREAM_READ.format(streams=stream_alt)) if sized else None
    stream_read = stream_read if stream_read and stream_read.search(whole) else None
    to_end = ('rdbuf' in whole or 'istreambuf_iterator' in whole or 'istream_iterator' in whole) and (
        STREAM_TO_END.search(whole) or iterated.search(whole))
    settings = None
    opens_a_file = False
    opened = set()  # the names the unit sets to a file opened for reading
    if 'open' in whole and OPEN.search(whole):
        settings = line_rules.Settings(stmts)
        for st in stmts:
            for call in OPEN.finditer(st.bare):
                args = settings.shown(st.bare[call.end():line_rules.matching_paren(st.bare, call.end() - 1)])
                if ',' in args and not NOT_FOR_READING.search(args):
                    opens_a_file = True
                if (library and rel not in BLOCKING_OPENERS and READ_ONLY.search(args)
                        and not OPENED_WITHOUT_WAIT.search(args)):
                    yield st.start + call.start(), f"a file opened for reading that waits at a FIFO's open; {OPEN_HINT}"
        if opens_a_file:
            opened = {n for n, sets in settings.of.items()
                      if any(OPEN.search(v) and not NOT_FOR_READING.search(settings.shown(v)) for v in sets)}
    fopens = any(True for _ in line_rules.acts(stmts, OPENS_STREAM, found_aliases=found, bare=whole))
    freads = {st.start: off for off, _, st in line_rules.acts(stmts, FREADS, found_aliases=found, bare=whole)} if fopens else {}
    reads = {st.start: off for off, _, st in line_rules.acts(stmts, READS, found_aliases=found, bare=whole)} if opens_a_file else {}
    maps = {st.start: off for off, _, st in line_rules.acts(stmts, MAPS, found_aliases=found, bare=whole)}
    if not (to_end or getline or stream_read or freads or reads or maps):
        return
    for k, st in enumerate(stmts):
        m = to_end and (STREAM_TO_END.search(st.bare) or iterated.search(st.bare))
        if m:
            yield st.start + m.start(), f'a stream read to its end, which throws on a read error and has no cap; {DOOR_HINT}'
            continue
        m = getline and getline.search(st.bare)
        if m:
            kept = re.compile(KEPT.format(line=re.escape(m.group('line'))))
            rest = [st.bare[m.end():]] + [later.bare for later in _within(stmts, k + 1, 4)]
            if any(kept.search(r) for r in rest):
                yield st.start + m.start(), f'a file stream read whole by lines, past the door; {DOOR_HINT}'
                continue
        m = stream_read and stream_read.search(st.bare)
        if m:
            yield st.start + m.start(), f'a file stream read whole by its size, past the door; {DOOR_HINT}'
        elif st.start in freads:
            yield freads[st.start], f'an fread loop past the door; {DOOR_HINT}'
        elif st.start in reads and read_to_the_end(stmts, k, reads[st.start] - st.start, settings, opened):
            yield reads[st.start], f'a read-to-the-end loop past the door; {DOOR_HINT}'
        elif st.start in maps:
            settings = settings or line_rules.Settings(stmts)
            args = st.bare[maps[st.start] - st.start:]
            args = args[:line_rules.matching_paren(args, args.find('('))]
            if not MAPPED_FOR_OTHER.search(settings.shown(args)):
                yield maps[st.start], f'a file mapped whole past the door; {DOOR_HINT}'


def faults(*roots):
    for root in roots:
        library = os.path.basename(os.path.normpath(root)) == 'src'
        yield from line_rules.statement_faults(root, lambda rel, text, stmts: unit_faults(rel, text, stmts, library))


if __name__ == '__main__':
    found = list(faults(*sys.argv[1:]))
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
