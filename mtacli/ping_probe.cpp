// ping_probe.cpp - one PING and its PONG.
#include "ping_probe.h"

#include <sys/uio.h>

#include <string_view>

#include "ping_form.h"

namespace mtacli {
namespace {

} // namespace

// Sends the whole PING, then gathers reply bytes until the first line is complete and judges that
// line alone; the send and every read share the one deadline.
bool answers_pong(Connection &connection, zel_deadline by)
{
    const iovec part{const_cast<char *>(kPing.data()), kPing.size()};
    size_t sent = 0;
    // The count in `sent` decides, so a partial send fails too.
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
        bool whole = false;
        // Rescans everything held, since a line may arrive split across reads.
        const std::string_view first = first_line_of(std::string_view(line, held), &whole);
        if (whole)
            return is_pong(first);
        // Tested after the line, so a PONG that arrives together with the close still counts.
        if (closed_behind)
            return false;
    }
    return false;
}

} // namespace mtacli
