#!/usr/bin/env bash
# End to end over HTTPS: the real Launcher.exe under Wine on an X display against nginx with the
# test CA's certificate (tests/support/https-server): the list, a large file and a batch over TLS,
# through Schannel, the game installed. The launcher trusts only the system's store, so the test
# CA goes into the "Root" store of the prefix's user, as a Windows user who installs a root holds
# it (its registry key, as Windows writes it), in a Wine prefix of this test alone. Wine 8.0's
# Schannel checks no certificate without CAs given to libcurl, so it would install without the CA
# too: a refused certificate is shown by engine_https_tests (through libcurl's own check), not here.
#
#   e2e-https.sh BUILD_DIR OUT_DIR       (VELKARION_UPDATE_SERVER: the HTTPS server's state)
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/launcher-driver.sh"

BUILD=$(cd "$1" && pwd)
OUT=$2
STATE=${VELKARION_UPDATE_SERVER:?the HTTPS update server is not running}
URL=$(cat "$STATE/url")
WWW=$(cat "$STATE/webroot")
LAUNCHER=$BUILD/shell/Launcher.exe
PACK_SMITH=$BUILD/tools/Pack-Smith/Pack-Smith.exe
PUBLISH=$BUILD/tools/publish/publish.exe
WORK=$OUT/work
rm -rf "$OUT"
mkdir -p "$OUT" "$WORK"

XVFB_PID=
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  for n in $(seq 171 200); do [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

# The prefix of this test alone: the CA it trusts never reaches the other tests' prefix.
wine_prefix "$BUILD/wineprefix-https"
CA_KEY=
LAUNCHER_PID=
cleanup() {
  launcher_stop
  if [ -n "$CA_KEY" ]; then untrust_root_ca "$CA_KEY"; fi
  wineserver -k 2>/dev/null
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null; fi
}
trap cleanup EXIT

FAILED=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; FAILED=$((FAILED + 1)); fi
}
is() { [ "$1" = "$2" ] || { echo "    got '$1', expected '$2'"; return 1; }; }

# A small game: a program, a file by a request of its own, a batch of small ones.
SOURCE=$WORK/source
mkdir -p "$SOURCE/bin" "$SOURCE/data"
cp "$BUILD/tests/shell/VelkarionGame.exe" "$SOURCE/bin/VelkarionGame.exe"
head -c 10000000 /dev/urandom >"$SOURCE/data/world.pak"
for i in $(seq 1 20); do seq 1 $((i * 300)) >"$SOURCE/data/s$i.txt"; done
wine "$PUBLISH" "$(winpath "$SOURCE")" "$(winpath "$WWW")\\e2e-https" --quiet >"$OUT/publish.log" 2>&1
GAME="$WORK/game"
mkdir -p "$GAME"
wine "$PACK_SMITH" --launcher "$(winpath "$LAUNCHER")" --output "$(winpath "$GAME")\\Launcher.exe" \
  --address "${URL}e2e-https/" --game 'bin\VelkarionGame.exe' --skip-shortcut >"$OUT/pack-smith.log" 2>&1

echo "== the test CA in the user's Root store"
CA_KEY=$(trust_root_ca "$STATE/tls/ca.pem") || { echo "the prefix refuses the CA"; exit 1; }
launcher_start "$GAME/Launcher.exe"
check "the window opens" has_window "Velkarion Official" 60
check "data.dat is written at the end" wait_file_for "$GAME/bin/data.dat" 120
sleep 1
launcher_shot "$OUT/trusted.png"
check "the tree is the source's" diff -r -q -x Launcher.exe -x data.dat -x data.dat.chunks "$SOURCE" "$GAME"
check "no message box" is "$(windows_named "Unable to download..." | wc -l)" 0
launcher_click $CLOSE_BTN
launcher_wait 15
check "the close button ends it with 0" is "$LAUNCHER_STATUS" 0
check "the list, the large file's object and a range of a pack came from nginx over TLS" \
  bash -c "grep -q 'GET /e2e-https/files.xml 200' '$STATE/access.log' && grep -qE 'GET /e2e-https/objects/[0-9a-f]{2}/[0-9a-f]{64}\.bz2 200' '$STATE/access.log' && grep -qE 'GET /e2e-https/objects/[0-9a-f]{2}/[0-9a-f]{64}\.pack 206' '$STATE/access.log'"

rm -rf "${WWW:?}/e2e-https"
echo "screenshots: $OUT"
echo "e2e over https: $FAILED failed"
[ "$FAILED" = 0 ]
