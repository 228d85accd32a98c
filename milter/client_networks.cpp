// client_networks.cpp - IPv4 and IPv6 networks, and whether one holds a client.
#include "client_networks.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "text_trim.h"

namespace bmimilter {
namespace {

// Parses a comma-separated list into 16-byte addresses with prefix lengths, then tests clients
// against them. parse() takes each entry through parse_address(), parse_prefix() and
// host_bits_clear() before storing it, and the first bad entry ends the whole parse. contains()
// puts the client through the same parse_address(), so both sides have one form, and compares
// family first and then leading bits with same_prefix().
constexpr int kMappedPrefixBits = 96; // ::ffff:0:0/96 holds the IPv4 addresses

struct ParsedAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool is_ipv4 = false; // written as a.b.c.d
};

// ::ffff:0:0/96, the range that holds the IPv4 addresses.
bool is_mapped(const std::array<std::uint8_t, 16> &bytes)
{
    for (int i = 0; i < 10; i++)
        if (bytes[i] != 0)
            return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<ParsedAddress> parse_address(std::string_view text)
{
    // inet_pton wants a terminated string; no address is longer than this,
    // and one with a NUL in it would be read only as far as the NUL.
    char terminated[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    ParsedAddress parsed;
    in_addr ipv4{};
    if (inet_pton(AF_INET, terminated, &ipv4) == 1) {
        parsed.is_ipv4 = true;
        parsed.bytes[10] = 0xff;
        parsed.bytes[11] = 0xff;
        std::memcpy(parsed.bytes.data() + 12, &ipv4, 4);
        return parsed;
    }
    if (inet_pton(AF_INET6, terminated, parsed.bytes.data()) == 1)
        return parsed;
    return std::nullopt;
}

bool same_prefix(const std::array<std::uint8_t, 16> &a, const std::array<std::uint8_t, 16> &b, int bits)
{
    int i = 0;
    for (; bits >= 8; bits -= 8, i++)
        if (a[i] != b[i])
            return false;
    // Needed for more than speed: after a full 128 bits i is 16, one past the array.
    if (bits == 0)
        return true;
    // For 20 bits two whole bytes are compared and 4 bits remain, giving the mask 0xf0.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    return (a[i] & mask) == (b[i] & mask);
}

bool host_bits_clear(const std::array<std::uint8_t, 16> &address, int prefix_bits)
{
    std::array<std::uint8_t, 16> network = address;
    for (int bit = prefix_bits; bit < 128; bit++)
        network[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    return network == address;
}

std::optional<int> parse_prefix(std::string_view text, int most)
{
    int value = -1;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "8x" is caught by the end test;
    // it does read "-1", which the range test refuses.
    if (text.empty() || failure != std::errc{} || end != text.data() + text.size() || value < 0 || value > most)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<ClientNetworks> ClientNetworks::parse(std::string_view list, std::string *error)
{
    ClientNetworks parsed;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        // After a trailing comma start equals the list's size, which substr allows; the entry is
        // then empty and refused, as is an empty list.
        const std::string_view entry = mtacli::trimmed(
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const std::string quoted = "\"" + std::string(entry) + "\"";
        if (entry.empty()) {
            *error = "--skip-networks has an empty entry in \"" + std::string(list) + "\"";
            return std::nullopt;
        }
        const std::size_t slash = entry.find('/');
        const std::optional<ParsedAddress> address = parse_address(entry.substr(0, slash));
        if (!address) {
            *error = "--skip-networks: " + quoted + " is no IPv4 or IPv6 address or network";
            return std::nullopt;
        }
        const int most = address->is_ipv4 ? 32 : 128;
        int prefix_bits = most;
        if (slash != std::string_view::npos) {
            const std::optional<int> prefix = parse_prefix(entry.substr(slash + 1), most);
            if (!prefix) {
                *error = "--skip-networks: the prefix length of " + quoted + " is not a whole number from 0 to " +
                         std::to_string(most);
                return std::nullopt;
            }
            prefix_bits = *prefix;
        }
        if (address->is_ipv4)
            prefix_bits += kMappedPrefixBits;
        if (!host_bits_clear(address->bytes, prefix_bits)) {
            *error = "--skip-networks: " + quoted + " has bits set past its prefix length";
            return std::nullopt;
        }
        // An IPv6 network holds IPv4 clients only when it lies within the
        // mapped range: ::/0 is every IPv6 client, not every client.
        const bool ipv4 = prefix_bits >= kMappedPrefixBits && is_mapped(address->bytes);
        parsed.networks_.push_back({address->bytes, prefix_bits, ipv4});
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return parsed;
}

bool ClientNetworks::contains(std::string_view address) const
{
    if (address.starts_with("IPv6:") || address.starts_with("ipv6:"))
        address.remove_prefix(5);
    const std::optional<ParsedAddress> client = parse_address(address);
    if (!client)
        return false;
    const bool ipv4 = is_mapped(client->bytes);
    for (const Network &network : networks_)
        if (network.ipv4 == ipv4 && same_prefix(client->bytes, network.address, network.prefix_bits))
            return true;
    return false;
}

} // namespace bmimilter
