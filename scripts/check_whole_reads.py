#!/usr/bin/env python3
"""Fails where a file is read whole past its door (core/whole_file: read_file_whole, read_fd_whole, and
file_io's read_whole_file and read_whole_fd on it).

usage: check_whole_reads.py <folder>...
The door opens without blocking, reads only a regular file and no more than the cap its reader names, and
returns its failures as values: a FIFO or /dev/zero put at a settings file's name would otherwise hold a
start for ever or fill the memory, and a stream's read error (a /proc entry whose process ended) throws.
Refused, in the folders given (src/, tests/, bench/), comments not judged:
- a stream read to its end: std::istreambuf_iterator, or a stream's rdbuf() poured into another;
- fread in a unit that opens a file with fopen (an fopen/fread loop; a pipe's popen is no file);
- a read-to-the-end loop: a ::read whose bytes are appended to a string within a few lines, in a unit that
  opens a path for reading (not a folder);
- in the library (a folder given whose name is src), a file stream opened for reading (ifstream, fstream):
  it waits at a FIFO's open for a writer that never comes, so a FIFO put at a project's file holds the
  call for ever; a file's head is read through core/file_head, on the door's open.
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
READ_STREAM = re.compile(r'\b(?:basic_)?i?fstream\b')
STREAM_HINT = "read a file's head through core/file_head (read_file_head), or whole through its door"
STREAM_TO_END = re.compile(r'\bistreambuf_iterator\b|<<\s*[\w.\->()]*\brdbuf\s*\(\s*\)')
FREAD = re.compile(r'\bfread\s*\(')
FOPEN = re.compile(r'\bfopen\s*\(')
RAW_READ = re.compile(r'::read\s*\(')
APPEND = re.compile(r'\.append\s*\(')
OPEN_FOR_READING = re.compile(r'\b(?:open|openat)\s*\(.*\bO_(?:RDONLY|RDWR)\b')
OF_A_FOLDER = re.compile(r'\bO_(?:DIRECTORY|PATH)\b')
# Lines after a ::read within which an append of its bytes makes it a read to the end.
LOOP_REACH = 8

DOOR_HINT = 'read a file whole through its door (read_whole_file, read_file_whole: core/whole_file)'


def unit_faults(rel, lines, library=False):
    if rel == DOOR or rel in OWN_READERS:
        return
    if library and rel not in STREAM_READERS:
        for n, line in enumerate(lines, 1):
            if READ_STREAM.search(line) and not line.lstrip().startswith('#'):
                yield n, f'a file stream opened for reading, which waits at a FIFO\'s open; {STREAM_HINT}'
    opens_a_file = any(OPEN_FOR_READING.search(line) and not OF_A_FOLDER.search(line) for line in lines)
    fopens = any(FOPEN.search(line) for line in lines)
    for n, line in enumerate(lines, 1):
        if STREAM_TO_END.search(line):
            yield n, f'a stream read to its end, which throws on a read error and has no cap; {DOOR_HINT}'
        elif fopens and FREAD.search(line):
            yield n, f'an fread loop past the door; {DOOR_HINT}'
        elif opens_a_file and RAW_READ.search(line) and any(APPEND.search(later) for later in lines[n:n + LOOP_REACH]):
            yield n, f'a read-to-the-end loop past the door; {DOOR_HINT}'


def faults(*roots):
    for root in roots:
        library = os.path.basename(os.path.normpath(root)) == 'src'
        for rel, lines in line_rules.source_files(root):
            for n, fault in unit_faults(rel, lines, library):
                yield f'{rel}:{n}: {fault}'


if __name__ == '__main__':
    found = list(faults(*sys.argv[1:]))
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
