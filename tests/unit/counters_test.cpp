// The counters a system keeps of its requests and daemons, as a host
// copies them out with bmiCopyCounters: what each way a request ends
// adds, what a dead daemon of a pool adds, and that messages on many
// threads count every request once while a copy is taken beside them.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calling_order.h"
#include "counter_rows.h"
#include "counters.h"
#include "records.h"
#include "host_driver.h"
#include "loopback_socket.h"
#include "plugin_system.h"
#include "scripted_daemon.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;

// Plays messages through a plugin system against scripted loopback daemons or ports that refuse,
// then reads the figures back with copy_counters and compares them row by row. In the pool cases
// the rows follow the order of the HOST option, so daemons[0] is the first one listed. Figures are
// compared once the messages are over, when nothing may remain in flight; the threaded case also
// samples them during the run. The cases on row assignment, errno sorting and latency buckets call
// the counting functions directly and send no message.
const std::string kHam = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\n";
const std::string kSpam = "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 9.0 / 5.0\r\n\r\n";

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The size field is filled in before the call, as bmiCopyCounters is handed a struct that states
// its own length. make_unique zeroes the rest, so figures the call does not write read as 0. The
// check is an EXPECT because an ASSERT would need a function returning void; a failed copy is
// therefore reported and the caller still gets a struct.
std::unique_ptr<BmiCounters> copy_counters(const BmiSystem *system)
{
    auto counters = std::make_unique<BmiCounters>();
    counters->size = sizeof(BmiCounters);
    EXPECT_EQ(bmiCopyCounters(system, counters.get()), BMI_OK);
    return counters;
}

// Runs one small message through the whole host order. It checks nothing itself, because several
// callers expect the exchange to fail; those that need success test the returned run.
testing_support::HostRun run_one(BmiSystem *system)
{
    testing_support::HostMessage message;
    message.header = "Subject: counted\r\n";
    message.body = "body\r\n";
    return testing_support::run_message(system, message);
}

// The one figure of the row a case expects to be 1, the others 0.
struct Outcome {
    // The order matters: outcome_of and the case tables fill this by position, so {0, 0, 1, 0}
    // means one failed request.
    uint64_t clean, spam, failed, abandoned;
};

Outcome outcome_of(const BmiDaemonCounters &row)
{
    return {row.messages_clean, row.messages_spam, row.messages_failed, row.messages_abandoned};
}

// EXPECT_EQ on two Outcomes needs this operator, and the stream operator below makes a mismatch
// print all four figures by name.
bool operator==(const Outcome &a, const Outcome &b)
{
    return a.clean == b.clean && a.spam == b.spam && a.failed == b.failed && a.abandoned == b.abandoned;
}

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    return out << "{clean " << o.clean << ", spam " << o.spam << ", failed " << o.failed << ", abandoned "
               << o.abandoned << "}";
}

