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
header and in remote_im/engine.hpp a mutex where callers can reach it.
Nowhere is a lock handed out held: a function whose type is a lock (std::unique_lock, a shared_lock, an
alias of one, a trailing return of one) or whose body returns one lets its caller hold a lock the order
cannot see; a class takes its lock inside, as the tiers' `with` does. Those that do so today and are being
moved away are listed in TEMPORARY_HELD_LOCKS; an entry that no longer offends is a fault, so the table only
shrinks. Each statement is judged whole, its lines joined, and a name the file gives a lock or a mutex type
(using, typedef, a macro) counts as that type. Comments are not judged.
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
# Functions that hand a held lock out today, by file and name, each being moved to take its lock inside.
TEMPORARY_HELD_LOCKS = set()

LOCKS = ('lock_guard', 'unique_lock', 'scoped_lock', 'shared_lock')
MUTEXES = ('mutex', 'recursive_mutex', 'timed_mutex', 'recursive_timed_mutex', 'shared_mutex', 'shared_timed_mutex')
RAW_NAMES = re.compile(r'\b(live_mu|background_mu|parked_mu|prewarm_mu|state_emit_mu)\b')
# The free functions that worked on the map under a lock their caller held.
PENDING_RAW_NAMES = re.compile(r'\b(insert_pending_request|remove_pending_request)\b')
# The bridge lock by name, member or not (bridge_mu, bridge_mu_, bridge_mutex).
BRIDGE_LOCK_NAME = re.compile(r'\b(bridge_mu\w*)\b')
ENGINE_RAW_NAMES = re.compile(r'\b(instances_mu|picks_mu|stop_mu|limiter_mu)\b')
# A lock's conventional names (mu_, bridge_mu_, running_mu, mutex_).
LOCK_NAMES = r'(?:\w+_)?mu_?|\w*mutex\w*'
CLASS_OPEN = re.compile(r'(?<!\benum)\s\b(class|struct)\s+\w+[^;{()]*$|^\s*(class|struct)\s+\w+[^;{()]*$')
ACCESS = re.compile(r'^\s*(public|private|protected)\s*:(?!:)')
SPECIFIERS = r'(?:(?:template\s*<[^;{}]*>|static|inline|virtual|constexpr|explicit|friend|\[\[[^\]]*\]\])\s*)*'
# A parameter as declared (a type and a name, or a reference or pointer type), not an argument.
PARAMETER = re.compile(r'^\s*(?:const\s+)?(?:typename\s+)?[\w:]+(?:\s*<[^()]*>)?\s*(?:[&*]+\s*\w*|\s+\w+)\s*(?:=.*)?$')
FUNCTION_HEADER = re.compile(r'(?P<name>~?\w+)\s*\((?P<params>[^;{}]*)\)\s*(?:const|noexcept|override|final|&|\s)*'
                             r'(?:->[^;{}]*)?$')


def _alt(names):
    return '|'.join(re.escape(n) for n in sorted(names, key=len, reverse=True))


class Types:
    """The lock and mutex types as one file spells them: the standard's, and the file's own aliases of them."""

    def __init__(self, stmts):
        found = line_rules.aliases(stmts)
        self.locks = line_rules.names_meaning(found, LOCKS)
        self.mutexes = line_rules.names_meaning(found, MUTEXES)
        lock, mutex = _alt(self.locks), _alt(self.mutexes)
        self.lock = rf'(?:(?:::)?std::)?\b(?:{lock})\b'
        self.mutex = rf'(?:(?:::)?std::)?\b(?:{mutex})\b'
        # A lock whose argument is reached through the tables (tables(m), m.tables(), a core's tables_).
        self.lock_on_tables = re.compile(rf'{self.lock}.*?(\btables\s*\(|\btables_\b)')
        # A lock on, or a lock call through, the pending requests (a member or a reference named pending or
        # pending_).
        self.lock_on_pending = re.compile(rf'{self.lock}.*?\bpending_?\s*(\.|->)'
                                          r'|\bpending_?\s*(?:\.|->)\s*\w+\s*\.\s*(lock|try_lock|unlock)\s*\(')
        # A function whose type is a lock, or a trailing return of one.
        self.held_type = re.compile(rf'^\s*{SPECIFIERS}(?:const\s+)?{self.lock}\s*(?:<[^;{{}}]*>)?\s*[&*]?\s*'
                                    rf'(?:\w+::)*(?P<name>\w+)\s*\((?P<params>[^;{{}}]*)\)'
                                    rf'\s*(?:const|noexcept|override|final|&|\s)*$'
                                    rf'|^\s*{SPECIFIERS}auto\s+(?:\w+::)*(?P<tname>\w+)\s*\([^;{{}}]*\)[^;{{}}]*->\s*'
                                    rf'(?:const\s+)?{self.lock}')
        self.held_return = re.compile(rf'^\s*return\s+(?:std::move\s*\(\s*)?{self.lock}')
        # A mutex member, or a member function that hands one out.
        self.mutex_member = re.compile(rf'^\s*(?:mutable\s+)?{self.mutex}\s+\w+\s*(?:=.*)?$'
                                       rf'|{self.mutex}\s*[&*]\s*\w+\s*\(')
        self.mutex_declared = re.compile(rf'{self.mutex}\s+(\w+)\s*$')


# A lock call on a member reached through the tables.
LOCK_CALL = re.compile(r'\btables(?:\s*\([^)]*\)|_)\s*(?:\.|->)\s*[\w.]+\s*\.\s*(lock|try_lock|unlock)\s*\(')


