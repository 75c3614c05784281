#!/bin/sh
# Runs the package's maintainer scripts (and install-netextd.sh's shared functions) against fake
# system commands in a throwaway directory: which accounts they create and remove, how they
# enable, start, stop and disable the service with and without a running systemd, and what they
# register with the tunnel service. PATH holds only the fakes and a few harmless tools, so no
# real account or unit command can run.
set -eu

scripts=${KELVRA_BINARY_DIR:?}/packaging/debian
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL [$case_name]: $*" >&2
    failures=$((failures + 1))
}

tools=$work/tools
mkdir -p "$tools"
for tool in sh cat rm mkdir rmdir chmod mktemp sleep dirname grep sed awk python3 id true false cut find chown chgrp \
    stat touch; do
    ln -s "$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$tool")" "$tools/$tool"
done

# The fakes record every call in $work/case/calls and keep users and groups in files.
fakes=$work/fakes
mkdir -p "$fakes"
cat >"$fakes/getent" <<'FAKE'
#!/bin/sh
grep "^$2:" "$FAKE_ROOT/$1"
FAKE
cat >"$fakes/groupadd" <<'FAKE'
#!/bin/sh
echo "groupadd $*" >>"$FAKE_ROOT/calls"
for name; do :; done
echo "$name:x:990:" >>"$FAKE_ROOT/group"
FAKE
cat >"$fakes/useradd" <<'FAKE'
#!/bin/sh
echo "useradd $*" >>"$FAKE_ROOT/calls"
for name; do :; done
echo "$name:x:991:991::/nonexistent:/usr/sbin/nologin" >>"$FAKE_ROOT/passwd"
echo "$name:x:991:" >>"$FAKE_ROOT/group"
FAKE
cat >"$fakes/systemd-sysusers" <<'FAKE'
#!/bin/sh
echo "systemd-sysusers $*" >>"$FAKE_ROOT/calls"
name=$(awk '$1 == "u" { print $2 }' "$1")
echo "$name:x:992:992::/nonexistent:/usr/sbin/nologin" >>"$FAKE_ROOT/passwd"
echo "$name:x:992:" >>"$FAKE_ROOT/group"
FAKE
cat >"$fakes/userdel" <<'FAKE'
#!/bin/sh
echo "userdel $*" >>"$FAKE_ROOT/calls"
grep -v "^$1:" "$FAKE_ROOT/passwd" >"$FAKE_ROOT/passwd.new" || true
cat "$FAKE_ROOT/passwd.new" >"$FAKE_ROOT/passwd"
FAKE
cat >"$fakes/groupdel" <<'FAKE'
#!/bin/sh
echo "groupdel $*" >>"$FAKE_ROOT/calls"
grep -v "^$1:" "$FAKE_ROOT/group" >"$FAKE_ROOT/group.new" || true
cat "$FAKE_ROOT/group.new" >"$FAKE_ROOT/group"
FAKE
cat >"$fakes/systemctl" <<'FAKE'
#!/bin/sh
echo "systemctl $*" >>"$FAKE_ROOT/calls"
FAKE
# Debian's unit helpers; deb-systemd-invoke's start brings up the service's socket, as the real
# unit does. A new installation counts as enabled.
cat >"$fakes/deb-systemd-helper" <<'FAKE'
#!/bin/sh
echo "deb-systemd-helper $*" >>"$FAKE_ROOT/calls"
FAKE
cat >"$fakes/deb-systemd-invoke" <<'FAKE'
#!/bin/sh
echo "deb-systemd-invoke $*" >>"$FAKE_ROOT/calls"
if [ "$1" = "start" ]; then
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$KELVRA_NETEXT_SOCKET"
fi
FAKE
mkdir -p "$work/prefix/sbin" "$work/prefix/lib/kelvra"
cat >"$work/prefix/sbin/netextctl" <<'FAKE'
#!/bin/sh
echo "netextctl $*" >>"$FAKE_ROOT/calls"
[ -S "$2" ]
FAKE
# A service instance started by the set-up: listens until it is stopped.
cat >"$work/prefix/sbin/netextd" <<'FAKE'
#!/bin/sh
echo "netextd $*" >>"$FAKE_ROOT/calls"
exec python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()
time.sleep(60)' "$2"
FAKE
chmod 0755 "$fakes"/* "$work/prefix/sbin"/*

extension=$work/prefix/lib/kelvra/com.kelvravpn.app.XrayTunnel
sysusers=$work/kelvra.conf
cp "${KELVRA_SOURCE_DIR:?}/packaging/debian/kelvra.conf" "$sysusers"

# Prepares a case: $1 name; then "systemd" when systemd runs, "netdev" when the group exists.
start_case() {
    case_name=$1
    shift
    root=$work/$case_name
    mkdir -p "$root/run"
    : >"$root/calls"
    echo "root:x:0:0::/root:/bin/sh" >"$root/passwd"
    echo "root:x:0:" >"$root/group"
    systemd_dir=$root/no-systemd
    for option; do
        case "$option" in
        systemd) systemd_dir=$root/run/systemd && mkdir -p "$systemd_dir" ;;
        netdev) echo "netdev:x:108:" >>"$root/group" ;;
        esac
    done
}

run() {
    env -i PATH="$fakes:$tools" FAKE_ROOT="$root" KELVRA_PREFIX="$work/prefix" \
        KELVRA_NETEXT_SOCKET="$root/run/control.sock" KELVRA_NETEXT_STATE_DIR="$root/state" \
        KELVRA_SETUP_STATE_DIR="$root/setup" KELVRA_SYSTEMD_RUN_DIR="$systemd_dir" \
        KELVRA_NETEXT_RUNTIME_DIR="$root/run/netextd" \
        KELVRA_SYSUSERS_FILE="${sysusers_file:-$sysusers}" TMPDIR="$root" "$@" >>"$root/output" 2>&1 ||
        fail "$* failed: $(cat "$root/output")"
}

expect_call() {
    grep -qxF "$1" "$root/calls" || fail "no call '$1' in: $(cat "$root/calls")"
}
expect_no_call() {
    if grep -q "$1" "$root/calls"; then fail "unexpected call matching '$1'"; fi
}
expect_account() {
    grep -q "^$2:" "$root/$1" || fail "$1 $2 is missing"
}
expect_no_account() {
    if grep -q "^$2:" "$root/$1"; then fail "$1 $2 is left"; fi
}

# systemd runs; the group does not exist yet; systemd-sysusers creates the user from the
# package's entry.
touch "$extension" && chmod 0755 "$extension"
start_case systemd systemd
run "$scripts/postinst" configure
expect_call "groupadd --system netdev"
expect_call "systemd-sysusers $sysusers"
expect_account passwd kelvra-tunnel
expect_call "deb-systemd-helper unmask netextd.service"
expect_call "deb-systemd-helper --quiet was-enabled netextd.service"
expect_call "deb-systemd-helper enable netextd.service"
expect_call "systemctl --system daemon-reload"
expect_call "deb-systemd-invoke start netextd.service"
expect_call "netextctl --socket $root/run/control.sock register com.kelvravpn.app.XrayTunnel $extension"
expect_call "netextctl --socket $root/run/control.sock approve com.kelvravpn.app.XrayTunnel"
expect_no_call "^netextd"
run "$scripts/prerm" remove
expect_call "netextctl --socket $root/run/control.sock cleanup"
expect_call "netextctl --socket $root/run/control.sock unregister com.kelvravpn.app.XrayTunnel"
expect_call "deb-systemd-invoke stop netextd.service"
# What the extension and the group left in the state directory outlives their accounts.
mkdir -p "$root/state/containers/group.example" "$root/run/netextd"
touch "$root/state/containers/group.example/tunnel.log"
chown 992:990 "$root/state/containers/group.example/tunnel.log"
chgrp 990 "$root/state/containers/group.example"
run "$scripts/postrm" remove
expect_call "deb-systemd-helper mask netextd.service"
[ -e "$root/state/containers/group.example" ] && fail "a container of the removed group is left"
[ -d "$root/state/containers" ] || fail "root's own directory went with the removed accounts"
[ -e "$root/run/netextd" ] && fail "remove left the service's run directory"
expect_no_account passwd kelvra-tunnel
expect_no_account group kelvra-tunnel
expect_no_account group netdev
[ -e "$root/setup" ] && fail "the set-up records are left"
mkdir -p "$root/state/configurations" "$root/run/netextd"
run "$scripts/postrm" purge
[ -e "$root/state" ] && fail "purge left the state directory"
[ -e "$root/run/netextd" ] && fail "purge left the service's run directory"
expect_call "deb-systemd-helper purge netextd.service"

# No systemd (a container or chroot): the unit is only enabled, the extension is registered
# through a service instance started for the set-up, and an existing group is kept.
start_case no-systemd netdev
sysusers_file=$root/absent.conf
run "$scripts/postinst" configure
expect_no_call "groupadd"
expect_call "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --comment Kelvra tunnel extension kelvra-tunnel"
expect_call "deb-systemd-helper enable netextd.service"
expect_no_call "deb-systemd-invoke"
expect_no_call "systemctl"
grep -q "^netextd --socket $root/tmp\..*/control.sock --state-dir $root/state --extension-user kelvra-tunnel --group netdev$" "$root/calls" ||
    fail "no set-up service instance: $(cat "$root/calls")"
