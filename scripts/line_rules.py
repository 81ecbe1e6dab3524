"""The walk that the line checks of the house rules share: each source file's code lines, comments blanked.

A check gives `line_fault(rel, line)`, which names the fault of one code line of the file at `rel` (its
path below the source folder, with slashes) or returns None; `faults` yields `rel:line: fault` for every
line of every source file, in a fixed order, and `main` prints them and fails when there are any.
"""
import os
import re
import sys

SOURCE = re.compile(r'\.(cpp|hpp|h|cc)$')
LINE_COMMENT = re.compile(r'//.*$')
BLOCK_COMMENT = re.compile(r'/\*.*?\*/', re.S)


def handed_on(names):
    """A function of `names` handed on as a value, however qualified: its address (not a reference's type),
    a using-declaration, an argument of invoke or bind; not a namespace of that name (`using boost::system::x`).
    The name is the match's group `name`."""
    alt = '|'.join(re.escape(n) for n in names)
    qualified = r'(?:::)?(?:\w+::)*'
    return re.compile(rf'(?:(?:[=(,{{]|\breturn)\s*&\s*{qualified}|\busing\s+{qualified}|'
                      rf'\b(?:invoke|bind|bind_front)\s*\(\s*&?\s*{qualified})(?P<name>{alt})\b(?!\s*::)')


def code_lines(text):
    # Blocks are blanked line for line, so the numbers stay those of the file.
    text = BLOCK_COMMENT.sub(lambda m: '\n' * m.group(0).count('\n'), text)
    return [LINE_COMMENT.sub('', line) for line in text.split('\n')]


def source_files(src):
    """Each source file below `src`, in a fixed order: its path below `src` (with slashes) and its code lines."""
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if not SOURCE.search(f):
                continue
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as fh:
                yield rel, code_lines(fh.read())


def faults(src, line_fault):
    for rel, lines in source_files(src):
        for n, line in enumerate(lines, 1):
            fault = line_fault(rel, line)
            if fault:
                yield f'{rel}:{n}: {fault}'


def main(line_fault):
    found = list(faults(sys.argv[1], line_fault))
    for line in found:
        print(line)
    return 1 if found else 0
