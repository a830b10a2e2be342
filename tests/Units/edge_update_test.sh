#!/usr/bin/env bash
# Whole updates through a real Varnish (server/varnish.vcl) in front of nginx with php-fpm
# (scripts/update-server --edge), as players behind a CDN meet them, judged by the installed tree
# and by what reached the origin (its access log):
#   a fresh install, then a second player's: the second takes the list from the origin and every
#   stream from the edge;
#   an update (a few small files and a stretch of the large one changed), for both players: the
#   small files by one range of the new pack, the large one by its index and chunks;
#   a repair (--full-check) of damaged files: ranges of the packs held at the edge;
#   a range cut on its way to the player: taken up from the file it stopped at;
#   a pack missing at the origin: its files come through download.php, and the runner says so;
#   a pack cut short at the origin (a half-finished upload the edge keeps): the same.
#
#   edge_update_test.sh RUNNER PUBLISH UPDATE_SERVER
set -euo pipefail
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
RUNNER=$(absolute "$1")
PUBLISH=$(absolute "$2")
UPDATE_SERVER=$(absolute "$3")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/edge-update.XXXXXX")
PROXY_PID=
cleanup() {
  [ -z "$PROXY_PID" ] || kill "$PROXY_PID" 2>/dev/null || true
  bash "$UPDATE_SERVER" stop "$WORK/state" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
[ -z "${KEEP_WORK:-}" ] || trap - EXIT
source "$(dirname "$0")/../support/checks.sh"

SOURCE=$WORK/source
SET=$WORK/site/game
mkdir -p "$SOURCE/data" "$SOURCE/maps" "$SET"

python3 - "$SOURCE" <<'EOF'
import os, random, sys
source = sys.argv[1]
r = random.Random(7)
for i in range(120):
    words = " ".join(r.choice(["stone", "river", "tower", "ember", "frost", "gate"]) for _ in range(200 + 37 * i))
    open(os.path.join(source, "data", f"file{i:03}.txt"), "w").write(words)
# Larger than one request's limit once compressed: its own request, by chunks once installed.
open(os.path.join(source, "maps", "world.pak"), "wb").write(r.randbytes(10 << 20))
EOF

publish() { "$PUBLISH" "$SOURCE" "$SET" --timestamp "$1" --quiet; }
publish 100

URL=$(bash "$UPDATE_SERVER" start --edge "$WORK/site" "$WORK/state" 2>"$WORK/start.log") || { cat "$WORK/start.log" >&2; exit 1; }
LOG=$WORK/state/access.log

# update PLAYER ARGS...: the runner in that player's folder through ADDRESS (default the edge);
# its code in $status, its output in $WORK/out.txt. The origin's requests meanwhile in $WORK/origin.
ADDRESS=$URL
update() {
  local player=$1
  shift
  mkdir -p "$WORK/$player"
  local before
  before=$(wc -l <"$LOG")
  set +e
  (cd "$WORK/$player" && "$RUNNER" --address "${ADDRESS}game/" --game-exe game.exe --stall-limit 2 "$@" >"$WORK/out.txt" 2>&1)
  status=$?
  set -e
  tail -n +"$((before + 1))" "$LOG" >"$WORK/origin"
}
same_tree() { diff -r "$SOURCE" "$WORK/$1" -x data.dat -x data.dat.chunks; }
origin_requests() { wc -l <"$WORK/origin"; }
origin_bytes() { awk '{ s += $4 } END { print s + 0 }' "$WORK/origin"; }
# Bytes the player received: what the edge sent it, from the edge's own log.
asked() { grep -c "$1" "$WORK/origin" || true; }

# 1. Fresh installs: the first player fills the edge, the second takes only the list from the origin.
update one
check [ "$status" -eq 0 ]
check same_tree one
check [ "$(asked 'POST ')" -eq 0 ]
update two
check [ "$status" -eq 0 ]
check same_tree two
check [ "$(origin_requests)" -le 3 ]
check [ "$(asked '\.pack ')" -eq 0 ]
check [ "$(origin_bytes)" -lt $(( $(du -sb "$SOURCE" | cut -f1) / 100 )) ]

# 2. An update: five small files and a stretch of the large one.
for i in 3 17 40 77 101; do printf ' changed' >>"$SOURCE/data/file$(printf %03d $i).txt"; done
python3 -c "
import sys; f = open(sys.argv[1], 'r+b'); f.seek(5 << 20); f.write(b'new stretch ' * 4000)" "$SOURCE/maps/world.pak"
publish 200
update one
check [ "$status" -eq 0 ]
check same_tree one
check grep -q 'maps\\world.pak: .* reused, .* fetched' "$WORK/out.txt"
check [ "$(asked 'POST ')" -eq 0 ]
update two
check [ "$status" -eq 0 ]
check same_tree two
check [ "$(origin_requests)" -le 3 ]
check [ "$(asked 'objects/')" -eq 0 ]

# 3. A repair: damaged and missing files, found by a full check, from the packs at the edge.
printf 'damaged' >"$WORK/two/data/file005.txt"
rm "$WORK/two/data/file090.txt"
update two --full-check
check [ "$status" -eq 0 ]
check same_tree two
check [ "$(asked 'objects/')" -eq 0 ]
check [ "$(asked 'POST ')" -eq 0 ]

# 4. A range cut on its way to the player, once: asked again from the file it stopped at.
python3 "$(dirname "$0")/../support/cutting-proxy.py" "$URL" "$WORK/proxy.port" .pack 20000 >"$WORK/proxy.out" &
PROXY_PID=$!
for _ in $(seq 50); do [ -s "$WORK/proxy.port" ] && break; sleep 0.1; done
ADDRESS="http://127.0.0.1:$(cat "$WORK/proxy.port")/"
rm -rf "$WORK/three"
update three
check [ "$status" -eq 0 ]
check same_tree three
ADDRESS=$URL
kill "$PROXY_PID" 2>/dev/null || true
PROXY_PID=

# 5. A pack missing at the origin (and so never at the edge): its files through download.php.
for i in 8 9; do printf ' again' >>"$SOURCE/data/file$(printf %03d $i).txt"; done
publish 300
pack=$(grep -o 'pack="[0-9a-f]*"' "$SET/files.xml" | sort | uniq -c | sort -n | head -1 | grep -o '[0-9a-f]\{64\}')
mv "$SET/objects/${pack:0:2}/$pack.pack" "$WORK/pack.aside"
update one
check [ "$status" -eq 0 ]
check same_tree one
check grep -q 'fetched through download.php' "$WORK/out.txt"
check [ "$(asked 'POST ')" -ge 1 ]

# 6. The same pack cut short at the origin, as an upload that stopped half-way: the edge keeps
#    what the origin served, and the launcher takes download.php for what it lacks.
head -c 100 "$WORK/pack.aside" >"$SET/objects/${pack:0:2}/$pack.pack"
rm -rf "$WORK/four"
update four
check [ "$status" -eq 0 ]
check same_tree four
check grep -q 'fetched through download.php' "$WORK/out.txt"

checks_end "edge updates" "$WORK/out.txt" "$WORK/origin"
