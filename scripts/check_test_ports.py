#!/usr/bin/env python3
"""Fails on a test that hands on the number of a port it no longer holds.

usage: check_test_ports.py <tests>
Tests run side by side in many processes. A port the system picked for a listener that was then closed,
so that its number could be given to the app or used as one nothing listens on, may be picked again for
another test's listener before it is used, and the test then speaks to the wrong server. A port handed on
by number is a test::ReservedPort (tests/support/reserved_port.hpp), held for as long as it is used and
outside the system's own range. A listener kept open while its port is used is not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

CLOSED_LISTENER = re.compile(r'\bclose\s*\(\s*(test::)?listen_on_loopback\s*\(')
# An acceptor of the function's own, gone when the function returns its port.
LOCAL_ACCEPTOR_PORT = re.compile(r'\breturn\s+[A-Za-z0-9]*[A-Za-z0-9]\s*\.\s*local_endpoint\s*\(\s*\)\s*\.\s*port\s*\(\s*\)\s*;')
ADVICE = 'hold a test::ReservedPort for a port handed on by number'


def line_fault(rel, line):
    if CLOSED_LISTENER.search(line):
        return f'a listener closed to hand its port on; {ADVICE}'
    if LOCAL_ACCEPTOR_PORT.search(line):
        return f'the port of an acceptor gone with the function; {ADVICE}'
    return None


def faults(tests):
    return line_rules.faults(tests, line_fault)


if __name__ == '__main__':
    sys.exit(line_rules.main(line_fault))
