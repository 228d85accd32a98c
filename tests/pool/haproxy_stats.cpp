// haproxy_stats.cpp - one "show stat" exchange on haproxy's stats socket.
#include "haproxy_stats.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

namespace pool_testing {
namespace {

// Bounds the reading of the whole answer, not each read, so a peer that trickles out bytes cannot
// extend it.
constexpr auto kAnswerBound = std::chrono::seconds(5);

// The whole answer to `command`, or empty when haproxy cannot be asked.
std::string ask(const std::string &socket_path, const std::string &command)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, so a path exactly as long as sun_path is
    // refused; the copy below takes size() + 1 bytes.
    if (socket_path.size() >= sizeof address.sun_path)
        return "";
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    std::string answer;
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
    // test program. A short send counts as failure and leaves the answer empty.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size())) {
        auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{fd, POLLIN, 0};
            // The time left is tested first because poll takes a negative timeout as "wait for
            // ever".
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[8192];
            ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            // Zero is haproxy closing the connection, which marks the end of the answer.
            if (got <= 0)
                break;
            answer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return answer;
}

// Empty fields between commas are kept, so positions still match the header: "a,,b" gives three
// fields. A trailing comma adds none.
std::vector<std::string> split_csv(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ','))
        fields.push_back(field);
    return fields;
}

// Empty or unreadable text gives -1, which keeps "no number" apart from a real count of 0.
long number(const std::string &text)
{
    try {
        return std::stol(text);
    } catch (...) {
        return -1;
    }
}

} // namespace

std::map<std::string, ServerStats> read_server_stats(const std::string &socket_path, const std::string &backend)
{
    std::map<std::string, ServerStats> servers;
    std::stringstream answer(ask(socket_path, "show stat\n"));
    std::string line;
    // The header line starts with "# ". An empty answer from ask() fails here too and gives the
    // empty map.
    if (!std::getline(answer, line) || line.rfind("# ", 0) != 0)
        return servers;
    // Columns are found by name: their order is haproxy's to change.
    std::vector<std::string> header = split_csv(line.substr(2));
    auto column = [&](const std::string &name) {
        for (std::size_t i = 0; i < header.size(); i++)
            if (header[i] == name)
                return i;
        // An unknown name gives an index past the header; field() below turns an index past a
        // row's end into an empty string, and number() turns that into -1.
        return header.size();
    };
    const std::size_t proxy = column("pxname"), server = column("svname"), status = column("status"),
                      total = column("stot"), current = column("scur"), redispatched = column("wredis");
    while (std::getline(answer, line)) {
        std::vector<std::string> fields = split_csv(line);
        auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };
        if (field(proxy) != backend || field(server).empty() || field(server) == "BACKEND")
            continue;
        servers[field(server)] = {field(status), number(field(total)), number(field(current)),
                                  number(field(redispatched))};
    }
    return servers;
}

} // namespace pool_testing
