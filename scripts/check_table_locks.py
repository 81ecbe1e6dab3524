#!/usr/bin/env python3
"""Fails on a session table's lock taken past its tier, on the agent client's pending requests locked past
their own file, and on the remote IM bridge's and engine's locks named past their own classes.

usage: check_table_locks.py <src> [<tests> ...]
Each tier of the session manager's tables (the live slot, the background and parked tables, the pre-warm
slot, and the emit order before them) owns its lock in session_manager/tables.hpp, which writes down the
order the locks are taken in; every other file reaches a tier's state through its `with`, so that order
holds everywhere. Refused outside that file: a lock (lock_guard, unique_lock, scoped_lock, or a lock call)
on anything reached through the tables, and any name of the raw table mutexes the tiers replaced
(live_mu, background_mu, parked_mu, prewarm_mu, state_emit_mu). In that file a mutex declared where
callers can reach it (a public or struct section), or a member that hands one out there (its type a
mutex's, or its body returning the lock, however its type is spelt), is refused too.
The agent client's pending requests (acp/pending_requests.hpp) own their lock the same way: each operation
takes it inside, so outside that header and its .cpp a lock on anything reached through the pending
requests, and the names of the functions that once asked the caller to hold it, are refused, and in the
header a mutex where callers can reach it. The remote IM bridge's state (remote_im/state.hpp) runs each bridge
operation inside its own `with_bridge`: outside that header and its .cpp any name of the bridge lock
(bridge_mu, in any spelling) is refused, and in the header a mutex where callers can reach it. The inbound
engine's tables (remote_im/engine_tables.hpp) each own their lock the same way: the names of the engine's
raw mutexes they replaced (instances_mu, picks_mu, stop_mu, limiter_mu) are refused everywhere, and in that
header and in remote_im/engine.hpp a mutex where callers can reach it. Comments are not judged.
"""
import os
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'session_manager/tables.hpp'
PENDING_DOOR = 'acp/pending_requests.hpp'
PENDING_FILES = (PENDING_DOOR, 'acp/pending_requests.cpp')
BRIDGE_DOOR = 'remote_im/state.hpp'
BRIDGE_FILES = (BRIDGE_DOOR, 'remote_im/state.cpp')
# The headers whose mutexes stay private to the classes that own them.
ENGINE_DOORS = ('remote_im/engine.hpp', 'remote_im/engine_tables.hpp')
DOORS = (DOOR, PENDING_DOOR, BRIDGE_DOOR) + ENGINE_DOORS
# A lock whose argument is reached through the tables (tables(m), m.tables(), a core's tables_).
LOCK_ON_TABLES = re.compile(r'\b(lock_guard|unique_lock|scoped_lock|shared_lock)\b[^;]*?(\btables\s*\(|\btables_\b)')
# A lock call on a member reached through the tables.
LOCK_CALL = re.compile(r'\btables(?:\s*\([^)]*\)|_)\s*(?:\.|->)\s*[\w.]+\s*\.\s*(lock|try_lock|unlock)\s*\(')
RAW_NAMES = re.compile(r'\b(live_mu|background_mu|parked_mu|prewarm_mu|state_emit_mu)\b')
# A mutex member, or a member function that hands one out.
MUTEX_MEMBER = re.compile(r'^\s*(mutable\s+)?std::(recursive_|timed_|shared_)?mutex\s+\w+\s*(\{\s*\})?\s*;'
                          r'|\bstd::(recursive_|timed_|shared_)?mutex\s*[&*]\s*\w+\s*\(')
# A lock on, or a lock call through, the pending requests (a member or a reference named pending or pending_).
LOCK_ON_PENDING = re.compile(r'\b(lock_guard|unique_lock|scoped_lock|shared_lock)\b[^;]*?\bpending_?\s*(\.|->)'
                             r'|\bpending_?\s*(?:\.|->)\s*\w+\s*\.\s*(lock|try_lock|unlock)\s*\(')
