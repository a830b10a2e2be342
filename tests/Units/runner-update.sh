# update ARGS...: runs the headless runner (RUNNER, under EMULATOR when set) in the folder GAME with
# the game program system\game.exe; its exit code goes to $status, what it printed to
# $WORK/out.txt and $WORK/err.txt with Windows' line ends made plain.
update() {
  set +e
  (cd "$GAME" && ${EMULATOR:+$EMULATOR} "$RUNNER" --game-exe 'system\game.exe' "$@" >"$WORK/out" 2>"$WORK/err")
  status=$?
  set -e
  tr -d '\r' <"$WORK/out" >"$WORK/out.txt"
  tr -d '\r' <"$WORK/err" >"$WORK/err.txt"
}
