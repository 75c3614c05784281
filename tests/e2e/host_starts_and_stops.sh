#!/usr/bin/env bash
# The host opens its window, loads the UI layer, and on SIGTERM or SIGINT runs its clean-up (the
# VPN bridge clears the system proxy settings and stops its in-process cores), then ends by that
# signal.
set -u
host="$1"
export QT_QPA_PLATFORM=offscreen KELVRA_LOG_STDERR=1
export XDG_CONFIG_HOME="$(mktemp -d)" XDG_STATE_HOME="$(mktemp -d)" XDG_RUNTIME_DIR="$(mktemp -d)"
chmod 700 "$XDG_RUNTIME_DIR"
log="$(mktemp)"
trap 'rm -rf "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$log"' EXIT

passed=0
failed=0
run_once() {
  local signal="$1" number="$2"
  : >"$log"
  "$host" 2>"$log" &
  local pid=$!
  # Give it time to load the UI layer; fail early if it died on its own.
  for _ in $(seq 1 40); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      echo "the host exited by itself with status $?"
      failed=$((failed + 1))
      return
    fi
    sleep 0.05
  done
  kill "-$signal" "$pid"
  for _ in $(seq 1 200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      local status=$?
      if [ "$status" -ne $((128 + number)) ]; then
        echo "SIG$signal: the host exited with status $status, not by the signal"
        failed=$((failed + 1))
      elif ! grep -q "Termination signal — cleaning up proxy settings" "$log"; then
        echo "SIG$signal: the host ended without its clean-up"
        failed=$((failed + 1))
      else
        passed=$((passed + 1))
      fi
      return
    fi
    sleep 0.05
  done
  kill -KILL "$pid"
  echo "SIG$signal: the host did not exit within 10 s"
  failed=$((failed + 1))
}

run_once TERM 15
run_once INT 2
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
