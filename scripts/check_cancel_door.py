#!/usr/bin/env python3
"""Fails on an answer "cancelled" to an agent's request of a turn made past its one door.

usage: check_cancel_door.py <src>
A question, a plan review or a permission request of the agent's turn that nobody answers for the user (a
stop, an interjection, a request that crossed the stop's cancel or reached no chat) is answered "cancelled" only through
cancel_turn_request (session_manager/stopped_turn_requests), so that every such answer is the same one. A
call of the client's answers that spells that answer itself is refused outside the door's file and the client's
own folder (acp/): reply_ask_user_question or send_permission_outcome with no answer (std::nullopt, nullopt or
{}) as its second argument, reply_exit_plan_mode with the text "cancelled" as its second. An answer the user
chose (a value the call is handed) is not judged; the answers handed on as values (an address, a
using-declaration, an argument of invoke or bind) are refused there, as their calls could not be judged. Each
call is judged whole, its lines joined. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'session_manager/stopped_turn_requests.cpp'
CLIENT = 'acp/'
NO_ANSWER = re.compile(r'^\s*(?:(?:::)?std::)?nullopt\s*$|^\s*\{\s*\}\s*$')
CANCELLED = re.compile(r'^\s*"cancelled"\s*$')
ANSWERS = {'reply_ask_user_question': NO_ANSWER, 'send_permission_outcome': NO_ANSWER,
           'reply_exit_plan_mode': CANCELLED}
CALL = re.compile(r'(?<!\w)(?P<name>' + '|'.join(ANSWERS) + r')\s*\(')
# The same answers handed on as values, to be called elsewhere with any argument.
HANDED_ON = line_rules.handed_on(ANSWERS)


def arguments(code, bare, at):
    """The top-level arguments of the call whose '(' is at `at`, as texts of `code`: split on `bare`, where a
    literal's comma or parenthesis is blanked."""
    args, depth, begin = [], 0, at + 1
    for i in range(at, len(bare)):
        c = bare[i]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth == 0:
                args.append(code[begin:i])
                return args
        elif c == ',' and depth == 1:
            args.append(code[begin:i])
            begin = i + 1
    return args


def file_faults(rel, text, stmts):
    if rel == DOOR or rel.startswith(CLIENT):
        return
    # Each call is read whole from its name to its closing parenthesis, its lines joined, however a braced
    # argument splits its statement: matched on the text with its literals blanked, read on the one that keeps
    # them.
    code, bare = line_rules.blank(text)
    for m in CALL.finditer(bare):
        args = arguments(code, bare, m.end() - 1)
        name = m.group('name')
        if len(args) >= 2 and ANSWERS[name].match(args[1]):
            yield m.start('name'), (f'{name} answers an agent\'s request "cancelled" past its door; answer it '
                                    'through cancel_turn_request')
    for m in HANDED_ON.finditer(bare):
        yield m.start('name'), (f'{m.group("name")} is handed on as a value past the door of the answer "cancelled"; '
                                'call it, or answer through cancel_turn_request')


def faults(src):
    return line_rules.statement_faults(src, file_faults)


if __name__ == '__main__':
    sys.exit(line_rules.report(list(faults(sys.argv[1])), 'cancel door'))
