#!/bin/sh
# Installs the tunnel service on this machine: the extension user, the service unit, and the
# project's own extension, registered and approved. Run as root after `cmake --install`.
#   install-netextd.sh [PREFIX]        PREFIX defaults to /usr/local
set -eu

prefix=${1:-/usr/local}
extension_id=com.kelvravpn.app.XrayTunnel
extension_exe="$prefix/lib/kelvra/$extension_id"
extension_user=${KELVRA_EXTENSION_USER:-kelvra-tunnel}
group=${KELVRA_NETEXT_GROUP:-netdev}

if [ "$(id -u)" -ne 0 ]; then
    echo "install-netextd.sh: must run as root" >&2
    exit 1
fi

getent group "$group" >/dev/null || groupadd --system "$group"
if ! getent passwd "$extension_user" >/dev/null; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$extension_user"
fi

unit_source="$prefix/lib/systemd/system/netextd.service"
sed "s|/usr/local/sbin/netextd|$prefix/sbin/netextd|" "$unit_source" >/etc/systemd/system/netextd.service
chmod 0644 /etc/systemd/system/netextd.service
systemctl daemon-reload
systemctl enable --now netextd.service

# Wait for the control socket before registering.
for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -S /run/netextd/control.sock ] && break
    sleep 0.5
done

if [ -x "$extension_exe" ]; then
    "$prefix/sbin/netextctl" register "$extension_id" "$extension_exe"
    "$prefix/sbin/netextctl" approve "$extension_id"
else
    echo "install-netextd.sh: $extension_exe is not installed; register it later with netextctl" >&2
fi
echo "Users in the group '$group' may now manage tunnels."