def statement_fault(rel, code, types):
    m = ENGINE_RAW_NAMES.search(code)
    if m:
        return m.start(), (f'{m.group(1)} names an engine mutex; each of the engine\'s tables owns its lock in '
                           'remote_im/engine_tables.hpp')
    if rel not in BRIDGE_FILES:
        m = BRIDGE_LOCK_NAME.search(code)
        if m:
            return m.start(), f'{m.group(1)} names the bridge lock outside {BRIDGE_DOOR}; run the step in with_bridge'
    if rel not in PENDING_FILES:
        m = types.lock_on_pending.search(code)
        if m:
            return m.start(), f'the pending requests\' lock is taken outside {PENDING_DOOR}; use their operations'
        m = PENDING_RAW_NAMES.search(code)
        if m:
            return m.start(), (f'{m.group(1)} works on the pending requests under their caller\'s lock; use their '
                               'operations')
    if rel == DOOR:
        return None
    m = types.lock_on_tables.search(code) or LOCK_CALL.search(code)
    if m:
        return m.start(), f'a session table\'s lock is taken outside {DOOR}; reach the tier through its with()'
    m = RAW_NAMES.search(code)
    if m:
        return m.start(), f'{m.group(1)} names a session table\'s mutex; each tier owns its lock in {DOOR}'
    return None


def is_declaration(params):
    params = params.strip()
    return params in ('', 'void') or all(PARAMETER.match(p) for p in params.split(','))


def held_locks(stmts, types):
    """(offset, name) of each function that hands a held lock out: by its type, or by a return of one."""
    function, flagged = None, set()
    for st in stmts:
        code = st.bare
        m = types.held_type.match(code)
        if m and st.end in ('{', ';') and (m.group('tname') or is_declaration(m.group('params'))):
            name = m.group('name') or m.group('tname')
            flagged.add(name)
            yield st.start + m.start('name' if m.group('name') else 'tname'), name
        if st.end == '{':
            header = FUNCTION_HEADER.search(code)
            if header and is_declaration(header.group('params')):
                function = header.group('name')
        m = types.held_return.match(code)
        if m and function not in flagged:
            flagged.add(function)
            yield st.start + len(code) - len(code.lstrip()), function


def door_faults(door, stmts, types):
    """The door's own mutexes stay private to the classes that own them."""
    # A member function that hands a lock out however it is declared (auto&, decltype(auto), a pointer):
    # its body returns the lock, by a name the door declares a mutex under or a lock's conventional one.
    declared = [m.group(1) for st in stmts if st.end in (';', '{') for m in [types.mutex_declared.search(st.bare)] if m]
    names = '|'.join([re.escape(d) for d in declared] + [LOCK_NAMES])
    hands_out = re.compile(rf'^\s*return\s*[&*]?\s*(?:this\s*->\s*)?(?:{names})\s*$')
    # Each open class's access, innermost last, with the brace depth it opened at.
    scopes, depth = [], 0
    # The depth inside a member function already refused, whose returns are not judged again.
    refused_at = None
    for st in stmts:
        code = st.bare
        a = ACCESS.match(code)
        while a:
            if scopes:
                scopes[-1] = (scopes[-1][0], a.group(1))
            code = code[a.end():]
            a = ACCESS.match(code)
        at = st.start + len(st.bare) - len(code.lstrip())
        if st.end == '{' and CLASS_OPEN.search(code):
            kind = 'struct' if re.search(r'\bstruct\s+\w+[^;{()]*$', code) else 'class'
            scopes.append((depth, 'public' if kind == 'struct' else 'private'))
        elif scopes and scopes[-1][1] != 'private' and st.end in (';', '{'):
            member = types.mutex_member.search(code)
            returned = refused_at is None and hands_out.match(code)
            if member or returned:
                if member and st.end == '{':
                    refused_at = depth
                yield at, f'a mutex in a {scopes[-1][1]} section; its class keeps its lock private and takes it inside'
        if st.end == '{':
            depth += 1
        elif st.end == '}':
            depth -= 1
            if refused_at is not None and depth <= refused_at:
                refused_at = None
            while scopes and depth <= scopes[-1][0]:
                scopes.pop()


def file_faults(rel, stmts, held_exceptions, held_seen):
    types = Types(stmts)
    for st in stmts:
        fault = statement_fault(rel, st.bare, types)
        if fault:
            yield st.start + fault[0], fault[1]
    for offset, name in held_locks(stmts, types):
        if (rel, name) in held_exceptions:
            held_seen.add((rel, name))
            continue
        yield offset, (f'{name} hands out a held lock, past the checked order; take the lock inside and run the '
                       'caller\'s step under it')
    if rel in DOORS:
        yield from door_faults(rel, stmts, types)


def faults(*roots, held_exceptions=None):
    held_exceptions = TEMPORARY_HELD_LOCKS if held_exceptions is None else held_exceptions
    held_seen = set()
    for root in roots:
        yield from line_rules.statement_faults(
            root, lambda rel, text, stmts: file_faults(rel, stmts, held_exceptions, held_seen))
    for rel, name in sorted(held_exceptions - held_seen):
        yield f'stale entry in TEMPORARY_HELD_LOCKS: {rel} no longer hands out {name} held'


if __name__ == '__main__':
    found = list(faults(*sys.argv[1:]))
    for f in found:
        print(f)
    sys.exit(1 if found else 0)
