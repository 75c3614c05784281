#!/usr/bin/env bash
# The demo environment comes up and goes away cleanly: inside it the backend answers over HTTPS
# with the demo CA trusted (a private server redeemed with the demo code becomes a private
# profile), the web site answers (its exit-address page and the speed-test download too, under
# the deployment's names), the tunnel service is there with the extension approved; outside it
# the demo CA is not trusted; afterwards no namespace, process or directory of it is left, also
# when the command inside fails, and also when the harness is killed with SIGKILL. Root runs
# nothing another user planted: directories and records made by others, where earlier versions
# looked for abandoned environments or in the demo's own place, are ignored. Another user can list
# no directory of the demo's and cannot write the tunnel service's private /tmp, which the
# extension's user can.
#   demo_env_test.sh DEMO_ENV_OPTIONS... (the options `with` takes)
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (network namespaces, the tunnel service)"
  exit 0
fi
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}
netextctl=netextctl
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = --netextd ]; then j=$((i + 1)); netextctl="$(dirname "${!j}")/netextctl"; fi
done

# An ordinary user plants an abandoned-looking environment (its owner process gone) whose record
# would run a command, where earlier versions looked (/var/tmp/kelvra-demo.*); and one in the
# demo's own place that the user owns. `up` must leave both alone and run neither record. A record
# that runs notes the harness that ran it (an older harness of another checkout may run it too).
ordinary=4243
marker_dir=$(mktemp -d)
marker="$marker_dir/planted-code-ran"
sh -c 'exit 0' &
dead_pid=$!
wait "$dead_pid"
plant() {
  as_ordinary sh -c '
    mkdir -p "$1" && printf "KELVRA_DEMO_OWNER=%s\nKELVRA_DEMO_CLIENT_NS=kvdemo-1-client\necho \"\$0\" >>%s\n" \
      "$2" "$3" >"$1/env" && echo "$2 planted" >"$1/pids"' plant "$1" "$dead_pid" "$marker"
}
chmod 755 "$marker_dir"
as_ordinary() { setpriv --reuid "$ordinary" --regid "$ordinary" --clear-groups "$@"; }
# Made and removed by that user: root never works on a name it chose in a world-writable place.
planted_tmp=$(as_ordinary mktemp -d /var/tmp/kelvra-demo.XXXXXX)
plant "$planted_tmp"
mkdir -p /run/kelvra-demo
planted_own=/run/kelvra-demo/planted$$
mkdir "$planted_own" && chown "$ordinary:$ordinary" "$planted_own" && plant "$planted_own"

inside=$(DEMO_TEST_NETEXTCTL="$netextctl" bash "$here/demo_env.sh" with "$@" -- sh -c '
  echo "dir=$KELVRA_DEMO_DIR client=$KELVRA_DEMO_CLIENT_NS far=$KELVRA_DEMO_FAR_NS"
  echo "backend=$(curl -sS -o /dev/null -w "%{http_code}" "https://$KELVRA_DEMO_API_HOST/health")"
  echo "web=$(curl -sS "$KELVRA_DEMO_WEB_URL" | grep -c "It works")"
  echo "service=$("$DEMO_TEST_NETEXTCTL" --socket "$KELVRA_NETEXT_SOCKET" extensions | grep -c "com.kelvravpn.app.XrayTunnel .* approved")"
  echo "speed=$(curl -sS -o /dev/null -w "%{size_download}" "https://speed.cloudflare.com/__down?bytes=1000000")"
  echo "trace=$(curl -sS "https://web.demo.test/cdn-cgi/trace" | sed -n "s/^ip=//p")"
  token=$(curl -sS -X POST "https://$KELVRA_DEMO_API_HOST/v1/devices" | python3 -c "import json,sys; print(json.load(sys.stdin)[\"token\"])")
  tag=$(curl -sS -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    -d "{\"code\":\"DEMO-1234\",\"label\":\"Test friend\"}" "https://$KELVRA_DEMO_API_HOST/v1/private/redeem" |
    python3 -c "import json,sys; print(json.load(sys.stdin)[\"tag\"])")
  echo "private=$(curl -sS -H "Authorization: Bearer $token" "https://$KELVRA_DEMO_API_HOST/v1/vpn/profiles" |
    python3 -c "import json,sys; print(sum(1 for p in json.load(sys.stdin)[\"profiles\"] if p.get(\"private\") and p[\"id\"] == sys.argv[1] and p[\"label\"] == \"Test friend\"))" "$tag")"
  echo "pids=$(cut -d" " -f1 "$KELVRA_DEMO_DIR/pids" | tr "\n" " ")"
  # What another user (and the extension'"'"'s) can do in the demo'"'"'s directories.
  as() { user=$1; shift; setpriv --reuid "$user" --regid "$(id -g "$user" 2>/dev/null || echo "$user")" --clear-groups "$@"; }
  can() { if as "$@" >/dev/null 2>&1; then echo yes; else echo no; fi; }
  echo "other_lists_dir=$(can 4243 ls "$KELVRA_DEMO_DIR")"
  echo "other_lists_tmp=$(can 4243 ls "$KELVRA_DEMO_DIR/tmp")"
  echo "other_writes_tmp=$(can 4243 mktemp -d "$KELVRA_DEMO_DIR/tmp/planted.XXXXXX")"
  echo "other_reaches_socket=$(can 4243 test -S "$KELVRA_NETEXT_SOCKET")"
  echo "extension_writes_tmp=$(can "$KELVRA_DEMO_EXTENSION_USER" mktemp -d "$KELVRA_DEMO_DIR/tmp/session.XXXXXX")"
