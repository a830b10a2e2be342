# The checks of the test scripts: a failed one is named on stderr and counted, and the script goes
# on with the next; checks_end ends it.
#   check COMMAND...            fails when COMMAND does
#   fail WHAT                   a failure named WHAT
#   checks_end NAME [FILE...]   exit 1 after printing FILEs (what the program last said) when a
#                               check failed, else "NAME: all checks passed"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { if "$@"; then :; else fail "$*"; fi; }
checks_end() {
  local name=$1 file
  shift
  if [ "$failures" -ne 0 ]; then
    for file in "$@"; do echo "--- $(basename "$file")"; cat "$file"; done
    echo "$failures failed"
    exit 1
  fi
  echo "$name: all checks passed"
}
