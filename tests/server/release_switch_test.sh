#!/usr/bin/env bash
# The operators' publishing order against nginx, as scripts/update-server runs server/nginx.conf,
# with releases in folders of their own behind "current" and "staging" links:
#   the next release, staged, is proven through the staging address by the headless runner's
#   --check-only and publish --verify, is never cached there, and a damaged one is found;
#   switching the link serves the new release at once, files and download.php alike;
#   switching it back is refused by launchers that hold the key; publishing the old content again
#   as a new release rolls back, and a file that only the bad release had stays on the disk.
#
#   release_switch_test.sh RUNNER PUBLISH UPDATE_SERVER
set -euo pipefail
RUNNER=$1
PUBLISH=$2
UPDATE_SERVER=$3

WORK=$(mktemp -d "${TMPDIR:-/tmp}/release-switch.XXXXXX")
trap 'bash "$UPDATE_SERVER" stop "$WORK/state" >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
source "$(dirname "$0")/../support/checks.sh"

SOURCE=$WORK/source
OUT=$WORK/out
SITE=$WORK/site
GAME=$WORK/game
mkdir -p "$SOURCE/data" "$SITE/releases" "$GAME"
"$PUBLISH" --new-key "$WORK/key.pem" >"$WORK/public.txt"
PUBLIC=$(cat "$WORK/public.txt")

# Publishes the source into OUT and copies it as release N of the site.
release() {
  "$PUBLISH" "$SOURCE" "$OUT" --sign-key "$WORK/key.pem" --quiet >/dev/null
  mkdir -p "$SITE/releases/$1"
  cp -a "$OUT" "$SITE/releases/$1/game"
}
switch() { ln -sfn "releases/$1" "$SITE/$2.new" && mv -T "$SITE/$2.new" "$SITE/$2"; }
# Runs the runner in the game folder; exit code to $status, both outputs to $WORK/said.
run() {
  set +e
  (cd "$GAME" && "$RUNNER" --game-exe game.exe --public-key "$PUBLIC" "$@" >"$WORK/said" 2>&1)
  status=$?
  set -e
}
snapshot() { (cd "$GAME" && find . -type f -exec md5sum {} + | LC_ALL=C sort); }

printf 'release one' >"$SOURCE/data/a.txt"
printf 'MZ game' >"$SOURCE/game.exe"
release 1
switch 1 current
URL=$(bash "$UPDATE_SERVER" start --nginx "$SITE/current" "$WORK/state")
run --address "${URL}game/"
check [ "$status" -eq 0 ]
check [ "$(cat "$GAME/data/a.txt")" = "release one" ]

# Release 2, staged: proven through the staging address before the switch, never cached there.
printf 'release two' >"$SOURCE/data/a.txt"
printf 'only in release two' >"$SOURCE/data/extra.txt"
release 2
switch 2 staging
before=$(snapshot)
run --address "${URL}staging/game/" --check-only
check [ "$status" -eq 0 ]
check [ "$(snapshot)" = "$before" ]
check grep -qi '^cache-control: no-store' <(curl -sI "${URL}staging/game/files.xml")
check "$PUBLISH" --verify "$SITE/releases/2/game" --public-key "$PUBLIC" --quiet
# A stream damaged on the way to the host is found at both checks, before any player sees it:
# its path-named copy and its bytes in the pack that the staging address serves too.
R2=$SITE/releases/2/game
entry=$(grep -F 'path="data\a.txt"' "$R2/files.xml")
pack=$(sed -n 's/.* pack="\([0-9a-f]*\)".*/\1/p' <<<"$entry")
offset=$(sed -n 's/.* offset="\([0-9]*\)".*/\1/p' <<<"$entry")
size=$(sed -n 's/.* size="\([0-9]*\)".*/\1/p' <<<"$entry")
check [ -n "$pack" ]
PACK=$R2/objects/${pack:0:2}/$pack.pack
cp "$R2/data/a.txt.bz2" "$WORK/a.txt.bz2"
cp "$PACK" "$WORK/pack"
printf 'BZh9 damaged' >"$R2/data/a.txt.bz2"
head -c "$size" /dev/zero | dd of="$PACK" bs=1 seek="$offset" conv=notrunc status=none
run --address "${URL}staging/game/" --check-only
check [ "$status" -eq 1 ]
check grep -qF 'headless-runner: check failed: data\a.txt' "$WORK/said"
set +e; "$PUBLISH" --verify "$R2" --public-key "$PUBLIC" --quiet 2>"$WORK/verify"; verified=$?; set -e
check [ "$verified" -eq 1 ]
check grep -qF 'data\a.txt: its .bz2 has' "$WORK/verify"
cp "$WORK/a.txt.bz2" "$R2/data/a.txt.bz2"
cp "$WORK/pack" "$PACK"

# The switch: the live address serves release 2 at once, its small files through download.php.
switch 2 current
run --address "${URL}game/"
check [ "$status" -eq 0 ]
check [ "$(cat "$GAME/data/a.txt")" = "release two" ]
check [ "$(cat "$GAME/data/extra.txt")" = "only in release two" ]

# Switching back is a replay of an older list to a launcher that holds the key: refused.
switch 1 current
run --address "${URL}game/"
check [ "$status" -eq 3 ]
check grep -qF 'headless-runner: refused: The update list is older than the installed game.' "$WORK/said"
check [ "$(cat "$GAME/data/a.txt")" = "release two" ]

# Rolling back: release 1's content published again, as release 3.
printf 'release one' >"$SOURCE/data/a.txt"
rm "$SOURCE/data/extra.txt"
release 3
switch 3 current
run --address "${URL}game/"
check [ "$status" -eq 0 ]
check [ "$(cat "$GAME/data/a.txt")" = "release one" ]
# The launcher deletes nothing that the list does not name.
check [ -f "$GAME/data/extra.txt" ]

checks_end "release switch" "$WORK/said"
