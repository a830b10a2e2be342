#!/usr/bin/env bash
# Every benchmark takes a build folder the same way and never prints a ratio of failures:
#   - given relative to where it is typed, the folder works (each benchmark on a tiny input);
#   - a folder that is not there, or lacks the benchmark's programs, stops it before any work;
#   - a measured command that fails (a runner that cannot run, one that ends with 0 after a
#     failed download) ends it with the failure, no ratio and a non-zero exit code.
#
#   bench_arguments_test.sh BUILD_DIR [BENCHMARK]   (a built linux preset; only that benchmark's cases)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$1" && pwd)
ONLY=${2:-}
if [ -n "$ONLY" ] && [ ! -f "$ROOT/bench/$ONLY" ]; then
  echo "no benchmark named $ONLY in $ROOT/bench" >&2
  exit 2
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-arguments.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export BENCH_QUICK=1 TMPDIR=$WORK

# Build folders beside each other under WORK, named as a newcomer types them:
#   good     the build itself (a link to it)
#   empty    a folder without programs
#   broken   the real publish, a headless runner that cannot start
#   silent   the real publish, a headless runner that ends with 0 and says the download failed,
#            as the launcher does after a failed download
mkdir -p "$WORK/here" "$WORK/here/empty"
ln -s "$BUILD" "$WORK/here/good"
for kind in broken silent; do
  mkdir -p "$WORK/here/$kind/tools/headless-runner" "$WORK/here/$kind/tools/publish"
  ln -s "$BUILD/tools/publish/publish" "$WORK/here/$kind/tools/publish/publish"
done
printf '#!/bin/sh\necho "cannot start" >&2\nexit 127\n' >"$WORK/here/broken/tools/headless-runner/headless-runner"
printf '#!/bin/sh\necho "[Unable to download...]"\nexit 0\n' >"$WORK/here/silent/tools/headless-runner/headless-runner"
chmod +x "$WORK/here"/*/tools/headless-runner/headless-runner

FAILED=0
RAN=0
# expect NAME OUTCOME BENCHMARK FOLDER [ENV...]: runs bench/BENCHMARK FOLDER from WORK/here.
#   OUTCOME ok       ends with 0 and prints at least one ratio
#   OUTCOME refused  ends non-zero at once: no work folder made, no ratio
#   OUTCOME failed   ends non-zero with the failure and no ratio
expect() {
  local name=$1 outcome=$2 bench=$3 folder=$4 status
  shift 4
  if [ -n "$ONLY" ] && [ "$bench" != "$ONLY" ]; then return; fi
  local log=$WORK/$name.log
  local before
  before=$(find "$WORK" -maxdepth 1 -name 'velkarion-*' | wc -l)
  (cd "$WORK/here" && env "$@" bash "$ROOT/bench/$bench" "$folder") >"$log" 2>&1
  status=$?
  local ratios
  ratios=$(grep -ci 'ratio [0-9]\|ratio.*: [0-9]' "$log")
  local fault=
  case "$outcome" in
    ok)
      [ "$status" = 0 ] || fault="exit code $status"
      [ "$ratios" -gt 0 ] || fault="${fault:+$fault, }no ratio printed" ;;
    refused|failed)
      [ "$status" != 0 ] || fault="exit code 0"
      [ "$ratios" = 0 ] || fault="${fault:+$fault, }a ratio printed"
      grep -q 'no ratio' "$log" || fault="${fault:+$fault, }no word that it failed" ;;
  esac
  if [ "$outcome" = refused ] && [ "$(find "$WORK" -maxdepth 1 -name 'velkarion-*' | wc -l)" != "$before" ]; then
    fault="${fault:+$fault, }it began work before refusing"
  fi
  RAN=$((RAN + 1))
  if [ -n "$fault" ]; then
    echo "FAILED: $name ($bench $folder, expected $outcome): $fault"
    sed 's/^/  | /' "$log" | tail -n 25
    FAILED=$((FAILED + 1))
  else
    echo "ok: $name ($bench $folder: $outcome)"
  fi
}

# name                     outcome  benchmark       folder      environment
expect engine-relative     ok       engine          good
expect engine-missing      refused  engine          nowhere
expect engine-empty        refused  engine          empty
expect engine-broken       failed   engine          broken      BENCH_ONLY=large
expect engine-silent       failed   engine          silent      BENCH_ONLY=small
expect engine-memory       failed   engine          silent      BENCH_ONLY=memory
expect load-relative       ok       server-load     good
expect load-missing        refused  server-load     nowhere
expect load-broken         failed   server-load     broken
expect load-silent         failed   server-load     silent
expect publish-relative    ok       publish-bench   good
expect publish-empty       refused  publish-bench   empty
expect publish-nested      refused  publish-bench   good/tools/publish/publish
expect delta-relative      ok       delta           good
expect delta-missing       refused  delta           nowhere
expect delta-silent        failed   delta           silent
expect edge-relative       ok       edge            good
expect edge-missing        refused  edge            nowhere
expect edge-silent         failed   edge            silent
expect durability-relative ok       durability      good
expect durability-missing  refused  durability      nowhere
expect durability-broken   failed   durability      broken
expect durability-silent   failed   durability      silent
# The Windows benchmark refuses a build folder without the Windows programs before it starts Wine.
expect start-wrong-build   refused  launcher-start  good

echo
echo "benchmark arguments${ONLY:+ of $ONLY}: $RAN checked, $FAILED failed"
[ "$RAN" -gt 0 ] && [ "$FAILED" = 0 ]
