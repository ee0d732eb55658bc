#!/usr/bin/env python3
"""Checks that the documents name only folders, files and functions that exist.

Reads README.md, docs/decisions.md, docs/decisions/*.md and docs/decisions-pending/*.md
and checks the names written in backticks, by the convention stated at the top of
docs/decisions.md:

  - a path whose first component is a top-level folder of the repository
    (`common/fileutils.cpp`, `daemons/system/`) must exist; so must a bare file name
    with a source extension (`base64.h`), somewhere in the tree;
  - `Scope::name` (with or without an argument list): the scope must be declared in
    the sources (class, struct, union, enum or namespace) and the name must occur in
    them; Qt's (`Q...`) and the standard library's (`std::`) names are not checked;
  - `Name()` or `Name(arguments)`: Name must occur in the sources followed by "(";
  - `Suite.Name`: a TEST, TEST_F or TEST_P of that suite and name must exist;
  - a bare identifier in CamelCase (`AtomicFile`, `transformData`) must occur in the
    sources (Qt's `Q...` names excepted).

Links to files of the tree ([text](path), relative to the document) must reach one.

Everything else in backticks (settings keys, messages, commands, programs, installed
file names, environment variables) is no code name and is not checked. Folder columns
of tables (README's layout table, the index's area table) must name existing folders,
and README's layout table must list every top-level folder of the repository.

Usage: check_docs.py [REPO]   (default: the folder above this script)
       check_docs.py --self-test
Exit status 0 when every name is found, 1 with one line per name that is not.
"""
import os
import re
import subprocess
import sys
import tempfile

SOURCE_EXTS = ('.cpp', '.h', '.c', '.cc', '.hpp')
FILE_EXTS = SOURCE_EXTS + ('.py', '.sh', '.cmake', '.map', '.supp', '.md')

SPAN = re.compile(r'`([^`]+)`')
LINK = re.compile(r'\]\(([^)\s]+)\)')
IDENT = r'~?[A-Za-z_]\w*'
QUALIFIED = re.compile(r'^(%s(?:::%s)+)(\(.*\))?$' % (IDENT, IDENT))
CALL = re.compile(r'^(%s)\((.*)\)$' % IDENT)
TEST_NAME = re.compile(r'^([A-Z]\w*)\.([A-Z]\w*)$')
PATH = re.compile(r'^[\w.+-]+(?:/[\w.+-]*)+$')
CAMEL = re.compile(r'^(?:[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*[A-Z][A-Za-z0-9]*|[a-z][a-z0-9]*[A-Z][A-Za-z0-9]*)$')
BARE_FILE = re.compile(r'^[\w.+-]+(%s)$' % '|'.join(re.escape(e) for e in FILE_EXTS))


