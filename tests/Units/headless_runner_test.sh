#!/usr/bin/env bash
# End to end through the headless runner and publish, against the local update server:
#   publish a sample tree, update an empty folder, compare it with the source and check data.dat;
#   change two files and publish again: a normal run fetches exactly those two;
#   damage a critical file: it is fetched again; a full check repairs every damaged file;
#   a file missing on the server fails the run with its message and exit code 1;
#   bad arguments end it with code 2 before any transfer;
#   a signed list installs with the publisher's key, and nothing does without its signature (code 3);
#   with --min-serial above the list's serial an empty folder takes nothing (code 3), at it it does;
#   --check-only proves a good origin and finds a broken one, writing nothing into the folder.
#
#   headless_runner_test.sh RUNNER PUBLISH [EMULATOR]   (EMULATOR runs Windows programs under Wine)
set -euo pipefail
RUNNER=$1
PUBLISH=$2
EMULATOR=${3:-}
STATE=${VELKARION_UPDATE_SERVER:?needs the update server fixture}
URL=$(cat "$STATE/url")
WEBROOT=$(cat "$STATE/webroot")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/runner-e2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
SET=runner-e2e.$$
SOURCE=$WORK/source
GAME=$WORK/game

source "$(dirname "$0")/../support/checks.sh"
source "$(dirname "$0")/../support/native-path.sh"
source "$(dirname "$0")/runner-update.sh"

publish() {  # timestamp
  ${EMULATOR:+$EMULATOR} "$PUBLISH" "$(native_path "$SOURCE")" "$(native_path "$WEBROOT/$SET")" \
    --critical 'system/*.exe' --timestamp "$1" --quiet
}

fetched() { grep '^Downloading ' "$WORK/out.txt" | grep -v 'updates list' | sed 's/^Downloading //' | LC_ALL=C sort | tr '\n' ' '; }

stored_timestamp() { python3 -c "import struct,sys; print(struct.unpack('<d', open(sys.argv[1],'rb').read())[0])" "$1"; }

# The sample game: folders, a critical program, a name outside ASCII, an empty file, a larger one.
mkdir -p "$SOURCE/system" "$SOURCE/data/maps" "$SOURCE/Zażółć"
printf 'MZ fake game program' >"$SOURCE/system/game.exe"
head -c 300000 /dev/urandom >"$SOURCE/data/maps/world.map"
seq 1 20000 >"$SOURCE/data/numbers.txt"
printf 'تحديث' >"$SOURCE/Zażółć/readme.txt"
: >"$SOURCE/data/empty.cfg"
publish 100
mkdir -p "$GAME"

# 1. An empty folder is brought up to date.
update --address "$URL$SET/"
check [ "$status" -eq 0 ]
check grep -q 'Download complete, You may start the game' "$WORK/out.txt"
check diff -r --exclude=data.dat "$SOURCE" "$GAME" >/dev/null
check [ "$(stat -c %s "$GAME/system/data.dat")" -eq 8 ]
check [ "$(stored_timestamp "$GAME/system/data.dat")" = "100.0" ]

# 2. Two files change: a normal run fetches exactly those two.
seq 1 20001 >"$SOURCE/data/numbers.txt"
printf 'new text' >"$SOURCE/Zażółć/readme.txt"
publish 200
update --address "$URL$SET/"
check [ "$(fetched)" = "Zażółć\\readme.txt data\\numbers.txt " ]
check diff -r --exclude=data.dat "$SOURCE" "$GAME" >/dev/null
check [ "$(stored_timestamp "$GAME/system/data.dat")" = "200.0" ]

# 3. A damaged critical file is fetched again by a normal run; damaged normal files are not.
printf 'damaged' >"$GAME/system/game.exe"
printf 'damaged' >"$GAME/data/maps/world.map"
printf 'damaged' >"$GAME/data/empty.cfg"
update --address "$URL$SET/"
check [ "$(fetched)" = "system\\game.exe " ]
check cmp -s "$SOURCE/system/game.exe" "$GAME/system/game.exe"

