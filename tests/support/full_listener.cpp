#include "full_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "loopback_socket.h"

namespace testing_support {
namespace {

constexpr int kMostFillers = 32;
// A loopback handshake completes in microseconds; one that has not after
// this long was dropped by the full queue.
constexpr int kAnswerWaitMs = 200;

// Start a connect to 127.0.0.1:`port` without waiting for it.
mtahost::Descriptor start_connect(uint16_t port)
{
    mtahost::Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS)
        socket.reset();
    return socket;
}

bool answered(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, kAnswerWaitMs) > 0;
}

} // namespace

FullListener::FullListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const uint16_t port = bind_to_loopback(listener_.get());
    if (port == 0 || ::listen(listener_.get(), 0) != 0)
        return;
    port_ = port;
    for (int i = 0; i < kMostFillers && !full_; i++) {
        mtahost::Descriptor filler = start_connect(port_);
        if (!filler.is_open())
            return;
        full_ = !answered(filler.get());
        fillers_.push_back(std::move(filler));
    }
}

} // namespace testing_support
