#!/usr/bin/env bash
# Under Wine, what the platform layer's flushes and moves do on the disk: the platform test that
# writes a file, flushes it, moves it over another and flushes the folder is traced together with
# its prefix's wineserver (which makes the moves): the file's flush (fsync) comes before its
# rename, and the folder's after it.
#
#   wine_flush_test.sh PLATFORM_TESTS_EXE WINE_RUN
set -euo pipefail
EXE=$1
WINE_RUN=$2
if ! command -v strace >/dev/null; then
  echo "wine_flush_test: strace is missing (scripts/setup installs it): skipped"
  exit 77
fi
build_dir=$(cd "$(dirname "$EXE")" && pwd)
while [ "$build_dir" != / ] && [ ! -f "$build_dir/CMakeCache.txt" ]; do build_dir=$(dirname "$build_dir"); done
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wine-flush.XXXXXX")
SERVER_TRACE_PID=
trap '[ -z "$SERVER_TRACE_PID" ] || kill "$SERVER_TRACE_PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT

# The prefix's wineserver, kept for a while (one that runs already stays as it is): its folder is
# named by the prefix's device and inode. Should it end all the same, the client starts another as
# its child, which its trace follows.
"$WINE_RUN" "$EXE" --gtest_filter=System.PerformanceCounterMovesForward >/dev/null
wineserver -p 60 2>/dev/null || true
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
server=
for pid in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
  case $(readlink "/proc/$pid/cwd" 2>/dev/null) in */"$server_dir") server=$pid ;; esac
done
[ -n "$server" ] || { echo "no wineserver of $WINEPREFIX"; exit 1; }

strace -f -ttt -q -p "$server" -e trace=rename,renameat,renameat2 -o "$WORK/server.trace" &
SERVER_TRACE_PID=$!
sleep 1  # attached
if ! kill -0 "$SERVER_TRACE_PID" 2>/dev/null; then
  # Only a descendant may be traced where the system says so (Yama), or another tracer holds it.
  echo "wine_flush_test: the wineserver cannot be traced here: skipped"
  exit 77
fi
# Other tests may run the same case in the same wineserver meanwhile: this run's folder bears a tag.
export VELKARION_SCRATCH_TAG=wineflush$$
strace -f -ttt -q -e trace=fsync,fdatasync,rename,renameat,renameat2 -o "$WORK/client.trace" \
  "$WINE_RUN" "$EXE" --gtest_filter=System.FlushesAndTheMoveOverAFileSucceedWhereTheyCan
kill "$SERVER_TRACE_PID" 2>/dev/null || true  # it ends by itself when the server does
wait "$SERVER_TRACE_PID" 2>/dev/null || true
SERVER_TRACE_PID=

python3 - "$WORK/client.trace" "$WORK/server.trace" <<'PY'
import os, re, sys
def calls(path):
    out = []
    for line in open(path, errors="replace"):
        m = re.match(r"\d+\s+(\d+\.\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)", line)
        if m: out.append((float(m.group(1)), m.group(2), m.group(3), int(m.group(4))))
    return out
client, server = calls(sys.argv[1]), calls(sys.argv[2])
tag = os.environ["VELKARION_SCRATCH_TAG"]
moves = [c for c in server + client if f"_{tag}_flush/a.dat.new\"" in c[2] and c[3] == 0]
# A server that the client started itself shows in both traces: one move, seen twice.
if len({c[2] for c in moves}) != 1:
    sys.exit(f"FAIL: one move of a.dat.new over a.dat, by the wineserver; found {len(moves)}")
moved = min(c[0] for c in moves)
flushes = [c[0] for c in client if c[1] in ("fsync", "fdatasync") and c[3] == 0]
before = [t for t in flushes if t < moved]
after = [t for t in flushes if t > moved]
if not before: sys.exit("FAIL: the file was moved over its target before any flush of it")
if not after: sys.exit("FAIL: no flush of the folder after the move")
print(f"wine_flush: {len(before)} flush(es) before the move, {len(after)} after it")
PY
