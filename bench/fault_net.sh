# shellcheck shell=bash
# fault_net.sh - a private network of test hosts, and the faults put on
# its links.  Sourced by bench/pool_faults.sh (as root); it runs nothing by
# itself.
#
# net_build PREFIX HOST... makes one network namespace per HOST, named
# PREFIX-HOST, and a switch namespace PREFIX-sw holding the bridge br0.
# Each host has one link, eth0, whose other end (v-HOST) is on br0, an
# address of 198.18.0.0/24 (the range set aside for benchmarks between
# devices) and static neighbour entries for every other host.  No host
# has a route beyond that /24, so no packet can leave the network.
# Addresses: net_address HOST.  spamd asks for the name of each client
# address: every namespace gets its own /etc/hosts naming all hosts
# (HOST.pool.test), and a resolv.conf with no name server, through
# /etc/netns/NS/ as ip netns exec reads it, so no look-up leaves the
# namespace or waits.
#
# Faults, each with its undo:
#   net_cut HOST / net_mend HOST     nftables drops every packet HOST sends
#                                    or receives on eth0: connects hang
#   net_lose HOST PERCENT / net_mend HOST
#                                    nftables drops PERCENT of them, at
#                                    random, both ways
#   net_delay HOST MS JITTER WORK / net_undelay HOST
#                                    HOST's link goes through vde_switch and
#                                    wirefilter (this kernel has no netem):
#                                    v-HOST moves to its own bridge with the
#                                    tap a, the tap b joins br0, and
#                                    wirefilter between the two delays
#                                    both directions by MS+-JITTER ms
# net_teardown ends every process left in the namespaces (by pid: all of
# them were started by the script) and deletes the namespaces.

net_hosts=()
net_prefix=""

net_ns() { printf '%s-%s' "$net_prefix" "$1"; }

# 198.18.0.1 for the first host, then .11, .12, ... for the others.
net_address() {
    local i
    for i in "${!net_hosts[@]}"; do
        if [ "${net_hosts[$i]}" = "$1" ]; then
            [ "$i" -eq 0 ] && printf '198.18.0.1' || printf '198.18.0.%d' $((10 + i))
            return 0
        fi
    done
    echo "fault_net: no host $1" >&2
    return 1
}

net_in() { # HOST COMMAND...: COMMAND in HOST's namespace
    local ns
    ns=$(net_ns "$1")
    shift
    ip netns exec "$ns" "$@"
}

net_build() {
    net_prefix=$1
    shift
    net_hosts=("$@")
    local sw host ns mac
    sw=$(net_ns sw)
    ip netns add "$sw"
    ip -n "$sw" link set lo up
    ip -n "$sw" link add br0 type bridge
    ip -n "$sw" link set br0 up
    declare -A macs
    for host in "${net_hosts[@]}"; do
        ns=$(net_ns "$host")
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        ip -n "$sw" link add "v-$host" type veth peer name eth0 netns "$ns"
        ip -n "$sw" link set "v-$host" master br0 up
        ip -n "$ns" addr add "$(net_address "$host")/24" dev eth0
        ip -n "$ns" link set eth0 up
        macs[$host]=$(ip -n "$ns" -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    done
    for host in "${net_hosts[@]}"; do
        ns=$(net_ns "$host")
        mkdir -p "/etc/netns/$ns"
        {
            printf '127.0.0.1 localhost\n'
            for mac in "${net_hosts[@]}"; do printf '%s %s.pool.test\n' "$(net_address "$mac")" "$mac"; done
        } >"/etc/netns/$ns/hosts"
        printf '# no name server: every name is in hosts\n' >"/etc/netns/$ns/resolv.conf"
        for mac in "${net_hosts[@]}"; do
            [ "$mac" = "$host" ] ||
                ip -n "$(net_ns "$host")" neigh replace "$(net_address "$mac")" lladdr "${macs[$mac]}" \
                    dev eth0 nud permanent
        done
    done
}

# The table pool_fault in HOST's namespace, with RULE on eth0 both ways.
net_filter() { # HOST RULE
    net_in "$1" nft -f - <<EOF
table inet pool_fault {
    chain in { type filter hook input priority 0; iifname "eth0" $2; }
    chain out { type filter hook output priority 0; oifname "eth0" $2; }
}
EOF
}

net_cut() { net_filter "$1" drop; }
net_lose() { net_filter "$1" "numgen random mod 100 < $2 drop"; }
net_mend() { net_in "$1" nft delete table inet pool_fault; }

net_delay() { # HOST MS JITTER WORK
    local sw=(ip -n "$(net_ns sw)") host=$1
    "${sw[@]}" tuntap add tap-a mode tap
    "${sw[@]}" tuntap add tap-b mode tap
    "${sw[@]}" link add br-delay type bridge
    "${sw[@]}" link set tap-a master br-delay up
    "${sw[@]}" link set br-delay up
    net_in sw vde_switch --daemon --hub --tap tap-a --sock "$4/vde" </dev/null >"$4/vde_switch.log" 2>&1
    # wirefilter ends when its standard input does; sleep holds it open.
    net_in sw setsid -f sh -c "sleep infinity | wirefilter -v '$4/vde:tap://tap-b' -d $2+$3" \
        </dev/null >"$4/wirefilter.log" 2>&1
    "${sw[@]}" link set tap-b up
    "${sw[@]}" link set "v-$host" nomaster
    "${sw[@]}" link set "v-$host" master br-delay
    "${sw[@]}" link set tap-b master br0
}

# The tap b leaves br0 first: a frame of HOST that wirefilter still
# holds would otherwise teach br0 that HOST is behind it again.
net_undelay() { # HOST
    local sw=(ip -n "$(net_ns sw)") host=$1
    "${sw[@]}" link set tap-b nomaster
    "${sw[@]}" link set "v-$host" nomaster
    "${sw[@]}" link set "v-$host" master br0
    net_end_processes sw
    "${sw[@]}" link del br-delay
    "${sw[@]}" tuntap del tap-a mode tap 2>/dev/null || true
    "${sw[@]}" tuntap del tap-b mode tap 2>/dev/null || true
}

# Every process in HOST's namespace: TERM, up to 5 s, then KILL.
net_end_processes() {
    local ns pids _
    ns=$(net_ns "$1")
    pids=$(ip netns pids "$ns" 2>/dev/null) || return 0
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086 # one word a pid
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 50); do
        [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] || return 0
        sleep 0.1
    done
    # shellcheck disable=SC2046 # one word a pid
    kill -KILL $(ip netns pids "$ns" 2>/dev/null) 2>/dev/null || true
}

net_teardown() {
    [ -n "$net_prefix" ] || return 0
    local host
    for host in sw "${net_hosts[@]}"; do
        [ -d "/etc/netns/$(net_ns "$host")" ] || ip netns list | grep -qw "$(net_ns "$host")" || continue
        net_end_processes "$host"
        ip netns del "$(net_ns "$host")" 2>/dev/null || true
        rm -rf "/etc/netns/$(net_ns "$host")"
    done
    net_prefix=""
}
