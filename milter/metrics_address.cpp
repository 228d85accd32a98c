// metrics_address.cpp - reading --metrics' ADDRESS:PORT.
#include "metrics_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace bmimilter {
namespace {

// Turns the text of --metrics into a socket address ready for bind, plus a form to show in
// messages. The text is split into host and port, the port is checked here, and inet_pton then
// reads the host as a literal of the one family the brackets chose. No name lookup takes place,
// and the first part found wrong sets the error and ends the reading.
std::optional<uint16_t> read_port(std::string_view text)
{
    unsigned value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "80x" stops early, "+80" and " 80" do not start with a
    // digit, and 70000 parses but is out of range.
    if (failure != std::errc() || end != text.data() + text.size() || text.empty() || value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

} // namespace

std::optional<MetricsAddress> parse_metrics_address(std::string_view text, std::string *error)
{
    std::string_view host = "127.0.0.1";
    std::string_view port_text = text;
    bool six = false;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // The size test comes first, so that "[::1]" with nothing after the bracket is refused
        // without reading past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "--metrics: \"" + std::string(text) + "\" is not [ADDRESS]:PORT";
            return std::nullopt;
        }
        // For "[::1]:9357" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        six = true;
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // An unbracketed "::1:9357" splits at its last colon into "::1" and 9357, and is then
        // refused as IPv4. ":9357" gives an empty host, refused too; the default holds only
        // without a colon.
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const std::optional<uint16_t> port = read_port(port_text);
    if (!port) {
        *error = "--metrics: \"" + std::string(port_text) + "\" is not a port from 1 to 65535";
        return std::nullopt;
    }
    MetricsAddress out;
    // inet_pton needs a terminated string, which a view into the text is not.
    const std::string host_text(host);
    if (six) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(*port);
        if (inet_pton(AF_INET6, host_text.c_str(), &in6.sin6_addr) != 1) {
            *error = "--metrics: \"" + host_text + "\" is not an IPv6 address";
            return std::nullopt;
        }
        // The length is that of the family's own structure, not of the larger storage, as bind
        // expects.
        std::memcpy(&out.address, &in6, sizeof in6);
        out.length = sizeof in6;
        out.shown = "[" + host_text + "]:" + std::to_string(*port);
    } else {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(*port);
        if (inet_pton(AF_INET, host_text.c_str(), &in.sin_addr) != 1) {
            *error = "--metrics: \"" + host_text +
                     "\" is not an IPv4 address (a name is not taken; write [ADDRESS] "
                     "for IPv6)";
            return std::nullopt;
        }
        std::memcpy(&out.address, &in, sizeof in);
        out.length = sizeof in;
        out.shown = host_text + ":" + std::to_string(*port);
    }
    return out;
}

} // namespace bmimilter
