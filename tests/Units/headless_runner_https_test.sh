#!/usr/bin/env bash
# The headless runner over HTTPS, against nginx with the test CA's certificate
# (tests/support/https-server), in the build's own form (Windows under Wine):
#   with --ca-file naming the test CA an empty folder is brought up to date;
#   without it (the system's store; natively) and against a server of an expired certificate, the run ends
#   with the launcher's message, naming the address and libcurl's reason, and writes nothing;
#   a --ca-file that holds no certificate is a usage error.
#
#   headless_runner_https_test.sh RUNNER PUBLISH [EMULATOR]
set -euo pipefail
RUNNER=$1
PUBLISH=$2
EMULATOR=${3:-}
STATE=${VELKARION_UPDATE_SERVER:?needs the HTTPS update server fixture}
URL=$(cat "$STATE/url")
WEBROOT=$(cat "$STATE/webroot")
EXPIRED_URL=$(cat "$STATE/cases/expired.url")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/runner-https.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
SET=runner-https.$$
SOURCE=$WORK/source
GAME=$WORK/game

source "$(dirname "$0")/../support/checks.sh"
source "$(dirname "$0")/../support/native-path.sh"
source "$(dirname "$0")/runner-update.sh"
empty_game() { rm -rf "$GAME" && mkdir -p "$GAME"; }
nothing_written() { [ -z "$(ls -A "$GAME")" ]; }

mkdir -p "$SOURCE/system" "$SOURCE/data"
printf 'MZ fake game program' >"$SOURCE/system/game.exe"
seq 1 20000 >"$SOURCE/data/numbers.txt"
${EMULATOR:+$EMULATOR} "$PUBLISH" "$(native_path "$SOURCE")" "$(native_path "$WEBROOT/$SET")" --timestamp 100 --quiet
CA=$(native_path "$STATE/tls/ca.pem")

# 1. Trusted through the CA given.
empty_game
update --address "$URL$SET/" --ca-file "$CA"
check [ "$status" -eq 0 ]
check grep -q 'Download complete, You may start the game' "$WORK/out.txt"
check diff -r --exclude=data.dat "$SOURCE" "$GAME" >/dev/null

# 2. The system's store does not hold the test CA (not under Wine, whose Schannel accepts any
#    certificate when no CAs are given); 3. an expired certificate of the CA given.
refused=("expired $EXPIRED_URL")
if [ -z "$EMULATOR" ]; then refused+=("system-store $URL"); fi
for case in "${refused[@]}"; do
  set -- $case
  empty_game
  if [ "$1" = system-store ]; then update --address "$2$SET/"; else update --address "$2$SET/" --ca-file "$CA"; fi
  check [ "$status" -eq 1 ]
  check grep -qF "[Unable to download...] No secure connection to $2$SET/" "$WORK/err.txt"
  check [ "$(grep -c '^headless-runner: update failed: files.xml: ' "$WORK/err.txt")" -eq 1 ]
  check grep -q 'Could not update files' "$WORK/out.txt"
  check nothing_written
done

# 4. A CA file that holds no certificate.
printf 'not a certificate' >"$WORK/not-a-ca.pem"
update --address "$URL$SET/" --ca-file "$(native_path "$WORK/not-a-ca.pem")"
check [ "$status" -eq 2 ]
check grep -qF -- '--ca-file cannot be read or holds no PEM certificate' "$WORK/err.txt"

rm -rf "${WEBROOT:?}/$SET"
checks_end "headless runner over https" "$WORK/out.txt" "$WORK/err.txt"
