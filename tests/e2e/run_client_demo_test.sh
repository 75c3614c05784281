#!/usr/bin/env bash
# The run command's demo, from outside, as root:
#  1. `run-client.sh --demo-check`: the demo comes up, the real window opens under Xvfb, connect
#     is pressed, the tunnel comes up, the demo's file and web page arrive through it, the privacy
#     check run in the window passes and its speed check shows a speed; afterwards no namespace,
#     veth, process or file of the demo is left.
#  2. The interactive run interrupted (SIGINT, as Ctrl-C) while the window is open: the same,
#     nothing left.
#   run_client_demo_test.sh BUILD_DIR [SCREENSHOT]
# Exits 77 (skipped) when not root.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build_dir=$1
screenshot=${2:-}
[ -z "$screenshot" ] || mkdir -p "$(dirname "$screenshot")"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: needs root (network namespaces, the tunnel service)"
  exit 77
fi
# The window is a real one, on the X display the run command starts (CTest may ask Qt for
# offscreen windows).
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Every process a run started carries this mark in its environment (the runs get it, the test's
# own shell does not), so another test's service or window on this machine is never taken for a
# leftover.
mark="run-client-demo-$$"
marked_processes() {
  local environ pid
  for environ in $(grep -l -z -x "KELVRA_TEST_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    echo "process $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}

# What the run described by the output file $1 may leave: its namespaces, veths, processes and
# directory.
leftovers() {
  local dir namespace tag
  dir=$(sed -n 's/^demo_env: making \(.*\)$/\1/p' "$1" | head -n 1)
  namespace=$(sed -n 's/^demo_env: ready: client namespace \(kvdemo-[0-9]*\)-client.*/\1/p' "$1" | head -n 1)
  [ -n "$dir" ] && [ -e "$dir" ] && echo "directory $dir"
  if [ -n "$namespace" ]; then
    ip netns list | grep -o "^$namespace-[a-z]*" || true
    tag=${namespace#kvdemo-}
    ip -o link show 2>/dev/null | grep -o "kvd$tag[cf]" || true
  fi
  marked_processes
}

# Waits up to ten seconds for nothing to be left, then reports what is.
expect_nothing_left() {
  local left=""
  for _ in $(seq 100); do
    left=$(leftovers "$2")
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  fail "$1 left behind: $left"
}

output=$(mktemp)
trap 'rm -f "$output"' EXIT

echo "== the demo, connected from the window, non-interactive"
status=0
KELVRA_TEST_MARK=$mark KELVRA_BUILD_DIR="$build_dir" bash "$root/scripts/run-client.sh" --demo-check --no-build \
  ${screenshot:+--screenshot "$screenshot"} >"$output" 2>&1 || status=$?
cat "$output"
[ "$status" -eq 0 ] || fail "run-client.sh --demo-check exited with $status"
grep -q '^demo_env: making ' "$output" || fail "the demo did not say where it lives"
grep -q '^demo-check: the download came through the tunnel' "$output" || fail "no download through the tunnel"
grep -q '^demo-check: the demo web page loads through the tunnel' "$output" || fail "no web page through the tunnel"
grep -Eq '^  interface: ' "$output" || fail "netextctl status showed no interface"
grep -q '^demo-check: the privacy check passes' "$output" || fail "the privacy check did not pass in the window"
grep -q '^demo-check: the speed check measured' "$output" || fail "the speed check measured no speed in the window"
if [ -n "$screenshot" ]; then
  [ -s "$screenshot" ] || fail "no screenshot at $screenshot"
fi
expect_nothing_left "the demo check" "$output"

echo "== the interactive demo, interrupted (Ctrl-C) while the window is open"
# A background job starts with SIGINT ignored; the terminal's Ctrl-C is what is tested.
KELVRA_TEST_MARK=$mark KELVRA_BUILD_DIR="$build_dir" env --default-signal=INT bash "$root/scripts/run-client.sh" --no-build >"$output" 2>&1 &
run_pid=$!
opened=0
# A loaded machine (CI runs the tests side by side) can take well over a minute to start it.
for _ in $(seq 1800); do
  if grep -q 'The demo is ready' "$output" && marked_processes | grep '/linux/runner/kelvra' >/dev/null; then
    opened=1
    break
  fi
  sleep 0.1
done
[ "$opened" = 1 ] || fail "the interactive demo did not open its window: $(tail -n 20 "$output")"
sleep 1
kill -INT "$run_pid"
for _ in $(seq 300); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$run_pid" 2>/dev/null; then
  fail "run-client.sh did not end after SIGINT"
  kill -KILL "$run_pid" 2>/dev/null || true
fi
wait "$run_pid" 2>/dev/null || true
cat "$output"
expect_nothing_left "the interrupted demo" "$output"

[ "$failures" -eq 0 ] || exit 1
echo "PASSED"
