#!/usr/bin/env bash
# Runs a command inside a private network namespace with only loopback, and
# multicast routed over loopback, so that nothing it sends leaves the machine.
#   scripts/netns.sh COMMAND [ARGS...]
set -euo pipefail

case "${1:-}" in
    -h | --help | "")
        cat << 'EOF'
Usage: scripts/netns.sh COMMAND [ARGS...]

Runs COMMAND inside a private network namespace with only loopback (and
multicast routed over loopback), so nothing it sends leaves the machine. As
root a named namespace (vexora-<pid>) is made and removed afterwards; as
another user an unprivileged user and network namespace is used.

  -h, --help   print this and exit
EOF
        [ -n "${1:-}" ] && exit 0
        exit 2
        ;;
esac

# The machine's system bus leads to daemons outside the namespace: an Avahi
# daemon there would announce what the program publishes on the real network.
# Point the system bus at nothing; tests that need Avahi start their own bus.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vexora-no-system-bus

if [ "$(id -u)" = 0 ] && command -v ip > /dev/null; then
    ns="vexora-$$"
    ip netns add "$ns"
    trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
    ip -n "$ns" link set lo up
    ip -n "$ns" route add 224.0.0.0/4 dev lo src 127.0.0.1
    echo "netns: running in private network namespace $ns" >&2
    ip netns exec "$ns" "$@"
else
    # Without root: a user namespace with its own network.
    echo "netns: running in an unprivileged private network namespace" >&2
    exec unshare --user --map-root-user --net sh -c \
        'ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && exec "$@"' sh "$@"
fi
