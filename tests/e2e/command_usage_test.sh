#!/usr/bin/env bash
# The programs' command lines: help is printed (and nothing else happens), a mistyped command
# gets the usage without the tunnel service being asked anything.
#   command_usage_test.sh KELVRA NETEXTD NETEXTCTL
set -uo pipefail
kelvra=$1
netextd=$2
netextctl=$3
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# expect STATUS STREAM TEXT -- COMMAND...: COMMAND exits with STATUS and STREAM (out or err) holds
# TEXT; neither stream mentions the tunnel service being unreachable.
expect() {
  local status=$1 stream=$2 text=$3
  shift 4
  local got=0
  timeout 20 "$@" >"$out" 2>"$err" || got=$?
  [ "$got" -eq "$status" ] || fail "$* exited with $got, not $status: $(cat "$out" "$err")"
  grep -F -- "$text" "${!stream}" >/dev/null || fail "$* printed no \"$text\" on standard $stream: $(cat "$out" "$err")"
  if grep -i 'cannot reach' "$out" "$err" >/dev/null; then fail "$* contacted the tunnel service"; fi
}

# No service listens on this socket: a command that asked it would say it cannot reach it.
socket=/nonexistent/netextd-usage-test.sock
for help in -h --help; do
  expect 0 out "usage: netextctl" -- "$netextctl" "$help"
  expect 0 out "usage: netextctl" -- "$netextctl" --socket "$socket" "$help"
  expect 0 out "usage: netextd" -- "$netextd" "$help"
  # No display at all: a window would fail to open.
  expect 0 out "usage: kelvra" -- env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$kelvra" "$help"
done
expect 2 err "usage: netextctl" -- "$netextctl" --socket "$socket" stauts
expect 2 err "usage: netextctl" -- "$netextctl" --socket "$socket" approve
expect 2 err "usage: netextctl" -- "$netextctl" --socket "$socket" status extra
expect 2 err "usage: netextctl" -- "$netextctl" --socket "$socket"
expect 2 err "usage: netextd" -- "$netextd" --bogus
# A well-formed command does ask the service.
got=0
"$netextctl" --socket "$socket" status >"$out" 2>"$err" || got=$?
[ "$got" -eq 1 ] && grep 'cannot reach the tunnel service' "$err" >/dev/null ||
  fail "netextctl status with no service: exit $got, $(cat "$err")"

[ "$failures" -eq 0 ] || exit 1
echo PASSED
