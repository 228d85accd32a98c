#include "loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <random>

#include "mtahost.hpp"

namespace testing_support {

namespace {

sockaddr_in loopback_address(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The ports a connect never picks for itself: below and above
// ip_local_port_range, unprivileged.  {0, 0} when the file cannot be read.
struct PortSpan {
    int low = 0;
    int high = 0;
};

constexpr int kLowestPort = 1024;
constexpr int kFreePortTries = 200;

PortSpan ephemeral_range()
{
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    PortSpan range;
    // Both numbers must be read; half a range is thrown away.
    if (!(file >> range.low >> range.high))
        return {};
    return range;
}

bool bind_to_loopback_port(int fd, uint16_t port)
{
    const sockaddr_in address = loopback_address(port);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

} // namespace

uint16_t unused_loopback_port()
{
    const PortSpan range = ephemeral_range();
    const int below = range.low > kLowestPort ? range.low - kLowestPort : 0;
    const int above = range.high > 0 && range.high < 65535 ? 65535 - range.high : 0;
    // With a range of 32768 to 60999, below is 31744 and above is 4536. Then n = 31743 gives port
    // 32767, n = 31744 gives 61000 and n = 36279 gives 65535.
    if (below + above > 0) {
        std::random_device seed;
        std::minstd_rand pick(seed());
        for (int attempt = 0; attempt < kFreePortTries; attempt++) {
            const int n = static_cast<int>(pick() % static_cast<unsigned>(below + above));
            const auto port = static_cast<uint16_t>(n < below ? kLowestPort + n : range.high + 1 + (n - below));
            // Closed again on return, so the port was free when tried but is not reserved.
            const mtahost::Descriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (bind_to_loopback_port(probe.get(), port))
                return port;
        }
    }
    // Fallback: the kernel chooses, possibly from the range avoided above.
    const mtahost::Descriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return bind_to_loopback(probe.get());
}

uint16_t bind_to_loopback(int fd)
{
    // Port 0 lets the kernel choose; getsockname() then tells which port it took.
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool connect_to_loopback(int fd, uint16_t port)
{
    const sockaddr_in address = loopback_address(port);
    return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test program.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        // send() may take only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace testing_support
