// The host's bounded sockets: time-outs on connect, send and receive,
// sends that move every byte, no SIGPIPE, peeking, close-on-exec and
// resumption after signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtahost.h"
#include "mtahost.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot lengthen or shorten
// what is measured.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Port and address are stored in network byte order. Port 0 in a bind lets the kernel choose a
// free one.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A loopback listener on a free port, with `backlog` pending connections.
mtahost::Descriptor listen_on_loopback(int backlog, uint16_t *port)
{
    mtahost::Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd.get(), backlog), 0);
    socklen_t size = sizeof address;
    // The bind asked for port 0, so the real number can be read back only afterwards. Callers need
    // it to connect.
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &size);
    *port = ntohs(address.sin_port);
    // Ownership goes to the caller, and the port listens only as long as the caller keeps the
    // Descriptor.
    return fd;
}

// Returns a connected descriptor that the caller must close, or -1 with errno from the connect.
int connect_with_zel(uint16_t port, int32_t timeout)
{
    int sd = zel_socket(AF_INET, SOCK_STREAM, 0);
    // Set before the connect, so the same bound covers connecting as well as later sends and
    // receives.
    zel_set_timeout(sd, timeout);
    sockaddr_in address = loopback(port);
    if (zel_connect(sd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // Closing may change errno, so the connect's value is kept and put back for the caller.
        int saved = errno;
        zel_close(sd);
        errno = saved;
        return -1;
    }
    return sd;
}

// A connected loopback pair: `ours` made by the host layer with a
// time-out, `theirs` the accepted end that plays the peer.
struct ConnectedPair {
    // Connecting and accepting can happen one after the other in a single thread, because the
    // kernel completes the handshake while the connection waits in the listener's queue. The
    // listener closes when the constructor ends; the accepted connection does not depend on it.
    explicit ConnectedPair(int32_t timeout)
    {
        uint16_t port = 0;
        mtahost::Descriptor listener = listen_on_loopback(1, &port);
        ours = mtahost::Descriptor(connect_with_zel(port, timeout));
        theirs = mtahost::Descriptor(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    mtahost::Descriptor ours;
    mtahost::Descriptor theirs;
};

// Should fcntl fail, its -1 has all bits set, so a bad descriptor counts as not blocking and the
// expectation fails.
bool is_blocking(int sd) { return (fcntl(sd, F_GETFL) & O_NONBLOCK) == 0; }

TEST(HostSockets, SocketsAreCloseOnExec)
{
    mtahost::Descriptor sd(zel_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(sd.get(), 0);
    EXPECT_TRUE(fcntl(sd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(HostSockets, ConnectSucceedsAndLeavesTheSocketBlocking)
{
    ConnectedPair pair(5);
    ASSERT_GE(pair.ours.get(), 0);
    ASSERT_GE(pair.theirs.get(), 0);
    // However the connect keeps to its time-out, the caller must get the socket back in blocking
    // mode.
    EXPECT_TRUE(is_blocking(pair.ours.get()));
}

TEST(HostSockets, ConnectToAClosedPortIsRefused)
{
    uint16_t port = 0;
    listen_on_loopback(1, &port); // closed again at once: nothing listens
    mtahost::Descriptor sd(zel_socket(AF_INET, SOCK_STREAM, 0));
    zel_set_timeout(sd.get(), 5);
    sockaddr_in address = loopback(port);
    EXPECT_EQ(zel_connect(sd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(is_blocking(sd.get()));
}

TEST(HostSockets, ConnectToAListenerWithAFullBacklogTimesOut)
{
    uint16_t port = 0;
    mtahost::Descriptor listener = listen_on_loopback(0, &port);
    // Nobody accepts: once the queue is full the kernel drops further
    // SYNs, so a connect can only end by its time-out.
    std::vector<mtahost::Descriptor> fillers;
    // Four attempts are more than a backlog of 0 takes. The sockets do not block, so each connect
    // returns at once and its result is not needed; the vector keeps them open, since a closed
    // filler could free its place.
    for (int i = 0; i < 4; i++) {
        mtahost::Descriptor filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopback(port);
        connect(filler.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
        fillers.push_back(std::move(filler));
    }
    // Gives the kernel time to settle the fillers, so that the queue is full before the measured
    // connect begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    mtahost::Descriptor sd(zel_socket(AF_INET, SOCK_STREAM, 0));
    zel_set_timeout(sd.get(), 1);
    sockaddr_in address = loopback(port);
    auto start = Clock::now();
    int result = zel_connect(sd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    // Saved at once, before reading the clock or checking anything can change errno.
    int error = errno;
    double took = seconds_since(start);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ETIMEDOUT) << "got " << strerror(error);
    EXPECT_GE(took, 0.9) << "the connect gave up before its time-out";
    EXPECT_LT(took, 5.0) << "the connect waited for the system's default, not its time-out";
    EXPECT_TRUE(is_blocking(sd.get()));
}

// The peer stays connected but sends nothing, so only the bound of one second can end the call.
// The limits of 0.9 and 5 seconds leave room for coarse timers and a busy machine.
TEST(HostSockets, ReceiveTimesOutWithEagain)
{
    ConnectedPair pair(1);
    char byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(zel_recv(pair.ours.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
}

TEST(HostSockets, ATimeOutOfZeroOrLessRemovesTheBound)
{
    for (int32_t timeout : {0, -5}) {
        SCOPED_TRACE(timeout);
        ConnectedPair pair(1);
        zel_set_timeout(pair.ours.get(), timeout);
        // The answer comes later than the one-second bound the pair started with.
        std::thread peer([fd = pair.theirs.get()] {
            // 1.3 seconds is past the old bound of one second. If that bound were still in force,
            // the receive would return -1 before the byte was sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
            send(fd, "x", 1, MSG_NOSIGNAL);
        });
        char byte = 0;
        EXPECT_EQ(zel_recv(pair.ours.get(), &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'x');
        // Must come before the end of the loop body, where `pair` closes the descriptor whose
        // number the thread copied.
        peer.join();
    }
}

TEST(HostSockets, ReceiveReportsEndOfStreamAsZero)
{
    ConnectedPair pair(5);
    // Closing the peer's end ends the stream. The receive must then give 0 and not -1, so callers
    // can tell an orderly end from an error.
    pair.theirs.reset();
    char byte = 0;
    EXPECT_EQ(zel_recv(pair.ours.get(), &byte, 1, 0), 0);
}

TEST(HostSockets, ReceiveOnAClosedDescriptorFailsWithEbadf)
{
    int sd = zel_socket(AF_INET, SOCK_STREAM, 0);
    // Afterwards `sd` is only a number. Nothing is opened between here and the calls below, so it
    // still refers to no socket.
    zel_close(sd);
    char byte = 0;
    EXPECT_EQ(zel_recv(sd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(zel_send(sd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(HostSockets, PeekLeavesTheBytesQueued)
{
    ConnectedPair pair(5);
    ASSERT_EQ(send(pair.theirs.get(), "hello", 5, 0), 5);
    char first[16] = {};
    char second[16] = {};
    // Up to 16 bytes are asked for and 5 are waiting: both receives must return the 5 at once and
    // not wait for a full buffer. The second gets the same bytes because the first only looked.
    ASSERT_EQ(zel_recv(pair.ours.get(), first, sizeof first, MSG_PEEK), 5);
    ASSERT_EQ(zel_recv(pair.ours.get(), second, sizeof second, 0), 5);
    EXPECT_EQ(std::string(first, 5), "hello");
    EXPECT_EQ(std::string(second, 5), "hello");
}

TEST(HostSockets, SendToAPeerThatClosedFailsWithoutSigpipe)
{
    // SIGPIPE keeps its default action: were one raised, the test
    // program would die here.
    ConnectedPair pair(5);
    pair.theirs.reset();
    std::string block(64 * 1024, 'x');
    ssize_t result = 0;
    // The first send may still be taken by the kernel; the peer's reset
    // makes a later one fail.
    for (int i = 0; i < 50 && result >= 0; i++) {
        // Ends at the first failure or after 50 sends, which with the pauses is about half a
        // second.
        result = zel_send(pair.ours.get(), block.data(), block.size(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << "got " << strerror(errno);
}

TEST(HostSockets, ALargeSendToASlowReaderMovesEveryByte)
{
    ConnectedPair pair(30);
    // 8 MiB is meant to exceed what the sockets buffer, so the send has to wait for the reader
    // many times and go on from where it stopped.
    std::string message(8 * 1024 * 1024, '\0');
    // The bytes vary with their position, so a block that is lost, repeated or swapped shows up in
    // the comparison. At i = 100 the product is 791900, shifted it is 3093, and its low byte is
    // 21.
    for (size_t i = 0; i < message.size(); i++)
        message[i] = static_cast<char>((i * 7919) >> 8);

    std::string received;
    std::thread reader([&] {
        char chunk[64 * 1024];
        auto stop = Clock::now() + std::chrono::seconds(30);
        while (received.size() < message.size() && Clock::now() < stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            ssize_t n = recv(pair.theirs.get(), chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    ssize_t sent = zel_send(pair.ours.get(), message.data(), message.size(), 0);
    // The reader appends to `received` without a lock, so the text may be looked at only after the
    // join.
    reader.join();
    EXPECT_EQ(sent, static_cast<ssize_t>(message.size()));
    EXPECT_EQ(received.size(), message.size());
    EXPECT_TRUE(received == message) << "the bytes arrived changed or out of order";
}

TEST(HostSockets, SendOfNothingReportsZero)
{
    ConnectedPair pair(5);
    EXPECT_EQ(zel_send(pair.ours.get(), "", 0, 0), 0);
}

TEST(HostSockets, SendTimesOutWithEagainWhenThePeerReadsNothing)
{
    ConnectedPair pair(1);
    // 32 MiB is far more than is expected to fit in the buffers of both ends. The send moves part
    // of it, then waits for room that never comes and must fail at its bound, without reporting
    // the part that went.
    std::string block(32 * 1024 * 1024, 'x');
    auto start = Clock::now();
    EXPECT_EQ(zel_send(pair.ours.get(), block.data(), block.size(), 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(seconds_since(start), 5.0);
}

// Interrupts the test thread with SIGUSR1 every 50 ms for a while.  The
// handler is installed without SA_RESTART, so every blocking call in the
// thread sees EINTR.
class Interrupter {
public:
    // Aims at the thread that constructs it, so it has to be made in the thread whose blocking
    // call is to be interrupted. The handler belongs to the whole process, so two of these must
    // not overlap.
    explicit Interrupter(std::chrono::milliseconds lasting) : target_(pthread_self())
    {
        struct sigaction action {};
        // Does nothing, but it must be in place before the first signal goes out: the default
        // action of SIGUSR1 ends the process.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous_);
        thread_ = std::thread([this, lasting] {
            auto stop = Clock::now() + lasting;
            // Stops when the destructor asks for it or when the time is up, so signals cannot go
            // on forever if the call under test never returns.
            while (!done_ && Clock::now() < stop) {
                pthread_kill(target_, SIGUSR1);
                sent_++;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Interrupter()
    {
        // The order matters. The sender is told to stop and joined first, and only then is the old
        // action put back; a signal sent after that would meet the old action, by default the end
        // of the process. The join may take one more 50 ms pause.
        done_ = true;
        thread_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }
    Interrupter(const Interrupter &) = delete;
    Interrupter &operator=(const Interrupter &) = delete;
    int sent() const { return sent_; }

private:
    pthread_t target_;
    struct sigaction previous_ {};
    // This flag and the counter are used by both threads at once, hence atomic.
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST(HostSockets, InterruptedReceiveResumesAndGetsTheData)
{
    ConnectedPair pair(5);
    std::thread peer([fd = pair.theirs.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        send(fd, "late", 4, MSG_NOSIGNAL);
    });
    char data[8] = {};
    ssize_t got = 0;
    {
        Interrupter signals(std::chrono::milliseconds(1500));
        got = zel_recv(pair.ours.get(), data, sizeof data, 0);
        // About twelve signals fit into the 600 ms before the data comes. More than three shows
        // that the receive really was interrupted and did not just wait undisturbed.
        EXPECT_GT(signals.sent(), 3);
    }
    peer.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(data, 4), "late");
}

TEST(HostSockets, InterruptedReceiveKeepsItsDeadline)
{
    // Were each interrupted wait given a fresh second, signals every
    // 50 ms would keep the receive waiting for as long as they came.
    ConnectedPair pair(1);
    char byte = 0;
    auto start = Clock::now();
    ssize_t got = 0;
    int error = 0;
    {
        // The signals last longer than the 3 seconds allowed below. A bound that started afresh
        // after each signal could not expire before they stop, so the receive would take about 5
        // seconds and fail the check.
        Interrupter signals(std::chrono::milliseconds(4000));
        got = zel_recv(pair.ours.get(), &byte, 1, 0);
        // Taken inside the block, because the destructor's join and sigaction could change errno.
        error = errno;
    }
    double took = seconds_since(start);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_LT(took, 3.0) << "the time-out started afresh after each signal";
}

TEST(HostSockets, InterruptedLargeSendMovesEveryByte)
{
    ConnectedPair pair(30);
    std::string message(4 * 1024 * 1024, 'm');
    size_t received = 0;
    std::thread reader([&] {
        char chunk[16 * 1024];
        auto stop = Clock::now() + std::chrono::seconds(30);
        while (received < message.size() && Clock::now() < stop) {
            // At most 16 KiB per round means at least 256 rounds for 4 MiB, each with a pause of a
            // millisecond or more. The transfer thus lasts long enough for several signals to
            // arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ssize_t n = recv(pair.theirs.get(), chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            received += static_cast<size_t>(n);
        }
    });
    ssize_t sent = 0;
    {
        // Twenty seconds is only an upper limit: the signals stop when the block ends, right after
        // the send returns.
        Interrupter signals(std::chrono::milliseconds(20000));
        sent = zel_send(pair.ours.get(), message.data(), message.size(), 0);
    }
    reader.join();
    EXPECT_EQ(sent, static_cast<ssize_t>(message.size()));
    EXPECT_EQ(received, message.size());
}

} // namespace

namespace {

TEST(HostSockets, ReceiveByADeadlineWaitsOnlyForWhatIsLeftOfIt)
{
    ConnectedPair pair(30); // the socket's own bound must not matter
    char byte = 0;
    // A point in time, computed once and handed to each receive, in contrast to a time-out that
    // each call would start anew.
    const zel_deadline deadline = zel_deadline_after(1);
    auto start = Clock::now();
    // The peer sends a byte every 400 ms: each receive alone is quick, but
    // the deadline is shared, so the third wait finds it passed.
    std::thread peer([fd = pair.theirs.get()] {
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            send(fd, "x", 1, MSG_NOSIGNAL);
        }
    });
    int got = 0;
    ssize_t result = 0;
    // Bytes come at about 0.4, 0.8 and 1.2 seconds and the deadline is at 1.0, so two receives
    // succeed and the third fails. The loop stops there with -1 left in `result`. With a fresh
    // second for each wait all five would succeed.
    for (int i = 0; i < 5 && (result = zel_recv_by(pair.ours.get(), &byte, 1, 0, deadline)) == 1; i++)
        got++;
    int error = errno;
    // Measured before the join, which waits until the peer has sent all five bytes, about two
    // seconds in all.
    double took = seconds_since(start);
    peer.join();
    EXPECT_EQ(got, 2);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.5);
}

TEST(HostSockets, ReceiveByAPassedDeadlineStillTakesWhatIsWaiting)
{
    ConnectedPair pair(5);
    ASSERT_EQ(send(pair.theirs.get(), "ab", 2, 0), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char data[4] = {};
    // Zero counts as an ordinary moment that has passed, not as the absence of a deadline; that
    // has its own value, ZEL_NO_DEADLINE.
    const zel_deadline passed = 0; // the clock's origin, long gone
    EXPECT_EQ(zel_recv_by(pair.ours.get(), data, sizeof data, 0, passed), 2);
    auto start = Clock::now();
    // The queue is empty now, so the same call must fail at once. A passed deadline allows one
    // look at what is there but no waiting.
    EXPECT_EQ(zel_recv_by(pair.ours.get(), data, sizeof data, 0, passed), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(seconds_since(start), 0.5);
    // Zero and negative seconds mean no bound, the same rule that zel_set_timeout follows.
    EXPECT_EQ(zel_deadline_after(0), ZEL_NO_DEADLINE);
    EXPECT_EQ(zel_deadline_after(-3), ZEL_NO_DEADLINE);
}

TEST(HostSockets, ReceiveWithDontWaitNeverWaits)
{
    ConnectedPair pair(5);
    char byte = 0;
    auto start = Clock::now();
    // The flag must win over the socket's bound of five seconds.
    EXPECT_EQ(zel_recv(pair.ours.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(seconds_since(start), 0.5);
    pair.theirs.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Even without waiting, the end of the stream is 0 and not EAGAIN, so a caller can test
    // whether an idle connection has been closed.
    EXPECT_EQ(zel_recv(pair.ours.get(), &byte, 1, MSG_DONTWAIT), 0);
}

// A bind to port 0 leaves the port to the connect, which picks it by the
// whole address pair: TIME_WAIT sockets of earlier connections to the same
// daemon neither exhaust nor slow the choice.
TEST(HostSockets, ABindToPortZeroLeavesThePortToTheConnect)
{
    uint16_t port = 0;
    mtahost::Descriptor listener = listen_on_loopback(8, &port);
    mtahost::Descriptor sd(zel_socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in wildcard{};
    wildcard.sin_family = AF_INET;
    ASSERT_EQ(zel_bind(sd.get(), reinterpret_cast<sockaddr *>(&wildcard), sizeof wildcard), 0);
    int deferred = 0;
    socklen_t size = sizeof deferred;
    // IP_BIND_ADDRESS_NO_PORT is the Linux option that makes a bind fix the address only. Reading
    // it back shows that zel_bind turned it on, as the test itself does not.
    ASSERT_EQ(getsockopt(sd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &deferred, &size), 0);
    EXPECT_EQ(deferred, 1);
    sockaddr_in local{};
    // getsockopt and getsockname overwrite the size with the length they stored, so it is set
    // again before each call.
    size = sizeof local;
    getsockname(sd.get(), reinterpret_cast<sockaddr *>(&local), &size);
    EXPECT_EQ(local.sin_port, 0) << "the bind took a port of its own";

    sockaddr_in address = loopback(port);
    ASSERT_EQ(zel_connect(sd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    size = sizeof local;
    getsockname(sd.get(), reinterpret_cast<sockaddr *>(&local), &size);
    // The connect must have chosen a port by now, since the one read before it was 0.
    EXPECT_NE(local.sin_port, 0);
}

} // namespace

namespace {

TEST(HostSockets, AGatheredSendMovesEveryPartInOrder)
{
    ConnectedPair pair(5);
    const std::string head = "CHECK SPAMC/1.2\r\nContent-length: 5\r\n\r\n";
    const std::string body = "hello";
    // iovec has no const pointer, hence the casts; a send only reads the bytes. The empty part
    // with a null pointer in the middle must be passed over without ending the send early.
    const iovec parts[] = {
        {const_cast<char *>(head.data()), head.size()}, {nullptr, 0}, {const_cast<char *>(body.data()), body.size()}};
    // Starts at a number that is not the expected total, so a call that leaves it alone is
    // noticed.
    size_t sent = 99;
    ASSERT_EQ(zel_send_parts_by(pair.ours.get(), parts, 3, zel_deadline_after(5), &sent),
              static_cast<ssize_t>(head.size() + body.size()));
    EXPECT_EQ(sent, head.size() + body.size());
    char got[128] = {};
    ASSERT_EQ(recv(pair.theirs.get(), got, sizeof got, MSG_WAITALL | MSG_DONTWAIT) > 0, true);
    // Reading `got` as a C string works because the buffer starts out zeroed and the message is
    // shorter: 38 bytes of header and 5 of body, 43 of 128.
    EXPECT_EQ(std::string(got), head + body);
    // The array has only three parts, so a count of 9 has to be refused before the parts are read.
    EXPECT_EQ(zel_send_parts_by(pair.ours.get(), parts, 9, ZEL_NO_DEADLINE, &sent), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A peer that reads nothing: the send ends at its deadline as a whole, and
// says how far it got, so a caller knows which part did not go.
TEST(HostSockets, AGatheredSendToAPeerThatReadsNothingSaysHowFarItGot)
{
    // The socket's own bound is 30 seconds, so an end after about one second can come only from
    // the deadline passed to the call.
    ConnectedPair pair(30);
    const std::string head(100, 'h');
    const std::string body(64 * 1024 * 1024, 'b');
    const iovec parts[] = {{const_cast<char *>(head.data()), head.size()},
                           {const_cast<char *>(body.data()), body.size()}};
    size_t sent = 0;
    auto start = Clock::now();
    EXPECT_EQ(zel_send_parts_by(pair.ours.get(), parts, 2, zel_deadline_after(1), &sent), -1);
    EXPECT_EQ(errno, EAGAIN);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
    // `sent` must be filled in although the call returned -1. It counts across the parts in order:
    // with a header of 100 bytes, a count of 1100 would mean the whole header and the first 1000
    // bytes of the body.
    EXPECT_GE(sent, head.size()) << "the header fits in the socket's buffers";
    EXPECT_LT(sent, head.size() + body.size());
}

} // namespace
