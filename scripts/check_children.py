#!/usr/bin/env python3
"""Fails on a run of the agent CLI, or a child of an agent or a chat turn, started past the runner.

usage: check_children.py <src>
Every headless run of the agent CLI and every child of an agent or a chat turn starts through
agent_runs/run_child (start_run_child, run_child_output): the run's id in its environment, its run,
group and pipes on record, its end from a pidfd, so that a clean exit and the start after a kill -9
end it with all it started. A file is judged when it lies in a folder that starts agents' and chat
turns' children, or when its code names the agent CLI (its resolution, a side job's command, a CLI
job's input); there core/process's spawn and run_process are not called, named as values, nor the
system's own starts (scripts/child_starts.py, the list check_child_start.py refuses too). The exceptions,
each with its reason, are the CLI's long-lived servers started to outlive the app and a file whose
children are other programs. Only the runner and the record name the run's id variable, in code or as
its text. Comments are not judged, nor for the calls the texts of string literals (a log line's words).
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import child_starts  # noqa: E402
import line_rules  # noqa: E402

RUNNER = 'agent_runs/run_child.cpp'
# Where the agents, the chat turns and the headless side jobs are started.
FOLDERS = ('acp/', 'remote_im/')
FILES = {'account/aux_services.cpp', 'account/aux_model_slots.cpp', 'creative/headless_runner.cpp'}
# Files that name the agent CLI but start no headless run of it.
NOT_RUNS = {
    # `agent leader` and `agent serve` are kept after exit: they are meant to outlive the app.
    'agent_server/leader.cpp': 'a server kept after exit',
    'agent_server/serve.cpp': 'a server kept after exit',
    # Its one child is `which`, looking for node beside the CLI's path.
    'mcp/inject.cpp': 'runs which',
}
RUN_ID_HOLDERS = {RUNNER, 'agent_runs/agent_groups.hpp', 'agent_runs/agent_groups.cpp'}
# A call of core/process's spawn or run_process, however qualified from the global namespace down: not a
# member (x.spawn, x->spawn), another namespace's function nor a longer name.
CORE_NAME = r'(?<![\w.>:])(?:::)?(?:morvet::)?(?:spawn|run_process)'
DIRECT = re.compile(CORE_NAME + r'\s*\(')
# The same functions handed on as values.
AS_VALUE = line_rules.handed_on(('spawn', 'run_process'))
STRING = re.compile(r'"(?:[^"\\]|\\.)*"')
RUN_ID = re.compile(r'\bkAgentRunVariable\b|"MORVET_AGENT_RUN"')
# What a file that runs the agent CLI names: where the CLI is found, or the command or job it runs.
NAMES_CLI = re.compile(r'\b(?:resolve_agent_cli\w*|AgentCliResolution|side_job_command|CliJobInput|\w*cli_path)\b')


def file_faults(rel, lines):
    judged = rel != RUNNER and rel not in NOT_RUNS and (
        rel.startswith(FOLDERS) or rel in FILES or any(NAMES_CLI.search(line) for line in lines))
    for n, line in enumerate(lines, 1):
        code = STRING.sub('""', line)
        if judged and (DIRECT.search(code) or AS_VALUE.search(code)):
            yield f'{rel}:{n}: a child started past the runner; start it with start_run_child ({RUNNER})'
        elif judged and child_starts.start_named(code):
            yield (f'{rel}:{n}: a child started with the system\'s own call past the runner; start it with '
                   f'start_run_child ({RUNNER})')
        if rel not in RUN_ID_HOLDERS and RUN_ID.search(line):
            yield (f'{rel}:{n}: the run\'s id set past the runner; start the child with start_run_child '
                   f'({RUNNER})')


def faults(src):
    for rel, lines in line_rules.source_files(src):
        yield from file_faults(rel, lines)


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)
