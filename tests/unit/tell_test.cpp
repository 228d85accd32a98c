// bmiTellMessage against a scripted daemon: the TELL request as spamc
// writes it, the answer read for DidSet and DidRemove, spamd's refusal
// kept in its own words, and the arguments refused before anything is
// sent.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_system.h"
#include "records.h"
#include "scripted_daemon.h"
#include "scripted_socks.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::error_text;
using testing_support::loopback_daemon_options;
using testing_support::make_message;
using testing_support::make_system;
using testing_support::MessageHandle;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;

// Ends in the CR LF of its last field, without the empty line that closes a header block. That
// line comes from the library once bmiEndHeaders is called, so the tests add "\r\n" themselves
// wherever they compare the bytes sent.
const std::string kHeader = "Subject: x\r\nMessage-ID: <m1@example.org>\r\n";
const std::string kBody = "body\r\n";
// Just the status line. Each case appends its own answer headers and the empty line that ends
// them, so leaving that line out is how a case plays a cut answer.
const std::string kOk = "SPAMD/1.1 0 EX_OK\r\n";
// A nonzero code with no empty line after it. The cases that send it expect the refusal to be
// known from the status line alone, without reading any further headers.
const std::string kNotEnabled =
    "SPAMD/1.0 69 Service Unavailable: TELL commands are not enabled, set the --allow-tell switch.\r\n";

// Feeds the message in the order header, end of header, body, and stops short of bmiEndBody.
// bmiTellMessage is therefore called on a message that is complete but has no check under way.
void accumulate(BmiMessage *message)
{
    bmiAccumulateHeaders(kHeader.data(), static_cast<unsigned>(kHeader.size()), message);
    bmiEndHeaders(message);
    bmiAccumulateBody(kBody.data(), static_cast<unsigned>(kBody.size()), message);
}

// Everything a case looks at, copied out while the message and the fake daemon still exist, since
// tell() destroys both when it returns.
struct Told {
    BmiError result = 0;
    // A value apart from BMI_TRUE and BMI_FALSE, so a test can tell "wrote BMI_FALSE" from "wrote
    // nothing". The failure cases rely on finding the 7 still there.
    BmiBool changed = static_cast<BmiBool>(7); // what no call writes
    std::string error;
    bool closed = false;
    testing_support::ReceivedRequest request;
    std::vector<std::string> log; // what the call logged, when a capture was given
};

// One TELL of the small message to a daemon that reads the request and
// plays `answer`; what the call logged goes to `log` when one is given.
Told tell(BmiTellClass what, const char *user, ScriptedDaemon::Script answer,
          std::vector<std::string> extra_options = {}, testing_support::LogCapture *log = nullptr)
{
    // The read step goes in front of the case's answer, so a case lists just what the daemon does
    // after it has the request.
    ScriptedDaemon::Script script{ScriptedDaemon::read_request()};
    script.insert(script.end(), answer.begin(), answer.end());
    // The daemon has to exist before the system because its port goes into the options. Declared
    // first, it is also destroyed last, after the message and the system that talk to it.
    ScriptedDaemon daemon(std::move(script));
    SystemHandle system = make_system(loopback_daemon_options(daemon.port(), extra_options));
    MessageHandle message = make_message(system.get());
    accumulate(message.get());
    Told got;
    // Drops what building the system and accumulating the message logged, so the lines kept start
    // with the TELL call itself.
    if (log != nullptr)
        log->clear();
    got.result = bmiTellMessage(message.get(), what, user, &got.changed);
    if (log != nullptr)
        got.log = log->lines();
    got.error = error_text(message.get());
    // Read right after the call, before the message handle goes away: it shows that bmiTellMessage
    // closed the connection itself rather than leaving that to the message's destruction.
    got.closed = message->tcp_sd == -1 && message->tls == nullptr;
    // The fake must have finished its script before its record of the request is read; asking for
    // it earlier could give an incomplete one.
    daemon.wait_until_served();
    got.request = daemon.request();
    return got;
}

