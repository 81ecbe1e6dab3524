#!/usr/bin/env python3
"""Fails, naming file and line, on an #include "..." under src/ of a folder its folder's library does not link.

The allowed folders come from the table the build writes from the CMake dependency lists
(`<folder>: <dep> <dep> ...`); a folder may include itself and everything its dependencies link.
"""
import os
import re
import sys


def read_table(path):
    deps = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, _, rest = line.partition(':')
            deps[name.strip()] = rest.replace(';', ' ').split()
    return deps


def closure(deps, name, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(name, []):
        if d not in seen:
            seen.add(d)
            closure(deps, d, seen)
    return seen


def main():
    src, table = sys.argv[1], sys.argv[2]
    deps = read_table(table)
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    faults = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in deps:
            faults.append(f"{path}: folder has no library in the build")
            continue
        allowed = closure(deps, folder) | {folder}
        for dirpath, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith(('.cpp', '.hpp', '.h')):
                    continue
                file = os.path.join(dirpath, name)
                with open(file, errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = include.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        top = target.split('/')[0] if '/' in target else None
                        if top is None:
                            faults.append(f"{file}:{number}: include \"{target}\" is not written from src/")
                        elif top not in allowed:
                            faults.append(f"{file}:{number}: {folder}/ includes \"{target}\", but morvet_{folder} "
                                          f"does not link morvet_{top}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print(f"layering holds for {len(deps)} folders")
    return 0


if __name__ == '__main__':
    sys.exit(main())
