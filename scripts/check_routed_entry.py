#!/usr/bin/env python3
"""Fails on a look at a session tier past the entry an agent event's routing found.

usage: check_routed_entry.py <src>
An agent event applied to the live chat or to a background chat is applied to the entry its routing found, looked
at only through that entry's door (RoutedLive, RoutedBackground: session_manager/routed_entry.hpp), which runs
nothing once the chat has moved, so that the event is routed again instead of reaching the chat shown since. A
function handed such a door (a parameter of that type) may not look at the door's tier itself: the live slot's
`live.with` past a RoutedLive, the background table's `background.with` past a RoutedBackground, nor hold the
tier by a name or hand it on. Each function is judged whole, from its parameters to its closing brace, its lines
joined; comments and literals are not judged.
"""
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

DOORS = {'RoutedLive': ('live', 'the live slot'), 'RoutedBackground': ('background', 'the background table')}
# A function's head: its name, then its parameter list (whose parentheses hold no deeper ones but a default's).
HEAD = re.compile(r'(?<![\w:.>])(?P<name>[A-Za-z_]\w*)\s*\((?P<params>[^(){};]*(?:\([^()]*\)[^(){};]*)*)\)'
                  r'\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[^{;]+)?\{')


def file_faults(rel, text, stmts):
    if rel == 'session_manager/routed_entry.hpp':
        return
    _, bare = line_rules.blank(text)
    for head in HEAD.finditer(bare):
        doors = [d for d in DOORS if re.search(rf'\b{d}\s*&', head.group('params'))]
        if not doors:
            continue
        end = line_rules.matching_paren(bare, head.end() - 1, '{}')
        for door in doors:
            tier, shown = DOORS[door]
            # The tier's own lock taken: `tables(m).live.with(`, `t.live.with (`, over lines or not, or the tier held
            # by a name to take it later (`auto& l = tables(m).live;`); the door's `live.with(` on the parameter is
            # not a member access of the tables.
            look = re.compile(rf'(?:\.|->)\s*{tier}\s*(?:(?:\.|->)\s*with\s*\(|[;,)])')
            for m in look.finditer(bare, head.end(), end):
                yield m.start(), (f'{head.group("name")} is handed the routed entry ({door}) and looks at {shown} '
                                  'past it; look through the door, which runs nothing once the chat has moved')


def faults(src):
    return line_rules.statement_faults(src, file_faults)


if __name__ == '__main__':
    sys.exit(line_rules.report(list(faults(sys.argv[1])), 'routed entry'))