TEST(TellMessage, SendsTheRequestAsSpamcWritesItWithTheMessageAsItIs)
{
    // The length covers the header, the empty line and the body: 42 + 2 + 6 = 50 here. The 2 is
    // the separating CR LF that kHeader lacks; without it the expected header would name two bytes
    // too few.
    const std::string length = "Content-length: " + std::to_string(kHeader.size() + 2 + kBody.size()) + "\r\n";
    struct Case {
        const char *name;
        BmiTellClass what;
        const char *user;
        std::vector<std::string> options;
        // The whole request header, compared byte for byte, so the order of the lines counts too.
        // A learn request carries Message-class and Set, a forget carries Remove in their place,
        // and the User line is absent when neither the argument nor USERNAME gives a name.
        std::string want_header;
    } cases[] = {
        {"spam for a named user",
         BMI_TELL_SPAM,
         "alice",
         {},
         "TELL SPAMC/1.2\r\nMessage-class: spam\r\nSet: local\r\nUser: alice\r\n" + length + "\r\n"},
        {"ham for USERNAME when no user is named",
         BMI_TELL_HAM,
         nullptr,
         {"USERNAME=filter"},
         "TELL SPAMC/1.2\r\nMessage-class: ham\r\nSet: local\r\nUser: filter\r\n" + length + "\r\n"},
        {"a named user over USERNAME",
         BMI_TELL_HAM,
         "bob@example.org",
         {"USERNAME=filter"},
         "TELL SPAMC/1.2\r\nMessage-class: ham\r\nSet: local\r\nUser: bob@example.org\r\n" + length + "\r\n"},
        {"forget, without a user at all",
         BMI_TELL_FORGET,
         nullptr,
         {},
         "TELL SPAMC/1.2\r\nRemove: local\r\n" + length + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Told got = tell(c.what, c.user, {ScriptedDaemon::send(kOk + "\r\n\r\n")}, c.options);
        EXPECT_EQ(got.result, 0u) << got.error;
        EXPECT_EQ(got.request.header, c.want_header);
        // The message must go out unaltered, with nothing put in front of it or added to its
        // headers; the content is exactly the bytes that Content-length counted.
        EXPECT_EQ(got.request.content, kHeader + "\r\n" + kBody);
    }
}

TEST(TellMessage, ReadsWhatTheDaemonSaysItDid)
{
    // Long enough to overflow the error text. The prefix "SpamAssassin refused the TELL request: "
    // is 39 characters and "SPAMD/1.0 74 " is 13, so 452 characters are cut to 257 and 205 of the
    // 400 letters remain.
    const std::string long_text(400, 'w');
    struct Case {
        const char *name;
        BmiTellClass what;
        // The steps played after the request has been read. The answers differ in where they stop:
        // after the status line, within the headers, after the empty line, or before any byte at
        // all.
        ScriptedDaemon::Script answer;
        BmiError want_result;
        // Compared only when want_result is 0. The failure rows still hold BMI_FALSE here, but
        // they are checked against the untouched 7 instead.
        BmiBool want_changed; // on success
        std::string want_error;
    } cases[] = {
        {"DidSet: local is a change",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send(kOk + "DidSet: local\r\n\r\n\r\n")},
         0,
         BMI_TRUE,
         ""},
        {"no DidSet line: spamd knew the message",
         BMI_TELL_HAM,
         {ScriptedDaemon::send(kOk + "\r\n\r\n")},
         0,
         BMI_FALSE,
         ""},
        {"local among other names, in another case",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send(kOk + "didset: remote, LOCAL\r\n\r\n")},
         0,
         BMI_TRUE,
         ""},
        {"remote alone is not the local database",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send(kOk + "DidSet: remote\r\n\r\n")},
         0,
         BMI_FALSE,
         ""},
        {"forget counts DidRemove",
         BMI_TELL_FORGET,
         {ScriptedDaemon::send(kOk + "DidRemove: local\r\n\r\n\r\n")},
         0,
         BMI_TRUE,
         ""},
        {"forget does not take DidSet for a removal",
         BMI_TELL_FORGET,
         {ScriptedDaemon::send(kOk + "DidSet: local\r\n\r\n")},
         0,
         BMI_FALSE,
         ""},
        {"a local name that only starts like it",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send(kOk + "DidSet: localx\r\n\r\n")},
         0,
         BMI_FALSE,
         ""},
        {"a nonzero code fails with spamd's words",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send(kNotEnabled)},
         BMI_E_EXCHANGE,
         BMI_FALSE,
         "SpamAssassin refused the TELL request: SPAMD/1.0 69 Service Unavailable: TELL commands are not enabled, "
         "set the --allow-tell switch."},
        {"control bytes of the status line are escaped",
         BMI_TELL_HAM,
         {ScriptedDaemon::send("SPAMD/1.0 76 Bad\x01header\x1b[2J\r\n")},
         BMI_E_EXCHANGE,
         BMI_FALSE,
         "SpamAssassin refused the TELL request: SPAMD/1.0 76 Bad\\x01header\\x1B[2J"},
        {"a status line without a number is a refusal",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send("SPAMD/1.1 EX_OK\r\n\r\n")},
         BMI_E_EXCHANGE,
         BMI_FALSE,
         "SpamAssassin refused the TELL request: SPAMD/1.1 EX_OK"},
        {"a long refusal is cut at the text's capacity",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send("SPAMD/1.0 74 " + long_text + "\r\n")},
         BMI_E_EXCHANGE,
         BMI_FALSE,
         ("SpamAssassin refused the TELL request: SPAMD/1.0 74 " + long_text).substr(0, 257)},
        {"an answer cut before its empty line fails",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send(kOk + "DidSet: local\r\n"), ScriptedDaemon::close()},
         BMI_E_EXCHANGE,
         BMI_FALSE,
         "Error reading SpamAssassin TELL answer"},
        {"an answer that never ends its header fails",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send(kOk +
                               [] {
                                   // Builds "X-Line: 0" to "X-Line: 19", well-formed lines with no
                                   // empty line after them. A good status line must not be enough
                                   // for success when the header never ends.
                                   std::string lines;
                                   for (int i = 0; i < 20; i++)
                                       lines += "X-Line: " + std::to_string(i) + "\r\n";
                                   return lines;
                               }())},
         BMI_E_EXCHANGE,
         BMI_FALSE,
         "Error reading SpamAssassin TELL answer"},
        {"not a spamd answer",
         BMI_TELL_SPAM,
         {ScriptedDaemon::send("HTTP/1.1 400 Bad Request\r\n\r\n")},
         BMI_E_EXCHANGE,
         BMI_FALSE,
         "Error reading SpamAssassin status line"},
        {"a reset before any answer",
         BMI_TELL_SPAM,
         {ScriptedDaemon::reset()},
         BMI_E_EXCHANGE,
         BMI_FALSE,
         "Error reading SpamAssassin status line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Told got = tell(c.what, "alice", c.answer);
        EXPECT_EQ(got.result, c.want_result);
        EXPECT_EQ(got.error, c.want_error);
        // Holds for each outcome in the table, success, refusal and broken answer alike: no path
        // may leave the descriptor or the TLS state behind on the message.
        EXPECT_TRUE(got.closed);
        // The meaning of *changed depends on the result: on success it is the daemon's answer, on
        // failure the caller's variable must be as it was before the call.
        if (c.want_result == 0)
            EXPECT_EQ(got.changed, c.want_changed);
        else
            EXPECT_EQ(got.changed, static_cast<BmiBool>(7)) << "a failure must not write *changed";
    }
}

