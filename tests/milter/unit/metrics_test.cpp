// --metrics' pieces: the address and the token it is given, the answers
// of its routes, the text a scrape gets for a table of counter states
// (checked by Prometheus's own promtool where it is installed), the
// plug-in's counters summed across reloads, the readiness PING, and the
// server answering on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bearer_token.h"
#include "counters_copy.h"
#include "metrics_address.h"
#include "milter_callbacks.h"
#include "milter_figures.h"
#include "mtahost.hpp"
#include "plugin_counter_sums.h"
#include "readiness_probe.h"
#include "scripted_daemon.h"
#if BMIMILTER_METRICS
#include "http_answer.h"
#include "metrics_exposition.h"
#include "metrics_service.h"
#endif

namespace {

using namespace std::chrono_literals;
using bmimilter::PluginCounterSums;
using testing_support::ScriptedDaemon;

// ---- the address and the token -------------------------------------------

TEST(MetricsAddress, APortAloneIsLoopbackAndEveryOtherAddressIsWrittenOut)
{
    // An expected value and an expected refusal share one field: a null want_shown sends the case
    // down the refusal branch below, so no separate flag can disagree with the text.
    struct Case {
        const char *text;
        const char *want_shown; // null: refused
    };
    // The port limits are met from both sides: 65535 is taken, while 0 and 99999 are refused. The
    // malformed rows break one part each: a name in place of an address, nothing after the colon,
    // a letter among the digits, no colon after the bracket, and an address of three numbers.
    const Case cases[] = {
        {"9357", "127.0.0.1:9357"},
        {"127.0.0.1:9357", "127.0.0.1:9357"},
        {"0.0.0.0:80", "0.0.0.0:80"},
        {"[::1]:9357", "[::1]:9357"},
        {"[::]:1", "[::]:1"},
        {"65535", "127.0.0.1:65535"},
        {"localhost:9357", nullptr},
        {"0", nullptr},
        {"", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:93x", nullptr},
        {"[::1]9357", nullptr},
        {"[::1]:99999", nullptr},
        {"1.2.3:9357", nullptr},
    };
    // The input text itself labels each failure, so a new row needs no name of its own.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<bmimilter::MetricsAddress> got = bmimilter::parse_metrics_address(c.text, &error);
        // A refusal has to do two things: give back an empty optional and fill error with a line
        // that begins with the option's name.
        if (c.want_shown == nullptr) {
            EXPECT_FALSE(got);
            EXPECT_TRUE(error.starts_with("--metrics: ")) << error;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the optional. It
            // leaves the whole test, so the rows after a wrongly refused one are not tried.
            ASSERT_TRUE(got) << error;
            EXPECT_EQ(got->shown, c.want_shown);
        }
    }
}

// The header is compared with the fixed token s3cret. The scheme may be in any letter case and
// blanks after the token are dropped, but the token has to match over its full length.
TEST(BearerToken, OnlyTheWholeTokenAfterTheBearerSchemeLetsIn)
{
    // A null authorization stands for a request without the header, which is a different input
    // from a header that is there but empty. Both must be turned away.
    struct Case {
        const char *name;
        const char *authorization;
        bool want;
    };
    // "s3cr" and "s3cretX" belong together: a comparison that stops at the end of the shorter
    // string would let one or both of them in.
    const Case cases[] = {
        {"no header", nullptr, false},
        {"an empty header", "", false},
        {"the scheme alone", "Bearer ", false},
        {"another scheme", "Basic czNjcmV0", false},
        {"the wrong token", "Bearer s3cret-but-not", false},
        {"a prefix of the token", "Bearer s3cr", false},
        {"the token and more", "Bearer s3cretX", false},
        {"the token", "Bearer s3cret", true},
        {"the scheme in another case", "bearer s3cret", true},
        {"blanks after the token", "Bearer s3cret  ", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bmimilter::carries_bearer_token(c.authorization, "s3cret"), c.want) << c.name;
    // Two empty strings count as equal, so an empty expected token would match an empty one given.
    // That is why read_bearer_token has to refuse an empty first line, as the next test checks.
    EXPECT_TRUE(bmimilter::same_in_constant_time("", ""));
    EXPECT_FALSE(bmimilter::same_in_constant_time("a", ""));
    // The length 3 is spelled out because a string_view made from the bare literal ends at the
    // NUL. Both sides would then be just "a" and compare equal, and the differing third byte would
    // not be seen.
    EXPECT_FALSE(bmimilter::same_in_constant_time(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

// One path serves every row: the file is written anew, or left out, and read_bearer_token must
// give the trimmed first line or an error that names the path.
TEST(BearerToken, TheFilesFirstLineIsTheTokenAndAnEmptyOneIsRefused)
{
    // mkdtemp writes the generated name over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char directory[] = "/tmp/metrics_token_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/token";
    // content and want are null independently of each other: a file can be there and still be
    // refused, as the row with the empty first line shows.
    struct Case {
        const char *name;
        const char *content; // null: no file
        const char *want;    // null: refused
    };
    // In the CR LF row the first line ends at the line feed and is "  s3cret \r" as read. Trimming
    // both ends takes off the blanks and the carriage return and leaves s3cret; the second line
    // plays no part.
    const Case cases[] = {
        {"a line with its line end", "s3cret\n", "s3cret"},
        {"CR LF and blanks around", "  s3cret \r\nsecond line\n", "s3cret"},
        {"no line end", "s3cret", "s3cret"},
        {"an empty first line", "\nsecond\n", nullptr},
        {"no file", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away what the row before wrote; without this the "no file" row would read an older
        // token and pass for the wrong reason.
        std::remove(path.c_str());
        // The stream is a temporary, so it is flushed and closed at the end of its statement,
        // before read_bearer_token opens the same path.
        if (c.content != nullptr)
            std::ofstream(path) << c.content;
        std::string error;
        const std::optional<std::string> got = bmimilter::read_bearer_token(path, &error);
        if (c.want == nullptr) {
            EXPECT_FALSE(got);
            EXPECT_NE(error.find(path), std::string::npos) << error;
            // In the refused row that has a file, "second" stands only in the content, so finding
            // it in the error would mean that text of the file had leaked into the message.
            if (c.content != nullptr) {
                EXPECT_EQ(error.find("second"), std::string::npos) << "the file's content is never told";
            }
        } else {
            // value_or puts the error text in place of a missing token, so a refusal that was not
            // wanted shows its reason in the failure instead of an empty optional being read.
            EXPECT_EQ(got.value_or("<refused: " + error + ">"), c.want);
        }
    }
    // rmdir removes only an empty directory, so the file goes first.
    std::remove(path.c_str());
    rmdir(directory);
}

// ---- the figures ------------------------------------------------------------

TEST(MilterFigures, SkipReasonsBecomeTheirFixedWords)
{
    // The texts carry details that change from message to message, such as a user or a size. The
    // function maps them to a fixed set of values, and a text it does not know becomes none rather
    // than a new value.
    EXPECT_EQ(bmimilter::skip_reason_of("authenticated as alice"), bmimilter::OutcomeReason::authenticated);
    EXPECT_EQ(bmimilter::skip_reason_of("client in --skip-networks"), bmimilter::OutcomeReason::network);
    EXPECT_EQ(bmimilter::skip_reason_of("larger than 1000 bytes"), bmimilter::OutcomeReason::size);
    EXPECT_EQ(bmimilter::skip_reason_of("something new"), bmimilter::OutcomeReason::none);
}

// A fake plug-in's copy call: the figures of each fake system, by address.
std::map<const BmiSystem *, BmiCounters> fake_counters;

// The pointer serves only as a map key and is not dereferenced, so the tests can pass made-up
// addresses. A system that is not in the map makes at() throw, which turns a read of the wrong
// system into a test failure.
BmiError fake_copy(const BmiSystem *system, BmiCounters *counters)
{
    *counters = fake_counters.at(system);
    return BMI_OK;
}

// Builds what a plug-in would report: one row for each pair, in the order given. The clean figure
// doubles as the latency count, and in_flight goes to every row alike. The caller keeps the list
// within the size of the daemons array.
BmiCounters counters_of(std::initializer_list<std::pair<const char *, uint64_t>> clean_by_daemon, uint64_t in_flight)
{
    // The braces set everything to zero, so daemon_count starts at 0 and the figures not named
    // below stay 0.
    BmiCounters counters{};
    counters.size = sizeof counters;
    counters.version = BMI_COUNTERS_VERSION;
    for (const auto &[name, clean] : clean_by_daemon) {
        // The increment picks the next free row and raises the count in one step, so daemon_count
        // matches the rows filled when the loop ends.
        BmiDaemonCounters &row = counters.daemons[counters.daemon_count++];
        std::snprintf(row.shown, sizeof row.shown, "%s", name);
        row.messages_clean = clean;
        row.latency_count = clean;
        row.in_flight = in_flight;
    }
    return counters;
}

// Looks a daemon up by its shown name and takes the first match.
uint64_t clean_of(const bmimilter::PluginFigures &figures, const char *daemon)
{
    for (const BmiDaemonCounters &row : figures.daemons)
        if (std::strcmp(row.shown, daemon) == 0)
            return row.messages_clean;
    // A daemon without a row reads as 0, just like one whose figure is 0, so a test that needs to
    // tell them apart has to look at the rows themselves.
    return 0;
}

// Walks through one reload: the old system is followed alone, then both are, then the old one goes
// and its last figures must stay in the sums. The daemon lists overlap only in port 783, so each
// way of carrying a row over is covered.
TEST(PluginCounterSums, AReloadedSystemCarriesOnFromTheFinalFiguresOfTheOneBefore)
{
    // These addresses hold no object. They are keys into fake_counters, and following them works
    // because fake_copy does not read through the pointer.
    const auto *old_system = reinterpret_cast<const BmiSystem *>(0x1000);
    const auto *new_system = reinterpret_cast<const BmiSystem *>(0x2000);
    PluginCounterSums sums;
    EXPECT_FALSE(sums.figures().known) << "nothing followed yet";
    fake_counters.clear();
    // Held by a unique_ptr so that the test can end the following of the old system at a chosen
    // moment, with reset(), while sums and the new system live on.
    auto old_followed = std::make_unique<bmimilter::FollowedSystem>();
    fake_counters[old_system] = counters_of({{"127.0.0.1:783", 5}, {"127.0.0.1:784", 2}}, 1);
    sums.follow(*old_followed, fake_copy, old_system);
    EXPECT_EQ(clean_of(sums.figures(), "127.0.0.1:783"), 5u);

    // The reload: the new system starts at 0 and the old one still runs.
    bmimilter::FollowedSystem new_followed;
    // The new system knows 783 and 785 but not 784, which stands for a daemon dropped from the
    // configuration at the reload.
    fake_counters[new_system] = counters_of({{"127.0.0.1:783", 0}, {"127.0.0.1:785", 0}}, 0);
    sums.follow(new_followed, fake_copy, new_system);
    EXPECT_EQ(clean_of(sums.figures(), "127.0.0.1:783"), 5u) << "no counter goes back at the swap";

    // The old system's last message ends, then it is freed.
    fake_counters[old_system] = counters_of({{"127.0.0.1:783", 6}, {"127.0.0.1:784", 2}}, 0);
    // Ending the follow must take the final copy, so the old system has to be in the map still.
    // The figure 6 set just above was not read by any figures() call, so it can reach the sum
    // below only through this step.
    old_followed.reset();
    fake_counters.erase(old_system); // a copy of a freed system would throw here
    fake_counters[new_system] = counters_of({{"127.0.0.1:783", 3}, {"127.0.0.1:785", 4}}, 2);
    const bmimilter::PluginFigures got = sums.figures();
    EXPECT_TRUE(got.known);
    // 6 final messages of the old system and 3 of the new one make 9. The 5 read earlier is not
    // added again: a sum that kept it as well would give 14.
    EXPECT_EQ(clean_of(got, "127.0.0.1:783"), 9u);
    EXPECT_EQ(clean_of(got, "127.0.0.1:784"), 2u) << "a daemon gone from HOST keeps its figures";
    EXPECT_EQ(clean_of(got, "127.0.0.1:785"), 4u);
    // The new system has 2 in flight in each of its rows. 784 has no row there, so its 0 shows
    // that messages in flight are not carried over as the counters are.
    for (const BmiDaemonCounters &row : got.daemons)
        EXPECT_EQ(row.in_flight, std::strcmp(row.shown, "127.0.0.1:784") == 0 ? 0u : 2u)
            << row.shown << ": in flight is the live system's alone";
}

// A copy ends every name, and leaves out a row with none (one the plug-in
// was giving to another daemon all through the copy), keeping the order.
TEST(PluginCounterSums, ACopyLeavesOutRowsWithoutANameAndEndsEveryName)
{
    const auto *system = reinterpret_cast<const BmiSystem *>(0x3000);
    fake_counters.clear();
    // The middle row has an empty name, so a right copy has to close the gap and not just cut the
    // list at that row.
    BmiCounters counters = counters_of({{"10.0.0.1:783", 1}, {"", 0}, {"10.0.0.3:783", 3}}, 0);
    // Fills the whole field, its last byte included, so the name has no terminating NUL. A copy
    // that passed it on as it is would let strlen below run past the field.
    std::memset(counters.daemons[2].shown, 'x', sizeof counters.daemons[2].shown);
    fake_counters[system] = counters;
    const std::unique_ptr<BmiCounters> got = hostkit::copied_counters(fake_copy, system);
    ASSERT_TRUE(got);
    // Three rows go in and two come out. This is an ASSERT because the lines below read both rows.
    ASSERT_EQ(got->daemon_count, 2u);
    EXPECT_STREQ(got->daemons[0].shown, "10.0.0.1:783");
    // All but the last byte of the name survive: the copy gives that one up for the NUL.
    EXPECT_EQ(std::strlen(got->daemons[1].shown), sizeof got->daemons[1].shown - 1);
    // The figure 3 was given to the third row, so finding it here shows that the row moved up as a
    // whole, with its numbers and not only its name.
    EXPECT_EQ(got->daemons[1].messages_clean, 3u);
    // The map is shared by the tests of this program, so the made-up system is taken out again.
    fake_counters.clear();
}

// ---- the readiness PING -----------------------------------------------------

TEST(ReadinessPing, OnlyASpamdPongCountsAsAnAnswer)
{
    // reply is sent as it stands and then the connection is closed, so a row decides both the
    // words and whether the line is ended.
    struct Case {
        const char *name;
        std::string reply;
        bool want;
    };
    // The version may differ, but the word must be exactly PONG and the line must be complete:
    // "PONGS" and a PONG without its CR LF are both refused.
    const Case cases[] = {
        {"spamd's PONG", "SPAMD/1.5 0 PONG\r\n", true},
        {"another version's PONG", "SPAMD/1.1 0 PONG\r\n", true},
        {"a refusal", "SPAMD/1.0 76 Bad header line: PING\r\n", false},
        {"another protocol", "HTTP/1.1 400 Bad Request\r\n\r\n", false},
        {"nothing before the close", "", false},
        // Read as the plug-in's own probe of a marked daemon reads it.
        {"a longer word than PONG", "SPAMD/1.5 0 PONGS\r\n", false},
        {"a line the close cuts", "SPAMD/1.5 0 PONG", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 18 is the length of the request expected below: 14 characters of "PING SPAMC/1.2" and 4
        // for the two CR LF pairs. The daemon replies only once it has read that much.
        ScriptedDaemon daemon({ScriptedDaemon::read_part(18), ScriptedDaemon::send(c.reply), ScriptedDaemon::close()});
        EXPECT_EQ(bmimilter::daemon_answers_ping("127.0.0.1:" + std::to_string(daemon.port()), 10s), c.want);
        // Waits for the connection to be done with before the recorded request is looked at.
        EXPECT_TRUE(daemon.wait_until_served(1));
        EXPECT_EQ(daemon.request().raw(), "PING SPAMC/1.2\r\n\r\n");
    }
    {
        SCOPED_TRACE("a TLS daemon answers by taking the connect: nothing is sent");
        // This daemon says nothing and only waits for the other end to close. A true result can
        // therefore come from the connect alone, which is what the last argument of true asks for.
        ScriptedDaemon tls({ScriptedDaemon::await_close()});
        EXPECT_TRUE(bmimilter::daemon_answers_ping("127.0.0.1:" + std::to_string(tls.port()), 10s, true));
        EXPECT_TRUE(tls.wait_until_served(1));
        EXPECT_EQ(tls.request().raw(), "");
    }
    SCOPED_TRACE("no daemon, and a name the plug-in would never show");
    EXPECT_FALSE(
        bmimilter::daemon_answers_ping("127.0.0.1:" + std::to_string(testing_support::unused_loopback_port()), 500ms));
    // A host name is refused although it has a port: the ping takes addresses in the written form
    // the plug-in shows.
    EXPECT_FALSE(bmimilter::daemon_answers_ping("spamd.example:783", 500ms));
    {
        SCOPED_TRACE("a port past 65535 is no port, not the one it wraps around to");
        // The daemon is ready to send a good PONG. If the port were cut to 16 bits the ping would
        // reach it and return true, so false proves that the number was checked first.
        ScriptedDaemon daemon(
            {ScriptedDaemon::read_part(18), ScriptedDaemon::send("SPAMD/1.5 0 PONG\r\n"), ScriptedDaemon::close()});
        // For a daemon on port 40000 this asks for 105536, whose low 16 bits are 40000 again.
        EXPECT_FALSE(bmimilter::daemon_answers_ping("127.0.0.1:" + std::to_string(daemon.port() + 65536), 500ms));
    }
    EXPECT_FALSE(bmimilter::daemon_answers_ping("127.0.0.1", 500ms));
    // At 201 characters this path does not fit the address structure of a local socket, and the
    // ping has to return false for it rather than cut it.
    EXPECT_FALSE(bmimilter::daemon_answers_ping("/" + std::string(200, 's'), 500ms));
}

TEST(ReadinessPing, ASilentDaemonCostsThePingItsTimeOutAndNoMore)
{
    // The connect succeeds and then nothing comes, so only the time-out of the ping itself can end
    // the wait.
    ScriptedDaemon silent({ScriptedDaemon::stall()});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bmimilter::daemon_answers_ping("127.0.0.1:" + std::to_string(silent.port()), 300ms));
    // The bound is far above the 300ms asked for, so a slow machine does not fail the test, while
    // a ping that ignored its time-out would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ReadinessProbe, IsReadyOnceADaemonAnswersAndNotBefore)
{
    // The probe comes back again and again, so the daemon has to be willing to serve many
    // connections and not just one.
    ScriptedDaemon daemon({ScriptedDaemon::read_part(18), ScriptedDaemon::send("SPAMD/1.5 0 PONG\r\n")},
                          {.connections = 100, .lifetime = 20000ms});
    const std::string dead = "127.0.0.1:" + std::to_string(testing_support::unused_loopback_port());
    const std::string live = "127.0.0.1:" + std::to_string(daemon.port());
    // The dead daemon stands first on purpose: a probe that gave up at the first failure would not
    // get to the live one. The list comes from a callback, so the probe can ask for it instead of
    // holding a fixed copy.
    bmimilter::ReadinessProbe probe([&] { return bmimilter::ProbeTargets{{dead, live}, false}; }, 50ms, 500ms);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Readiness changes in the background, so the test polls for it and goes on as soon as it is
    // there. The deadline keeps a probe that does not become ready from hanging the run.
    while (!probe.ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(probe.ready());
    bmimilter::ReadinessProbe none([] { return bmimilter::ProbeTargets{}; }, 50ms, 500ms);
    // Leaves time for probing to happen. Checked at once, ready() could be false merely because no
    // probe had run yet.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(none.ready()) << "a system with no daemon is not ready";
}

#if BMIMILTER_METRICS

// ---- the routes ---------------------------------------------------------------

// The daemon that answered goes first in the next probe: a daemon before
// it in the list that does not answer (one gone from the DNS, say) is
// asked once, not at every probe.
TEST(ReadinessProbe, TheDaemonThatAnsweredLastIsAskedFirst)
{
    // This daemon is reachable and replies, but with a refusal, so it does not count as an answer
    // and the probe has to move on to the next in the list.
    ScriptedDaemon wrong({ScriptedDaemon::read_part(18), ScriptedDaemon::send("SPAMD/1.5 76 EX_PROTOCOL\r\n")},
                         {.connections = 100, .lifetime = 20000ms});
    ScriptedDaemon live({ScriptedDaemon::read_part(18), ScriptedDaemon::send("SPAMD/1.5 0 PONG\r\n")},
                        {.connections = 100, .lifetime = 20000ms});
    const std::vector<std::string> daemons = {"127.0.0.1:" + std::to_string(wrong.port()),
                                              "127.0.0.1:" + std::to_string(live.port())};
    {
        // The inner scope ends the probe before the count of the first daemon is read, so no
        // further connection can arrive during that check.
        bmimilter::ReadinessProbe probe([&] { return bmimilter::ProbeTargets{daemons, false}; }, 20ms, 2000ms);
        // Five connections to the second daemon mean that the probe has come round several times,
        // enough for a repeated question to the first one to show.
        EXPECT_TRUE(live.wait_until_served(5, 10s));
        EXPECT_TRUE(probe.ready());
    }
    // The first round asks the refusing daemon and then the live one, and later rounds start with
    // the live one. With the order left as listed, this count would grow with every round.
    EXPECT_EQ(wrong.served(), 1) << "asked in the first probe only";
}

TEST(MetricsRoutes, EachPathMethodAndTokenGetsItsAnswer)
{
    bool ready = false;
    int scrapes = 0;
    // The routes hold two callbacks and the token. The lambdas capture by reference, so the loop
    // below can switch readiness for each row and count the scrapes.
    bmimilter::MetricsRoutes routes{[&] {
                                        scrapes++;
                                        return std::string("up 1\n");
                                    },
                                    [&] { return ready; }, std::string("s3cret")};
    struct Case {
        const char *name;
        const char *method;
        const char *path;
        const char *authorization;
        bool ready;
        unsigned want_status;
        std::string want_body;
    };
    // The HEAD row still wants "ok\n": at this level the answer carries its body for both methods.
    // The POST row has the right token, so its 405 comes from the method and not from a missing
    // authorisation.
    const Case cases[] = {
        {"metrics with the token", "GET", "/metrics", "Bearer s3cret", false, 200, "up 1\n"},
        {"metrics with a query", "GET", "/metrics?x=1", "Bearer s3cret", false, 200, "up 1\n"},
        {"metrics without a token", "GET", "/metrics", nullptr, false, 401, "a bearer token is needed\n"},
        {"metrics with the wrong token", "GET", "/metrics", "Bearer guess", false, 401, "a bearer token is needed\n"},
        {"health needs no token", "GET", "/healthz", nullptr, false, 200, "ok\n"},
        {"ready while a daemon answers", "GET", "/readyz", nullptr, true, 200, "ready\n"},
        {"not ready while none does", "GET", "/readyz", nullptr, false, 503, "no daemon answers\n"},
        {"HEAD is a GET without the body", "HEAD", "/healthz", nullptr, false, 200, "ok\n"},
        {"POST is refused", "POST", "/metrics", "Bearer s3cret", false, 405, "only GET and HEAD\n"},
        {"an unknown path", "GET", "/", nullptr, false, 404, "not found\n"},
        {"a path that only starts like one", "GET", "/metricsx", nullptr, false, 404, "not found\n"},
    };
    int want_scrapes = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ready = c.ready;
        const bmimilter::HttpAnswer got = bmimilter::answer_request(c.method, c.path, c.authorization, routes);
        EXPECT_EQ(got.status, c.want_status);
        EXPECT_EQ(got.body, c.want_body);
        // The flag must go with status 401 and no other; the server test below sees the matching
        // WWW-Authenticate header.
        EXPECT_EQ(got.asks_for_token, c.want_status == 401);
        // "up 1\n" can come only from the scrape callback, so the table itself says how often that
        // should run: twice, for the plain path and for the one with a query.
        want_scrapes += c.want_body == "up 1\n" ? 1 : 0;
    }
    // Checked before the call without a token below, which gathers the figures once more.
    EXPECT_EQ(scrapes, want_scrapes) << "the figures are gathered for an authorised scrape alone";
    // With no token set, the same request that got a 401 above is let in.
    routes.token.reset();
    EXPECT_EQ(bmimilter::answer_request("GET", "/metrics", nullptr, routes).status, 200u) << "no token file";
}

// ---- the text format ----------------------------------------------------------

// promtool's verdict on `text`: "" when clean, its complaint otherwise,
// nullopt where promtool is not installed.
std::optional<std::string> promtool_check(const std::string &text)
{
    // The missing tool is told apart from a clean verdict, so the caller can skip the check
    // without failing on machines that do not have it.
    if (access("/usr/bin/promtool", X_OK) != 0)
        return std::nullopt;
    char path[] = "/tmp/metrics_text_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "cannot write a file for promtool";
    // mkstemp is used only to claim a fresh name. Its descriptor is closed here and the stream
    // opens the file again by path.
    close(fd);
    std::ofstream(path) << text;
    // The text goes in on standard input, and standard error is joined to the output so that the
    // complaints end up in the pipe that is read below.
    const std::string command = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
    std::string said;
    if (FILE *run = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, run) != nullptr)
            said += buffer;
        // A failing exit without any output would leave the string empty, which means clean to the
        // caller, so a text is put in its place.
        if (pclose(run) != 0 && said.empty())
            said = "promtool failed";
    }
    std::remove(path);
    return said;
}

// Scrapes while messages end on another thread: no bucket of the check's
// histogram ever stands above its count.
TEST(MetricsText, AHistogramScrapedWhileMessagesEndNeverShowsABucketAboveItsCount)
{
    bmimilter::MilterFigures figures;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The upper limit lets the writer end by itself, and the flag ends it early once the
        // scrapes are through.
        for (int i = 0; i < 2'000'000 && !done.load(); i++)
            figures.message_ended({}, std::chrono::microseconds(1000));
    });
    int broken = 0;
    // Each scrape takes a fresh snapshot while the writer runs. Buckets are cumulative, so each
    // holds at most as many messages as sample_count; a higher one means that the two were read at
    // moments that do not fit together. Metrics that are no histograms have no buckets and add
    // nothing.
    for (int scrape = 0; scrape < 300; scrape++)
        for (const prometheus::MetricFamily &family : bmimilter::milter_families(figures, "test"))
            for (const prometheus::ClientMetric &metric : family.metric)
                for (const prometheus::ClientMetric::Bucket &bucket : metric.histogram.bucket)
                    broken += bucket.cumulative_count > metric.histogram.sample_count ? 1 : 0;
    // Set before the join, which would otherwise wait for the writer to go through all its rounds.
    done = true;
    writer.join();
    EXPECT_EQ(broken, 0);
}

TEST(MetricsText, EachTableOfCounterStatesIsCleanPrometheusText)
{
    // want_lines are whole lines of the text, while unwanted holds names that must not occur
    // anywhere in it.
    struct Case {
        const char *name;
        bmimilter::PluginFigures plugin;
        std::vector<std::string> want_lines;
        std::vector<std::string> unwanted;
    };
    BmiDaemonCounters busy{};
    std::snprintf(busy.shown, sizeof busy.shown, "127.0.0.1:783");
    busy.messages_clean = 7;
    busy.messages_spam = 2;
    busy.connect_refused = 3;
    busy.failovers = 3;
    busy.marks = 1;
    busy.marked_down = 1;
    busy.latency_count = 9;
    // 4.5 seconds in nanoseconds; the text must give the sum in seconds, as 4.5.
    busy.latency_sum_nanoseconds = 4'500'000'000;
    // The array holds the messages of each bucket alone and the text adds them up: 0 up to 0.1 s,
    // 8 up to 0.25 s, still 8 up to 30 s, and 9 at +Inf, which equals latency_count.
    busy.latency_buckets[5] = 8;  // 0.25 s
    busy.latency_buckets[12] = 1; // past 30 s
    busy.tls_handshakes = 9;
    busy.tls_resumptions = 8;
    busy.certificate_not_after = 1'900'000'000;
    BmiDaemonCounters odd{};
    // The name holds a double quote and a backslash, which the text format must escape inside a
    // label value; the wanted line shows both with a backslash before them.
    std::snprintf(odd.shown, sizeof odd.shown, "/run/sp\"am\\d.sock");
    // certificate_not_after stays 0 in this row, so the expiry metric has to be left out rather
    // than show a date of 0.
    odd.messages_failed = 1;
    const Case cases[] = {
        {"a plug-in without bmiCopyCounters",
         {false, 0, {}},
         {"mtacli_counters_available 0"},
         {"mtacli_daemon_requests_total"}},
        {"a busy daemon with TLS",
         {true, 4, {busy}},
         {"mtacli_counters_available 1", "mtacli_requests_unconnected_total 4",
          "mtacli_daemon_requests_total{daemon=\"127.0.0.1:783\",outcome=\"clean\"} 7",
          "mtacli_daemon_requests_total{daemon=\"127.0.0.1:783\",outcome=\"spam\"} 2",
          "mtacli_daemon_connect_failures_total{daemon=\"127.0.0.1:783\",reason=\"refused\"} 3",
          "mtacli_daemon_marked_down{daemon=\"127.0.0.1:783\"} 1",
          "mtacli_daemon_request_duration_seconds_bucket{daemon=\"127.0.0.1:783\",le=\"0.1\"} 0",
          "mtacli_daemon_request_duration_seconds_bucket{daemon=\"127.0.0.1:783\",le=\"0.25\"} 8",
          "mtacli_daemon_request_duration_seconds_bucket{daemon=\"127.0.0.1:783\",le=\"30\"} 8",
          "mtacli_daemon_request_duration_seconds_bucket{daemon=\"127.0.0.1:783\",le=\"+Inf\"} 9",
          "mtacli_daemon_request_duration_seconds_sum{daemon=\"127.0.0.1:783\"} 4.5",
          "mtacli_daemon_tls_resumptions_total{daemon=\"127.0.0.1:783\"} 8",
          "mtacli_daemon_certificate_expiry_timestamp_seconds{daemon=\"127.0.0.1:783\"} 1900000000"},
         {}},
        {"a daemon whose path holds a quote and a backslash",
         {true, 0, {odd}},
         {"mtacli_daemon_requests_total{daemon=\"/run/sp\\\"am\\\\d.sock\",outcome=\"failed\"} 1"},
         {"mtacli_daemon_certificate_expiry_timestamp_seconds"}},
    };
    // Filled once before the loop and only read in it, so every row sees the same figures of the
    // milter beside its own plug-in figures.
    bmimilter::MilterFigures figures;
    // Two messages carry a duration and the skipped one has none, so the histogram counts 2. The
    // 2ms one falls below 0.005 s and the 40ms one below 0.05 s, which gives the cumulative 1 and
    // 2 looked for below.
    figures.message_ended({bmimilter::MessageAction::tagged, bmimilter::OutcomeReason::none}, 40ms);
    figures.message_ended({bmimilter::MessageAction::skipped, bmimilter::OutcomeReason::size}, std::nullopt);
    figures.message_ended({bmimilter::MessageAction::failed, bmimilter::OutcomeReason::connect}, 2ms);
    figures.reloaded(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<prometheus::MetricFamily> families = bmimilter::milter_families(figures, "1.3.0");
        // Both sets go into one text, so promtool also sees whether their names clash.
        for (prometheus::MetricFamily &family : bmimilter::plugin_families(c.plugin))
            families.push_back(std::move(family));
        const std::string text = bmimilter::exposition_text(families);
        // The line break added to each search closes the value: without it, a wanted "1" would
        // also be found in "10".
        for (const std::string &line : std::vector<std::string>{
                 "bmimilter_messages_total{action=\"tagged\"} 1",
                 "bmimilter_messages_total{action=\"passed\"} 0",
                 "bmimilter_messages_total{action=\"skipped\",reason=\"size\"} 1",
                 "bmimilter_messages_total{action=\"failed\",reason=\"connect\"} 1",
                 "bmimilter_check_duration_seconds_count 2",
                 "bmimilter_check_duration_seconds_bucket{le=\"0.005\"} 1",
                 "bmimilter_check_duration_seconds_bucket{le=\"0.05\"} 2",
                 "bmimilter_reloads_total{outcome=\"failure\"} 1",
                 "bmimilter_build_info{version=\"1.3.0\"} 1",
             })
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
        for (const std::string &line : c.want_lines)
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
        for (const std::string &name : c.unwanted)
            EXPECT_EQ(text.find(name), std::string::npos) << name;
        EXPECT_EQ(text.find("action=\"skipped\",reason=\"connect\""), std::string::npos)
            << "no reason of another action";
        // An empty optional means that there was no tool to ask, while an empty string in it is a
        // pass.
        if (const std::optional<std::string> verdict = promtool_check(text))
            EXPECT_EQ(*verdict, "") << text;
        else
            std::printf("promtool is not installed: the text is prometheus-cpp's serializer's alone\n");
    }
}

// ---- the server -----------------------------------------------------------------

// One request over loopback; the answer whole, or "" when none came.
std::string http_get(uint16_t port, const std::string &path, const std::string &extra_header = "")
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval five{5, 0};
    // Bounds each wait for data, so a server that accepts and stays silent fails the test instead
    // of hanging it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        // "Connection: close" makes the server end the connection after its answer, and that end
        // is how the loop below knows it has everything. An extra header has to bring its own CR
        // LF, since the blank line follows directly.
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_header + "\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        // The limit on rounds stops the reading even if the other end went on sending without a
        // pause.
        for (int i = 0; i < 1000; i++) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            // 0 is the end of the connection, and a negative value is an error or the time-out;
            // each of them leaves what has arrived so far as the answer.
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return answer;
}

TEST(MetricsServer, AnswersOnLoopbackAsItsRoutesSayAndStopsWithItsOwner)
{
    char directory[] = "/tmp/metrics_server_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string token_file = std::string(directory) + "/token";
    std::ofstream(token_file) << "s3cret\n";
    const uint16_t port = testing_support::unused_loopback_port();
    // Declared outside the inner scope so that it outlives the service, which is given it in
    // serve().
    bmimilter::MilterSetup setup{bmimilter::MilterPolicy{}};
    {
        bmimilter::MetricsService service;
        std::string error;
        // listen() comes first, with the address and the token file, and serve() then starts the
        // answers from the setup. Both are ASSERTs because the requests below mean nothing without
        // a running server.
        ASSERT_TRUE(service.listen(std::to_string(port), token_file, &error)) << error;
        ASSERT_TRUE(service.serve(setup, &error)) << error;
        EXPECT_TRUE(http_get(port, "/healthz").starts_with("HTTP/1.1 200")) << http_get(port, "/healthz");
        // The setup was given no system, so there is no daemon to ask: readiness is 503 here, and
        // the scrape below shows the plug-in's counters as unavailable.
        EXPECT_TRUE(http_get(port, "/readyz").starts_with("HTTP/1.1 503")) << "no system served";
        const std::string refused = http_get(port, "/metrics");
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
        EXPECT_NE(refused.find("WWW-Authenticate: Bearer"), std::string::npos) << refused;
        const std::string scrape = http_get(port, "/metrics", "Authorization: Bearer s3cret\r\n");
        EXPECT_TRUE(scrape.starts_with("HTTP/1.1 200")) << scrape;
        EXPECT_NE(scrape.find("text/plain; version=0.0.4"), std::string::npos) << scrape;
        // The line break in front ties the name to the start of a line, so neither a comment line
        // of the format nor a longer metric name can satisfy the search.
        EXPECT_NE(scrape.find("\nbmimilter_sessions 0\n"), std::string::npos) << scrape;
        EXPECT_NE(scrape.find("\nmtacli_counters_available 0\n"), std::string::npos) << scrape;
        EXPECT_EQ(scrape.find("s3cret"), std::string::npos) << "the token never comes back";
    }
    // The service has been destroyed at the end of the scope above. http_get gives "" when the
    // connect is refused, so this shows that the destructor closed the port.
    EXPECT_EQ(http_get(port, "/healthz"), "") << "the port closes with the service";
    std::remove(token_file.c_str());
    rmdir(directory);
}

// One address holds at most a few connections however it keeps them
// (trickling a request is never idle long enough for the time-out), so
// the probes of another still get their answer.
TEST(MetricsServer, OneAddressCannotTakeEveryConnection)
{
    const uint16_t port = testing_support::unused_loopback_port();
    bmimilter::MilterSetup setup{bmimilter::MilterPolicy{}};
    bmimilter::MetricsService service;
    std::string error;
    // An empty token file name means that no token is asked for.
    ASSERT_TRUE(service.listen(std::to_string(port), "", &error)) << error;
    ASSERT_TRUE(service.serve(setup, &error)) << error;
    // Binds the socket to the given source before the connect, so the server sees that address as
    // the client. The source port stays 0, which lets the kernel choose one. On Linux any
    // 127.x.x.x address can be used this way without setting it up.
    auto connect_from = [port](const char *source) {
        mtahost::Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Either failure hands back a closed descriptor, which the caller finds out with
        // is_open().
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            fd.reset();
        return fd;
    };
    // 127.0.0.2 starts a request on every connection the server has and
    // never ends it.
    std::vector<mtahost::Descriptor> held;
    // Opens as many connections as the server allows in total. The request line is sent without
    // the blank line that would end the headers, so the server has nothing to answer yet.
    for (unsigned i = 0; i < bmimilter::kMostMetricsConnections; i++) {
        mtahost::Descriptor fd = connect_from("127.0.0.2");
        ASSERT_TRUE(fd.is_open());
        send(fd.get(), "GET /healthz HTTP/1.1\r\n", 24, MSG_NOSIGNAL);
        // Kept in the vector to the end of the test: a descriptor closed at the end of the round
        // would give its place back, and the last check would prove nothing.
        held.push_back(std::move(fd));
    }
    EXPECT_TRUE(http_get(port, "/healthz").starts_with("HTTP/1.1 200")) << "127.0.0.1 is still served";
}

TEST(MetricsServer, ATokenFileWithoutMetricsOrOneThatCannotBeReadStopsTheStart)
{
    bmimilter::MetricsService service;
    std::string error;
    // The token file is named without an address, and the message is about that combination, not
    // about whether the file can be read.
    EXPECT_FALSE(service.listen("", "/etc/bmimilter/token", &error));
    EXPECT_EQ(error, "--metrics-token-file needs --metrics");
    EXPECT_FALSE(service.listen(std::to_string(testing_support::unused_loopback_port()), "/nonexistent/token", &error));
    EXPECT_EQ(error, "--metrics-token-file: cannot read /nonexistent/token: No such file or directory");
    // The same service object is used after two refusals, so a failed listen() must leave nothing
    // behind that spoils a later one.
    EXPECT_TRUE(service.listen("", "", &error)) << "without --metrics nothing happens";
}

TEST(MetricsServer, APortTakenAlreadyStopsTheStartWithTheSystemsReason)
{
    bmimilter::MetricsService first;
    std::string error;
    const uint16_t port = testing_support::unused_loopback_port();
    // The port is taken by listen() itself, without any serve(), so the clash shows up at the
    // start and not when the first request comes.
    ASSERT_TRUE(first.listen("127.0.0.1:" + std::to_string(port), "", &error)) << error;
    bmimilter::MetricsService second;
    EXPECT_FALSE(second.listen(std::to_string(port), "", &error));
    // The second service was given the bare port, yet the message has the full address, so the
    // reader sees where it tried to listen.
    EXPECT_EQ(error, "--metrics: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

#endif

} // namespace
