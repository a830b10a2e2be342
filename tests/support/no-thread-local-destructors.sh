#!/usr/bin/env bash
# Fails when a Windows program of the build registers a thread_local destructor. With mingw-w64's
# emulated TLS such a destructor may run on storage already freed when its thread ends: a heap
# corruption that crashes now and then. Usage: no-thread-local-destructors.sh NM BUILD_FOLDER
set -euo pipefail
nm=$1
build=$2
found=0
checked=0
while IFS= read -r -d '' exe; do
  symbols=$("$nm" -g "$exe" 2>/dev/null || true)
  [ -n "$symbols" ] || continue  # a stripped copy (the tests' packed launchers): its original is checked
  checked=$((checked + 1))
  if grep -q ' T __cxa_thread_atexit$' <<<"$symbols"; then
    echo "registers a thread_local destructor: ${exe#"$build"/}"
    found=1
  fi
# Wine prefixes (the shared one, the end-to-end and HTTPS ones) hold Wine's own programs.
done < <(find "$build" -name '*wineprefix*' -prune -o -name '*.exe' -type f -print0)
[ "$checked" -gt 0 ] || { echo "no programs found in $build"; exit 1; }
[ "$found" -eq 0 ] || { echo "give each thread its own object instead of a thread_local with a destructor"; exit 1; }
echo "$checked programs, none registers a thread_local destructor"
