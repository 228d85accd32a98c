// address_text.h - a daemon's socket address as the log names it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>

namespace mtacli {

// "192.0.2.7:783" or "[2001:db8::7]:783"; "?:0" for an address of neither
// family.
inline void show_socket_address(const sockaddr_storage &address, char *text, std::size_t size)
{
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        std::snprintf(text, size, "[%s]:%u", host, ntohs(in6.sin6_port));
        return;
    }
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
    }
    std::snprintf(text, size, "%s:%u", host, port);
}

} // namespace mtacli
