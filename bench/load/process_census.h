// process_census.h - what a long run leaves behind: this process's open
// descriptors and resident memory, and the TIME_WAIT sockets of its
// exchanges with one daemon port.
//
// Read from /proc: /proc/self/fd, /proc/self/statm and /proc/net/tcp.  The
// TIME_WAIT counts cover the whole network namespace (IPv4 only), split by
// which end held the daemon's port: "client side" sockets had it as their
// remote port, "daemon side" ones as their local port.  The kernel keeps
// at most net.ipv4.tcp_max_tw_buckets of them; beyond that it drops new
// ones at once.  The total of every port is kept too: a bind to port 0
// must step over all of them.  A value that cannot be read is -1.
#pragma once

#include <cstdint>

namespace load {

struct Census {
    long descriptors = -1;
    long resident_kib = -1;
    long client_time_wait = -1;
    long daemon_time_wait = -1;
    long all_time_wait = -1; // with any port
};

Census take_census(std::uint16_t daemon_port);

} // namespace load
