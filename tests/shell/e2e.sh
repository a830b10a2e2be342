#!/usr/bin/env bash
# End to end: Launcher.exe under Wine on an X display against the local update server. Each case
# configures a copy of the launcher with Pack-Smith, runs it in a game folder of its own, drives it
# with xdotool and checks what it leaves: files, data.dat, exit codes, message boxes, the started
# game, the desktop shortcut. Screenshots are kept in OUT/.
#
#   e2e.sh BUILD_DIR OUT_DIR [PART...]   (the local update server must run: VELKARION_UPDATE_SERVER)
#
# Parts (all by default): install (install, repair, start, failures, shortcut), signed (signed
# lists, a large file in chunks), self (self-updates). Each run has a display and a Wine prefix of
# its own (OUT_DIR.wineprefix), so parts run side by side: none clicks into another's windows,
# and one's Wine settings (unmanaged windows) never reach another.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/launcher-driver.sh"

BUILD=$(cd "$1" && pwd)
OUT=$(mkdir -p "$2" && cd "$2" && pwd)
PARTS=" ${*:3} "
[ -n "${3:-}" ] || PARTS=" install signed self "
part() { [[ $PARTS == *" $1 "* ]]; }
STATE=${VELKARION_UPDATE_SERVER:?the local update server is not running}
URL=$(cat "$STATE/url")
WWW=$(cat "$STATE/webroot")
LAUNCHER=$BUILD/shell/Launcher.exe
LAUNCHER_NEXT=$BUILD/tests/shell/Launcher-next.exe
PACK_SMITH=$BUILD/tools/Pack-Smith/Pack-Smith.exe
PUBLISH=$BUILD/tools/publish/publish.exe
GAME_EXE=$BUILD/tests/shell/VelkarionGame.exe
WORK=$OUT/work
rm -rf "$OUT"
mkdir -p "$OUT" "$WORK"

# A display of our own: clicks, focus and searches by title meet only this run's windows. Xvfb
# takes the first free display number itself and writes it into a pipe; a start that fails (two
# servers choosing at once) is tried again, and its messages are kept in OUT/xvfb.log.
XVFB_PID=
n=
mkfifo "$OUT/display"
exec {display_fd}<>"$OUT/display"
for attempt in 1 2 3; do
  Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp >>"$OUT/xvfb.log" 2>&1 &
  XVFB_PID=$!
  # Up to 30 s: on a loaded machine a first start of Xvfb can take long.
  for _ in $(seq 300); do
    if read -r -t 0.1 -u "$display_fd" n; then break; fi
    kill -0 "$XVFB_PID" 2>/dev/null || break
  done
  [ -n "$n" ] && break
  kill "$XVFB_PID" 2>/dev/null
  echo "Xvfb attempt $attempt did not start" >>"$OUT/xvfb.log"
done
exec {display_fd}<&-
rm -f "$OUT/display"
[ -n "$n" ] || { echo "Xvfb did not start:"; cat "$OUT/xvfb.log"; exit 1; }
export DISPLAY=":$n"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
LAUNCHER_PID=
cleanup() {
  if [ -n "${WINEPREFIX:-}" ]; then unmanaged_windows off; fi
  launcher_stop
  # The prefix is this run's own: what is left in it (the game, Wine's services) ends with it.
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null; fi
}
trap cleanup EXIT

# Kept beside OUT (which each run empties): a new prefix takes seconds to boot.
wine_prefix "$OUT.wineprefix"
# One Wine server for the whole run (cleanup ends it): otherwise the server, and Wine's services
# with it, end a few seconds after each program and start again with the next one. A minute after
# the last program it ends by itself, should this run be killed before its cleanup.
wineserver -p60

PASSED=0
FAILED=0
CASE=
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then
    echo "  ok: $what"
  else
    echo "  FAILED: $what"
    FAILED_CASE=1
    failure_evidence
  fi
}
# What the display showed when a check failed: the windows' titles (a message box names itself)
# in the log, and the whole screen in OUT/failed-N.png.
FAILURES=0
failure_evidence() {
  FAILURES=$((FAILURES + 1))
  local id titles=
  for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    titles+="${titles:+, }\"$(xdotool getwindowname "$id" 2>/dev/null)\""
  done
  echo "    windows: ${titles:-none}; screen: failed-$FAILURES.png"
  import -window root "$OUT/failed-$FAILURES.png" 2>/dev/null || true
}
begin() { CASE=$1; FAILED_CASE=0; echo "== $CASE"; }
end() {
  launcher_stop
  if [ "$FAILED_CASE" = 0 ]; then PASSED=$((PASSED + 1)); else FAILED=$((FAILED + 1)); fi
}

