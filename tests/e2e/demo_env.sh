#!/usr/bin/env bash
# The demo environment: a client network namespace joined by a veth pair to a far namespace that
# holds the project's backend fixture (HTTPS), a v2ray VLESS WebSocket+TLS server and a small web
# site, with a certificate authority made at start and trusted only by the processes started in
# the client namespace. The tunnel service (netextd, with its own socket and state) and the
# packet-tunnel extension it starts run in the client namespace. As root:
#
#   demo_env.sh up DIR [options]           make everything; DIR must not exist (not under /tmp),
#                                          its parent directories belong to root and only root
#                                          writes them (use /run/kelvra-demo/NAME); it belongs
#                                          to the calling process (see below)
#   demo_env.sh run DIR [--user U] -- CMD  run CMD in the client namespace, the demo CA trusted
#   demo_env.sh down DIR                   end everything `up` started and remove it, DIR too
#   demo_env.sh with [options] -- CMD      up in a new directory, run CMD, down (also on
#                                          interrupt); exits with CMD's status
#
# Options of `up` and `with`:
#   --build DIR            the build tree holding netextd and the extension (default: <repo>/build)
#   --netextd PATH --extension PATH
#   --api-host NAME        the backend host the client is built with (default api.kelvravpn.com)
#   --web-name NAME        a name (or IPv4 address) the web site answers for (repeatable; default:
#                          the deployment's probe, connectivity-check, exit-address and speed-test
#                          hosts)
#   --tunnel-dns "A B"     the tunnel's DNS servers the client is built with (default 1.1.1.1 8.8.8.8)
#   --probe-target ADDR    the extension watchdog's probe target (default 1.1.1.1)
#   --profiles SET         the backend's profiles: standard (REALITY, then WebSocket+TLS; the
#                          default) or blackholed-first (WebSocket+TLS to 198.51.100.20, which
#                          nothing answers, then the working WebSocket+TLS)
#   --server-delay MS      the VPN server is reached through a relay that holds every piece of
#                          data MS milliseconds each way (and a new connection's first piece one
#                          round trip more), as over a link of 2*MS round trip (default 0: none)
#   --extension-user USER  (default kelvra-tunnel when it exists, else nobody)
#   --group GROUP          group allowed on the service's socket (default netdev, else root)
#   --user U               (`with` only) run CMD as this user
#
# Only documentation addresses are used: the client 192.0.2.1, the far side 192.0.2.2 (also the
# VPN server, port 443), the backend 203.0.113.10, the web site 203.0.113.80, its resolver
# 203.0.113.53, and 198.51.100.20 for a server that never answers. The VPN server sends the
# deployment's well-known resolver and probe addresses (and web names that are addresses) to
# those hosts of its own, so nothing ever leaves the two namespaces; what it sends on leaves from
# its own address, the tunnel's exit address. The machine's own routes, resolver configuration,
# trust store and users do not change. DIR/env (KEY=value lines, read as data, never run) tells
# callers the names, addresses and paths; `run` gives the command those values in its
# environment, with KELVRA_DEMO_ENV (that file) and KELVRA_NETEXT_SOCKET (the demo's tunnel service). An environment lives as long
# as its owner (the process that called `up`, or the `with` shell): a watcher started by `up`
# removes it when the owner is gone without its clean-up (killed), and the next `up` removes any
# under /run/kelvra-demo that is left all the same. Root trusts only directories that belong to
# root and that nobody else can write; it reads their records as data. The tunnel service, its
# control program and the extension run from root-owned copies in DIR/bin (with the build tree's
# libraries they load), which the extension's user can reach wherever the build tree lives.
# Others can list no directory of the demo's and write none; the service's private /tmp is root's
# and the extension's. Everything the harness starts, CMD included, starts in / (paths given to
# the harness itself are taken against the caller's directory).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_root="$(cd "$here/../.." && pwd)"
stage_programs="$source_root/tests/support/scripts/stage_programs.sh"
# Where `with` and the run command keep their environments: root's alone (others may pass
# through to the control socket and the staged programs, but neither list nor write it).
state_root=/run/kelvra-demo
# Everything runs from root's own /: the loader reads an empty or relative run path element, and
# programs a relative name, against the current directory, which may be another user's. Paths
# given on the command line are taken against the caller's directory first.
caller_dir="$PWD"
cd /
absolute() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller_dir/$1" ;;
  esac
}

