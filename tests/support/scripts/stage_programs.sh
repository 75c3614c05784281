#!/usr/bin/env bash
# Copies programs of the build tree, with the build tree's libraries they load, into a new
# root-owned directory that every user can reach (each of its path components owned by root and
# writable by root only), keeping their layout under the build tree, so that the run paths
# ($ORIGIN/...) find the copied libraries. The tunnel service starts the extension as its
# unprivileged user, who may not be able to reach a build tree inside a private home directory,
# and a private /tmp hides a build tree under /tmp; the copy is reachable in both cases. As root:
#
#   stage_programs.sh BUILD_ROOT STAGE_DIR PROGRAM...
#
# A program that runs proxy engines finds their supervisor (kelvra-engine-supervisor) beside it:
# the build tree's supervisor, when built, is staged beside each program.
#
# STAGE_DIR must not exist; its parent must be owned by root and writable by nobody else (or be
# sticky, as /tmp and /var/tmp are). Prints the staged path of each PROGRAM, one a line.
set -euo pipefail

die() {
  echo "stage_programs: $*" >&2
  exit 1
}

[ $# -ge 3 ] || die "usage: stage_programs.sh BUILD_ROOT STAGE_DIR PROGRAM..."
[ "$(id -u)" -eq 0 ] || die "must run as root"
build_root="$(realpath -e "$1")"
stage="$2"
shift 2

# Every component of the stage's parent: root-owned, not writable by others unless sticky.
parent="$(realpath -e "$(dirname "$stage")")"
path="$parent"
while :; do
  read -r owner mode < <(stat -c '%u %a' "$path")
  [ "$owner" = 0 ] || die "$path is not owned by root"
  if (((8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0)); then
    die "$path is writable by others"
  fi
  [ "$path" != / ] || break
  path="$(dirname "$path")"
done
stage="$parent/$(basename "$stage")"
(umask 022 && mkdir "$stage") || die "cannot make $stage"
chmod 755 "$stage"

# Copies FILE (inside the build tree) to the same place under the stage, under the name it is
# loaded by (a library's link is copied as the file it names).
copy() {
  local file relative
  file="$(realpath -e "$(dirname "$1")")/$(basename "$1")"
  case "$file" in
    "$build_root"/*) relative="${file#"$build_root"/}" ;;
    *) die "$file lies outside the build tree $build_root" ;;
  esac
  (umask 022 && mkdir -p "$stage/$(dirname "$relative")")
  install -o root -g root -m 0755 "$file" "$stage/$relative"
  printf '%s\n' "$stage/$relative"
}

supervisor="$build_root/platform/xraycore/kelvra-engine-supervisor"
staged=()
for program in "$@"; do
  staged+=("$(copy "$program")")
  if [ -f "$supervisor" ]; then
    install -o root -g root -m 0755 "$supervisor" "$(dirname "${staged[-1]}")/kelvra-engine-supervisor"
  fi
  # The libraries it loads from the build tree (the system's own stay where they are).
  while read -r library; do
    case "$library" in
      "$build_root"/*) copy "$library" >/dev/null ;;
    esac
  done < <(ldd "$program" | sed -n 's/^[^=]*=> \(\/.*\) (0x[0-9a-f]*)$/\1/p')
done
printf '%s\n' "${staged[@]}"
