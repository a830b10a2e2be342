# Sourced by every benchmark: one way to take the build folder, to run what is measured and to
# report a ratio. A ratio is printed only of commands that ended well; a measured command that
# fails ends the benchmark with its output and a non-zero exit code.
#
# BENCH_QUICK=1 runs every case on a tiny input, once: it shows that a benchmark works, and its
# figures mean nothing.

# A failure inside $(...) ends the benchmark too, not only the command substitution, and any
# failure that ends it says where - once: a subshell that has told its failure ends with
# BENCH_TOLD, which the shells around it pass on without telling it again.
shopt -s inherit_errexit
BENCH_TOLD=86
trap 'if [ $? = "$BENCH_TOLD" ]; then exit "$BENCH_TOLD"; fi; bench_fail "stopped at line $LINENO: $BASH_COMMAND"' ERR

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_NAME=$(basename "$0")
BENCH_QUICK=${BENCH_QUICK:-0}

bench_fail() {  # MESSAGE [LOG]: what failed and the end of its output; no ratio follows
  echo "$BENCH_NAME: $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then tail -n 20 "$2" | sed 's/^/  | /' >&2; fi
  echo "$BENCH_NAME: failed, no ratio" >&2
  exit "$BENCH_TOLD"
}

# A folder given on the command line, absolute: benchmarks work in folders of their own, so a
# folder relative to where the command was typed is resolved before anything moves.
bench_folder() {  # FOLDER: prints it absolute, or fails when it is no folder
  [ -d "$1" ] || bench_fail "no folder $1"
  (cd "$1" && pwd)
}

# Sets BUILD from the first argument (default: DEFAULT inside the project) and checks that every
# program the benchmark needs is built there, before any work.
bench_build() {  # DEFAULT_PRESET ARGUMENT [PROGRAM...] (paths inside the build folder)
  local preset=$1 given=$2 program
  shift 2
  if [ -n "$given" ]; then
    [ -d "$given" ] || bench_fail "no build folder $given (give a build folder, as build/$preset)"
    BUILD=$(cd "$given" && pwd)
  else
    BUILD=$BENCH_ROOT/build/$preset
  fi
  for program in "$@"; do
    [ -f "$BUILD/$program" ] && { [ -x "$BUILD/$program" ] || [[ $program == *.exe ]]; } ||
      bench_fail "no $program in $BUILD: build the $preset preset first (./run build $preset)"
  done
}

bench_need() {  # COMMAND...: commands from the system that the benchmark uses
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || bench_fail "$tool is needed (scripts/setup installs it)"
  done
}

bench_size() {  # NORMAL QUICK: the size of an input
  if [ "$BENCH_QUICK" = 1 ]; then echo "$2"; else echo "$1"; fi
}

# Runs a measured command with its output in LOG; a failure ends the benchmark. CHECK, when
# given, is a function that judges the output in LOG: some programs end with 0 after a failure.
bench_run() {  # [--check CHECK] LOG COMMAND...
  local check=
  if [ "$1" = --check ]; then check=$2; shift 2; fi
  local log=$1
  shift
  "$@" >"$log" 2>&1 || bench_fail "the measured command failed (exit code $?): $*" "$log"
  if [ -n "$check" ] && ! "$check" "$log"; then bench_fail "the measured command did not end well: $*" "$log"; fi
}

# Seconds of wall time of a measured command, best of BENCH_RUNS (three; one with BENCH_QUICK).
# Call it as x=$(bench_seconds ...) in an assignment of its own, so that a failure ends the script.
bench_seconds() {  # [--check CHECK] COMMAND...
  local check=()
  if [ "$1" = --check ]; then check=(--check "$2"); shift 2; fi
  local log best= start end
  log=$(mktemp "${TMPDIR:-/tmp}/bench-measured.XXXXXX")
  for _ in $(seq "${BENCH_RUNS:-$(bench_size 3 1)}"); do
    start=$(date +%s.%N)
    (bench_run "${check[@]}" "$log" "$@") || { rm -f "$log"; exit "$BENCH_TOLD"; }
    end=$(date +%s.%N)
    best=$(awk -v b="$best" -v t="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
      'BEGIN { print (b == "" || t < b) ? t : b }')
  done
  rm -f "$log"
  echo "$best"
}

bench_ratio() {  # OURS THEIRS: two figures of measured commands that ended well
  awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) exit 1; printf "%.2f\n", a / b }' ||
    bench_fail "no ratio of $1 to $2"
}
