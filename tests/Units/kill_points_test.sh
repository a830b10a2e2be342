#!/usr/bin/env bash
# An update killed at any file-changing system call leaves a game that is whole and one run from
# the new release, against the local update server:
#   release A of a sample game (small files in folders, a name outside ASCII, a large file with a
#   chunk index) is installed; B changes some small files, adds some, changes the large file in
#   its middle (fetched by its chunks) and adds another large one (fetched whole);
#   one traced update from A to B is audited: each staged file flushed before its rename, each
#   folder flushed after the renames into it, data.dat renamed last;
#   at each kill point of that update (every rename, flush, removal and creation, a sample of
#   the writes) a copy of A is updated and killed there: every listed file is A's or B's, never
#   torn nor missing, and data.dat is never ahead of the files; a run after it ends with B
#   exactly and no staging name left.
#
#   kill_points_test.sh RUNNER PUBLISH   (native programs: strace traces them)
set -euo pipefail
# LeakSanitizer cannot work under ptrace: a sanitized build keeps its other checks.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
RUNNER=$(realpath "$1")
PUBLISH=$(realpath "$2")
STATE=${VELKARION_UPDATE_SERVER:?needs the update server fixture}
URL=$(cat "$STATE/url")
WEBROOT=$(cat "$STATE/webroot")
HERE=$(cd "$(dirname "$0")" && pwd)
points() { python3 "$HERE/kill_points.py" "$@"; }
export PYTHONUTF8=1  # the names outside ASCII, whatever the locale

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kill-points.XXXXXX")
WORK=$(realpath "$WORK")
SET=kill-points.$$
trap 'rm -rf "$WORK" "${WEBROOT:?}/$SET".*' EXIT
GAME=$WORK/game
FILE_CALLS=openat,write,pwrite64,close,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat,ftruncate

source "$HERE/../support/checks.sh"
source "$HERE/runner-update.sh"

KEY=$WORK/publisher.pem
PUBLIC=$("$PUBLISH" --new-key "$KEY")
publish() {  # RELEASE TIMESTAMP
  "$PUBLISH" "$WORK/$1" "$WEBROOT/$SET.$1" --critical 'system/*.exe' --timestamp "$2" --sign-key "$KEY" --quiet
}
# The files as published, without the launcher's state files.
same_as() { diff -r --exclude=data.dat --exclude=serial.dat --exclude=data.dat.chunks "$1" "$2" >/dev/null; }
staging_left() { find "$1" -name '*.new' | sed "s|^$1/||"; }
to_b() { update --address "$URL$SET.B/" --public-key "$PUBLIC"; }

# Two releases: B is published over a copy of A's set, as an operator does, so that only what
# changed carries B's timestamp.
points sample "$WORK/A" A
points sample "$WORK/B" B
publish A 100
cp -a "$WEBROOT/$SET.A" "$WEBROOT/$SET.B"
publish B 200
check [ -e "$WEBROOT/$SET.B/data/large.pak.bz2.idx" ]

# A installed: kept as it is, the pristine copy every kill starts from.
mkdir -p "$GAME"
update --address "$URL$SET.A/" --public-key "$PUBLIC"
check [ "$status" -eq 0 ]
check same_as "$WORK/A" "$GAME"
mv "$GAME" "$WORK/installed.A"

# One update from A to B, traced; the folder it leaves is B installed.
cp -a "$WORK/installed.A" "$GAME"
(cd "$GAME" && strace -f -y -o "$WORK/trace" -e trace=$FILE_CALLS \
  "$RUNNER" --game-exe 'system\game.exe' --address "$URL$SET.B/" --public-key "$PUBLIC" >"$WORK/out.txt" 2>"$WORK/err.txt") &&
  status=0 || status=$?
