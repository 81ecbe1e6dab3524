"""The walk that the line checks of the house rules share: each source file's code lines, comments blanked.

A check gives `line_fault(rel, line)`, which names the fault of one code line of the file at `rel` (its
path below the source folder, with slashes) or returns None; `faults` yields `rel:line: fault` for every
line of every source file, in a fixed order, and `main` prints them and fails when there are any.
The checks that judge a call, a declaration or an open as C++ reads it take whole statements instead
(`statements`: lines joined, comments blanked and literals' texts too, each offset still the file's),
with the file's own aliases known (`aliases`, `names_meaning`), through `statement_faults`. What the file's
constants and variables are set to (`Settings`) lets a check read a name as the text it stands for, and
`acts` names the calls of a list of functions however they are spelt (a name of the file's own, a call
handed on as a value, a raw system call).
"""
import bisect
import os
import re
import sys

SOURCE = re.compile(r'\.(cpp|hpp|h|cc)$')
LINE_COMMENT = re.compile(r'//.*$')
BLOCK_COMMENT = re.compile(r'/\*.*?\*/', re.S)


def handed_on(names):
    """A function of `names` handed on as a value, however qualified: its address (not a reference's type),
    a using-declaration, an argument of invoke or bind; not a namespace of that name (`using boost::system::x`).
    The name is the match's group `name`."""
    alt = '|'.join(re.escape(n) for n in names)
    qualified = r'(?:::)?(?:\w+::)*'
    return re.compile(rf'(?:(?:[=(,{{]|\breturn)\s*&\s*{qualified}|\busing\s+{qualified}|'
                      rf'\b(?:invoke|bind|bind_front)\s*\(\s*&?\s*{qualified})(?P<name>{alt})\b(?!\s*::)')


def code_lines(text):
    # Blocks are blanked line for line, so the numbers stay those of the file.
    text = BLOCK_COMMENT.sub(lambda m: '\n' * m.group(0).count('\n'), text)
    return [LINE_COMMENT.sub('', line) for line in text.split('\n')]


def source_texts(src):
    """Each source file below `src`, in a fixed order: its path below `src` (with slashes) and its text."""
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if not SOURCE.search(f):
                continue
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as fh:
                yield rel, fh.read()


def source_files(src):
    """Each source file below `src`, in a fixed order: its path below `src` (with slashes) and its code lines."""
    for rel, text in source_texts(src):
        yield rel, code_lines(text)


def faults(src, line_fault):
    for rel, lines in source_files(src):
        for n, line in enumerate(lines, 1):
            fault = line_fault(rel, line)
            if fault:
                yield f'{rel}:{n}: {fault}'


def main(line_fault):
    found = list(faults(sys.argv[1], line_fault))
    for line in found:
        print(line)
    return 1 if found else 0


def report(found, kind):
    """Prints each fault and their count as `kind` faults; the exit status for them."""
    for line in found:
        print(line)
    if found:
        print(f'{len(found)} {kind} fault(s)')
    return 1 if found else 0


# Whole statements: the checks that judge a call, a declaration or an open as C++ reads it, however it is
# spread over lines or spelt through the file's own aliases.

class Statement:
    """One statement of a file: its text from `start` (an offset into the file) up to its end, a `;`, `{` or
    `}` (`end`: that character, '' for a preprocessor line or the file's end), with its lines joined. `code`
    has the comments blanked, `bare` the literals' texts too; both are as long as the file's text they
    cover, so an offset into either is an offset into the file."""

    def __init__(self, start, code, bare, end):
        self.start, self.code, self.bare, self.end = start, code, bare, end


_LEXEMES = re.compile(r'//[^\n]*|/\*.*?(?:\*/|\Z)|(?<![\w])(?:u8|[uUL])?R"(?P<delim>[^ ()\\\t\n]{0,16})\(.*?(?:\)(?P=delim)"|\Z)'
                      r'|"(?:[^"\\\n]|\\.)*"?|(?<![\w\'])\'(?:[^\'\\\n]|\\.)*\'?', re.S)
_NOT_NEWLINE = re.compile(r'[^\n]')


