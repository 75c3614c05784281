#!/usr/bin/env bash
# No run path element of anything the build makes, stages or packages is empty or relative: the
# dynamic loader reads an empty element (or one like "lib") against the current directory, so a
# program root starts from a directory another user owns would load that user's libraries. Only
# absolute elements and ones relative to the program's own file ($ORIGIN) pass. Checked: every
# program and shared library in the build tree (the package's staging copies included), the
# copies tests/support/scripts/stage_programs.sh makes (as root), and the Debian package's files.
#
#   run_paths_test.sh BUILD_ROOT STAGE_PROGRAMS PROGRAM...    (KELVRA_DEB: the package, if built)
set -u
build_root="$(realpath -e "$1")"
stage_programs="$2"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
checked=0
with_runpath=0

# Checks the RUNPATH and RPATH of FILE when it is an ELF program or shared library.
check_file() {
  local file="$1" line list entry bad
  [ "$(head -c 4 "$file" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] || return 0
  checked=$((checked + 1))
  while IFS= read -r line; do
    list="${line#*[}"
    list="${list%]*}"
    with_runpath=$((with_runpath + 1))
    bad=""
    # Every element, the empty ones included (a trailing ':' makes one too).
    while :; do
      entry="${list%%:*}"
      case "$entry" in
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *) bad="$bad '$entry'" ;;
      esac
      [ "$list" != "${list#*:}" ] || break
      list="${list#*:}"
    done
    if [ -n "$bad" ]; then
      echo "FAILED: $file: run path [${line#*[} has the elements$(tr ' ' '\n' <<<"$bad" | sort -u | tr '\n' ' ')"
      failed=1
    fi
  done < <(readelf -d "$file" 2>/dev/null | grep -E '\((RUNPATH|RPATH)\)')
}

check_tree() {
  local file
  while IFS= read -r -d '' file; do
    check_file "$file"
  done < <(find "$1" -type f ! -name '*.o' ! -name '*.a' \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)
}

check_tree "$build_root"
echo "build tree: $checked files checked, $with_runpath run paths"
# The check reads run paths at all: the build's programs have them.
[ "$with_runpath" -gt 0 ] || { echo "FAILED: no run path found in the build tree"; failed=1; }

if [ "$(id -u)" -eq 0 ]; then
  checked=0
  bash "$stage_programs" "$build_root" "$work/stage" "$@" >/dev/null || { echo "FAILED: staging"; failed=1; }
  check_tree "$work/stage"
  echo "staged copies: $checked files checked"
  [ "$checked" -ge $# ] || { echo "FAILED: not every staged program was checked"; failed=1; }
else
  echo "staged copies: skipped (staging needs root)"
fi

if [ -n "${KELVRA_DEB:-}" ] && [ -f "$KELVRA_DEB" ]; then
  checked=0
  dpkg-deb -x "$KELVRA_DEB" "$work/package"
  check_tree "$work/package"
  echo "package: $checked files checked"
fi

[ "$failed" -eq 0 ] && echo "ok: no empty or relative run path element"
exit "$failed"
