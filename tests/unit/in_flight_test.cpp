// MAX_IN_FLIGHT: the order of the least loaded, the bound under threads,
// the bounded wait and its failure, the counts given back wherever a
// request ends, and the PING that alone clears a daemon's mark.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_set.h"
#include "host_driver.h"
#include "in_flight.h"
#include "loopback_socket.h"
#include "plugin_system.h"
#include "pool.h"
#include "records.h"
#include "scripted_daemon.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::MessageHandle;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;

const std::string kAnswer = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\n";
const std::string kPing = "PING SPAMC/1.2\r\n\r\n";
const std::string kAllAtBound = "Every SpamAssassin server is at MAX_IN_FLIGHT";

ScriptedDaemon::Script answering() { return ScriptedDaemon::answers(kAnswer); }
ScriptedDaemon::Script ponging(const std::string &reply)
{
    return {ScriptedDaemon::read_part(kPing.size()), ScriptedDaemon::send(reply)};
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string pool_of(const std::vector<uint16_t> &ports)
{
    std::string host = "HOST=";
    for (std::size_t i = 0; i < ports.size(); i++)
        host += (i > 0 ? "," : "") + loopback(ports[i]);
    return host;
}

// What each daemon of the pool of the start has in flight, in HOST's order.
std::vector<int> loads(const BmiSystem &system)
{
    std::vector<int> got;
    for (int i = 0; i < system.pool_size; i++)
        got.push_back(mtacli::in_flight(system, system.pool[i]));
    return got;
}

// A message through bmiEndBody, its request left open; `recipients` with
// the mapping make a request each.
struct OpenRequest {
    MessageHandle message;
    BmiError end_body;
};

OpenRequest open_request(BmiSystem *system, const std::vector<std::string> &recipients = {})
{
    OpenRequest open{testing_support::make_message(system), BMI_E_BAD_ARGUMENT};
    if (!open.message)
        return open;
    for (const std::string &recipient : recipients)
        bmiAccumulateTO(recipient.c_str(), nullptr, open.message.get());
    bmiEndTO(open.message.get());
    bmiAccumulateHeaders("Subject: load\r\n", 15, open.message.get());
    bmiEndHeaders(open.message.get());
    bmiAccumulateBody("body\r\n", 6, open.message.get());
    open.end_body = bmiEndBody(open.message.get());
    return open;
}

// Which daemon of the pool (by HOST's order) a message's request went to.
int daemon_of(const BmiSystem &system, const BmiMessage &message)
{
    for (int i = 0; i < system.pool_size; i++)
        if (system.pool[i].counter_row + 1 == message.counted.daemon)
            return i;
    return -1;
}

TEST(InFlight, TheLeastLoadedComesFirstTiesInTurnAndPriorityBeforeLoad)
{
    struct Case {
        const char *name;
        std::vector<int> load;
        std::vector<uint16_t> priority;
        uint32_t turn;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"equal loads keep the turn", {0, 0, 0}, {0, 0, 0}, 1, {1, 2, 0}},
        {"the fewest in flight first", {2, 0, 1}, {0, 0, 0}, 0, {1, 2, 0}},
        {"ties among the least loaded in turn from the message's", {1, 0, 0}, {0, 0, 0}, 2, {2, 1, 0}},
        {"a backup priority only after the first, however idle", {3, 3, 0}, {0, 0, 10}, 0, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto system = std::make_unique<BmiSystem>();
        mtacli::DaemonSet set{};
        set.size = static_cast<int32_t>(c.load.size());
        for (int i = 0; i < set.size; i++) {
            set.daemons[i].in_flight_slot = i;
            set.daemons[i].priority = c.priority[i];
            system->in_flight.counts[i].count = c.load[i];
        }
        const mtacli::DaemonView view = set.view();
        const DaemonAddress *order[kMostDaemons];
        mtacli::least_loaded_order(*system, view, c.turn, order);
        std::vector<int> got;
        for (int i = 0; i < view.size; i++)
            got.push_back(static_cast<int>(order[i] - view.daemons));
        EXPECT_EQ(got, c.want);
    }
}

// Threads taking and giving back slots as fast as they can: the count
// never passes the bound, and every slot comes back.
TEST(InFlight, ThreadsNeverTakeMoreSlotsThanTheBound)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20'000;
    const auto system = std::make_unique<BmiSystem>();
    system->max_in_flight = 2;
    DaemonAddress daemon{};
    daemon.in_flight_slot = 0;
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                if (!mtacli::take_in_flight_slot(*system, daemon))
                    continue;
                taken++;
                const int now = ++holding;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                holding--;
                mtacli::give_back_in_flight_slot(*system, daemon);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_LE(most.load(), 2);
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(mtacli::in_flight(*system, daemon), 0);
}

