#!/usr/bin/env bash
# Two "LAN hosts" (network namespaces joined by a veth pair): host A
# (192.168.50.1/24) sweeps its subnet for an application that host B
# (192.168.50.2/24) runs: a TCP listener and an OSC responder. The sweep never
# leaves the two namespaces this script makes and removes.
set -euo pipefail
tests_bin="$1"
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces"; exit 77; }

a="vxprA$$"
b="vxprB$$"
tmp=$(mktemp -d)
cleanup() {
    jobs -p | xargs -r kill 2>/dev/null || true
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

. "$(dirname "$0")/lan_hosts.sh"
make_lan_hosts "$a" "$b" pa$$ pb$$

tcp_port=$((20000 + $$ % 10000))
udp_port=$((tcp_port + 1))
closed_port=$((tcp_port + 2))

# The fake application: accepts TCP connections, and answers an OSC "/info"
# question (exactly the bytes of one argument-less message) from its UDP port.
cat > "$tmp/app.py" <<'PY'
import select, socket, sys
tcp_port, udp_port, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("192.168.50.2", tcp_port)); t.listen(16)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("192.168.50.2", udp_port))
open(ready, "w").close()
question = b"/info\0\0\0,\0\0\0"
while True:
    r, _, _ = select.select([t, u], [], [], 30)
    if not r:
        break
    if t in r:
        c, _ = t.accept(); c.close()
    if u in r:
        data, sender = u.recvfrom(2048)
        if data == question:
            u.sendto(b"/info\0\0\0,s\0\0vexora\0\0", sender)
PY

ip netns exec "$b" /usr/bin/python3 "$tmp/app.py" $tcp_port $udp_port "$tmp/ready" &
for _ in $(seq 200); do [ -f "$tmp/ready" ] && break; sleep 0.05; done
[ -f "$tmp/ready" ] || { echo "FAIL: the fake application did not start"; exit 1; }

VEXORA_PROBE_TCP_PORT=$tcp_port VEXORA_PROBE_UDP_PORT=$udp_port VEXORA_PROBE_CLOSED_PORT=$closed_port \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vexora-no-system-bus \
    ip netns exec "$a" "$tests_bin" --gtest_also_run_disabled_tests \
    --gtest_filter='DISABLED_AppProbeLan.*'
