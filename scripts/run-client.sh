#!/usr/bin/env bash
# Installs what is missing, builds, starts the tunnel service and runs the client (under
# xvfb-run when there is no display).
#
#   bash scripts/run-client.sh                 the client against the demo environment: a backend
#                                              fixture and a VLESS WebSocket+TLS server in network
#                                              namespaces of its own; the machine's routes, DNS
#                                              and trust store are left alone
#   bash scripts/run-client.sh --deployment    the client against the compiled-in backend, with
#                                              the Debian package (and so the service) installed
#                                              system-wide, as a user of the package runs it
#   KELVRA_RUN_MODE=deployment                 the same as --deployment
#   KELVRA_BUILD_DIR=DIR                       the build tree (default: <checkout>/build)
#
#   --demo-check [--screenshot FILE]          not interactive: the demo, the window under its own
#                                              Xvfb, connect pressed, the demo web page fetched
#                                              through the tunnel; exits 0 when all of that worked
#   --no-build                                 use the build tree as it is (tests)
#
# Arguments after `--` go to the client. Needs root: it re-runs itself through sudo.
# Whatever the script started (service instance, demo namespaces, the client) ends and is removed
# when the client exits or the script is interrupted. The package installed by --deployment stays
# installed (remove it with `apt-get remove kelvra`).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

original_args=("$@")
mode=${KELVRA_RUN_MODE:-demo}
client_args=()
check=0
check_screenshot=""
build=1
screen_size=1280x900x24
while [ $# -gt 0 ]; do
  case "$1" in
  --deployment) mode=deployment ;;
  --demo) mode=demo ;;
  --demo-check) mode=demo; check=1 ;;
  --screenshot) check_screenshot=$2; shift ;;
  --no-build) build=0 ;;
  --) shift; client_args=("$@"); break ;;
  -h | --help) sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "run-client.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$mode" in
demo | deployment) ;;
*) echo "run-client.sh: KELVRA_RUN_MODE must be demo or deployment" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "run-client.sh: root is needed (packages, the tunnel service, namespaces); re-running through sudo."
  exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,KELVRA_RUN_MODE,KELVRA_BUILD_DIR \
    bash "${BASH_SOURCE[0]}" "${original_args[@]}"
fi

