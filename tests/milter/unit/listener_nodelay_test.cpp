// TCP_NODELAY reaches the connections libmilter accepts only through the
// listening socket: it is set on every TCP listener, and an accepted
// connection has it, while a local socket and a connected one are left be.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "listener_nodelay.h"
#include "test_support.h"

namespace {

struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

int nodelay(int fd)
{
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    return value;
}

TEST(ListenerNodelay, EveryTcpListenerAndSoItsConnectionsGetNodelay)
{
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    Fd before(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(before.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    testing_support::TempDir dir;
    Fd local(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un local_address{};
    local_address.sun_family = AF_UNIX;
    const std::string path = dir.path() + "/m.sock";
    path.copy(local_address.sun_path, sizeof local_address.sun_path - 1);
    ASSERT_EQ(bind(local.fd, reinterpret_cast<sockaddr *>(&local_address), sizeof local_address), 0);
    ASSERT_EQ(listen(local.fd, 4), 0);

    EXPECT_GE(bmimilter::disable_nagle_on_tcp_listeners(), 1);
    EXPECT_EQ(nodelay(listener.fd), 1);
    EXPECT_EQ(nodelay(before.fd), 0) << "a connected socket is not the milter's to change";

    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // The connection queued before the option was set comes first, as it
    // was when its handshake ended; the later one has the option.
    Fd queued_before(accept(listener.fd, nullptr, nullptr));
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    EXPECT_EQ(nodelay(accepted.fd), 1);
}

} // namespace
