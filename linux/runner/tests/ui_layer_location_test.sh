#!/usr/bin/env bash
# The host loads the UI layer from beside its own file, never from the build tree it was built in:
# a copy of the host with its libraries, in the build tree's layout and in the installed one
# (bin/kelvra, lib/kelvra/), each holding a stand-in UI layer that writes the path it was loaded
# from, must load that copy's stand-in. Run as a desktop user runs the host (as root: an
# unprivileged user).
#
#   ui_layer_location_test.sh BUILD_ROOT HOST PLATFORM_LIBRARY APP_LIBRARY STAND_IN
set -u
build_root="$(realpath -e "$1")"
host="$2" platform_library="$3" app_library="$4" stand_in="$5"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

relative() { realpath -e --relative-to="$build_root" "$1"; }

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid 65534 --regid 65534 --clear-groups)
fi

# Runs the host at HOST_COPY and checks that it loaded EXPECTED (its stand-in UI layer).
check_loads() {
  local label="$1" host_copy="$2" expected="$3"
  local home="$work/home-$label"
  mkdir -p "$home/runtime"
  chmod 700 "$home" "$home/runtime"
  [ -z "${as_user[*]}" ] || chown -R 65534:65534 "$home"
  local marker="$home/loaded"
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_HOME="$home/config" \
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" QT_QPA_PLATFORM=offscreen \
    KELVRA_NETEXT_SOCKET="$home/no-service.sock" KELVRA_TEST_UI_LAYER_MARKER="$marker" \
    "${as_user[@]}" "$host_copy" >"$home/log" 2>&1 &
  local pid=$! loaded=""
  # Until the stand-in has spoken and the host ended, or another libkelvra_app.so is mapped.
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    # The path is the rest of a line from its first '/' (it may hold blanks).
    loaded=$(sed -n 's#^[^/]*\(/.*/libkelvra_app\.so\)$#\1#p' "/proc/$pid/maps" 2>/dev/null | sort -u | head -n 1)
    if [ -n "$loaded" ] && [ "$loaded" != "$expected" ]; then
      break
    fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [ -s "$marker" ]; then
    loaded=$(cat "$marker")
  fi
  if [ "$loaded" = "$expected" ]; then
    echo "ok: $label: the host loaded $expected"
  else
    fail "$label: the host loaded '${loaded:-nothing}', not $expected"
    tail -n 5 "$home/log"
  fi
}

# The build tree's layout, as a moved or copied tree has it; the original stays where it is.
tree="$work/copy of the build"
for file in "$host" "$platform_library" "$app_library"; do
  mkdir -p "$tree/$(dirname "$(relative "$file")")"
  cp "$file" "$tree/$(relative "$file")"
done
cp "$stand_in" "$tree/$(relative "$app_library")"
check_loads build-layout "$tree/$(relative "$host")" "$tree/$(relative "$app_library")"

# The installed layout.
prefix="$work/usr"
mkdir -p "$prefix/bin" "$prefix/lib/kelvra"
cp "$host" "$prefix/bin/kelvra"
cp "$platform_library" "$prefix/lib/kelvra/"
cp "$stand_in" "$prefix/lib/kelvra/libkelvra_app.so"
check_loads installed-layout "$prefix/bin/kelvra" "$prefix/lib/kelvra/libkelvra_app.so"

exit "$failed"