# The confinement netextd's unit gives it, as a setpriv command line: its capability bounding
# set and no new privileges.
unit_confinement() {
  local caps
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$source_root/platform/netext/install/netextd.service" |
    tr 'A-Z ' 'a-z,' | sed 's/cap_/+/g')
  echo "setpriv --no-new-privs --bounding-set -all,$caps"
}

client_address=192.0.2.1
far_address=192.0.2.2
api_address=203.0.113.10
web_address=203.0.113.80
resolver_address=203.0.113.53
blackholed_address=198.51.100.20
vpn_user_id=0b0a4b62-2f4b-4c6e-9e1e-2d6a1c4f5e01

# The empty directory `with` made for `up`, until `up` takes it over: a refusal removes it.
pending_dir=""
die() {
  echo "demo_env: $*" >&2
  [ -z "$pending_dir" ] || rmdir "$pending_dir" 2>/dev/null || true
  exit 1
}

say() { echo "demo_env: $*" >&2; }

need_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (network namespaces, the tunnel service)"
}

# Whether PATH is a directory (not a link) that belongs to root and that nobody else can write.
root_only() {
  local path="$1" owner mode
  [ -d "$path" ] && [ ! -L "$path" ] || return 1
  read -r owner mode < <(stat -c '%u %a' "$path") || return 1
  [ "$owner" = 0 ] && (((8#$mode & 8#022) == 0))
}

# Whether every directory from PATH up to / is root's alone (sticky ones, as /var/tmp, count:
# nobody else can move or replace what root made there).
root_only_path() {
  local path="$1" owner mode
  while :; do
    [ -d "$path" ] && [ ! -L "$path" ] || return 1
    read -r owner mode < <(stat -c '%u %a' "$path") || return 1
    [ "$owner" = 0 ] || return 1
    (((8#$mode & 8#022) == 0 || (8#$mode & 8#1000) != 0)) || return 1
    [ "$path" != / ] || return 0
    path="$(dirname "$path")"
  done
}

ensure_state_root() {
  (umask 077 && mkdir -p "$state_root")
  root_only "$state_root" || die "$state_root must be a directory of root's that nobody else can write"
  chmod 711 "$state_root"
}

# KEY's value in an environment's record, read as data (a record is never run).
record_value() {
  # A directory not yet taken over by `up` has no records, and one being removed (by its own
  # `down`, while another `up` looks for abandoned ones) may lose them at any moment.
  local text
  text="$(cat "$1/env" 2>/dev/null)" || return 0
  sed -n "s/^$2=//p" <<<"$text" | sed -n 1p
}

# Every KEY=value line of an environment's record, as arguments for `env` (read as data).
record_assignments() {
  local line
  while IFS= read -r line; do
    [[ "$line" =~ ^KELVRA_[A-Z0-9_]+= ]] && printf '%s\0' "$line"
  done <"$1/env"
}

# The common directory of two paths (the build tree the programs come from).
common_directory() {
  local a b
  a="$(realpath -e "$(dirname "$1")")"
  b="$(realpath -e "$(dirname "$2")")"
  while [ "$a" != / ] && [ "$b" != "$a" ] && [ "${b#"$a"/}" = "$b" ]; do a="$(dirname "$a")"; done
  printf '%s\n' "$a"
}

# --- up ---------------------------------------------------------------------------------------

is_ipv4() { [[ "$1" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; }

make_certificates() {
  local dir="$1"
  local ca="$dir/pki"
  mkdir -p "$ca"
  chmod 700 "$ca"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Kelvra demo CA $$" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$ca/ca.key" -out "$ca/ca.crt" 2>/dev/null
  local name sans
  for name in backend web vpn; do
    case "$name" in
      backend) sans="DNS:$api_host,IP:$api_address" ;;
      web)
        sans="DNS:web.demo.test,IP:$web_address"
        local extra
        for extra in "${web_names[@]}"; do
          if is_ipv4 "$extra"; then sans="$sans,IP:$extra"; else sans="$sans,DNS:$extra"; fi
        done
        ;;
      vpn) sans="DNS:vpn.demo.test,IP:$far_address" ;;
    esac
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name.demo.test" \
      -keyout "$dir/servers/$name.key" -out "$ca/$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$sans" >"$ca/$name.ext"
    openssl x509 -req -in "$ca/$name.csr" -CA "$ca/ca.crt" -CAkey "$ca/ca.key" -CAcreateserial -days 2 \
      -extfile "$ca/$name.ext" -out "$dir/servers/$name.crt" 2>/dev/null
  done
  # The trust store the client namespace's processes see at /etc/ssl/certs: the demo CA only,
  # as a bundle (libcurl, Go, OpenSSL's default file) and as a hashed directory entry (Qt).
  mkdir -p "$dir/trust"
  cp "$ca/ca.crt" "$dir/trust/ca-certificates.crt"
  ln -s ca-certificates.crt "$dir/trust/$(openssl x509 -hash -noout -in "$ca/ca.crt").0"
  chmod 755 "$dir/trust"
  chmod 644 "$dir/trust/ca-certificates.crt"
}

write_profiles_and_servers() {
  local dir="$1"
  local ws_config reality_config
  ws_config=$(
    cat <<EOF
{"log":{"loglevel":"warning"},
 "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":10808,"settings":{"udp":true}}],
 "outbounds":[{"tag":"proxy","protocol":"vless",
   "settings":{"vnext":[{"address":"$far_address","port":443,"users":[{"id":"$vpn_user_id","encryption":"none"}]}]},
   "streamSettings":{"network":"ws","security":"tls",
     "tlsSettings":{"serverName":"vpn.demo.test","fingerprint":"chrome","allowInsecure":false},
     "wsSettings":{"path":"/ws","headers":{"Host":"vpn.demo.test"}}}},
  {"tag":"direct","protocol":"freedom"}]}
EOF
  )
  reality_config=$(
    cat <<EOF
{"log":{"loglevel":"warning"},
 "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":10808,"settings":{"udp":true}}],
 "outbounds":[{"tag":"proxy","protocol":"vless",
   "settings":{"vnext":[{"address":"$far_address","port":8443,
     "users":[{"id":"$vpn_user_id","encryption":"none","flow":"xtls-rprx-vision"}]}]},
   "streamSettings":{"network":"tcp","security":"reality",
     "realitySettings":{"show":false,"fingerprint":"chrome","serverName":"www.demo.test",
       "publicKey":"f1NzY3QXg5Ym9hZ3Bxb3BsZmZ5d3NnZXZ6ZWt6d2c","shortId":"0123abcd","spiderX":"/"}}},
  {"tag":"direct","protocol":"freedom"}]}
EOF
  )
  local ws_profile="{\"id\":\"demo-ws-ams\",\"kind\":\"wsTlsCdn\",\"host\":\"$far_address\",\"port\":443,
   \"sni\":\"vpn.demo.test\",\"region\":\"NL/Amsterdam\",\"label\":\"\",\"config\":$ws_config}"
  local first_profile
  case "$profile_set" in
    blackholed-first)
      # The same server's configuration, sent to an address nothing answers: the far namespace
      # does not forward, so the connection attempts go unanswered.
      first_profile="{\"id\":\"demo-ws-waw\",\"kind\":\"wsTlsCdn\",\"host\":\"$blackholed_address\",\"port\":443,
   \"sni\":\"vpn.demo.test\",\"region\":\"PL/Warsaw\",\"label\":\"\",
   \"config\":${ws_config//\"address\":\"$far_address\"/\"address\":\"$blackholed_address\"}}"
      ;;
    *)
      first_profile="{\"id\":\"demo-reality-fra\",\"kind\":\"vlessReality\",\"host\":\"$far_address\",\"port\":8443,
   \"sni\":\"www.demo.test\",\"region\":\"DE/Frankfurt\",\"label\":\"\",\"config\":$reality_config}"
      ;;
  esac
  cat >"$dir/servers/servers.json" <<EOF
{"apiHost":"$api_host","apiAddress":"$api_address","webAddress":"$web_address",
 "resolverAddress":"$resolver_address","vpnServer":"$far_address",
 "profiles":[
  $first_profile,
  $ws_profile]}
