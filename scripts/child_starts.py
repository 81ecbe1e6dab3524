"""The system's own ways to start a child process: the one list the child checks share.

check_child_start.py refuses each of them outside the one door of a child's start, check_children.py in
the files that start agents' and chat turns' children. `starts(stmts)` names the start each statement of
a file (scripts/line_rules.py: lines joined, comments and literals' texts blanked) makes or hands on: a
call from the global namespace, std or any other, the function taken by its address, declared for use or
handed to invoke or bind, under a name of the file's own that stands for it (a using, a macro, a function
kept in a variable), and a raw system call by its name or by any number (a number says nothing the check
can read: the call is named by its SYS_ constant).
"""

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


def starts(stmts, extra=()):
    """(offset, name) of the first start each statement makes or hands on; `extra` names more functions
    that start one (a check's own)."""
    for offset, name, _ in line_rules.acts(stmts, set(NAMES) | set(extra), SYSCALLS):
        yield offset, name
