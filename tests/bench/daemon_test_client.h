// daemon_test_client.h - what the canned daemon's tests share: a
// connection to it and a wait for its counts to settle, both bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "canned_daemon.h"

namespace daemon_test {

// Waits until the daemon has settled `want` connections, at most 10 s.
inline load::CannedDaemon::Counts settled(const load::CannedDaemon &daemon, std::uint64_t want)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    load::CannedDaemon::Counts counts = daemon.counts();
    while (counts.answered + counts.broken() < want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        counts = daemon.counts();
    }
    return counts;
}

// A blocking socket connected to the daemon on 127.0.0.1, every read
// bounded by 10 s; -1 when the connect fails.
inline int connect_to(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
}

} // namespace daemon_test
