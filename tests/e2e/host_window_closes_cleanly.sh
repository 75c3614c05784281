#!/usr/bin/env bash
# Run inside the demo environment's client namespace (demo_env.sh with ... -- this KELVRA): the
# host opens its window on an Xvfb of its own, talks to the demo's backend over TLS, and is then
# closed the way a window manager closes a window (WM_DELETE_WINDOW). It must end by itself with
# status 0 and print no Qt complaint about objects that outlived the application.
set -u
host="$1"
work="$(mktemp -d)"
xvfb_pid=""
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.05
done

# The real window on that display, whatever platform the caller chose for its own tests.
export QT_QPA_PLATFORM=xcb DISPLAY=":$display" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$host" 2>"$work/host.log" &
host_pid=$!

window=""
for _ in $(seq 600); do
  window=$(xdotool search --onlyvisible --name '^Kelvra' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
failed=0
if [ -z "$window" ]; then
  echo "FAIL: the window did not open"
  cat "$work/host.log"
  exit 1
fi
# The start-up registers the device and fetches the profiles over TLS meanwhile.
sleep 5
/usr/bin/python3 - "$window" <<'PY'
import sys
from Xlib import X, display, protocol
d = display.Display()
window = d.create_resource_object('window', int(sys.argv[1]))
protocols = d.intern_atom('WM_PROTOCOLS')
delete = d.intern_atom('WM_DELETE_WINDOW')
window.send_event(protocol.event.ClientMessage(window=window, client_type=protocols,
                                               data=(32, [delete, X.CurrentTime, 0, 0, 0])))
d.flush()
PY
status=""
for _ in $(seq 100); do
  if ! kill -0 "$host_pid" 2>/dev/null; then
    wait "$host_pid"
    status=$?
    host_pid=""
    break
  fi
  sleep 0.1
done
if [ -z "$status" ]; then
  echo "FAIL: the host did not end within 10 s of its window closing"
  failed=1
elif [ "$status" -ne 0 ]; then
  echo "FAIL: the host ended with status $status"
  failed=1
fi
if grep -E 'QObject::|QThread: Destroyed|QSocketNotifier|Segmentation' "$work/host.log"; then
  echo "FAIL: the host complained as it ended (above)"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; cat "$work/host.log"; }
exit "$failed"
