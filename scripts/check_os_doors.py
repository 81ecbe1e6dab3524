#!/usr/bin/env python3
"""Fails where the system's text of an errno value, or a process's file of /proc, is reached past its door.

usage: check_os_doors.py <src>
- The errno text comes only from core/errno_text (the thread-safe form, one wording everywhere):
  no strerror of any spelling (strerror_r, strerror_l, strerrorname_np, strerrordesc_np; taken by address
  or behind an alias too), and no std::error_code's text made from a category by hand
  (`std::error_code(err, std::generic_category()).message()`, `std::system_category().message(err)`,
  `std::make_error_code(std::errc::timed_out).message()`, or the message of a code the file made so and
  kept in a variable), no std::system_error or filesystem_error made by hand (its what() carries the
  category's text), no perror or sys_errlist, and no glibc `%m` in a printf-family format.
- A process's files of /proc are read only through core/proc_entries: its folder opened once
  (open_proc_folder), each file read relative to it, so that what is read is one process's even once its
  pid is taken by another, and every read capped. A path literal below /proc/ names, outside that unit, only
  this program's own links (/proc/self/exe, /proc/self/fd/<n>: the path of an own descriptor) or the
  kernel's own files (/proc/sys/); "/proc" joined with more ("/proc" / pid) is refused as well.
Each statement is judged whole, its lines joined, and a name the file sets (a constant, a variable) is read
as what it is set to: "/proc" kept in a constant and joined with more is refused as the literal is
(scripts/line_rules.py). Comments are not judged; the texts of literals only for the /proc rule and `%m`.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

ERRNO_DOOR = 'core/errno_text.cpp'
PROC_DOOR = 'core/proc_entries.cpp'

STRERROR = re.compile(r'\b(?:strerror(?:_r|_l|name_np|desc_np)?|perror|_?sys_errlist|_?sys_nerr)\b')
CATEGORY_TEXT = re.compile(r'\b(?:generic|system)_category\s*\(\s*\)\s*\)?\s*\.\s*message\s*\('
                           r'|\bmake_error_(?:code|condition)\s*\([^;]*\)\s*\.\s*message\s*\(')
# A code or condition made from a value and a category (or an errc), whose message is its errno text.
MADE_CODE = re.compile(r'\b(?:generic|system)_category\s*\(|\bmake_error_(?:code|condition)\s*\(|\berrc::')
MESSAGE_OF = re.compile(r'(?<![\w.>])(?P<name>[A-Za-z_]\w*)\s*(?:\.|->)\s*message\s*\(')
# An exception made by hand whose what() is the category's text (not one caught, nor its type named).
MADE_ERROR = re.compile(r'\b(?:system_error|filesystem_error)\s*(?:[({]|[A-Za-z_]\w*\s*[({])')
PRINTF = re.compile(r'(?<![\w.>])(?:\w+::)?(?:v?[fds]?n?printf|v?syslog|v?dprintf|v?asprintf)\s*\(')
GLIBC_ERRNO = re.compile(r'(?<!%)%m')
# What a file spells when any errno rule could hold there (a plain look, far quicker than the patterns).
ERRNO_WORDS = ('strerror', 'perror', 'sys_errlist', 'sys_nerr', '_category', 'make_error', 'system_error',
               'filesystem_error', '%m')
ERRNO_HINT = "the system's text of an errno value comes from errno_text (core/errno_text)"

# A string literal's text, the opening quote at group 'text' - 1.
LITERAL = re.compile(r'"(?P<text>(?:[^"\\]|\\.)*)"')
PROC_ALLOWED = (
    re.compile(r'^/proc/self/exe$'),
    re.compile(r'^/proc/self/fd(?:/(?:\{\})?)?$'),
    re.compile(r'^/proc/sys/'),
)
PROC_JOINED = re.compile(r'"/proc/?"\s*\)?\s*[/+]|\bformat\s*\(\s*"\{\}/[^"]*"\s*,\s*"/proc/?"')
PROC_ROOT = re.compile(r'^"/proc/?"$')
PROC_HINT = "read a process's /proc files through core/proc_entries (open_proc_folder, read_proc_file)"


def proc_literal_fault(text):
    if not text.startswith('/proc/'):
        return False
    return not any(form.search(text) for form in PROC_ALLOWED)


def file_faults(rel, text, stmts):
    # The file's names are read only where they could matter (a plain look, far quicker than the reading).
    made_codes, proc_roots = set(), set()
    if ('message' in text and MADE_CODE.search(text)) or '"/proc' in text:
        settings = line_rules.Settings(stmts)
        made_codes = {n for n, sets in settings.of.items() if any(MADE_CODE.search(v) for v in sets)}
        proc_roots = {n for n, sets in settings.of.items() if PROC_ROOT.match(line_rules.first_expression(sets[0]))}
    proc_use = re.compile(r'\b(?:' + '|'.join(map(re.escape, sorted(proc_roots))) + r')\b') if proc_roots else None
    errno_rules = rel != ERRNO_DOOR and any(word in text for word in ERRNO_WORDS)
    glibc_errno = '%m' in text
    proc_rules = rel != PROC_DOOR and '/proc' in text
    for s in stmts:
        if errno_rules:
            m = STRERROR.search(s.bare) or CATEGORY_TEXT.search(s.bare) or MADE_ERROR.search(s.bare)
            if not m and made_codes:
                m = next((k for k in MESSAGE_OF.finditer(s.bare) if k.group('name') in made_codes), None)
            if not m and glibc_errno:
                call = PRINTF.search(s.bare)
                if call and GLIBC_ERRNO.search(s.code, call.end()):
                    m = call
            if m:
                yield s.start + m.start(), f'errno text written past its door; {ERRNO_HINT}'
        if proc_rules:
            code = s.code
            resolved = None
            if proc_use and proc_use.search(s.bare):
                resolved = settings.resolved(s, proc_roots)
                code = resolved.text
            joined = PROC_JOINED.search(code)
            if joined:
                at = resolved.origin(joined.start()) if resolved else s.start + joined.start()
                yield at, f'a /proc path built past its door; {PROC_HINT}'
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
