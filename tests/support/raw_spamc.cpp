/*
 * Carries out one request and answer over a blocking loopback socket, and cuts an answer into
 * lines for comparison. The exchange returns nullopt on a socket, connect, send, shutdown or
 * receive failure, so a partial answer followed by an error is dropped.
 */
#include "raw_spamc.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "loopback_socket.h"
#include "mtahost.hpp"

namespace testing_support {

std::optional<std::string> spamc_exchange(uint16_t port, std::string_view command, std::string_view content,
                                          std::string_view user, int seconds)
{
    const mtahost::Descriptor socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.is_open())
        return std::nullopt;
    // Set before connecting, since on Linux the send time-out bounds connect() as well. Both
    // limits apply to a single call, not to the exchange as a whole.
    timeval bound{};
    bound.tv_sec = seconds;
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);

    if (!connect_to_loopback(socket_fd.get(), port))
        return std::nullopt;

    std::string request =
        std::string(command) + " SPAMC/1.2\r\nContent-length: " + std::to_string(content.size()) + "\r\n";
    if (!user.empty())
        request += "User: " + std::string(user) + "\r\n";
    request += "\r\n";
    request += content;
    if (!send_all(socket_fd.get(), request) || shutdown(socket_fd.get(), SHUT_WR) != 0)
        return std::nullopt;

    std::string answer;
    char piece[4096];
    // The size is tested before each receive; reaching the cap ends the loop and returns what has
    // come.
    while (answer.size() < (1u << 20)) {
        const ssize_t got = recv(socket_fd.get(), piece, sizeof piece, 0);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        answer.append(piece, static_cast<std::size_t>(got));
    }
    return answer;
}

// "a\r\nb" gives "a" and "b"; "a\n" gives just "a", because nothing remains after the LF. A last
// piece without LF keeps its CR.
std::vector<std::string> answer_lines(std::string_view answer)
{
    std::vector<std::string> lines;
    while (!answer.empty()) {
        const std::size_t lf = answer.find('\n');
        std::string_view line = answer.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (lf == std::string_view::npos)
            break;
        answer.remove_prefix(lf + 1);
    }
    return lines;
}

} // namespace testing_support
