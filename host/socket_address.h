// socket_address.h - when two socket addresses name the same host.
//
// Both resolvers drop an address they have already listed.  Two addresses
// are the same host when family, address and, for IPv6, the scope agree;
// the port is left to the caller, who sets it or compares it apart.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace mtahost {

inline bool same_host_address(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
    const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(a);
    const auto &b6 = reinterpret_cast<const sockaddr_in6 &>(b);
    return std::memcmp(&a6.sin6_addr, &b6.sin6_addr, sizeof a6.sin6_addr) == 0 && a6.sin6_scope_id == b6.sin6_scope_id;
}

} // namespace mtahost
