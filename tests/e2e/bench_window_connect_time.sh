#!/usr/bin/env bash
# The connect-time benchmark as a person sees it, as root: the real window under Xvfb in demo
# environments of its own (tests/e2e/demo_env.sh), driven with xdotool; the time from the tap on
# the connect control to the window showing connected (read from the window's pixels), beside the
# time to the tunnel service reporting the tunnel connected:
#
#   sudo tests/e2e/bench_window_connect_time.sh BUILD [runs]
#
# (build first: the kelvra, netextd, netextctl and extension targets). Three cases: the first
# connect of a new client (the REALITY profile first, which the engine refuses), a reconnect in
# the same client (the WebSocket+TLS profile first), and the first connect with a first profile
# whose server never answers (--profiles blackholed-first). Prints the machine's load and
# min/median/max per case.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: bench_window_connect_time.sh BUILD [runs]}" && pwd)"
runs="${2:-5}"
mapfile -t options <"$build/tests/e2e/demo_env_options.txt"
client="$build/linux/runner/kelvra"
netextctl="$build/platform/netext/netextctl"
results="$(mktemp)"
demo_dir=""
screen_dir=""
cleanup() {
  [ -z "$demo_dir" ] || bash "$here/demo_env.sh" down "$demo_dir"
  [ -z "$screen_dir" ] || rm -rf "$screen_dir"
  rm -f "$results"
}
trap cleanup EXIT

bench() {
  local label="$1" reconnect="$2"
  shift 2
  # The demo's place is root's alone; the directory is made atomically there and `up` takes it
  # over while it is still empty.
  (umask 077 && mkdir -p /run/kelvra-demo)
  demo_dir="$(mktemp -d /run/kelvra-demo/bench.XXXXXX)"
  screen_dir="$(mktemp -d)"
  bash "$here/demo_env.sh" up "$demo_dir" "${options[@]}" "$@"
  xvfb-run -a -s "-screen 0 1280x900x24 -fbdir $screen_dir" \
    python3 "$here/window_connect_bench.py" "$demo_dir" "$netextctl" "$screen_dir/Xvfb_screen0" "$runs" "$label" \
    $reconnect -- "$client" >>"$results"
  bash "$here/demo_env.sh" down "$demo_dir"
  rmdir "$demo_dir" 2>/dev/null || true
  demo_dir=""
  rm -rf "$screen_dir"
  screen_dir=""
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
bench first --reconnect
bench blackholed-first "" --profiles blackholed-first
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
print(f"min / median / max over the runs, ms")
print(f"{'case':<18} {'tap to window CONNECTED':>26} {'tap to service connected':>26}")
for label in ("first", "reconnect", "blackholed-first"):
    window = sorted(float(r[1]) for r in rows if r[0] == label)
    service = sorted(float(r[2]) for r in rows if r[0] == label)
    if not window:
        continue
    fmt = lambda v: f"{min(v):.0f} / {statistics.median(v):.0f} / {max(v):.0f}"
    print(f"{label:<18} {fmt(window):>26} {fmt(service):>26}   ({len(window)} runs)")
PY
