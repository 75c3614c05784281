#!/bin/sh
# Installs, removes and purges the Debian package with dpkg, as root, inside a private mount,
# PID and network namespace whose /etc, /usr and /var are overlays on a throwaway directory and
# whose /run and /tmp are empty: the machine's own users, packages, units, routes and resolver
# never see it, and everything the test did goes when the namespace ends. Inside, systemd does
# not run, so the maintainer scripts enable the unit and register the extension through a
# service instance of their own.
set -eu

deb=${KELVRA_DEB:?}
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root: installs a package inside private namespaces"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host_state() {
    cat /etc/passwd /etc/group /var/lib/dpkg/status
    ls -la /etc/systemd/system/multi-user.target.wants 2>/dev/null || true
}
host_before=$(host_state | md5sum)

# Runs inside the namespaces.
cat >"$work/inside.sh" <<'INSIDE'
set -eu
work=$1
deb=$2
# Opened before the empty /run and /tmp hide it (the build tree may live under either).
exec 3<"$deb"
mount --make-rprivate /
layers=$work/layers
mkdir -p "$layers"
mount -t tmpfs layers "$layers"
for dir in etc usr var; do
    mkdir -p "$layers/$dir.upper" "$layers/$dir.work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$layers/$dir.upper,workdir=$layers/$dir.work" "/$dir"
done
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
work=/run/package-test
mkdir -p "$work"
cat <&3 >"$work/kelvra.deb"
exec 3<&-
ip link set lo up

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
network_state() {
    ip -4 rule show
    ip -4 route show table all
    ip link show
    cat /etc/resolv.conf 2>/dev/null || true
}
network_state >"$work/network.before"
getent passwd kelvra-tunnel >/dev/null && { echo "kelvra-tunnel exists before the install" >&2; exit 1; }
netdev_before=$(getent group netdev || true)

dpkg -i "$work/kelvra.deb" || fail "dpkg -i"
getent passwd kelvra-tunnel | grep -q ':/nonexistent:/usr/sbin/nologin$' || fail "the extension user was not created"
getent group netdev >/dev/null || fail "the authorised group is missing"
[ -L /etc/systemd/system/multi-user.target.wants/netextd.service ] || fail "the unit is not enabled"
registry=/var/lib/netextd/extensions.json
grep -q '/usr/lib/kelvra/com.kelvravpn.app.XrayTunnel' "$registry" || fail "the extension is not registered: $(cat "$registry" 2>&1)"
grep -q '"approved": *true' "$registry" || fail "the extension is not approved: $(cat "$registry" 2>&1)"
[ "$(stat -c '%U %a' /var/lib/netextd)" = "root 711" ] || fail "state directory: $(stat -c '%U %a' /var/lib/netextd)"
pgrep -x netextd >/dev/null && fail "a set-up service instance is still running"
# What a running service and its extension leave: an application-group container of the
# authorised group with the extension's log in it, and the run directory.
container=/var/lib/netextd/containers/group.example
mkdir -p "$container" /run/netextd
chgrp netdev "$container"
touch "$container/tunnel.log"
chown kelvra-tunnel:netdev "$container/tunnel.log"

dpkg -r kelvra || fail "dpkg -r"
[ -z "$(find /var/lib/netextd -nouser -o -nogroup)" ] ||
    fail "files of removed accounts are left: $(find /var/lib/netextd -nouser -o -nogroup)"
[ -e /run/netextd ] && fail "the service's run directory is left"
getent passwd kelvra-tunnel >/dev/null && fail "the extension user is left"
getent group kelvra-tunnel >/dev/null && fail "the extension group is left"
[ "$(getent group netdev || true)" = "$netdev_before" ] || fail "the authorised group changed"
[ -e /etc/systemd/system/multi-user.target.wants/netextd.service ] && fail "the unit is still enabled"
[ -e /usr/lib/systemd/system/netextd.service ] && fail "the unit file is left"
grep -q 'com.kelvravpn.app.XrayTunnel' "$registry" 2>/dev/null && fail "the extension is still registered"
pgrep -x netextd >/dev/null && fail "a service instance is still running"
ip -o link show | grep -q tun && fail "a TUN device is left"
network_state >"$work/network.after"
cmp -s "$work/network.before" "$work/network.after" || fail "network state changed: $(diff "$work/network.before" "$work/network.after")"

dpkg --purge kelvra || fail "dpkg --purge"
[ -e /var/lib/netextd ] && fail "purge left the state directory"
[ -e /var/lib/kelvra ] && fail "purge left the set-up records"
dpkg -s kelvra >/dev/null 2>&1 && fail "the package is still known to dpkg"
[ "$failures" -eq 0 ]
INSIDE

unshare --mount --pid --fork --mount-proc --net sh "$work/inside.sh" "$work" "$deb"

# The machine itself: the same users, groups, packages and enabled units as before.
[ "$(host_state | md5sum)" = "$host_before" ] || { echo "FAIL: the machine's own state changed" >&2; exit 1; }
echo "package install and removal: ok"