def blank(text):
    """The file's text with its comments blanked (`code`) and with the texts of its string and character
    literals blanked too (`bare`), each as long as `text` and keeping its line ends."""
    code, bare, at = [], [], 0
    for m in _LEXEMES.finditer(text):
        code.append(text[at:m.start()])
        bare.append(text[at:m.start()])
        lexeme = m.group(0)
        if lexeme.startswith('/'):
            wiped = _NOT_NEWLINE.sub(' ', lexeme)
            code.append(wiped)
            bare.append(wiped)
        else:
            # A literal keeps its quotes (and a raw string its opening) in `bare`, its text blanked.
            head = lexeme.index('(') + 1 if m.group('delim') is not None else 1
            tail = 1 if len(lexeme) > head and lexeme[-1] in '"\'' else 0
            if m.group('delim') is not None and lexeme.endswith(')' + m.group('delim') + '"'):
                tail = len(m.group('delim')) + 2
            code.append(lexeme)
            bare.append(lexeme[:head] + _NOT_NEWLINE.sub(' ', lexeme[head:len(lexeme) - tail]) +
                        lexeme[len(lexeme) - tail:])
        at = m.end()
    code.append(text[at:])
    bare.append(text[at:])
    return ''.join(code), ''.join(bare)


def _joined(text):
    return text.replace('\n', ' ')


_BOUNDARY = re.compile(r'[;{}]|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', re.M)


def statements(text):
    """The statements of a file's text, in order (see Statement). A preprocessor line is a statement of its
    own, continued by a backslash at its end."""
    code, bare = blank(text)
    found, start = [], 0
    for m in _BOUNDARY.finditer(bare):
        if m.group(0) in (';', '{', '}'):
            found.append(Statement(start, _joined(code[start:m.start()]), _joined(bare[start:m.start()]), m.group(0)))
        else:
            if bare[start:m.start()].strip():
                found.append(Statement(start, _joined(code[start:m.start()]), _joined(bare[start:m.start()]), ''))
            found.append(Statement(m.start(), _joined(code[m.start():m.end()]), _joined(bare[m.start():m.end()]), ''))
        start = m.end()
    if bare[start:].strip():
        found.append(Statement(start, _joined(code[start:]), _joined(bare[start:]), ''))
    return found


def line_of(text, offset):
    return text.count('\n', 0, offset) + 1


IDENT = r'[A-Za-z_]\w*'
_ALIAS_FORMS = (
    # using Name = what;   namespace name = what;
    re.compile(rf'^\s*(?:template\s*<[^;]*>\s*)?(?:using|namespace)\s+(?P<name>{IDENT})\s*=\s*(?P<what>.+?)\s*$'),
    # typedef what Name;
    re.compile(rf'^\s*typedef\s+(?P<what>.+?)\s+(?P<name>{IDENT})\s*$'),
    # #define Name what (not a macro with parameters)
    re.compile(rf'^\s*#\s*define\s+(?P<name>{IDENT})(?!\()\s+(?P<what>.+?)\s*$'),
    # A function kept by name: auto name = [&]qualified::name;
    re.compile(rf'^\s*(?:(?:static|inline|constexpr|const)\s+)*auto\s*[*&]?\s*(?:const\s+)?(?P<name>{IDENT})\s*=\s*'
               rf'(?P<what>&?\s*(?:::)?(?:{IDENT}::)*{IDENT})\s*$'),
)


def aliases(stmts):
    """The file's own aliases: each name a using, typedef, namespace alias, object-like macro or a function
    kept in a variable gives, with the text it stands for."""
    found = {}
    for s in stmts:
        if s.end not in (';', ''):
            continue
        for form in _ALIAS_FORMS:
            m = form.match(s.code)
            if m:
                found[m.group('name')] = m.group('what')
                break
    return found


def head_name(what):
    """The name an alias's text stands for: its last name once template arguments, qualification and the
    address-of, const and reference marks are dropped (`std::unique_lock<std::mutex>` is unique_lock)."""
    depth, kept = 0, []
    for c in what:
        if c == '<':
            depth += 1
        elif c == '>':
            depth = max(0, depth - 1)
        elif depth == 0:
            kept.append(c)
    names = re.findall(IDENT, ''.join(kept))
    names = [n for n in names if n not in ('const', 'volatile', 'typename', 'struct', 'class')]
    return names[-1] if names else ''


def names_meaning(found_aliases, names):
    """`names` and each alias of the file that stands, directly or through another alias, for one of them."""
    meant = set(names)
    grown = True
    while grown:
        grown = False
        for alias, what in found_aliases.items():
            if alias not in meant and head_name(what) in meant:
                meant.add(alias)
                grown = True
    return meant


def matching_paren(text, open_at, pair='()'):
    """The offset just past the parenthesis (or the other bracket of `pair`) that closes the one at `open_at` (the
    text's end if none)."""
    depth = 0
    for k in range(open_at, len(text)):
        if text[k] == pair[0]:
            depth += 1
        elif text[k] == pair[1]:
            depth -= 1
            if depth == 0:
                return k + 1
    return len(text)


