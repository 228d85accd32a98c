// spamd_e2e_test.cpp - the plug-in against the real SpamAssassin daemon.
//
// The CTest fixtures start a private spamd (and a dante SOCKS5 server) on
// 127.0.0.1; these tests drive messages through the whole host calling
// order and assert what a mail server would see: the codes, the verdict
// line, the destination, the recipients.  Where it matters, the verdict is
// compared with the daemon's own answer for the very same bytes, fetched
// by an independent SPAMC client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_driver.h"
#include "plugin_system.h"
#include "raw_spamc.h"
#include "test_support.h"

namespace {

using testing_support::HostMessage;
using testing_support::HostRun;
using testing_support::sample_message;

constexpr std::size_t kVerdictCapacity = 257; // characters a verdict line can hold

// The verdict line a host should see for the daemon's answer `answer`:
// the field, the result line less "Spam: ", and " ; " with the symbols
// line when symbols were asked for and there are any.
std::string expected_verdict(const std::string &field, const std::string &answer, bool with_symbols)
{
    const std::vector<std::string> lines = testing_support::answer_lines(answer);
    std::string verdict = field;
    if (lines.size() > 1)
        verdict += lines[1].size() > 6 ? lines[1].substr(6) : lines[1];
    if (with_symbols && lines.size() > 3 && !lines[3].empty())
        verdict += " ; " + lines[3];
    return verdict.substr(0, kVerdictCapacity);
}

// The rule names after the last " ; " of a SYMBOLS verdict line.
std::vector<std::string> rules_of(const std::string &verdict_line)
{
    std::vector<std::string> rules;
    const std::size_t at = verdict_line.rfind(" ; ");
    if (at == std::string::npos)
        return rules;
    std::string list = verdict_line.substr(at + 3);
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        rules.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return rules;
}

bool has_rule(const std::string &verdict_line, const std::string &rule)
{
    const std::vector<std::string> rules = rules_of(verdict_line);
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

// Take the longest prefix of `text` made of characters in `allowed`.
std::string_view take(std::string_view &text, std::string_view allowed)
{
    const std::size_t n = std::min(text.find_first_not_of(allowed), text.size());
    const std::string_view taken = text.substr(0, n);
    text.remove_prefix(n);
    return taken;
}

bool skip(std::string_view &text, std::string_view expected)
{
    if (text.substr(0, expected.size()) != expected)
        return false;
    text.remove_prefix(expected.size());
    return true;
}

// A verdict line of spamd's shape: FIELD, True or False, " ; SCORE /
// THRESHOLD" and, after SYMBOLS, " ; RULE,RULE,...".
bool has_spamd_shape(std::string_view line, const std::string &field, bool spam, bool symbols)
{
    constexpr std::string_view kNumber = "-0123456789.";
    if (!skip(line, field) || !skip(line, spam ? "True ; " : "False ; ") || take(line, kNumber).empty() ||
        !skip(line, " / ") || take(line, kNumber).empty())
        return false;
    if (symbols && (!skip(line, " ; ") || take(line, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_,").empty()))
        return false;
    return line.empty();
}

// What every successful run must show the host, whatever the verdict:
// one verdict (the message itself), no error, the recipients newest first,
// and a copy of the verdict line.
void expect_host_walk(const HostRun &run, const HostMessage &message)
{
    EXPECT_TRUE(run.first_verdict_is_message) << run.summary();
    EXPECT_EQ(run.next_verdict, 0u);
    EXPECT_TRUE(run.next_verdict_is_null) << "the second verdict of the walk must be null";
    EXPECT_EQ(run.verdict_error, 0u);
    std::vector<std::string> newest_first(message.recipients.rbegin(), message.recipients.rend());
    EXPECT_EQ(run.recipients, newest_first);
    EXPECT_EQ(run.create_str, 0u);
    EXPECT_TRUE(run.verdict_line.has_value()) << run.summary();
    EXPECT_EQ(run.free_message, 0u);
}

class SpamdPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = testing_support::peer_value("spamd", "PORT");
        ASSERT_FALSE(port_.empty()) << "the spamd peer is not running: no PORT in " MTACLI_PEER_DIR "/spamd/env";
    }

    uint16_t port() const { return static_cast<uint16_t>(std::stoi(port_)); }

    // Options for the private daemon, plus the test's own lines (a later
    // line wins over an earlier one).
    std::vector<std::string> options(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> lines{"HOST=127.0.0.1", "PORT=" + port_, "TIMEOUT=60"};
        lines.insert(lines.end(), extra.begin(), extra.end());
        return lines;
    }

    // The daemon's own answer for `bytes`, fetched without the plug-in.
    std::string daemon_answer(const std::string &command, const std::string &bytes)
    {
        const std::optional<std::string> answer = testing_support::spamc_exchange(port(), command, bytes);
        EXPECT_TRUE(answer.has_value()) << "the daemon did not answer the reference client";
        return answer.value_or("");
    }

    std::string port_;
};

TEST_F(SpamdPeer, VerdictLineIsTheFieldAndTheDaemonsOwnAnswer)
{
    struct Case {
        const char *name;
        const char *message;
        std::vector<std::string> extra;
        std::string field;
        bool symbols;
        bool want_spam;
        bool want_gtube_rule;
    };
    const Case cases[] = {
        {"GTUBE asked with SYMBOLS is spam and names the GTUBE rule",
         "gtube.eml",
         {"USE_CHECK=0"},
         "Spam-Test: ",
         true,
         true,
         true},
        {"GTUBE asked with CHECK is spam and names no rules",
         "gtube.eml",
         {"USE_CHECK=1"},
         "Spam-Test: ",
         false,
         true,
         false},
        {"GTUBE with no USE_CHECK line is asked with CHECK", "gtube.eml", {}, "Spam-Test: ", false, true, false},
        {"a note between colleagues asked with SYMBOLS is not spam",
         "plain.eml",
         {"USE_CHECK=0"},
         "Spam-Test: ",
         true,
         false,
         false},
        {"a note between colleagues asked with CHECK is not spam",
         "plain.eml",
         {"USE_CHECK=1"},
         "Spam-Test: ",
         false,
         false,
         false},
        {"a configured FIELD starts the verdict line",
         "gtube.eml",
         {"USE_CHECK=0", "FIELD=X-Spam-Verdict"},
         "X-Spam-Verdict: ",
         true,
         true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto system = testing_support::make_system(options(c.extra));
        ASSERT_NE(system, nullptr);
        const HostMessage message = sample_message(c.message);

        const HostRun run = testing_support::run_message(system.get(), message);

        ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
        expect_host_walk(run, message);
        const std::string line = run.verdict_line.value_or("");
        const std::string answer =
            daemon_answer(c.symbols ? "SYMBOLS" : "CHECK", testing_support::submitted_bytes(message));
        EXPECT_EQ(line, expected_verdict(c.field, answer, c.symbols)) << "daemon answered: " << answer;
        EXPECT_TRUE(has_spamd_shape(line, c.field, c.want_spam, c.symbols)) << "got '" << line << "'";
        EXPECT_EQ(has_rule(line, "GTUBE"), c.want_gtube_rule) << "got '" << line << "'";
    }
}

TEST_F(SpamdPeer, DestinationFollowsTheModeForRealVerdicts)
{
    const std::string kVerdictLine = "<the verdict line>";
    struct Case {
        const char *name;
        const char *message;
        std::vector<std::string> extra;
        std::optional<std::string> want_destination; // nullopt: null
        BmiBool want_default;
    };
    const Case cases[] = {
        {"spam under mode 1 goes to the verdict line", "gtube.eml", {"MODE=1"}, kVerdictLine, BMI_FALSE},
        {"ham under mode 1 goes to Default", "plain.eml", {"MODE=1"}, "Default", BMI_TRUE},
        {"spam under mode 0 goes to the VERDICT text", "gtube.eml", {"MODE=0", "VERDICT=Junk"}, "Junk", BMI_FALSE},
        {"spam under mode 0 without a VERDICT text has no destination",
         "gtube.eml",
         {"MODE=0"},
         std::nullopt,
         BMI_FALSE},
        {"ham under mode 0 goes to Default", "plain.eml", {"MODE=0", "VERDICT=Junk"}, "Default", BMI_TRUE},
        {"ham under mode 2 goes to the verdict line", "plain.eml", {"MODE=2"}, kVerdictLine, BMI_FALSE},
        {"ham under mode 3 goes to the VERDICT text", "plain.eml", {"MODE=3", "VERDICT=Inbox"}, "Inbox", BMI_FALSE},
        {"spam under mode 3 goes to the verdict line",
         "gtube.eml",
         {"MODE=3", "VERDICT=Inbox"},
         kVerdictLine,
         BMI_FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto system = testing_support::make_system(options(c.extra));
        ASSERT_NE(system, nullptr);

        const HostRun run = testing_support::run_message(system.get(), sample_message(c.message));

        ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
        std::optional<std::string> want = c.want_destination;
        if (want == kVerdictLine)
            want = run.verdict_line;
        EXPECT_EQ(run.destination, want) << run.summary();
        EXPECT_EQ(run.destination_is_default, c.want_default) << run.summary();
    }
}

TEST_F(SpamdPeer, OneVerdictCoversEveryRecipientNewestFirst)
{
    auto system = testing_support::make_system(options({"MODE=1"}));
    ASSERT_NE(system, nullptr);
    HostMessage message = sample_message("gtube.eml");
    message.recipients = {"a@example.invalid", "b@example.invalid", "c@example.invalid"};

    const HostRun run = testing_support::run_message(system.get(), message);

    ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
    EXPECT_EQ(run.recipients,
              (std::vector<std::string>{"c@example.invalid", "b@example.invalid", "a@example.invalid"}));
    EXPECT_EQ(run.destination, run.verdict_line);
}

// A Message-ID of its own, so the daemon's log lines for this message can
// be told from the others.
std::string unique_message_id(const std::string &purpose)
{
    return "<" + purpose + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "@example.invalid>";
}

void replace_message_id(HostMessage &message, const std::string &id)
{
    const std::string old_id = "<gtube-4711@example.invalid>";
    const std::size_t at = message.header.find(old_id);
    ASSERT_NE(at, std::string::npos);
    message.header.replace(at, old_id.size(), id);
}

// Wait (at most 10 s) for a line of the daemon's log that holds every one
// of `fragments`; the daemon writes it just after it answers.
bool daemon_logged(const std::vector<std::string> &fragments)
{
    const std::string log_file = testing_support::peer_value("spamd", "LOG");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::ifstream in(log_file);
        std::string line;
        while (std::getline(in, line))
            if (std::all_of(fragments.begin(), fragments.end(),
                            [&](const std::string &f) { return line.find(f) != std::string::npos; }))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST_F(SpamdPeer, UserNameReachesTheDaemon)
{
    auto system = testing_support::make_system(options({"USERNAME=mtacli-filter", "USE_CHECK=0"}));
    ASSERT_NE(system, nullptr);
    HostMessage message = sample_message("gtube.eml");
    const std::string id = unique_message_id("user-name");
    replace_message_id(message, id);

    const HostRun run = testing_support::run_message(system.get(), message);

    ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
    EXPECT_TRUE(has_rule(run.verdict_line.value_or(""), "GTUBE")) << run.summary();
    EXPECT_TRUE(daemon_logged({"checking message " + id + " for mtacli-filter:"}))
        << "the daemon's log (" << testing_support::peer_value("spamd", "LOG") << ") names no check of " << id
        << " for mtacli-filter";
}

// The reserve bytes end a cut message; the daemon must get exactly the
// announced length, or it would wait for more or answer an error.
TEST_F(SpamdPeer, MessageCutByTheBufferIsAnsweredForTheBytesKept)
{
    const HostMessage message = sample_message("gtube.eml");
    const std::size_t kept = message.header.size() + 2 + 40; // the GTUBE string lies past these
    const int buffer_size = static_cast<int>(kept + 2);
    auto system =
        testing_support::make_system(options({"USE_CHECK=0", "MESSAGE_BUFFER_SIZE=" + std::to_string(buffer_size)}));
    ASSERT_NE(system, nullptr);

    const HostRun run = testing_support::run_message(system.get(), message);

    ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
    const std::string sent = testing_support::submitted_bytes(message).substr(0, kept) + "\r\n";
    const std::string answer = daemon_answer("SYMBOLS", sent);
    EXPECT_EQ(run.verdict_line.value_or(""), expected_verdict("Spam-Test: ", answer, true));
    EXPECT_FALSE(has_rule(run.verdict_line.value_or(""), "GTUBE")) << run.summary();
}

// The daemon scans only the start of a long body, so the GTUBE string
// stays near the top; its log shows the size it received, which must be
// the whole message.
TEST_F(SpamdPeer, LargeMessageFedInSmallPiecesReachesTheDaemonWhole)
{
    HostMessage message = sample_message("gtube.eml");
    const std::string id = unique_message_id("large");
    replace_message_id(message, id);
    for (int i = 0; message.body.size() < 300000; i++)
        message.body += "Line " + std::to_string(i) + " of the minutes: nothing new on the agenda today.\r\n";
    message.header_piece = 7;
    message.body_piece = 1000;
    auto system = testing_support::make_system(options({"USE_CHECK=0", "MESSAGE_BUFFER_SIZE=400000"}));
    ASSERT_NE(system, nullptr);

    const HostRun run = testing_support::run_message(system.get(), message);

    ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
    EXPECT_GT(run.accumulate_body.size(), 300u);
    EXPECT_TRUE(has_rule(run.verdict_line.value_or(""), "GTUBE")) << run.summary();
    const std::string size = "size=" + std::to_string(testing_support::submitted_bytes(message).size()) + ",";
    EXPECT_TRUE(daemon_logged({size, "mid=" + id}))
        << "the daemon's log (" << testing_support::peer_value("spamd", "LOG") << ") shows no result with " << size
        << " for " << id;
}

// spamd reads the content a line at a time: a message whose last line
// has no line feed is answered only once the daemon sees the end of the
// stream, so the plug-in ends its sending direction after such a message
// whatever HALF_CLOSE says.  TIMEOUT bounds the wait when it does not.
TEST_F(SpamdPeer, AMessageWhoseLastLineIsNotEndedIsAnsweredAsAnyOther)
{
    struct Case {
        const char *name;
        std::string ending;
    };
    const std::vector<Case> cases = {
        {"no line end at all", ""},
        {"a CR without its LF", "\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostMessage message = sample_message("gtube.eml");
        while (!message.body.empty() && (message.body.back() == '\n' || message.body.back() == '\r'))
            message.body.pop_back();
        message.body += c.ending;
        auto system = testing_support::make_system(options({"USE_CHECK=0", "TIMEOUT=10"}));
        ASSERT_NE(system, nullptr);

        const HostRun run = testing_support::run_message(system.get(), message);

        ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
        EXPECT_TRUE(has_rule(run.verdict_line.value_or(""), "GTUBE")) << run.summary();
    }
}

TEST_F(SpamdPeer, MessagesOfOneSystemOnSeveralThreadsGetTheirOwnVerdicts)
{
    auto system = testing_support::make_system(options({"MODE=1"}));
    ASSERT_NE(system, nullptr);
    const HostMessage spam = sample_message("gtube.eml");
    const HostMessage ham = sample_message("plain.eml");
    constexpr int kThreads = 4;
    constexpr int kMessagesEach = 2;
    std::vector<HostRun> runs(kThreads * kMessagesEach);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                for (int m = 0; m < kMessagesEach; m++) {
                    const int n = t * kMessagesEach + m;
                    runs[n] = testing_support::run_message(system.get(), n % 2 == 0 ? spam : ham);
                }
            });
    }
    for (std::size_t n = 0; n < runs.size(); n++) {
        SCOPED_TRACE("message " + std::to_string(n));
        ASSERT_TRUE(runs[n].exchange_succeeded()) << runs[n].summary();
        const bool want_spam = n % 2 == 0;
        EXPECT_EQ(runs[n].verdict_line.value_or("").rfind(want_spam ? "Spam-Test: True" : "Spam-Test: False", 0), 0u)
            << runs[n].summary();
        EXPECT_EQ(runs[n].destination_is_default, want_spam ? BMI_FALSE : BMI_TRUE);
    }
}

TEST_F(SpamdPeer, NoDescriptorIsLeftOpen)
{
    const int before = testing_support::open_descriptor_count();
    {
        auto system = testing_support::make_system(options({"USE_CHECK=0"}));
        ASSERT_NE(system, nullptr);
        for (const char *name : {"gtube.eml", "plain.eml", "gtube.eml"}) {
            SCOPED_TRACE(name);
            const HostRun run = testing_support::run_message(system.get(), sample_message(name));
            ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
            EXPECT_EQ(testing_support::open_descriptor_count(), before) << "after " << name;
        }
    }
    EXPECT_EQ(testing_support::open_descriptor_count(), before);
}

TEST_F(SpamdPeer, ReachedThroughDanteSocks5)
{
    const std::string socks_port = testing_support::peer_value("socks", "DANTE_PORT");
    ASSERT_FALSE(socks_port.empty()) << "the socks peer is not running: no DANTE_PORT in " MTACLI_PEER_DIR "/socks/env";
    struct Case {
        const char *name;
        std::string host;
    };
    const Case cases[] = {
        {"the daemon named by its address", "127.0.0.1"},
        {"the daemon named by a name the SOCKS server resolves", "localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto system = testing_support::make_system(
            options({"HOST=" + c.host, "USE_CHECK=0", "SOCKS_HOST=127.0.0.1", "SOCKS_PORT=" + socks_port}));
        ASSERT_NE(system, nullptr);
        const int before = testing_support::open_descriptor_count();
        const HostMessage message = sample_message("gtube.eml");

        const HostRun run = testing_support::run_message(system.get(), message);

        ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
        expect_host_walk(run, message);
        EXPECT_EQ(run.verdict_line.value_or("").rfind("Spam-Test: True ; ", 0), 0u) << run.summary();
        EXPECT_TRUE(has_rule(run.verdict_line.value_or(""), "GTUBE")) << run.summary();
        EXPECT_EQ(testing_support::open_descriptor_count(), before);
    }
}

// With the envelope the daemon sees where the message came from: a client
// outside the local networks (192.0.2.7, a TEST-NET address the private
// daemon never looks up) breaks the trust path, so ALL_TRUSTED no longer
// fires, and the relay rules judge the client's address.
TEST_F(SpamdPeer, TheEnvelopeShowsTheDaemonAClientOutsideTheLocalNetworks)
{
    HostMessage message = sample_message("plain.eml");
    message.client_address = "192.0.2.7";
    message.envelope_from = "anna.berg@example.org";
    message.recipients = {"jonas.keller@example.org", "platform@example.org"};
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        bool want_all_trusted;
        bool want_illegal_relay_ip;
    };
    const Case cases[] = {
        {"without the envelope every relay the message names is trusted", {}, true, false},
        {"with ENVELOPE=0 the same", {"ENVELOPE=0"}, true, false},
        {"with ENVELOPE=1 the client is the first, untrusted relay", {"ENVELOPE=1"}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = c.extra;
        extra.push_back("USE_CHECK=0");
        auto system = testing_support::make_system(options(extra));
        ASSERT_NE(system, nullptr);

        const HostRun run = testing_support::run_message(system.get(), message);

        ASSERT_TRUE(run.exchange_succeeded()) << run.summary();
        expect_host_walk(run, message);
        const std::string line = run.verdict_line.value_or("");
        EXPECT_TRUE(has_spamd_shape(line, "Spam-Test: ", false, true)) << "got '" << line << "'";
        EXPECT_EQ(has_rule(line, "ALL_TRUSTED"), c.want_all_trusted) << "got '" << line << "'";
        EXPECT_EQ(has_rule(line, "RCVD_ILLEGAL_IP"), c.want_illegal_relay_ip) << "got '" << line << "'";
    }
}

} // namespace
