#!/bin/sh
# Unpacks the Debian package into a throwaway root and checks what it holds: the file list and
# modes, the control fields, the unit, the desktop entry, the maintainer scripts, the RUNPATHs,
# and Debian's own checks (lintian, desktop-file-validate) where they are installed.
set -eu

deb=${KELVRA_DEB:?}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

dpkg-deb -x "$deb" "$root/files"
dpkg-deb -e "$deb" "$root/control"

# Every file with its mode; directories are left to dpkg.
expect_mode() {
    path=$1
    mode=$2
    if [ ! -f "$root/files$path" ]; then
        fail "$path is missing"
        return
    fi
    actual=$(stat -c %a "$root/files$path")
    [ "$actual" = "$mode" ] || fail "$path has mode $actual, expected $mode"
}
expect_mode /usr/bin/kelvra 755
expect_mode /usr/lib/kelvra/libkelvra_app.so 644
expect_mode /usr/lib/kelvra/libkelvra_platform.so 644
expect_mode /usr/lib/kelvra/com.kelvravpn.app.XrayTunnel 755
expect_mode /usr/lib/kelvra/kelvra-engine-supervisor 755
expect_mode /usr/sbin/netextd 755
expect_mode /usr/sbin/netextctl 755
expect_mode /usr/lib/systemd/system/netextd.service 644
expect_mode /usr/lib/sysusers.d/kelvra.conf 644
expect_mode /usr/share/applications/kelvra.desktop 644
expect_mode /etc/xdg/autostart/kelvra-restore-proxy-settings.desktop 644
expect_mode /usr/share/icons/hicolor/scalable/apps/kelvra.svg 644
expect_mode /usr/share/doc/kelvra/copyright 644
expect_mode /usr/share/doc/kelvra/changelog.gz 644
expect_mode /usr/share/man/man1/kelvra.1.gz 644
expect_mode /usr/share/man/man8/netextd.8.gz 644
expect_mode /usr/share/man/man8/netextctl.8.gz 644
# The two shared libraries are the project's own: nothing of it in the linker's directories.
for library in "$root"/files/usr/lib/*.so*; do
    [ -e "$library" ] && fail "a shared library in /usr/lib: ${library#"$root/files"}"
done

# Nothing outside the paths a Debian package may own, and nothing from the build tree.
find "$root/files" -mindepth 1 ! -type d | sed "s|^$root/files||" | while read -r path; do
    case "$path" in
    /usr/bin/* | /usr/sbin/* | /usr/lib/* | /usr/share/*) ;;
    /etc/xdg/autostart/kelvra-restore-proxy-settings.desktop) ;;
    *) echo "FAIL: unexpected file $path" >&2 && exit 1 ;;
    esac
done || failures=$((failures + 1))
if find "$root/files" -mindepth 1 ! -user root | grep -q .; then
    fail "files not owned by root"
fi
if dpkg-deb -c "$deb" | awk '{print $2}' | grep -v '^root/root$' | grep -q .; then
    fail "archive members not owned by root/root"
fi

# Control fields.
control=$root/control/control
grep -q '^Package: kelvra$' "$control" || fail "package name"
grep -q '^Version: 1\.0\.12$' "$control" || fail "version"
grep -q '^Architecture: amd64$' "$control" || fail "architecture"
for dependency in v2ray qml6-module-qtquick qml6-module-qtquick-controls libqt6core6 libqt6qml6 libqt6quick6 \
    libcurl4 libyaml-0-2 libsystemd0 libmnl0; do
    grep '^Depends:' "$control" | grep -q "\b$dependency\b" || fail "Depends lacks $dependency"
done
for script in postinst prerm postrm; do
    [ -x "$root/control/$script" ] || fail "$script is missing or not executable"
    sh -n "$root/control/$script" || fail "$script is not valid shell"
    cmp -s "$root/control/$script" "${KELVRA_BINARY_DIR:?}/packaging/debian/$script" || fail "$script differs from the build's"
done
grep -q 'netext_create_accounts' "$root/control/postinst" || fail "postinst does not create the accounts"
grep -q 'netext_disable_service' "$root/control/prerm" || fail "prerm does not stop the service"
grep -q 'netext_remove_accounts' "$root/control/postrm" || fail "postrm does not remove the accounts"
grep -q '^Recommends:.*fonts-noto-color-emoji' "$control" || fail "the flags' colour emoji font is not recommended"

# The unit starts the installed service.
unit=$root/files/usr/lib/systemd/system/netextd.service
grep -q '^ExecStart=/usr/sbin/netextd$' "$unit" || fail "unit's ExecStart: $(grep ExecStart "$unit")"
grep -q '^WantedBy=multi-user.target$' "$unit" || fail "unit's WantedBy"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify --root="$root/files" /usr/lib/systemd/system/netextd.service 2>"$root/verify.log" ||
        { grep -v 'not executable\|No such file\|not found' "$root/verify.log" | grep -q . && fail "systemd-analyze: $(cat "$root/verify.log")"; }
fi

# The sysusers.d entry names the extension's user.
grep -q '^u kelvra-tunnel ' "$root/files/usr/lib/sysusers.d/kelvra.conf" || fail "sysusers.d entry"

# Desktop entry.
desktop=$root/files/usr/share/applications/kelvra.desktop
grep -q '^Name=Kelvra VPN$' "$desktop" || fail "desktop entry's Name"
grep -q '^Exec=kelvra$' "$desktop" || fail "desktop entry's Exec"
grep -q '^Icon=kelvra$' "$desktop" || fail "desktop entry's Icon"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi
# The login's restore of the desktop's proxy settings: it runs the installed program, and stays the
# administrator's to change (a conffile).
autostart=$root/files/etc/xdg/autostart/kelvra-restore-proxy-settings.desktop
grep -q '^Exec=kelvra --restore-proxy-settings$' "$autostart" || fail "autostart entry's Exec"
grep -q '^NoDisplay=true$' "$autostart" || fail "autostart entry is shown in menus"
grep -qx '/etc/xdg/autostart/kelvra-restore-proxy-settings.desktop' "$root/control/conffiles" ||
    fail "the autostart entry is not a conffile"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$autostart" || fail "desktop-file-validate of the autostart entry"
fi

# Programs find their libraries under /usr: RUNPATH entries, where set, are relative to the
# program ($ORIGIN) and stay inside /usr; none is empty (the loader would read the current
# directory).
for elf in usr/bin/kelvra usr/lib/kelvra/libkelvra_app.so usr/lib/kelvra/libkelvra_platform.so \
    usr/lib/kelvra/com.kelvravpn.app.XrayTunnel usr/lib/kelvra/kelvra-engine-supervisor usr/sbin/netextd \
    usr/sbin/netextctl; do
    runpath=$(readelf -d "$root/files/$elf" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
    origin=/$(dirname "$elf")
    if [ -n "$runpath" ]; then
        case ":$runpath:" in
        *::*) fail "$elf has an empty RUNPATH entry: [$runpath]" ;;
        esac
    fi
    for entry in $(echo "$runpath" | tr ':' ' '); do
        case "$entry" in
        '$ORIGIN'*) ;;
        *) fail "$elf has RUNPATH entry $entry" && continue ;;
        esac
        resolved=$(realpath -m "$origin${entry#\$ORIGIN}")
        case "$resolved" in
        /usr/*) ;;
        *) fail "$elf's RUNPATH entry $entry leaves /usr" ;;
        esac
    done
done
ldd "$root/files/usr/bin/kelvra" | grep -q 'not found' && fail "kelvra: $(ldd "$root/files/usr/bin/kelvra" | grep 'not found')"
for elf in usr/lib/kelvra/libkelvra_app.so usr/lib/kelvra/com.kelvravpn.app.XrayTunnel \
    usr/lib/kelvra/kelvra-engine-supervisor usr/sbin/netextd; do
    ldd "$root/files/$elf" | grep -q 'not found' && fail "$elf has unresolved libraries"
done

if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$deb" >"$root/lintian.log" 2>&1 || true
    cat "$root/lintian.log"
    # Every tag lintian still reports is an error or a warning that the package must mend; an
    # accepted one is overridden in the package with its reason.
    grep -q '^[EW]: ' "$root/lintian.log" && fail "lintian reports errors or warnings"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package contents: ok"
