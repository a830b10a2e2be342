# Drives Launcher.exe under Wine on an X display: start it in its folder, find its windows, click
# them, find and dismiss message boxes, take screenshots. Sourced by the end-to-end tests and by
# scripts/demo; needs wine, xdotool, xwininfo and ImageMagick's import.

source "$(dirname "${BASH_SOURCE[0]}")/../support/native-path.sh"

# The launcher's window layout (client coordinates), as the form lays it out.
LAUNCHER_WIDTH=860
LAUNCHER_HEIGHT=600
START_BTN="765 498"
FULLCHECK_BTN="653 482"
CANCEL_BTN="653 513"
CLOSE_BTN="799 56"
# The title of the launcher window that launcher_click and launcher_shot work on.
LAUNCHER_TITLE="Velkarion Official"

# wine_prefix DIR: use (and boot when new) a Wine prefix. Wine's Mono and Gecko cannot be
# downloaded here; winemenubuilder would copy shortcuts onto the host's desktop and menus.
wine_prefix() {
  export WINEPREFIX=$1
  export WINEDEBUG=${LAUNCHER_WINEDEBUG:--all}
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # Non-ASCII names need a UTF-8 Unix locale under Wine (cmake/wine-run says why).
  if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then export LC_ALL=C.UTF-8; fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w || true
  fi
}

# unmanaged_windows on|off: the virtual display has no window manager, and Wine waits 2 s for
# one to let go of each window it hides, so a closing launcher takes 4 s to end; on a desktop it
# ends at once. "on" makes Wine leave its windows unmanaged (no such wait) for the programs
# started from then on; "off" restores the default, under which message boxes can be found and
# clicked as they are elsewhere.
unmanaged_windows() {
  if [ "$1" = on ]; then
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  else
    wine reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f >/dev/null 2>&1 || true
  fi
}

# The Windows path of a file of this system (Z:\...).
winpath() {
  EMULATOR=wine native_path "$1"
}

# The desktop folder of the prefix's user, as this system's path.
# Wine keeps the user's folders in the prefix under the Unix user's name; asking `wine cmd` for
# them failed now and then while other tests started Wine programs.
wine_desktop() {
  echo "${WINEPREFIX:?wine_prefix first}/drive_c/users/$(id -un)/Desktop"
}

# process_start_time PID: when the process of this pid began (the kernel's clock ticks since boot);
# nothing when there is none, or it has ended. Pids come round again within a minute here (32768
# of them, and every thread of every test takes one): once bash has reaped the launcher, its pid
# may be a program of another test, which `kill -0` finds alive and `kill` would end.
process_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }  # the fields after the program's name, which may hold blanks
  set -- $stat
  if [ "$1" != Z ]; then echo "${20}"; fi
}

# launcher_start EXE [FOLDER]: starts the launcher in its own folder (as its shortcut does), or by
# its whole path from FOLDER; sets LAUNCHER_PID (the wine process, whose exit code is the launcher's).
launcher_start() {
  local exe=$1 from=${2:-}
  if [ -n "$from" ]; then
    ( cd "$from" && exec wine "$(winpath "$exe")" ) >/dev/null 2>"${LAUNCHER_LOG:-/dev/null}" &
  else
    ( cd "$(dirname "$exe")" && exec wine "$(basename "$exe")" ) >/dev/null 2>"${LAUNCHER_LOG:-/dev/null}" &
  fi
  LAUNCHER_PID=$!
  LAUNCHER_STARTED=$(process_start_time "$LAUNCHER_PID")
  LAUNCHER_STATUS=
}

# launcher_running: whether the process launcher_start started still runs (not another one that
# has its pid since).
launcher_running() {
  [ -n "${LAUNCHER_PID:-}" ] && [ -n "${LAUNCHER_STARTED:-}" ] &&
    [ "$(process_start_time "$LAUNCHER_PID")" = "$LAUNCHER_STARTED" ]
}

# launcher_wait [SECONDS]: waits for the launcher to end and sets LAUNCHER_STATUS to its exit code,
# or to "timeout" when it still runs. Call it in the shell that ran launcher_start, never inside
# $(...): only the launcher's parent can read its status, and a subshell that waits for a process
# still running gets none.
launcher_wait() {
  local limit=${1:-30} waited=0
  while launcher_running; do
    if [ "$waited" -ge $((limit * 10)) ]; then
      LAUNCHER_STATUS=timeout
      return 0
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  # Bash keeps the status of a child it has reaped until it is asked once.
  if [ -z "$LAUNCHER_STATUS" ] || [ "$LAUNCHER_STATUS" = timeout ]; then
    LAUNCHER_STATUS=0
    wait "$LAUNCHER_PID" 2>/dev/null || LAUNCHER_STATUS=$?
  fi
}

# launcher_stop: ends the launcher if it still runs.
launcher_stop() {
  if launcher_running; then
    kill "$LAUNCHER_PID" 2>/dev/null || true
    wait "$LAUNCHER_PID" 2>/dev/null || true
  fi
  LAUNCHER_PID=
}

