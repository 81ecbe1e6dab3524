"""The system's own ways to start a child process: the one list the child checks share.

check_child_start.py refuses each of them outside the one door of a child's start, check_children.py in
the files that start agents' and chat turns' children. `start_named(code)` names the start a code line
(its comments blanked) makes or hands on, or returns None: a call from the global namespace, std or any
other, the function taken by its address, declared for use or handed to invoke or bind, and the raw
system call by number. String literals are not judged (a log line's words).
"""
import re

import line_rules

# libc's own starts and execs.
LIBC = ('fork', 'vfork', 'clone', 'clone3', 'posix_spawn', 'posix_spawnp', 'execve', 'execveat', 'execv', 'execvp',
        'execvpe', 'execl', 'execlp', 'execle', 'fexecve', 'system', 'popen')
# glib's, which comes in with libvips.
GLIB = ('g_spawn_async', 'g_spawn_async_with_pipes', 'g_spawn_async_with_fds', 'g_spawn_async_with_pipes_and_fds',
        'g_spawn_sync', 'g_spawn_command_line_async', 'g_spawn_command_line_sync', 'g_subprocess_new',
        'g_subprocess_newv', 'g_subprocess_launcher_spawn', 'g_subprocess_launcher_spawnv')
NAMES = LIBC + GLIB
# The kernel's calls that start a process or replace its program, by number.
SYSCALLS = ('fork', 'vfork', 'clone', 'clone3', 'execve', 'execveat')

_ALT = '|'.join(re.escape(n) for n in NAMES)
# A call, however qualified, but not a member's (x.system(), p->clone()) nor a longer name.
CALL = re.compile(rf'(?<![\w.>])(?:::|(?:\w+::)+)?(?P<name>{_ALT})\s*\(')
HANDED_ON = line_rules.handed_on(NAMES)
SYSCALL = re.compile(r'\bsyscall\s*\(\s*(?:SYS_|__NR_)(?P<name>' + '|'.join(SYSCALLS) + r')\b')
STRING = re.compile(r'"(?:[^"\\]|\\.)*"')


def start_named(code):
    code = STRING.sub('""', code)
    for pattern in (CALL, HANDED_ON, SYSCALL):
        m = pattern.search(code)
        if m:
            return m.group('name')
    return None
