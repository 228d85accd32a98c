// HOST as a list: how its entries are read, the pool bmiInitSystem builds
// from it, and how messages spread over it and fail over, with the marks
// that make every message skip a daemon whose connect failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "full_listener.h"
#include "calling_order.h"
#include "host_driver.h"
#include "host_list.h"
#include "loopback_socket.h"
#include "mtahost.hpp"
#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "pool.h"
#include "records.h"
#include "scripted_daemon.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using mtacli::HostEntry;
using mtacli::HostEntryForm;
using testing_support::LogCapture;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;

// Works from the smallest piece up: the entry reader and the list test on bare text, then system
// start from option text, then the mark functions on a system built by hand with the time passed
// in as a number, and last whole messages over loopback sockets. The socket tests create the
// listeners or pick the ports first, because HOST has to name those ports, then make the system,
// then run messages through it. What they measure is mostly the number of "Failing over" log
// lines, which tells how many times a message tried a dead daemon, so where a LogCapture is
// created decides which messages are counted.
const std::string kAnswer = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\n";

ScriptedDaemon::Script answering() { return ScriptedDaemon::answers(kAnswer); }

// The same text serves as a HOST entry and as the daemon's name in the fail-over log lines that
// the tests count. If its form drifts from what the log writes, the tests that expect a count of 0
// pass without proving a thing.
std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Sends one small message and hands back the whole run, so that callers can check the result code,
// the error text or the seconds spent in end of body. The pool's turn and marks live on in the
// system between calls, so the order of calls on one system matters.
testing_support::HostRun run_one(BmiSystem *system)
{
    testing_support::HostMessage message;
    message.header = "Subject: pool\r\n";
    message.body = "body\r\n";
    return testing_support::run_message(system, message);
}

