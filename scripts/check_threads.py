#!/usr/bin/env python3
"""Fails on a thread the thread registry does not own: one made, or let go, outside its one file.

usage: check_threads.py <src>
Every background thread is started on core/thread_registry (through spawn_named_thread), which joins it
or, at exit, lets it go with a line naming it. Only core/os_thread makes or detaches an operating-system
thread; std::thread, std::jthread and std::async elsewhere are threads nobody owns. The OsThread it makes
is held by the registry and by the log writer, which must outlive the registry's stop; the process's
registry is started only through spawn_named_thread. Two threads are made by other means, each in the
one file named for it (OTHER_MAKERS): the shared runtime's blocking pool and the start-up thread, which
runs on a stack of its own size and is joined before its function returns. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

PRIMITIVE = {'core/os_thread.hpp', 'core/os_thread.cpp'}
PRIMITIVE_HOLDERS = PRIMITIVE | {'core/thread_registry.cpp', 'core/logging.cpp'}
# A thread's id, the core count and this_thread are no threads.
MADE = re.compile(r'\bstd::(?:thread|jthread)\b(?!\s*::)|\bstd::async\b')
DETACH = re.compile(r'\.\s*detach\s*\(\s*\)')
HELD = re.compile(r'\bOsThread\b')
# The process's registry is reached through the one door, spawn_named_thread.
DOOR = 'core/named_thread.cpp'
SIDE_DOOR = re.compile(r'\bthread_registry\s*\(\s*\)\s*\.\s*start\b')
# Threads made by other means than the primitive, and the one file each may be made in.
OTHER_MAKERS = {
    'pthread_create': (re.compile(r'\bpthread_create\s*\('), 'shell/startup_thread.cpp'),
    'an Asio thread pool': (re.compile(r'\bthread_pool\b(?!\.hpp)'), 'net/runtime.cpp'),
}


def line_fault(rel, line):
    if rel not in PRIMITIVE:
        if MADE.search(line):
            return 'a thread is made outside core/os_thread; start it with spawn_named_thread'
        if DETACH.search(line):
            return 'a thread is detached outside core/os_thread; only the thread registry lets one go'
    if rel not in PRIMITIVE_HOLDERS and HELD.search(line):
        return 'an OsThread outside the thread registry and the log writer; start it with spawn_named_thread'
    for what, (pattern, holder) in OTHER_MAKERS.items():
        if rel != holder and pattern.search(line):
            return f'a thread is made with {what} outside {holder}; start it with spawn_named_thread'
    if rel != DOOR and SIDE_DOOR.search(line):
        return f'the process registry started outside {DOOR}; start the thread with spawn_named_thread'
    return None


def faults(src):
    return line_rules.faults(src, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
