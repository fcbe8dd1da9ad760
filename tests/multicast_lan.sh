#!/usr/bin/env bash
# Two "LAN hosts" (network namespaces joined by a veth pair, multicast routed
# over it). A broadcaster on host A is heard by a listener on host B, and,
# with multicast loopback on, by a listener on host A itself.
set -euo pipefail
tests_bin="$1"
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces"; exit 77; }

a="vxmcA$$"
b="vxmcB$$"
tmp=$(mktemp -d)
cleanup() {
    jobs -p | xargs -r kill 2>/dev/null || true
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

. "$(dirname "$0")/lan_hosts.sh"
make_lan_hosts "$a" "$b" va$$ vb$$ multicast

port=$((40000 + $$ % 20000))

cat > "$tmp/listen.py" <<'PY'
import socket, struct, sys
port, out = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("239.42.7.1"), socket.inet_aton("0.0.0.0")))
s.settimeout(10)
with open(out + ".ready", "w"): pass
with open(out, "w") as f:
    try:
        while True:
            data, sender = s.recvfrom(65536)
            f.write(sender[0] + " " + data.decode() + "\n"); f.flush()
            if b'"GOODBYE"' in data: break
    except socket.timeout:
        pass
PY

ip netns exec "$b" python3 "$tmp/listen.py" $port "$tmp/b.txt" &
ip netns exec "$a" python3 "$tmp/listen.py" $port "$tmp/a.txt" &
for _ in $(seq 100); do [ -f "$tmp/a.txt.ready" ] && [ -f "$tmp/b.txt.ready" ] && break; sleep 0.05; done

VEXORA_LAN_PORT=$port ip netns exec "$a" "$tests_bin" --gtest_also_run_disabled_tests \
    --gtest_filter='DISABLED_MulticastLan.*' > "$tmp/sender.log" 2>&1 || { cat "$tmp/sender.log"; exit 1; }
wait

status=0
for host in a b; do
    for kind in HELLO LIVE_STATE GOODBYE; do
        if ! grep -q "\"type\": \"$kind\"" "$tmp/$host.txt"; then
            echo "FAIL: host $host heard no $kind"; status=1
        fi
    done
    grep -q '^192.168.50.1 ' "$tmp/$host.txt" || { echo "FAIL: host $host: datagrams not from 192.168.50.1"; status=1; }
done
[ $status = 0 ] && echo "ok: both hosts heard hello, live state and goodbye from 192.168.50.1"
exit $status
