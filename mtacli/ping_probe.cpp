// ping_probe.cpp - one PING and its PONG.
#include "ping_probe.h"

#include <sys/uio.h>

#include <string_view>

namespace mtacli {
namespace {

constexpr std::string_view kPing = "PING SPAMC/1.2\r\n\r\n";

// "SPAMD/1.5 0 PONG": any version, the code 0, the word PONG.
bool is_pong(std::string_view line)
{
    constexpr std::string_view kStart = "SPAMD/";
    constexpr std::string_view kEnd = " 0 PONG";
    if (line.size() < kStart.size() + kEnd.size() || line.substr(0, kStart.size()) != kStart ||
        line.substr(line.size() - kEnd.size()) != kEnd)
        return false;
    const std::string_view version = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
    return !version.empty() && version.find(' ') == std::string_view::npos;
}

} // namespace

bool answers_pong(Connection &connection, zel_deadline by)
{
    const iovec part{const_cast<char *>(kPing.data()), kPing.size()};
    size_t sent = 0;
    connection.send_parts_by(&part, 1, by, &sent);
    if (sent != kPing.size())
        return false;
    char line[kMostPongBytes];
    std::size_t held = 0;
    while (held < sizeof line) {
        bool closed_behind = false;
        const ssize_t got = connection.take(line + held, sizeof line - held, by, &closed_behind);
        if (got <= 0)
            return false;
        held += static_cast<std::size_t>(got);
        const std::string_view seen(line, held);
        if (const std::size_t end = seen.find("\r\n"); end != std::string_view::npos)
            return is_pong(seen.substr(0, end));
        if (closed_behind)
            return false;
    }
    return false;
}

} // namespace mtacli
