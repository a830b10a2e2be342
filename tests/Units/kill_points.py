#!/usr/bin/env python3
"""The kill-point test's side that reads strace logs and game folders (kill_points_test.sh).

  kill_points.py sample ROOT A|B            writes release A or B of the sample game into ROOT
  kill_points.py plan TRACE GAME            the kill points of one traced update, a line each:
                                            SYSCALL|N|SCOPE|CALL
  kill_points.py landed TRACE GAME SYSCALL N  the CALL that a kill at the N-th SYSCALL stopped
  kill_points.py audit TRACE GAME DATA_DAT  the update's flushes, renames and data.dat's place
  kill_points.py state GAME A B             after a kill: every listed file is A's or B's (the
                                            installed folders A and B), data.dat never ahead

TRACE is `strace -f -y` output of the runner updating GAME (its current folder). strace counts
`when=N` per system call and per thread, and the engine's thread takes a varying share of the
folder scan, so a kill point is scoped to the file the call names (SCOPE, for `strace -P`): the
N-th call of that system call on that file.
"""
import os
import random
import re
import sys
from collections import Counter, defaultdict

STATE_FILES = ('data.dat', 'serial.dat', 'data.dat.chunks')
RENAMES = ('rename', 'renameat', 'renameat2')
FLUSHES = ('fsync', 'fdatasync')
WRITES = ('write', 'pwrite64')
# Besides these, openat with O_CREAT or O_TRUNC changes a file, and writes (sampled).
CHANGING = RENAMES + FLUSHES + ('syncfs', 'unlink', 'unlinkat', 'ftruncate')
# Where each system call takes paths, and descriptors of files and folders.
PATH_ARGS = {'openat': (1,), 'unlink': (0,), 'unlinkat': (1,), 'rename': (0, 1), 'renameat': (1, 3), 'renameat2': (1, 3)}
FD_ARGS = {name: (0,) for name in WRITES + FLUSHES + ('syncfs', 'ftruncate', 'close')}


# --- the sample game ----------------------------------------------------------------------------

