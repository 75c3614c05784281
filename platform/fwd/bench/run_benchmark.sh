#!/usr/bin/env bash
# Throughput, CPU and memory of the forwarder, in two network namespaces this script makes.
#
#   sudo platform/fwd/bench/run_benchmark.sh [build-dir] [seconds-per-run] [runs] [all|road|service]
#
# ("road" runs only the second part, "service" only the first part on the service's device.)
#
# near: the TUN device (198.51.100.1/24, MTU 1280, default route), the forwarder, the clients
# far:  the servers, on 203.0.113.1 (reached from near only through the TUN device)
# joined by a veth pair 192.0.2.1 <-> 192.0.2.2.
#
# 1. The forwarder against the direct path: iperf3 through the forwarder (to the bundled SOCKS5
#    server in far) against the same iperf3 over the veth alone, on the device exactly as the
#    tunnel service makes it (IFF_VNET_HDR, checksum and TSO offload, transmit queue 2,000,
#    IFF_MULTI_QUEUE owned by the extension's user, every queue attached by root and handed to
#    the forwarder, which runs where /dev/net/tun is mode 0600) and on a plain device
#    (IFF_TUN | IFF_NO_PI) for comparison. Then the packet threads: on the service's device, the
#    forwarder handed one queue against all of them, each run after its direct reference.
# 2. The whole road: applications -> TUN -> forwarder -> v2ray's SOCKS inbound -> VLESS over
#    WebSocket+TLS -> a v2ray server in far -> a bulk server, against the core alone (the same
#    transfer through the same SOCKS inbound, without the TUN device and the forwarder).
#
# Every tunnel run is paired with a reference run right before it (interleaved); each line gives
# min/median/max over the runs, with the forwarder's cores per Gbit/s (its CPU time over the run's
# length, per Gbit/s carried), the average TCP segment it carries (bytes per TUN read from
# applications going up, per TUN write toward them going down) and the load average at the end.
# Ten streams are ten client processes of one stream each (iperf3 3.12 runs every stream of -P in
# one thread, which then limits the figure). The second part also times a connection's set-up and
# a 1 KB request answered by 1 KB, through the whole road and through the core alone. The
# forwarder and the near v2ray run as the extension's user
# ($KELVRA_EXTENSION_USER, else kelvra-tunnel, else nobody), as in the product. Needs iperf3,
# v2ray, openssl, setpriv; build first: cmake --build BUILD --target fwd_run fwd_socks5_server
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-5}"
runs="${3:-3}"
part="${4:-all}"
[[ $part == all || $part == road || $part == service ]] || { echo "the fourth argument is all, road or service" >&2; exit 1; }
fwd_run="$build/platform/fwd/bench/fwd_run"
socks_server="$build/platform/fwd/bench/fwd_socks5_server"
bulk="$here/bulk_transfer.py"
[[ $EUID -eq 0 ]] || { echo "run as root (it makes namespaces; the forwarder drops to a user)" >&2; exit 1; }
[[ -x $fwd_run && -x $socks_server ]] || { echo "build fwd_run and fwd_socks5_server first" >&2; exit 1; }

user="${KELVRA_EXTENSION_USER:-kelvra-tunnel}"
id -u "$user" >/dev/null 2>&1 || user=nobody
uid=$(id -u "$user")
gid=$(id -g "$user")
as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all)

id=$$
near="kfbn$id"
far="kfbf$id"
tun="kfbt$id"
veth="kfbv$id"
work="$(mktemp -d)"
chmod 755 "$work"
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
ip -n "$near" link add "${veth}a" type veth peer name "${veth}b" netns "$far"
ip -n "$near" link set lo up
ip -n "$far" link set lo up
ip -n "$near" addr add 192.0.2.1/24 dev "${veth}a"
ip -n "$near" link set "${veth}a" up
ip -n "$far" addr add 192.0.2.2/24 dev "${veth}b"
ip -n "$far" link set "${veth}b" up
ip -n "$far" addr add 203.0.113.1/32 dev lo

ip netns exec "$far" "$socks_server" 192.0.2.2 1080 &
pids+=($!)
# One iperf3 server per stream: a server runs one test at a time.
for ((port = 5201; port < 5211; port++)); do
    ip netns exec "$far" iperf3 -s -p "$port" >/dev/null 2>&1 &
    pids+=($!)
done
ip netns exec "$far" python3 "$bulk" serve 203.0.113.1 7200 &
pids+=($!)

