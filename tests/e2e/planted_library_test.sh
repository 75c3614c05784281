#!/usr/bin/env bash
# Root loads no library from the directory it was started in. An ordinary user puts libraries
# that the demo's programs load (libmnl, libsystemd, libstdc++) in a directory of its own, each
# forwarding to the real one and with a constructor that notes the program it ran in; root starts
# the demo harness from that directory and runs the tunnel service's control program in the demo.
# The demo must work and no constructor may run. The ordinary user is a numeric user id that no
# account has.
#   planted_library_test.sh DEMO_ENV_OPTIONS... (the options `with` takes)
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (network namespaces, the tunnel service, another user id)"
  exit 0
fi
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}
netextctl=""
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = --netextd ]; then j=$((i + 1)); netextctl="$(dirname "${!j}")/netextctl"; fi
done
[ -n "$netextctl" ] || { echo "FAILED: no --netextd among the options"; exit 1; }

# The attacker: a user id with no account (the test changes no account on the machine).
attacker=4242
while getent passwd "$attacker" >/dev/null || getent group "$attacker" >/dev/null; do
  attacker=$((attacker + 1))
done
accounts_before=$(sha256sum /etc/passwd /etc/group)
plant=""
cleanup() {
  [ -z "$plant" ] || rm -rf "$plant"
}
trap cleanup EXIT
as_attacker() { setpriv --reuid "$attacker" --regid "$attacker" --clear-groups "$@"; }

# The attacker's directory, writable by every user so that whoever loads a planted library can
# leave its note there.
plant=$(as_attacker mktemp -d /var/tmp/kvplant.XXXXXX) || exit 1
chmod 755 "$plant" # root's part: only to reach it
as_attacker chmod 777 "$plant"
marker="$plant/ran"
as_attacker sh -c 'umask 0 && : >"$1"' sh "$marker"

# A library named NAME that forwards to the real one (it defines the real one's symbol versions
# and depends on it by an absolute name) and runs a constructor.
plant_library() {
  local name="$1" real
  real=$(ldconfig -p | sed -n "s/^[[:space:]]*$name (libc6,x86-64) => //p" | head -n 1)
  [ -n "$real" ] || { echo "FAILED: no $name on this machine"; failed=1; return; }
  real=$(readlink -f "$real")
  as_attacker sh -c '
    cd "$1" || exit 1
    readelf -V --wide "$3" | sed -n "s/.*Flags: none .*Name: \([^ ]*\).*/\1 { };/p" >"$2.versions"
    cat >"$2.c" <<C
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void)
{
    FILE *note = fopen("$4", "a");
    if (note != NULL) {
        char exe[512] = "";
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0)
            exe[n] = 0;
        fprintf(note, "$2 ran in %s (pid %d, uid %d)\n", exe, (int)getpid(), (int)getuid());
        fclose(note);
    }
}
C
    gcc -shared -o "$1/$2.real" -x c /dev/null &&
      gcc -shared -fPIC -Wl,-soname,"$2" -Wl,--version-script="$2.versions" -Wl,--no-as-needed \
        -o "$2" "$2.c" "$1/$2.real" &&
      ln -sf "$3" "$1/$2.real"' plant "$plant" "$name" "$real" "$marker" ||
    { echo "FAILED: could not plant $name"; failed=1; return; }
  # The planted library works where it is loaded: its note reaches the marker from root.
  LD_PRELOAD="$plant/$name" /bin/true
  check "a planted $name, once loaded, leaves its note" 'grep -q "^$name ran in " "$marker"'
  as_attacker sh -c ': >"$1"' sh "$marker"
}
for library in libmnl.so.0 libsystemd.so.0 libstdc++.so.6; do
  plant_library "$library"
done

# Root starts the harness from the attacker's directory.
inside=$(cd "$plant" && DEMO_TEST_NETEXTCTL="$netextctl" bash "$here/demo_env.sh" with "$@" -- sh -c '
  echo "service=$("$DEMO_TEST_NETEXTCTL" --socket "$KELVRA_NETEXT_SOCKET" extensions | grep -c "com.kelvravpn.app.XrayTunnel .* approved")"
' 2>/dev/null)
echo "$inside"
check "the demo comes up and its tunnel service answers" 'grep -qx "service=1" <<<"$inside"'
check "no planted library ran" '[ ! -s "$marker" ]'
[ ! -s "$marker" ] || cat "$marker"
check "the machine's accounts are unchanged" '[ "$(sha256sum /etc/passwd /etc/group)" = "$accounts_before" ]'
exit "$failed"
