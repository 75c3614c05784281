#!/bin/sh
# The set-up functions start a transient tunnel service when none runs (no systemd): killing the
# script that sourced them, even with SIGKILL, must not leave that root service running.
set -eu

setup=${1:?the path of netextd-setup.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A stand-in for netextd: binds the socket it is given, records its pid and waits.
mkdir -p "$work/prefix/sbin"
cat >"$work/prefix/sbin/netextd" <<'FAKE'
#!/usr/bin/python3
import os, socket, sys, time
path = sys.argv[sys.argv.index("--socket") + 1]
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen()
with open(os.environ["FAKE_PID_FILE"], "w") as f:
    f.write(str(os.getpid()))
while True:
    time.sleep(1)
FAKE
printf '#!/bin/sh\nexit 1\n' >"$work/prefix/sbin/netextctl"
chmod 0755 "$work/prefix/sbin/netextd" "$work/prefix/sbin/netextctl"

cat >"$work/caller.sh" <<CALLER
. "$setup"
netext_reach_service
while :; do sleep 0.2; done
CALLER
FAKE_PID_FILE=$work/netextd.pid KELVRA_PREFIX=$work/prefix KELVRA_EXTENSION_USER=root \
    KELVRA_NETEXT_SOCKET=$work/none.sock KELVRA_NETEXT_STATE_DIR=$work/state sh "$work/caller.sh" &
caller=$!
# Each wait ends as soon as its state is reached; a minute is enough for a loaded machine.
for _ in $(seq 600); do
    [ -s "$work/netextd.pid" ] && break
    sleep 0.1
done
[ -s "$work/netextd.pid" ] || { echo "FAIL: the transient service never started" >&2; kill -9 "$caller"; exit 1; }
service=$(cat "$work/netextd.pid")
kill -9 "$caller"
wait "$caller" 2>/dev/null || true
for _ in $(seq 600); do
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$service" 2>/dev/null; then
    kill -9 "$service"
    echo "FAIL: the transient service outlived the script that started it" >&2
    exit 1
fi
echo "ok: the transient service ended with its script"
