#!/usr/bin/env python3
"""Fails where a .cpp defines what another file's header declares.

usage: check_definitions.py <src>

Every folder of src/ is judged.

Each .cpp defines what its own header (the .hpp of the same name beside it) declares: a member of a class
defined in another header, or a function with external linkage declared in another header and not in its
own, ties the .cpp to that header's other files at link level while no include says so. Functions in an
anonymous namespace or `static` are the file's own and are not judged; a name no header declares (main,
a function declared for one caller) is not judged either. The parse is lexical: comments, literals and
preprocessor lines are blanked, scopes are followed by their braces.
What offends today and is being moved away is listed in TEMPORARY_DEFINITIONS below, a file and the
header it defines for; an entry that no longer offends is a fault too, so the table can only shrink.
A class split across files on purpose is named in SPLIT_CLASSES with the files that may define it.
"""
import os
import re
import sys

# The checks run from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
import line_rules  # noqa: E402

# (file, header) pairs relative to src/: the file defines declarations of that header while it waits to be
# split along the header's lines.
TEMPORARY_DEFINITIONS = set()

# A class split on purpose across files: (its header, the class) -> the start of the paths of the files that
# may define its members (one start, or a tuple of them). The shell's one class (and the menu items it hands out) lives in one header for
# the callers while each of its parts (windows, menus, dialogs, state, operations) has a file of its own.
SPLIT_CLASSES = {
    ('platform/shell.hpp', 'Shell'): 'platform/shell_',
    ('platform/shell.hpp', 'MenuItem'): 'platform/shell_',
}

TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
PREPROCESSOR = re.compile(r'^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', re.M)
NAMESPACE = re.compile(r'\bnamespace\s*([A-Za-z_][\w:]*)?\s*$')
EXTERN_BLOCK = re.compile(r'\bextern\s*$')
# The name may be qualified: `struct Outer::Inner {` defines Inner, a class of its own, not Outer.
CLASS_HEAD = re.compile(r'\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)\s*'
                        r'(?:final\b)?\s*(?::[^:;][^;]*)?$')
TYPE_KEYWORD = re.compile(r'\b(?:class|struct|union|enum)\b')
NAME_BEFORE_PAREN = re.compile(r'((?:[A-Za-z_]\w*\s*(?:<[^<>()]*>)?\s*::\s*)*~?(?:operator\s*\S+?|[A-Za-z_]\w*))\s*$')


def blank(text):
    """The text with comments, literals and preprocessor lines blanked; line breaks are kept."""
    def keep_lines(m):
        return re.sub(r'[^\n]', ' ', m.group(0))
    text = TOKEN.sub(keep_lines, text)
    return PREPROCESSOR.sub(keep_lines, text)


def strip_template_heads(head):
    """The statement head without its leading `template <...>` clauses."""
    while True:
        m = re.match(r'\s*template\s*<', head)
        if not m:
            return head
        depth, i = 1, m.end()
        while i < len(head) and depth:
            depth += {'<': 1, '>': -1}.get(head[i], 0)
            i += 1
        head = head[i:]


def function_name(head):
    """The (qualified) name a namespace-scope statement head declares as a function, else None."""
    head = strip_template_heads(head)
    paren = head.find('(')
    if paren < 0:
        return None
    before = head[:paren]
    if '=' in before.replace('operator=', '').replace('operator==', '') or TYPE_KEYWORD.search(before):
        return None
    if re.search(r'\b(?:using|typedef|return)\b', before):
        return None
    m = NAME_BEFORE_PAREN.search(before)
    if not m:
        return None
    name = re.sub(r'\s+', '', m.group(1))
    name = re.sub(r'<[^<>()]*>', '', name)
    return name


