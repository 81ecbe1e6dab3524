#!/usr/bin/env python3
"""Fails, naming file and line, where src/ breaks the layering the build declares.

usage: check_layering.py <src> <layering.txt> [<tests>]

Seven rules, each fault named by file and line:
- an #include "..." of a folder that the including folder's library does not link (the table the build
  writes from the CMake dependency lists, `<folder>: <dep> ... | libs: <lib> ...`; a folder may include
  itself and everything its dependencies link);
- an #include <...> of a third-party library outside the folders and files that may hold it
  (THIRD_PARTY_INCLUDES);
- a folder library that links a third-party library only another folder may link (THIRD_PARTY_LINKS);
- an include cycle between the files of one folder (a header and its .cpp count as one unit);
- an #include of a folder's private header (PRIVATE_HEADERS) from another folder, in src/ or in the tests
  (a test's folder is the first folder of its path below tests/);
- a folder's face (FACES) that brings its inside to other folders: a header of its folder it includes,
  itself or through another, that names the inside's type, or an operation of the face that takes a
  function over one of the inside's records (it would run the caller's code under the inside's lock);
- a test seam (TEST_SEAMS) included under src/ by any file but its own .cpp: tests reach past the face
  through it, the app never does (its .cpp, named *_seam.cpp, is built into the test programs alone).
What offends today and is being moved away is listed in the TEMPORARY_* tables below; an entry that no
longer offends is a fault too, so those tables can only shrink.
"""
import fnmatch
import os
import re
import sys

# Third-party headers and who may include them: folder patterns relative to src/ (fnmatch, `*` crosses `/`).
THIRD_PARTY_INCLUDES = {
    'Boost.Beast': (re.compile(r'boost/beast(/|\.hpp$)'), ['net/*', 'platform/bridge*']),
    'Asio': (re.compile(r'boost/asio(/|\.hpp$)'), ['net/*', 'platform/bridge*']),
    'simdjson': (re.compile(r'simdjson(/|\.h$)'), ['acp/fast_parse.cpp']),
    'curl': (re.compile(r'curl/'), ['net/*']),
    'toml++': (re.compile(r'toml\+\+/'), ['agent_config/toml_value.cpp']),
}

# Third-party libraries (CMake targets matched by pattern) and the folder libraries that may link them.
THIRD_PARTY_LINKS = {
    'CURL': (re.compile(r'^(CURL::.*|curl|libcurl)$'), ['net']),
    'toml++': (re.compile(r'^tomlplusplus::'), ['agent_config']),
}

# Exceptions to the two tables above while a file waits to move, as (file, library) pairs; a stale entry
# fails the check, so the list only shrinks. None today.
TEMPORARY_INCLUDE_EXCEPTIONS = {
}
# (folder, library) pairs.
TEMPORARY_LINK_EXCEPTIONS = {
}

# Headers that only their own folder (its sources and its tests) includes: a folder's insides, which the
# other folders reach through that folder's public headers.
PRIVATE_HEADERS = {
    'session_manager/tables.hpp': 'session_manager',
    'session_manager/lock_order.hpp': 'session_manager',
    'session_manager/connect_context.hpp': 'session_manager',
    'session_manager/connect_landing.hpp': 'session_manager',
    'session_manager/warm_reuse.hpp': 'session_manager',
    'session_manager/process_admission.hpp': 'session_manager',
    'acp/agent_process.hpp': 'acp',
    'session_manager/session_core.hpp': 'session_manager',
    'session_manager/control.hpp': 'session_manager',
    'session_manager/idle_recycle.hpp': 'session_manager',
    'session_manager/prewarm.hpp': 'session_manager',
    'session_manager/rewind.hpp': 'session_manager',
    'session_manager/title_refine.hpp': 'session_manager',
    'session_manager/turn.hpp': 'session_manager',
    'session_manager/watchdog.hpp': 'session_manager',
    'session_manager/core_access.hpp': 'session_manager',
    'session_manager/delete.hpp': 'session_manager',
    'session_manager/chat_acts.hpp': 'session_manager',
    'session_manager/connect.hpp': 'session_manager',
    'session_manager/events.hpp': 'session_manager',
    'session_manager/live_ids.hpp': 'session_manager',
    'session_manager/live_settings.hpp': 'session_manager',
    'session_manager/turn_journal.hpp': 'session_manager',
    'session_manager/turn_rows.hpp': 'session_manager',
    'session_manager/turn_index_record.hpp': 'session_manager',
    'session_manager/chat_journal_writer.hpp': 'session_manager',
    'session_manager/lent_save.hpp': 'session_manager',
    'session_manager/lent_save_waits.hpp': 'session_manager',
    'session_manager/kept_rows.hpp': 'session_manager',
    'acp/client_impl.hpp': 'acp',
    'acp/connection_state.hpp': 'acp',
    'acp/event_queue.hpp': 'acp',
    'acp/handshake.hpp': 'acp',
    'acp/pending_requests.hpp': 'acp',
    'acp/reader.hpp': 'acp',
    'acp/request_channel.hpp': 'acp',
    'acp/session_control.hpp': 'acp',
    'acp/spawn.hpp': 'acp',
    'net/http_connection.hpp': 'net',
}