// The same call at two debug levels. At DEBUG=1 the steps are logged as well; at DEBUG=0 a success
// is silent while a refusal still leaves its one line.
TEST(TellMessage, LogsWhatSpamdDidAndEveryRefusalWhateverTheDebugLevel)
{
    struct Case {
        const char *name;
        ScriptedDaemon::Script answer;
        std::string debug;
        // Compared as a whole list, so an extra line, a missing one or a change of order fails the
        // case.
        std::vector<std::string> want_lines; // after the request's own lines
    } cases[] = {
        {"a change",
         {ScriptedDaemon::send(kOk + "DidSet: local\r\n\r\n")},
         "DEBUG=1",
         {"Reading SpamAssassin status", "Status line: SPAMD/1.1 0 EX_OK", "TELL answer line: DidSet: local",
          "SpamAssassin changed its database", "Closing connection to SpamAssassin"}},
        {"nothing changed",
         {ScriptedDaemon::send(kOk + "\r\n")},
         "DEBUG=1",
         {"Reading SpamAssassin status", "Status line: SPAMD/1.1 0 EX_OK",
          "SpamAssassin knew the message already; nothing changed", "Closing connection to SpamAssassin"}},
        {"a cut answer",
         {ScriptedDaemon::send(kOk)},
         "DEBUG=1",
         {"Reading SpamAssassin status", "Status line: SPAMD/1.1 0 EX_OK", "Error reading TELL answer"}},
        {"a refusal at debug 0: the operator must see it",
         {ScriptedDaemon::send(kNotEnabled)},
         "DEBUG=0",
         {"SpamAssassin refused the TELL request: SPAMD/1.0 69 Service Unavailable: TELL commands are not enabled, "
          "set the --allow-tell switch."}},
        {"a success at debug 0 writes nothing", {ScriptedDaemon::send(kOk + "DidSet: local\r\n\r\n")}, "DEBUG=0", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so lines from one daemon exchange cannot show up in the
        // next.
        testing_support::LogCapture log;
        std::vector<std::string> got = tell(BMI_TELL_SPAM, "alice", c.answer, {c.debug}, &log).log;
        // From the status line on: the request's lines are bmiEndBody's,
        // and the line reader's own error line (its errno varies) is not ours.
        const auto status = std::find(got.begin(), got.end(), "Reading SpamAssassin status");
        // At DEBUG=0 the marker is not logged and nothing is cut. The silent success is then
        // compared with an empty list as it stands, so a stray line from the request part would
        // fail it too.
        if (status != got.end())
            got.erase(got.begin(), status);
        std::erase_if(
            got, [](const std::string &line) { return line.find("reading from network socket") != std::string::npos; });
        EXPECT_EQ(got, c.want_lines);
    }
}

TEST(TellMessage, ADaemonThatStallsFailsWithinTheTimeOut)
{
    // Started before the fake daemon is built, so the measured time includes the set-up and the
    // wait for the fake to finish, not just the call. The 15 s limit leaves ample room above
    // TIMEOUT=1 for a slow machine.
    const auto started = std::chrono::steady_clock::now();
    const Told got = tell(BMI_TELL_HAM, "alice", {ScriptedDaemon::stall()}, {"TIMEOUT=1"});
    EXPECT_EQ(got.result, BMI_E_EXCHANGE);
    // The same text as for a reset before any answer: a time-out on the first read is reported as
    // a status line that could not be read.
    EXPECT_EQ(got.error, "Error reading SpamAssassin status line");
    EXPECT_TRUE(got.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the time-out must bound the wait";
}

// Through SOCKS as a check goes: the daemon named to the SOCKS server, and
// the TELL request through the relay as it would go direct.
TEST(TellMessage, GoesThroughSocksAsACheckDoes)
{
    // Built by hand instead of through tell(), because the SOCKS server has to stand between the
    // system and the daemon and must know the daemon's port before it starts.
    ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send(kOk + "DidSet: local\r\n\r\n")});
    testing_support::ScriptedSocks::Script script;
    script.relay_port = daemon.port();
    testing_support::ScriptedSocks socks(script);
    // Without a port the options below would name port 0, and the later failures would say nothing
    // about the TELL request.
    ASSERT_NE(socks.port(), 0);
    std::vector<std::string> options = loopback_daemon_options(daemon.port());
    options.push_back("SOCKS_HOST=127.0.0.1");
    options.push_back("SOCKS_PORT=" + std::to_string(socks.port()));
    SystemHandle system = make_system(options);
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    accumulate(message.get());
    // Starts as the opposite of the expected answer, so BMI_TRUE below can only have come from the
    // call.
    BmiBool changed = BMI_FALSE;
    EXPECT_EQ(bmiTellMessage(message.get(), BMI_TELL_SPAM, "alice", &changed), 0u) << error_text(message.get());
    EXPECT_EQ(changed, BMI_TRUE);
    daemon.wait_until_served();
    // A direct connection would satisfy the daemon's side just as well. The count and the
    // non-empty SOCKS request show that the relay was really used, and used once.
    EXPECT_EQ(socks.connections(), 1);
    EXPECT_FALSE(socks.received().request.empty());
    EXPECT_TRUE(daemon.request().header.starts_with("TELL SPAMC/1.2\r\nMessage-class: spam\r\n"))
        << daemon.request().header;
}

