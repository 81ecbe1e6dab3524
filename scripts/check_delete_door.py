#!/usr/bin/env python3
"""Fails on a chat's delete that goes past its one door.

usage: check_delete_door.py <src> [<tests>]
Every delete of a chat passes the session manager's door (SessionManager::delete_session, written in
session_manager/delete.cpp): it runs the stores' half (stores/chat_delete: the chat's writes closed, its
record and folder removed) and then settles the chat's own connect, send or turn, so a turn of a deleted
chat never runs on. A call of the stores' half anywhere else would remove the chat and leave its turn
streaming into nothing. Only the door and the stores' half itself name it, in src/; in the tests, only the
stores' own tests. Nor is a chat's record taken out of the index by hand past the half, in src/: an edit
handed to update_sessions_index that erases (erase, erase_if, remove_if, clear, pop_back, resize, assign,
swap) or writes its records over by assignment, whether written in the call or named before it (a lambda
kept in a variable, a function of the file), or the whole index written over (save_sessions_index) outside
the index's own file. A test may still take a record out to set up a chat deleted meanwhile. Each
statement is judged whole, its lines joined. Comments are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOOR = 'session_manager/delete.cpp'
HALF = ('stores/chat_delete.hpp', 'stores/chat_delete.cpp')
INDEX = ('stores/sessions_index.hpp', 'stores/sessions_index.cpp')
EDIT_START = re.compile(r'\bupdate_sessions_index\s*\(')
ERASE = re.compile(r'(?:\b(?:std::)?(?:erase_if|remove_if|erase|swap)\s*\(|(?:\.|->)\s*(?:erase|clear|pop_back|resize|assign|swap)\s*\()')
WHOLE_INDEX = re.compile(r'\bsave_sessions_index\s*\(')
HALF_NAMED = re.compile(r'\b(delete_chat_stores|finish_noted_chat_deletes)\b|#\s*include\s*[<"]stores/chat_delete\.hpp[">]')
# A lambda's parameters, and the names they give (the last name of each).
LAMBDA = re.compile(r'\[[^\[\]]*\]\s*\((?P<params>[^()]*)\)')
# An edit handed on by its name alone (drop, &drop, std::move(drop), ns::drop).
NAMED_ARG = re.compile(r'^\s*(?:std::(?:move|ref|cref)\s*\(\s*)?&?\s*(?:\w+::)*(?P<name>[A-Za-z_]\w*)\s*\)?\s*$')
ERASED = 'a record erased in an edit of update_sessions_index'
REWRITTEN = 'the records rewritten by assignment in an edit of update_sessions_index'
PAST_HALF = ' past the stores\' half of a chat\'s delete; delete through SessionManager::delete_session'


def src_fault(rel, code):
    if rel == DOOR or rel in HALF:
        return None
    m = HALF_NAMED.search(code)
    if m:
        return m.start(), (f'{m.group(0)} reaches the stores\' half of a chat\'s delete past its door; delete '
                           'through SessionManager::delete_session, which settles the chat\'s turn')
    return None


def parameter_names(params):
    return [re.findall(r'\w+', p)[-1] for p in params.split(',') if re.findall(r'\w+', p)]


def edit_faults(text, lo, hi, params=()):
    """(offset, fault) for each erase in text[lo:hi], and each assignment that writes over the records an
    edit there is handed: a parameter of a lambda in it, or `params` (a named function's)."""
    found = [(m.start(), ERASED) for m in ERASE.finditer(text, lo, hi)]
    names = set(params)
    for m in LAMBDA.finditer(text, lo, hi):
        names.update(parameter_names(m.group('params')))
    for name in sorted(names):
        for m in re.finditer(rf'(?<![\w.>:&*])\b{re.escape(name)}\s*=(?!=)', text[:hi]):
            if m.start() >= lo:
                found.append((m.start(), REWRITTEN))
    return sorted(found)


def named_edit(text, name):
    """The extent and parameters of the edit the file names `name`: a lambda kept in a variable or a
    function of the file; None when it names neither."""
    m = re.search(rf'\b{re.escape(name)}\s*=\s*(?=\[)', text)
    if m:
        lam = LAMBDA.match(text, m.end())
        if lam:
            body = text.find('{', lam.end())
            return (m.end(), brace_end(text, body), ()) if body >= 0 else None
    m = re.search(rf'\b{re.escape(name)}\s*\((?P<params>[^()]*)\)\s*(?:const\s*|noexcept\s*|->\s*[\w:<>, &*]+)?\{{', text)
    if m:
        return m.end() - 1, brace_end(text, m.end() - 1), parameter_names(m.group('params'))
    return None


def first_argument(text, lo, hi):
    depth = 0
    for k in range(lo, hi):
        depth += {'(': 1, '[': 1, '{': 1, ')': -1, ']': -1, '}': -1}.get(text[k], 0)
        if depth == 0 and text[k] == ',':
            return text[lo:k]
    return text[lo:hi]


def brace_end(text, open_at):
    depth = 0
    for k in range(open_at, len(text)):
        depth += {'{': 1, '}': -1}.get(text[k], 0)
        if depth == 0:
            return k + 1
    return len(text)


def record_faults(rel, text, stmts):
    """A chat's record taken out of the index by hand: an erase, or the records written over, in an edit
    update_sessions_index is handed (from its call's opening to its closing parenthesis, or the lambda or
    function of the file it names), or the whole index written over."""
    if rel in HALF or rel in INDEX:
        return
    bare = line_rules.blank(text)[1]
    for m in WHOLE_INDEX.finditer(bare):
        yield m.start(), ('save_sessions_index writes the whole index past the stores\' half of a chat\'s delete; '
                          'edit records with update_sessions_index, delete through SessionManager::delete_session')
    for call in EDIT_START.finditer(bare):
        lo, hi = call.end(), line_rules.matching_paren(bare, call.end() - 1)
        for offset, fault in edit_faults(bare, lo, hi):
            yield offset, fault + PAST_HALF
        named = NAMED_ARG.match(first_argument(bare, lo, hi - 1))
        if named:
            name = named.group('name')
            edit = named_edit(bare, name)
            if edit and not (edit[0] <= call.start() < edit[1]):
                for offset, fault in edit_faults(bare, *edit)[:1]:
                    yield call.start(), f'{fault} ({name}, line {line_rules.line_of(text, offset)}){PAST_HALF}'


def src_faults(rel, text, stmts):
    for st in stmts:
        fault = src_fault(rel, st.code)
        if fault:
            yield st.start + fault[0], fault[1]
    yield from record_faults(rel, text, stmts)


def test_faults(rel, text, stmts):
    # A test's folder is the first one of its path below tests/: the stores' tests test the half itself.
    if rel.startswith('stores/'):
        return
    for st in stmts:
        fault = src_fault('tests/' + rel, st.code)
        if fault:
            yield st.start + fault[0], fault[1]


def faults(src, tests=None):
    yield from line_rules.statement_faults(src, src_faults)
    if tests:
        yield from line_rules.statement_faults(tests, test_faults)


if __name__ == '__main__':
    found = list(faults(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
