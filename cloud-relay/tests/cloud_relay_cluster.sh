#!/usr/bin/env bash
# The cloud relay as deployed, inside two namespace "hosts": in C
# (192.168.50.1) a three-node NATS cluster with JetStream and two gateways,
# A and B, on different nodes; in R (192.168.50.2) a host elsewhere.
# A master publishes through A; 500 receivers on B get every message once and
# in order while the NATS node B talks to is killed mid-show; then a late
# receiver, a second master with another key, a receiver that tries to
# publish, and (from R) a sender over plain ws.
#   cloud_relay_cluster.sh PATH_TO_vexora-cloud-relay NODE_MODULES_DIR [show]
#   cloud_relay_cluster.sh PATH_TO_vexora-cloud-relay NODE_MODULES_DIR bench [PATH_TO_VexoraLocalRelayServe]
# "bench" prints the p99 of a "cue" from the master to 1,000 receivers over
# both gateways, and beside it the local relay's p99 to 64 slaves.
# Everything it starts is stopped and removed on exit, also on failure.
set -euo pipefail
relay="$1"
node_modules="$2"
mode="${3:-show}"
local_relay_serve="${4:-}"
here="$(cd "$(dirname "$0")" && pwd)"

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: network namespaces need root"
    exit 77
fi
for tool in ip nats-server node curl; do
    command -v "$tool" > /dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh test installs it)"; exit 1; }
done

run_id="$$"
ns_c="vxcloud-$run_id-c"
ns_r="vxcloud-$run_id-r"
work="$(mktemp -d /tmp/vexora-cloud-relay.XXXXXX)"
pids=()

cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2> /dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2> /dev/null || true
    done
    ip netns del "$ns_c" 2> /dev/null || true
    ip netns del "$ns_r" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

. "$here/../../tests/lan_hosts.sh"
make_lan_hosts "$ns_c" "$ns_r" "vxc${run_id}c" "vxc${run_id}r"

in_c() { ip netns exec "$ns_c" "$@"; }

# The cluster: three nodes, client ports 4222-4224, routes 6222-6224,
# monitoring 8222-8224, each with its own store.
node_pid=()
for n in 1 2 3; do
    routes=""
    for m in 1 2 3; do
        [ "$m" = "$n" ] || routes="${routes:+$routes,}nats://127.0.0.1:$((6221 + m))"
    done
    mkdir -p "$work/n$n"
    # ip netns exec runs the server in its own process: $! is the server.
    ip netns exec "$ns_c" nats-server -a 127.0.0.1 -p $((4221 + n)) -m $((8221 + n)) -n "n$n" -js -sd "$work/n$n" \
        --cluster_name vexora --cluster "nats://127.0.0.1:$((6221 + n))" --routes "$routes" \
        > "$work/n$n.log" 2>&1 &
    node_pid[$n]=$!
    pids+=("$!")
done

deadline=$((SECONDS + 30))
for n in 1 2 3; do
    until in_c curl -sf "http://127.0.0.1:$((8221 + n))/healthz" > /dev/null; do
        [ $SECONDS -lt $deadline ] || { echo "FAIL: NATS node n$n did not come up"; cat "$work/n$n.log"; exit 1; }
        sleep 0.2
    done
done
echo "cluster: three NATS nodes up"
for n in 1 2 3; do
    [ "$(cat /proc/${node_pid[$n]}/comm 2> /dev/null)" = nats-server ] || { echo "FAIL: node n$n is not the process started"; exit 1; }
done

start_gateway() {
    local name="$1" port="$2" servers="$3"
    ip netns exec "$ns_c" "$relay" --port "$port" --nats "$servers" --nats-in-order --replicas 3 --verbose \
        > "$work/gateway-$name.log" 2>&1 &
    pids+=("$!")
    local deadline=$((SECONDS + 60))
    until grep -q "listening on" "$work/gateway-$name.log"; do
        if [ $SECONDS -ge $deadline ] || ! kill -0 "${pids[-1]}" 2> /dev/null; then
            echo "FAIL: gateway $name did not start"
            cat "$work/gateway-$name.log"
            exit 1
        fi
        sleep 0.1
    done
}
# Gateway A makes the stream and the claim bucket. The node killed mid-show
# is the one gateway B talks to, chosen among those that lead neither the
# cluster nor the show stream: NATS 2.9 takes 2 to 5 s to elect a new leader,
# which no gateway can shorten (the run prints the leaders it found).
start_gateway A 8081 nats://127.0.0.1:4222,nats://127.0.0.1:4223,nats://127.0.0.1:4224
leaders="$(in_c curl -sf 'http://127.0.0.1:8222/jsz?streams=true' | node -e '
    let text = ""; process.stdin.on("data", (d) => (text += d)).on("end", () => {
        const jsz = JSON.parse(text);
        const streams = (jsz.account_details || []).flatMap((a) => a.stream_detail || []);
        const show = streams.find((s) => s.name === "VEXORA_SHOWS");
        console.log(`${(jsz.meta_cluster || {}).leader || "?"} ${(show && show.cluster && show.cluster.leader) || "?"}`);
    });')" || leaders="? ?"
read -r meta_leader stream_leader <<< "$leaders"
victim=2
for n in 2 3 1; do
    if [ "n$n" != "$meta_leader" ] && [ "n$n" != "$stream_leader" ]; then
        victim=$n
        break
    fi
done
if [ "n$victim" = "$stream_leader" ] || [ "n$victim" = "$meta_leader" ]; then
    for n in 2 3 1; do
        [ "n$n" = "$stream_leader" ] || { victim=$n; break; }
    done
fi
echo "cluster: meta leader $meta_leader, show stream leader $stream_leader; node n$victim will be killed"
others=""
for n in 1 2 3; do
    [ "$n" = "$victim" ] || others="$others,nats://127.0.0.1:$((4221 + n))"
done
start_gateway B 8082 "nats://127.0.0.1:$((4221 + victim))$others"
echo "cluster: gateways A (port 8081) and B (port 8082, on node n$victim) up"

key="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
other_key="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
export NODE_MODULES="$node_modules"

status=0
if [ "$mode" = bench ]; then
    timeout -k 5 240 ip netns exec "$ns_c" env GATEWAY_A=ws://127.0.0.1:8081 GATEWAY_B=ws://127.0.0.1:8082 \
        KEY="$key" LOCAL_RELAY_SERVE="$local_relay_serve" node "$here/cloud_show.js" bench || status=1
else
    timeout -k 5 180 ip netns exec "$ns_c" env GATEWAY_A=ws://127.0.0.1:8081 GATEWAY_B=ws://127.0.0.1:8082 \
        KEY="$key" OTHER_KEY="$other_key" MAX_RECOVERY_MS="${MAX_RECOVERY_MS:-6000}" KILL_PID="${node_pid[$victim]}" node "$here/cloud_show.js" show || status=1

    timeout -k 5 60 ip netns exec "$ns_r" env GATEWAY=ws://192.168.50.1:8081 KEY="$key" \
        node "$here/cloud_show.js" remote-sender || status=1
fi

for name in A B; do
    if grep -q "ERROR: \|runtime error\|Sanitizer" "$work/gateway-$name.log"; then
        echo "FAIL: gateway $name reported:"
        cat "$work/gateway-$name.log"
        status=1
    fi
done
for name in A B; do
    echo "--- gateway $name"
    cat "$work/gateway-$name.log"
done
echo "--- leader changes seen by the nodes"
grep -ih "leader" "$work"/n*.log | grep -v "^\s*$" | cut -c1-160 || true
exit $status
