#!/usr/bin/env python3
"""Fails where the system's text of an errno value, or a process's file of /proc, is reached past its door.

usage: check_os_doors.py <src>
- The errno text comes only from core/errno_text (the thread-safe form, one wording everywhere):
  no strerror of any spelling (strerror_r, strerror_l, strerrorname_np, strerrordesc_np; taken by address
  or behind an alias too), and no std::error_code's text made from a category by hand
  (`std::error_code(err, std::generic_category()).message()`, `std::system_category().message(err)`).
- A process's files of /proc are read only through core/proc_entries: its folder opened once
  (open_proc_folder), each file read relative to it, so that what is read is one process's even once its
  pid is taken by another, and every read capped. A path literal below /proc/ names, outside that unit, only
  this program's own links (/proc/self/exe, /proc/self/fd/<n>: the path of an own descriptor) or the
  kernel's own files (/proc/sys/); "/proc" joined with more ("/proc" / pid) is refused as well.
Comments are not judged; the texts of literals are judged only for the /proc rule.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

ERRNO_DOOR = 'core/errno_text.cpp'
PROC_DOOR = 'core/proc_entries.cpp'

STRERROR = re.compile(r'\bstrerror(?:_r|_l|name_np|desc_np)?\b')
CATEGORY_TEXT = re.compile(r'\b(?:generic|system)_category\s*\(\s*\)\s*\)?\s*\.\s*message\s*\(')
ERRNO_HINT = "the system's text of an errno value comes from errno_text (core/errno_text)"

# A string literal's text, the opening quote at group 'text' - 1.
LITERAL = re.compile(r'"(?P<text>(?:[^"\\]|\\.)*)"')
PROC_ALLOWED = (
    re.compile(r'^/proc/self/exe$'),
    re.compile(r'^/proc/self/fd(?:/(?:\{\})?)?$'),
    re.compile(r'^/proc/sys/'),
)
PROC_JOINED = re.compile(r'"/proc/?"\s*\)?\s*[/+]')
PROC_HINT = "read a process's /proc files through core/proc_entries (open_proc_folder, read_proc_file)"


def proc_literal_fault(text):
    if not text.startswith('/proc/'):
        return False
    return not any(form.search(text) for form in PROC_ALLOWED)


def file_faults(rel, text, stmts):
    for s in stmts:
        if rel != ERRNO_DOOR:
            m = STRERROR.search(s.bare) or CATEGORY_TEXT.search(s.bare)
            if m:
                yield s.start + m.start(), f'errno text written past its door; {ERRNO_HINT}'
        if rel != PROC_DOOR:
            joined = PROC_JOINED.search(s.code)
            if joined:
                yield s.start + joined.start(), f'a /proc path built past its door; {PROC_HINT}'
                continue
            for m in LITERAL.finditer(s.code):
                # Only a literal the blanking kept as one (not the inside of a comment or a character).
                if s.bare[m.start()] != '"' or not proc_literal_fault(m.group('text')):
                    continue
                yield s.start + m.start(), f'a process\'s /proc file opened by path ("{m.group("text")}"); {PROC_HINT}'
                break


def faults(src):
    yield from line_rules.statement_faults(src, file_faults)


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