EOF
  # The VPN server. Connections to the deployment's resolvers and probe target go to the demo's
  # own resolver and web site; everything else leaves through the far namespace, which reaches
  # nothing beyond the demo's hosts. Names (the client's core sends the names it sniffed) are
  # resolved by the demo's resolver, the backend's by the server itself.
  local dns_ips="" ip web_ips="\"$probe_target\"," name
  for ip in $tunnel_dns; do dns_ips="$dns_ips\"$ip\","; done
  # Web names that are addresses (an exit-address page on an address of its own) are answered by
  # the web site too.
  for name in "${web_names[@]}"; do
    if is_ipv4 "$name" && [ "$name" != "$probe_target" ]; then web_ips="$web_ips\"$name\","; fi
  done
  # Behind a slow link, the server itself listens on a port of its own and the relay on 443.
  local vpn_server_port=443
  [ "$server_delay" -eq 0 ] || vpn_server_port=9443
  cat >"$dir/servers/vpn-server.json" <<EOF
{"log":{"loglevel":"warning","access":"none"},
 "dns":{"hosts":{"$api_host":"$api_address","vpn.demo.test":"$far_address"},"servers":["$resolver_address"]},
 "inbounds":[{"listen":"$far_address","port":$vpn_server_port,"protocol":"vless",
   "settings":{"clients":[{"id":"$vpn_user_id"}],"decryption":"none"},
   "streamSettings":{"network":"ws","security":"tls",
     "tlsSettings":{"certificates":[{"certificateFile":"$dir/servers/vpn.crt","keyFile":"$dir/servers/vpn.key"}]},
     "wsSettings":{"path":"/ws"}}}],
 "outbounds":[{"tag":"out","protocol":"freedom","sendThrough":"$far_address","settings":{"domainStrategy":"UseIP"}},
  {"tag":"to-resolver","protocol":"freedom","settings":{"redirect":"$resolver_address:53"}},
  {"tag":"to-web","protocol":"freedom","sendThrough":"$far_address","settings":{"redirect":"$web_address:80"}},
  {"tag":"to-web-tls","protocol":"freedom","sendThrough":"$far_address","settings":{"redirect":"$web_address:443"}}],
 "routing":{"rules":[
  {"type":"field","ip":[${dns_ips%,}],"port":"53","outboundTag":"to-resolver"},
  {"type":"field","ip":[${web_ips%,}],"port":"80","outboundTag":"to-web"},
  {"type":"field","ip":[${web_ips%,}],"port":"443","outboundTag":"to-web-tls"}]}}
