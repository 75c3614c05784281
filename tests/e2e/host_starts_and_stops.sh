#!/usr/bin/env bash
# The host opens its window, loads the UI layer, and exits cleanly (status 0) on SIGTERM.
set -u
host="$1"
export QT_QPA_PLATFORM=offscreen
export XDG_CONFIG_HOME="$(mktemp -d)" XDG_STATE_HOME="$(mktemp -d)" XDG_RUNTIME_DIR="$(mktemp -d)"
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"' EXIT

"$host" &
pid=$!
# Give it time to load the UI layer; fail early if it died on its own.
for _ in $(seq 1 40); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    echo "the host exited by itself with status $?"
    exit 1
  fi
  sleep 0.05
done
kill -TERM "$pid"
for _ in $(seq 1 200); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    if [ "$status" -ne 0 ]; then
      echo "the host exited with status $status after SIGTERM"
      exit 1
    fi
    echo "1 passed, 0 failed"
    exit 0
  fi
  sleep 0.05
done
kill -KILL "$pid"
echo "the host did not exit within 10 s of SIGTERM"
exit 1
