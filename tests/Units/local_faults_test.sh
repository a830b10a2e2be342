#!/usr/bin/env bash
# The player's own machine against every route of an update: each route (a large file fetched
# whole, a large file by its chunks, small files by ranges of packs, small files through
# download.php, the state files) meets each local fault (a disk too full before the run, a disk
# that fills during it, a read-only file, a read-only folder). Each case asserts the message the
# player reads and the runner's closing reason, the exit code, that every listed file is the old
# release's or the new one's, that no staging name is left, and that a run once the fault is gone
# brings exactly the new release.
#
# The game folder is a small tmpfs of its own in a private mount namespace, and the runner runs as
# nobody, for whom a read-only file is read-only (for root it is not): so the test needs root.
#
#   local_faults_test.sh RUNNER PUBLISH
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "local_faults_test: needs root (tmpfs mounts, a runner as another user): skipped"
  exit 77
fi
if [ -z "${LOCAL_FAULTS_PRIVATE_MOUNTS:-}" ]; then
  LOCAL_FAULTS_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
RUNNER_BUILT=$1
PUBLISH=$2
STATE=${VELKARION_UPDATE_SERVER:?needs the update server fixture}
URL=$(cat "$STATE/url")
WEBROOT=$(cat "$STATE/webroot")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/local-faults.XXXXXX")
trap 'umount "$WORK/game" 2>/dev/null || true; rm -rf "$WORK"' EXIT
chmod 755 "$WORK"
GAME=$WORK/game
mkdir -p "$GAME" "$WORK/bin"
# Where nobody may run it from, whatever folder the build lies in.
cp "$RUNNER_BUILT" "$WORK/bin/headless-runner"
RUNNER=$WORK/bin/headless-runner
SET=local-faults.$$

source "$(dirname "$0")/../support/checks.sh"

# update ARGS...: the runner as nobody in the game folder; exit code in $status, output in
# $WORK/out.txt and $WORK/err.txt.
# The state route's releases are signed: the runner keeps their serial in serial.dat.
KEY_ARGS=()
update() {
  set +e
  (cd "$GAME" && setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    "$RUNNER" --game-exe 'system\game.exe' --stall-limit 5 "${KEY_ARGS[@]}" "$@" >"$WORK/out.txt" 2>"$WORK/err.txt")
  status=$?
  set -e
}

# Game-like bytes: random, so that a stream is as large as its file.
random_file() { head -c "$2" /dev/urandom >"$1"; }
# Bytes that compress to almost nothing: their streams are tiny, the files are not.
zero_file() { head -c "$2" /dev/zero >"$1"; }

# The releases of each route: OLD is installed, NEW published over it.
make_releases() {  # route
  local old=$WORK/releases/$1/old new=$WORK/releases/$1/new
  rm -rf "$WORK/releases/$1"
  mkdir -p "$old/system" "$old/data"
  case $1 in single | chunks) mkdir -p "$old/paks" ;; esac
  printf 'MZ game program' >"$old/system/game.exe"
  for i in 1 2 3; do random_file "$old/data/base$i.dat" 20000; done
  case $1 in
    single) ;;
    chunks) random_file "$old/paks/big.pak" $((12 * 1048576)) ;;
    pack | batch) for i in 1 2 3 4 5 6; do random_file "$old/data/small$i.dat" 30000; done ;;
    state) ;;
  esac
  cp -a "$old" "$new"
  case $1 in
    single) random_file "$new/paks/new.pak" $((12 * 1048576)) ;;
    chunks)  # a change in the middle: the rest comes from the installed copy
      printf 'a new stretch of the pack' | dd of="$new/paks/big.pak" bs=1 seek=$((6 * 1048576)) conv=notrunc status=none ;;
    pack | batch) for i in 1 2 3 4 5 6; do random_file "$new/data/small$i.dat" 400000; done ;;
    state) random_file "$new/data/base1.dat" 20000 ;;
  esac
}

# The same, for a disk that fills while the files arrive: the new files' streams are tiny, and a
# list without lengths (as lists from before them) tells only those streams' sizes.
make_filling_releases() {  # route
  make_releases "$1"
  local new=$WORK/releases/$1/new
  case $1 in
    # Above the size fetched by a request of its own by its stream alone, three times that unpacked.
    single) { head -c $((10 * 1048576)) /dev/urandom; head -c $((24 * 1048576)) /dev/zero; } >"$new/paks/new.pak" ;;
    pack | batch) for i in 1 2 3 4 5 6; do zero_file "$new/data/small$i.dat" $((4 * 1048576)); done ;;
  esac
}

