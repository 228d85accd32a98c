// milter_networks.cpp - fuzz target: the --skip-networks list and the
// question whether a client lies in it (ClientNetworks).
//
// Input: the list up to the first line feed, then one client address a
// line.  Checked:
//  - a list that does not parse says why, one that parses says nothing;
//  - a list that parses holds each of its entries' own addresses (ADDRESS
//    of ADDRESS/PREFIX; but for a mapped address under fewer than 96 bits,
//    an IPv6 network that holds no IPv4 client), and the families stay
//    apart: an IPv4 client never lies in a list of IPv6 networks written
//    outside ::ffff:0:0/96, and an IPv6 one never in a list of IPv4 ones;
//  - an IPv4 client and its mapped form (::ffff:a.b.c.d), and an IPv6 one
//    with and without "IPv6:" in front, get the same answer.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "client_networks.h"
#include "fuzz_support.h"

namespace {

enum class Family { none, ipv4, ipv6 };

// As a client: IPv4 written a.b.c.d or mapped (::ffff:a.b.c.d, ::ffff:a01:203).
Family family_of(const std::string &address, bool *mapped)
{
    in_addr ipv4{};
    in6_addr ipv6{};
    *mapped = false;
    if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1)
        return Family::ipv4;
    if (inet_pton(AF_INET6, address.c_str(), &ipv6) != 1)
        return Family::none;
    *mapped = IN6_IS_ADDR_V4MAPPED(&ipv6);
    return *mapped ? Family::ipv4 : Family::ipv6;
}

std::string trimmed(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    return std::string(text.substr(start, text.find_last_not_of(" \t") - start + 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view list = input.substr(0, line_end);
    input = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    std::string error;
    const std::optional<bmimilter::ClientNetworks> networks = bmimilter::ClientNetworks::parse(list, &error);
    if (!networks) {
        FUZZ_REQUIRE(!error.empty(), "a list refused without a reason");
        return 0;
    }
    FUZZ_REQUIRE(error.empty(), "a list that parses with the error \"%s\"", error.c_str());
    FUZZ_REQUIRE(!networks->empty(), "a list that parses to no network");

    // The list's own families, and each entry's address inside it.
    bool any_ipv4 = false, any_ipv6 = false;
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        const std::string entry =
            trimmed(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const std::size_t slash = entry.find('/');
        const std::string address = entry.substr(0, slash);
        bool mapped = false;
        const Family family = family_of(address, &mapped);
        // A mapped address with fewer than 96 bits of prefix is an IPv6 network.
        const bool short_mapped = mapped && slash != std::string::npos && std::stoi(entry.substr(slash + 1)) < 96;
        if (family == Family::ipv4 && !short_mapped)
            any_ipv4 = true;
        else
            any_ipv6 = true;
        FUZZ_REQUIRE(short_mapped || networks->contains(address), "the entry \"%s\" does not hold its own address",
                     entry.c_str());
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }

    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string client(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        const bool inside = networks->contains(client);
        // contains() takes an address literal's "IPv6:" (in two spellings) too.
        const bool tagged = client.starts_with("IPv6:") || client.starts_with("ipv6:");
        bool mapped = false;
        const Family family = family_of(tagged ? client.substr(5) : client, &mapped);
        if (family == Family::ipv4 && !mapped && !tagged)
            FUZZ_REQUIRE(networks->contains("::ffff:" + client) == inside, "%s and its mapped form differ",
                         client.c_str());
        if (family == Family::ipv6 && !tagged)
            FUZZ_REQUIRE(networks->contains("IPv6:" + client) == inside, "%s with and without IPv6: differ",
                         client.c_str());
        FUZZ_REQUIRE(!inside || (family == Family::ipv4 ? any_ipv4 : any_ipv6),
                     "the client %s lies in a list of the other family", client.c_str());
        FUZZ_REQUIRE(family != Family::none || !inside, "the client \"%s\" is no address, yet inside", client.c_str());
    }
    return 0;
}
