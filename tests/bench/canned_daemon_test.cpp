// The benchmarks' canned daemon and floor clients: every client gets its
// answer whether it half-closes or not, the TIME_WAIT falls to the side
// whose FIN goes first, and every connection it does not answer is
// counted by its reason, so a benchmark's "broken connections" mean what
// they say.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "canned_daemon.h"
#include "daemon_test_client.h"
#include "floor_client.h"
#include "host_message.h"
#include "process_census.h"

namespace {

using namespace std::chrono_literals;

using daemon_test::connect_to;
using daemon_test::settled;

// Sends `request`, reads the answer to its empty line and closes without
// waiting for the daemon's FIN, as a client that knows the answer's end
// does; every read bounded by 10 s.
bool answer_then_close(std::uint16_t port, const std::string &request)
{
    const int fd = connect_to(port);
    if (fd < 0)
        return false;
    timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[256];
    while (ok && !answer.ends_with("\r\n\r\n")) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        ok = n > 0;
        answer.append(buffer, ok ? n : 0);
    }
    close(fd);
    return ok && answer.starts_with("SPAMD/1.1 0 EX_OK\r\n");
}

// The side whose FIN goes first keeps the TIME_WAIT.  Which side that was
// is read off each connection itself, its TCP state just before the
// client's FIN (CLOSE_WAIT: the daemon's came first), not from
// /proc/net/tcp, where an earlier daemon on the same port number may have
// left TIME_WAIT sockets of its own.  The half-closing client sends its
// request's tail with the FIN, so on a busy machine too the daemon cannot
// answer and close before it.
TEST(CannedDaemon, AnswersBothFloorClientsAndTheTimeWaitFallsToTheFirstFin)
{
    const load::CannedDaemon daemon(2);
    ASSERT_NE(daemon.port(), 0) << daemon.failure();
    const std::string request = compare::spamc_request(load::make_message(4096));
    constexpr int kEach = 20;
    for (int i = 0; i < kEach; i++) {
        int state = -1;
        ASSERT_TRUE(compare::floor_exchange(daemon.port(), request, compare::FloorClose::after_daemon, &state)) << i;
        EXPECT_EQ(state, TCP_CLOSE_WAIT) << "a client that waits for the daemon's close keeps no TIME_WAIT (" << i
                                         << ")";
    }
    EXPECT_GE(load::take_census(daemon.port()).daemon_time_wait, 1);

    for (int i = 0; i < kEach; i++) {
        int state = -1;
        ASSERT_TRUE(compare::floor_exchange(daemon.port(), request, compare::FloorClose::half_close, &state)) << i;
        EXPECT_EQ(state, TCP_ESTABLISHED)
            << "a client that half-closes sends the first FIN and keeps the TIME_WAIT (" << i << ")";
    }

    const load::CannedDaemon::Counts counts = settled(daemon, 2 * kEach);
    EXPECT_EQ(counts.answered, static_cast<unsigned>(2 * kEach));
    EXPECT_EQ(counts.broken(), 0u) << load::CannedDaemon::describe_broken(counts);
}

TEST(CannedDaemon, CountsEachConnectionItDoesNotAnswerByItsReason)
{
    const load::CannedDaemon daemon(1);
    ASSERT_NE(daemon.port(), 0) << daemon.failure();

    // Half a request, then the half-close.
    int fd = connect_to(daemon.port());
    ASSERT_GE(fd, 0);
    const std::string half = "CHECK SPAMC/1.2\r\nContent-length: 100\r\n\r\nonly this";
    ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    shutdown(fd, SHUT_WR);
    char answer[256];
    EXPECT_EQ(read(fd, answer, sizeof answer), 0) << "no answer to a request cut short";
    close(fd);

    // A Content-length that is no number.
    fd = connect_to(daemon.port());
    ASSERT_GE(fd, 0);
    const std::string bad = "CHECK SPAMC/1.2\r\nContent-length: many\r\n\r\n";
    ASSERT_EQ(send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    EXPECT_LE(read(fd, answer, sizeof answer), 0) << "no answer to a malformed request";
    close(fd);

    const load::CannedDaemon::Counts counts = settled(daemon, 2);
    EXPECT_EQ(counts.answered, 0u);
    EXPECT_EQ(counts.cut_short, 1u);
    EXPECT_EQ(counts.malformed, 1u);
    EXPECT_EQ(counts.reset + counts.unsent, 0u);
    EXPECT_EQ(load::CannedDaemon::describe_broken(counts),
              "2 broken connections (reset 0, cut short 1, malformed 1, answer unsent 0)");
}

// A process that holds a copy of every descriptor of this one (as a child
// does between posix_spawn's clone and its exec) keeps each closed
// connection's socket alive, and the client's FIN then reaches a socket
// the daemon has closed.  The daemon must still never take another loop's
// connection for one of its own.
TEST(CannedDaemon, LosesNoConnectionWhileAChildHoldsItsSockets)
{
    const load::CannedDaemon daemon(4);
    ASSERT_NE(daemon.port(), 0) << daemon.failure();
    const std::string request = compare::spamc_request(load::make_message(1024));
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    std::atomic<bool> stop{false};
    // Children forked again and again while the exchanges run, each holding
    // the descriptors of that moment until the test ends.
    std::vector<pid_t> children;
    std::thread forker([&] {
        for (int i = 0; i < 50 && !stop; i++) {
            const pid_t child = fork();
            if (child == 0) {
                // Until the test closes the write end, 20 s at most.
                close(hold[1]);
                pollfd wait{hold[0], POLLIN, 0};
                poll(&wait, 1, 20000);
                _exit(0);
            }
            if (child > 0)
                children.push_back(child);
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int t = 0; t < kThreads; t++)
        clients.emplace_back([&] {
            for (int i = 0; i < kEach; i++)
                if (!answer_then_close(daemon.port(), request))
                    failed++;
        });
    for (std::thread &client : clients)
        client.join();
    stop = true;
    forker.join();
    close(hold[1]);
    close(hold[0]);
    for (pid_t child : children)
        waitpid(child, nullptr, 0);

    EXPECT_EQ(failed.load(), 0);
    const load::CannedDaemon::Counts counts = settled(daemon, kThreads * kEach);
    EXPECT_EQ(counts.answered, static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_EQ(counts.broken(), 0u) << load::CannedDaemon::describe_broken(counts);
}

} // namespace
