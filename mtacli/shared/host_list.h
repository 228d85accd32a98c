// host_list.h - HOST as a list of daemons: how its entries are read, said
// once for the plug-in and for bmicheck --check.
//
// HOST=a, b, c: entries separated by commas, blanks around each ignored.
// An entry is an IPv4 literal, an IPv6 literal (bare, "::1", or in
// brackets, "[::1]"), a host name, or an absolute path (a local stream
// socket, as spamd --socketpath makes it), or a service name whose SRV
// records (RFC 2782) name the daemons: it starts with an underscore
// ("_spamd._tcp.example.org") and carries no port, which comes with each
// record.  An address or a name may carry
// its own port ("name:783", "192.0.2.7:783", "[::1]:783"); otherwise PORT
// applies.  A bare IPv6 literal cannot carry one: its colons are the
// address's.
//
// A HOST of the single form (one name or IPv4 literal, bracketed or not,
// with no port, not starting with an underscore) is not a list: the plug-in reads it by its first character
// (settings.h, host_form) as a pool of one.  Everything else is a list.
//
// Limits: at most kMostHostEntries entries; a port is 1..65535 in decimal.
// Nothing here allocates or resolves.
#pragma once

#include <cstdint>
#include <string_view>

#include "text_trim.h"

namespace mtacli {

inline constexpr int kMostHostEntries = 32;

enum class HostEntryForm { address_or_name, ipv6, local_socket, srv };

struct HostEntry {
    std::string_view text; // the entry as written, blanks trimmed
    std::string_view host; // the name or address (brackets removed), or the path
    HostEntryForm form = HostEntryForm::address_or_name;
    std::int32_t port = -1; // -1: none given, PORT applies
    bool valid = false;     // false: an empty entry, a bad port, a bracket not closed
};

// True when HOST is a pool: more than one entry, or one in a form a single
// HOST never had (a port, an IPv6 literal, a path, a service name).
inline bool is_host_list(std::string_view host)
{
    return host.find_first_of(",:") != std::string_view::npos || host.starts_with('/') || host.starts_with('_');
}

namespace host_list_detail {

// 1..65535 in decimal digits only; -1 otherwise.
inline std::int32_t port_of(std::string_view digits)
{
    if (digits.empty() || digits.size() > 5)
        return -1;
    std::int32_t port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535 ? port : -1;
}

inline HostEntry read_entry(std::string_view text)
{
    HostEntry entry;
    entry.text = text;
    entry.host = text;
    if (text.empty())
        return entry;
    if (text.front() == '/') {
        entry.form = HostEntryForm::local_socket;
        entry.valid = true;
        return entry;
    }
    if (text.front() == '_') {
        entry.form = HostEntryForm::srv;
        entry.valid = text.find(':') == std::string_view::npos;
        return entry;
    }
    std::string_view rest;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return entry;
        entry.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (entry.host.find(':') != std::string_view::npos)
            entry.form = HostEntryForm::ipv6;
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        if (text.find(':', colon + 1) != std::string_view::npos) {
            entry.form = HostEntryForm::ipv6; // a bare IPv6 literal: no port
            entry.valid = true;
            return entry;
        }
        entry.host = text.substr(0, colon);
        rest = text.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || (entry.port = port_of(rest.substr(1))) < 0)
            return entry;
    }
    entry.valid = !entry.host.empty();
    return entry;
}

} // namespace host_list_detail

// Reads up to `most` entries into `entries`; the number of entries HOST
// has, which may be more than `most` (the rest are not read).
inline int split_host_list(std::string_view host, HostEntry *entries, int most)
{
    int count = 0;
    for (;;) {
        const std::size_t comma = host.find(',');
        const std::string_view text = trimmed(host.substr(0, comma));
        if (count < most)
            entries[count] = host_list_detail::read_entry(text);
        count++;
        if (comma == std::string_view::npos)
            return count;
        host.remove_prefix(comma + 1);
    }
}

} // namespace mtacli
