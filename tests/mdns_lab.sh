#!/usr/bin/env bash
# Runs the publishing tests that need real Avahi daemons, on two "LAN hosts":
# network namespaces A (192.168.50.1) and B (192.168.50.2) joined by a veth
# pair. Each host has its own D-Bus system bus (a socket in this run's folder,
# never the machine's) and its own avahi-daemon announcing on the veth only.
# The test program runs on A; it resolves and browses from B.
#   tests/mdns_lab.sh PATH_TO_VexoraTests
# Everything it starts is stopped and removed on exit, also on failure.
set -euo pipefail
tests="$1"

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: network namespaces need root"
    exit 77
fi
for tool in ip unshare dbus-daemon avahi-daemon avahi-resolve avahi-browse avahi-publish; do
    command -v "$tool" > /dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh test installs it)"; exit 1; }
done

run_id="$$"
ns_a="vxmdns-$run_id-a"
ns_b="vxmdns-$run_id-b"
dev_a="vxm${run_id}a"
dev_b="vxm${run_id}b"
state=$(mktemp -d /tmp/vexora-mdns.XXXXXX)

stop_pid() {
    local pid="$1"
    kill "$pid" 2> /dev/null || return 0
    for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || return 0; sleep 0.1; done
    kill -9 "$pid" 2> /dev/null || true
}

cleanup() {
    for f in "$state"/avahi-*.pid "$state"/dbus-*.pid; do
        [ -f "$f" ] && stop_pid "$(cat "$f")"
    done
    ip netns del "$ns_a" 2> /dev/null || true
    ip netns del "$ns_b" 2> /dev/null || true
    rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

#==============================================================================
. "$(dirname "$0")/lan_hosts.sh"
make_lan_hosts "$ns_a" "$ns_b" "$dev_a" "$dev_b" multicast

# A private system bus and an avahi-daemon per host. The daemon keeps its pid
# file and socket in /run/avahi-daemon: each one gets a private copy of that
# folder through a mount namespace, so that runs side by side do not meet.
mkdir -p /run/avahi-daemon
start_host() {
    local host="$1" ns="$2" dev="$3"
    cat > "$state/bus-$host.conf" << CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$state/bus-$host.sock</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
CONF
    dbus-daemon --config-file="$state/bus-$host.conf" --fork --print-pid > "$state/dbus-$host.pid"

    cat > "$state/avahi-$host.conf" << CONF
[server]
host-name=vxhost$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=$dev
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
    mkdir -p "$state/run-$host"
    ip netns exec "$ns" unshare -m sh -c "mount --bind '$state/run-$host' /run/avahi-daemon \
        && DBUS_SYSTEM_BUS_ADDRESS='unix:path=$state/bus-$host.sock' exec avahi-daemon -f '$state/avahi-$host.conf' --no-drop-root --no-chroot --no-rlimits" \
        > "$state/avahi-$host.log" 2>&1 &
    echo $! > "$state/avahi-$host.pid"
}

wait_for_daemon() {
    local host="$1"
    for _ in $(seq 100); do
        grep -q "Server startup complete" "$state/avahi-$host.log" && return 0
        kill -0 "$(cat "$state/avahi-$host.pid")" 2> /dev/null || break
        sleep 0.1
    done
    echo "FAIL: avahi-daemon for host $host did not start"
    cat "$state/avahi-$host.log"
    exit 1
}

start_host a "$ns_a" "$dev_a"
start_host b "$ns_b" "$dev_b"
wait_for_daemon a
wait_for_daemon b

#==============================================================================
# Each run has a deadline, so that a hang fails the test (and still cleans up).
run_on_a() {
    timeout -k 10 240 ip netns exec "$ns_a" env \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$state/bus-a.sock" \
        VEXORA_MDNS_LAN_DEV="$dev_a" \
        VEXORA_MDNS_PEER_NS="$ns_b" \
        VEXORA_MDNS_PEER_DEV="$dev_b" \
        VEXORA_MDNS_PEER_BUS="unix:path=$state/bus-b.sock" \
        "$@"
}

status=0
run_on_a "$tests" --gtest_filter='BonjourWithAvahi.*' || status=1

# Last, because it stops host A's daemon.
run_on_a env VEXORA_MDNS_DAEMON_PID="$(cat "$state/avahi-a.pid")" "$tests" --gtest_filter='BonjourDaemonGone.*' || status=1

if [ $status != 0 ]; then
    echo "--- avahi-daemon A"; cat "$state/avahi-a.log"
    echo "--- avahi-daemon B"; cat "$state/avahi-b.log"
fi
exit $status
