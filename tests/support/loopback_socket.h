// loopback_socket.h - the few socket steps every fake peer and test client
// of this tree takes on 127.0.0.1, said once.
//
// Each takes a descriptor it does not own; the caller's mtahost::Descriptor closes
// it.  Nothing here waits longer than the socket's own time-outs allow.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "mtahost.hpp"

namespace testing_support {

// Bind the socket `fd` (TCP or UDP) to 127.0.0.1 at a port of the system's choice;
// the port, or 0 when it cannot be bound.
uint16_t bind_to_loopback(int fd);

// A port of 127.0.0.1 that nothing is bound to now (bound once, then
// released), for a connect that must be refused or for a peer started
// later.  It lies outside the range the system hands to outgoing
// connections (ip_local_port_range) where there is room, so that no client
// connection of this machine takes it meanwhile.
uint16_t unused_loopback_port();

// A port of 127.0.0.1 that refuses every connect for as long as this is
// held: a socket bound to it that never listens.  Unlike a port bound once
// and released, no other test or client can take it meanwhile.
class RefusingPort {
public:
    RefusingPort() : port_(bind_to_loopback(socket_.get())) {}
    uint16_t port() const { return port_; }

private:
    mtahost::Descriptor socket_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port_;
};

// Connect the TCP socket `fd` to 127.0.0.1:`port`; false when refused.
bool connect_to_loopback(int fd, uint16_t port);

// Send every byte (retrying short sends and EINTR, never raising SIGPIPE);
// false when the connection fails first.
bool send_all(int fd, std::string_view bytes);

} // namespace testing_support