# 4. A full check repairs every damaged file.
update --address "$URL$SET/" --full-check
check [ "$(fetched)" = "data\\empty.cfg data\\maps\\world.map " ]
check diff -r --exclude=data.dat "$SOURCE" "$GAME" >/dev/null

# A second --address is a mirror: with the first refusing connections the run is served by it;
# with both down the one failure names them both; a mirror without its final "/" is refused.
printf 'damaged' >"$GAME/data/empty.cfg"
update --address "http://127.0.0.1:9/" --address "$URL$SET/" --full-check --stall-limit 2
check [ "$status" -eq 0 ]
check [ "$(fetched)" = "data\\empty.cfg " ]
update --address "http://127.0.0.1:9/" --address "http://127.0.0.1:1/" --stall-limit 2
check [ "$status" -eq 1 ]
check grep -q "^headless-runner: update failed: files.xml: Couldn't connect to server.* Tried: http://127.0.0.1:9/, http://127.0.0.1:1/$" "$WORK/err.txt"
update --address "$URL$SET/" --address "$URL$SET"
check [ "$status" -eq 2 ]
check grep -qF 'headless-runner: --address must end with "/"' "$WORK/err.txt"

# 5. A file missing on the server: its message, and the run fails with code 1 and one line that
#    names the file.
printf 'changed again' >"$SOURCE/data/numbers.txt"
publish 300
rm "$WEBROOT/$SET/data/numbers.txt.bz2"
# Its pack too: the runner says it takes download.php, which has no stream for it.
mv "$WEBROOT/$SET/objects" "$WORK/objects.aside"
update --address "$URL$SET/"
mv "$WORK/objects.aside" "$WEBROOT/$SET/objects"
check [ "$status" -eq 1 ]
check grep -qF 'fetched through download.php' "$WORK/out.txt"
check grep -qF '[Unable to download...] data\numbers.txt' "$WORK/err.txt"
check grep -qF 'Path is case-sensitive - try to correct it.' "$WORK/err.txt"
check [ "$(grep -c '^headless-runner: update failed: data\\numbers.txt: ' "$WORK/err.txt")" -eq 1 ]
check [ "$(stored_timestamp "$GAME/system/data.dat")" = "200.0" ]

# 6. Bad arguments end with code 2 and their reason before any transfer; a server that cannot be
#    reached fails with code 1 and libcurl's reason.
while IFS='|' read -r reason args; do
  # shellcheck disable=SC2086 # the table's arguments are words
  update $args
  check [ "$status" -eq 2 ]
  check grep -qF "headless-runner: $reason" "$WORK/err.txt"
done <<TABLE
--address must end with "/"|--address $URL$SET
--address is required|
unknown or incomplete option --fast|--address $URL$SET/ --fast
--public-key is not a key|--address $URL$SET/ --public-key abc
--min-serial needs --public-key|--address $URL$SET/ --min-serial 5
--min-serial is not a release serial|--address $URL$SET/ --min-serial 5x
--stall-limit is not a number of seconds from 1 to 3600|--address $URL$SET/ --stall-limit 0
--stall-limit is not a number of seconds from 1 to 3600|--address $URL$SET/ --stall-limit 3601
TABLE
update --address "http://127.0.0.1:9/"
check [ "$status" -eq 1 ]
check grep -qF "headless-runner: update failed: files.xml: Couldn't connect to server" "$WORK/err.txt"
update --address "$URL$SET.nothing/"
check [ "$status" -eq 1 ]
check grep -qF "headless-runner: update failed: files.xml is no update list (HTTP 404)" "$WORK/err.txt"

# 7. A signed list: a runner that holds the publisher's key installs from it, reading
#    files.xml.sig beside the list; without the signature it installs nothing.
KEY=$WORK/publisher.pem
PUBLIC=$(${EMULATOR:+$EMULATOR} "$PUBLISH" --new-key "$(native_path "$KEY")" | tr -d '\r')
${EMULATOR:+$EMULATOR} "$PUBLISH" "$(native_path "$SOURCE")" "$(native_path "$WEBROOT/$SET.signed")" \
  --sign-key "$(native_path "$KEY")" --timestamp 400 --quiet