def statements(text):
    """(kind, head, line) for the namespace-scope statements: 'body' for a head opening a brace block whose
    scope is not a namespace, 'decl' for one ending in `;`; heads in anonymous namespaces are marked local."""
    stack = []  # 'ns', 'anon' or 'other' per open brace
    head, head_line, line = [], None, 1
    for ch in text:
        if ch == '\n':
            line += 1
        at_namespace = all(s == 'ns' for s in stack)
        local = 'anon' in stack and all(s in ('ns', 'anon') for s in stack)
        if ch == '{':
            if at_namespace or local:
                h = ''.join(head)
                if NAMESPACE.search(h):
                    stack.append('ns' if NAMESPACE.search(h).group(1) else 'anon')
                elif EXTERN_BLOCK.search(h):
                    stack.append('ns')
                else:
                    yield ('local-body' if local else 'body'), h, head_line or line
                    stack.append('other')
                head, head_line = [], None
            else:
                stack.append('other')
            continue
        if ch == '}':
            if stack:
                stack.pop()
            if all(s in ('ns', 'anon') for s in stack):
                head, head_line = [], None
            continue
        if at_namespace or local:
            if ch == ';':
                yield ('local-decl' if local else 'decl'), ''.join(head), head_line or line
                head, head_line = [], None
            else:
                if head_line is None and not ch.isspace():
                    head_line = line
                head.append(ch)


def read_blanked(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return blank(f.read())


def header_declarations(src):
    """{class name: {headers defining it}}, {function name: {headers declaring it}} over src/."""
    classes, functions = {}, {}
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(('.hpp', '.h')):
                continue
            rel = os.path.relpath(os.path.join(folder, name), src).replace(os.sep, '/')
            for kind, head, _ in statements(read_blanked(os.path.join(folder, name))):
                if kind.startswith('local'):
                    continue
                m = CLASS_HEAD.search(head) if kind == 'body' else None
                if m:
                    for key in class_keys(m.group(1)):
                        classes.setdefault(key, set()).add(rel)
                    continue
                fn = function_name(head)
                if fn and '::' not in fn:
                    functions.setdefault(fn, set()).add(rel)
    return classes, functions


def class_keys(name):
    """The keys a class head registers: the name of the class it defines and, for one defined outside its
    outer class (or namespace), `Outer::Inner` too; never the outer name."""
    parts = [p for p in re.sub(r'\s+', '', name).split('::') if p]
    return {parts[-1], '::'.join(parts[-2:])}


def own_header(rel):
    stem = os.path.splitext(rel)[0]
    return stem + '.hpp'


def owners_of(name, classes, functions):
    """The headers that declare what a definition of this name defines."""
    parts = [p for p in name.split('::') if p]
    # A nested class defined outside its outer class first, innermost first: its members are its own header's.
    for i in range(len(parts) - 2, 0, -1):
        nested = f'{parts[i - 1]}::{parts[i]}'
        if nested in classes:
            return classes[nested], parts[i]
    for part in parts[:-1]:
        if part in classes:
            return classes[part], part
    if len(parts) > 1 and parts[-1].lstrip('~') in classes and parts[-1].lstrip('~') == parts[-2]:
        return classes.get(parts[-2], set()), parts[-2]
    return functions.get(parts[-1], set()), None


def faults(src, temporary=None, judged=None, split=None):
    """The faults of the tree; `judged` limits the folders (all of them by default), the other tables stand
    for the module's own."""
    temporary = TEMPORARY_DEFINITIONS if temporary is None else temporary
    split = SPLIT_CLASSES if split is None else split
    classes, functions = header_declarations(src)
    found, offending = [], set()
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        if judged is not None and os.path.relpath(folder, src).replace(os.sep, '/').split('/')[0] not in judged:
            continue
        for name in sorted(files):
            if not name.endswith('.cpp'):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            own = own_header(rel)
            for kind, head, line in statements(read_blanked(path)):
                if kind != 'body' or re.search(r'\bstatic\b', strip_template_heads(head).split('(')[0]):
                    continue
                fn = function_name(head)
                if not fn:
                    continue
                owners, cls = owners_of(fn, classes, functions)
                if not owners or own in owners:
                    continue
                if cls and any(rel.startswith(split.get((header, cls), '\0')) for header in owners):
                    continue
                # A header of the same folder or another: either way not this file's own.
                for header in sorted(owners):
                    if (rel, header) in temporary:
                        offending.add((rel, header))
                        break
                else:
                    what = f'a member of {cls}' if cls else fn.split('::')[-1]
                    found.append(f'{rel}:{line}: defines {what}, declared in {", ".join(sorted(owners))}, '
                                 f'not in {own}')
    for rel, header in sorted(set(temporary) - offending):
        found.append(f'stale entry in TEMPORARY_DEFINITIONS: {rel} no longer defines for {header}')
    return found


def main():
    return line_rules.report(faults(sys.argv[1]), 'definition')


if __name__ == '__main__':
    sys.exit(main())