grep -q "^netextctl --socket $root/tmp\..*/control.sock approve com.kelvravpn.app.XrayTunnel$" "$root/calls" ||
    fail "not approved through the set-up instance"
[ "$(ls -d "$root"/tmp.* 2>/dev/null)" = "" ] || fail "the set-up instance's socket directory is left"
[ -d "$root/state" ] || fail "no state directory"
run "$scripts/prerm" remove
expect_no_call "deb-systemd-invoke"
grep -q "^netextctl --socket $root/tmp\..*/control.sock cleanup$" "$root/calls" || fail "no cleanup"
run "$scripts/postrm" remove
expect_no_account passwd kelvra-tunnel
expect_account group netdev
unset sysusers_file

# The extension program is missing: the set-up still succeeds and registers nothing.
rm "$extension"
start_case no-extension systemd netdev
run "$scripts/postinst" configure
expect_no_call "register"
grep -q "register it later with netextctl" "$root/output" || fail "no hint to register later"

# An upgrade stops the service in prerm and keeps the accounts.
touch "$extension" && chmod 0755 "$extension"
start_case upgrade systemd
run "$scripts/postinst" configure
run "$scripts/prerm" upgrade
run "$scripts/postrm" upgrade
expect_account passwd kelvra-tunnel
expect_call "deb-systemd-invoke stop netextd.service"
expect_no_call "deb-systemd-helper mask"

# install-netextd.sh (the build-tree install) uses the same functions.
case_name=install-script
grep -q '^\. "$(dirname "$0")/netextd-setup.sh"$' "$KELVRA_SOURCE_DIR/platform/netext/install/install-netextd.sh" ||
    fail "install-netextd.sh does not source the shared functions"
grep -q '^netext_unit_enable()' "$KELVRA_SOURCE_DIR/platform/netext/install/install-netextd.sh" ||
    fail "install-netextd.sh does not say how its unit is enabled"
# The package's scripts leave units to Debian's helpers: systemctl only reloads.
for script in postinst prerm postrm; do
    grep -nE '^([^#]*;)?[[:space:]]*systemctl\b' "$scripts/$script" | grep -v 'systemctl --system daemon-reload' &&
        fail "$script calls systemctl for more than a reload"
done

[ "$failures" -eq 0 ] || exit 1
echo "maintainer scripts: ok"
