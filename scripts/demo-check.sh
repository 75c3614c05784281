#!/usr/bin/env bash
# Goes through the demo as a person would, without one (`run-client.sh --demo-check` runs it under
# xvfb-run): waits for the window, presses connect, waits until the tunnel service reports the
# tunnel connected and the window shows it, downloads the demo site's file in the client
# namespace and checks that it came through the tunnel (the extension's traffic totals grow by
# its size), saves a screenshot of the connected window while downloads run (time and speeds),
# and closes the client.
#
#   demo-check.sh DEMO_DIR NETEXTCTL FRAMEBUFFER SCREENSHOT [--user USER] -- CLIENT [ARGS...]
#
# FRAMEBUFFER is the Xvfb screen file (`-fbdir`); SCREENSHOT may be empty (no screenshot kept).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
demo_env="$here/../tests/e2e/demo_env.sh"

demo_dir=$1
netextctl=$2
framebuffer=$3
screenshot=$4
shift 4
user_option=()
if [ "${1:-}" = --user ]; then
  user_option=(--user "$2")
  shift 2
fi
[ "${1:-}" = -- ] && shift
# shellcheck disable=SC1091
source "$demo_dir/env"

client_log="$demo_dir/logs/client.log"
say() { echo "demo-check: $*"; }
fail() {
  echo "demo-check: FAILED: $*" >&2
  echo "--- the client's last lines" >&2
  tail -n 30 "$client_log" >&2 || true
  echo "--- the tunnel service's last lines" >&2
  tail -n 30 "$KELVRA_DEMO_NETEXTD_LOG" >&2 || true
  exit 1
}

bash "$demo_env" run "$demo_dir" "${user_option[@]}" -- env KELVRA_LOG_STDERR=1 QT_QPA_PLATFORM=xcb "$@" >"$client_log" 2>&1 &
client_pid=$!
stop_client() {
  kill -TERM "$client_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
}
trap stop_client EXIT

status() { "$netextctl" --socket "$KELVRA_NETEXT_SOCKET" status 2>/dev/null || true; }
received_bytes() { status | sed -n 's/^  traffic: [0-9]* bytes sent, \([0-9]*\) bytes received$/\1/p' | head -n 1; }

# The window, placed at the screen's corner so that its controls are where the screenshot shows
# them.
window=$(timeout 180 xdotool search --sync --onlyvisible --name '^Kelvra' 2>/dev/null) ||
  fail "the window did not open"
window=${window%%$'\n'*}
[ -n "$window" ] || fail "the window did not open"
xdotool windowmove --sync "$window" 0 0 2>/dev/null || true
eval "$(xdotool getwindowgeometry --shell "$window")"
say "window $WIDTH x $HEIGHT at $X,$Y"

# The start-up (device registration, profiles) is done once the backend answered the profiles.
for _ in $(seq 300); do
  grep -q 'profiles' "$demo_dir/logs/servers.log" 2>/dev/null && break
  sleep 0.1
done
sleep 1

# The connect control sits in the middle of the home screen's body, above its words.
click_x=$((X + WIDTH / 2))
click_y=$((Y + HEIGHT * 42 / 100))
say "pressing connect at $click_x,$click_y"
xdotool mousemove --sync "$click_x" "$click_y" click 1

# Before the first connection the VPN disclosure comes up from the bottom of the window: scroll it
# to its end and accept it, as a person would. Its "I understand" button then sits 122 pixels
# above the window's bottom edge; where the disclosure was accepted before, that spot is empty.
sleep 1.5
xdotool mousemove --sync "$click_x" "$((Y + HEIGHT * 60 / 100))"
for _ in $(seq 10); do xdotool click 5; done
sleep 0.5
say "accepting the disclosure at $click_x,$((Y + HEIGHT - 122))"
xdotool mousemove --sync "$click_x" "$((Y + HEIGHT - 122))" click 1

connected=0
for _ in $(seq 900); do
  if status | grep ' connected$' >/dev/null; then
    connected=1
    break
  fi
  sleep 0.1
done
[ "$connected" = 1 ] || fail "the tunnel did not come up: $(status | tr '\n' ' ')"
status
# The pointer out of the window, so that screenshots show the window alone.
xdotool mousemove "$((X + WIDTH + 40))" "$((Y + HEIGHT / 5))"

# The colour at the connect control's middle, as "R G B" from the screen.
control_colour() {
  xwdtopnm "$framebuffer" 2>/dev/null | pamcut -left "$((click_x - 60))" -top "$click_y" -width 1 -height 1 |
    pnmtoplainpnm | tail -n +4 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}
# The window shows connected once the post-connect check has passed: the control turns from the
# connecting screen's near-white to the connected state's full colour.
shown=0
for _ in $(seq 120); do
  read -r red green blue <<<"$(control_colour)"
  if [ -n "${blue:-}" ] && [ "$blue" -gt 150 ] && [ "$green" -lt 100 ]; then
    shown=1
    break
  fi
  sleep 0.5
done
[ "$shown" = 1 ] || fail "the window did not show connected (control colour $(control_colour))"
say "the window shows connected"

before=$(received_bytes)
[ -n "$before" ] || fail "the tunnel service reports no traffic totals"
say "downloading $KELVRA_DEMO_BLOB_URL in the client namespace"
bash "$demo_env" run "$demo_dir" -- curl -sS --max-time 60 -o "$demo_dir/downloaded" "$KELVRA_DEMO_BLOB_URL" ||
  fail "the download failed"
[ "$(sha256sum <"$demo_dir/downloaded" | cut -d' ' -f1)" = "$(cat "$KELVRA_DEMO_BLOB_SHA256")" ] ||
  fail "the download arrived damaged"
size=$(stat -c %s "$demo_dir/downloaded")
after=$(received_bytes)
[ -n "$after" ] && [ $((after - before)) -ge "$size" ] ||
  fail "the download did not come through the tunnel (received $before, then $after bytes; file $size bytes)"
say "the download came through the tunnel ($((after - before)) bytes received by the extension)"
bash "$demo_env" run "$demo_dir" -- curl -sS --max-time 20 "$KELVRA_DEMO_WEB_URL" | grep 'It works' >/dev/null ||
  fail "the demo web page did not load"
say "the demo web page loads through the tunnel"

if [ -n "$screenshot" ]; then
  # The speeds are measured second by second: a few seconds of steady downloads give them a
  # figure to show.
  bash "$demo_env" run "$demo_dir" -- sh -c \
    'end=$(($(date +%s) + 6)); while [ "$(date +%s)" -lt "$end" ]; do curl -sS -o /dev/null "$1"; sleep 0.2; done' \
    downloads "$KELVRA_DEMO_BLOB_URL" &
  downloads_pid=$!
  sleep 4
  xwdtopnm "$framebuffer" 2>/dev/null | pamcut -left "$X" -top "$Y" -width "$WIDTH" -height "$HEIGHT" |
    pnmtopng >"$screenshot"
  wait "$downloads_pid" || true
  [ -s "$screenshot" ] || fail "no screenshot"
  say "screenshot: $screenshot"
fi
say "passed"
