// client_networks.h - the SMTP clients whose mail goes on unchecked, as a
// list of IPv4 and IPv6 networks ("10.0.0.0/8,2001:db8::/32,192.0.2.7").
//
// Every address is kept in its IPv6 form, an IPv4 one as the IPv4-mapped
// address (::ffff:a.b.c.d), so that an IPv4 network also holds a client
// that reached a dual-stack socket as ::ffff:10.1.2.3, and one comparison
// serves both families.  The families stay apart all the same: an IPv4
// client (mapped or not) lies only in IPv4 networks, those written as
// a.b.c.d/N or within ::ffff:0:0/96 (::ffff:10.0.0.0/104), and an IPv6
// client only in the others, so ::/0 holds every IPv6 client and no IPv4
// one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bmimilter {

class ClientNetworks {
public:
    // The comma-separated list, blanks around an entry allowed; an entry is
    // ADDRESS/PREFIX or a bare ADDRESS (one host).  None, with `*error`
    // naming the entry and what is wrong with it, when any entry does not
    // parse, its prefix is out of range, or it has bits set past its prefix
    // (10.1.0.0/8 is more likely a typing slip than meant as 10.0.0.0/8).
    static std::optional<ClientNetworks> parse(std::string_view list, std::string *error);

    // Whether the client address (as inet_ntop or Postfix's {client_addr}
    // writes it, "IPv6:" in front allowed) lies in one of the networks; an
    // address that does not parse lies in none.
    bool contains(std::string_view address) const;

    bool empty() const { return networks_.empty(); }

private:
    using Bytes = std::array<std::uint8_t, 16>;
    struct Network {
        Bytes address;
        int prefix_bits; // of the 128
        bool ipv4;       // holds IPv4 clients, and only those
    };

    std::vector<Network> networks_;
};

} // namespace bmimilter