rm -rf "$GAME" && mkdir -p "$GAME"
# A floor above the list's serial: the empty folder takes nothing, not even a serial to keep.
SERIAL=$(grep -o '<files serial="[0-9]*"' "$WEBROOT/$SET.signed/files.xml" | tr -dc '0-9')
check [ -n "$SERIAL" ]
update --address "$URL$SET.signed/" --public-key "$PUBLIC" --min-serial $((SERIAL + 1))
check [ "$status" -eq 3 ]
check grep -qF 'headless-runner: refused: The update list is older than the installed game.' "$WORK/err.txt"
check [ -z "$(ls -A "$GAME")" ]
update --address "$URL$SET.signed/" --public-key "$PUBLIC" --min-serial "$SERIAL"
check [ "$status" -eq 0 ]
check grep -q 'Download complete, You may start the game' "$WORK/out.txt"
check diff -r --exclude=data.dat --exclude=serial.dat "$SOURCE" "$GAME" >/dev/null
# The release it accepted is kept beside data.dat: 8 bytes of serial, 32 of the list's SHA-256.
check [ "$(stat -c %s "$GAME/system/serial.dat")" -eq 40 ]

# 8. --check-only: a good origin is fetched and proven whole, the folder untouched; a cut stream
#    is found and named. Neither writes into the folder.
EMPTY=$WORK/empty && mkdir -p "$EMPTY"
(cd "$EMPTY" && ${EMULATOR:+$EMULATOR} "$RUNNER" --game-exe 'system\game.exe' --address "$URL$SET.signed/" \
  --public-key "$PUBLIC" --check-only >"$WORK/out" 2>"$WORK/err") && status=0 || status=$?
check [ "$status" -eq 0 ]
check grep -qF 'Checked: every listed file was fetched and proven.' "$WORK/out"
check [ -z "$(ls -A "$EMPTY")" ]
cp "$WEBROOT/$SET.signed/data/maps/world.map.bz2" "$WORK/world.map.bz2"
head -c 1000 "$WORK/world.map.bz2" >"$WEBROOT/$SET.signed/data/maps/world.map.bz2"
mv "$WEBROOT/$SET.signed/objects" "$WORK/objects.aside"
before=$(cd "$GAME" && find . -type f -exec md5sum {} + | LC_ALL=C sort)
(cd "$GAME" && ${EMULATOR:+$EMULATOR} "$RUNNER" --game-exe 'system\game.exe' --address "$URL$SET.signed/" \
  --public-key "$PUBLIC" --check-only >"$WORK/out" 2>"$WORK/err") && status=0 || status=$?
tr -d '\r' <"$WORK/err" >"$WORK/err.txt"
check [ "$status" -eq 1 ]
check grep -qF 'headless-runner: check failed: data\maps\world.map: ' "$WORK/err.txt"
check [ "$(cd "$GAME" && find . -type f -exec md5sum {} + | LC_ALL=C sort)" = "$before" ]
cp "$WORK/world.map.bz2" "$WEBROOT/$SET.signed/data/maps/world.map.bz2"
mv "$WORK/objects.aside" "$WEBROOT/$SET.signed/objects"

# 9. Without its signature the signed list is refused: code 3 and the verifier's reason.
rm "$WEBROOT/$SET.signed/files.xml.sig"
rm -rf "$GAME" && mkdir -p "$GAME"
update --address "$URL$SET.signed/" --public-key "$PUBLIC"
check [ "$status" -eq 3 ]
check grep -qF 'headless-runner: refused: The update list is not signed by the publisher.' "$WORK/err.txt"
check [ ! -e "$GAME/system/data.dat" ]

rm -rf "${WEBROOT:?}/$SET" "${WEBROOT:?}/$SET.signed"
checks_end "headless runner end to end" "$WORK/out.txt" "$WORK/err.txt"