# configure FOLDER PACK-SMITH-ARGS...: a configured copy of the launcher as FOLDER/Launcher.exe.
# configure_build EXE FOLDER PACK-SMITH-ARGS...: the same from another build of it.
# pack_smith EXE FOLDER PACK-SMITH-ARGS...: Pack-Smith's attempt alone; its status, its output in
# OUT/pack-smith.log.
configure() {
  configure_build "$LAUNCHER" "$@"
}
configure_build() {
  local folder=$2 status=0
  pack_smith "$@" || status=$?
  # Every later check of the case would fail for want of the launcher: say why here.
  if [ "$status" != 0 ] || [ ! -s "$folder/Launcher.exe" ]; then
    echo "  Pack-Smith made no launcher in $folder (exit status $status); it printed:"
    sed 's/^/    /' "$OUT/pack-smith.log"
    FAILED_CASE=1
    return 1
  fi
}
pack_smith() {
  local exe=$1 folder=$2; shift 2
  mkdir -p "$folder"
  wine "$PACK_SMITH" --launcher "$(winpath "$exe")" --output "$(winpath "$folder")\\Launcher.exe" "$@" \
    >"$OUT/pack-smith.log" 2>&1
}

# A game of nested folders: a program, data in two levels, a file with blanks in its name.
SOURCE=$WORK/source
mkdir -p "$SOURCE/bin" "$SOURCE/data/maps/north" "$SOURCE/data/sounds"
cp "$GAME_EXE" "$SOURCE/bin/VelkarionGame.exe"
head -c 600000 /dev/urandom >"$SOURCE/data/maps/north/ashen vale.pak"
for i in $(seq 1 25); do printf 'sound %d\n%.0s' "$i" $(seq 1 200) >"$SOURCE/data/sounds/s$i.txt"; done
printf 'Velkarion\r\n' >"$SOURCE/readme.txt"
STAMP=1700000000
: >"$OUT/publish.log"
SET=${URL}e2e-game/
if part install; then
  wine "$PUBLISH" "$(winpath "$SOURCE")" "$(winpath "$WWW")\\e2e-game" --timestamp $STAMP --quiet >>"$OUT/publish.log" 2>&1
fi

same_tree() {  # same_tree GAME_FOLDER: the source's files, byte for byte
  diff -r -q -x Launcher.exe -x data.dat -x serial.dat -x data.dat.chunks -x game-started.txt "$SOURCE" "$1" >"$OUT/diff.log" 2>&1
}
data_dat_is_stamp() {  # the 8 bytes of the double STAMP
  [ "$(od -An -tx1 "$1" | tr -d ' \n')" = "$(python3 -c "import struct,sys; print(struct.pack('<d', $STAMP).hex())")" ]
}
# backdrop_holds PNG: the launcher's backdrop, read back from its X window (32 bits a pixel), is the
# image PNG with premultiplied alpha: each channel c·a/255 rounded to the nearest, as MulDiv does.
backdrop_holds() {
  local id backdrop=
  for id in $(windows_named "$LAUNCHER_TITLE"); do
    if xwininfo -id "$id" | grep -q "Depth: 32"; then backdrop=$id; fi
  done
  [ -n "$backdrop" ] || { echo "    no window with per-pixel alpha"; return 1; }
  convert "$1" -depth 8 rgba:"$WORK/window.rgba" &&
    python3 - "$backdrop" "$(identify -format '%w %h' "$1")" "$WORK/window.rgba" <<'PY'
import ctypes, ctypes.util, sys
window, (width, height), image = int(sys.argv[1], 0), map(int, sys.argv[2].split()), open(sys.argv[3], 'rb').read()
class XImage(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int) for name in ('width', 'height', 'xoffset', 'format')] + [('data', ctypes.c_void_p)] + \
               [(name, ctypes.c_int) for name in ('byte_order', 'bitmap_unit', 'bitmap_bit_order', 'bitmap_pad', 'depth',
                                                  'bytes_per_line', 'bits_per_pixel')]
x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library('X11'))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
got = x11.XGetImage(x11.XOpenDisplay(None), window, 0, 0, width, height, 0xFFFFFFFF, 2).contents  # ZPixmap
if (got.depth, got.bits_per_pixel, got.byte_order) != (32, 32, 0):
    sys.exit(f'    the window holds {got.depth}-bit pixels of {got.bits_per_pixel} bits, byte order {got.byte_order}')
