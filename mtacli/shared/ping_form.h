// ping_form.h - spamd's PING and the answer that counts as its PONG, one
// way for the plug-in's probe of a marked daemon and for a host's own
// readiness probe.
#pragma once

#include <string_view>

namespace mtacli {

inline constexpr std::string_view kPing = "PING SPAMC/1.2\r\n\r\n";
// The most bytes of an answer read for its first line.
inline constexpr int kMostPongBytes = 64;

// Whether `line`, an answer's first line without its CR LF, is a PONG:
// "SPAMD/1.5 0 PONG", any version, the code 0, the word PONG.
constexpr bool is_pong(std::string_view line)
{
    constexpr std::string_view kStart = "SPAMD/";
    constexpr std::string_view kEnd = " 0 PONG";
    if (line.size() < kStart.size() + kEnd.size() || line.substr(0, kStart.size()) != kStart ||
        line.substr(line.size() - kEnd.size()) != kEnd)
        return false;
    const std::string_view version = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
    return !version.empty() && version.find(' ') == std::string_view::npos;
}

// The first line of the answer `seen` so far, without its CR LF, once it
// has come whole; empty until then.
constexpr std::string_view first_line_of(std::string_view seen, bool *whole)
{
    const std::size_t end = seen.find("\r\n");
    *whole = end != std::string_view::npos;
    return *whole ? seen.substr(0, end) : std::string_view();
}

} // namespace mtacli
