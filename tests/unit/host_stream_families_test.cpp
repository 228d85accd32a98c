// The host's connects beyond IPv4: IPv6 on ::1, local stream sockets
// (whose full queue a non-blocking connect does not wait for by itself),
// and a connect bounded by the caller's deadline instead of the socket's
// time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtahost.h"
#include "mtahost.hpp"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using mtahost::Descriptor;

// Taken from the steady clock, so a change of the wall clock during a test cannot stretch or
// shrink the measured time.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A failed fcntl returns -1, which has every bit set, so a bad descriptor counts as non-blocking
// here and fails the expectations that use this.
bool is_blocking(int sd) { return (fcntl(sd, F_GETFL) & O_NONBLOCK) == 0; }

// An address of any family with its length, as the connect calls take it.
struct Address {
    // Room and alignment for any socket family. The zero fill matters: the builders below set just
    // the fields they need and leave the others, such as the IPv6 scope id and flow label, at 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// The port is given in host byte order. Port 0 suits a bind, where the system then picks a free
// port; Listener reads the picked one back.
Address ipv6_loopback(uint16_t port)
{
    Address a;
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    a.length = sizeof *v6;
    return a;
}

Address ipv4_loopback(uint16_t port)
{
    Address a;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof *v4;
    return a;
}

// The length counts the path without its NUL, as a caller that measures
// the text would pass it.
Address local_address(const std::string &path)
{
    // The path must fit into sun_path, as its size is not checked here. With the path field at
    // offset 2, as on Linux, a path of 20 characters gives a length of 22.
    Address a;
    auto *un = reinterpret_cast<sockaddr_un *>(&a.storage);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return a;
}

// Works for all three builders, because the family field sits at the same place in each socket
// address type and ss_family overlays it.
int family_of(const Address &a) { return a.storage.ss_family; }

// A listener that never accepts, on ::1 or 127.0.0.1 (port of the system's
// choice) or on a path; with `fill_queue` its queue is stuffed with
// connections of its own until the next one can only wait.  ok() is false
// when it could not be set up (no IPv6 loopback, a kernel that never fills).
class Listener {
public:
    // Any step that fails returns early and leaves ok_ at its initial false, so a test has to ask
    // ok() before it relies on the listener.
    Listener(Address address, bool fill_queue) : address_(address)
    {
        listener_.reset(socket(family_of(address_), SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A backlog of 0 asks for the shortest queue there is, so that fill() needs few
        // connections to stuff it.
        if (bind(listener_.get(), address_.get(), address_.length) != 0 || listen(listener_.get(), 0) != 0)
            return;
        // After a bind to port 0 the stored address still says 0. getsockname writes the real port
        // over it, which the connects of fill() and of the tests need. A local path is already the
        // final address.
        if (family_of(address_) != AF_UNIX) {
            socklen_t size = sizeof address_.storage;
            getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address_.storage), &size);
        }
        // fill() has to come last: it connects to address_, which holds the real port from here
        // on.
        ok_ = !fill_queue || fill();
    }