EOF
  # The web site.
  mkdir -p "$dir/servers/www"
  cat >"$dir/servers/www/index.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>Kelvra demo</title></head>
<body><h1>It works</h1><p>This page came through the Kelvra tunnel.</p></body></html>
EOF
  head -c $((4 * 1024 * 1024)) /dev/urandom >"$dir/servers/www/blob"
  sha256sum "$dir/servers/www/blob" | cut -d' ' -f1 >"$dir/servers/www/blob.sha256"
  chmod -R a+rX "$dir/servers/www"
}

# Starts a program in the background, records its pid, and leaves its output in DIR/logs.
start_background() {
  local dir="$1" name="$2"
  shift 2
  setsid "$@" </dev/null >"$dir/logs/$name.log" 2>&1 &
  echo "$! $name" >>"$dir/pids"
}

wait_for_tcp() {
  local ns="$1" address="$2" port="$3" tries=200
  while ! ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$address/$port" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

# Environments whose harness process is gone (killed before its clean-up could run). Only root's
# own place is looked at, and only directories of root's that nobody else can write.
remove_abandoned() {
  local dir owner
  ensure_state_root
  for dir in "$state_root"/*/; do
    dir="${dir%/}"
    root_only "$dir" || continue
    owner="$(record_value "$dir" KELVRA_DEMO_OWNER)"
    [[ "$owner" =~ ^[0-9]+$ ]] || continue
    if ! kill -0 "$owner" 2>/dev/null; then
      say "removing $dir, left by process $owner"
      # Its own watcher may be removing it too: what is gone meanwhile is no failure of this `up`.
      (pending_dir="" && down "$dir") || say "could not remove $dir"
    fi
  done
}

up() {
  need_root
  remove_abandoned
  local dir
  dir="$(absolute "$1")"
  shift
  parse_options "$@"
  case "$dir" in
    /tmp/*) die "DIR must not be under /tmp (the tunnel service sees a private /tmp)" ;;
  esac
  # DIR is new, or an empty directory of root's that `mktemp -d` just made for it in a root-only
  # place (atomically, so nobody else can have had the name).
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ "$(stat -c %u "$dir")" = 0 ] && [ -z "$(ls -A "$dir")" ] ||
      die "$dir exists"
  fi
  root_only_path "$(dirname "$dir")" ||
    die "the directories above $dir must belong to root and be writable by root only (use $state_root/NAME)"
  [ -x "$netextd" ] || die "no netextd at $netextd (build first, or give --build/--netextd)"
  [ -x "$extension" ] || die "no extension at $extension (build first, or give --build/--extension)"
  command -v v2ray >/dev/null || die "v2ray is not installed"

  local netextctl
  netextctl="$(dirname "$netextd")/netextctl"
  [ -x "$netextctl" ] || die "no netextctl beside $netextd"
  # Made here and now, or not at all: mkdir fails when anything took the name meanwhile.
  [ -d "$dir" ] || (umask 022 && mkdir "$dir") || die "cannot make $dir"
  pending_dir=""
  # Others pass through to what they are meant to reach (the control socket, the staged
  # programs, a client's own home) but list nothing.
  chmod 711 "$dir"
  dir="$(cd "$dir" && pwd)"
  # A step that fails, or an interrupt, takes back what the steps before it made.
  up_dir="$dir" # global: the exit trap may run after this function returned
  trap 'say "the demo did not come up; removing what was made"; down "$up_dir"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local owner="${owner_pid:-$PPID}"
  # Nothing of the demo outlives its owner: this watcher removes it all when the owner is gone
  # (also when killed with SIGKILL, which leaves the owner no clean-up of its own).
  setsid bash -c 'tail --pid="$1" -s 0.2 -f /dev/null; exec bash "$2" down "$3"' demo-watcher \
    "$owner" "$here/demo_env.sh" "$dir" </dev/null >/dev/null 2>&1 &
  echo "$!" >"$dir/watcher"
  mkdir -p "$dir/servers" "$dir/logs" "$dir/state" "$dir/run" "$dir/tmp" "$dir/client"
  chmod 700 "$dir/state" "$dir/servers" "$dir/logs" "$dir/client"
  chmod 711 "$dir/run"
  # The tunnel service's /tmp: root's and the extension's (its group), nobody else's.
  chown "0:$extension_group" "$dir/tmp"
  chmod 1770 "$dir/tmp"
  : >"$dir/pids"
  local tag
  tag="$(printf '%d' "$$")"
  local client_ns="kvdemo-$tag-client" far_ns="kvdemo-$tag-far" veth="kvd$tag"
  cat >"$dir/env" <<EOF
KELVRA_DEMO_OWNER=$owner
KELVRA_DEMO_DIR=$dir
KELVRA_DEMO_CLIENT_NS=$client_ns
KELVRA_DEMO_FAR_NS=$far_ns
KELVRA_DEMO_CLIENT_ADDRESS=$client_address
KELVRA_DEMO_VPN_SERVER=$far_address
KELVRA_DEMO_API_HOST=$api_host
KELVRA_DEMO_WEB_ADDRESS=$web_address
KELVRA_DEMO_WEB_URL=http://$web_address/
KELVRA_DEMO_BLOB_URL=http://$web_address/blob
KELVRA_DEMO_BLOB_SHA256=$dir/servers/www/blob.sha256
KELVRA_DEMO_RESOLV_CONF=$dir/resolv.conf
KELVRA_NETEXT_SOCKET=$dir/run/control.sock
KELVRA_DEMO_NETEXTD_LOG=$dir/logs/netextd.log
KELVRA_DEMO_EXTENSION_USER=$extension_user
KELVRA_DEMO_SERVER_DELAY_MS=$server_delay
EOF
  say "making $dir"

  # Networks.
  ip netns add "$client_ns"
  echo "netns $client_ns" >>"$dir/created"
  ip netns add "$far_ns"
  echo "netns $far_ns" >>"$dir/created"
  ip link add "${veth}c" netns "$client_ns" type veth peer name "${veth}f" netns "$far_ns"
  ip -n "$client_ns" link set lo up
  ip -n "$far_ns" link set lo up
  ip -n "$client_ns" addr add "$client_address/24" dev "${veth}c"
  ip -n "$client_ns" link set "${veth}c" up
  ip -n "$far_ns" addr add "$far_address/24" dev "${veth}f"
  ip -n "$far_ns" link set "${veth}f" up
  ip -n "$far_ns" addr add "$api_address/32" dev lo
  ip -n "$far_ns" addr add "$web_address/32" dev lo
  ip -n "$far_ns" addr add "$resolver_address/32" dev lo
  # The client's way out is the far namespace; the tunnel takes over from this route.
  ip -n "$client_ns" route add default via "$far_address"
  # The far namespace has no way out: the demo's hosts are all it reaches.

  # Names, resolver configuration and trust store as the client namespace's processes see them.
  {
    echo "127.0.0.1 localhost"
    echo "$api_address $api_host"
    local hosted=(web.demo.test) name
    for name in "${web_names[@]}"; do is_ipv4 "$name" || hosted+=("$name"); done
    echo "$web_address ${hosted[*]}"
    echo "$far_address vpn.demo.test"
  } >"$dir/hosts"
  echo "nameserver $resolver_address" >"$dir/resolv.conf"
  chmod 644 "$dir/hosts" "$dir/resolv.conf"
  make_certificates "$dir"
  write_profiles_and_servers "$dir"

  # The programs the service runs, where the extension's user can reach them (and outside the
  # service's private /tmp, which hides a build tree under /tmp).
  local -a staged
  mapfile -t staged < <(bash "$stage_programs" "$(common_directory "$netextd" "$extension")" "$dir/bin" \
    "$netextd" "$netextctl" "$extension")
  [ "${#staged[@]}" -eq 3 ] || die "could not copy the programs to $dir/bin"
  netextd="${staged[0]}" netextctl="${staged[1]}" extension="${staged[2]}"

  # The far side.
  start_background "$dir" vpn-server ip netns exec "$far_ns" v2ray -config "$dir/servers/vpn-server.json"
  start_background "$dir" servers ip netns exec "$far_ns" python3 "$here/demo_servers.py" "$dir/servers"
  if [ "$server_delay" -gt 0 ]; then
    start_background "$dir" slow-link ip netns exec "$far_ns" python3 "$here/delay_relay.py" \
      "$far_address" 443 "$far_address" 9443 "$server_delay"
  fi

  # The tunnel service in the client namespace, with the project's extension registered and
  # approved. Its /tmp is the demo's own, so the extension's files go away with the demo; its log
  # lines go to DIR/logs/netextd.log as well. It runs with no more than its systemd unit allows
  # it: the unit's capability bounding set, and no new privileges.
  local confinement
  read -r -a confinement <<<"$(unit_confinement)"
  start_background "$dir" netextd env KELVRA_LOG_STDERR=1 bash "$here/demo_env.sh" run "$dir" --private-tmp -- \
    "${confinement[@]}" "$netextd" \
    --socket "$dir/run/control.sock" --state-dir "$dir/state" --extension-user "$extension_user" \
    --group "$group" --resolv-conf "$dir/resolv.conf"
  local tries=200
  while [ ! -S "$dir/run/control.sock" ]; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { cat "$dir/logs/netextd.log" >&2; die "netextd did not start"; }
    sleep 0.05
  done
  ip netns exec "$client_ns" "$netextctl" --socket "$dir/run/control.sock" \
    register com.kelvravpn.app.XrayTunnel "$extension" >/dev/null
  ip netns exec "$client_ns" "$netextctl" --socket "$dir/run/control.sock" \
    approve com.kelvravpn.app.XrayTunnel >/dev/null

  wait_for_tcp "$far_ns" "$far_address" 443 || die "the VPN server did not start"
  [ "$server_delay" -eq 0 ] || wait_for_tcp "$far_ns" "$far_address" 9443 || die "the VPN server did not start"
  wait_for_tcp "$far_ns" "$api_address" 443 || { cat "$dir/logs/servers.log" >&2; die "the backend did not start"; }
  wait_for_tcp "$far_ns" "$web_address" 80 || die "the web site did not start"
  trap - EXIT
  say "ready: client namespace $client_ns, backend https://$api_host/ ($api_address), web site http://$web_address/"
}

# --- run ---------------------------------------------------------------------------------------

run() {
  need_root
  local dir
  dir="$(absolute "$1")"
  shift
  local user="" private_tmp=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --user) user="$2"; shift 2 ;;
      --private-tmp) private_tmp=1; shift ;;
      --) shift; break ;;
      *) die "run: unknown option $1" ;;
    esac
  done
  [ $# -gt 0 ] || die "run: no command"
  root_only "$dir" && [ -f "$dir/env" ] || die "no demo environment in $dir"
  local client_ns socket
  client_ns="$(record_value "$dir" KELVRA_DEMO_CLIENT_NS)"
  socket="$(record_value "$dir" KELVRA_NETEXT_SOCKET)"
  [[ "$client_ns" =~ ^kvdemo-[0-9]+-client$ ]] || die "no demo environment in $dir"
  local -a record=()
  mapfile -d '' -t record < <(record_assignments "$dir")
  local -a as_user=()
  local home="$dir/client"
  if [ -n "$user" ]; then
    if id "$user" >/dev/null 2>&1; then
      as_user=(setpriv --reuid "$user" --regid "$(id -g "$user")" --init-groups)
    else
      as_user=(setpriv --reuid "$user" --regid "$user" --clear-groups)
    fi
    # The client's own settings (device token, profile cache) stay in the demo.
    home="$dir/client-$user"
    mkdir -p "$home"
    chown "$user:$(id -g "$user" 2>/dev/null || echo "$user")" "$home"
    chmod 700 "$home"
  fi
  # `ip netns exec` gives the command a mount namespace of its own (mounts do not propagate back):
  # there the demo's trust store, names and resolver configuration replace the machine's.
  # shellcheck disable=SC2016
  exec ip netns exec "$client_ns" /bin/sh -c '
    dir="$1"; private_tmp="$2"; shift 2
    mount --bind "$dir/trust" /etc/ssl/certs &&
    mount --bind "$dir/hosts" /etc/hosts &&
    mount --bind "$dir/resolv.conf" /etc/resolv.conf || exit 125
    if [ "$private_tmp" = 1 ]; then
      mount --bind "$dir/tmp" /tmp || exit 125
      if [ -d /var/lib/netextd ]; then mount --bind "$dir/state" /var/lib/netextd || exit 125; fi
    fi
    exec "$@"' demo-run "$dir" "$private_tmp" \
    env "${record[@]}" KELVRA_NETEXT_SOCKET="$socket" KELVRA_DEMO_ENV="$dir/env" \
    XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$home/config}" XDG_STATE_HOME="${XDG_STATE_HOME:-$home/state}" \
    XDG_CACHE_HOME="${XDG_CACHE_HOME:-$home/cache}" \
    "${as_user[@]}" "$@"
}

# --- down --------------------------------------------------------------------------------------

stop_pid() {
  local pid="$1" tries=100
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      kill -KILL "$pid" 2>/dev/null || true
      return 0
    fi
    sleep 0.05
  done
}

down() {
  need_root
  local dir
  dir="$(absolute "$1")"
  [ -e "$dir" ] || return 0
  if ! root_only "$dir"; then
    [ -e "$dir" ] || return 0 # removed meanwhile
    die "not removing $dir: not a demo environment of root's"
  fi
  local client_ns far_ns
  client_ns="$(record_value "$dir" KELVRA_DEMO_CLIENT_NS)"
  far_ns="$(record_value "$dir" KELVRA_DEMO_FAR_NS)"
  [[ "$client_ns" =~ ^kvdemo-[0-9]+-client$ ]] || client_ns=""
  [[ "$far_ns" =~ ^kvdemo-[0-9]+-far$ ]] || far_ns=""
  # The watcher (unless this is it) and the processes it watches for.
  local pid name
  pid="$(sed -n 1p "$dir/watcher" 2>/dev/null)" || true
  if [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" != "$$" ]; then
    kill -TERM -- "-$pid" 2>/dev/null || true
  fi
  # The service first (it stops its tunnels and reverts what it applied), then the rest.
  if [ -f "$dir/pids" ]; then
    while read -r pid name; do
      [[ "$pid" =~ ^[0-9]+$ ]] && [ "$name" = netextd ] && stop_pid "$pid"
    done <"$dir/pids"
    while read -r pid name; do
      [[ "$pid" =~ ^[0-9]+$ ]] && stop_pid "$pid"
    done <"$dir/pids"
  fi
  # Whatever still runs in the demo's namespaces was started there by the demo.
  local ns
  for ns in $client_ns $far_ns; do
    if ip netns list | grep -w "$ns" >/dev/null; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -rf "$dir"
}

# --- options -----------------------------------------------------------------------------------

parse_options() {
  local build="$source_root/build"
  netextd=""
  extension=""
  api_host=api.kelvravpn.com
  web_names=()
  tunnel_dns="1.1.1.1 8.8.8.8"
  probe_target=1.1.1.1
  profile_set=standard
  server_delay=0
  extension_user=""
  group=""
  run_user=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --build) build="$(absolute "$2")"; shift 2 ;;
      --netextd) netextd="$(absolute "$2")"; shift 2 ;;
      --extension) extension="$(absolute "$2")"; shift 2 ;;
      --api-host) api_host="$2"; shift 2 ;;
      --web-name) web_names+=("$2"); shift 2 ;;
      --tunnel-dns) tunnel_dns="$2"; shift 2 ;;
      --probe-target) probe_target="$2"; shift 2 ;;
      --profiles)
        case "$2" in standard | blackholed-first) profile_set="$2" ;; *) die "unknown profile set $2" ;; esac
        shift 2
        ;;
      --server-delay)
        [[ "$2" =~ ^[0-9]{1,5}$ ]] || die "--server-delay takes milliseconds"
        server_delay=$((10#$2))
        shift 2
        ;;
      --extension-user) extension_user="$2"; shift 2 ;;
      --group) group="$2"; shift 2 ;;
      --user) run_user="$2"; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ -n "$netextd" ] || netextd="$build/platform/netext/netextd"
  [ -n "$extension" ] || extension="$build/linux/XrayTunnelSE/com.kelvravpn.app.XrayTunnel"
  if [ "${#web_names[@]}" -eq 0 ]; then
    web_names=(one.one.one.one connectivitycheck.gstatic.com www.gstatic.com 1.1.1.1 speed.cloudflare.com)
  fi
  if [ -z "$extension_user" ]; then
    if id kelvra-tunnel >/dev/null 2>&1; then extension_user=kelvra-tunnel; else extension_user=nobody; fi
  fi
  # The extension runs with its user's primary group (a number without an account: the same
  # number).
  extension_group="$(id -g "$extension_user" 2>/dev/null)" || extension_group="$extension_user"
  [[ "$extension_group" =~ ^[0-9]+$ ]] || die "unknown extension user $extension_user"
  if [ -z "$group" ]; then
    if getent group netdev >/dev/null; then group=netdev; else group=root; fi
  fi
}

with() {
  need_root
  local -a options=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  [ "${1:-}" = "--" ] || die "with: no command (with [options] -- CMD)"
  shift
  parse_options "${options[@]}"
  ensure_state_root
  # Global: the exit trap runs after this function returned. Made atomically in root's own
  # place; `up` takes it over while it is still empty.
  with_dir="$(mktemp -d "$state_root/with.XXXXXX")"
  owner_pid=$$ # the environment lives as long as this shell (a bare `up` lives with its caller)
  local dir="$with_dir"
  pending_dir="$dir"
  up "$dir" "${options[@]}"
  trap 'down "$with_dir"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local -a as=()
  [ -z "$run_user" ] || as=(--user "$run_user")
  local status=0
  # Not exec: the trap must run afterwards.
  (run "$dir" "${as[@]}" -- "$@") || status=$?
  return "$status"
}

command="${1:-}"
[ $# -gt 0 ] && shift
case "$command" in
  up) [ $# -ge 1 ] || die "up DIR [options]"; up "$@" ;;
  run) [ $# -ge 1 ] || die "run DIR [--user U] -- CMD"; run "$@" ;;
  down) [ $# -ge 1 ] || die "down DIR"; down "$1" ;;
  with) with "$@" ;;
  *) sed -n '2,50p' "$here/demo_env.sh" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
