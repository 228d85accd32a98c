#include "raw_spamc.h"

#include "descriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testing_support {

namespace {

using bmicheck::Descriptor;

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace

std::optional<std::string> spamc_exchange(uint16_t port, std::string_view command, std::string_view content,
                                          std::string_view user, int seconds)
{
    const Descriptor socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_fd.get() < 0)
        return std::nullopt;
    timeval bound{};
    bound.tv_sec = seconds;
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return std::nullopt;

    std::string request = std::string(command) + " SPAMC/1.2\r\nContent-length: " + std::to_string(content.size()) + "\r\n";
    if (!user.empty())
        request += "User: " + std::string(user) + "\r\n";
    request += "\r\n";
    request += content;
    if (!send_all(socket_fd.get(), request) || shutdown(socket_fd.get(), SHUT_WR) != 0)
        return std::nullopt;

    std::string answer;
    char piece[4096];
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
