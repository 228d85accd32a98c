// metrics_address.h - where --metrics listens.
//
// "PORT" alone listens on 127.0.0.1: the figures name the daemons and the
// mail's flow, so they stay on this machine unless the operator writes out
// another address.  "ADDRESS:PORT" takes an IPv4 literal and
// "[ADDRESS]:PORT" an IPv6 one, 0.0.0.0 and [::] included; a host name is
// refused, as what it resolves to may change under the listener.  The
// port is 1 to 65535.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace bmimilter {

struct MetricsAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string shown; // "127.0.0.1:9357", "[::1]:9357"
};

// The address, or nullopt with `*error` saying what is wrong with the text.
std::optional<MetricsAddress> parse_metrics_address(std::string_view text, std::string *error);

} // namespace bmimilter
