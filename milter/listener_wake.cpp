// listener_wake.cpp - the listening sockets' addresses, and a connection
// to each that ends at once.
#include "listener_wake.h"

#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include "listener_nodelay.h"

namespace bmimilter {
namespace {

// A socket bound to every address is reached on loopback.
void to_loopback_if_any(sockaddr_storage *address)
{
    if (address->ss_family == AF_INET) {
        auto *inet = reinterpret_cast<sockaddr_in *>(address);
        if (inet->sin_addr.s_addr == htonl(INADDR_ANY))
            inet->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (address->ss_family == AF_INET6) {
        auto *inet6 = reinterpret_cast<sockaddr_in6 *>(address);
        if (IN6_IS_ADDR_UNSPECIFIED(&inet6->sin6_addr))
            inet6->sin6_addr = in6addr_loopback;
    }
}

} // namespace

ListenerWake::ListenerWake()
{
    for (int fd : listening_sockets()) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || length > sizeof address)
            continue;
        to_loopback_if_any(&address);
        addresses_.push_back(address);
        lengths_.push_back(length);
    }
}

void ListenerWake::wake() const
{
    for (std::size_t i = 0; i < addresses_.size(); i++) {
        // Nonblocking: a listener whose backlog is full must not stall the stop.
        const int fd = socket(addresses_[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        [[maybe_unused]] int connected = connect(fd, reinterpret_cast<const sockaddr *>(&addresses_[i]), lengths_[i]);
        close(fd);
    }
}

} // namespace bmimilter