def sample(root, release):
    """40 small files in four folders (one name outside ASCII, an empty one that B fills), a 12 MiB
    file that B changes in its middle (its chunks), one of more than 12 MiB that only B has; B
    changes every third small file and adds three."""
    rng = random.Random(7)  # the same bytes at every run: both releases share what B keeps

    def put(path, data):
        path = os.path.join(root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as out:
            out.write(data)

    put('system/game.exe', b'MZ game program ' + release.encode())
    folders = ('data', 'data/maps', 'sound', 'Zażółć')
    for i in range(40):
        name = 'żółw%02d.txt' % i if i == 5 else 'file%02d.%s' % (i, 'bin' if i % 3 == 0 else 'txt')
        body = rng.randbytes(200 + 97 * i)
        if release == 'B' and i % 3 == 0:
            body = body[:50] + b'changed' + body[50:]
        put(folders[i % 4] + '/' + name, body)
    put('data/empty.cfg', b'' if release == 'A' else b'filled')
    large = rng.randbytes(12 << 20)
    middle = rng.randbytes(300000)
    if release == 'B':
        large = large[:5 << 20] + middle + large[(5 << 20) + len(middle):]
        put('sound/music.ogg', rng.randbytes((12 << 20) + 12345))
        for i in range(3):
            put('data/added%d.cfg' % i, b'added %d' % i)
    put('data/large.pak', large)


# --- reading a trace ----------------------------------------------------------------------------

def unescape(text):
    """The bytes of a string as strace prints it (C escapes, octal and hex)."""
    out, i = bytearray(), 0
    simple = {'n': 10, 't': 9, 'r': 13, 'v': 11, 'f': 12, '\\': 92, '"': 34, "'": 39}
    while i < len(text):
        c = text[i]
        if c != '\\':
            out += c.encode('latin-1')
            i += 1
            continue
        n = text[i + 1]
        if n in simple:
            out.append(simple[n])
            i += 2
        elif n == 'x':
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            m = re.match(r'[0-7]{1,3}', text[i + 1:])
            out.append(int(m.group(0), 8))
            i += 1 + len(m.group(0))
    return os.fsdecode(bytes(out))


def split_args(text):
    """The top-level arguments of `args) = result`, and the result."""
    args, cur, depth, i = [], '', 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == '\\' else 1
            cur += text[i:j + 1]
            i = j + 1
            continue
        if c == '<' and cur and (cur[-1].isalnum() or cur[-1] == '_'):  # -y: fd<path>
            j = text.index('>', i)
            cur += text[i:j + 1]
            i = j + 1
            continue
        if c in '([{':
            depth += 1
        elif c in ')]}':
            if depth == 0:
                args.append(cur.strip())
                return [a for a in args if a], text[i + 1:].strip().lstrip('=').strip()
            depth -= 1
        elif c == ',' and depth == 0:
            args.append(cur.strip())
            cur = ''
            i += 1
            continue
        cur += c
        i += 1
    return [a for a in args + [cur.strip()] if a], ''


class Call:
    def __init__(self, tid, name, text, line, raw):
        self.tid, self.name, self.text, self.entry, self.exit, self.raw = tid, name, text, line, line, raw

    def parse(self):
        self.args, result = split_args(self.text)
        m = re.match(r'(-?\d+)', result)
        self.result = int(m.group(1)) if m else None  # None: stopped before it returned

    def fd(self, k=0):
        m = re.match(r'(-?\d+|AT_FDCWD)(?:<(.*)>)?$', self.args[k])
        fd, path = m.group(1), m.group(2)
        # Only files and folders have a path; pipes and sockets show "pipe:[...]".
        return (fd if fd == 'AT_FDCWD' else int(fd)), (unescape(path) if path and path.startswith('/') else None)

    def string(self, k):
        m = re.match(r'"(.*)"(\.\.\.)?$', self.args[k])
        return unescape(m.group(1))


def read_trace(path):
    """The calls of a trace in the order they were entered, each with its entry and exit line."""
    calls, pending = [], {}
    with open(path, encoding='latin-1') as trace:
        for number, raw in enumerate(trace, 1):
            m = re.match(r'(\d+)\s+(.*)$', raw.rstrip('\n'))
            if not m or m.group(2).startswith(('+++', '---')):
                continue
            tid, text = int(m.group(1)), m.group(2)
            resumed = re.match(r'<\.\.\. (\w+) resumed>(.*)$', text)
            if resumed and tid in pending:
                call = pending.pop(tid)
                call.text += resumed.group(2)
                call.exit = number
                continue
            m = re.match(r'(\w+)\((.*)$', text)
            if not m:  # the end of a call whose start the trace does not hold
                continue
            call = Call(tid, m.group(1), m.group(2), number, '%d: %s' % (number, text))
            if call.text.endswith('<unfinished ...>'):
                call.text = call.text[:-len('<unfinished ...>')]
                pending[tid] = call
            calls.append(call)
    for call in calls:
        call.parse()
    return calls


class Folder:
    """Paths of a trace as paths inside the game folder ("." for the folder itself)."""

    def __init__(self, game):
        self.root = os.path.realpath(game)

    def inside(self, path, base=None):
        if not os.path.isabs(path):
            path = os.path.join(base or self.root, path)
        rel = os.path.relpath(os.path.normpath(path), self.root)
        return None if rel.startswith('..') else rel

    def opened(self, call):
        """The path an openat names, inside the game folder (None outside it)."""
        _, base = call.fd(0)
        return self.inside(call.string(1), base)


def flags(call):
    return set(call.args[2].split('|'))


def describe(call, folder):
    """A call as a plan and a kill trace both name it: the system call and the paths it takes."""
    if call.name in PATH_ARGS:
        paths = [call.string(k) for k in PATH_ARGS[call.name]]
    else:
        paths = [call.fd(0)[1] or call.args[0]]
    return ' '.join([call.name] + [folder.inside(p) or p for p in paths])


def changes_a_file(call):
    if call.name == 'openat':
        return bool(flags(call) & {'O_CREAT', 'O_TRUNC'})
    return call.name in CHANGING


def paths_of(call, folder):
    """The files and folders a call names, inside the game folder: what `strace -P` selects by."""
    found = [folder.inside(call.string(k)) for k in PATH_ARGS.get(call.name, ())]
    found += [folder.inside(call.fd(k)[1]) for k in FD_ARGS.get(call.name, ()) if call.fd(k)[1]]
    return [p for p in found if p is not None]


def plan(trace, game):
    """Every file-changing call of the update, each as the N-th call of its syscall on its own
    file (the first it names) in its thread: `strace -P FILE -e inject=SYSCALL:when=N` stops it.
    Counted over all the calls of its thread, N would drift: the engine's thread takes a share of
    the folder scan that its helpers split among them, and writes arrive in pieces as the network
    delivers them. Writes: the first of each file and, for a file of many, one in its middle."""
    folder = Folder(game)
    points, writes = [], defaultdict(list)
    count = Counter()
    for call in read_trace(trace):
        paths = paths_of(call, folder)
        for path in set(paths):
            count[call.tid, call.name, path] += 1
        if not paths:
            continue
        n = count[call.tid, call.name, paths[0]]
        if call.name in WRITES:
            writes[paths[0]].append((call.name, n, paths[0], describe(call, folder)))
        elif changes_a_file(call):
            points.append((call.name, n, paths[0], describe(call, folder)))
    for of_file in writes.values():
        points += [of_file[0]] + ([of_file[len(of_file) // 2]] if len(of_file) >= 8 else [])
    for point in points:
        print('%s|%d|%s|%s' % point)
    return 0 if points else 1


def landed(trace, game, syscall, n):
    """The call of a kill trace that the kill stopped: the N-th SYSCALL of its thread, unfinished."""
    folder = Folder(game)
    count = Counter()
    for call in read_trace(trace):
        if call.name != syscall:
            continue
        count[call.tid] += 1
        if count[call.tid] == int(n) and call.result is None:
            print(describe(call, folder))
            return 0
    print('none')
    return 0


# --- the audit ----------------------------------------------------------------------------------

def audit(trace, game, data_dat):
    """A power cut anywhere in the traced update finds each file old or new, and data.dat no
    newer than the files: every staged file is flushed (itself or its file system) after its
    last write and before its rename, every folder a rename went into is flushed (itself or its
    file system) after it and before data.dat's rename, and data.dat's rename comes after every
    other staged one."""
    folder = Folder(game)
    calls = read_trace(trace)
    # Opens and flushes take effect when they return, closes and renames when they are entered.
    events = sorted([(c.exit if c.name == 'openat' else c.entry, c) for c in calls], key=lambda e: e[0])
    fds = {}  # fd -> (path inside the folder, opened as a folder)
    last_change = {}  # staged path -> exit line of its last write (or its creation)
    flushed = defaultdict(list)  # path -> [(entry, exit)] of flushes of descriptors opened on it
    syncfs = []  # (entry, exit) of whole file system flushes
    renames = []
    for _, c in events:
        if c.name == 'openat' and c.result is not None and c.result >= 0:
            path = folder.opened(c)
            if path is not None:
                fds[c.result] = (path, 'O_DIRECTORY' in flags(c))
                if flags(c) & {'O_CREAT', 'O_TRUNC'}:
                    last_change[path] = c.exit
        elif c.name == 'close':
            fds.pop(c.fd(0)[0], None)
        elif c.name in WRITES + ('ftruncate', 'syncfs') + FLUSHES:
            fd = c.fd(0)[0]
            if fd not in fds:
                continue
            path, is_folder = fds[fd]
            if c.name in FLUSHES:
                flushed[path, is_folder].append((c.entry, c.exit))
            elif c.name == 'syncfs':  # the game folder's file system: fds inside it alone are known
                syncfs.append((c.entry, c.exit))
            else:
                last_change[path] = max(last_change.get(path, 0), c.exit)
        elif c.name in RENAMES and c.result == 0:
            strings = [k for k, a in enumerate(c.args) if a.startswith('"')]
            source, target = (folder.inside(c.string(k)) for k in strings[:2])
            if source is not None and target is not None:
                renames.append((c, source, target, dict(last_change)))
    problems = []
    staged = [r for r in renames if r[1] == r[2] + '.new']
    final = [r for r in staged if r[2] == os.path.normpath(data_dat)]
    if not staged:
        problems.append('no staged file was renamed over its target')
    if not final:
        problems.append('data.dat (%s) was never renamed into place' % data_dat)
    by_syncfs = 0
    for c, source, target, changed in staged:
        after = changed.get(source)
        cover = [f for f in flushed[source, False] + syncfs if after is not None and f[0] > after and f[1] < c.entry]
        if after is None:
            problems.append('line %s\n    renames %s, which the trace never shows written' % (c.raw, source))
        elif not cover:
            problems.append('line %s\n    renames %s with no flush of it after its last write (line %d)'
                            % (c.raw, source, after))
        elif not [f for f in flushed[source, False] if f[0] > after and f[1] < c.entry]:
            by_syncfs += 1
    last = max((r[0].entry for r in final), default=None)
    for c, source, target, _ in renames:
        where = os.path.dirname(target) or '.'
        before = None if c.entry == last else last
        # A flush of the whole file system writes its folders too.
        if not [f for f in flushed[where, True] + syncfs if f[0] > c.exit and (before is None or f[1] < before)]:
            problems.append('line %s\n    renames into %s, which is not flushed after it%s'
                            % (c.raw, where, '' if before is None else ' and before data.dat\'s rename (line %d)' % last))
    for d in final:
        for c, source, target, _ in staged:
            if target != d[2] and c.exit > d[0].entry:
                problems.append('line %s\n    renames %s after data.dat (line %d)' % (c.raw, source, d[0].entry))
    for p in problems:
        print('audit: ' + p)
    if problems:
        return 1
    print('audit: %d staged files renamed, each flushed before (%d by syncfs); the %d folders they went into '
          'flushed after; data.dat last' % (len(staged), by_syncfs, len({os.path.dirname(r[2]) or '.' for r in renames})))
    return 0


# --- a game folder after a kill -----------------------------------------------------------------

def files_of(root):
    found = set()
    for top, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(top, name), root))
    return found


def content(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except FileNotFoundError:
        return None


def state(game, a, b):
    """After a kill: each listed file whole, A's or B's (one only B has may be missing), data.dat
    and serial.dat A's or B's, and every file B's where data.dat is B's."""
    problems, whose = [], {}
    listed = {p for p in files_of(a) | files_of(b) if os.path.basename(p) not in STATE_FILES}
    for path in sorted(listed | {'system/' + s for s in STATE_FILES}):
        got, old, new = content(os.path.join(game, path)), content(os.path.join(a, path)), content(os.path.join(b, path))
        if got is None:
            whose[path] = 'none'
            if old is not None:
                problems.append('%s: missing' % path)
        elif got == old or got == new:
            whose[path] = 'B' if got == new else 'A'
        elif not path.endswith('data.dat.chunks'):  # written twice in an update: its first version is neither
            problems.append('%s: %d bytes, neither A\'s (%s) nor B\'s (%s)'
                            % (path, len(got), len(old) if old is not None else '-', len(new) if new is not None else '-'))
    if whose.get('system/data.dat') == 'B':
        for path in sorted(listed | {'system/serial.dat'}):
            if whose.get(path) != 'B':
                problems.append('%s: not B\'s, though data.dat is B\'s' % path)
    for path in sorted(files_of(game) - listed):
        if not path.endswith('.new') and os.path.basename(path) not in STATE_FILES:
            problems.append('%s: not listed' % path)
    for p in problems:
        print(p)
    if not problems:
        changed = [p for p in listed if content(os.path.join(a, p)) != content(os.path.join(b, p))]
        print('data.dat %s, %d of %d changed files B\'s' % (whose.get('system/data.dat'), sum(whose[p] == 'B' for p in changed),
                                                           len(changed)))
    return 1 if problems else 0


if __name__ == '__main__':
    commands = {'sample': sample, 'plan': plan, 'landed': landed, 'audit': audit, 'state': state}
    sys.exit(commands[sys.argv[1]](*sys.argv[2:]) or 0)