check [ "$status" -eq 0 ]
check same_as "$WORK/B" "$GAME"
# The large file that both have came by its chunks, the one only B has whole.
check grep -q '^data\\large.pak: .* reused' "$WORK/out.txt"
check grep -qx 'Downloading sound\\music.ogg' "$WORK/out.txt"
mv "$GAME" "$WORK/installed.B"

# The audit names every rename that a power cut could undo or tear.
check points audit "$WORK/trace" "$GAME" system/data.dat
# It finds what it looks for: an update traced as the engine makes one (a small file flushed by
# its file system, and its folder by a second such flush; a large file and its folder flushed by
# their descriptors; data.dat last), with a flush taken out, a write after one, or a staged
# rename after data.dat's.
Z='Za\305\274\303\263\305\202\304\207'
cat >"$WORK/sample.trace" <<SAMPLE
7 openat(AT_FDCWD<$GAME>, "$Z/a.txt.new", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 5<$GAME/$Z/a.txt.new>
7 write(5<$GAME/$Z/a.txt.new>, "abc", 3) = 3
7 close(5<$GAME/$Z/a.txt.new>) = 0
7 openat(AT_FDCWD<$GAME>, "$Z/", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 5<$GAME/$Z>
7 syncfs(5<$GAME/$Z>) = 0
7 rename("$Z/a.txt.new", "$Z/a.txt") = 0
7 syncfs(5<$GAME/$Z>) = 0
7 close(5<$GAME/$Z>) = 0
7 openat(AT_FDCWD<$GAME>, "data/large.pak.new", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 8<$GAME/data/large.pak.new>
7 write(8<$GAME/data/large.pak.new>, "\1\2\3"..., 65536 <unfinished ...>
9 openat(AT_FDCWD<$GAME>, "/sys/devices/system/cpu/online", O_RDONLY|O_CLOEXEC) = 3</sys/devices/system/cpu/online>
7 <... write resumed>) = 65536
7 fsync(8<$GAME/data/large.pak.new>) = 0
7 close(8<$GAME/data/large.pak.new>) = 0
7 rename("data/large.pak.new", "data/large.pak") = 0
7 openat(AT_FDCWD<$GAME>, "data/", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 8<$GAME/data>
7 fsync(8<$GAME/data>) = 0
7 close(8<$GAME/data>) = 0
7 openat(AT_FDCWD<$GAME>, "$GAME/system/data.dat.new", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 5<$GAME/system/data.dat.new>
7 write(5<$GAME/system/data.dat.new>, "\0\0\0\0\0\0i@", 8) = 8
7 fsync(5<$GAME/system/data.dat.new>) = 0
7 close(5<$GAME/system/data.dat.new>) = 0
7 rename("$GAME/system/data.dat.new", "$GAME/system/data.dat") = 0
7 openat(AT_FDCWD<$GAME>, "$GAME/system/", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 5<$GAME/system>
7 fsync(5<$GAME/system>) = 0
7 close(5<$GAME/system>) = 0
SAMPLE
check points audit "$WORK/sample.trace" "$GAME" system/data.dat >"$WORK/audit"
while IFS='|' read -r edit expected; do
  sed -e "$edit" "$WORK/sample.trace" >"$WORK/edited.trace"
  if points audit "$WORK/edited.trace" "$GAME" system/data.dat >"$WORK/audit"; then
    fail "the audit passes the sample trace edited with $edit"
  fi
  check grep -qF "$expected" "$WORK/audit"
done <<'TABLE'
13d|line 14: rename("data/large.pak.new", "data/large.pak") = 0
13d|renames data/large.pak.new with no flush of it after its last write (line 12)
13a 7 write(8, "x", 1) = 1|renames data/large.pak.new with no flush of it after its last write (line 14)
5d|renames Zażółć/a.txt.new with no flush of it after its last write (line 2)
7d|renames into Zażółć, which is not flushed after it and before data.dat's rename (line 22)
17d|renames into data, which is not flushed after it and before data.dat's rename (line 22)
25d|renames into system, which is not flushed after it
$a 7 rename("data/large.pak.new", "data/large.pak") = 0|renames data/large.pak.new after data.dat (line 23)
TABLE

# The check after a kill finds a torn file, a missing one and data.dat ahead of the files.
while IFS='|' read -r edit expected; do
  rm -rf "$GAME"
  cp -a "$WORK/installed.A" "$GAME"
  (cd "$GAME" && eval "$edit")
  if points state "$GAME" "$WORK/installed.A" "$WORK/installed.B" >"$WORK/state"; then
    fail "the check after a kill passes a folder edited with $edit"
  fi
  check grep -qF "$expected" "$WORK/state"
done <<'TABLE'
truncate -s 5000000 data/large.pak|data/large.pak: 5000000 bytes, neither A's (12582912) nor B's (12582912)
rm 'data/maps/żółw05.txt'|data/maps/żółw05.txt: missing
cp "$WORK/installed.B/system/data.dat" system/|data/file00.bin: not B's, though data.dat is B's
TABLE

# The kill points.
points plan "$WORK/trace" "$GAME" >"$WORK/plan" || fail "no kill point in the trace"
tried=0 before=0 amid=0 after=0
while IFS='|' read -r syscall n scope call <&3; do
  point="$syscall $n${scope:+ of $scope} ($call)"
  rm -rf "$GAME"
  cp -a "$WORK/installed.A" "$GAME"
  # strace counts each thread's calls on its own, and -P keeps to those on the one file: N is
  # the N-th call of its thread on it. The shell's word on the killed strace goes nowhere.
  status=$(cd "$GAME" && {
    strace -f -y -o "$WORK/kill.trace" -e trace="$syscall" ${scope:+-P "$scope" -P "$GAME/$scope"} \
      -e inject="$syscall":signal=KILL:when="$n" \
      "$RUNNER" --game-exe 'system\game.exe' --address "$URL$SET.B/" --public-key "$PUBLIC" >"$WORK/out.txt" 2>"$WORK/err.txt"
    echo $?
  } 2>/dev/null)
  tried=$((tried + 1))
  landed=$(points landed "$WORK/kill.trace" "$GAME" "$syscall" "$n")
  if [ "$status" -ne 137 ] || [ "$landed" != "$call" ]; then
    fail "$point: the run ended with $status, stopped at: $landed"
  fi
  if ! points state "$GAME" "$WORK/installed.A" "$WORK/installed.B" >"$WORK/state"; then
    fail "$point: killed there, the folder holds: $(cat "$WORK/state")"
  fi
  case $(head -1 "$WORK/state") in
    "data.dat B"*) after=$((after + 1)) ;;
    "data.dat A, 0 of"*) before=$((before + 1)) ;;
    "data.dat A"*) amid=$((amid + 1)) ;;
  esac
  to_b
  if [ "$status" -ne 0 ] || ! same_as "$WORK/B" "$GAME" || ! cmp -s "$GAME/system/data.dat" "$WORK/installed.B/system/data.dat"; then
    fail "$point: the run after the kill ended with $status and B not in place: $(tail -1 "$WORK/err.txt")"
  fi
  if [ -n "$(staging_left "$GAME")" ]; then
    fail "$point: staging names left after the next run: $(staging_left "$GAME" | tr '\n' ' ')"
  fi
done 3<"$WORK/plan"
echo "kill points tried: $tried ($(cut -d'|' -f1 "$WORK/plan" | sort | uniq -c | awk '{printf "%s%s %s", sep, $1, $2; sep=", "}'))"
echo "  killed before any file of B was in place: $before, amid them: $amid, after data.dat: $after"
# The points reach every stage: kills that found some files B's and data.dat still A's, and
# kills after data.dat was B's.
check [ "$amid" -gt 0 ]
check [ "$after" -gt 0 ]

checks_end "kill points" "$WORK/out.txt" "$WORK/err.txt"