# The TUN device: "service" is the kind the tunnel service makes, "plain" the old one. fwd_run
# attaches it as root and then runs the forwarder as the user, as the service and extension do.
make_tun() {
    ip -n "$near" link del "$tun" 2>/dev/null || true
    if [[ $1 == service ]]; then
        ip -n "$near" tuntap add "$tun" mode tun vnet_hdr multi_queue user "$uid"
    else
        ip -n "$near" tuntap add "$tun" mode tun
    fi
    ip -n "$near" addr add 198.51.100.1/24 dev "$tun"
    ip -n "$near" link set "$tun" mtu 1280 txqueuelen 2000 up
    ip -n "$near" route add default dev "$tun"
}

# fwd_config <socks-address> <socks-port>
fwd_config() {
    cat >"$work/fwd.yml" <<CONFIG
tunnel:
  mtu: 1280
socks5:
  port: $2
  address: $1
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
    touch "$work/fwd.log"
    chown "$uid:$gid" "$work/fwd.log"
}

ulimit -n 65535 2>/dev/null || true
fwd_pid=
# The tunnel service attaches every queue as root and hands them over, so the forwarder never
# opens /dev/net/tun: it runs where the node is mode 0600 (as in containers and on hardened
# systems), made so in its own mount namespace (ip netns exec gives it one) after fwd_run has
# attached the queues as root.
queues=$(($(nproc) / 2 > 4 ? 4 : ($(nproc) / 2 < 1 ? 1 : $(nproc) / 2)))
tun_node_root_only() {
    mount -t tmpfs -o mode=755 kelvra-bench /dev/net
    mknod -m 600 /dev/net/tun c 10 200
    exec "$@"
}
start_forwarder() {
    ip netns exec "$near" bash -c "$(declare -f tun_node_root_only); tun_node_root_only \"\$@\"" bash \
        "$fwd_run" "$tun" "$work/fwd.yml" "$@" --user "$uid:$gid" 2>>"$work/fwd.err" &
    fwd_pid=$!
    pids+=($fwd_pid)
    sleep 1
    kill -0 "$fwd_pid" 2>/dev/null || { echo "the forwarder did not start:" >&2; cat "$work/fwd.err" >&2; exit 1; }
}
stop_forwarder() {
    kill -INT "$fwd_pid"
    wait "$fwd_pid" 2>/dev/null || true
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$fwd_pid/stat"; }
# fwd_counters: "<sent packets> <sent bytes> <received packets> <received bytes>" of the forwarder
fwd_counters() {
    local before
    before=$(grep -c '^statistics' "$work/fwd.err" || true)
    kill -USR1 "$fwd_pid"
    for _ in $(seq 50); do
        (($(grep -c '^statistics' "$work/fwd.err" || true) > before)) && break
        sleep 0.02
    done
    grep '^statistics' "$work/fwd.err" | tail -1 | cut -d' ' -f2-
}
# segment_kb <counters-before> <counters-after> <up|down>: average KB per TUN read from
# applications (up) or per TUN write toward them (down)
segment_kb() {
    python3 -c 'import sys
a = [int(x) for x in sys.argv[1].split()]; b = [int(x) for x in sys.argv[2].split()]
i = 0 if sys.argv[3] == "up" else 2
print("%.1f" % ((b[i + 1] - a[i + 1]) / max(b[i] - a[i], 1) / 1000))' "$1" "$2" "$3"
}
hz=$(getconf CLK_TCK)

# iperf3 <target> <streams> <up|down>: Gbit/s received, one iperf3 process per stream
iperf() {
    local stream clients=()
    for ((stream = 0; stream < $2; stream++)); do
        local args=(-c "$1" -p $((5201 + stream)) -t "$seconds" -J)
        [[ $3 == down ]] && args+=(-R)
        ip netns exec "$near" iperf3 "${args[@]}" >"$work/iperf$stream.json" &
        clients+=($!)
    done
    wait "${clients[@]}"
    python3 -c 'import json,sys; print("%.2f" % (sum(json.load(open(f))["end"]["sum_received"]["bits_per_second"] for f in sys.argv[1:]) / 1e9))' \
        "$work"/iperf?.json
    rm -f "$work"/iperf?.json
}

# summary <values...>: "min/median/max"
summary() {
    python3 -c 'import sys, statistics; v=sorted(float(x) for x in sys.argv[1:]); print("%g/%g/%g" % (v[0], statistics.median(v), v[-1]))' "$@"
}

cases=("1 up" "1 down" "10 up" "10 down")
label() { echo "$2, $1 stream$([[ $1 == 1 ]] || echo s)"; }

# compare <reference-command> <tunnel-command>: interleaved runs of each case, one line per case
compare() {
    local reference=$1 tunnel=$2
    printf '%-16s %-20s %-20s %-16s %-14s %-22s %-18s %s\n' "run" "reference Gbit/s" "tunnel Gbit/s" "ratio %" \
        "fwd CPU %" "fwd cores per Gbit/s" "KB per segment" "load"
    for c in "${cases[@]}"; do
        read -r streams direction <<<"$c"
        local refs=() tuns=() ratios=() cpus=() perg=() segments=()
        for ((run = 0; run < runs; run++)); do
            local r t before after cpu countersBefore countersAfter
            r=$($reference "$streams" "$direction")
            countersBefore=$(fwd_counters)
            before=$(cpu_ticks)
            t=$($tunnel "$streams" "$direction")
            after=$(cpu_ticks)
            countersAfter=$(fwd_counters)
            cpu=$(python3 -c "print('%.0f' % (100.0 * ($after - $before) / $hz / $seconds))")
            refs+=("$r") tuns+=("$t") cpus+=("$cpu")
            ratios+=("$(python3 -c "print('%.0f' % (100.0 * $t / max($r, 0.001)))")")
            perg+=("$(python3 -c "print('%.2f' % ($cpu / 100.0 / max($t, 0.001)))")")
            segments+=("$(segment_kb "$countersBefore" "$countersAfter" "$direction")")
        done
        printf '%-16s %-20s %-20s %-16s %-14s %-22s %-18s %s\n' "$(label "$streams" "$direction")" \
            "$(summary "${refs[@]}")" "$(summary "${tuns[@]}")" "$(summary "${ratios[@]}")" "$(summary "${cpus[@]}")" \
            "$(summary "${perg[@]}")" "$(summary "${segments[@]}")" "$(cut -d' ' -f1 /proc/loadavg)"
    done
}

direct() { iperf 192.0.2.2 "$1" "$2"; }
through_tun() { iperf 203.0.113.1 "$1" "$2"; }

echo "seconds per run: $seconds, runs: $runs, forwarder user: $user, load: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ $part != road ]]; then
fwd_config 192.0.2.2 1080
devices=(service plain)
[[ $part == service ]] && devices=(service)
for device in "${devices[@]}"; do
    echo
    if [[ $device == service ]]; then
        echo "1. forwarder vs direct veth, TUN as the tunnel service makes it (IFF_VNET_HDR, TSO4+csum, txqueuelen 2000, $queues queues handed over)"
        make_tun service
        start_forwarder offload --queues "$queues"
    else
        echo "1. forwarder vs direct veth, plain TUN (IFF_TUN | IFF_NO_PI), for comparison"
        make_tun plain
        start_forwarder
    fi
    echo "TUN queues the forwarder reads: $(grep -l '^iff:' /proc/"$fwd_pid"/fdinfo/* 2>/dev/null | wc -l)"
    compare direct through_tun
    echo "forwarder peak RSS after the throughput runs: $(awk '/VmHWM/ {print $2, $3}' "/proc/$fwd_pid/status")"
    [[ $device == plain ]] || stop_forwarder
done
[[ $part == service ]] && exit 0
stop_forwarder

# queue_run <one|all> <streams> <up|down>: the forwarder restarted on the service's device, handed
# one queue or all of them; sets queue_gbits and queue_cpu (not in a subshell: the
# forwarder it starts must outlive it)
queue_run() {
    stop_forwarder
    if [[ $1 == one ]]; then
        start_forwarder offload --queues 1
    else
        start_forwarder offload --queues "$queues"
    fi
    local before after
    before=$(cpu_ticks)
    queue_gbits=$(through_tun "$2" "$3")
    after=$(cpu_ticks)
    queue_cpu=$(python3 -c "print('%.0f' % (100.0 * ($after - $before) / $hz / $seconds))")
}

echo
echo "1b. packet threads: the service's device, forwarder handed 1 queue vs all $queues queues"
make_tun service
start_forwarder offload --queues 1
printf '%-16s %-20s %-20s %-12s %-20s %-12s %-14s %s\n' "run" "direct Gbit/s" "1 queue Gbit/s" "ratio %" \
    "$queues queues Gbit/s" "ratio %" "gain %" "fwd CPU % (1 / $queues)"
for c in "${cases[@]}"; do
    read -r streams direction <<<"$c"
    refs=() ones=() manys=() oneRatios=() manyRatios=() gains=() oneCpus=() manyCpus=()
    for ((run = 0; run < runs; run++)); do
        r=$(direct "$streams" "$direction")
        queue_run one "$streams" "$direction"
        one=$queue_gbits oneCpu=$queue_cpu
        queue_run all "$streams" "$direction"
        many=$queue_gbits manyCpu=$queue_cpu
        refs+=("$r") ones+=("$one") manys+=("$many") oneCpus+=("$oneCpu") manyCpus+=("$manyCpu")
        oneRatios+=("$(python3 -c "print('%.0f' % (100.0 * $one / max($r, 0.001)))")")
        manyRatios+=("$(python3 -c "print('%.0f' % (100.0 * $many / max($r, 0.001)))")")
        gains+=("$(python3 -c "print('%.0f' % (100.0 * ($many - $one) / max($one, 0.001)))")")
    done
    printf '%-16s %-20s %-20s %-12s %-20s %-12s %-14s %s\n' "$(label "$streams" "$direction")" \
        "$(summary "${refs[@]}")" "$(summary "${ones[@]}")" "$(summary "${oneRatios[@]}")" \
        "$(summary "${manys[@]}")" "$(summary "${manyRatios[@]}")" "$(summary "${gains[@]}")" \
        "$(summary "${oneCpus[@]}") / $(summary "${manyCpus[@]}")"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
stop_forwarder
fi

# The whole road. A self-signed certificate for the far v2ray; the near one skips verification
# (it is the benchmark's own server in its own namespace).
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench.test -keyout "$work/key.pem" \
    -out "$work/cert.pem" >/dev/null 2>&1
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
cat >"$work/server.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "192.0.2.2", "port": 8443, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
   "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/ws"},
     "tlsSettings": {"certificates": [{"certificateFile": "$work/cert.pem", "keyFile": "$work/key.pem"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
cat >"$work/client.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": 10808, "protocol": "socks", "settings": {"udp": true}}],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "192.0.2.2", "port": 8443, "users": [{"id": "$uuid", "encryption": "none"}]}]},
   "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/ws"},
     "tlsSettings": {"serverName": "bench.test", "allowInsecure": true}}}]}
