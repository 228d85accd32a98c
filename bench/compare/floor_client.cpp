// floor_client.cpp - one exchange in six or seven system calls.
#include "floor_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace compare {
namespace {

// Frames a message as a CHECK request and sends it over one fresh loopback connection, judging the
// answer by its status line alone. spamc_request() wraps what message_bytes() joins.
// floor_exchange() only views those bytes, so one request can serve many exchanges, and it keeps
// nothing between calls.
constexpr std::string_view kAnswerStart = "SPAMD/1.1 0 EX_OK\r\n";

void note_state(int fd, int *state)
{
    if (state == nullptr)
        return;
    tcp_info info{};
    socklen_t length = sizeof info;
    *state = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : -1;
}

} // namespace

std::string message_bytes(const load::HostMessage &message) { return message.header + "\r\n" + message.body; }

std::string spamc_request(const load::HostMessage &message)
{
    // The joining CR LF counts in the length: a 10-byte header and a 5-byte body give
    // Content-length: 17.
    const std::string bytes = message_bytes(message);
    return "CHECK SPAMC/1.2\r\nContent-length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
}

bool floor_exchange(std::uint16_t port, std::string_view request, FloorClose how, int *state_before_fin)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    // Half-closing, the request's tail waits for the FIN (MSG_MORE) and goes
    // with it: a daemon that reads by the Content-length could otherwise
    // answer and close between the send and the shutdown, and its FIN would
    // be the first.
    const int flags = MSG_NOSIGNAL | (how == FloorClose::half_close ? MSG_MORE : 0);
    for (std::size_t sent = 0; ok && sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, flags);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        sent += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (how == FloorClose::half_close) {
        note_state(fd, state_before_fin);
        ok = ok && shutdown(fd, SHUT_WR) == 0;
    }
    char answer[512];
    std::size_t have = 0;
    while (ok) {
        const ssize_t n = read(fd, answer + have, sizeof answer - have);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0 && have + static_cast<std::size_t>(n) < sizeof answer;
        have += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (how == FloorClose::after_daemon)
        note_state(fd, state_before_fin);
    close(fd);
    return ok && std::string_view(answer, have).starts_with(kAnswerStart);
}

} // namespace compare