build_dir=${KELVRA_BUILD_DIR:-$root/build}
# From here on root works from its own /: the loader reads an empty or relative run path
# element, and programs a relative name, against the current directory, which may be another
# user's. Relative paths given to the command are the caller's.
case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
case "$check_screenshot" in /* | "") ;; *) check_screenshot="$PWD/$check_screenshot" ;; esac
cd /
# The desktop user the client runs as: the one who called sudo, else root.
desktop_user=${SUDO_USER:-root}

# --- Clean-up of everything this script started --------------------------------------------------

cleanup_steps=()
on_exit() {
  local status=$?
  trap - EXIT INT TERM HUP
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do
    eval "${cleanup_steps[$i]}" || true
  done
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Stops a process this script started: SIGTERM, a bounded wait, then SIGKILL.
stop_process() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The same for a process group this script started with setsid (xvfb-run, its Xvfb and the
# client all belong to it).
stop_group() {
  local group=$1
  kill -TERM -- "-$group" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 -- "-$group" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null || true
  wait "$group" 2>/dev/null || true
}

wait_for_socket() {
  for _ in $(seq 100); do
    [ -S "$1" ] && return 0
    sleep 0.1
  done
  echo "run-client.sh: the tunnel service did not open $1" >&2
  return 1
}

systemd_running() {
  [ -d /run/systemd/system ]
}

# Runs the client in the foreground of the script (as a child, so an interruption stops it).
run_client() {
  local -a command=("$@")
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: running the client under xvfb-run."
    command=(xvfb-run -a -s "-screen 0 1280x900x24" "${command[@]}")
  fi
  setsid "${command[@]}" &
  client_pid=$!
  cleanup_steps+=("stop_group $client_pid")
  local status=0
  wait "$client_pid" || status=$?
  return "$status"
}

# --- Build ------------------------------------------------------------------------------------

# Only what this command runs: the client (with the UI layer it loads), the tunnel service, its
# control program and the extension; the test command builds the rest.
if [ "$build" = 1 ]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build_dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    --target kelvra kelvra_app netextd netextctl com.kelvravpn.app.XrayTunnel
fi

# --- Deployment: the package, the system-wide service, the compiled-in backend ------------------

run_deployment() {
  cmake --build "$build_dir" --target package-deb
  local deb
  deb=$(ls -t "$build_dir"/deb/kelvra_*_amd64.deb | head -n 1)
  echo "Installing $deb"
  dpkg -i "$deb"

  local socket=/run/netextd/control.sock
  if systemd_running; then
    systemctl is-active --quiet netextd.service || systemctl start netextd.service
  elif ! [ -S "$socket" ] || ! netextctl status >/dev/null 2>&1; then
    # No systemd: the service runs in the background of this script, for as long as the client.
    echo "systemd is not running: starting netextd for this session."
    /usr/sbin/netextd &
    local service_pid=$!
    cleanup_steps+=("netextctl cleanup >/dev/null 2>&1; stop_process $service_pid")
    wait_for_socket "$socket"
  fi

  local -a client=(/usr/bin/kelvra "${client_args[@]}")
  if [ "$desktop_user" != root ]; then
    if ! id -nG "$desktop_user" | tr ' ' '\n' | grep -x netdev >/dev/null; then
      echo "Adding $desktop_user to the group netdev, whose members may manage tunnels."
      usermod -aG netdev "$desktop_user"
    fi
    client=(runuser -u "$desktop_user" -- "${client[@]}")
  fi
  run_client "${client[@]}"
}

if [ "$mode" = deployment ]; then
  run_deployment
  exit $?
fi

# --- Demo environment -----------------------------------------------------------------------------

demo_env="$root/tests/e2e/demo_env.sh"
client_exe="$build_dir/linux/runner/kelvra"
# The demo's place is root's alone (demo_env.sh makes and checks it); the directory is made
# atomically there and `up` takes it over while it is still empty.
demo_root=/run/kelvra-demo
(umask 077 && mkdir -p "$demo_root")
demo_dir=$(mktemp -d "$demo_root/run-client.XXXXXX")
# The options that match this build's deployment settings (backend name, probe pages, tunnel DNS,
# probe target), written by the build.
mapfile -t demo_options <"$build_dir/tests/e2e/demo_env_options.txt"
client_user=()
if [ "$desktop_user" != root ]; then
  # The demo's own service instance lets the desktop user's group in; the machine's groups
  # do not change.
  demo_options+=(--group "$(id -gn "$desktop_user")")
  client_user=(--user "$desktop_user")
fi
cleanup_steps+=("bash '$demo_env' down '$demo_dir'")
# Should `up` refuse before it takes the directory over, the empty directory goes all the same.
cleanup_steps+=("rmdir '$demo_dir' 2>/dev/null || true")
bash "$demo_env" up "$demo_dir" "${demo_options[@]}"

if [ "$check" = 1 ]; then
  # Not interactive: the window opens under its own Xvfb (the client runs as root there, the
  # owner of that display), connect is pressed, the web page is fetched through the tunnel and a
  # screenshot of the connected window is saved.
  screen_dir=$(mktemp -d)
  cleanup_steps+=("rm -rf '$screen_dir'")
  setsid xvfb-run -a -s "-screen 0 $screen_size -fbdir $screen_dir" \
    bash "$root/scripts/demo-check.sh" "$demo_dir" "$build_dir/platform/netext/netextctl" \
    "$screen_dir/Xvfb_screen0" "$check_screenshot" \
    -- "$client_exe" "${client_args[@]}" &
  check_pid=$!
  cleanup_steps+=("stop_group $check_pid")
  wait "$check_pid"
  exit $?
fi

echo "The demo is ready: press connect in the window; closing the window ends the demo."
run_client bash "$demo_env" run "$demo_dir" "${client_user[@]}" -- "$client_exe" "${client_args[@]}"