# The old release to SET.ROUTE.old, and the new one published over a copy of it, as an operator
# publishes the next release: only what changed gets the new timestamp.
PUBLIC_KEY=$("$PUBLISH" --new-key "$WORK/publisher.pem")
publish_releases() {  # route [--no-lengths]
  local signing=()
  KEY_ARGS=()
  if [ "$1" = state ]; then signing=(--sign-key "$WORK/publisher.pem"); KEY_ARGS=(--public-key "$PUBLIC_KEY"); fi
  rm -rf "${WEBROOT:?}/$SET.$1.old" "${WEBROOT:?}/$SET.$1.new"
  "$PUBLISH" "$WORK/releases/$1/old" "$WEBROOT/$SET.$1.old" --game-exe 'system\game.exe' --timestamp 100 --serial 1 "${signing[@]}" --quiet
  cp -a "$WEBROOT/$SET.$1.old" "$WEBROOT/$SET.$1.new"
  "$PUBLISH" "$WORK/releases/$1/new" "$WEBROOT/$SET.$1.new" --game-exe 'system\game.exe' --timestamp 200 --serial 2 "${signing[@]}" --quiet
  if [ "${2:-}" = --no-lengths ]; then sed -i 's/ length="[0-9]*"//' "$WEBROOT/$SET.$1.new/files.xml"; fi
}

# A game folder of its own, on a tmpfs of `size` bytes, holding the old release installed by a run.
install_old() {  # route size
  umount "$GAME" 2>/dev/null || true
  mount -t tmpfs -o "size=$2,mode=0755,uid=65534,gid=65534" tmpfs "$GAME"
  update --address "$URL$SET.$1.old/"
  [ "$status" -eq 0 ] || { cat "$WORK/err.txt"; echo "the old release did not install for $1"; exit 1; }
}

# Every file of both releases is the old one's or the new one's, byte for byte.
old_or_new() {  # route
  local rel name
  for rel in $(cd "$WORK/releases/$1/new" && find . -type f) $(cd "$WORK/releases/$1/old" && find . -type f); do
    name=$GAME/$rel
    if [ ! -e "$name" ]; then
      [ -e "$WORK/releases/$1/old/$rel" ] || continue  # a new file not installed yet
      echo "missing: $rel"
      return 1
    fi
    cmp -s "$name" "$WORK/releases/$1/old/$rel" 2>/dev/null || cmp -s "$name" "$WORK/releases/$1/new/$rel" 2>/dev/null ||
      { echo "neither release's: $rel"; return 1; }
  done
}

no_staging_names() { [ -z "$(find "$GAME" -type f -name '*.new' -print -quit)" ]; }
exactly_new() { diff -r -q --exclude=data.dat --exclude=serial.dat --exclude=data.dat.chunks "$WORK/releases/$1/new" "$GAME" >&2; }

# Puts the fault in place before the run; `repair` takes it away again.
apply_fault() {  # fault route
  case $1 in
    full-before)
      # The state files are a few bytes: only a disk with no room at all refuses them. The first
      # is the serial of the signed release, kept before any file is fetched.
      if [ "$2" = state ]; then dd if=/dev/zero of="$GAME/filler" bs=64k status=none 2>/dev/null || true; fi ;;
    readonly-file)
      case $2 in
        single) return 1 ;;  # a fresh file has no old copy to be read-only
        chunks) chmod 444 "$GAME/paks/big.pak" ;;
        pack | batch) chmod 444 "$GAME/data/small4.dat" ;;
        # A read-only data.dat in a folder that may be written is replaced like any state file
        # here (a move over a file needs only its folder): what cannot be written is the file
        # beside it that the run writes first, where a folder stands.
        state) mkdir "$GAME/system/data.dat.new" ;;
      esac ;;
    readonly-folder)
      case $2 in
        single | chunks) chmod 555 "$GAME/paks" ;;
        pack | batch) chmod 555 "$GAME/data" ;;
        state) chmod 555 "$GAME/system" ;;
      esac ;;
  esac
}
repair() { chmod -R u+w "$GAME"; rm -f "$GAME/filler"; rmdir "$GAME/system/data.dat.new" 2>/dev/null || true; }

