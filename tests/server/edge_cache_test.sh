#!/usr/bin/env bash
# server/varnish.vcl in front of server/nginx.conf (scripts/update-server --edge), judged by what
# reaches the origin (its access log) and what players get through the edge:
#   an object is fetched from the origin once, whatever the client's Cache-Control or query;
#   a range of a pack on a cold cache is answered 206 with the right bytes, and later ranges of it
#   come from the edge's copy;
#   the list and its signature reach the origin on every request, as conditional requests
#   answered 304, and a new list is served at once; so do path-named streams;
#   batches (POST download.php) always reach the origin;
#   a 404 for an object is not kept: uploaded a moment later, it is served.
#
#   edge_cache_test.sh UPDATE_SERVER DOWNLOAD_PHP
set -euo pipefail
UPDATE_SERVER=$1
DOWNLOAD_PHP=$2

WORK=$(mktemp -d "${TMPDIR:-/tmp}/edge-cache.XXXXXX")
trap 'bash "$UPDATE_SERVER" stop "$WORK/state" >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
source "$(dirname "$0")/../support/checks.sh"

SET=$WORK/site/game
mkdir -p "$SET"
cp "$DOWNLOAD_PHP" "$SET/download.php"

# Writes the bytes of FILE as an object with SUFFIX; prints its path inside the set.
object() {
  local file=$1 suffix=$2 name
  name=$(sha256sum "$file" | cut -c1-64)
  mkdir -p "$SET/objects/${name:0:2}"
  cp "$file" "$SET/objects/${name:0:2}/$name$suffix"
  echo "objects/${name:0:2}/$name$suffix"
}

# A large file's stream and its index, and a pack of small files' streams back to back.
head -c 200000 /dev/urandom | bzip2 -9 >"$WORK/large.bz2"
printf 'VKCI a chunk index' >"$WORK/large.idx"
: >"$WORK/pack"
for n in 1 2 3 4 5 6; do head -c 50000 /dev/urandom | bzip2 -9 >>"$WORK/pack"; done
STREAM=$(object "$WORK/large.bz2" .bz2)
INDEX=$(object "$WORK/large.idx" .idx)
PACK=$(object "$WORK/pack" .pack)
printf 'alpha\n' | bzip2 -9 >"$SET/a.txt.bz2"
printf '<files serial="1"><file name="a.txt"/></files>\n' >"$SET/files.xml"
printf 'signature one' >"$SET/files.xml.sig"
# Published a while ago: the validators count whole seconds, and the next list follows at once.
touch -d '-1 hour' "$SET"/files.xml "$SET"/files.xml.sig "$SET"/a.txt.bz2

URL=$(bash "$UPDATE_SERVER" start --edge "$WORK/site" "$WORK/state" 2>"$WORK/start.log") || { cat "$WORK/start.log" >&2; exit 1; }
ORIGIN=$(bash "$UPDATE_SERVER" url --origin "$WORK/state")
LOG=$WORK/state/access.log
check [ "$URL" != "$ORIGIN" ]

# What the origin answered for METHOD and PATH (inside the set): "STATUS VALIDATOR" a line, where
# VALIDATOR is the If-None-Match the request carried ("-" for none).
at_origin() { awk -v m="$1" -v u="/game/$2" '$1 == m && $2 == u { print $3, $9 }' "$LOG"; }
hits() { at_origin "$1" "$2" | wc -l; }
# GET through the edge: body to $WORK/body, headers to $WORK/headers; prints the status.
get() {
  local path=$1
  shift
  curl -s -S -o "$WORK/body" -D "$WORK/headers" -w '%{http_code}' "$@" "$URL$path"
}
header() { tr -d '\r' <"$WORK/headers" | awk -v h="$1" 'tolower($0) ~ "^" tolower(h) ":" { sub(/^[^:]*: */, ""); print; exit }'; }
# The bytes FIRST..LAST of FILE.
bytes() { tail -c +"$(($2 + 1))" "$1" | head -c "$(($3 - $2 + 1))"; }

# An object, twice, then with a client that asks for a fresh copy, then with a query: one fetch.
check [ "$(get "game/$STREAM")" = 200 ]
check cmp -s "$WORK/body" "$WORK/large.bz2"
check [ "$(header Cache-Control)" = "public, max-age=31536000, immutable" ]
check [ "$(get "game/$STREAM")" = 200 ]
check cmp -s "$WORK/body" "$WORK/large.bz2"
check [ "$(get "game/$STREAM" -H 'Cache-Control: no-cache' -H 'Pragma: no-cache')" = 200 ]
check [ "$(get "game/$STREAM?fresh=1")" = 200 ]
check cmp -s "$WORK/body" "$WORK/large.bz2"
check [ "$(hits GET "$STREAM")" = 1 ]
check [ "$(get "game/$INDEX")" = 200 ]
check [ "$(get "game/$INDEX")" = 200 ]
check cmp -s "$WORK/body" "$WORK/large.idx"
check [ "$(hits GET "$INDEX")" = 1 ]

