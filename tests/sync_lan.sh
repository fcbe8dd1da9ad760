#!/usr/bin/env bash
# A master and a slave on two "LAN hosts": network namespaces M (192.168.50.1)
# and S (192.168.50.2) joined by a veth pair, both made for this run only.
# The test program runs the master side in M and the slave side in S, each on
# the real ports; the slave follows the master across the veth.
#   tests/sync_lan.sh PATH_TO_VexoraTests [MASTER_SIDE SLAVE_SIDE]
# A side is "NAME:TEST": VEXORA_SYNC_LAN=NAME for the test TEST (default
# master:SyncAcrossHosts.MasterSide and slave:SyncAcrossHosts.SlaveSide). The
# sides share a file of events (VEXORA_SYNC_LAN_EVENTS).
# Everything it starts is stopped and removed on exit, also on failure.
set -euo pipefail
tests="$1"
master_side="${2:-master:SyncAcrossHosts.MasterSide}"
slave_side="${3:-slave:SyncAcrossHosts.SlaveSide}"

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: network namespaces need root"
    exit 77
fi
command -v ip > /dev/null || { echo "FAIL: ip is missing (scripts/deps.sh test installs iproute2)"; exit 1; }

run_id="$$"
ns_m="vxsync-$run_id-m"
ns_s="vxsync-$run_id-s"
dev_m="vxs${run_id}m"
dev_s="vxs${run_id}s"
events="$(mktemp)"
master_pid=""

cleanup() {
    if [ -n "$master_pid" ]; then
        kill "$master_pid" 2> /dev/null || true
        wait "$master_pid" 2> /dev/null || true
    fi
    ip netns del "$ns_m" 2> /dev/null || true
    ip netns del "$ns_s" 2> /dev/null || true
    rm -f "$events"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

. "$(dirname "$0")/lan_hosts.sh"
make_lan_hosts "$ns_m" "$ns_s" "$dev_m" "$dev_s" multicast

# Neither side may reach the machine's system bus (its Avahi would announce
# the processors' names on the real network).
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vexora-no-system-bus
export VEXORA_SYNC_LAN_EVENTS="$events"

# Each side has a deadline, so that a hang fails the test (and still cleans up).
timeout -k 10 180 ip netns exec "$ns_m" env VEXORA_SYNC_LAN="${master_side%%:*}" \
    "$tests" --gtest_filter="${master_side#*:}" > >(sed 's/^/master: /') 2>&1 &
master_pid=$!

status=0
timeout -k 10 180 ip netns exec "$ns_s" env VEXORA_SYNC_LAN="${slave_side%%:*}" \
    "$tests" --gtest_filter="${slave_side#*:}" 2>&1 | sed 's/^/slave: /' || status=1

wait "$master_pid" || status=1
master_pid=""
exit $status
