#!/usr/bin/env python3
"""Fails where the stores' units flush a file or change one in place past the commit door.

usage: check_commit_door.py <src>
A store file is committed only through core/atomic_replace: a temporary flushed and renamed over the name
(atomic_replace), or a change in place whose new end is committed beside the file first, so that a kill
inside the write is finished at the next lock instead of tearing the file (commit_in_place). In the units
that write the stores (the store lock, the list stores, the journal and the other units of stores/), these
acts are refused, however spelt (scripts/line_rules.py: each statement whole, its lines joined, through the
names the file gives a call or sets a variable to):
- a flush: fsync, fdatasync, sync_file_range, syncfs, sync, msync, or a file opened to flush each write
  (O_SYNC, O_DSYNC, O_FSYNC, O_RSYNC among an open's flags, written there or in a variable it is given);
- a reservation (fallocate, posix_fallocate) or an in-kernel copy (copy_file_range);
- a positioned write: pwrite and its vector forms, or a write to a descriptor the unit moves with lseek;
- any of these handed on as a value, or made as a raw system call (by its name or by a number).
Comments are not judged, nor the texts of literals.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

STORE_UNITS = ('core/store_lock.cpp', 'core/store.cpp')
STORE_FOLDERS = ('stores/',)
FLUSHES = ('fsync', 'fdatasync', 'sync_file_range', 'syncfs', 'msync')
CALLS = FLUSHES + ('fallocate', 'posix_fallocate', 'copy_file_range', 'pwrite', 'pwrite64', 'pwritev',
                   'pwritev2', 'pwritev64', 'pwritev64v2')
SYSCALLS = FLUSHES + ('sync', 'fallocate', 'copy_file_range', 'pwrite64', 'pwritev', 'pwritev2')
# sync() names no file; only the global one is the system's (a member or a function of the file's is not).
WHOLE_SYNC = re.compile(r'(?<![\w.>:])::sync\s*\(\s*\)|(?<![\w.>:])(?:std::)?sync\s*\(\s*\)')
OPEN = re.compile(r'(?<![\w.>])(?:::)?(?:open|open64|openat|openat64|creat)\s*\(')
SYNC_FLAGS = re.compile(r'\bO_(?:SYNC|DSYNC|FSYNC|RSYNC)\b')
LSEEK = re.compile(r'(?<![\w.>])(?:::)?l(?:l)?seek(?:64)?\s*\(\s*(?P<fd>[^,()]+?)\s*,')
WRITE = r'(?<![\w.>])(?:::)?(?:write|writev|write_all_fd)\s*\(\s*{fd}\s*,'
HINT = 'commit through core/atomic_replace (atomic_replace, commit_in_place)'


def file_faults(rel, text, stmts):
    if not judged(rel):
        return
    found = set()
    for offset, name, _ in line_rules.acts(stmts, CALLS, SYSCALLS):
        found.add(offset)
        yield offset, f'{name} writes a store past the commit door; {HINT}'
    settings = line_rules.Settings(stmts)
    moved = set()
    for st in stmts:
        if any(st.start <= k < st.start + len(st.bare) + 1 for k in found):
            continue
        m = WHOLE_SYNC.search(st.bare)
        if m:
            yield st.start + m.start(), f'sync flushes every file past the commit door; {HINT}'
            continue
        for call in OPEN.finditer(st.bare):
            args = st.bare[call.end():line_rules.matching_paren(st.bare, call.end() - 1)]
            flag = SYNC_FLAGS.search(settings.shown(args))
            if flag:
                yield st.start + call.start(), f'an open with {flag.group(0)} flushes a store past the commit door; {HINT}'
                break
        for m in LSEEK.finditer(st.bare):
            moved.add(m.group('fd'))
    if not moved:
        return
    write = re.compile(WRITE.format(fd='(?:' + '|'.join(re.escape(fd) for fd in sorted(moved)) + ')'))
    for st in stmts:
        m = write.search(st.bare)
        if m:
            yield st.start + m.start(), f'a write at a place lseek chose, a positioned write past the commit door; {HINT}'


def judged(rel):
    return rel in STORE_UNITS or rel.startswith(STORE_FOLDERS)


def faults(src):
    return line_rules.statement_faults(src, file_faults, judged)


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)
