#!/usr/bin/env python3
"""Fails on an agent process the session manager ends past its one door.

usage: check_agent_end_door.py <src>
The session manager ends an agent process only through end_agent_process (session_manager/
process_transit.cpp): the kill is sent inside the caller's move of the tiers, the process counted by the
limit until it ends, and its end awaited once the moves are let go, so no move waits on a process's end. A
kill of the connection's own (kill_agent_process, which waits for the end where it is called;
begin_kill_agent_process, whose wait the door keeps) anywhere else in the folder would either wait inside
a move or let an ending process out of the limit's count. A kill handed on as a value counts as its call.
Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

FOLDER = 'session_manager/'
DOOR = 'session_manager/process_transit.cpp'
KILLS = ('kill_agent_process', 'begin_kill_agent_process')
BY_NAME = re.compile(r'(?:\.|->|::|\b)(?P<name>' + '|'.join(KILLS) + r')\s*\(')
BY_NAME_AS_VALUE = line_rules.handed_on(KILLS)


def line_fault(rel, line):
    if not rel.startswith(FOLDER) or rel == DOOR:
        return None
    m = BY_NAME.search(line) or BY_NAME_AS_VALUE.search(line)
    if m:
        return (f'{m.group("name")} ends an agent process past the session manager\'s door; end it through '
                'end_agent_process, which awaits its end off the tier moves')
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