    bool ok() const { return ok_; }
    const Address &address() const { return address_; }
    int fd() const { return listener_.get(); }

private:
    // Opens connections that nobody accepts until one cannot complete. A local socket shows this
    // by EAGAIN from connect, a TCP socket by a handshake that stays open. Returns true once the
    // queue is known to be full.
    bool fill()
    {
        // The limit ends the loop on a kernel that keeps taking connections; the listener then
        // reports ok() as false.
        for (int i = 0; i < 32; i++) {
            // Must be non-blocking: a blocking connect to a full local queue would hang the set-up
            // itself.
            Descriptor filler(socket(family_of(address_), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            const int result = connect(filler.get(), address_.get(), address_.length);
            if (result != 0 && errno == EAGAIN)
                return true; // a local queue says so at once
            // EINPROGRESS is the normal start of a non-blocking TCP connect and is settled by the
            // poll below. Any other error means the queue cannot be filled this way.
            if (result != 0 && errno != EINPROGRESS)
                return false;
            // Kept open for the life of the Listener. The descriptor has been moved from, so the
            // poll below has to take it from the vector.
            fillers_.push_back(std::move(filler));
            // A TCP handshake on loopback takes microseconds; one still open
            // after 200 ms was dropped by the full queue.
            pollfd p{fillers_.back().get(), POLLOUT, 0};
            // poll returns 0 when the 200 ms run out with the handshake still open. A finished one
            // returns 1 and the loop tries the next. A local connect that got this far is already
            // queued and needs no poll.
            if (family_of(address_) != AF_UNIX && poll(&p, 1, 200) == 0)
                return true;
        }
        return false;
    }

    Address address_;
    Descriptor listener_;
    std::vector<Descriptor> fillers_;
    bool ok_ = false;
};

// The time-out is in seconds, and 0 stands for none. A failed socket call is not reported here; a
// test sees it by is_open() or by its connect.
Descriptor host_socket(int family, int32_t timeout)
{
    Descriptor sd(zel_socket(family, SOCK_STREAM, 0));
    zel_set_timeout(sd.get(), timeout);
    return sd;
}

// The error has a meaning only when the result is -1, since errno is not cleared before the call.
// The time taken is in seconds.
struct Outcome {
    int result;
    int error;
    double took;
};

Outcome timed_connect(int sd, const Address &to)
{
    const auto start = Clock::now();
    const int result = zel_connect(sd, to.get(), to.length);
    // errno is copied straight after the call, before the clock is read or an expectation runs, as
    // either could change it.
    const int error = errno;
    return {result, error, seconds_since(start)};
}

// As timed_connect, with the deadline made by the caller before the clock starts here. A deadline
// of 1 s can thus measure slightly less than 1 s, which the lower bounds of 0.9 allow for.
Outcome timed_connect_by(int sd, const Address &to, zel_deadline deadline)
{
    const auto start = Clock::now();
    const int result = zel_connect_by(sd, to.get(), to.length, deadline);
    const int error = errno;
    return {result, error, seconds_since(start)};
}

// Binds ::1 for real instead of looking at the configuration: a machine without the address fails
// at the socket or the bind. The probe is gone again on return.
bool has_ipv6_loopback()
{
    Listener probe(ipv6_loopback(0), false);
    return probe.ok();
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would run on.
#define SKIP_WITHOUT_IPV6()                                                                                            \
    if (!has_ipv6_loopback())                                                                                          \
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)"

// ---- IPv6 ---------------------------------------------------------------

TEST(HostIpv6Sockets, AWildcardBindLeavesThePortToTheConnect)
{
    SKIP_WITHOUT_IPV6();
    Listener listener(ipv6_loopback(0), false);
    Descriptor sd = host_socket(AF_INET6, 5);
    ASSERT_TRUE(sd.is_open());
    sockaddr_in6 wildcard{};
    wildcard.sin6_family = AF_INET6;
    wildcard.sin6_addr = in6addr_any;
    // Port 0 with the wildcard address: without the option checked below, the kernel would reserve
    // a port at this point, before the destination is known.
    ASSERT_EQ(zel_bind(sd.get(), reinterpret_cast<sockaddr *>(&wildcard), sizeof wildcard), 0) << strerror(errno);
    int deferred = 0;
    socklen_t size = sizeof deferred;
    // The option is read at the IPPROTO_IP level although the socket is IPv6; Linux keeps it there
    // for both families.
    ASSERT_EQ(getsockopt(sd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &deferred, &size), 0);
    EXPECT_EQ(deferred, 1);
    sockaddr_in6 local{};
    // getsockname reads the size as the room available and writes the used length back, so it is
    // set again before each call.
    size = sizeof local;
    getsockname(sd.get(), reinterpret_cast<sockaddr *>(&local), &size);
    EXPECT_EQ(local.sin6_port, 0) << "the bind took a port of its own";

    // The port is chosen now, with the destination known, so connections to different destinations
    // can share one local port.
    ASSERT_EQ(zel_connect(sd.get(), listener.address().get(), listener.address().length), 0) << strerror(errno);
    size = sizeof local;
    getsockname(sd.get(), reinterpret_cast<sockaddr *>(&local), &size);
    EXPECT_NE(local.sin6_port, 0);
    EXPECT_TRUE(is_blocking(sd.get()));
}

TEST(HostIpv6Sockets, ConnectToTheLoopbackSucceedsIsRefusedOrTimesOut)
{
    SKIP_WITHOUT_IPV6();
    {
        SCOPED_TRACE("a listener that takes the connection");
        Listener listener(ipv6_loopback(0), false);
        Descriptor sd = host_socket(AF_INET6, 5);
        // Nobody has called accept yet. The kernel completes the handshake on behalf of the
        // listening socket, so the connect succeeds, and the accept4 below finds the connection
        // waiting.
        const Outcome got = timed_connect(sd.get(), listener.address());
        EXPECT_EQ(got.result, 0) << strerror(got.error);
        EXPECT_TRUE(is_blocking(sd.get()));
        Descriptor accepted(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted.is_open());
    }
    {
        SCOPED_TRACE("a port nobody listens on");
        Address closed;
        {
            // Binding first and then letting the listener go yields a port that was free a moment
            // ago, so a connect to it is refused.
            Listener gone(ipv6_loopback(0), false);
            closed = gone.address();
        }
        Descriptor sd = host_socket(AF_INET6, 5);
        const Outcome got = timed_connect(sd.get(), closed);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.error, ECONNREFUSED) << strerror(got.error);
        EXPECT_LT(got.took, 1.0);
    }
    {
        SCOPED_TRACE("a listener whose queue is full");
        Listener full(ipv6_loopback(0), true);
        // Whether a TCP queue fills depends on the kernel, so this case is skipped, not failed.
        if (!full.ok())
            GTEST_SKIP() << "the kernel did not let the ::1 queue fill";
        Descriptor sd = host_socket(AF_INET6, 1);
        // The system's own retries of an unanswered SYN can go on for minutes. The bounds below
        // pin the end to the 1 s of the socket.
        const Outcome got = timed_connect(sd.get(), full.address());
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.error, ETIMEDOUT) << strerror(got.error);
        EXPECT_GE(got.took, 0.9) << "gave up before the time-out";
        EXPECT_LT(got.took, 5.0) << "waited for the system's default, not the time-out";
        EXPECT_TRUE(is_blocking(sd.get()));
    }
}

// ---- Local stream sockets -------------------------------------------------

class HostLocalSockets : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so socket files of different tests never share a
    // directory.
    std::string path(const char *name) const { return dir_.path() + "/" + name; }
    testing_support::TempDir dir_;
};

