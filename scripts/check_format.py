#!/usr/bin/env python3
"""Fails, naming file and line, where a changed C++ line is not formatted by the tree's .clang-format.

usage: check_format.py [--base REV] [--repo DIR]

Only changed lines are judged, as `git clang-format --diff` does, so that a tree written before the
style was fixed is never reformatted wholesale. Without --base the changes are those of the working tree
and the index against HEAD together with HEAD's own commit against its first parent; a history too
shallow to hold that parent (a CI clone) or a first commit is judged against HEAD alone. With --base,
the working tree against REV. Exits 77 (ctest's skip) outside a git checkout.
"""
import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys

SOURCE_ENDINGS = ('.cpp', '.hpp', '.h', '.cc')
HUNK = re.compile(r'^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@')
SKIP = 77
# The formatted text shown for one fault; the rest is one `git clang-format` away.
SHOWN_LINES = 8


def git(repo, *args, check=True):
    done = subprocess.run(['git', '-C', repo, *args], capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)}: {done.stderr.strip()}")
    return done


def has_revision(repo, rev):
    return git(repo, 'rev-parse', '--verify', '--quiet', rev + '^{commit}', check=False).returncode == 0


def default_base(repo):
    """HEAD's first parent when the history holds it, else HEAD, with the note to print."""
    if has_revision(repo, 'HEAD^1'):
        return 'HEAD^1', None
    return 'HEAD', "HEAD's parent is not in this history: judging the changes against HEAD only"


def changed_lines(repo, base):
    """{path: [(first, last), ...]} of the working tree's lines that differ from `base` (1-based)."""
    # A moved file is judged by what changed in it, not as a new file.
    out = git(repo, 'diff', '-U0', '--no-color', '--no-ext-diff', '--find-renames', '--diff-filter=AMR', base,
              '--', *[f'*{e}' for e in SOURCE_ENDINGS]).stdout
    ranges, path = {}, None
    for line in out.splitlines():
        if line.startswith('+++ '):
            name = line[4:]
            path = name[2:] if name.startswith('b/') else None
            continue
        m = HUNK.match(line)
        if m and path:
            first, count = int(m.group(1)), int(m.group(2) or '1')
            if count > 0:
                ranges.setdefault(path, []).append((first, first + count - 1))
    return ranges


def find_clang_format():
    found = os.environ.get('CLANG_FORMAT') or shutil.which('clang-format-14') or shutil.which('clang-format')
    if not found:
        raise RuntimeError('clang-format is not installed (scripts/install-deps.sh installs it)')
    return found


def unformatted(repo, clang_format, path, ranges):
    """(line, wanted text) for each run of changed lines that clang-format would change."""
    file = os.path.join(repo, path)
    with open(file, encoding='utf-8', errors='surrogateescape') as f:
        text = f.read()
    args = [clang_format, '--style=file', f'--assume-filename={file}']
    args += [f'--lines={first}:{last}' for first, last in ranges]
    done = subprocess.run(args, input=text, capture_output=True, text=True, encoding='utf-8',
                          errors='surrogateescape')
    if done.returncode != 0:
        raise RuntimeError(f"{path}: clang-format failed: {done.stderr.strip()}")
    before, after = text.splitlines(), done.stdout.splitlines()
    faults = []
    matcher = difflib.SequenceMatcher(None, before, after, autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == 'equal':
            continue
        line = i1 + 1 if i2 > i1 else max(i1, 1)
        faults.append((line, after[j1:j2]))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--base', help='judge the working tree against this revision')
    parser.add_argument('--repo', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    options = parser.parse_args()
    repo = os.path.abspath(options.repo)
    if git(repo, 'rev-parse', '--is-inside-work-tree', check=False).returncode != 0:
        print(f"{repo} is not a git checkout: no changes to judge")
        return SKIP
    try:
        base, note = (options.base, None) if options.base else default_base(repo)
        if not has_revision(repo, base):
            print(f"unknown revision {base}")
            return 2
        if note:
            print(note)
        clang_format = find_clang_format()
        faults = []
        changes = changed_lines(repo, base)
        for path, ranges in sorted(changes.items()):
            for line, wanted in unformatted(repo, clang_format, path, ranges):
                faults.append((path, line, wanted))
    except RuntimeError as error:
        print(error)
        return 2
    for path, line, wanted in faults:
        if not wanted:
            print(f"{path}:{line}: not formatted; clang-format drops the line")
            continue
        print(f"{path}:{line}: not formatted; clang-format writes:")
        for text in wanted[:SHOWN_LINES]:
            print(f"    {text}")
        if len(wanted) > SHOWN_LINES:
            print(f"    ... ({len(wanted) - SHOWN_LINES} more lines)")
    if faults:
        print(f"{len(faults)} unformatted change(s) against {base}; `git clang-format {base}` formats them")
        return 1
    print(f"changed lines against {base} are formatted ({len(changes)} file(s))")
    return 0


if __name__ == '__main__':
    sys.exit(main())
