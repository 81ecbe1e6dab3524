#!/usr/bin/env python3
"""Fails where the stores' units flush a file or change one in place past the commit door.

usage: check_commit_door.py <src>
A store file is committed only through core/atomic_replace: a temporary flushed and renamed over the name
(atomic_replace), or a change in place whose new end is committed beside the file first, so that a kill
inside the write is finished at the next lock instead of tearing the file (commit_in_place). In the units
that write the stores (the store lock, the list stores, the journal and the other units of stores/), a
flush (fsync, fdatasync, sync_file_range), a reservation (fallocate), an in-kernel copy (copy_file_range) or
a positioned write (pwrite) is refused; a call handed on as a value counts as its call. Comments are not
judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

STORE_UNITS = ('core/store_lock.cpp', 'core/store.cpp')
STORE_FOLDERS = ('stores/',)
CALLS = ('fsync', 'fdatasync', 'sync_file_range', 'fallocate', 'copy_file_range', 'pwrite', 'pwrite64')
CALL = re.compile(r'(?<![\w.>])(?:::)?(?P<name>' + '|'.join(CALLS) + r')\s*\(')
AS_VALUE = line_rules.handed_on(CALLS)


def line_fault(rel, line):
    if rel not in STORE_UNITS and not rel.startswith(STORE_FOLDERS):
        return None
    m = CALL.search(line) or AS_VALUE.search(line)
    if m:
        return (f'{m.group("name")} writes a store past the commit door; commit through core/atomic_replace '
                '(atomic_replace, commit_in_place)')
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
