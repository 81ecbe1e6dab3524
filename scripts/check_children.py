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
its text. Each statement is judged whole, its lines joined, and a name the file gives one of these
functions (a using, a macro) counts as the function. Comments are not judged, nor for the calls the texts
of string literals (a log line's words).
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
CORE_NAMES = ('spawn', 'run_process')
AS_VALUE = line_rules.handed_on(CORE_NAMES)
RUN_ID = re.compile(r'\bkAgentRunVariable\b|"MORVET_AGENT_RUN"')
# What a file that runs the agent CLI names: where the CLI is found, or the command or job it runs.
NAMES_CLI = re.compile(r'\b(?:resolve_agent_cli\w*|AgentCliResolution|side_job_command|CliJobInput|\w*cli_path)\b')


def file_faults(rel, text, stmts):
    judged = rel != RUNNER and rel not in NOT_RUNS and (
        rel.startswith(FOLDERS) or rel in FILES or any(NAMES_CLI.search(st.code) for st in stmts))
    if judged:
        # The file's own names for core/process's functions count as the functions (a using, a macro).
        found = line_rules.aliases(stmts)
        meant = line_rules.names_meaning(found, CORE_NAMES) - set(CORE_NAMES)
        direct, as_value = DIRECT, AS_VALUE
        if meant:
            alt = '|'.join(re.escape(n) for n in sorted(meant))
            direct = re.compile(rf'(?:{CORE_NAME}|(?<![\w.>:])(?:{alt}))\s*\(')
            as_value = line_rules.handed_on(CORE_NAMES + tuple(sorted(meant)))
        system_starts = dict(child_starts.starts(stmts))
        for st in stmts:
            m = direct.search(st.bare) or as_value.search(st.bare)
            if m:
                yield st.start + m.start(), f'a child started past the runner; start it with start_run_child ({RUNNER})'
                continue
            for offset in system_starts:
                if st.start <= offset < st.start + len(st.bare) + 1:
                    yield offset, (f'a child started with the system\'s own call past the runner; start it with '
                                   f'start_run_child ({RUNNER})')
    if rel not in RUN_ID_HOLDERS:
        for st in stmts:
            m = RUN_ID.search(st.code)
            if m:
                yield st.start + m.start(), (f'the run\'s id set past the runner; start the child with start_run_child '
                                             f'({RUNNER})')


def faults(src):
    return line_rules.statement_faults(src, file_faults)


if __name__ == '__main__':
    found = list(faults(sys.argv[1]))
    for fault in found:
        print(fault)
    sys.exit(1 if found else 0)