TEST(Counters, EachWayARequestEndsCountsOnceAndLeavesNothingInFlight)
{
    struct Case {
        const char *name;
        ScriptedDaemon::Script script;
        bool abandon; // free the message after bmiEndBody, before bmiEndMessage
        Outcome want;
    };
    const Case cases[] = {
        {"an answer that is not spam counts as clean",
         {ScriptedDaemon::read_request(), ScriptedDaemon::send(kHam)},
         false,
         {1, 0, 0, 0}},
        {"an answer that is spam counts as spam",
         {ScriptedDaemon::read_request(), ScriptedDaemon::send(kSpam)},
         false,
         {0, 1, 0, 0}},
        {"a reset after the status line counts as failed",
         {ScriptedDaemon::read_request(), ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\n"), ScriptedDaemon::reset()},
         false,
         {0, 0, 1, 0}},
        {"an answer that is not spamd's counts as failed",
         {ScriptedDaemon::read_request(), ScriptedDaemon::send("HTTP/1.1 400 Bad Request\r\n\r\n")},
         false,
         {0, 0, 1, 0}},
        {"a message freed before its answer was read counts as abandoned",
         {ScriptedDaemon::read_request(), ScriptedDaemon::send(kHam)},
         true,
         {0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new daemon and a new system, so every figure starts from 0 and the row
        // shows this one request alone.
        ScriptedDaemon daemon(c.script);
        const SystemHandle s =
            testing_support::make_system({"HOST=127.0.0.1", "PORT=" + std::to_string(daemon.port()), "TIMEOUT=5"});
        ASSERT_TRUE(s);
        if (c.abandon) {
            BmiMessage *message = nullptr;
            ASSERT_EQ(bmiInitMessage(s.get(), &message), BMI_OK);
            // 12 is the length of the header line, its CR and LF included.
            bmiAccumulateHeaders("Subject: x\r\n", 12, message);
            bmiEndHeaders(message);
            ASSERT_EQ(bmiEndBody(message), BMI_OK);
            // After bmiEndBody the request has gone out and its answer is still unread, so it
            // shows as in flight. This is the only point in this test where that figure is not 0.
            EXPECT_EQ(copy_counters(s.get())->daemons[0].in_flight, 1u);
            // Freeing the message is what ends the request here: it leaves in_flight and is added
            // to messages_abandoned.
            bmiFreeMessage(message);
        } else {
            run_one(s.get());
        }
        const std::unique_ptr<BmiCounters> got = copy_counters(s.get());
        ASSERT_EQ(got->daemon_count, 1u);
        const BmiDaemonCounters &row = got->daemons[0];
        EXPECT_EQ(outcome_of(row), c.want);
        EXPECT_EQ(row.in_flight, 0u);
        // A latency is recorded however the request ended, for failed and abandoned ones too.
        EXPECT_EQ(row.latency_count, 1u);
        // The buckets are added up rather than one being named, since how long the exchange takes
        // varies from run to run. The sum must agree with latency_count.
        uint64_t in_buckets = 0;
        for (const uint64_t bucket : row.latency_buckets)
            in_buckets += bucket;
        EXPECT_EQ(in_buckets, 1u);
        // The figures are unsigned, so a sum of 0 shows that each of the four is 0: the daemon
        // accepted the connection even in the cases that fail later.
        EXPECT_EQ(row.connect_refused + row.connect_other + row.failovers + row.marks, 0u);
        EXPECT_EQ(row.tls_handshakes, 0u);
        EXPECT_EQ(row.certificate_not_after, 0);
    }
}

// A dead daemon of a pool: its refused connect, the failover, the mark
// and, with the mark due at once, the probe each message takes.
TEST(Counters, ADeadDaemonCountsItsRefusalsFailoversMarksAndProbes)
{
    const testing_support::RefusingPort refusing;
    const uint16_t dead = refusing.port();
    // All four messages end up on this daemon, so it must accept four connections.
    ScriptedDaemon live({ScriptedDaemon::read_request(), ScriptedDaemon::send(kHam)}, {.connections = 4});
    // The dead daemon is listed first, so the first message tries it before the live one.
    const SystemHandle s =
        testing_support::make_system({"HOST=" + loopback(dead) + "," + loopback(live.port()), "TIMEOUT=5"});
    ASSERT_TRUE(s);
    // Every message must succeed, the first one included: its failover to the live daemon is
    // hidden from the host.
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(run_one(s.get()).exchange_succeeded()) << i;
    const std::unique_ptr<BmiCounters> got = copy_counters(s.get());
    ASSERT_EQ(got->daemon_count, 2u);
    const BmiDaemonCounters &down = got->daemons[0];
    const BmiDaemonCounters &up = got->daemons[1];
    EXPECT_STREQ(down.shown, loopback(dead).c_str());
    EXPECT_STREQ(up.shown, loopback(live.port()).c_str());
    // The first message meets it; HOST_RETRY (30 s) keeps the rest away.
    EXPECT_EQ(down.connect_refused, 1u);
    // Message 1 is refused, marks the daemon and fails over, giving 1 for each figure. Messages 2
    // to 4 go straight to the live daemon, which therefore counts 4 clean.
    EXPECT_EQ(down.failovers, 1u);
    EXPECT_EQ(down.marks, 1u);
    EXPECT_EQ(down.mark_probes, 0u);
    EXPECT_EQ(down.marked_down, 1u);
    // A refused connect carries no request, so it adds no latency.
    EXPECT_EQ(down.latency_count, 0u);
    EXPECT_EQ(up.messages_clean, 4u);
    EXPECT_EQ(up.marked_down, 0u);
    EXPECT_EQ(got->messages_unconnected, 0u);
}

TEST(Counters, ARequestThatReachesNoDaemonCountsAsUnconnected)
{
    const testing_support::RefusingPort refusing_first;
    const testing_support::RefusingPort refusing_second;
    const uint16_t first = refusing_first.port();
    const uint16_t second = refusing_second.port();
    const SystemHandle s = testing_support::make_system({"HOST=" + loopback(first) + "," + loopback(second)});
    ASSERT_TRUE(s);
    run_one(s.get());
    run_one(s.get()); // both marked down: both are tried again, and probed
    const std::unique_ptr<BmiCounters> got = copy_counters(s.get());
    // This counts messages, not attempts: two messages that each try two daemons give 2 here,
    // while connect_refused is 2 on each row.
    EXPECT_EQ(got->messages_unconnected, 2u);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got->daemons[i].connect_refused, 2u);
        EXPECT_EQ(got->daemons[i].marks, 2u);
        // A refusal is not a failed request: messages_failed stays 0 where no connection was made.
        EXPECT_EQ(got->daemons[i].messages_failed, 0u);
        EXPECT_EQ(got->daemons[i].in_flight, 0u);
    }
}

// A message for two spamd users makes two requests, each counted once on
// the daemon it reached, and leaves none in flight.
TEST(Counters, EachRequestOfAMessageForSeveralUsersIsCountedOnItsDaemon)
{
    ScriptedDaemon first({ScriptedDaemon::read_request(), ScriptedDaemon::send(kHam)});
    ScriptedDaemon second({ScriptedDaemon::read_request(), ScriptedDaemon::send(kSpam)});
    const SystemHandle s = testing_support::make_system(
        {"HOST=" + loopback(first.port()) + "," + loopback(second.port()), "USER_BY_RECIPIENT=local_part"});
    ASSERT_TRUE(s);
    testing_support::HostMessage message;
    // With USER_BY_RECIPIENT=local_part these two recipients give two users, alice and bob, and so
    // two requests.
    message.recipients = {"alice@example.org", "bob@example.org"};
    message.header = "Subject: counted\r\n";
    message.body = "body\r\n";
    EXPECT_TRUE(testing_support::run_message(s.get(), message).exchange_succeeded());
    const std::unique_ptr<BmiCounters> got = copy_counters(s.get());
    ASSERT_EQ(got->daemon_count, 2u);
    // The first daemon answers only ham and the second only spam, so one clean and one spam in
    // total mean that each received one request. The sums do not depend on which user went to
    // which daemon.
    EXPECT_EQ(got->daemons[0].messages_clean + got->daemons[1].messages_clean, 1u);
    EXPECT_EQ(got->daemons[0].messages_spam + got->daemons[1].messages_spam, 1u);
    EXPECT_EQ(got->daemons[0].in_flight + got->daemons[1].in_flight, 0u);
    EXPECT_EQ(got->daemons[0].latency_count + got->daemons[1].latency_count, 2u);
}

// Rows go by the daemon's name: a daemon the DNS brings back has its row
// again, a new one the next free row, and once all are taken a further
// daemon goes uncounted rather than into another's row, unless a refresh
// gives it the row of one gone (pool_refresh_test).
TEST(Counters, ADaemonKeepsItsRowByNameAndOnesPastTheRowsGoUncounted)
{
    const SystemHandle s = testing_support::make_system({"HOST=127.0.0.1:7830"});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pool[0].counter_row, 0);
    EXPECT_EQ(mtacli::counter_row_for(*s, "127.0.0.1:7830"), 0);
    // Row 0 belongs to the configured daemon, so this takes every remaining row, in order.
    for (int i = 1; i < BMI_COUNTERS_MOST_DAEMONS; i++)
        EXPECT_EQ(mtacli::counter_row_for(*s, ("10.0.0." + std::to_string(i) + ":783").c_str()), i);
    // A name already known gets its old row back even when the table is full.
    EXPECT_EQ(mtacli::counter_row_for(*s, "10.0.0.5:783"), 5);
    // Capture starts only now, so the log holds just what the two refused names cause.
    testing_support::LogCapture log;
    EXPECT_EQ(mtacli::counter_row_for(*s, "10.0.1.1:783"), -1);
    EXPECT_EQ(mtacli::counter_row_for(*s, "10.0.1.2:783"), -1);
    EXPECT_EQ(log.count_containing("counter rows is taken: spamd server 10.0.1.1:783 is not counted"), 1);
    EXPECT_EQ(log.count_containing("counter rows is taken"), 1) << "named once";

    DaemonAddress uncounted = s->pool[0];
    // A copy of the pool entry is changed, so the system's own daemon keeps row 0. With -1 the
    // counting calls must do nothing rather than use it as an index.
    uncounted.counter_row = -1;
    mtacli::count_failover(*s, uncounted);
    mtacli::count_connect_failure(*s, uncounted, ECONNREFUSED, false);
    const std::unique_ptr<BmiCounters> got = copy_counters(s.get());
    ASSERT_EQ(got->daemon_count, static_cast<uint32_t>(BMI_COUNTERS_MOST_DAEMONS));
    EXPECT_STREQ(got->daemons[5].shown, "10.0.0.5:783");
    // Every row is checked, row 0 included, since the copied entry still bears that daemon's name.
    for (int i = 0; i < BMI_COUNTERS_MOST_DAEMONS; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got->daemons[i].failovers, 0u);
        EXPECT_EQ(got->daemons[i].connect_refused, 0u);
    }
}

