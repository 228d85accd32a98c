// TCP_NODELAY reaches the connections libmilter accepts only through the
// listening socket: it is set on every TCP listener, and an accepted
// connection has it, while a local socket and a connected one are left be.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "listener_nodelay.h"
#include "loopback_socket.h"
#include "mtahost.hpp"
#include "test_support.h"

namespace {

using mtahost::Descriptor;
using testing_support::connect_to_loopback;

int nodelay(const Descriptor &socket_fd)
{
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(socket_fd.get(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    return value;
}

TEST(ListenerNodelay, EveryTcpListenerAndSoItsConnectionsGetNodelay)
{
    Descriptor listener(socket(AF_INET, SOCK_STREAM, 0));
    const uint16_t port = testing_support::bind_to_loopback(listener.get());
    ASSERT_NE(port, 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    Descriptor before(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(connect_to_loopback(before.get(), port));

    testing_support::TempDir dir;
    Descriptor local(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un local_address{};
    local_address.sun_family = AF_UNIX;
    const std::string path = dir.path() + "/m.sock";
    path.copy(local_address.sun_path, sizeof local_address.sun_path - 1);
    ASSERT_EQ(bind(local.get(), reinterpret_cast<sockaddr *>(&local_address), sizeof local_address), 0);
    ASSERT_EQ(listen(local.get(), 4), 0);

    EXPECT_GE(bmimilter::disable_nagle_on_tcp_listeners(), 1);
    EXPECT_EQ(nodelay(listener), 1);
    EXPECT_EQ(nodelay(before), 0) << "a connected socket is not the milter's to change";

    Descriptor client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(connect_to_loopback(client.get(), port));
    // The connection queued before the option was set comes first, as it
    // was when its handshake ended; the later one has the option.
    Descriptor queued_before(accept(listener.get(), nullptr, nullptr));
    Descriptor accepted(accept(listener.get(), nullptr, nullptr));
    EXPECT_EQ(nodelay(accepted), 1);
}

} // namespace