# Ranges of a pack on a cold cache: the edge fetches the whole pack once (no Range reaches the
# origin) and cuts every range from it.
size=$(stat -c %s "$WORK/pack")
check [ "$(get "game/$PACK" -H 'Range: bytes=100000-100999')" = 206 ]
check [ "$(header Content-Range)" = "bytes 100000-100999/$size" ]
check cmp -s "$WORK/body" <(bytes "$WORK/pack" 100000 100999)
check [ "$(at_origin GET "$PACK")" = "200 -" ]
check [ "$(awk -v u="/game/$PACK" '$2 == u { print $8 }' "$LOG")" = - ]
check [ "$(get "game/$PACK" -H "Range: bytes=$((size - 500))-")" = 206 ]
check [ "$(header Content-Range)" = "bytes $((size - 500))-$((size - 1))/$size" ]
check cmp -s "$WORK/body" <(bytes "$WORK/pack" $((size - 500)) $((size - 1)))
check [ "$(get "game/$PACK" -H 'Range: bytes=0-0')" = 206 ]
check cmp -s "$WORK/body" <(head -c 1 "$WORK/pack")
check [ "$(hits GET "$PACK")" = 1 ]

# The list and its signature: every request asks the origin, the second with the validator of
# the copy the edge kept, answered 304; the player gets the whole list each time.
for item in files.xml files.xml.sig; do
  check [ "$(get "game/$item")" = 200 ]
  check [ "$(get "game/$item")" = 200 ]
  check cmp -s "$WORK/body" "$SET/$item"
  check [ "$(at_origin GET "$item" | awk '{ print $1 }' | paste -sd' ')" = "200 304" ]
  check [ "$(at_origin GET "$item" | awk 'NR == 2 { print $2 }')" != - ]
done
# A new list at the origin is the edge's answer at once.
printf '<files serial="2"><file name="a.txt"/><file name="b.txt"/></files>\n' >"$SET/files.xml"
check [ "$(get game/files.xml)" = 200 ]
check cmp -s "$WORK/body" "$SET/files.xml"
check [ "$(at_origin GET files.xml | awk '{ print $1 }' | paste -sd' ')" = "200 304 200" ]

# A path-named stream (launchers from before objects) is revalidated the same way.
check [ "$(get game/a.txt.bz2)" = 200 ]
check [ "$(get game/a.txt.bz2)" = 200 ]
check cmp -s "$WORK/body" "$SET/a.txt.bz2"
check [ "$(at_origin GET a.txt.bz2 | awk '{ print $1 }' | paste -sd' ')" = "200 304" ]

# Batches: every one reaches the origin, and each gets download.php's answer.
batch="files=$(printf 'a.txt.bz2' | bzip2 -9 | od -An -v -tx1 | tr -d ' \n' | sed 's/../%&/g')"
for _ in 1 2; do
  check [ "$(curl -s -S -o "$WORK/body" -w '%{http_code}' --data-binary "$batch" "${URL}game/download.php")" = 200 ]
  check cmp -s "$WORK/body" "$SET/a.txt.bz2"
done
check [ "$(hits POST download.php)" = 2 ]

# An object asked for before its upload: 404, not kept; once uploaded, served.
head -c 30000 /dev/urandom >"$WORK/late"
name=$(sha256sum "$WORK/late" | cut -c1-64)
LATE=objects/${name:0:2}/$name.pack
check [ "$(get "game/$LATE")" = 404 ]
check [ "$(get "game/$LATE")" = 404 ]
object "$WORK/late" .pack >/dev/null
check [ "$(get "game/$LATE")" = 200 ]
check cmp -s "$WORK/body" "$WORK/late"
check [ "$(get "game/$LATE" -H 'Range: bytes=10-19')" = 206 ]
check cmp -s "$WORK/body" <(bytes "$WORK/late" 10 19)
check [ "$(at_origin GET "$LATE" | awk '{ print $1 }' | paste -sd' ')" = "404 404 200" ]

# The staging address is the operators', straight at an origin: the edge answers it itself.
mkdir -p "$WORK/staging/game"
cp "$SET/files.xml" "$WORK/staging/game/files.xml"
check [ "$(get staging/game/files.xml)" = 404 ]
check [ "$(awk '$2 ~ /^\/staging\//' "$LOG" | wc -l)" = 0 ]
check [ "$(curl -s -o /dev/null -w '%{http_code}' "${ORIGIN}staging/game/files.xml")" = 200 ]

checks_end "edge cache" "$LOG" "$WORK/start.log"