TEST(Counters, ConnectFailuresAreSortedByTheirErrno)
{
    // ENOENT is what connecting to a missing Unix socket path gives, hence its place beside a
    // refused port. EACCES and 0 show that anything without a kind of its own falls to other.
    struct Case {
        int error;
        mtacli::ConnectFailure want;
    };
    const Case cases[] = {
        {ECONNREFUSED, mtacli::ConnectFailure::refused},
        {ENOENT, mtacli::ConnectFailure::refused},
        {EAGAIN, mtacli::ConnectFailure::timed_out},
        {ETIMEDOUT, mtacli::ConnectFailure::timed_out},
        {EHOSTUNREACH, mtacli::ConnectFailure::unreachable},
        {ENETUNREACH, mtacli::ConnectFailure::unreachable},
        {EACCES, mtacli::ConnectFailure::other},
        {0, mtacli::ConnectFailure::other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mtacli::connect_failure_of(c.error), c.want) << "errno " << c.error;
}

// Bounds are inclusive: exactly 5 ms is bucket 0 and one nanosecond more is bucket 1; exactly 30 s
// is bucket 11 and one nanosecond more is 12, which has no upper bound. A negative duration goes
// to bucket 0 instead of giving an index below it.
TEST(Counters, ALatencyFallsInTheFirstBucketWhoseBoundItDoesNotPass)
{
    struct Case {
        int64_t nanoseconds;
        int want;
    };
    const Case cases[] = {
        {-5, 0}, // a clock that stood still
        {0, 0},
        {5'000'000, 0}, // at the bound belongs to the bucket
        {5'000'001, 1},
        {999'999'999, 7},
        {1'000'000'000, 7},
        {30'000'000'000, 11},
        {30'000'000'001, 12},
        {3'600'000'000'000, 12}, // past the last bound
    };
    for (const Case &c : cases)
        EXPECT_EQ(mtacli::latency_bucket(c.nanoseconds), c.want) << c.nanoseconds << " ns";
}

// Run under ThreadSanitizer too (the tsan preset): the figures are
// touched only atomically, by the messages and by the copies beside them.
TEST(Counters, MessagesOnManyThreadsCountEveryRequestOnceWhileCopiesAreTaken)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    // How the 80 requests split between the daemons is not fixed, so each may accept all of them.
    ScriptedDaemon first({ScriptedDaemon::read_request(), ScriptedDaemon::send(kHam)},
                         {.connections = kThreads * kEach, .lifetime = 60000ms});
    ScriptedDaemon second({ScriptedDaemon::read_request(), ScriptedDaemon::send(kSpam)},
                          {.connections = kThreads * kEach, .lifetime = 60000ms});
    const SystemHandle s =
        testing_support::make_system({"HOST=" + loopback(first.port()) + "," + loopback(second.port()), "TIMEOUT=10"});
    ASSERT_TRUE(s);
    std::atomic<bool> running{true};
    std::atomic<uint64_t> most_in_flight{0};
    std::thread copier([&] {
        // The count limits the copier even if the flag were never cleared.
        for (int i = 0; i < 100000 && running.load(); i++) {
            const std::unique_ptr<BmiCounters> now = copy_counters(s.get());
            const uint64_t in_flight = now->daemons[0].in_flight + now->daemons[1].in_flight;
            // A separate load and store are enough for this maximum, because only the copier
            // thread writes it.
            most_in_flight.store(std::max(most_in_flight.load(), in_flight));
            std::this_thread::sleep_for(100us);
        }
    });
    const int succeeded = testing_support::exchanges_on_threads(s.get(), kThreads, kEach);
    running = false;
    // The join comes before the ASSERT below: a failed ASSERT returns at once, and destroying a
    // thread not yet joined would terminate the whole program.
    copier.join();
    ASSERT_EQ(succeeded, kThreads * kEach);
    const std::unique_ptr<BmiCounters> got = copy_counters(s.get());
    const BmiDaemonCounters &ham = got->daemons[0];
    const BmiDaemonCounters &spam = got->daemons[1];
    EXPECT_EQ(ham.messages_clean + spam.messages_spam, static_cast<uint64_t>(kThreads * kEach));
    // A verdict booked on the other daemon's row would show up here, even if the total above still
    // came to 80.
    EXPECT_EQ(ham.messages_spam + spam.messages_clean, 0u);
    EXPECT_EQ(ham.latency_count + spam.latency_count, static_cast<uint64_t>(kThreads * kEach));
    EXPECT_EQ(ham.in_flight + spam.in_flight, 0u);
    // Only an upper bound is checked, as the copier samples at intervals and may miss the busiest
    // moment.
    EXPECT_LE(most_in_flight.load(), static_cast<uint64_t>(kThreads)) << "one request a thread at most";
}

} // namespace
