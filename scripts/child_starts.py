"""The system's own ways to start a child process: the one list the child checks share.

check_child_start.py refuses each of them outside the one door of a child's start, check_children.py in
the files that start agents' and chat turns' children. `starts(stmts)` names the start each statement of
a file (scripts/line_rules.py: lines joined, comments and literals' texts blanked) makes or hands on: a
call from the global namespace, std or any other, the function taken by its address, declared for use or
handed to invoke or bind, under a name of the file's own that stands for it (a using, a macro, a function
kept in a variable), and a raw system call by its name or by any number (a number says nothing the check
can read: the call is named by its SYS_ constant).
"""
import re

import line_rules

# libc's own starts and execs (forkpty, daemon and _Fork fork too; the pidfd spawns are posix_spawn's).
LIBC = ('fork', 'vfork', '_Fork', 'forkpty', 'daemon', 'clone', 'clone3', 'posix_spawn', 'posix_spawnp',
        'pidfd_spawn', 'pidfd_spawnp', 'execve', 'execveat', 'execv', 'execvp', 'execvpe', 'execl', 'execlp',
        'execle', 'fexecve', 'system', 'popen')
# glib's, which comes in with libvips.
GLIB = ('g_spawn_async', 'g_spawn_async_with_pipes', 'g_spawn_async_with_fds', 'g_spawn_async_with_pipes_and_fds',
        'g_spawn_sync', 'g_spawn_command_line_async', 'g_spawn_command_line_sync', 'g_subprocess_new',
        'g_subprocess_newv', 'g_subprocess_launcher_spawn', 'g_subprocess_launcher_spawnv')
NAMES = LIBC + GLIB
# The kernel's calls that start a process or replace its program, by name.
SYSCALLS = ('fork', 'vfork', 'clone', 'clone3', 'execve', 'execveat')
SYSCALL = re.compile(r'\bsyscall\s*\(\s*(?:(?:SYS_|__NR_)(?P<name>' + '|'.join(SYSCALLS) + r')\b'
                     r'|(?P<number>\(?\s*(?:0[xX][0-9a-fA-F]+|\d+)))')


def _patterns(names):
    alt = '|'.join(re.escape(n) for n in sorted(names, key=len, reverse=True))
    # A call, however qualified, but not a member's (x.system(), p->clone()) nor a longer name.
    call = re.compile(rf'(?<![\w.>])(?:::|(?:\w+::)+)?(?P<name>{alt})\s*\(')
    return call, line_rules.handed_on(names)


_PLAIN = _patterns(NAMES)


def starts(stmts, extra=()):
    """(offset, name) of the first start each statement makes or hands on; `extra` names more functions
    that start one (a check's own)."""
    found = line_rules.aliases(stmts)
    meant = line_rules.names_meaning(found, set(NAMES) | set(extra))
    patterns = _PLAIN if meant == set(NAMES) else _patterns(meant)
    for s in stmts:
        for pattern in patterns + (SYSCALL,):
            m = pattern.search(s.bare)
            if m:
                name = m.group('name') or f'syscall({m.group("number").strip("( ")})'
                if name in found and name not in NAMES:
                    name = f'{name} ({line_rules.head_name(found[name])})'
                yield s.start + m.start(), name
                break