pixels = ctypes.string_at(got.data, got.bytes_per_line * height)
wrong, translucent, first = 0, 0, ''
for y in range(height):
    for x in range(width):
        r, g, b, a = image[(y * width + x) * 4:(y * width + x) * 4 + 4]
        want = bytes([(b * a + 127) // 255, (g * a + 127) // 255, (r * a + 127) // 255, a])  # B, G, R, A in memory
        have = pixels[y * got.bytes_per_line + x * 4:y * got.bytes_per_line + x * 4 + 4]
        translucent += 0 < a < 255
        if have != want:
            wrong += 1
            first = first or f'at {x},{y} BGRA {list(have)} for {list(want)}'
if translucent == 0 or wrong:
    sys.exit(f'    {wrong} pixels differ ({first}); {translucent} translucent pixels in the image')
PY
}
no_window_now() { [ -z "$(windows_named "$1")" ]; }
no_launcher_window() { no_window_now "Velkarion Official"; }
is() { [ "$1" = "$2" ] || { echo "    got '$1', expected '$2'"; return 1; }; }
desktop=$(wine_desktop)

if part install; then
# ---------------------------------------------------------------------------------------------
begin "fresh install"
GAME="$WORK/A Game Folder"
configure "$GAME" --address "$SET" --game 'bin\VelkarionGame.exe' --shortcut "Velkarion E2E Skipped" --skip-shortcut
launcher_start "$GAME/Launcher.exe"
check "the window opens" has_window "Velkarion Official" 60
check "the backdrop holds the window image with premultiplied alpha" backdrop_holds "$BUILD/resources/art/window.png"
check "data.dat is written at the end" wait_file_for "$GAME/bin/data.dat" 60
sleep 1
launcher_shot "$OUT/fresh-install.png"
check "the tree is the source's" same_tree "$GAME"
check "data.dat holds the newest timestamp" data_dat_is_stamp "$GAME/bin/data.dat"
check "skipShortcut: no shortcut" test ! -e "$desktop/Velkarion E2E Skipped.lnk"
launcher_click $CLOSE_BTN
launcher_wait 15
check "the close button ends it with 0" is "$LAUNCHER_STATUS" 0
end

# ---------------------------------------------------------------------------------------------
begin "full check repairs a damaged file"
python3 -c "import sys; p=sys.argv[1]; b=bytearray(open(p,'rb').read()); b[1000]^=0xFF; open(p,'wb').write(b)" \
  "$GAME/data/maps/north/ashen vale.pak"
launcher_start "$GAME/Launcher.exe"
wait_window "Velkarion Official" 60 >/dev/null
repaired=1
for _ in $(seq 120); do
  launcher_click $FULLCHECK_BTN
  sleep 0.5
  if same_tree "$GAME"; then repaired=0; break; fi
done
check "the full check restores the file" is $repaired 0
launcher_shot "$OUT/full-check.png"
launcher_click $CANCEL_BTN
launcher_wait 15
check "the cancel button ends it with 0" is "$LAUNCHER_STATUS" 0
end

# ---------------------------------------------------------------------------------------------
begin "second start, then Start with blanks in the path"
before=$(wc -l <"$STATE/server.log")
launcher_start "$GAME/Launcher.exe"
wait_window "Velkarion Official" 60 >/dev/null
sleep 1
launcher_shot "$OUT/second-start.png"
for _ in $(seq 120); do
  launcher_click $START_BTN
  [ -e "$GAME/bin/game-started.txt" ] && break
  sleep 0.5
done
check "Start starts the game" wait_file_for "$GAME/bin/game-started.txt" 20
launcher_wait 20
check "the launcher closes with 0" is "$LAUNCHER_STATUS" 0
check "the game got its whole path" grep -q "A Game Folder\\\\bin\\\\VelkarionGame.exe" "$GAME/bin/game-started.txt"
check "the list was fetched" bash -c "tail -n +$((before + 1)) '$STATE/server.log' | grep -q files.xml"
check "nothing was downloaded again" bash -c "! tail -n +$((before + 1)) '$STATE/server.log' | grep -q -E 'e2e-game/.*(\\.bz2|\\.pack|download\\.php)'"
end

# ---------------------------------------------------------------------------------------------
begin "a second start while one runs: one launcher, the first stays"
launcher_start "$GAME/Launcher.exe"
wait_window "Velkarion Official" 60 >/dev/null
windows_before=$(windows_named "Velkarion Official" | wc -l)
second=0
( cd "$GAME" && exec timeout 60 wine Launcher.exe ) >/dev/null 2>&1 || second=$?
check "the second start ends by itself with 0" is "$second" 0
check "no second launcher window" is "$(windows_named "Velkarion Official" | wc -l)" "$windows_before"
check "the first still runs" launcher_running
launcher_shot "$OUT/second-instance.png"
launcher_click $CLOSE_BTN
launcher_wait 15
check "the first closes with 0" is "$LAUNCHER_STATUS" 0
end

# ---------------------------------------------------------------------------------------------
begin "started by its whole path from another folder: the game goes to its own folder"
GAME_W="$WORK/own folder"
ELSEWHERE="$WORK/started from here"
mkdir -p "$ELSEWHERE"
configure "$GAME_W" --address "$SET" --game 'bin\VelkarionGame.exe' --skip-shortcut
launcher_start "$GAME_W/Launcher.exe" "$ELSEWHERE"
check "data.dat is written in the launcher's folder" wait_file_for "$GAME_W/bin/data.dat" 60
sleep 1
check "the tree is the source's" same_tree "$GAME_W"
check "nothing lands in the folder it was started from" is "$(ls -A "$ELSEWHERE" | wc -l)" 0
launcher_click $CLOSE_BTN
launcher_wait 15
check "the close button ends it with 0" is "$LAUNCHER_STATUS" 0
end

# ---------------------------------------------------------------------------------------------
begin "unreachable server"
GAME_B="$WORK/unreachable"
configure "$GAME_B" --address "http://127.0.0.1:9/" --game 'Game.exe' --skip-shortcut
launcher_start "$GAME_B/Launcher.exe"
check "one \"Unable to download...\" box" has_window "Unable to download..." 60
sleep 0.5
check "only one" is "$(windows_named "Unable to download..." | wc -l)" 1
launcher_shot "$OUT/unreachable.png"
dismiss_box "Unable to download..."
sleep 1
launcher_click $FULLCHECK_BTN
check "the full-check button works again (a new run, a new box)" has_window "Unable to download..." 30
dismiss_box "Unable to download..."
sleep 0.5
launcher_click $CANCEL_BTN
launcher_wait 15
check "cancel ends it with 0" is "$LAUNCHER_STATUS" 0
end

# ---------------------------------------------------------------------------------------------
begin "close during a download"
SLOW=$WORK/slow-source
mkdir -p "$SLOW/data"
head -c 3000000 /dev/urandom >"$SLOW/data/big.bin"
wine "$PUBLISH" "$(winpath "$SLOW")" "$(winpath "$WWW")\\e2e-slow" --quiet >>"$OUT/publish.log" 2>&1
# Slow wherever the file comes from: its pack, or download.php.
for slow in "$WWW/e2e-slow/download.php" "$WWW"/e2e-slow/objects/*/*.pack; do printf 'delay_ms=200\nchunk=16384\n' >"$slow.fault"; done
GAME_C="$WORK/slow"
configure "$GAME_C" --address "${URL}e2e-slow/" --game 'Game.exe' --skip-shortcut
launcher_start "$GAME_C/Launcher.exe"
check "the download begins, beside the file's name" wait_file_for "$GAME_C/data/big.bin.new" 60
sleep 1
launcher_shot "$OUT/downloading.png"
launcher_click $CLOSE_BTN
launcher_wait 10
check "the close button ends it at once with 0" is "$LAUNCHER_STATUS" 0
check "what arrived was unfinished" test "$(stat -c %s "$GAME_C/data/big.bin.new")" -lt 3000000
check "nothing unfinished stands under the file's name" test ! -e "$GAME_C/data/big.bin"
rm -f "$WWW/e2e-slow/download.php.fault" "$WWW"/e2e-slow/objects/*/*.pack.fault
end

# ---------------------------------------------------------------------------------------------
begin "no settings"
GAME_D="$WORK/unconfigured"
mkdir -p "$GAME_D"
cp "$LAUNCHER" "$GAME_D/Launcher.exe"
launcher_start "$GAME_D/Launcher.exe"
check "an \"Error\" box" has_window "Error" 60
check "and no launcher window" no_launcher_window
import -window root "$OUT/no-settings.png" 2>/dev/null
check "the box is dismissed" dismiss_box "Error"
launcher_wait 15
check "exit code 1" is "$LAUNCHER_STATUS" 1
end

# ---------------------------------------------------------------------------------------------
begin "address without a final /"
# Pack-Smith never writes a launcher that would refuse its settings (the launcher's own refusal,
# for copies configured before, is in the engine's tests).
GAME_E="$WORK/bad-address"
pack_smith "$LAUNCHER" "$GAME_E" --address "http://127.0.0.1:9/set" --game 'Game.exe' --skip-shortcut
PACK_SMITH_STATUS=$?
check "Pack-Smith refuses it with code 3" is "$PACK_SMITH_STATUS" 3
check "and says why" grep -q 'refused: The update address does not end with "/"' "$OUT/pack-smith.log"
check "no launcher is written" test ! -e "$GAME_E/Launcher.exe"
end

# ---------------------------------------------------------------------------------------------
begin "desktop shortcut"
rm -f "$desktop/Velkarion E2E.lnk"
GAME_F="$WORK/shortcut"
configure "$GAME_F" --address "http://127.0.0.1:9/" --game 'Game.exe' --shortcut "Velkarion E2E"
launcher_start "$GAME_F/Launcher.exe"
wait_window "Velkarion Official" 60 >/dev/null
check "the shortcut is on the desktop" wait_file_for "$desktop/Velkarion E2E.lnk" 10
check "it names the launcher" python3 -c "import sys; d=open(sys.argv[1],'rb').read(); sys.exit(0 if 'Launcher.exe'.encode('utf-16-le') in d or b'Launcher.exe' in d else 1)" "$desktop/Velkarion E2E.lnk"
wait_window "Unable to download..." 60 >/dev/null && dismiss_box "Unable to download..."
rm -f "$desktop/Velkarion E2E.lnk"
end

fi

if part signed; then
# ---------------------------------------------------------------------------------------------
begin "signed list: the publisher's key installs a signed release and refuses a tampered list"
mkdir -p "$WORK/keys"
KEY=$(wine "$PUBLISH" --new-key "$(winpath "$WORK/keys")\\publisher.pem" 2>>"$OUT/publish.log" | tr -d '\r')
check "publish prints a public key" is "${#KEY}" 44
wine "$PUBLISH" "$(winpath "$SOURCE")" "$(winpath "$WWW")\\e2e-signed" --timestamp $STAMP \
  --sign-key "$(winpath "$WORK/keys")\\publisher.pem" --quiet >>"$OUT/publish.log" 2>&1
GAME_K="$WORK/signed"
configure "$GAME_K" --address "${URL}e2e-signed/" --game 'bin\VelkarionGame.exe' --skip-shortcut --public-key "$KEY"
launcher_start "$GAME_K/Launcher.exe"
check "the window opens" has_window "Velkarion Official" 60
check "data.dat is written at the end" wait_file_for "$GAME_K/bin/data.dat" 60
check "the tree is the source's" same_tree "$GAME_K"
launcher_click $CLOSE_BTN
launcher_wait 15
check "the close button ends it with 0" is "$LAUNCHER_STATUS" 0
# The same list changed on its way: one file's digest is another's.
cp -r "$WWW/e2e-signed" "$WWW/e2e-tampered"
sed -i 's|\(path="readme.txt" hash="\)[0-9a-f]*|\1'"$(printf 'another readme' | md5sum | cut -c1-32)"'|' "$WWW/e2e-tampered/files.xml"
check "the copy's list differs" bash -c "! cmp -s '$WWW/e2e-signed/files.xml' '$WWW/e2e-tampered/files.xml'"
GAME_T="$WORK/tampered"
configure "$GAME_T" --address "${URL}e2e-tampered/" --game 'bin\VelkarionGame.exe' --skip-shortcut --public-key "$KEY"
launcher_start "$GAME_T/Launcher.exe"
check "a box says the list is not the publisher's" has_window "Unable to download..." 60
launcher_shot "$OUT/tampered-list.png"
check "the box is dismissed" dismiss_box "Unable to download..."
check "nothing was fetched" is "$(find "$GAME_T" -type f | wc -l)" 1
launcher_click $CLOSE_BTN
launcher_wait 15
check "the close button ends it with 0" is "$LAUNCHER_STATUS" 0
end

# ---------------------------------------------------------------------------------------------
begin "signed list: a tampered game program behind the genuine list never replaces the installed one"
cp -r "$WWW/e2e-signed" "$WWW/e2e-evil"
printf 'EVIL PAYLOAD' | bzip2 -9 >"$WWW/e2e-evil/bin/VelkarionGame.exe.bz2"
# Its objects go too: the launcher then takes the tampered path-named stream, as from a server
# without objects.
rm -rf "$WWW/e2e-evil/objects"
GAME_E="$WORK/evil"
mkdir -p "$GAME_E/bin"
printf 'MZ the installed game' >"$GAME_E/bin/VelkarionGame.exe"
cp "$GAME_E/bin/VelkarionGame.exe" "$OUT/installed-game.exe"
configure "$GAME_E" --address "${URL}e2e-evil/" --game 'bin\VelkarionGame.exe' --skip-shortcut --public-key "$KEY"
launcher_start "$GAME_E/Launcher.exe"
check "a box names the game program" has_window 'bin\VelkarionGame.exe' 60
launcher_shot "$OUT/tampered-game.png"
check "the box is dismissed" dismiss_box 'bin\VelkarionGame.exe'
check "the rest of the release arrives" within 60 cmp -s "$SOURCE/readme.txt" "$GAME_E/readme.txt"
sleep 1
launcher_shot "$OUT/tampered-game-end.png"
check "the installed game program is unchanged" cmp -s "$GAME_E/bin/VelkarionGame.exe" "$OUT/installed-game.exe"
check "nothing is left beside it" bash -c "! ls '$GAME_E/bin' | grep -q '\.new$'"
check "no data.dat: the next start fetches it again" test ! -e "$GAME_E/bin/data.dat"
launcher_click $CLOSE_BTN
launcher_wait 15
check "the close button ends it with 0" is "$LAUNCHER_STATUS" 0
end

# ---------------------------------------------------------------------------------------------
begin "a large file: three changes fetched as ranges of its chunks, a cut download taken up at the next start"
CHUNK_SRC=$WORK/chunk-source
mkdir -p "$CHUNK_SRC/bin" "$CHUNK_SRC/data"
cp "$GAME_EXE" "$CHUNK_SRC/bin/VelkarionGame.exe"
head -c 10000000 /dev/urandom >"$CHUNK_SRC/data/world.pak"  # over the single-request limit once compressed
# The path-named ways, which the journal checks below name (the chunks of objects are tested by
# the engine's HTTPS update on this build too).
chunks_publish() {
  wine "$PUBLISH" "$(winpath "$CHUNK_SRC")" "$(winpath "$WWW")\\e2e-chunks" --quiet --no-objects >>"$OUT/publish.log" 2>&1
}
# run_until_stored FOLDER: the launcher runs until its data.dat holds a new value, then closes.
run_until_stored() {
  local before limit=120
  before=$(od -An -tx1 "$1/bin/data.dat" 2>/dev/null | tr -d ' \n')
  LAUNCHER_LOG=$OUT/launcher-stored.log launcher_start "$1/Launcher.exe"
  within "$limit" bash -c "[ \"\$(od -An -tx1 '$1/bin/data.dat' 2>/dev/null | tr -d ' \n')\" != '$before' ]"
  local stored=$?
  if [ "$stored" != 0 ]; then
    echo "    nothing stored after $limit s; the set's requests so far:"
    sed 's/^/      /' "$WWW/e2e-chunks/requests.journal" | tail -n 20
    if launcher_running; then
      # Waiting on the server, spinning or blocked: its threads and its connections.
      echo "    the launcher's threads and connections:"
      ps -L -o tid,stat,time,wchan:24 -p "$LAUNCHER_PID" 2>&1 | sed 's/^/      /'
      ss -tnp 2>/dev/null | grep "pid=$LAUNCHER_PID," | sed 's/^/      /'
    else
      launcher_wait 0
      echo "    it ended with $LAUNCHER_STATUS; Wine said:"
      sed 's/^/      /' "$OUT/launcher-stored.log"
    fi
    failure_evidence
  fi
  sleep 1
  launcher_click $CLOSE_BTN
  launcher_wait 15
  return $stored
}
chunks_publish
: >"$WWW/e2e-chunks/requests.journal"
check "publish wrote the chunk index" test -s "$WWW/e2e-chunks/data/world.pak.bz2.idx"
GAME_CH="$WORK/chunks"
configure "$GAME_CH" --address "${URL}e2e-chunks/" --game 'bin\VelkarionGame.exe' --skip-shortcut
check "the first release installs" run_until_stored "$GAME_CH"
check "world.pak is the release's" cmp -s "$GAME_CH/data/world.pak" "$CHUNK_SRC/data/world.pak"
for at in 1000000 5000000 9000000; do
  printf 'changed in the second release' | dd of="$CHUNK_SRC/data/world.pak" bs=1 seek=$at conv=notrunc status=none
done
chunks_publish
: >"$WWW/e2e-chunks/requests.journal"
check "the second release installs" run_until_stored "$GAME_CH"
launcher_shot "$OUT/chunks-updated.png"
check "world.pak is the second release's" cmp -s "$GAME_CH/data/world.pak" "$CHUNK_SRC/data/world.pak"
check "its index was read" grep -qx 'GET data/world.pak.bz2.idx' "$WWW/e2e-chunks/requests.journal"
check "the file was not fetched whole" bash -c "! grep -qx 'GET data/world.pak.bz2' '$WWW/e2e-chunks/requests.journal'"
ranged=$(grep -c '^GET data/world.pak.bz2 bytes=' "$WWW/e2e-chunks/requests.journal")
check "three ranges at most, one a change" test "$ranged" -ge 1 -a "$ranged" -le 3
fetched=$(grep '^GET data/world.pak.bz2 bytes=' "$WWW/e2e-chunks/requests.journal" |
  sed 's/.*bytes=//' | awk -F- '{ sum += $2 - $1 + 1 } END { print sum + 0 }')
check "under a tenth of the stream fetched ($fetched bytes)" test "$fetched" -lt "$(($(stat -c %s "$WWW/e2e-chunks/data/world.pak.bz2") / 10))"
check "nothing left beside it" bash -c "! ls '$GAME_CH/data' | grep -q '\\.new\$'"

# A new player whose download is cut at 80% every time, with no index to take it up: the launcher
# says so and ends; at its next start, with the server whole again, it fetches the rest.
GAME_CUT="$WORK/chunks-cut"
configure "$GAME_CUT" --address "${URL}e2e-chunks/" --game 'bin\VelkarionGame.exe' --skip-shortcut
mv "$WWW/e2e-chunks/data/world.pak.bz2.idx" "$WORK/world.idx"
printf 'cut_after=%d\nchunk=65536\n' $(($(stat -c %s "$WWW/e2e-chunks/data/world.pak.bz2") * 8 / 10)) >"$WWW/e2e-chunks/data/world.pak.bz2.fault"
launcher_start "$GAME_CUT/Launcher.exe"
check "a box names the file" has_window "Unable to download..." 120
launcher_shot "$OUT/chunks-cut.png"
dismiss_box "Unable to download..."
launcher_wait 30
check "the launcher ends with 0" is "$LAUNCHER_STATUS" 0
check "nothing unfinished under its name" test ! -e "$GAME_CUT/data/world.pak"
check "what arrived is kept beside it" test -s "$GAME_CUT/data/world.pak.new.new"
rm "$WWW/e2e-chunks/data/world.pak.bz2.fault"
mv "$WORK/world.idx" "$WWW/e2e-chunks/data/world.pak.bz2.idx"
: >"$WWW/e2e-chunks/requests.journal"
check "the next start installs it" run_until_stored "$GAME_CUT"
check "world.pak is the release's" cmp -s "$GAME_CUT/data/world.pak" "$CHUNK_SRC/data/world.pak"
check "the rest was fetched as ranges, not the whole file" bash -c "! grep -qx 'GET data/world.pak.bz2' '$WWW/e2e-chunks/requests.journal'"
fetched=$(grep '^GET data/world.pak.bz2 bytes=' "$WWW/e2e-chunks/requests.journal" |
  sed 's/.*bytes=//' | awk -F- '{ sum += $2 - $1 + 1 } END { print sum + 0 }')
check "about the last fifth fetched ($fetched bytes)" test "$fetched" -le "$(($(stat -c %s "$WWW/e2e-chunks/data/world.pak.bz2") * 3 / 10))"
end

# ---------------------------------------------------------------------------------------------
begin "a server that falls silent: taken up where it stood, and the close button still ends at once"
STREAM_SIZE=$(stat -c %s "$WWW/e2e-chunks/data/world.pak.bz2")
# Once, with a stall limit of 2 s: the attempt ends and the rest comes by a range in the same run.
GAME_ST="$WORK/stalled once"
configure "$GAME_ST" --address "${URL}e2e-chunks/" --game 'bin\VelkarionGame.exe' --skip-shortcut --stall-limit 2
printf 'stall_after=%d\nstall_ms=20000\ntimes=1\n' $((STREAM_SIZE * 4 / 10)) >"$WWW/e2e-chunks/data/world.pak.bz2.fault"
: >"$WWW/e2e-chunks/requests.journal"
check "the run completes" run_until_stored "$GAME_ST"
check "world.pak is the release's" cmp -s "$GAME_ST/data/world.pak" "$CHUNK_SRC/data/world.pak"
check "the rest was asked for from where it stood" grep -q "^GET data/world.pak.bz2 bytes=[1-9][0-9]*-\$" "$WWW/e2e-chunks/requests.journal"
check "nothing left beside it" bash -c "! ls '$GAME_ST/data' | grep -q '\\.new\$'"
# For good, with the default limit: closing while nothing arrives ends the launcher at once.
GAME_SC="$WORK/stalled close"
configure "$GAME_SC" --address "${URL}e2e-chunks/" --game 'bin\VelkarionGame.exe' --skip-shortcut
printf 'stall_after=%d\nstall_ms=60000\n' $((STREAM_SIZE * 4 / 10)) >"$WWW/e2e-chunks/data/world.pak.bz2.fault"
launcher_start "$GAME_SC/Launcher.exe"
check "the download begins, beside the file's name" wait_file_for "$GAME_SC/data/world.pak.new" 60
# Nothing more arrives: the file stops growing.
within 30 bash -c "a=\$(stat -c %s '$GAME_SC/data/world.pak.new'); sleep 2; [ \"\$a\" = \"\$(stat -c %s '$GAME_SC/data/world.pak.new')\" ]"
launcher_shot "$OUT/stalled.png"
launcher_click $CLOSE_BTN
launcher_wait 10
check "the close button ends it at once with 0" is "$LAUNCHER_STATUS" 0
check "nothing unfinished under its name" test ! -e "$GAME_SC/data/world.pak"
rm -f "$WWW/e2e-chunks/data/world.pak.bz2.fault"
end

fi

if part self; then
# ---------------------------------------------------------------------------------------------
# Self-update: the list's self entry is a newer build (version 2.0, "Velkarion Official 2.0" as
# its title), configured alike. Wine's cmd has no code page 65001 ("chcp 65001" answers "Invalid
# code page" and the script's names are read in the OEM code page), so these names are ASCII.
SELF_SRC=$WORK/self-source
mkdir -p "$SELF_SRC"
cp -r "$SOURCE/." "$SELF_SRC/"
SELF_SET=${URL}e2e-self/
configure_build "$LAUNCHER_NEXT" "$SELF_SRC" --address "$SELF_SET" --game 'bin\VelkarionGame.exe' --skip-shortcut
wine "$PUBLISH" "$(winpath "$SELF_SRC")" "$(winpath "$WWW")\\e2e-self" --self Launcher.exe --timestamp $STAMP \
  --quiet >>"$OUT/publish.log" 2>&1
NEXT_TITLE="Velkarion Official 2.0"
gone() {  # gone PATH SECONDS
  within "$2" test ! -e "$1"
}
no_window() {  # no_window TITLE SECONDS
  within "$2" no_window_now "$1"
}

# self_downloads SET: how often the set's self entry was fetched since its journal began.
# The launcher's next copy, by its path or as the object the list names.
self_downloads() {
  local object
  object=$(sed -n 's/.*<self [^>]*object="\([0-9a-f]\{64\}\)".*/\1/p' "$WWW/$1/files.xml")
  grep -cE "^GET (Launcher\.exe\.bz2|objects/${object:0:2}/$object\.bz2)\$" "$WWW/$1/requests.journal"
}

# Without a window manager the closing launcher takes seconds to end (Wine waits 2 s for each
# window it hides): update.bat must wait for it, however long, rather than for a fixed time.
begin "self-update: a launcher slow to end replaces itself once, then the new one updates the game"
GAME_S="$WORK/self update"
configure "$GAME_S" --address "$SELF_SET" --game 'bin\VelkarionGame.exe' --skip-shortcut
check "the old build differs from the listed one" bash -c "! cmp -s '$GAME_S/Launcher.exe' '$SELF_SRC/Launcher.exe'"
: >"$WWW/e2e-self/requests.journal"
launcher_start "$GAME_S/Launcher.exe"
launcher_wait 90
check "the old launcher ends by itself with 0" is "$LAUNCHER_STATUS" 0
check "the new build's window opens" has_window "$NEXT_TITLE" 60
LAUNCHER_TITLE=$NEXT_TITLE
check "the new build updates the game (data.dat)" wait_file_for "$GAME_S/bin/data.dat" 60
sleep 1
launcher_shot "$OUT/self-update.png"
check "Launcher.exe is the listed build" cmp -s "$GAME_S/Launcher.exe" "$SELF_SRC/Launcher.exe"
check "the game's files are the source's" same_tree "$GAME_S"
check "data.dat holds the newest timestamp" data_dat_is_stamp "$GAME_S/bin/data.dat"
check "update.bat is gone" gone "$GAME_S/update.bat" 10
check "no .new file is left" bash -c "! ls '$GAME_S' | grep -q '\\.new\$'"
check "the new copy was fetched once" is "$(self_downloads e2e-self)" 1
rm -f "$WWW/e2e-self/requests.journal"
launcher_click $CLOSE_BTN
check "the new build closes" no_window "$NEXT_TITLE" 15
# Not started by this script: ended through its windows' process when it stayed.
for id in $(windows_named "$NEXT_TITLE"); do kill "$(xdotool getwindowpid "$id")" 2>/dev/null; done
LAUNCHER_TITLE="Velkarion Official"
end

unmanaged_windows on

# Something holds the launcher's file (a virus scanner, say) longer than update.bat waits: the old
# launcher is neither replaced nor started again, so it cannot fetch its new copy once more.
begin "self-update while the launcher's file stays locked: no replacement, no second start"
GAME_L="$WORK/self locked"
configure "$GAME_L" --address "$SELF_SET" --game 'bin\VelkarionGame.exe' --skip-shortcut
cp "$GAME_L/Launcher.exe" "$OUT/old-launcher.exe"
# cmd opens a redirected file without delete sharing: it can be neither moved over nor deleted.
( cd "$GAME_L" && exec wine cmd /c "ping 127.0.0.1 -n 150 > nul < Launcher.exe" ) >/dev/null 2>&1 &
sleep 2
: >"$WWW/e2e-self/requests.journal"
launcher_start "$GAME_L/Launcher.exe"
launcher_wait 90
check "the old launcher ends by itself with 0" is "$LAUNCHER_STATUS" 0
check "update.bat was written" test -e "$GAME_L/update.bat"
check "update.bat gives up within its minute and a half" gone "$GAME_L/update.bat" 90
check "Launcher.exe is unchanged" cmp -s "$GAME_L/Launcher.exe" "$OUT/old-launcher.exe"
check "the new copy, which no later run takes up, is removed" bash -c "! ls '$GAME_L' | grep -q '\\.new\$'"
check "neither build was started" bash -c "[ -z \"\$(xdotool search --name '^Velkarion Official' 2>/dev/null)\" ]"
check "the new copy was fetched once" is "$(self_downloads e2e-self)" 1
wine taskkill /F /IM ping.exe >/dev/null 2>&1
rm -f "$WWW/e2e-self/requests.journal" "$OUT/old-launcher.exe"
end

begin "self-update with a wrong digest: the old launcher stays"
# The server hands out another executable than the one the list describes.
cp -r "$WWW/e2e-self" "$WWW/e2e-self-bad"
bzip2 -c "$LAUNCHER" >"$WWW/e2e-self-bad/Launcher.exe.bz2"
# Under its object's name too (a copy: the folder's own, no link to the good one).
bad_object=$(sed -n 's/.*<self [^>]*object="\([0-9a-f]\{64\}\)".*/\1/p' "$WWW/e2e-self-bad/files.xml")
[ -z "$bad_object" ] || cp "$WWW/e2e-self-bad/Launcher.exe.bz2" "$WWW/e2e-self-bad/objects/${bad_object:0:2}/$bad_object.bz2"
GAME_W="$WORK/self wrong digest"
configure "$GAME_W" --address "${URL}e2e-self-bad/" --game 'bin\VelkarionGame.exe' --skip-shortcut
cp "$GAME_W/Launcher.exe" "$OUT/old-launcher.exe"
launcher_start "$GAME_W/Launcher.exe"
# "Hashes mismatch!", with the entry's path as its caption.
check "a box about Launcher.exe" has_window "Launcher.exe" 90
launcher_shot "$OUT/self-update-mismatch.png"
check "the box is dismissed" dismiss_box "Launcher.exe"
sleep 3
check "the old launcher still runs" launcher_running
check "its window is still up" has_window "Velkarion Official" 5
check "the new build never started" no_window "$NEXT_TITLE" 1
check "no update.bat was written" test ! -e "$GAME_W/update.bat"
check "Launcher.exe is unchanged" cmp -s "$GAME_W/Launcher.exe" "$OUT/old-launcher.exe"
check "no game file was fetched" test ! -e "$GAME_W/readme.txt"
launcher_click $CLOSE_BTN
launcher_wait 15
check "the close button ends it with 0" is "$LAUNCHER_STATUS" 0
rm -f "$OUT/old-launcher.exe"
end
unmanaged_windows off

fi

echo
echo "screenshots: $OUT"
echo "e2e ($(echo $PARTS)): $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