TEST_F(HostLocalSockets, ConnectToAListeningPathSucceedsAndLeavesTheSocketBlocking)
{
    Listener listener(local_address(path("spamd.sock")), false);
    ASSERT_TRUE(listener.ok()) << strerror(errno);
    Descriptor sd = host_socket(AF_UNIX, 5);
    ASSERT_TRUE(sd.is_open());
    const Outcome got = timed_connect(sd.get(), listener.address());
    EXPECT_EQ(got.result, 0) << strerror(got.error);
    EXPECT_TRUE(is_blocking(sd.get()));
    // host_socket passes no SOCK_CLOEXEC, so the flag has to come from zel_socket.
    EXPECT_TRUE(fcntl(sd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(HostLocalSockets, APathWithoutAListenerFailsAtOnce)
{
    // A socket file left behind by a daemon that is gone.
    const std::string stale = path("stale.sock");
    {
        // Closing a local socket does not remove its file. The path stays in the directory with
        // nobody behind it, which gives ECONNREFUSED where a missing file gives ENOENT.
        Listener gone(local_address(stale), false);
        ASSERT_TRUE(gone.ok());
    }
    struct Case {
        const char *name;
        std::string path;
        int want;
    };
    const Case cases[] = {
        {"no file at all", path("missing.sock"), ENOENT},
        {"a socket file nobody listens on", stale, ECONNREFUSED},
        {"a directory on the way that does not exist", path("nowhere/spamd.sock"), ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket for each case, so that a failed connect cannot influence the next one.
        Descriptor sd = host_socket(AF_UNIX, 5);
        const Outcome got = timed_connect(sd.get(), local_address(c.path));
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.error, c.want) << "got " << strerror(got.error);
        EXPECT_LT(got.took, 1.0);
        EXPECT_TRUE(is_blocking(sd.get()));
    }
}

TEST_F(HostLocalSockets, AFullQueueIsWaitedForUntilTheTimeOut)
{
    Listener full(local_address(path("full.sock")), true);
    ASSERT_TRUE(full.ok()) << "the local queue did not fill";
    Descriptor sd = host_socket(AF_UNIX, 1);
    const Outcome got = timed_connect(sd.get(), full.address());
    EXPECT_EQ(got.result, -1);
    // A non-blocking connect to a full local queue fails with EAGAIN. The caller must see
    // ETIMEDOUT instead, and only after the second has passed.
    EXPECT_EQ(got.error, ETIMEDOUT) << "got " << strerror(got.error);
    EXPECT_GE(got.took, 0.9) << "gave up before the time-out";
    EXPECT_LT(got.took, 3.0);
    EXPECT_TRUE(is_blocking(sd.get()));
}

TEST_F(HostLocalSockets, AFullQueueThatMakesRoomLetsTheConnectThrough)
{
    Listener full(local_address(path("busy.sock")), true);
    ASSERT_TRUE(full.ok());
    // The daemon takes its queued client after 300 ms, well inside the
    // time-out: the waiting connect must then get in, not time out.
    std::thread daemon([fd = full.fd()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Accepting one client frees one place, which is enough for the single waiting connect.
        Descriptor taken(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    });
    Descriptor sd = host_socket(AF_UNIX, 10);
    const Outcome got = timed_connect(sd.get(), full.address());
    daemon.join();
    EXPECT_EQ(got.result, 0) << strerror(got.error);
    // The lower bound shows that the connect really had to wait for the 300 ms; the upper one that
    // it noticed the free place long before its 10 s.
    EXPECT_GE(got.took, 0.25);
    EXPECT_LT(got.took, 2.0);
}

TEST_F(HostLocalSockets, ConnectReadsTheAddressOnlyAsFarAsItsLength)
{
    Listener listener(local_address(path("exact.sock")), false);
    ASSERT_TRUE(listener.ok());
    // The address sits in a block of exactly its length, with no NUL after
    // the path: a read past it is a fault the sanitizers report.
    const Address whole = listener.address();
    // On the heap, because the sanitizers guard the bytes right after a block; inside Address,
    // further zero bytes would follow the path and hide such a read.
    auto exact = std::make_unique<unsigned char[]>(whole.length);
    std::memcpy(exact.get(), &whole.storage, whole.length);
    Descriptor sd = host_socket(AF_UNIX, 5);
    EXPECT_EQ(zel_connect(sd.get(), reinterpret_cast<const sockaddr *>(exact.get()), whole.length), 0)
        << strerror(errno);
}

TEST_F(HostLocalSockets, BindToAPathIsPassedThrough)
{
    const std::string where = path("bound.sock");
    Descriptor sd = host_socket(AF_UNIX, 5);
    const Address address = local_address(where);
    // The bind creates the socket file. Finding it under the exact path below shows that the
    // address and its length arrived unchanged.
    ASSERT_EQ(zel_bind(sd.get(), address.get(), address.length), 0) << strerror(errno);
    struct stat info {};
    ASSERT_EQ(stat(where.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    ASSERT_EQ(listen(sd.get(), 1), 0);
    Descriptor client = host_socket(AF_UNIX, 5);
    // Succeeds without an accept, as the listening socket queues the client.
    EXPECT_EQ(zel_connect(client.get(), address.get(), address.length), 0) << strerror(errno);
}

// ---- A connect bounded by the caller's deadline ---------------------------

TEST(HostConnectBy, TheCallersDeadlineBoundsTheConnectInsteadOfTheSocketsTimeOut)
{
    testing_support::TempDir dir;
    struct Case {
        const char *name;
        Address address;
        int32_t socket_timeout;
    };
    const Case cases[] = {
        {"TCP, socket time-out far longer", ipv4_loopback(0), 30},
        {"TCP, socket without a time-out", ipv4_loopback(0), 0},
        {"local, socket time-out far longer", local_address(dir.path() + "/a.sock"), 30},
        {"local, socket without a time-out", local_address(dir.path() + "/b.sock"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The two local cases use different paths because a bind to an existing socket file fails,
        // and the file outlives its listener.
        Listener full(c.address, true);
        // A failure is recorded and the loop goes on, so the remaining cases still run.
        if (!full.ok()) {
            ADD_FAILURE() << "the listener's queue did not fill";
            continue;
        }
        Descriptor sd = host_socket(family_of(c.address), c.socket_timeout);
        // The deadline of 1 s must win both over 30 s and over no time-out at all. If the socket's
        // own value counted, the first would miss the upper bound and the second would hang.
        const Outcome got = timed_connect_by(sd.get(), full.address(), zel_deadline_after(1));
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.error, ETIMEDOUT) << "got " << strerror(got.error);
        EXPECT_GE(got.took, 0.9);
        EXPECT_LT(got.took, 3.0);
        EXPECT_TRUE(is_blocking(sd.get()));
        // The socket keeps its own bound for the sends and receives.
        timeval stored{};
        socklen_t size = sizeof stored;
        // Guards against a connect that stores its deadline as the socket's time-out and does not
        // put the old value back. A time-out of 0 reads back as 0, meaning none.
        ASSERT_EQ(getsockopt(sd.get(), SOL_SOCKET, SO_RCVTIMEO, &stored, &size), 0);
        EXPECT_EQ(stored.tv_sec, c.socket_timeout);
    }
}

TEST(HostConnectBy, APassedDeadlineFailsAWaitingConnectAtOnce)
{
    testing_support::TempDir dir;
    for (const Address &address : {ipv4_loopback(0), local_address(dir.path() + "/full.sock")}) {
        SCOPED_TRACE(family_of(address) == AF_UNIX ? "local" : "TCP");
        Listener full(address, true);
        ASSERT_TRUE(full.ok());
        Descriptor sd = host_socket(family_of(address), 30);
        // A deadline of 0 has long passed. The full queue matters: it keeps the connect from
        // completing at once, so the deadline decides, not the 30 s of the socket.
        const Outcome got = timed_connect_by(sd.get(), full.address(), 0); // the clock's origin
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.error, ETIMEDOUT) << "got " << strerror(got.error);
        EXPECT_LT(got.took, 0.5);
    }
}

TEST(HostConnectBy, ConnectsWithoutADeadlineAndReportsRefusals)
{
    Listener listener(ipv4_loopback(0), false);
    ASSERT_TRUE(listener.ok());
    Descriptor sd = host_socket(AF_INET, 0);
    // Neither the socket nor the call sets a bound. The test still ends because the listener's
    // queue has room.
    EXPECT_EQ(zel_connect_by(sd.get(), listener.address().get(), listener.address().length, ZEL_NO_DEADLINE), 0)
        << strerror(errno);

    Address closed;
    {
        Listener gone(ipv4_loopback(0), false);
        closed = gone.address();
    }
    Descriptor refused = host_socket(AF_INET, 0);
    // A refusal has to be reported as such and early, not turned into a time-out at the end of the
    // 5 s.
    const Outcome got = timed_connect_by(refused.get(), closed, zel_deadline_after(5));
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, ECONNREFUSED) << "got " << strerror(got.error);
    EXPECT_LT(got.took, 1.0);

    // The address is valid, so the error can come from the descriptor alone.
    EXPECT_EQ(zel_connect_by(-1, closed.get(), closed.length, ZEL_NO_DEADLINE), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
