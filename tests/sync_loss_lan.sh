#!/usr/bin/env bash
# A slave losing its master and finding it again across two "LAN hosts":
# network namespaces M (192.168.50.1) and S (192.168.50.2) joined by a veth
# pair, both made for this run only. The master side is killed with SIGKILL
# and started again; then the link is blocked for 10 s (its end on M is taken
# down: packets vanish, nothing closes) and restored. The slave side prints
# how long it took to report the master lost and to follow it again.
#   tests/sync_loss_lan.sh PATH_TO_VexoraTests
# Everything it starts is stopped and removed on exit, also on failure.
set -euo pipefail
tests="$1"

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: network namespaces need root"
    exit 77
fi
command -v ip > /dev/null || { echo "FAIL: ip is missing (scripts/deps.sh test installs iproute2)"; exit 1; }

run_id="$$"
ns_m="vxloss-$run_id-m"
ns_s="vxloss-$run_id-s"
dev_m="vxl${run_id}m"
dev_s="vxl${run_id}s"
events="$(mktemp)"
master_pid=""
slave_pid=""

cleanup() {
    for pid in $master_pid $slave_pid; do
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    ip netns del "$ns_m" 2> /dev/null || true
    ip netns del "$ns_s" 2> /dev/null || true
    rm -f "$events"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

. "$(dirname "$0")/lan_hosts.sh"
make_lan_hosts "$ns_m" "$ns_s" "$dev_m" "$dev_s" multicast

export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vexora-no-system-bus
export VEXORA_SYNC_LAN_EVENTS="$events"

now_ms() { date +%s%3N; }
event() { echo "$1 $(now_ms)" >> "$events"; }

# Waits until the events file holds a line starting with the name at least n times.
await() {
    local name="$1" count="$2" seconds="$3" waited=0
    until [ "$(grep -c "^$name " "$events" || true)" -ge "$count" ]; do
        sleep 0.05
        waited=$((waited + 1))
        if [ "$waited" -ge $((seconds * 20)) ]; then
            echo "FAIL: no '$name' event ($count) within $seconds s"
            exit 1
        fi
    done
}

# The test program itself (ip netns exec and env both exec), so that SIGKILL
# hits the master and nothing else.
start_master() {
    ip netns exec "$ns_m" env VEXORA_SYNC_LAN=lossmaster \
        "$tests" --gtest_filter='SyncAcrossHosts.MasterRunsUntilTheSlaveIsDone' > >(sed 's/^/master: /') 2>&1 &
    master_pid=$!
}

start_master
timeout -k 10 180 ip netns exec "$ns_s" env VEXORA_SYNC_LAN=lossslave \
    "$tests" --gtest_filter='SyncAcrossHosts.SlaveReportsTheLostMasterAndFollowsItAgain' > >(sed 's/^/slave: /') 2>&1 &
slave_pid=$!

await following 1 60
kill -KILL "$master_pid"
event killed
wait "$master_pid" 2> /dev/null || true
master_pid=""

await lost 1 10
sleep 1.5
start_master

await following 2 30
sleep 1
ip -n "$ns_m" link set "$dev_m" down
event blocked
sleep 10
ip -n "$ns_m" link set "$dev_m" up
event restored

status=0
wait "$slave_pid" || status=1
slave_pid=""
wait "$master_pid" || status=1
master_pid=""
exit $status