' 2>/dev/null)
echo "$inside"
value() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$inside" | head -1; }
check "the backend answers over HTTPS, the demo CA trusted inside" '[ "$(value backend)" = 204 ]'
check "the web site answers" '[ "$(value web)" = 1 ]'
check "the tunnel service runs with the extension approved" '[ "$(value service)" = 1 ]'
check "the speed-test download answers for its deployment name, the demo CA trusted" '[ "$(value speed)" = 1000000 ]'
check "the exit-address page reports the address a request came from" '[ "$(value trace)" = 192.0.2.1 ]'
check "a private server redeemed with DEMO-1234 is served as a private profile" '[ "$(value private)" = 1 ]'
check "another user cannot list the demo's directory" '[ "$(value other_lists_dir)" = no ]'
check "another user cannot list the tunnel service's private /tmp" '[ "$(value other_lists_tmp)" = no ]'
check "another user cannot write the tunnel service's private /tmp" '[ "$(value other_writes_tmp)" = no ]'
check "another user still reaches the service's socket by its name" '[ "$(value other_reaches_socket)" = yes ]'
check "the extension's user writes the tunnel service's private /tmp" '[ "$(value extension_writes_tmp)" = yes ]'
dir="$(value dir)"
check "nothing is left: directory" '[ -n "$dir" ] && [ ! -e "$dir" ]'
check "nothing is left: namespaces" '! ip netns list 2>/dev/null | grep -qE "^($(value client)|$(value far))( |$)"'
for pid in $(sed -n 's/.*pids=\(.*\)$/\1/p' <<<"$inside"); do
  check "nothing is left: process $pid" '! kill -0 '"$pid"' 2>/dev/null'
done
check "the machine's trust store does not know the demo CA" \
  '! grep -q "Kelvra demo CA" /etc/ssl/certs/ca-certificates.crt'

check "a record planted by another user never runs" '! grep -qxF "$here/demo_env.sh" "$marker" 2>/dev/null'
check "a directory planted by another user is left alone" '[ -f "$planted_tmp/env" ] && [ -f "$planted_own/env" ]'
as_ordinary rm -rf "$planted_tmp"
rm -rf "$planted_own" "$marker_dir"

# The harness killed with SIGKILL: nothing of it outlives it (the namespaces, the processes, the
# directory with the demo CA's key), without waiting for the next `up`.
killed_out=$(mktemp)
bash "$here/demo_env.sh" with "$@" -- sh -c '
  echo "dir=$KELVRA_DEMO_DIR client=$KELVRA_DEMO_CLIENT_NS far=$KELVRA_DEMO_FAR_NS"
  echo "pids=$(cut -d" " -f1 "$KELVRA_DEMO_DIR/pids" | tr "\n" " ")$(cat "$KELVRA_DEMO_DIR/watcher") $$"
  exec sleep 300' >"$killed_out" 2>/dev/null &
harness=$!
for _ in $(seq 600); do
  grep -q '^pids=' "$killed_out" && break
  sleep 0.1
done
killed=$(cat "$killed_out")
rm -f "$killed_out"
kill -KILL "$harness"
wait "$harness" 2>/dev/null
killed_dir=$(sed -n 's/^dir=\([^ ]*\).*/\1/p' <<<"$killed")
killed_pids=$(sed -n 's/^pids=\(.*\)$/\1/p' <<<"$killed")
# The last of it (the clean-up itself) ends within a few seconds.
for _ in $(seq 150); do
  left=0
  [ ! -e "$killed_dir" ] || left=1
  for pid in $killed_pids; do kill -0 "$pid" 2>/dev/null && left=1; done
  [ "$left" = 1 ] || break
  sleep 0.1
done
check "after SIGKILL nothing is left: directory" '[ -n "$killed_dir" ] && [ ! -e "$killed_dir" ]'
killed_ns="$(sed -n 's/.*client=\([^ ]*\) far=\([^ ]*\).*/\1|\2/p' <<<"$killed")"
check "after SIGKILL nothing is left: namespaces" '[ -n "$killed_ns" ] && ! ip netns list 2>/dev/null | grep -qE "^($killed_ns)( |$)"'
for pid in $killed_pids; do
  check "after SIGKILL nothing is left: process $pid" '! kill -0 '"$pid"' 2>/dev/null'
done

# A failing command: its status comes back, and everything is removed all the same.
out=$(bash "$here/demo_env.sh" with "$@" -- sh -c 'echo "dir=$KELVRA_DEMO_DIR"; exit 7' 2>/dev/null)
status=$?
check "a failing command's status comes back" '[ "$status" = 7 ]'
check "a failing command leaves nothing" '[ ! -e "$(sed -n "s/^dir=//p" <<<"$out")" ]'
exit "$failed"