JSON
chmod 644 "$work"/*.json "$work"/*.pem
ip netns exec "$far" v2ray -config "$work/server.json" >"$work/v2ray-server.log" 2>&1 &
pids+=($!)
ip netns exec "$near" "${as_user[@]}" v2ray -config "$work/client.json" >"$work/v2ray-client.log" 2>&1 &
pids+=($!)
sleep 2

# bulk_streams <streams> <up|down> [socks]: Gbit/s over one client process per stream
bulk_streams() {
    local stream clients=()
    for ((stream = 0; stream < $1; stream++)); do
        ip netns exec "$near" python3 "$bulk" run 203.0.113.1 7200 "$seconds" 1 "$2" ${3:+"$3"} >"$work/bulk$stream" &
        clients+=($!)
    done
    wait "${clients[@]}"
    python3 -c 'import sys; print("%.2f" % sum(float(open(f).read()) for f in sys.argv[1:]))' "$work"/bulk?
    rm -f "$work"/bulk?
}
core_alone() { bulk_streams "$1" "$2" 127.0.0.1:10808; }
whole_road() { bulk_streams "$1" "$2"; }
# ping_line <label> [socks]: set-up and 1 KB round trip, min/median/max of the runs' medians
ping_line() {
    local setups=() trips=() setup trip
    for ((run = 0; run < runs; run++)); do
        read -r setup trip < <(ip netns exec "$near" python3 "$bulk" ping 203.0.113.1 7200 20 ${2:+"$2"})
        setups+=("$setup") trips+=("$trip")
    done
    printf '%-16s %-26s %s\n' "$1" "$(summary "${setups[@]}")" "$(summary "${trips[@]}")"
}

echo
echo "2. whole road (TUN as the service makes it -> forwarder -> v2ray SOCKS -> VLESS ws+tls -> far v2ray) vs the core alone"
make_tun service
fwd_config 127.0.0.1 10808
start_forwarder offload --queues "$queues"
compare core_alone whole_road
echo
printf '%-16s %-26s %s\n' "1 KB exchange" "set-up to first answer us" "round trip us"
ping_line "core alone" 127.0.0.1:10808
ping_line "whole road"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ $part == all ]] || exit 0

# 1,000 open connections through the tunnel, held while the forwarder's RSS is read.
fwd_config 192.0.2.2 1080
stop_forwarder
start_forwarder offload --queues "$queues"
ip netns exec "$far" python3 - <<'SERVER' &
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("203.0.113.1", 7100)); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
SERVER
pids+=($!)
sleep 0.5
echo
ip netns exec "$near" python3 - "$fwd_pid" <<'CLIENT'
import socket, sys, time, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
held = []
for i in range(1000):
    c = socket.create_connection(("203.0.113.1", 7100), timeout=10)
    c.send(b"x")
    held.append(c)
time.sleep(1)
status = open("/proc/%s/status" % sys.argv[1]).read()
rss = [l for l in status.splitlines() if l.startswith(("VmRSS", "VmHWM"))]
print("forwarder with 1000 open connections: " + ", ".join(" ".join(l.split()) for l in rss))
CLIENT
