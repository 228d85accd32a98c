// tls_name.h - the name a daemon's certificate must carry, for the
// plug-in's handshake and bmicheck's TLS report alike.
#pragma once

#include <string_view>

namespace mtacli {

// TLS_SERVER_NAME when it is set, the daemon's HOST entry otherwise.  A
// single HOST keeps its brackets as blanks (settings.h); an entry of a
// list may keep them.  Neither belongs to the name.
inline std::string_view tls_server_name_for(std::string_view configured, std::string_view host)
{
    std::string_view text = configured.empty() ? host : configured;
    constexpr std::string_view kAround = " \t[]";
    const std::size_t first = text.find_first_not_of(kAround);
    if (first == std::string_view::npos)
        return {};
    text = text.substr(first);
    return text.substr(0, text.find_last_not_of(kAround) + 1);
}

} // namespace mtacli
