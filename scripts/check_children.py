#!/usr/bin/env python3
"""Fails on a child of an agent or a chat turn started past the runner.

usage: check_children.py <src>
The agents' and chat turns' children start through acp/run_child (start_run_child, run_child_output):
the run's id in their environment, their run, group and pipes on record, their end from a pidfd. In the
folders and files that start such children, core/process's spawn and run_process are not called, and
only the runner and the record name the run's id variable. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

RUNNER = 'acp/run_child.cpp'
# Where the agents, the chat turns and the headless side jobs are started.
FOLDERS = ('acp/', 'remote_im/')
FILES = {'account/aux_services.cpp', 'account/aux_model_slots.cpp', 'creative/headless_runner.cpp'}
RUN_ID_HOLDERS = {RUNNER, 'acp/agent_groups.hpp', 'acp/agent_groups.cpp'}
# A call of core/process's spawn or run_process: not a member (x.spawn, x->spawn) nor a longer name.
DIRECT = re.compile(r'(?<![\w.>:])(?:morvet::)?(?:spawn|run_process)\s*\(')
RUN_ID = re.compile(r'\bkAgentRunVariable\b|"MORVET_AGENT_RUN"')


def judged(rel):
    return rel != RUNNER and (rel.startswith(FOLDERS) or rel in FILES)


def line_fault(rel, line):
    if judged(rel) and DIRECT.search(line):
        return f'a child started past the runner; start it with start_run_child ({RUNNER})'
    if rel not in RUN_ID_HOLDERS and RUN_ID.search(line):
        return f'the run\'s id set past the runner; start the child with start_run_child ({RUNNER})'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