def tracked_files(root):
    """Paths relative to root of the files that belong to the project."""
    try:
        out = subprocess.run(['git', '-C', root, 'ls-files', '-z', '--cached', '--others',
                              '--exclude-standard'], capture_output=True, check=True)
        files = [f for f in out.stdout.decode('utf-8', 'replace').split('\0') if f]
        if files:
            return [f for f in files if os.path.exists(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for top, dirs, names in os.walk(root):
        rel = os.path.relpath(top, root)
        dirs[:] = [d for d in dirs if not d.startswith('.') and
                   not (rel == '.' and d.startswith('build'))]
        for n in names:
            files.append(os.path.normpath(os.path.join(rel, n)))
    return files


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = tracked_files(root)
        self.top_dirs = sorted({f.split('/', 1)[0] for f in self.files if '/' in f}
                               - {d for d in os.listdir(root) if d.startswith('.')})
        self.basenames = {os.path.basename(f) for f in self.files}
        texts = []
        for f in self.files:
            if f.endswith(SOURCE_EXTS):
                with open(os.path.join(root, f), encoding='utf-8', errors='replace') as fh:
                    texts.append(fh.read())
        self.sources = '\n'.join(texts)
        self._cache = {}

    def found(self, pattern):
        if pattern not in self._cache:
            self._cache[pattern] = re.search(pattern, self.sources) is not None
        return self._cache[pattern]

    def declared(self, scope):
        return self.found(r'\b(?:class|struct|union|enum(?:\s+class)?|namespace)\s+'
                          r'(?:\w+\s+)?%s\b' % re.escape(scope))

    def occurs(self, name):
        return self.found(r'(?<![\w~])%s\b' % re.escape(name))

    def called(self, name):
        return self.found(r'(?<![\w~])%s\s*\(' % re.escape(name))


def check_token(tree, token):
    """None when the token is fine or no code name, else why it is not found."""
    t = ' '.join(token.split())
    m = QUALIFIED.match(t)
    if m:
        parts = m.group(1).split('::')
        if parts[0] == 'std' or re.match(r'^Q[A-Z]', parts[0]):
            return None
        for scope in parts[:-1]:
            if not tree.declared(scope):
                return 'no class, struct or namespace %s in the sources' % scope
        name = parts[-1].lstrip('~')
        if not tree.occurs(name):
            return '%s does not occur in the sources' % name
        return None
    m = CALL.match(t)
    if m:
        name = m.group(1).lstrip('~')
        if not tree.called(name):
            return 'no %s( in the sources' % name
        return None
    if ' ' in t:
        return None
    m = TEST_NAME.match(t)
    if m:
        if not tree.found(r'\bTEST(?:_F|_P)?\(\s*%s\s*,\s*%s\s*\)' % (m.group(1), m.group(2))):
            return 'no test %s' % t
        return None
    if CAMEL.match(t):
        if not re.match(r'^Q[A-Z]', t) and not tree.occurs(t):
            return '%s does not occur in the sources' % t
        return None
    if PATH.match(t) and t.split('/', 1)[0] in tree.top_dirs:
        if not os.path.exists(os.path.join(tree.root, t.rstrip('/'))):
            return 'no such file or folder'
        return None
    if BARE_FILE.match(t) and '/' not in t:
        if t not in tree.basenames:
            return 'no file of that name in the tree'
        return None
    return None


def table_problems(tree, text, is_readme):
    """Folder columns of the document's tables must name folders that exist."""
    problems = []
    lines = text.split('\n')
    i = 0
    while i < len(lines):
        header = lines[i]
        if header.startswith('|') and i + 1 < len(lines) and re.match(r'^\|[-| :]+\|$', lines[i + 1]):
            cols = [c.strip().lower() for c in header.strip('|').split('|')]
            folder_cols = [k for k, c in enumerate(cols) if c in ('folder', 'folders')]
            listed = set()
            j = i + 2
            while j < len(lines) and lines[j].startswith('|'):
                cells = [c.strip() for c in lines[j].strip('|').split('|')]
                for k in folder_cols:
                    for name in SPAN.findall(cells[k] if k < len(cells) else ''):
                        listed.add(name.split('/', 1)[0])
                        if not os.path.isdir(os.path.join(tree.root, name)):
                            problems.append((j + 1, name, 'no such folder'))
                j += 1
            if is_readme and folder_cols:
                for d in tree.top_dirs:
                    if d not in listed:
                        problems.append((i + 1, d, 'folder of the tree missing from the table'))
            i = j
        else:
            i += 1
    return problems


def documents(root):
    docs = ['README.md', os.path.join('docs', 'decisions.md')]
    for folder in ('decisions', 'decisions-pending'):
        d = os.path.join(root, 'docs', folder)
        if os.path.isdir(d):
            docs += [os.path.join('docs', folder, n) for n in sorted(os.listdir(d)) if n.endswith('.md')]
    return [d for d in docs if os.path.isfile(os.path.join(root, d))]


def check(root):
    tree = Tree(root)
    problems = []
    for doc in documents(root):
        with open(os.path.join(root, doc), encoding='utf-8') as fh:
            text = fh.read()
        text = re.sub(r'```.*?```', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
        for m in SPAN.finditer(text):
            why = check_token(tree, m.group(1))
            if why:
                line = text.count('\n', 0, m.start()) + 1
                problems.append('%s:%d: `%s`: %s' % (doc, line, ' '.join(m.group(1).split()), why))
        for m in LINK.finditer(text):
            target = m.group(1).split('#', 1)[0]
            if target and not re.match(r'^[a-z][a-z0-9+.-]*:', target) and not os.path.exists(
                    os.path.join(root, os.path.dirname(doc), target)):
                line = text.count('\n', 0, m.start()) + 1
                problems.append('%s:%d: `%s`: the link reaches no file' % (doc, line, m.group(1)))
        for line, name, why in table_problems(tree, text, doc == 'README.md'):
            problems.append('%s:%d: `%s`: %s' % (doc, line, name, why))
    return problems


def self_test():
    """The checker on a small tree: good names pass, each kind of stale name is caught."""
    files = {
        'common/thing.h': 'namespace base {\nclass Thing {\n public:\n  void Run();\n};\nstruct ThingMaker {};\n}\n',
        'common/thing.cpp': 'void base::Thing::Run() {}\nint Helper(int v) { return v; }\n',
        'common/tests/thing_test.cpp': 'TEST(Thing, Runs) {}\n',
        'scripts/run.sh': '',
        'README.md': ('| folder | what |\n|---|---|\n| `common` | base |\n| `gone` | old |\n\n'
                      'See [decisions](docs/decisions.md), [old](docs/old.md) and\n'
                      '[elsewhere](https://example.org/x).\n'),
        'docs/decisions.md': ('Good: `common/thing.cpp`, `thing.h`, `Thing::Run()`, `base::Thing`,\n'
                              '`Helper(v)`, `Thing.Runs`, `QUrl::query(FullyDecoded)`, `PORT`,\n'
                              '`pwrsrv.cfg`, `/etc/korvalent.conf`, `ps -C <name>`, `scripts/`,\n'
                              '`ThingMaker`, `QWidget`.\n'
                              'Stale: `common/gone.cpp`, `gone.h`, `Thing::Stop`, `Other::Run`,\n'
                              '`Missing()`, `Thing.Stops`, `GoneThing`.\n'),
    }
    expected = {'common/gone.cpp', 'gone.h', 'Thing::Stop', 'Other::Run', 'Missing()',
                'Thing.Stops', 'GoneThing', 'gone', 'scripts', 'docs', 'docs/old.md'}
    with tempfile.TemporaryDirectory() as root:
        for path, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
            with open(os.path.join(root, path), 'w') as fh:
                fh.write(content)
        problems = check(root)
    reported = {re.search(r'`([^`]+)`', p).group(1) for p in problems}
    if reported != expected:
        print('self-test failed: reported %s, expected %s' % (sorted(reported), sorted(expected)))
        for p in problems:
            print('  ' + p)
        return 1
    print('self-test passed: %d stale names caught, the good ones passed' % len(expected))
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == '--self-test':
        return self_test()
    root = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print('%d name(s) in the documents not found in the tree' % len(problems))
        return 1
    print('every checked name in the documents exists')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