# The free functions that worked on the map under a lock their caller held.
PENDING_RAW_NAMES = re.compile(r'\b(insert_pending_request|remove_pending_request)\b')
# The bridge lock by name, member or not (bridge_mu, bridge_mu_, bridge_mutex).
BRIDGE_LOCK_NAME = re.compile(r'\b(bridge_mu\w*)\b')
ENGINE_RAW_NAMES = re.compile(r'\b(instances_mu|picks_mu|stop_mu|limiter_mu)\b')
# A mutex declared in a door, for its name.
MUTEX_DECLARED = re.compile(r'\bstd::(?:recursive_|timed_|shared_)?mutex\s+(\w+)\s*[;{]')
# A lock's conventional names (mu_, bridge_mu_, running_mu, mutex_).
LOCK_NAMES = r'(?:\w+_)?mu_?|\w*mutex\w*'
CLASS_OPEN = re.compile(r'\b(class|struct)\s+\w+[^;{]*\{')
ACCESS = re.compile(r'^\s*(public|private|protected)\s*:')


def line_fault(rel, line):
    m = ENGINE_RAW_NAMES.search(line)
    if m:
        return f'{m.group(1)} names an engine mutex; each of the engine\'s tables owns its lock in remote_im/engine_tables.hpp'
    if rel not in BRIDGE_FILES:
        m = BRIDGE_LOCK_NAME.search(line)
        if m:
            return f'{m.group(1)} names the bridge lock outside {BRIDGE_DOOR}; run the step in with_bridge'
    if rel not in PENDING_FILES:
        if LOCK_ON_PENDING.search(line):
            return f'the pending requests\' lock is taken outside {PENDING_DOOR}; use their operations'
        m = PENDING_RAW_NAMES.search(line)
        if m:
            return f'{m.group(1)} works on the pending requests under their caller\'s lock; use their operations'
    if rel == DOOR:
        return None
    m = LOCK_ON_TABLES.search(line) or LOCK_CALL.search(line)
    if m:
        return f'a session table\'s lock is taken outside {DOOR}; reach the tier through its with()'
    m = RAW_NAMES.search(line)
    if m:
        return f'{m.group(1)} names a session table\'s mutex; each tier owns its lock in {DOOR}'
    return None


def door_faults(src, door):
    """The door's own mutexes stay private to the classes that own them."""
    path = os.path.join(src, door)
    if not os.path.exists(path):
        return
    with open(path, encoding='utf-8', errors='replace') as fh:
        lines = line_rules.code_lines(fh.read())
    # A member function that hands a lock out however it is declared (auto&, decltype(auto), a pointer):
    # its body returns the lock, by a name the door declares a mutex under or a lock's conventional one.
    declared = [m.group(1) for line in lines for m in MUTEX_DECLARED.finditer(line)]
    names = '|'.join([re.escape(d) for d in declared] + [LOCK_NAMES])
    hands_out = re.compile(rf'\breturn\s*[&*]?\s*(?:this\s*->\s*)?(?:{names})\s*;')
    # Each open class's access, innermost last, with the brace depth it opened at.
    scopes, depth = [], 0
    for n, line in enumerate(lines, 1):
        m = CLASS_OPEN.search(line)
        if m:
            scopes.append((depth, 'public' if m.group(1) == 'struct' else 'private'))
        a = ACCESS.match(line)
        if a and scopes:
            scopes[-1] = (scopes[-1][0], a.group(1))
        if scopes and scopes[-1][1] != 'private' and (MUTEX_MEMBER.search(line) or hands_out.search(line)):
            yield f'{door}:{n}: a mutex in a {scopes[-1][1]} section; its class keeps its lock private and takes it inside'
        depth += line.count('{') - line.count('}')
        while scopes and depth <= scopes[-1][0]:
            scopes.pop()


def faults(*roots):
    for root in roots:
        yield from line_rules.faults(root, line_fault)
        for door in DOORS:
            yield from door_faults(root, door)


if __name__ == '__main__':
    found = list(faults(*sys.argv[1:]))
    for f in found:
        print(f)
    sys.exit(1 if found else 0)
