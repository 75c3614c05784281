#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client (under Xvfb when there is no display).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running the client under xvfb-run."
  exec xvfb-run -a "$root/build/linux/runner/kelvra" "$@"
fi
exec "$root/build/linux/runner/kelvra" "$@"