def statement_faults(src, file_faults, judged=None):
    """`rel:line: fault` for every fault `file_faults(rel, text, stmts)` names of each source file below
    `src`, in a fixed order; it yields (offset into the file's text, fault) pairs. With `judged`, only the
    files whose path it passes are split and judged."""
    for rel, text in source_texts(src):
        if judged is not None and not judged(rel):
            continue
        for offset, fault in file_faults(rel, text, statements(text)):
            yield f'{rel}:{line_of(text, offset)}: {fault}'


# What the file's names stand for: its constants and variables read as the texts they are set to.

_SET = re.compile(r'(?<![\w.>])(?P<name>[A-Za-z_]\w*)\s*(?:\[[^\[\]=]*\]\s*)?(?P<op>\|=|\+=|=(?!=))')
# A declaration by a constructor's arguments: `std::string p("/proc")`, `std::error_code ec(e, cat)`.
_DECLARED_BY_ARGS = re.compile(r'^\s*(?:(?:static|inline|constexpr|const|thread_local)\s+)*(?:\w+::)*\w+'
                               r'(?:<[^;]*>)?[\s*&]+(?:const\s+)?(?P<name>[A-Za-z_]\w*)\s*\(')
# A declaration braced open: `const std::string kProc{` or `const char* kList[] = {`.
_DECLARED_BY_BRACE = re.compile(r'(?<![\w.>])(?P<name>[A-Za-z_]\w*)\s*(?:\[[^\[\]]*\]\s*)?=?\s*$')
_NOT_NAMES = frozenset(('return', 'else', 'do', 'case', 'default', 'public', 'private', 'protected', 'operator'))
NAME_USE = re.compile(r'(?<![\w.>])(?:(?:::)?(?:\w+::)*)(?P<name>[A-Za-z_]\w*)\b(?!\s*\()')


class Resolved:
    """A statement's text with names spelt out as what they stand for; `origin(k)` is the file's offset of
    the text at `k` (a spelt-out name's text is at the name's offset)."""

    def __init__(self, text, marks):
        self.text, self._marks = text, marks
        self._keys = [at for at, _, _ in marks]

    def origin(self, k):
        at, orig, spelt = self._marks[bisect.bisect_right(self._keys, k) - 1]
        return orig if spelt else orig + (k - at)


class Settings:
    """What each name of a file is set to: its initialiser, its constructor's arguments or braced values
    and every later assignment (`=`, `|=`, `+=`), from the statements' code (comments blanked, literals
    kept). Names are judged by their spelling alone, not their scope: a name a file sets stands for what
    it is set to anywhere in the file."""

    def __init__(self, stmts):
        self.of = {}
        for k, st in enumerate(stmts):
            for m in _SET.finditer(st.bare):
                if m.group('name') in _NOT_NAMES:
                    continue
                what = st.code[m.end():].strip()
                if not what and st.end == '{' and k + 1 < len(stmts):
                    what = '{' + stmts[k + 1].code.strip() + '}'
                if what:
                    self.of.setdefault(m.group('name'), []).append(what)
            if st.end == ';':
                m = _DECLARED_BY_ARGS.match(st.bare)
                if m and m.group('name') not in _NOT_NAMES:
                    self.of.setdefault(m.group('name'), []).append(st.code[m.end() - 1:].strip())
            elif st.end == '{' and k + 1 < len(stmts) and not _SET.search(st.bare):
                m = _DECLARED_BY_BRACE.search(st.bare)
                if m and re.search(r'\w[\s*&]+(?:const\s+)?\w+\s*(?:\[[^\[\]]*\]\s*)?$', st.bare) and \
                        not re.search(r'\b(?:class|struct|namespace|enum|union|if|while|for|switch)\b|\)\s*$', st.bare):
                    self.of.setdefault(m.group('name'), []).append('{' + stmts[k + 1].code.strip() + '}')

    def text_of(self, name, depth=2):
        """What `name` is set to, its settings joined, with the names they use spelt out `depth` levels down."""
        found = self.of.get(name)
        if not found:
            return ''
        joined = ' '.join(found)
        if depth == 0:
            return joined
        return ' '.join([joined] + [self.text_of(n, depth - 1) for n in set(NAME_USE.findall(joined)) - {name}
                                    if n in self.of])

    def shown(self, text, depth=2):
        """`text` followed by what each name it uses is set to (see text_of): for a test of what it may
        hold (open flags kept in a variable), not of where."""
        return ' '.join([text] + [self.text_of(n, depth - 1) for n in set(NAME_USE.findall(text)) if n in self.of])

    def resolved(self, st, names, depth=2):
        """The statement's code with each of `names` (a set) spelt out in place as its first setting's
        text (a declaration's own name too), `depth` levels down; see Resolved."""
        return self._resolved(st.code, st.start, names, depth)

    def _resolved(self, code, start, names, depth):
        parts, marks, at, size = [], [(0, start, False)], 0, 0
        for m in NAME_USE.finditer(code):
            name = m.group('name')
            if name not in names:
                continue
            head = code[at:m.start()]
            parts.append(head)
            size += len(head)
            marks.append((size, start + m.start(), True))
            what = first_expression(self.of[name][0])
            if depth > 1:
                what = self._resolved(what, 0, names - {name}, depth - 1).text
            parts.append(what)
            size += len(what)
            at = m.end()
            marks.append((size, start + at, False))
        parts.append(code[at:])
        return Resolved(''.join(parts), marks)