# within SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; false when time runs out.
within() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# wait_file_for PATH SECONDS: waits for a file to appear.
wait_file_for() {
  within "$2" test -e "$1"
}

# windows_named TITLE: the X ids of the mapped windows with exactly this title.
windows_named() {
  local pattern
  pattern=$(printf '%s' "$1" | sed 's/[][\\.^$*+?(){}|]/\\&/g')
  xdotool search --onlyvisible --name "^$pattern\$" 2>/dev/null || true
}

# wait_window TITLE [SECONDS]: waits for a window with this title; prints its id.
wait_window() {
  local title=$1 limit=${2:-30} i ids
  for ((i = 0; i < limit * 10; i++)); do
    ids=$(windows_named "$title")
    if [ -n "$ids" ]; then echo "$ids" | head -n1; return 0; fi
    sleep 0.1
  done
  return 1
}

# window_origin ID: "X Y" of the window's top-left corner on the screen.
window_origin() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}'
}

# pointer_to X Y: moves the pointer to (X, Y) of the screen and waits until it is there. A move
# with --sync to where the pointer already is waits for a motion that never comes (15 s).
pointer_to() {
  if [ "$(xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | paste -sd' ')" != "$1 $2" ]; then
    xdotool mousemove --sync "$1" "$2"
  fi
}

# launcher_click X Y: a left click at client (X, Y) of the launcher's window.
launcher_click() {
  local id origin
  id=$(wait_window "$LAUNCHER_TITLE" 10) || return 1
  origin=$(window_origin "$id")
  pointer_to $(( ${origin% *} + $1 )) $(( ${origin#* } + $2 ))
  sleep 0.2
  xdotool click 1
}

# launcher_shot FILE: the launcher's window as the player sees it, as PNG. Without a compositing
# manager the X server leaves the backdrop (a window with per-pixel alpha) out of the screen's
# picture: it is read from its own window and put under what the screen shows of the foreground
# window (whose cut-away parts read as black).
launcher_shot() {
  local id backdrop= origin tmp
  for id in $(windows_named "$LAUNCHER_TITLE"); do
    if xwininfo -id "$id" | grep -q "Depth: 32"; then backdrop=$id; fi
  done
  id=$(windows_named "$LAUNCHER_TITLE" | head -n1)
  if [ -z "$id" ]; then import -window root "$1"; return; fi
  origin=$(window_origin "$id")
  tmp=$(mktemp -d)
  import -window root -crop "${LAUNCHER_WIDTH}x${LAUNCHER_HEIGHT}+${origin% *}+${origin#* }" +repage "$tmp/screen.png"
  if [ -n "$backdrop" ] && import -window "$backdrop" "$tmp/backdrop.png" 2>/dev/null; then
    convert "$tmp/backdrop.png" \( "$tmp/screen.png" -transparent black \) -composite "$1"
  else
    cp "$tmp/screen.png" "$1"
  fi
  rm -rf "$tmp"
}

# has_window TITLE [SECONDS]: whether a window with this title shows up in time.
has_window() {
  wait_window "$@" >/dev/null
}

# dismiss_box TITLE: presses the default button of the message boxes with this title until none
# is left: Return to the focused box, or a click on its button (the only one, centred at the
# bottom). False when a box stays.
dismiss_box() {
  local attempt id origin width height
  for attempt in $(seq 20); do
    id=$(windows_named "$1" | head -n1)
    [ -z "$id" ] && return 0
    if [ $((attempt % 2)) = 1 ]; then
      xdotool windowfocus --sync "$id" 2>/dev/null || true
      xdotool key --window "$id" Return 2>/dev/null || true
    else
      origin=$(window_origin "$id")
      width=$(xwininfo -id "$id" | awk '/Width:/ {print $2}')
      height=$(xwininfo -id "$id" | awk '/Height:/ {print $2}')
      pointer_to $(( ${origin% *} + width / 2 )) $(( ${origin#* } + height - 22 ))
      xdotool click 1
    fi
    sleep 0.5
  done
  [ -z "$(windows_named "$1")" ]
}

# trust_root_ca PEM: puts the CA certificate PEM into the "Root" store of the prefix's user, where
# Windows keeps a root that a user installed: its registry key, named by the SHA-1 thumbprint, with
# a "Blob" of property records (id, 1, length, bytes) whose property 32 is the encoded certificate.
# Prints the key (for untrust_root_ca). Only ever for a prefix of a test or of the demo.
trust_root_ca() {
  local thumb blob key
  thumb=$(openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g') || return 1
  blob=$(openssl x509 -in "$1" -outform DER | python3 -c '
import struct, sys
der = sys.stdin.buffer.read()
print((struct.pack("<III", 32, 1, len(der)) + der).hex())') || return 1
  key="HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumb"
  wine reg add "$key" /v Blob /t REG_BINARY /d "$blob" /f >/dev/null 2>&1 || return 1
  wineserver -w
  echo "$key"
}

# untrust_root_ca KEY: removes what trust_root_ca put there.
untrust_root_ca() {
  wine reg delete "$1" /f >/dev/null 2>&1
}