# A folder's face to other folders: the inside's type its included headers must not name, and the records
# a function parameter of the face must not take.
FACES = {
    'session_manager/manager.hpp': ('SessionCore', ('SessionEntry', 'ParkedProcess', 'PrewarmSlot')),
}

# Headers that only tests include (and the seam's own .cpp).
TEST_SEAMS = {'session_manager/live_slot_seam.hpp', 'core/writer_watch_seam.hpp', 'remote_im/test_seam.hpp',
              'core/file_rest_seam.hpp', 'core/sweep_seam.hpp', 'platform/keychain_seam.hpp',
              'stores/keychain_probe_seam.hpp', 'doctor/network_probe_seam.hpp', 'worktrees/host_origin_seam.hpp',
              'session_manager/event_hooks_seam.hpp'}

SOURCE_ENDINGS = ('.cpp', '.hpp', '.h')
LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')


def read_table(path):
    """{folder: (deps, libs)} from the build's table."""
    table = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, _, rest = line.partition(':')
            deps, _, libs = rest.partition('|')
            libs = libs.strip()
            if libs.startswith('libs:'):
                libs = libs[len('libs:'):]
            table[name.strip()] = (deps.replace(';', ' ').split(), libs.replace(';', ' ').split())
    return table


def closure(deps, name, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(name, []):
        if d not in seen:
            seen.add(d)
            closure(deps, d, seen)
    return seen


def source_files(src, folder):
    for dirpath, dirs, files in os.walk(os.path.join(src, folder)):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                path = os.path.join(dirpath, name)
                yield path, os.path.relpath(path, src).replace(os.sep, '/')


def includes(path):
    """(line number, kind, target) for every #include of the file; kind is 'local' or 'system'."""
    with open(path, errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = LOCAL_INCLUDE.match(line)
            if m:
                yield number, 'local', m.group(1)
                continue
            m = SYSTEM_INCLUDE.match(line)
            if m:
                yield number, 'system', m.group(1)


def allowed_here(rel, patterns):
    return any(fnmatch.fnmatchcase(rel, p) for p in patterns)


def unit_of(rel):
    return os.path.splitext(rel)[0]


def strongly_connected(edges):
    """The components of more than one unit of the graph {unit: {unit: where}} (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, {}))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(component)
    return found


def cycle_faults(src, folder_edges):
    faults = []
    for folder in sorted(folder_edges):
        edges = folder_edges[folder]
        for component in strongly_connected(edges):
            links = [(unit, target, edges[unit][target]) for unit in sorted(component)
                     for target in sorted(edges[unit]) if target in component]
            first = links[0][2]
            faults.append(f"{os.path.join(src, first[0])}:{first[1]}: include cycle in {folder}/: " +
                          '; '.join(f"{unit} includes {target} ({where[0]}:{where[1]})"
                                    for unit, target, where in links))
    return faults


def private_header_faults(root, private_headers):
    """Includes of another folder's private header by the files below root (src/ or tests/)."""
    faults = []
    if root is None or not os.path.isdir(root):
        return faults
    for folder in sorted(os.listdir(root)):
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        for file, _ in source_files(root, folder):
            for number, kind, target in includes(file):
                owner = private_headers.get(target) if kind == 'local' else None
                if owner is not None and owner != folder:
                    faults.append(f"{file}:{number}: {folder}/ includes \"{target}\", private to {owner}/; "
                                  f"use {owner}/'s public headers")
    return faults


LINE_COMMENT = re.compile(r'//.*$')


def code_text(path):
    with open(path, errors='replace') as f:
        return '\n'.join(LINE_COMMENT.sub('', line) for line in f.read().split('\n'))


def face_faults(src, faces):
    """The faces that bring their folder's inside to the folders that include them."""
    faults = []
    for face, (inside, records) in sorted(faces.items()):
        face_path = os.path.join(src, face)
        if not os.path.exists(face_path):
            continue
        folder = face.split('/')[0]
        # The face's headers of its own folder, each with the include that brought it first.
        seen, todo = {}, [face]
        while todo:
            header = todo.pop()
            path = os.path.join(src, header)
            if not os.path.exists(path):
                continue
            for number, kind, target in includes(path):
                if kind == 'local' and target.split('/')[0] == folder and target not in seen and target != face:
                    seen[target] = (header, number)
                    todo.append(target)
        named = re.compile(r'\b' + re.escape(inside) + r'\b')
        for header, (by, number) in sorted(seen.items()):
            path = os.path.join(src, header)
            if os.path.exists(path) and named.search(code_text(path)):
                faults.append(f"{os.path.join(src, by)}:{number}: the face {face} brings \"{header}\", which names "
                              f"{inside}; the face's types go in a header of their own")
        callback = re.compile(r'std::function<[^;]*\b(' + '|'.join(map(re.escape, records)) + r')\b')
        with open(face_path, errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = callback.search(LINE_COMMENT.sub('', line))
                if m:
                    faults.append(f"{face_path}:{number}: the face runs a caller's function on a {m.group(1)}; "
                                  f"give the caller a query that answers what it asks")
    return faults


def test_seam_faults(src, seams):
    """Includes of a test seam by the app's own files."""
    faults = []
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        for file, rel in source_files(src, folder):
            for number, kind, target in includes(file):
                if kind == 'local' and target in seams and unit_of(rel) != unit_of(target):
                    faults.append(f"{file}:{number}: \"{target}\" is a test seam; the app reaches its folder "
                                  f"through the folder's own operations")
    return faults


def check(src, table_path, include_exceptions=TEMPORARY_INCLUDE_EXCEPTIONS,
          link_exceptions=TEMPORARY_LINK_EXCEPTIONS, tests=None, private_headers=PRIVATE_HEADERS, faces=FACES,
          test_seams=TEST_SEAMS):
    """Every fault as a line of text, and the number of folders checked."""
    table = read_table(table_path)
    deps = {name: entry[0] for name, entry in table.items()}
    faults = []
    used_include_exceptions = set()
    folder_edges = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in table:
            faults.append(f"{path}: folder has no library in the build")
            continue
        allowed = closure(deps, folder) | {folder}
        edges = folder_edges.setdefault(folder, {})
        for file, rel in source_files(src, folder):
            unit = unit_of(rel)
            edges.setdefault(unit, {})
            for number, kind, target in includes(file):
                if kind == 'system':
                    for library, (pattern, holders) in THIRD_PARTY_INCLUDES.items():
                        if not pattern.match(target) or allowed_here(rel, holders):
                            continue
                        if (rel, library) in include_exceptions:
                            used_include_exceptions.add((rel, library))
                            continue
                        faults.append(f"{file}:{number}: {library} (<{target}>) may be included only in "
                                      f"{', '.join(holders)}")
                    continue
                top = target.split('/')[0] if '/' in target else None
                if top is None:
                    faults.append(f"{file}:{number}: include \"{target}\" is not written from src/")
                elif top not in allowed:
                    faults.append(f"{file}:{number}: {folder}/ includes \"{target}\", but morvet_{folder} "
                                  f"does not link morvet_{top}")
                elif top == folder and unit_of(target) != unit:
                    edges[unit].setdefault(unit_of(target), (rel, number))
    for entry in sorted(set(include_exceptions) - used_include_exceptions):
        faults.append(f"stale entry in TEMPORARY_INCLUDE_EXCEPTIONS: {entry[0]} no longer includes {entry[1]}")

    used_link_exceptions = set()
    for folder, (_, libs) in sorted(table.items()):
        for library, (pattern, holders) in THIRD_PARTY_LINKS.items():
            for lib in libs:
                if not pattern.match(lib) or folder in holders:
                    continue
                if (folder, library) in link_exceptions:
                    used_link_exceptions.add((folder, library))
                    continue
                faults.append(f"{table_path}: morvet_{folder} links {lib}; only {', '.join(holders)} may link "
                              f"{library}")
    for entry in sorted(set(link_exceptions) - used_link_exceptions):
        faults.append(f"stale entry in TEMPORARY_LINK_EXCEPTIONS: morvet_{entry[0]} no longer links {entry[1]}")

    faults += cycle_faults(src, folder_edges)
    faults += private_header_faults(src, private_headers)
    faults += private_header_faults(tests, private_headers)
    faults += face_faults(src, faces)
    faults += test_seam_faults(src, test_seams)
    return faults, len(table)


def main():
    faults, folders = check(sys.argv[1], sys.argv[2], tests=sys.argv[3] if len(sys.argv) > 3 else None)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print(f"layering holds for {folders} folders")
    return 0


if __name__ == '__main__':
    sys.exit(main())
