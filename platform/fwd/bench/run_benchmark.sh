#!/usr/bin/env bash
# Throughput and memory of the forwarder against the direct path, in two network namespaces.
#
#   sudo platform/fwd/bench/run_benchmark.sh [build-dir] [seconds-per-run]
#
# near: a TUN device (198.18.0.1/24, MTU 1280) with the default route, the forwarder, iperf3 -c
# far:  the SOCKS5 server (10.200.0.2) and iperf3 -s on 10.201.0.1 (reached only through the TUN)
# joined by a veth pair. "direct" runs the same iperf3 from near to far over the veth alone.
# Set SOCKS=microsocks to use Debian's microsocks instead of the bundled server.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-5}"
fwd_run="$build/platform/fwd/bench/fwd_run"
socks_server="$build/platform/fwd/bench/fwd_socks5_server"
[[ $EUID -eq 0 ]] || { echo "run as root" >&2; exit 1; }
[[ -x $fwd_run && -x $socks_server ]] || { echo "build fwd_run and fwd_socks5_server first" >&2; exit 1; }

id=$$
near="kfbn$id"
far="kfbf$id"
tun="kfbt$id"
work="$(mktemp -d)"
pids=()

cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$near" 2>/dev/null || true
    ip netns del "$far" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$near"
ip netns add "$far"
ip -n "$near" link add "kfbv${id}a" type veth peer name "kfbv${id}b" netns "$far"
ip -n "$near" link set lo up
ip -n "$far" link set lo up
ip -n "$near" addr add 10.200.0.1/24 dev "kfbv${id}a"
ip -n "$near" link set "kfbv${id}a" up
ip -n "$far" addr add 10.200.0.2/24 dev "kfbv${id}b"
ip -n "$far" link set "kfbv${id}b" up
ip -n "$far" addr add 10.201.0.1/32 dev lo
ip -n "$near" tuntap add "$tun" mode tun
ip -n "$near" addr add 198.18.0.1/24 dev "$tun"
ip -n "$near" link set "$tun" mtu 1280 up
ip -n "$near" route add default dev "$tun"

if [[ "${SOCKS:-}" == microsocks ]]; then
    ip netns exec "$far" microsocks -i 10.200.0.2 -p 1080 >/dev/null 2>&1 &
else
    ip netns exec "$far" "$socks_server" 10.200.0.2 1080 &
fi
pids+=($!)
ip netns exec "$far" iperf3 -s >/dev/null 2>&1 &
pids+=($!)

cat >"$work/fwd.yml" <<CONFIG
tunnel:
  mtu: 1280
socks5:
  port: 1080
  address: 10.200.0.2
  udp: 'udp'
misc:
  task-stack-size: 20480
  tcp-buffer-size: 4096
  max-session-count: 4096
  connect-timeout: 5000
  tcp-read-write-timeout: 300000
  udp-read-write-timeout: 60000
  log-file: $work/fwd.log
  log-level: error
  limit-nofile: 65535
CONFIG
ulimit -n 65535 2>/dev/null || true
fwd_pid=

start_forwarder() {
    ip netns exec "$near" "$fwd_run" "$tun" "$work/fwd.yml" "$@" 2>>"$work/fwd.err" &
    fwd_pid=$!
    pids+=($fwd_pid)
    sleep 1
}

stop_forwarder() {
    kill -INT "$fwd_pid"
    wait "$fwd_pid" 2>/dev/null || true
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$fwd_pid/stat"; }
hz=$(getconf CLK_TCK)

# iperf3 <target> <streams> <reverse?>: prints Gbit/s received
measure() {
    local target=$1 streams=$2 reverse=$3
    local args=(-c "$target" -t "$seconds" -P "$streams" -J)
    [[ $reverse == 1 ]] && args+=(-R)
    ip netns exec "$near" iperf3 "${args[@]}" >"$work/iperf.json"
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.2f" % (d["end"]["sum_received"]["bits_per_second"]/1e9))' "$work/iperf.json"
}

declare -A direct
for streams in 1 10; do
    for reverse in 0 1; do
        direct[$streams,$reverse]=$(measure 10.200.0.2 "$streams" "$reverse")
    done
done

# Without offloads (the device as the tunnel service creates it today), then with a virtio-net
# header so TSO/GSO and checksum offload carry through.
for mode in plain offload; do
    echo
    echo "TUN device: $([[ $mode == plain ]] && echo 'IFF_TUN | IFF_NO_PI' || echo 'IFF_TUN | IFF_NO_PI | IFF_VNET_HDR (TSO4, checksum offload)')"
    if [[ $mode == plain ]]; then start_forwarder; else start_forwarder offload; fi
    printf '%-22s %10s %10s %8s %8s\n' "run" "direct" "tunnel" "ratio" "fwd CPU"
    for streams in 1 10; do
        for reverse in 0 1; do
            name="$([[ $reverse == 1 ]] && echo download || echo upload), $streams stream$([[ $streams == 1 ]] || echo s)"
            before=$(cpu_ticks)
            tunnel=$(measure 10.201.0.1 "$streams" "$reverse")
            after=$(cpu_ticks)
            cpu=$(python3 -c "print('%d%%' % round(100.0 * ($after - $before) / $hz / $seconds))")
            ratio=$(python3 -c "print('%d%%' % round(100.0 * $tunnel / ${direct[$streams,$reverse]}))")
            printf '%-22s %8s G %8s G %8s %8s\n' "$name" "${direct[$streams,$reverse]}" "$tunnel" "$ratio" "$cpu"
        done
    done
    echo "forwarder peak RSS after the throughput runs: $(awk '/VmHWM/ {print $2, $3}' /proc/$fwd_pid/status)"
    [[ $mode == plain ]] && stop_forwarder
done

# 1,000 open connections through the tunnel, held while the forwarder's RSS is read.
ip netns exec "$far" python3 - <<'SERVER' &
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.201.0.1", 7100)); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
SERVER
pids+=($!)
sleep 0.5
ip netns exec "$near" python3 - "$fwd_pid" <<'CLIENT'
import socket, sys, time, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
held = []
for i in range(1000):
    c = socket.create_connection(("10.201.0.1", 7100), timeout=10)
    c.send(b"x")
    held.append(c)
time.sleep(1)
status = open("/proc/%s/status" % sys.argv[1]).read()
rss = [l for l in status.splitlines() if l.startswith(("VmRSS", "VmHWM"))]
print("with 1000 open connections: " + ", ".join(" ".join(l.split()) for l in rss))
CLIENT
