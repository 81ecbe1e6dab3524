#!/usr/bin/env python3
"""Fails on an agent process the session manager ends past its one door.

usage: check_agent_end_door.py <src>
The session manager ends an agent process only through end_agent_process (session_manager/
process_transit.cpp): the kill is sent inside the caller's move of the tiers, the process counted by the
limit until it ends, and its end awaited once the moves are let go, so no move waits on a process's end.
Anywhere else in the folder an end, however spelt, would either wait inside a move or let an ending
process out of the limit's count, so these are refused there:
- a kill of the connection's own (kill_agent_process, which waits for the end where it is called;
  begin_kill_agent_process, whose wait the door keeps), and the ends of what a connection holds (a
  process's or a child's kill, kill_and_wait, send_kill, take_killed_child, kill_and_reap);
- a signal sent by the system's own calls (kill, killpg, tgkill, tkill, pidfd_send_signal, sigqueue, or
  their raw system calls): every process of the folder is an agent, reached by its pid or a pidfd. A
  signal 0, which only asks whether the process is there, is let be (its signal read through the file's
  constants and variables).
A call handed on as a value or under a name the file gives it counts as its call. Each statement is judged
whole, its lines joined (scripts/line_rules.py). Comments are not judged, nor the texts of literals.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

FOLDER = 'session_manager/'
DOOR = 'session_manager/process_transit.cpp'
KILLS = ('kill_agent_process', 'begin_kill_agent_process', 'kill_and_wait', 'send_kill', 'take_killed_child',
         'kill_and_reap')
BY_NAME = re.compile(r'(?:\.|->|::|\b)(?P<name>' + '|'.join(KILLS) + r')\s*\(')
BY_NAME_AS_VALUE = line_rules.handed_on(KILLS)
# A process's (or the agent process's) own kill, called on it.
MEMBER_KILL = re.compile(r'(?:\.|->)\s*(?P<name>kill)\s*\(')
# The system's signal sends, with the place of the signal among their arguments.
SIGNALS = {'kill': 1, 'killpg': 1, 'tkill': 1, 'tgkill': 2, 'pidfd_send_signal': 1, 'sigqueue': 1}
SYSCALLS = ('kill', 'tkill', 'tgkill', 'pidfd_send_signal', 'rt_sigqueueinfo', 'rt_tgsigqueueinfo')
NO_SIGNAL = re.compile(r'^\s*\(?\s*0\s*\)?\s*$')
HINT = 'end it through end_agent_process, which awaits its end off the tier moves'


def arguments(text, open_at):
    """The top-level arguments of the call whose parenthesis opens at `open_at`."""
    inner = text[open_at + 1:line_rules.matching_paren(text, open_at) - 1]
    found, depth, at = [], 0, 0
    for k, c in enumerate(inner):
        if c in '([{<':
            depth += 1
        elif c in ')]}>':
            depth -= 1
        elif c == ',' and depth == 0:
            found.append(inner[at:k])
            at = k + 1
    found.append(inner[at:])
    return found


def only_asks(st, at, name, settings):
    """Whether the signal send at `at` of the statement sends signal 0 (a look at whether it is there)."""
    open_at = st.bare.find('(', at - st.start)
    args = arguments(st.bare, open_at)
    if st.bare.startswith('syscall', at - st.start):  # a raw system call: its number first
        place = 3 if name.startswith(('tgkill', 'rt_tgsigqueue')) else 2
    else:
        place = SIGNALS.get(name, 1)
    if place >= len(args):
        return False
    signal = args[place].strip()
    if re.fullmatch(r'[A-Za-z_]\w*', signal) and signal in settings.of:
        values = [line_rules.first_expression(v) for v in settings.of[signal]]
        return all(NO_SIGNAL.match(v) for v in values)
    return bool(NO_SIGNAL.match(signal))


def file_faults(rel, text, stmts):
    if not rel.startswith(FOLDER) or rel == DOOR:
        return
    found = line_rules.aliases(stmts)
    meant = line_rules.names_meaning(found, KILLS) - set(KILLS)
    by_alias = re.compile(r'(?:\.|->|::|\b)(?P<name>' + '|'.join(map(re.escape, sorted(meant))) + r')\s*\(') if meant else None
    flagged = set()
    for st in stmts:
        m = BY_NAME.search(st.bare) or BY_NAME_AS_VALUE.search(st.bare) or (by_alias and by_alias.search(st.bare)) \
            or MEMBER_KILL.search(st.bare)
        if m:
            flagged.add(st.start)
            name = m.group('name')
            if name in meant:
                name = f'{name} ({line_rules.head_name(found[name])})'
            yield st.start + m.start(), (f'{name} ends an agent process past the session manager\'s door; '
                                         f'{HINT}')
    settings = None
    for offset, name, st in line_rules.acts(stmts, tuple(SIGNALS), SYSCALLS, found):
        if st.start in flagged:
            continue
        settings = settings or line_rules.Settings(stmts)
        if only_asks(st, offset, name.split(' ')[-1].strip('()'), settings):
            continue
        yield offset, f'{name} signals an agent process past the session manager\'s door; {HINT}'


def faults(src):
    return line_rules.statement_faults(src, file_faults, lambda rel: rel.startswith(FOLDER) and rel != DOOR)


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)
