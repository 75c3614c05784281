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
# Root works from its own /, never from the caller's directory (the loader and relative names
# read the current directory); relative paths given here are the caller's.
for name in demo_dir netextctl framebuffer screenshot; do
  case "${!name}" in /* | "") ;; *) printf -v "$name" '%s' "$PWD/${!name}" ;; esac
done
cd /
# The environment's record, read as data: KEY=value lines, never run.
while IFS= read -r line; do
  [[ "$line" =~ ^(KELVRA_[A-Z0-9_]+)=(.*)$ ]] && export "${BASH_REMATCH[1]}=${BASH_REMATCH[2]}"
done <"$demo_dir/env"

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

# Turns the mouse wheel down ten notches at a point of the screen (a page or sheet to its end).
scroll_to_end_at() {
  xdotool mousemove --sync "$1" "$2"
  for _ in $(seq 10); do xdotool click 5; done
  sleep 0.5
}

# The connect control sits in the middle of the home screen's body, above its words.
click_x=$((X + WIDTH / 2))
click_y=$((Y + HEIGHT * 42 / 100))
say "pressing connect at $click_x,$click_y"
xdotool mousemove --sync "$click_x" "$click_y" click 1

# Before the first connection the VPN disclosure comes up from the bottom of the window: scroll it
# to its end and accept it, as a person would. Its "I understand" button then sits 122 pixels
# above the window's bottom edge; where the disclosure was accepted before, that spot is empty.
sleep 1.5
scroll_to_end_at "$click_x" "$((Y + HEIGHT * 60 / 100))"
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
# --- The privacy check and the speed check, run in the window and read off it -----------------
# The window is read as a person reads it: its pixels, through OCR (tesseract), which also finds
# the texts to click.
ocr_image="$demo_dir/ocr.pnm"
# One thread: several OCR threads on a busy machine take minutes for what one does in seconds.
export OMP_THREAD_LIMIT=1
ocr_scale=2
# The window, scaled up, and its brightest pixels alone (so that white text on a coloured button
# reads as text too).
capture_window() {
  xwdtopnm "$framebuffer" 2>/dev/null | pamcut -left "$X" -top "$Y" -width "$WIDTH" -height "$HEIGHT" |
    pnmscale "$ocr_scale" >"$ocr_image"
  ppmtopgm "$ocr_image" | pgmtopbm -threshold -value 0.85 >"$ocr_image.bright.pbm"
}
window_text() {
  capture_window
  tesseract "$ocr_image" stdout 2>/dev/null | tr -s ' \n' '  '
}
# Where the window shows PHRASE (its words in one line, as OCR reads them; a word ending in "*"
# matches by its start): "x y" in the window.
text_position() {
  capture_window
  {
    tesseract "$ocr_image" stdout tsv
    tesseract "$ocr_image.bright.pbm" stdout tsv
    # Sparse text: a lone button label that the page's layout hides from the passes above.
    tesseract "$ocr_image.bright.pbm" stdout --psm 12 tsv
  } 2>/dev/null |
    awk -F'\t' -v phrase="$1" -v scale="$ocr_scale" '
    BEGIN { n = split(phrase, want, " ") }
    $1 == "level" { last = "" }
    $1 == 5 && !done {
      line = $3 "." $4 "." $5
      if (line != last) { count = 0; last = line }
      count++; word[count] = $12; x[count] = $7 + $9 / 2; y[count] = $8 + $10 / 2
      if (count >= n) {
        found = 1
        for (i = 1; i <= n; i++) {
          w = want[i]
          if (w ~ /[*]$/) { if (index(word[count - n + i], substr(w, 1, length(w) - 1)) != 1) found = 0 }
          else if (word[count - n + i] != w) found = 0
        }
        if (found) { printf "%d %d\n", x[count - n + 1] / scale, y[count - n + 1] / scale; done = 1 }
      }
    }'
}
# Clicks PHRASE $2 times (default once), waiting up to ten seconds for it to show.
click_text() {
  local point="" times=${2:-1}
  for _ in $(seq 10); do
    point=$(text_position "$1")
    [ -n "$point" ] && break
    sleep 1
  done
  [ -n "$point" ] || return 1
  xdotool mousemove --sync "$((X + ${point% *}))" "$((Y + ${point#* }))"
  for _ in $(seq "$times"); do
    xdotool click 1
    sleep 0.15
  done
  sleep 0.8
}
# Waits up to $2 seconds for the window to show text matching $1 (extended regex); prints the
# window's text.
wait_for_text() {
  local text=""
  for _ in $(seq "$2"); do
    text=$(window_text)
    if grep -Eq "$1" <<<"$text"; then
      echo "$text"
      return 0
    fi
    sleep 1
  done
  echo "$text"
  return 1
}
# The screenshot beside FILE: FILE-NAME.png.
side_screenshot() {
  [ -n "$screenshot" ] || return 0
  # The pointer out of the window, so that the screenshot shows the window alone.
  xdotool mousemove "$((X + WIDTH + 40))" "$((Y + HEIGHT / 5))"
  sleep 0.3
  xwdtopnm "$framebuffer" 2>/dev/null | pamcut -left "$X" -top "$Y" -width "$WIDTH" -height "$HEIGHT" |
    pnmtopng >"${screenshot%.png}-$1.png"
  say "screenshot: ${screenshot%.png}-$1.png"
}
verdicts='did not leave the device|Nothing got out|Leak|Both families|could not finish'

say "running the privacy check from the settings screen"
click_text "Settings" || fail "no Settings tab: $(window_text)"
click_text "Privacy check" || fail "no privacy check on the settings screen: $(window_text)"
click_text "Run the check" || fail "no Run the check button: $(window_text)"
verdict=$(wait_for_text "$verdicts" 40) || fail "the privacy check showed no verdict: $verdict"
side_screenshot privacy-check
grep -q 'did not leave the device' <<<"$verdict" || fail "the privacy check did not pass: $verdict"
say "the privacy check passes: $(grep -m1 -o 'IPv6 did not leave the device[^.]*' <<<"$verdict")"

say "running the exit-address check and the speed check from the diagnostics screen"
# Back to the settings screen (the back arrow at the page's top left), then five taps on the
# version line open the diagnostics.
xdotool mousemove --sync "$((X + 40))" "$((Y + 40))" click 1
sleep 1
scroll_to_end_at "$((X + WIDTH / 2))" "$((Y + HEIGHT / 2))"
click_text "Kelvra 1.*" 5 || fail "no version line on the settings screen: $(window_text)"
click_text "Check for an IPv6 leak" || fail "the diagnostics screen did not open: $(window_text)"
verdict=$(wait_for_text "$verdicts" 40) || fail "the diagnostics' exit-address check showed no verdict: $verdict"
grep -q 'did not leave the device' <<<"$verdict" || fail "the diagnostics' exit-address check did not pass: $verdict"
say "the diagnostics' exit-address check passes"
# The exit-address result pushed the speed card down: to the page's end.
scroll_to_end_at "$((X + WIDTH / 2))" "$((Y + HEIGHT / 2))"
click_text "Measure" || fail "no Measure speed button: $(window_text)"
speed=$(wait_for_text 'Mbps|Could not measure' 80) || fail "the speed check showed no result: $speed"
side_screenshot speed-check
grep -Eq '[0-9.]+ ?Mbps' <<<"$speed" && ! grep -q 'Could not measure' <<<"$speed" ||
  fail "the speed check did not measure a speed: $speed"
say "the speed check measured $(grep -m1 -Eo '[0-9.]+ ?Mbps' <<<"$speed")"

say "passed"
