# Sourced by the tests that need two "LAN hosts": network namespaces joined by
# a veth pair, host A at 192.168.50.1/24 and host B at 192.168.50.2/24. The
# caller picks names unique to its run and removes the namespaces itself
# (deleting a namespace removes its end of the pair).
#
#   make_lan_hosts NS_A NS_B DEV_A DEV_B [multicast]
#
# With "multicast", 224.0.0.0/4 is routed over the pair on both hosts.
make_lan_hosts() {
    local ns_a="$1" ns_b="$2" dev_a="$3" dev_b="$4" multicast="${5:-}"
    ip netns add "$ns_a"
    ip netns add "$ns_b"
    ip link add "$dev_a" netns "$ns_a" type veth peer name "$dev_b" netns "$ns_b"
    ip -n "$ns_a" addr add 192.168.50.1/24 dev "$dev_a"
    ip -n "$ns_b" addr add 192.168.50.2/24 dev "$dev_b"
    for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
    ip -n "$ns_a" link set "$dev_a" up
    ip -n "$ns_b" link set "$dev_b" up
    if [ "$multicast" = multicast ]; then
        ip -n "$ns_a" route add 224.0.0.0/4 dev "$dev_a"
        ip -n "$ns_b" route add 224.0.0.0/4 dev "$dev_b"
    fi
}
