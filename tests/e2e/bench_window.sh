#!/usr/bin/env bash
# The window benchmark, as root, in a demo environment of its own:
#
#   sudo tests/e2e/bench_window.sh BUILD [--sessions N] [--starts N] [--window SECONDS] [--shots DIR]
#                                        [--nice LEVEL]
#
# (build first: cmake --build BUILD --target kelvra kelvra_app netextd netextctl
# com.kelvravpn.app.XrayTunnel). Starts the real host under an Xvfb of its own in the demo's
# client namespace and prints min/median/max of: the cold start to the home screen settled (and
# the host's CPU time until then); frames per second and CPU of the idle window, disconnected and
# connected; the host's RSS after start, after a connect and after visiting every screen.
# --shots DIR keeps screenshots of the screens it passed through; --nice LEVEL runs the host and
# its X server at that nice level. Needs Xvfb, xdotool, pnmtopng.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: bench_window.sh BUILD [options]}" && pwd)"
shift
# The harness runs the benchmark from /: a relative --shots DIR is the caller's.
args=()
while [ $# -gt 0 ]; do
  args+=("$1")
  if [ "$1" = --shots ] && [ $# -gt 1 ]; then
    case "$2" in /*) args+=("$2") ;; *) args+=("$PWD/$2") ;; esac
    shift
  fi
  shift
done
set -- "${args[@]}"
mapfile -t options <"$build/tests/e2e/demo_env_options.txt"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
bash "$here/demo_env.sh" with "${options[@]}" -- \
  python3 "$here/bench_window.py" "$build" "$build/platform/netext/netextctl" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
