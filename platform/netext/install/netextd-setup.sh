# Shell functions that set up and take down the tunnel service on a machine: the extension's
# system user, the authorised group, the unit and the project's own extension. Sourced by
# install-netextd.sh and built into the Debian package's maintainer scripts.
#
# The paths and names below may be changed through the environment (tests point them at a
# throwaway root); the commands are found through PATH.

netext_prefix=${KELVRA_PREFIX:-/usr}
netext_extension_id=com.kelvravpn.app.XrayTunnel
netext_extension_user=${KELVRA_EXTENSION_USER:-kelvra-tunnel}
netext_group=${KELVRA_NETEXT_GROUP:-netdev}
netext_socket=${KELVRA_NETEXT_SOCKET:-/run/netextd/control.sock}
netext_state_dir=${KELVRA_NETEXT_STATE_DIR:-/var/lib/netextd}
netext_runtime_dir=${KELVRA_NETEXT_RUNTIME_DIR:-/run/netextd}
# Records what the set-up created, so that taking it down removes only that.
netext_setup_dir=${KELVRA_SETUP_STATE_DIR:-/var/lib/kelvra}
netext_systemd_dir=${KELVRA_SYSTEMD_RUN_DIR:-/run/systemd/system}
netext_sysusers_file=${KELVRA_SYSUSERS_FILE:-}
netext_transient_pid=

netext_log() {
    echo "kelvra: $*" >&2
}

netext_systemd_running() {
    [ -d "$netext_systemd_dir" ]
}

# The extension's user (with its own group) and the group whose members may manage tunnels.
netext_create_accounts() {
    if ! getent group "$netext_group" >/dev/null; then
        groupadd --system "$netext_group"
        mkdir -p "$netext_setup_dir"
        echo "$netext_group" >"$netext_setup_dir/created-group"
    fi
    if getent passwd "$netext_extension_user" >/dev/null; then
        return 0
    fi
    if [ -n "$netext_sysusers_file" ] && [ -f "$netext_sysusers_file" ] && command -v systemd-sysusers >/dev/null; then
        systemd-sysusers "$netext_sysusers_file"
    else
        useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin --comment "Kelvra tunnel extension" "$netext_extension_user"
    fi
}

# What a user or group that is about to go owns in the state directory (the extension's logs in
# the application-group containers, the containers themselves, which the service makes again
# when it next needs them) goes with it, so no file keeps the number of an account that no
# longer exists.
netext_forget_files_of() {
    kind=$1
    id=$2
    [ -n "$id" ] && [ -d "$netext_state_dir" ] || return 0
    case "$kind" in
    user) find "$netext_state_dir" -uid "$id" -delete || true ;;
    group) find "$netext_state_dir" -gid "$id" -delete || true ;;
    esac
}

netext_account_id() {
    getent "$1" "$2" | cut -d: -f3
}

netext_remove_accounts() {
    if getent passwd "$netext_extension_user" >/dev/null; then
        netext_forget_files_of user "$(netext_account_id passwd "$netext_extension_user")"
        userdel "$netext_extension_user"
    fi
    if getent group "$netext_extension_user" >/dev/null; then
        netext_forget_files_of group "$(netext_account_id group "$netext_extension_user")"
        groupdel "$netext_extension_user"
    fi
    if [ -f "$netext_setup_dir/created-group" ]; then
        created=$(cat "$netext_setup_dir/created-group")
        if [ "$created" = "$netext_group" ] && getent group "$netext_group" >/dev/null; then
            netext_forget_files_of group "$(netext_account_id group "$netext_group")"
            groupdel "$netext_group"
        fi
        rm -f "$netext_setup_dir/created-group"
        rmdir "$netext_setup_dir" 2>/dev/null || true
    fi
}

netext_wait_for_socket() {
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
        [ -S "$1" ] && return 0
        sleep 0.25
    done
    return 1
}

# Makes the service reachable on $netext_socket: the running one, or else an instance started
# for the length of the set-up on a private socket (stopped by netext_stop_transient_service).
# A fresh start also reverts whatever a crashed instance left applied.
netext_reach_service() {
    if [ -S "$netext_socket" ] && "$netext_prefix/sbin/netextctl" --socket "$netext_socket" status >/dev/null 2>&1; then
        return 0
    fi
    if ! getent passwd "$netext_extension_user" >/dev/null; then
        return 1
    fi
    mkdir -p "$netext_state_dir"
    chmod 0711 "$netext_state_dir"
    transient_dir=$(mktemp -d)
    netext_socket="$transient_dir/control.sock"
    # The instance ends with this script, however the script ends (SIGKILL included): a root
    # service left behind on the real state directory would serve anyone in the group for good.
    netext_tie_to_script=
    if command -v setpriv >/dev/null; then
        netext_tie_to_script="setpriv --pdeathsig TERM"
    fi
    $netext_tie_to_script "$netext_prefix/sbin/netextd" --socket "$netext_socket" --state-dir "$netext_state_dir" \
        --extension-user "$netext_extension_user" --group "$netext_group" &
    netext_transient_pid=$!
    if ! netext_wait_for_socket "$netext_socket"; then
        netext_stop_transient_service
        return 1
    fi
}

netext_stop_transient_service() {
    if [ -n "$netext_transient_pid" ]; then
        kill "$netext_transient_pid" 2>/dev/null || true
        wait "$netext_transient_pid" 2>/dev/null || true
        netext_transient_pid=
        rm -rf "$(dirname "$netext_socket")"
    fi
}

netext_ctl() {
    "$netext_prefix/sbin/netextctl" --socket "$netext_socket" "$@"
}

netext_register_extension() {
    extension_exe="$netext_prefix/lib/kelvra/$netext_extension_id"
    if [ ! -x "$extension_exe" ]; then
        netext_log "$extension_exe is not installed; register it later with netextctl"
        return 0
    fi
    netext_ctl register "$netext_extension_id" "$extension_exe"
    netext_ctl approve "$netext_extension_id"
}

# Enables the unit (and starts it where systemd runs) through netext_unit_enable, which the
# caller defines: the package's maintainer scripts use Debian's helpers, install-netextd.sh
# uses systemctl. Then registers and approves the extension.
netext_enable_service() {
    netext_unit_enable
    if netext_systemd_running; then
        netext_wait_for_socket "$netext_socket" || true
    fi
    if netext_reach_service; then
        netext_register_extension
        netext_stop_transient_service
    else
        netext_log "the tunnel service did not start; register $netext_extension_id later with netextctl"
    fi
}

# Stops every tunnel, reverts what the service applied, forgets the extension, then stops (and,
# where the caller's netext_unit_disable does so, disables) the unit.
netext_disable_service() {
    if netext_reach_service; then
        netext_ctl cleanup || true
        netext_ctl unregister "$netext_extension_id" || true
        netext_stop_transient_service
    fi
    netext_unit_disable
}
