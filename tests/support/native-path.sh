# Sourced by the end-to-end scripts. native_path PATH: the path as the programs under test take it.
# With EMULATOR set (Windows programs under Wine) that is drive Z:, which a Wine prefix maps to
# this system's root; worked out here rather than by winepath, which needs the prefix's server and
# printed nothing once while other tests started theirs.
native_path() {
  local path
  path=$(realpath -m -- "$1")
  if [ -n "${EMULATOR:-}" ]; then printf 'Z:%s\n' "${path//\//\\}"; else printf '%s\n' "$path"; fi
}