_LITERAL_AT = re.compile(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'')


def first_expression(what):
    """A setting's text up to its first comma or closing bracket at its own depth (literals passed over);
    of braced values, the first."""
    what = what.strip()
    if what.startswith('{') and what.endswith('}'):
        what = what[1:-1]
    depth, k = 0, 0
    while k < len(what):
        c = what[k]
        if c in '"\'':
            m = _LITERAL_AT.match(what, k)
            k = m.end() if m else len(what)
            continue
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth < 0:
                return what[:k].strip()
        elif c == ',' and depth == 0:
            return what[:k].strip()
        k += 1
    return what.strip()


# The calls of a list of functions, however a file spells them.

def _act_patterns(names):
    alt = '|'.join(re.escape(n) for n in sorted(names, key=len, reverse=True))
    # A call, however qualified, but not a member's (x.system(), p->clone()) nor a longer name.
    call = re.compile(rf'(?<![\w.>])(?:::|(?:\w+::)+)?(?P<name>{alt})\s*\(')
    return call, handed_on(names)


_ACT_PATTERNS = {}


def act_syscall(syscalls):
    """A raw system call by the name of one of `syscalls` (its SYS_ or __NR_ constant), or by any number:
    a number says nothing a check can read, so it counts as the call."""
    return re.compile(r'\bsyscall\s*\(\s*(?:(?:SYS_|__NR_)(?P<name>' + '|'.join(syscalls) + r')\b'
                      r'|(?P<number>\(?\s*(?:0[xX][0-9a-fA-F]+|\d+)))')


def joined_bare(stmts):
    """The statements' `bare` texts joined, for a look whether a file could hold a pattern at all before
    each statement is judged (what no statement holds, the joined text may still show: it only ever
    lets more statements be judged)."""
    return ';\n'.join(s.bare for s in stmts)


def acts(stmts, names, syscalls=(), found_aliases=None, bare=None):
    """(offset, name, statement) of the first call of one of `names` each statement makes or hands on: a
    call from the global namespace, std or any other (not a member's), the function taken by its address,
    declared for use or handed to invoke or bind, under a name of the file's own that stands for it (a
    using, a macro, a function kept in a variable: `auto f = ::fsync;`), and a raw system call by one of
    `syscalls` or by a number. The statements are a file's (see statements); its aliases are looked up
    when not given, and so is the joined text (joined_bare)."""
    whole = joined_bare(stmts) if bare is None else bare
    found = aliases(stmts) if found_aliases is None else found_aliases
    meant = frozenset(names_meaning(found, names))
    # A name no statement spells (a plain look, far quicker than the patterns) is no call there.
    if not any(n in whole for n in meant) and not (syscalls and 'syscall' in whole):
        return
    patterns = _ACT_PATTERNS.get(meant)
    if patterns is None:
        patterns = _ACT_PATTERNS[meant] = _act_patterns(meant)
    if syscalls:
        key = ('syscall',) + tuple(syscalls)
        if key not in _ACT_PATTERNS:
            _ACT_PATTERNS[key] = (act_syscall(syscalls),)
        patterns = patterns + _ACT_PATTERNS[key]
    patterns = tuple(p for p in patterns if p.search(whole))
    if not patterns:
        return
    for s in stmts:
        for pattern in patterns:
            m = pattern.search(s.bare)
            if m:
                name = m.group('name') or f'syscall({m.group("number").strip("( ")})'
                if name in found and name not in names:
                    name = f'{name} ({head_name(found[name])})'
                yield s.start + m.start(), name, s
                break