TEST(InFlight, EachMessageGoesToTheDaemonWithTheFewestInFlight)
{
    ScriptedDaemon a(answering(), {.connections = 4});
    ScriptedDaemon b(answering(), {.connections = 4});
    ScriptedDaemon c(answering(), {.connections = 4});
    const SystemHandle s =
        testing_support::make_system({pool_of({a.port(), b.port(), c.port()}), "MAX_IN_FLIGHT=2", "TIMEOUT=5"});
    ASSERT_TRUE(s);
    // Six open requests fill every daemon to its bound, two each, whatever
    // the turn: each goes where the fewest are.
    std::vector<OpenRequest> open;
    for (int i = 0; i < 6; i++) {
        open.push_back(open_request(s.get()));
        ASSERT_EQ(open.back().end_body, BMI_OK) << i;
        const std::vector<int> got = loads(*s);
        const int most = *std::max_element(got.begin(), got.end());
        const int least = *std::min_element(got.begin(), got.end());
        EXPECT_LE(most - least, 1) << "after " << i + 1;
    }
    EXPECT_EQ(loads(*s), (std::vector<int>{2, 2, 2}));
    // One answered frees one slot of its daemon; the next message goes there.
    const int freed = daemon_of(*s, *open[4].message);
    EXPECT_EQ(bmiEndMessage(open[4].message.get()), BMI_OK);
    open.erase(open.begin() + 4);
    OpenRequest next = open_request(s.get());
    ASSERT_EQ(next.end_body, BMI_OK);
    EXPECT_EQ(daemon_of(*s, *next.message), freed);
}

