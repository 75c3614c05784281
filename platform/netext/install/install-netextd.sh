#!/bin/sh
# Installs the tunnel service on this machine: the extension user, the service unit, and the
# project's own extension, registered and approved. Run as root after `cmake --install`.
#   install-netextd.sh [PREFIX]        PREFIX defaults to /usr/local
set -eu

KELVRA_PREFIX=${1:-/usr/local}
. "$(dirname "$0")/netextd-setup.sh"

netext_unit_enable() {
    if netext_systemd_running; then
        systemctl daemon-reload
        systemctl enable --now netextd.service
    elif command -v systemctl >/dev/null; then
        systemctl enable netextd.service
    fi
}

if [ "$(id -u)" -ne 0 ]; then
    echo "install-netextd.sh: must run as root" >&2
    exit 1
fi

netext_create_accounts

unit_source="$netext_prefix/lib/systemd/system/netextd.service"
sed "s|^ExecStart=.*/sbin/netextd|ExecStart=$netext_prefix/sbin/netextd|" "$unit_source" >/etc/systemd/system/netextd.service
chmod 0644 /etc/systemd/system/netextd.service
netext_enable_service
echo "Users in the group '$netext_group' may now manage tunnels."
