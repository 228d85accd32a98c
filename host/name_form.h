// name_form.h - which texts the layer's resolvers are willing to ask about.
//
// A host name: labels of letters, digits and hyphens, 1..63 characters
// each, none starting or ending with a hyphen, joined by dots (one final
// dot allowed), at most 253 characters in all, and a last label that is
// not all digits ("1.2.3.4.5" is a mistyped address, not a name).  A
// service name (RFC 2782) is two labels of the same kind behind an
// underscore each, then a host name: "_spamd._tcp.example.org".  Anything
// else is never sent to a server.
#pragma once

#include <algorithm>
#include <string_view>

namespace mtahost {

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxDnsName = 253;

inline bool is_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline bool is_label(std::string_view label)
{
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
        return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return is_letter_or_digit(c) || c == '-'; });
}

inline bool is_all_digits(std::string_view label)
{
    return std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline bool has_host_name_form(std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1); // the root label
    if (name.empty() || name.size() > kMaxDnsName)
        return false;
    std::string_view label;
    for (;;) {
        const std::size_t dot = name.find('.');
        label = name.substr(0, dot);
        if (!is_label(label))
            return false;
        if (dot == std::string_view::npos)
            break;
        name.remove_prefix(dot + 1);
    }
    return !is_all_digits(label);
}

inline bool has_service_name_form(std::string_view name)
{
    if (name.size() > kMaxDnsName)
        return false;
    for (int underscored = 0; underscored < 2; underscored++) {
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos || name.front() != '_' || !is_label(name.substr(1, dot - 1)))
            return false;
        name.remove_prefix(dot + 1);
    }
    return has_host_name_form(name);
}

} // namespace mtahost