// With every daemon at its bound a message waits IN_FLIGHT_WAIT (or what
// CONNECT_TIMEOUT leaves, when that ends first), then fails with its own
// text and line; nothing is sent and no slot is taken.
TEST(InFlight, WhenEveryDaemonIsAtItsBoundTheMessageWaitsItsBoundThenFails)
{
    struct Case {
        const char *name;
        std::vector<std::string> options;
        double least_seconds, most_seconds;
    };
    const Case cases[] = {
        {"IN_FLIGHT_WAIT bounds the wait", {"IN_FLIGHT_WAIT=300", "CONNECT_TIMEOUT=10"}, 0.3, 5},
        {"CONNECT_TIMEOUT bounds a longer IN_FLIGHT_WAIT", {"IN_FLIGHT_WAIT=600000", "CONNECT_TIMEOUT=1"}, 1, 5},
        {"IN_FLIGHT_WAIT=0 fails at once", {"IN_FLIGHT_WAIT=0", "CONNECT_TIMEOUT=10"}, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon a(answering(), {.connections = 1});
        ScriptedDaemon b(answering(), {.connections = 1});
        std::vector<std::string> options{pool_of({a.port(), b.port()}), "MAX_IN_FLIGHT=1", "TIMEOUT=5"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const SystemHandle s = testing_support::make_system(options);
        ASSERT_TRUE(s);
        OpenRequest first = open_request(s.get());
        OpenRequest second = open_request(s.get());
        ASSERT_EQ(first.end_body, BMI_OK);
        ASSERT_EQ(second.end_body, BMI_OK);
        LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        OpenRequest third = open_request(s.get());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(third.end_body, static_cast<BmiError>(EBUSY));
        EXPECT_EQ(testing_support::error_text(third.message.get()), kAllAtBound);
        EXPECT_EQ(log.count_containing("Every spamd server is at MAX_IN_FLIGHT (1) after "), 1) << joined(log.lines());
        EXPECT_EQ(third.message->tcp_sd, -1);
        EXPECT_GE(took, c.least_seconds * 0.95);
        EXPECT_LT(took, c.most_seconds) << "the wait is bounded";
        EXPECT_EQ(loads(*s), (std::vector<int>{1, 1}));
    }
}

// A waiting message takes the slot a finished one gives back.
TEST(InFlight, AWaitingMessageTakesTheSlotThatComesFree)
{
    ScriptedDaemon daemon(answering(), {.connections = 2});
    const SystemHandle s =
        testing_support::make_system({pool_of({daemon.port()}), "MAX_IN_FLIGHT=1", "IN_FLIGHT_WAIT=5000", "TIMEOUT=5"});
    ASSERT_TRUE(s);
    OpenRequest first = open_request(s.get());
    ASSERT_EQ(first.end_body, BMI_OK);
    std::thread ender([&] {
        std::this_thread::sleep_for(100ms);
        bmiEndMessage(first.message.get());
    });
    OpenRequest second = open_request(s.get());
    ender.join();
    EXPECT_EQ(second.end_body, BMI_OK);
    EXPECT_EQ(bmiEndMessage(second.message.get()), BMI_OK);
    EXPECT_EQ(loads(*s), (std::vector<int>{0}));
}

// Every way a request ends gives its slot back.
TEST(InFlight, EveryEndOfARequestGivesItsSlotBack)
{
    struct Case {
        const char *name;
        ScriptedDaemon::Script script;
        std::vector<std::string> recipients; // with USER_BY_RECIPIENT=local_part
        bool free_open;                      // bmiFreeMessage with the request open
        int want_open;                       // slots held right after bmiEndBody
    };
    const Case cases[] = {
        {"an answer read", answering(), {}, false, 1},
        {"a failed answer", {ScriptedDaemon::read_request(), ScriptedDaemon::reset()}, {}, false, 1},
        {"a failed send of the request", {ScriptedDaemon::reset()}, {}, false, 0},
        {"bmiFreeMessage with the request open", answering(), {}, true, 1},
        {"several users, each answered", answering(), {"a@x.example", "b@x.example", "c@x.example"}, false, 3},
        {"several users, freed open", answering(), {"a@x.example", "b@x.example"}, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon(c.script, {.connections = 3});
        std::vector<std::string> options{pool_of({daemon.port()}), "MAX_IN_FLIGHT=8", "TIMEOUT=5"};
        if (!c.recipients.empty())
            options.push_back("USER_BY_RECIPIENT=local_part");
        const SystemHandle s = testing_support::make_system(options);
        ASSERT_TRUE(s);
        {
            OpenRequest open = open_request(s.get(), c.recipients);
            if (c.want_open > 0) {
                EXPECT_EQ(loads(*s), (std::vector<int>{c.want_open}));
            }
            if (!c.free_open && open.end_body == BMI_OK)
                bmiEndMessage(open.message.get());
        }
        EXPECT_EQ(loads(*s), (std::vector<int>{0}));
    }
}

// The requests of one message are open together, so a message never has
// more groups than the pool takes at once: three users on one daemon of
// MAX_IN_FLIGHT=2 make two requests (the first user's, and USERNAME's with
// the others), judged at once, where three would wait for a slot that the
// message itself holds and fail.
TEST(InFlight, AMessageHasNoMoreRequestsThanThePoolTakesAtOnce)
{
    ScriptedDaemon daemon(answering(), {.connections = 2});
    const SystemHandle s =
        testing_support::make_system({pool_of({daemon.port()}), "MAX_IN_FLIGHT=2", "IN_FLIGHT_WAIT=200", "TIMEOUT=5",
                                      "DEBUG=1", "USER_BY_RECIPIENT=local_part"});
    ASSERT_TRUE(s);
    LogCapture log;
    OpenRequest open = open_request(s.get(), {"a@x.example", "b@x.example", "c@x.example"});
    ASSERT_EQ(open.end_body, BMI_OK) << joined(log.lines());
    EXPECT_EQ(loads(*s), (std::vector<int>{2}));
    ASSERT_EQ(bmiEndMessage(open.message.get()), BMI_OK);
    const BmiVerdict *first = nullptr;
    const BmiVerdict *second = nullptr;
    const BmiVerdict *third = nullptr;
    bmiAccessFirstVerdict(open.message.get(), &first);
    bmiAccessNextVerdict(open.message.get(), first, &second);
    bmiAccessNextVerdict(open.message.get(), second, &third);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_STREQ(bmiVerdictAccessUser(first), "a");
    EXPECT_STREQ(bmiVerdictAccessUser(second), "");
    EXPECT_EQ(log.count_containing("Recipient b@x.example goes with USERNAME's request: the pool takes 2 requests "
                                   "at once (MAX_IN_FLIGHT)"),
              1)
        << joined(log.lines());
}

// Messages for two users each, on threads at once, against one daemon of
// MAX_IN_FLIGHT=2: a message that held one slot while it waited for its
// second would wait for the one another such message holds, and that
// one for its, until both failed.  Holding nothing while it waits, every
// message is judged.
TEST(InFlight, MessagesOfSeveralUsersNeverWaitForEachOthersSlots)
{
    constexpr int kThreads = 3;
    constexpr int kEach = 4;
    // Connections that a message lets go to wait come and go too.
    ScriptedDaemon daemon(answering(), {.connections = 1000, .lifetime = 60000ms});
    const SystemHandle s =
        testing_support::make_system({pool_of({daemon.port()}), "MAX_IN_FLIGHT=2", "IN_FLIGHT_WAIT=30000",
                                      "CONNECT_TIMEOUT=60", "TIMEOUT=30", "USER_BY_RECIPIENT=local_part"});
    ASSERT_TRUE(s);
    std::atomic<int> judged{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                OpenRequest open = open_request(s.get(), {"a@x.example", "b@x.example"});
                if (open.end_body == BMI_OK && bmiEndMessage(open.message.get()) == BMI_OK)
                    judged++;
                else if (failures[t].empty())
                    failures[t] = testing_support::error_text(open.message.get());
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(judged.load(), kThreads * kEach) << failures[0] << failures[1] << failures[2];
    EXPECT_EQ(loads(*s), (std::vector<int>{0}));
}

// A daemon marked down takes no mail, so the room a message's groups have
// is the other daemons': two users on a pool whose second daemon is down,
// under MAX_IN_FLIGHT=1, make one request, not two of which the second
// would wait for the slot the first holds.
TEST(InFlight, ADaemonMarkedDownGivesAMessageNoRoomForMoreRequests)
{
    const testing_support::RefusingPort refusing;
    const uint16_t dead = refusing.port();
    ScriptedDaemon live(answering(), {.connections = 2});
    const SystemHandle s =
        testing_support::make_system({pool_of({dead, live.port()}), "MAX_IN_FLIGHT=1", "IN_FLIGHT_WAIT=200",
                                      "HOST_RETRY=60", "TIMEOUT=5", "USER_BY_RECIPIENT=local_part"});
    ASSERT_TRUE(s);
    OpenRequest first = open_request(s.get());
    ASSERT_EQ(first.end_body, BMI_OK) << "failed over from the dead daemon, which is marked down now";
    ASSERT_EQ(bmiEndMessage(first.message.get()), BMI_OK);
    OpenRequest two_users = open_request(s.get(), {"a@x.example", "b@x.example"});
    EXPECT_EQ(two_users.end_body, BMI_OK) << testing_support::error_text(two_users.message.get());
    EXPECT_EQ(bmiEndMessage(two_users.message.get()), BMI_OK);
    EXPECT_EQ(loads(*s), (std::vector<int>{0, 0}));
}

// A message of several groups whose answer fails gives back every slot it
// holds at once, not when the host frees it.
TEST(InFlight, AFailedMessageOfSeveralGroupsGivesItsSlotsBackAtOnce)
{
    ScriptedDaemon daemon(
        std::vector<ScriptedDaemon::Script>{{ScriptedDaemon::read_request(), ScriptedDaemon::send("garbage\r\n\r\n")},
                                            answering()},
        {.connections = 2});
    const SystemHandle s = testing_support::make_system(
        {pool_of({daemon.port()}), "MAX_IN_FLIGHT=2", "TIMEOUT=5", "USER_BY_RECIPIENT=local_part"});
    ASSERT_TRUE(s);
    OpenRequest open = open_request(s.get(), {"a@x.example", "b@x.example"});
    ASSERT_EQ(open.end_body, BMI_OK);
    EXPECT_EQ(loads(*s), (std::vector<int>{2}));
    EXPECT_NE(bmiEndMessage(open.message.get()), BMI_OK);
    EXPECT_EQ(loads(*s), (std::vector<int>{0})) << "while the failed message is still alive";
}

// The daemon's child is busy until it closes: an answered request keeps
// its slot while bmiEndMessage waits for that close, and gives it back
// once the connection is gone.
TEST(InFlight, AnAnsweredRequestKeepsItsSlotUntilTheDaemonHasClosed)
{
    // The daemon answers and never closes: bmiEndMessage waits out its
    // one-second grace for the close, with the slot held all through it.
    ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send(kAnswer), ScriptedDaemon::stall()},
                          {.connections = 1});
    const SystemHandle s = testing_support::make_system({pool_of({daemon.port()}), "MAX_IN_FLIGHT=1", "TIMEOUT=5"});
    ASSERT_TRUE(s);
    OpenRequest open = open_request(s.get());
    ASSERT_EQ(open.end_body, BMI_OK);
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        EXPECT_EQ(bmiEndMessage(open.message.get()), BMI_OK);
        ended = true;
    });
    std::this_thread::sleep_for(150ms);
    const bool still_waiting = !ended.load();
    const std::vector<int> during = loads(*s);
    ender.join();
    EXPECT_TRUE(still_waiting) << "bmiEndMessage waits for the daemon's close";
    EXPECT_EQ(during, (std::vector<int>{1})) << "held through the wait for the daemon's close";
    EXPECT_EQ(loads(*s), (std::vector<int>{0}));
}

