#!/usr/bin/env bash
# The connect-time benchmark on the whole chain, as root, in a demo environment of its own:
#
#   sudo tests/e2e/bench_connect_time.sh BUILD [runs]
#
# (build first: cmake --build BUILD --target connect_time_bench). Prints the machine's load before
# and after, and min/median/max of the times from the toggle to "connected" and to the first byte
# through the tunnel.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: bench_connect_time.sh BUILD [runs]}" && pwd)"
runs="${2:-5}"
mapfile -t options <"$build/tests/e2e/demo_env_options.txt"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
bash "$here/demo_env.sh" with "${options[@]}" -- "$build/tests/e2e/connect_time_bench" "$runs"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