TEST(HostList, EntriesAreReadAsTheTableSays)
{
    // A port of -1 means that no usable port was read. Whether the entry had none or had a bad one
    // shows in valid: "a.example" gives -1 and true, "a:0" gives -1 and false.
    struct Want {
        std::string host;
        HostEntryForm form;
        int port;
        bool valid;
    };
    struct Case {
        const char *name;
        const char *host;
        std::vector<Want> want;
    };
    // An entry that is not valid still keeps its place and its text: "a.example,,b.example" gives
    // three entries with an empty one in the middle, and "[::1" keeps its bracket in the host. The
    // port rows sit right outside the range, at 0 and 65536. In "2001:db8::7" the last group must
    // not be taken for a port, although "b.example:785" has one.
    const Case cases[] = {
        {"one name", "spamd.example", {{"spamd.example", HostEntryForm::address_or_name, -1, true}}},
        {"names, addresses and ports with blanks around",
         " a.example , 192.0.2.7:784,b.example:785 ",
         {{"a.example", HostEntryForm::address_or_name, -1, true},
          {"192.0.2.7", HostEntryForm::address_or_name, 784, true},
          {"b.example", HostEntryForm::address_or_name, 785, true}}},
        {"a bare IPv6 literal carries no port",
         "::1, 2001:db8::7",
         {{"::1", HostEntryForm::ipv6, -1, true}, {"2001:db8::7", HostEntryForm::ipv6, -1, true}}},
        {"an IPv6 literal in brackets, with and without a port",
         "[::1]:1783, [::1]",
         {{"::1", HostEntryForm::ipv6, 1783, true}, {"::1", HostEntryForm::ipv6, -1, true}}},
        {"an IPv4 literal in brackets with a port",
         "[192.0.2.7]:783",
         {{"192.0.2.7", HostEntryForm::address_or_name, 783, true}}},
        {"an absolute path is a local socket",
         "/run/spamd.sock",
         {{"/run/spamd.sock", HostEntryForm::local_socket, -1, true}}},
        {"an empty entry is not valid",
         "a.example,,b.example",
         {{"a.example", HostEntryForm::address_or_name, -1, true},
          {"", HostEntryForm::address_or_name, -1, false},
          {"b.example", HostEntryForm::address_or_name, -1, true}}},
        {"ports outside 1..65535 or not decimal are not valid",
         "a:0, b:65536, c:7x, d:",
         {{"a", HostEntryForm::address_or_name, -1, false},
          {"b", HostEntryForm::address_or_name, -1, false},
          {"c", HostEntryForm::address_or_name, -1, false},
          {"d", HostEntryForm::address_or_name, -1, false}}},
        {"a bracket not closed is not valid", "[::1", {{"[::1", HostEntryForm::address_or_name, -1, false}}},
        {"text after the bracket must be a port", "[::1]x", {{"::1", HostEntryForm::ipv6, -1, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostEntry entries[mtacli::kMostHostEntries];
        const int count = mtacli::split_host_list(c.host, entries, mtacli::kMostHostEntries);
        // Has to stop the test on a mismatch: the loop below indexes the wanted entries by count,
        // and a larger count would read past their end.
        ASSERT_EQ(count, static_cast<int>(c.want.size()));
        for (int i = 0; i < count; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(std::string(entries[i].host), c.want[i].host);
            EXPECT_EQ(entries[i].form, c.want[i].form);
            EXPECT_EQ(entries[i].port, c.want[i].port);
            EXPECT_EQ(entries[i].valid, c.want[i].valid);
        }
    }
}

TEST(HostList, OnlyTheFormsASingleHostNeverHadMakeAPool)
{
    for (const char *single : {"spamd.example", "192.0.2.7", "[192.0.2.7]", "3mail.example", "[bad]"})
        EXPECT_FALSE(mtacli::is_host_list(single)) << single;
    // A pool may have one entry. "a:783" has no comma, but a port written in the entry is enough.
    for (const char *pool : {"a,b", "a:783", "::1", "[::1]", "/run/spamd.sock"})
        EXPECT_TRUE(mtacli::is_host_list(pool)) << pool;
}

TEST(Pool, InitResolvesEveryEntryOnceAndFailsOnOneThatCannotBe)
{
    // want_pool is compared when the start succeeds and want_line when it fails, so the 0 and the
    // empty string in the other rows are placeholders.
    struct Case {
        const char *name;
        std::string options;
        BmiError want_code;
        int want_pool;
        std::string want_line; // written whatever the debug level
    };
    const std::string too_many = [] {
        // Short entries: the options reader keeps 257 characters of a value.
        std::string host = "HOST=";
        // Writes /0 to /32, which is 33 entries, one over the limit. That is 89 characters and 32
        // commas, 121 in all, so the value is not cut before it is counted. Each entry is an
        // absolute path and valid by itself, which leaves the count as the reason to fail.
        for (int i = 0; i < 33; i++)
            host += (i > 0 ? ",/" : "/") + std::to_string(i);
        return host + "\n";
    }();
    // The failing rows differ in their log line, not in their code. For a bad port the line quotes
    // the entry with its port, and for an empty entry nothing stands between "host " and the
    // comma. EAI_NONAME is converted at run time because its number differs between platforms.
    const Case cases[] = {
        {"two loopback entries with their own ports", "HOST=127.0.0.1:1001, 127.0.0.1:1002\n", BMI_OK, 2, ""},
        {"PORT applies to an entry without a port", "HOST=127.0.0.1, 127.0.0.1:1002\nPORT=1001\n", BMI_OK, 2, ""},
        {"a local socket", "HOST=/run/spamd.sock\n", BMI_OK, 1, ""},
        {"an entry that is no host name is not looked up", "HOST=127.0.0.1:1001, -\n", BMI_E_HOST_NOT_FOUND, 0,
         "Cannot find host -, res_errno=" + std::to_string(EAI_NONAME)},
        {"an empty entry", "HOST=127.0.0.1:1001,,127.0.0.1:1002\n", BMI_E_HOST_NOT_FOUND, 0,
         "Cannot find host , res_errno=" + std::to_string(EAI_NONAME)},
        {"a bad port", "HOST=127.0.0.1:99999\n", BMI_E_HOST_NOT_FOUND, 0,
         "Cannot find host 127.0.0.1:99999, res_errno=" + std::to_string(EAI_NONAME)},
        {"a local socket cannot be reached through SOCKS", "HOST=/run/spamd.sock\nSOCKS_HOST=127.0.0.1\n",
         BMI_E_HOST_NOT_FOUND, 0, "Local socket /run/spamd.sock cannot be reached through SOCKS_HOST 127.0.0.1"},
        {"more entries than a pool holds", too_many, BMI_E_HOST_NOT_FOUND, 0,
         "HOST lists 33 entries, more than the 32 a pool may have; refusing to start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the system, since the lines wanted here are written while it starts.
        LogCapture log;
        BmiError code = 0;
        const SystemHandle s = testing_support::make_system_from_text(c.options, &code);
        EXPECT_EQ(code, c.want_code);
        if (c.want_code == BMI_OK) {
            ASSERT_TRUE(s);
            EXPECT_EQ(s->pool_size, c.want_pool);
        } else {
            EXPECT_FALSE(s);
            // The error text is the same for each failing row, with or without a SOCKS host, so
            // the log line is what tells the causes apart.
            EXPECT_EQ(plugin_fixtures::global_error_text(), "Cannot find address for SpamAssassin socks host");
            EXPECT_TRUE(log.has(c.want_line)) << "want: " << c.want_line;
        }
    }
}

// The list is read whole before anything is looked up: a bad entry after
// a name fails the start without the name's look-up.
TEST(Pool, ABadEntryFailsTheStartBeforeAnyEntryIsLookedUp)
{
    // In both lists localhost comes first and the bad entry later. A start that looked up entries
    // as it read them would log localhost's look-up before it met the bad one.
    for (const char *host : {"localhost:1001,,127.0.0.1:1002", "localhost, 127.0.0.1:99999"}) {
        SCOPED_TRACE(host);
        LogCapture log;
        BmiError code = 0;
        const SystemHandle s = testing_support::make_system({std::string("HOST=") + host, "DEBUG=1"}, &code);
        EXPECT_FALSE(s);
        EXPECT_EQ(code, BMI_E_HOST_NOT_FOUND);
        EXPECT_EQ(log.count_containing("Cannot find host "), 1);
        EXPECT_EQ(log.count_containing(" specified: "), 0) << "an entry was looked up first";
    }
}

TEST(PoolMarks, ASuccessClearsTheMarkAndADueMarkIsProbedByOneMessage)
{
    // No start and no sockets are needed: the mark functions work from pool_size, host_retry and
    // the time they are given, so the test can step through a minute without sleeping.
    const auto system = std::make_unique<BmiSystem>();
    system->pool_size = 2;
    system->host_retry = 30;
    const DaemonAddress &daemon = system->pool[0];
    // Milliseconds, while host_retry is in seconds. A mark set at 1,000,000 with a retry of 30
    // holds through 1,029,999 and is due at 1,030,000.
    constexpr int64_t now = 1'000'000;

    EXPECT_TRUE(mtacli::take_connect_turn(*system, daemon, now)) << "a daemon never marked";
    mtacli::mark_down(*system, daemon, now);
    EXPECT_TRUE(mtacli::marked_down(daemon, now + 29'999));
    EXPECT_FALSE(mtacli::take_connect_turn(*system, daemon, now + 29'999)) << "skipped while marked";

    // Due: the first message takes the probe and the others skip it for
    // HOST_RETRY, whether or not the probe has ended.
    const int64_t due = now + 30'000;
    EXPECT_TRUE(mtacli::take_connect_turn(*system, daemon, due));
    EXPECT_FALSE(mtacli::take_connect_turn(*system, daemon, due));
    EXPECT_FALSE(mtacli::take_connect_turn(*system, daemon, due + 29'999));
    // Taking the probe at 1,030,000 moved the mark on to 1,060,000, so 1,059,999 was still refused
    // and this call is granted. A message that never reports back therefore cannot keep the daemon
    // out of use for good.
    EXPECT_TRUE(mtacli::take_connect_turn(*system, daemon, due + 30'000)) << "a probe that never ended";

    mtacli::mark_down(*system, daemon, due);
    // The clock is back at due, where the fresh mark would hold for another 30,000 ms. The calls
    // below return true because the mark was cleared, not because it ran out.
    mtacli::mark_up(daemon);
    EXPECT_FALSE(mtacli::marked_down(daemon, due));
    EXPECT_TRUE(mtacli::take_connect_turn(*system, daemon, due)) << "a daemon whose connect succeeded";
    EXPECT_TRUE(mtacli::take_connect_turn(*system, daemon, due)) << "... by every message";

    // Changed on a live system: mark_down must go by the present value, not by the 30 used above.
    system->host_retry = 0;
    mtacli::mark_down(*system, daemon, due);
    EXPECT_FALSE(mtacli::marked_down(daemon, due)) << "HOST_RETRY=0 never marks";
}

TEST(Pool, MessagesStartAtTheNextDaemonInTurn)
{
    ScriptedDaemon first(answering(), {.connections = 3});
    ScriptedDaemon second(answering(), {.connections = 3});
    const SystemHandle s =
        testing_support::make_system({"HOST=" + loopback(first.port()) + ", " + loopback(second.port()), "TIMEOUT=5"});
    ASSERT_TRUE(s);
    // Six messages over two healthy daemons make three each, because the starting point moves on
    // by one with each message.
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(run_one(s.get()).exchange_succeeded()) << i;
    // Waits instead of reading a count, because a daemon may count its last connection a little
    // after the client has its answer.
    EXPECT_TRUE(first.wait_until_served(3));
    EXPECT_TRUE(second.wait_until_served(3));
}

// The dead daemon is refused; within HOST_RETRY it is tried once, by the
// first message that meets it, and skipped by the rest.
TEST(Pool, ADaemonWhoseConnectFailedIsSkippedForHostRetry)
{
    struct Case {
        const char *name;
        const char *retry;
        // Of eight messages, numbers 0, 2, 4 and 6 start at the dead daemon. With no marks all
        // four fail over; with the default retry number 0 marks it and the other three skip it,
        // which leaves one.
        int want_failovers;
    };
    const Case cases[] = {
        {"HOST_RETRY as default skips it after the first failure", nullptr, 1},
        {"HOST_RETRY=0 never skips it: every message that starts there fails over", "HOST_RETRY=0", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t dead = testing_support::unused_loopback_port();
        ScriptedDaemon live(answering(), {.connections = 8});
        std::vector<std::string> options{"HOST=" + loopback(dead) + ", " + loopback(live.port()), "TIMEOUT=5"};
        // A null retry leaves the option out, so that the built-in default is what gets tested.
        if (c.retry != nullptr)
            options.push_back(c.retry);
        const SystemHandle s = testing_support::make_system(options);
        ASSERT_TRUE(s);
        LogCapture log;
        for (int i = 0; i < 8; i++)
            EXPECT_TRUE(run_one(s.get()).exchange_succeeded()) << i;
        EXPECT_EQ(log.count_containing("Failing over from spamd server " + loopback(dead) +
                                       ": connect failed: "
                                       "Connection refused"),
                  c.want_failovers);
        EXPECT_TRUE(live.wait_until_served(8));
    }
}

TEST(Pool, WhenEveryConnectFailsTheMessageFailsAsASingleHostDoesAndAllAreTriedAgain)
{
    const uint16_t first = testing_support::unused_loopback_port();
    const uint16_t second = testing_support::unused_loopback_port();
    const SystemHandle s =
        testing_support::make_system({"HOST=" + loopback(first) + "," + loopback(second), "DEBUG=1"});
    ASSERT_TRUE(s);
    // The second round begins with both daemons marked. Were the marks obeyed then, no connect
    // would be tried and the count below would be 0. A fail-over line is also written for the last
    // daemon, hence two lines for two daemons.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        LogCapture log;
        const testing_support::HostRun run = run_one(s.get());
        EXPECT_EQ(run.end_body, BMI_E_EXCHANGE);
        EXPECT_EQ(run.end_body_error, "Error connecting to SpamAssassin server");
        EXPECT_FALSE(run.connection_opened);
        // Both are marked down after the first round, so both are tried.
        EXPECT_EQ(log.count_containing("Failing over from spamd server"), 2);
        EXPECT_TRUE(log.has("Error connecting socket: Connection refused"));
    }
}

TEST(Pool, ConnectTimeoutBoundsABlackHoledDaemonAlone)
{
    testing_support::FullListener black_hole;
    if (!black_hole.full())
        GTEST_SKIP() << "the kernel did not let the listener's queue fill";
    ScriptedDaemon live(answering());
    // The black hole is listed first because the first message starts at the first entry. TIMEOUT
    // is far above CONNECT_TIMEOUT, so the elapsed time shows which of the two ended the wait.
    const SystemHandle s = testing_support::make_system(
        {"HOST=" + loopback(black_hole.port()) + "," + loopback(live.port()), "TIMEOUT=20", "CONNECT_TIMEOUT=1"});
    ASSERT_TRUE(s);
    LogCapture log;
    const testing_support::HostRun run = run_one(s.get());
    EXPECT_TRUE(run.exchange_succeeded()) << run.summary();
    // The black hole has half of CONNECT_TIMEOUT, the daemon after it the
    // rest: the connect as a whole stays within CONNECT_TIMEOUT.
    EXPECT_GE(run.end_body_seconds, 0.45);
    EXPECT_LT(run.end_body_seconds, 1.5) << "the connect waited past CONNECT_TIMEOUT";
    EXPECT_EQ(log.count_containing("Failing over from spamd server " + loopback(black_hole.port())), 1);
}

// A daemon that comes back after every daemon was marked down clears its
// mark with its first successful connect: the messages after that one go
// to it at once, and none of them tries the black hole again until its
// mark is due.
TEST(Pool, ADaemonThatComesBackIsServedWithoutTheBlackHoleFromTheSecondMessageOn)
{
    testing_support::FullListener black_hole;
    if (!black_hole.full())
        GTEST_SKIP() << "the kernel did not let the listener's queue fill";
    // Bound and not listening: connects to it are refused until the daemon
    // starts on it.
    mtahost::Descriptor held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is fixed here, before the daemon exists, so that HOST can name it while connects to
    // it still fail.
    const uint16_t port = testing_support::bind_to_loopback(held.get());
    ASSERT_NE(port, 0);
    // HOST_RETRY=30 is meant to outlast the test: a mark that fell due in the loop below would let
    // a message probe the black hole and spoil the count of 0.
    const SystemHandle s = testing_support::make_system({"HOST=" + loopback(black_hole.port()) + "," + loopback(port),
                                                         "TIMEOUT=5", "CONNECT_TIMEOUT=1", "HOST_RETRY=30"});
    ASSERT_TRUE(s);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(run_one(s.get()).end_body, BMI_E_EXCHANGE) << "the outage, message " << i;

    constexpr int kAfter = 6;
    // The daemon takes over the bound socket itself, so it answers on the very port that was
    // refused before, with no gap in which another process could take it.
    ScriptedDaemon back(answering(), {.connections = kAfter}, std::move(held));
    ASSERT_TRUE(back.listening());
    for (int i = 0; i < kAfter; i++) {
        SCOPED_TRACE(i);
        LogCapture log;
        const testing_support::HostRun run = run_one(s.get());
        EXPECT_TRUE(run.exchange_succeeded()) << run.summary();
        // Message 0 is exempt: both daemons are still marked when it runs, so it may try the black
        // hole before it reaches the daemon.
        if (i > 0) {
            EXPECT_EQ(log.count_containing("Failing over from spamd server " + loopback(black_hole.port())), 0)
                << "took " << run.end_body_seconds << " s";
        }
    }
}

// When the black hole's mark is due, one message probes it and the others
// skip it meanwhile: eight threads pay its connect time-out once per
// HOST_RETRY window, not once each.
TEST(Pool, EightThreadsPayTheBlackHolesTimeOutOncePerWindow)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 4;
    constexpr int kRetrySeconds = 2;
    testing_support::FullListener black_hole;
    if (!black_hole.full())
        GTEST_SKIP() << "the kernel did not let the listener's queue fill";
    // 8 threads with 4 messages each make 32 connections, and the message that sets the mark
    // beforehand makes 33.
    ScriptedDaemon live(answering(), {.connections = kThreads * kEach + 1, .lifetime = 60000ms});
    const SystemHandle s =
        testing_support::make_system({"HOST=" + loopback(black_hole.port()) + "," + loopback(live.port()), "TIMEOUT=10",
                                      "CONNECT_TIMEOUT=1", "HOST_RETRY=" + std::to_string(kRetrySeconds)});
    ASSERT_TRUE(s);
    const std::string failover = "Failing over from spamd server " + loopback(black_hole.port());
    {
        LogCapture log;
        ASSERT_TRUE(testing_support::exchange_succeeds(s.get()));
        ASSERT_EQ(log.count_containing(failover), 1) << "the first message starts at the black hole and marks it";
    }
    // The mark was set before this sleep began, so 100 ms past the retry time is enough for it to
    // be due when the threads start.
    std::this_thread::sleep_for(std::chrono::seconds(kRetrySeconds) + 100ms);

    LogCapture log;
    std::atomic<int> succeeded{0};
    // Holds the threads until all eight are running, so that they meet the due mark together.
    // Otherwise an early thread could finish the probe before the others had begun.
    std::latch all_started(kThreads);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            all_started.arrive_and_wait();
            for (int i = 0; i < kEach; i++)
                if (testing_support::exchange_succeeds(s.get()))
                    succeeded++;
        });
    for (std::thread &thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(succeeded, kThreads * kEach);
    // On a slow machine the burst may outlast a window, and each new window
    // may cost one probe more.
    const int windows = 1 + static_cast<int>(seconds / kRetrySeconds);
    const int paid = log.count_containing(failover);
    EXPECT_GE(paid, 1) << "the due mark was never probed";
    // A burst of 0.6 s gives 1 + 0 = 1 window, so exactly one message may pay; one of 4.5 s gives
    // 1 + 2 = 3.
    EXPECT_LE(paid, windows) << paid << " messages paid the black hole's time-out in " << seconds << " s";
}

// Messages of one system on many threads share the turn and the marks;
// under ThreadSanitizer this is the test that would see a race.
TEST(Pool, ManyThreadsShareTheTurnAndTheMarksWithoutALock)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    const uint16_t dead = testing_support::unused_loopback_port();
    // How the 80 messages split depends on the threads' timing, so each daemon is given room for
    // all of them and the test checks the sum.
    ScriptedDaemon live(answering(), {.connections = kThreads * kEach, .lifetime = 60000ms});
    ScriptedDaemon other(answering(), {.connections = kThreads * kEach, .lifetime = 60000ms});
    const SystemHandle s = testing_support::make_system(
        {"HOST=" + loopback(dead) + "," + loopback(live.port()) + "," + loopback(other.port()), "TIMEOUT=10"});
    ASSERT_TRUE(s);
    const int succeeded = testing_support::exchanges_on_threads(s.get(), kThreads, kEach);
    EXPECT_EQ(succeeded, kThreads * kEach);
    // A daemon counts a connection once its script has ended, which can be
    // a moment after the client has read the answer and moved on.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Gives up after five seconds, so that a lost connection shows as a wrong sum below and not as
    // a test that hangs.
    while (live.served() + other.served() < kThreads * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(live.served() + other.served(), kThreads * kEach);
    EXPECT_GT(live.served(), 0);
    EXPECT_GT(other.served(), 0);
}

} // namespace
