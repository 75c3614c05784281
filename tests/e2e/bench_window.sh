#!/usr/bin/env bash
# The window benchmark, as root, in a demo environment of its own:
#
#   sudo tests/e2e/bench_window.sh BUILD [--sessions N] [--starts N] [--window SECONDS] [--shots DIR]
#
# (build first: cmake --build BUILD --target kelvra netextd netextctl packet_tunnel_extension). Starts the real host
# under an Xvfb of its own in the demo's client namespace and prints min/median/max of: the cold
# start to the home screen settled; frames per second and CPU of the idle window, disconnected
# and connected; the host's RSS after start, after a connect and after visiting every screen.
# --shots DIR keeps screenshots of the screens it passed through. Needs Xvfb, xdotool, pnmtopng.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: bench_window.sh BUILD [options]}" && pwd)"
shift
mapfile -t options <"$build/tests/e2e/demo_env_options.txt"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
bash "$here/demo_env.sh" with "${options[@]}" -- \
  python3 "$here/bench_window.py" "$build" "$build/platform/netext/netextctl" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