# What the case's message says, as a grep -E pattern, and which file it names.
expected_message() {  # fault route
  case $1 in
    full-before)
      if [ "$2" = state ]; then echo 'There is not enough free space on .* to update the game: the disk filled up while .*system.serial\.dat was written\.'
      else echo 'There is not enough free space on .* to update the game: [0-9.]+ MB needed, [0-9.]+ MB free\.'; fi ;;
    full-midway) echo 'There is not enough free space on .* to update the game: the disk filled up while .* was written\.' ;;
    readonly-*)
      local path
      case $2 in
        single) path='paks\\new\.pak' ;;
        chunks) path='paks\\big\.pak' ;;
        pack | batch) path='data\\small[0-9]\.dat' ;;
        # The launcher's own files, by their full paths: the serial of a signed release is kept
        # before any file is fetched, data.dat after all of them.
        state) if [ "$1" = readonly-folder ]; then path='/.*/system.serial\.dat'; else path='/.*/system.data\.dat'; fi ;;
      esac
      echo "$path could not be written: access is denied, or the file or its folder is read-only\." ;;
  esac
}

cases=0
run_case() {  # route fault
  local route=$1 fault=$2 size args=()
  [ "$route" = batch ] && args=(--no-objects)
  case $fault in
    full-midway)
      # State files are a few bytes; a large file's chunks are told before they are written
      # (the route knows the file's length from its index), as the disk too full before the run.
      [ "$route" = state ] || [ "$route" = chunks ] && return 0
      make_filling_releases "$route"
      publish_releases "$route" --no-lengths ;;
    *)
      make_releases "$route"
      publish_releases "$route" ;;
  esac
  # Room for the old release and what the new one needs, or, for a disk too full, only the old.
  local used=$(($(du -sb "$WORK/releases/$route/old" | cut -f1) + 1048576))
  case $fault in
    full-before) size=$used ;;
    full-midway) if [ "$route" = single ]; then size=$((used + 12 * 1048576)); else size=$((used + 4 * 1048576)); fi ;;
    *) size=$((used + 64 * 1048576)) ;;
  esac
  install_old "$route" "$size"
  apply_fault "$fault" "$route" || return 0
  cases=$((cases + 1))
  update --address "$URL$SET.$route.new/" "${args[@]}"
  local name="$route x $fault" pattern
  echo "$name: $(grep '^\[' "$WORK/err.txt" | head -n 1)"
  pattern=$(expected_message "$fault" "$route")
  check [ "$status" -eq 1 ] || echo "  in $name: exit $status" >&2
  grep -qE "$pattern" "$WORK/err.txt" || fail "$name: the message: $(cat "$WORK/err.txt")"
  grep -qE "^headless-runner: update failed: $pattern" "$WORK/err.txt" || fail "$name: the closing reason"
  grep -qE 'Path is case-sensitive|answer ended before|n = [0-9]+, sizeof' "$WORK/err.txt" && fail "$name: a wrong reason: $(cat "$WORK/err.txt")"
  [ "$(grep -c '^\[' "$WORK/err.txt")" -eq 1 ] || fail "$name: one message, not $(grep -c '^\[' "$WORK/err.txt")"
  old_or_new "$route" || fail "$name: a file of neither release"
  no_staging_names || fail "$name: staging names left: $(find "$GAME" -name '*.new' | tr '\n' ' ')"
  if [ "$fault" = full-before ]; then
    grep -q '^Downloading [^u]' "$WORK/out.txt" && fail "$name: a file was asked for although it could not fit"
  fi
  # Once the fault is gone the next run repairs: a disk with room again, writable files.
  repair
  [ "${fault#full-}" != "$fault" ] && mount -o "remount,size=$((used + 96 * 1048576))" "$GAME"
  update --address "$URL$SET.$route.new/" "${args[@]}"
  [ "$status" -eq 0 ] || fail "$name: the run after it: exit $status: $(cat "$WORK/err.txt")"
  exactly_new "$route" || fail "$name: the run after it did not bring exactly the new release"
  no_staging_names || fail "$name: staging names left after the repair"
}

for route in single chunks pack batch state; do
  for fault in full-before full-midway readonly-file readonly-folder; do
    run_case "$route" "$fault"
  done
done
echo "$cases cases"
checks_end local_faults "$WORK/out.txt" "$WORK/err.txt"