TEST(TellMessage, RefusesBadArgumentsBeforeAnythingIsSent)
{
    // Nothing listens on the port: a call that got as far as the connect
    // would fail there, with its text.
    SystemHandle system = make_system(loopback_daemon_options(testing_support::unused_loopback_port()));
    ASSERT_TRUE(system);
    BmiBool changed = BMI_FALSE;
    // With no message there is no error text to look at, so the return value is the whole check.
    EXPECT_EQ(bmiTellMessage(nullptr, BMI_TELL_SPAM, nullptr, &changed), BMI_E_BAD_ARGUMENT);
    struct Case {
        const char *name;
        BmiTellClass what;
        // A std::string, so the over-long name can be built by count. The ESC row splits its
        // literal because "\x1balice" would take the "a" as another hex digit of the escape.
        std::string user;
    } cases[] = {
        {"no class", static_cast<BmiTellClass>(0), "alice"},
        {"a class beyond forget", static_cast<BmiTellClass>(4), "alice"},
        {"an empty user", BMI_TELL_SPAM, ""},
        {"a blank", BMI_TELL_SPAM, "al ice"},
        {"a tab", BMI_TELL_HAM, "al\tice"},
        {"a CR LF that would add a header line", BMI_TELL_SPAM, "alice\r\nSet: remote"},
        {"a lone LF", BMI_TELL_FORGET, "alice\n"},
        {"DEL", BMI_TELL_SPAM, "alice\x7f"},
        {"ESC", BMI_TELL_SPAM,
         "\x1b"
         "alice"},
        {"longer than a name may be", BMI_TELL_SPAM, std::string(258, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new message for each case, so an error text or descriptor left by one refusal cannot
        // hide or cause the result of the next.
        MessageHandle message = make_message(system.get());
        accumulate(message.get());
        EXPECT_EQ(bmiTellMessage(message.get(), c.what, c.user.c_str(), &changed), BMI_E_BAD_ARGUMENT);
        // The empty text is what shows that no connect was tried: on this port a connect would
        // have left "Error connecting to SpamAssassin server". Refused arguments are reported by
        // the return code alone.
        EXPECT_EQ(error_text(message.get()), "");
        EXPECT_EQ(message->tcp_sd, -1);
    }
    // A name of exactly the longest length is fine as far as the arguments
    // go: the call reaches the connect, which fails as bmiEndBody's does.
    MessageHandle message = make_message(system.get());
    accumulate(message.get());
    // 257 characters is the last length accepted and 258, in the table above, the first refused;
    // together they pin the limit from both sides. The temporary string lives until the full
    // expression ends, so its c_str() stays valid during the call.
    EXPECT_NE(bmiTellMessage(message.get(), BMI_TELL_SPAM, std::string(257, 'a').c_str(), &changed),
              BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(error_text(message.get()), "Error connecting to SpamAssassin server");
    EXPECT_EQ(message->tcp_sd, -1);
}

TEST(TellMessage, IsRefusedWhileACheckOfTheSameMessageIsOpen)
{
    ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send(kOk + "Spam: False ; 1 / 5\r\n\r\n")});
    SystemHandle system = make_system(loopback_daemon_options(daemon.port()));
    MessageHandle message = make_message(system.get());
    accumulate(message.get());
    // Sends the check and leaves its connection open on the message, with the answer still to be
    // read by bmiEndMessage. This is the state in which a TELL must be turned away.
    ASSERT_EQ(bmiEndBody(message.get()), 0u);
    // Kept for the comparison below: a refused TELL may neither close this descriptor nor put
    // another in its place.
    const int open = message->tcp_sd;
    EXPECT_EQ(bmiTellMessage(message.get(), BMI_TELL_SPAM, nullptr, nullptr), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(message->tcp_sd, open) << "the check's connection must stay for bmiEndMessage";
    // Succeeds only if the refused call left the check's answer unread on the connection, since
    // the fake sends it once.
    EXPECT_EQ(bmiEndMessage(message.get()), 0u);
}

TEST(TellMessage, CanBeMadeAgainOnTheSameMessageAndLeavesNoDescriptor)
{
    // Counted before any fake, system or message exists. The block below ends their lifetimes, so
    // the count at the end compares like with like, and a descriptor kept by either TELL would
    // show.
    const int before = testing_support::open_descriptor_count();
    {
        // Each fake says it did both, as the pool may take either request
        // to either of them.
        const std::string did_both = kOk + "DidSet: local\r\nDidRemove: local\r\n\r\n";
        ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send(did_both)});
        ScriptedDaemon second({ScriptedDaemon::read_request(), ScriptedDaemon::send(did_both)});
        // Two hosts in one HOST option, separated by a comma. Each fake's script serves a single
        // request, so the two calls need both of them.
        SystemHandle system = make_system(
            {"HOST=127.0.0.1:" + std::to_string(daemon.port()) + ",127.0.0.1:" + std::to_string(second.port())});
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        accumulate(message.get());
        BmiBool removed = BMI_FALSE;
        BmiBool set = BMI_FALSE;
        // The first TELL must leave the accumulated message in place, because the second sends it
        // again without accumulating anything anew.
        EXPECT_EQ(bmiTellMessage(message.get(), BMI_TELL_FORGET, "alice", &removed), 0u);
        EXPECT_EQ(bmiTellMessage(message.get(), BMI_TELL_HAM, "alice", &set), 0u);
        EXPECT_EQ(removed, BMI_TRUE);
        EXPECT_EQ(set, BMI_TRUE);
        // Both waits are needed before either request is read, as either fake may have served
        // either call.
        daemon.wait_until_served();
        second.wait_until_served();
        // The pool took each request to the next daemon, and the one buffer
        // went twice, the same bytes.
        EXPECT_EQ(daemon.request().content, second.request().content);
        // Joined because it is not fixed which fake got the forget and which the ham. The two
        // searches then ask only that each request arrived somewhere.
        const std::string headers = daemon.request().header + second.request().header;
        EXPECT_NE(headers.find("Remove: local"), std::string::npos) << headers;
        EXPECT_NE(headers.find("Message-class: ham"), std::string::npos) << headers;
    }
    EXPECT_EQ(testing_support::open_descriptor_count(), before);
}

} // namespace