TEST(InFlight, AFailedConnectGivesItsSlotBackAndFailsOver)
{
    const testing_support::RefusingPort refusing;
    const uint16_t dead = refusing.port();
    ScriptedDaemon live(answering(), {.connections = 2});
    const SystemHandle s = testing_support::make_system(
        {pool_of({dead, live.port()}), "MAX_IN_FLIGHT=1", "IN_FLIGHT_WAIT=0", "TIMEOUT=5"});
    ASSERT_TRUE(s);
    for (int i = 0; i < 2; i++) {
        testing_support::HostMessage message;
        message.header = "Subject: x\r\n";
        message.body = "body\r\n";
        EXPECT_TRUE(testing_support::run_message(s.get(), message).exchange_succeeded()) << i;
        EXPECT_EQ(loads(*s), (std::vector<int>{0, 0})) << i;
    }
}

// A daemon with a due mark: the message that takes the probe sends a PING
// on a connection of its own, and only a PONG clears the mark.  Either
// way no live request reaches a daemon while it is marked.
TEST(InFlight, APingProbesAMarkedDaemonAndOnlyAPongClearsTheMark)
{
    struct Case {
        const char *name;
        std::vector<ScriptedDaemon::Script> marked_scripts;
        bool want_cleared;
        const char *want_line;
    };
    const Case cases[] = {
        {"a PONG clears the mark, and the message goes there",
         {ponging("SPAMD/1.5 0 PONG\r\n"), answering()},
         true,
         "answered PING: no longer marked down"},
        {"an answer that is not a PONG keeps the mark",
         {ponging("SPAMD/1.5 76 EX_PROTOCOL\r\n")},
         false,
         "did not answer PING: still marked down"},
        {"a close without an answer keeps the mark",
         {{ScriptedDaemon::read_part(kPing.size()), ScriptedDaemon::close()}},
         false,
         "did not answer PING: still marked down"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon marked(c.marked_scripts, {.connections = 2});
        ScriptedDaemon other(answering(), {.connections = 1});
        const SystemHandle s = testing_support::make_system(
            {pool_of({marked.port(), other.port()}), "MAX_IN_FLIGHT=4", "TIMEOUT=5", "HOST_RETRY=30"});
        ASSERT_TRUE(s);
        const DaemonAddress &daemon = s->pool[0];
        daemon.down_until_ms = 1; // due long ago
        LogCapture log;
        OpenRequest open = open_request(s.get());
        ASSERT_EQ(open.end_body, BMI_OK) << joined(log.lines());
        EXPECT_EQ(log.count_containing("spamd server " + loopback(marked.port()) + " " + c.want_line), 1)
            << joined(log.lines());
        ASSERT_TRUE(marked.wait_until_served(1));
        EXPECT_EQ(marked.request(0).raw(), kPing) << "the probe is a PING alone";
        EXPECT_EQ(mtacli::marked_down(daemon, mtacli::monotonic_milliseconds()), !c.want_cleared);
        EXPECT_EQ(daemon_of(*s, *open.message), c.want_cleared ? 0 : 1);
        EXPECT_EQ(bmiEndMessage(open.message.get()), BMI_OK);
        if (c.want_cleared) {
            ASSERT_TRUE(marked.wait_until_served(2));
            EXPECT_EQ(marked.request(1).header.rfind("CHECK SPAMC/1.2\r\n", 0), 0u) << marked.request(1).header;
        } else {
            EXPECT_EQ(marked.served(), 1) << "no live request to a marked daemon";
        }
    }
}

// Without MAX_IN_FLIGHT a due mark is probed by the message itself, as
// it always was: no PING.
TEST(InFlight, WithoutTheBoundADueMarkIsProbedByTheMessage)
{
    ScriptedDaemon marked(answering(), {.connections = 1});
    const testing_support::RefusingPort refusing;
    const SystemHandle s = testing_support::make_system({pool_of({marked.port(), refusing.port()}), "TIMEOUT=5"});
    ASSERT_TRUE(s);
    s->pool[0].down_until_ms = 1;
    s->next_daemon = 0;
    OpenRequest open = open_request(s.get());
    ASSERT_EQ(open.end_body, BMI_OK);
    EXPECT_EQ(bmiEndMessage(open.message.get()), BMI_OK);
    ASSERT_TRUE(marked.wait_until_served(1));
    EXPECT_EQ(marked.request(0).header.rfind("CHECK SPAMC/1.2\r\n", 0), 0u);
}

} // namespace
