// Mail sent with swaks to a private Postfix (the "postfix" fixture) whose
// smtpd hands every message to bmimilter, with a private spamd behind the
// plug-in: what arrives in the Maildir, what the SMTP client is told, and
// what Postfix logs, for each spam action and error policy.
//
// Each test starts its own bmimilter on the milter port the fixture's
// Postfix expects, and stops it with SIGTERM at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivered_mail.h"
#include "milter_process.h"
#include "scripted_daemon.h"
#include "test_support.h"
#include "tool_runner.h"

namespace postfix_testing {
namespace {

using Clock = std::chrono::steady_clock;
using tool_testing::ToolRun;
// Delivered messages by Message-ID: one text for each copy that arrived.
using Delivered = std::map<std::string, std::vector<std::string>>;

// SpamAssassin's standard test line, which marks a message as spam whatever else it holds. The
// closing LF is part of it: the body check in the first test looks for the text with its newline.
const std::string kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n";
const std::string kPlainBody = "Hello,\n\nthe notes of today's meeting are in the usual folder.\n";
// Seconds, and an upper limit rather than a pause: the waiting methods poll every 50 ms and return
// as soon as they find what they want.
constexpr int kDeliveryWait = 60;

std::string peer(const char *name, const char *key) { return testing_support::peer_value(name, key); }

std::string message_id(const std::string &tag, int n)
{
    return "<pf-" + tag + "-" + std::to_string(n) + "@test.example>";
}

// `extra_headers` is either empty or whole lines, each ended by LF. The LF added after it is the
// blank line that closes the header; without the LF on the last extra line there would be no blank
// line, and the body would run on into the header.
std::string message(const std::string &id, const std::string &extra_headers, const std::string &body)
{
    return "From: sender@test.example\nTo: someone@test.example\nSubject: postfix test " + id +
           "\nDate: Fri, 25 Dec 2026 10:00:00 +0000\nMessage-ID: " + id + "\n" + extra_headers + "\n" + body;
}

// A test gets a fresh fixture object and so a fresh dir_, while Postfix, its Maildir, its log and
// spamd are shared by the tests. Checks on the shared parts therefore search for a Message-ID or
// queue id of the test's own. There is one milter port, so only one bmimilter can run at a time.
class PostfixMilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        smtp_port_ = peer("postfix", "SMTP_PORT");
        milter_port_ = peer("postfix", "MILTER_PORT");
        maildir_ = peer("postfix", "MAILDIR_BASE") + "/someone";
        hold_ = peer("postfix", "HOLD");
        postfix_log_ = peer("postfix", "LOG");
        spamd_port_ = peer("spamd", "PORT");
        // A fatal failure in SetUp keeps the test body from running, so no test starts with an
        // empty port. maildir_ could not be checked this way: its "/someone" suffix keeps it from
        // being empty.
        ASSERT_FALSE(smtp_port_.empty() || milter_port_.empty() || spamd_port_.empty())
            << "the postfix or spamd fixture's env is incomplete";
    }

    std::string options_for(const std::string &port) const
    {
        return dir_.write("port" + port + ".options", "HOST=127.0.0.1\nPORT=" + port + "\nTIMEOUT=30\n");
    }

    // bmimilter on the fixture's milter port, the plug-in on `port`.
    std::unique_ptr<MilterProcess> start_milter(const std::vector<std::string> &policy, const std::string &port)
    {
        // options_for() names the file after the port. The plug-in's port is what decides between
        // the real spamd and a port where nothing listens; the socket stays the one Postfix
        // connects to.
        std::vector<std::string> arguments = {"--options", options_for(port),
                                              "--socket",  "inet:" + milter_port_ + "@127.0.0.1",
                                              "--plugin",  MTACLI_PLUGIN_PATH};
        arguments.insert(arguments.end(), policy.begin(), policy.end());
        // The caller must keep the returned pointer for as long as it sends mail, since the
        // process ends with the object. Tests that never call stop() rely on that at the end of
        // their scope.
        auto milter = std::make_unique<MilterProcess>(arguments, dir_.path() + "/bmimilter.log");
        // This can't be an ASSERT, which returns without a value and so needs a void function. The
        // test goes on after a failed start and fails again at its first send.
        EXPECT_TRUE(milter->listening()) << milter->log();
        return milter;
    }

    // `more`: further swaks arguments, such as XCLIENT attributes.
    ToolRun send(const std::string &text, const std::vector<std::string> &more = {}) const
    {
        // The "-" after --data makes swaks read the message from standard input, which is where
        // run_program puts `text`. The 90-second timeout is shorter than the limit of 120 for the
        // whole run, so a stalled dialogue ends in swaks's own error output.
        std::vector<std::string> arguments = {"--server",  "127.0.0.1:" + smtp_port_,
                                              "--helo",    "client.test.example",
                                              "--from",    "sender@test.example",
                                              "--to",      "someone@test.example",
                                              "--timeout", "90",
                                              "--data",    "-"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return tool_testing::run_program("/usr/bin/swaks", arguments, text, 120);
    }

    // Every message in the Maildir so far, each file read once.
    Delivered delivered_by_id() const
    {
        Delivered by_id;
        // Maildir delivery puts a file in new, and a mail reader may later move it to cur, so both
        // count as arrived.
        for (const char *sub : {"/new", "/cur"}) {
            // With an error code the iterator's constructor does not throw on a directory that
            // can't be opened: the loop then has nothing to visit, and the message counts as not
            // there yet.
            std::error_code error;
            for (const auto &entry : std::filesystem::directory_iterator(maildir_ + sub, error)) {
                std::string text = file_text(entry.path());
                const std::vector<std::string> ids = field_values(text, "Message-ID");
                const std::size_t start = ids.size() == 1 ? ids[0].find_first_not_of(" \t") : std::string::npos;
                if (start != std::string::npos)
                    by_id[ids[0].substr(start)].push_back(std::move(text));
            }
        }
        return by_id;
    }

    // The Maildir once every one of `ids` has arrived, or as it is after
    // `seconds`.
    Delivered delivered_all(const std::vector<std::string> &ids, int seconds = kDeliveryWait) const
    {
        // The steady clock keeps the wait the same length when the system time is changed.
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // The Maildir is read before the deadline is tested, so `seconds` = 0 still gives
            // exactly one look. The tests use that to show that a message is absent.
            Delivered by_id = delivered_by_id();
            // One copy is enough here; a caller that cares about duplicates has to check the size
            // of the vector itself.
            const bool all_there =
                std::all_of(ids.begin(), ids.end(), [&](const std::string &id) { return by_id.count(id) > 0; });
            if (all_there || Clock::now() >= deadline)
                return by_id;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The delivered message with this Message-ID, once it is there (empty
    // after `seconds`).
    std::string delivered(const std::string &id, int seconds = kDeliveryWait) const
    {
        // Empty stands for "not arrived", so callers check for it before they look at fields. With
        // several copies only the first one read is returned.
        const Delivered by_id = delivered_all({id}, seconds);
        const auto found = by_id.find(id);
        return found == by_id.end() ? "" : found->second.front();
    }

    // The queue id Postfix answered DATA with ("queued as ID").
    static std::string queue_id(const ToolRun &run)
    {
        std::size_t at = run.out.find("queued as ");
        if (at == std::string::npos)
            return "";
        // 10 is the length of "queued as ". From "250 2.0.0 Ok: queued as 4F1A2B" the loop below
        // takes "4F1A2B" and stops at the first character that is no letter or digit, such as the
        // line end.
        at += 10;
        std::size_t end = at;
        while (end < run.out.size() && std::isalnum(static_cast<unsigned char>(run.out[end])))
            end++;
        return run.out.substr(at, end - at);
    }

    // True once Postfix's log has a line with both fragments.
    bool postfix_logged(const std::string &a, const std::string &b, int seconds = kDeliveryWait) const
    {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // The whole log is read again on each pass, so a line written before the call counts
            // too. As earlier tests wrote to the same log, one fragment should be this message's
            // queue id.
            std::istringstream lines(file_text(postfix_log_));
            std::string line;
            while (std::getline(lines, line))
                if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
                    return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Holds the options files and bmimilter's log. The MilterProcess is a local of the test, so it
    // is gone before the fixture's members are destroyed.
    testing_support::TempDir dir_;
    std::string smtp_port_, milter_port_, maildir_, hold_, postfix_log_, spamd_port_;
};

TEST_F(PostfixMilter, TagsEachMessageWithItsVerdictAndDropsForgedOnes)
{
    auto milter = start_milter({}, spamd_port_);
    const std::string spam_id = message_id("tag", 1), ham_id = message_id("tag", 2);
    // The forged verdict says the opposite of what spamd will say, so a header left in place can't
    // pass for the real one. The second message forges it in lower case, which covers matching by
    // name in any case.
    ToolRun spam = send(message(spam_id, "Spam-Test: False ; 0.0 / 5.0\n", kGtube));
    ASSERT_NE(spam.out.find("250 2.0.0 Ok: queued"), std::string::npos) << spam.out << spam.err;
    ToolRun ham =
        send(message(ham_id, "X-Folded: first part\n\tsecond part\nspam-test: True ; 99.0 / 5.0\n", kPlainBody));
    ASSERT_NE(ham.out.find("250 2.0.0 Ok: queued"), std::string::npos) << ham.out << ham.err;

    std::string spam_text = delivered(spam_id);
    ASSERT_FALSE(spam_text.empty()) << "the GTUBE message never arrived";
    std::vector<std::string> spam_verdicts = field_values(spam_text, "Spam-Test");
    // Exactly one field shows two things at once: the forged one was removed and a real one was
    // added.
    ASSERT_EQ(spam_verdicts.size(), 1u) << spam_text;
    // rfind with position 0 tests for a prefix. The leading blank is the one after the colon,
    // which field_values() keeps.
    EXPECT_EQ(spam_verdicts[0].rfind(" True ; ", 0), 0u) << spam_verdicts[0];
    EXPECT_NE(spam_text.find(kGtube), std::string::npos) << "the body changed";

    std::string ham_text = delivered(ham_id);
    ASSERT_FALSE(ham_text.empty()) << "the plain message never arrived";
    std::vector<std::string> ham_verdicts = field_values(ham_text, "Spam-Test");
    ASSERT_EQ(ham_verdicts.size(), 1u) << ham_text;
    EXPECT_EQ(ham_verdicts[0].rfind(" False ; ", 0), 0u) << ham_verdicts[0];
    // The fold and its tab must survive the trip, so the value is compared with its line break.
    EXPECT_EQ(field_values(ham_text, "X-Folded"), std::vector<std::string>{" first part\n\tsecond part"});

    // The process has ended before its log is read, so the counts below see everything it wrote.
    EXPECT_EQ(milter->stop(), 0) << milter->log();
    const std::string log = milter->log();
    EXPECT_EQ(tool_testing::occurrences(log, " from=<sender@test.example> rcpts=1 message-id=<"), 2) << log;
    EXPECT_NE(log.find(" message-id=" + spam_id + " score="), std::string::npos) << log;
    EXPECT_EQ(tool_testing::occurrences(log, " daemon=127.0.0.1:" + spamd_port_ + " action="), 2) << log;
    // The "\n" in the pattern pins the action as the last item of its line, with no reason after
    // it.
    EXPECT_EQ(tool_testing::occurrences(log, " action=tagged\n"), 1) << log;
    EXPECT_EQ(tool_testing::occurrences(log, " action=passed\n"), 1) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

TEST_F(PostfixMilter, RejectGivesTheClient550AndLetsHamThrough)
{
    auto milter = start_milter({"--on-spam", "reject"}, spamd_port_);
    ToolRun spam = send(message(message_id("reject", 1), "", kGtube));
    EXPECT_NE(spam.out.find("550 5.7.1 Message rejected as spam"), std::string::npos) << spam.out << spam.err;
    EXPECT_EQ(spam.out.find("queued as"), std::string::npos) << spam.out;

    const std::string ham_id = message_id("reject", 2);
    ToolRun ham = send(message(ham_id, "", kPlainBody));
    ASSERT_NE(ham.out.find("250 2.0.0 Ok: queued"), std::string::npos) << ham.out;
    std::string text = delivered(ham_id);
    ASSERT_EQ(field_values(text, "Spam-Test").size(), 1u) << text;
    // One look, made after ham that was sent later has already arrived.
    EXPECT_TRUE(delivered(message_id("reject", 1), 0).empty()) << "a rejected message was delivered";
}

TEST_F(PostfixMilter, QuarantinePutsSpamOnHoldWithItsHeader)
{
    auto milter = start_milter({"--on-spam", "quarantine"}, spamd_port_);
    ToolRun spam = send(message(message_id("hold", 1), "", kGtube));
    const std::string id = queue_id(spam);
    ASSERT_FALSE(id.empty()) << spam.out << spam.err;
    // Waiting for this line comes first: the client's 250 alone does not say that the hold was
    // applied, and the file read next is named by the queue id.
    ASSERT_TRUE(postfix_logged(id, "milter triggers HOLD action")) << file_text(postfix_log_);
    std::string held = file_text(hold_ + "/" + id);
    // A plain search, not field_values(): a Postfix queue file is made of records, not of the
    // lines of a mail file.
    EXPECT_NE(held.find("Spam-Test: True ; "), std::string::npos) << "the held message has no verdict header";
    EXPECT_TRUE(delivered(message_id("hold", 1), 0).empty()) << "a held message was delivered";
}

TEST_F(PostfixMilter, DiscardAcceptsSpamAndDropsIt)
{
    auto milter = start_milter({"--on-spam", "discard"}, spamd_port_);
    ToolRun spam = send(message(message_id("discard", 1), "", kGtube));
    const std::string id = queue_id(spam);
    // The queue id comes from the reply that accepts the message, so it separates a discard from a
    // rejection.
    ASSERT_FALSE(id.empty()) << "the client was not told the message was accepted: " << spam.out;
    ASSERT_TRUE(postfix_logged(id, "milter triggers DISCARD action")) << file_text(postfix_log_);
    EXPECT_TRUE(delivered(message_id("discard", 1), 0).empty()) << "a discarded message was delivered";
}

// spamd down: nothing listens on the plug-in's port.
TEST_F(PostfixMilter, SpamdDownAcceptsWithoutAVerdictAndSaysWhy)
{
    auto milter = start_milter({}, std::to_string(testing_support::unused_loopback_port()));
    const std::string id = message_id("down-accept", 1);
    // GTUBE with a forged "False": a check that did take place would leave a "True" verdict, and a
    // header passed through would leave the forged one. The test wants neither.
    ToolRun sent = send(message(id, "Spam-Test: False ; 0.0 / 5.0\n", kGtube));
    ASSERT_NE(sent.out.find("250 2.0.0 Ok: queued"), std::string::npos) << sent.out;
    std::string text = delivered(id);
    ASSERT_FALSE(text.empty()) << "the message was lost";
    EXPECT_TRUE(field_values(text, "Spam-Test").empty()) << "a forged or made-up verdict went through:\n" << text;
    milter->stop();
    EXPECT_NE(
        milter->log().find(" action=failed: bmiEndBody failed with code -1: Error connecting to SpamAssassin server"),
        std::string::npos)
        << milter->log();
}

TEST_F(PostfixMilter, SpamdDownWithTempfailGivesTheClient451)
{
    auto milter = start_milter({"--on-error", "tempfail"}, std::to_string(testing_support::unused_loopback_port()));
    const std::string id = message_id("down-tempfail", 1);
    // A plain body, so that a refusal can't be put down to spam.
    ToolRun sent = send(message(id, "", kPlainBody));
    EXPECT_NE(sent.out.find("451 4.7.1 Spam check unavailable, try again later"), std::string::npos) << sent.out;
    EXPECT_EQ(sent.out.find("queued as"), std::string::npos) << sent.out;
    EXPECT_TRUE(delivered(id, 0).empty());
}

// Spam that is skipped is delivered as it came: GTUBE from an
// authenticated client, from a client in --skip-networks and in a message
// over --skip-larger-than, under --on-spam reject, which the same GTUBE
// from another client meets.  XCLIENT names the client and its login.
TEST_F(PostfixMilter, SkippedMessagesAreDeliveredUncheckedAndTheLogSaysWhy)
{
    auto milter = start_milter({"--on-spam", "reject", "--skip-authenticated", "--skip-networks", "10.0.0.0/8",
                                "--skip-larger-than", "200000"},
                               spamd_port_);
    // 3000 lines of 100 bytes with their LF make 300,000 bytes, well over the limit of 200,000,
    // while each line stays short enough for SMTP.
    std::string big_body = kGtube;
    for (int line = 0; line < 3000; line++)
        big_body += std::string(99, 'x') + "\n";
    struct Case {
        const char *name;
        std::string id;
        std::vector<std::string> xclient;
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {"an authenticated client",
         message_id("skip", 1),
         {"--xclient-login", "alice", "--xclient-addr", "192.0.2.7"},
         kGtube,
         "skipped: authenticated as alice"},
        {"a client in the networks",
         message_id("skip", 2),
         {"--xclient-addr", "10.1.2.3"},
         kGtube,
         "skipped: client in --skip-networks"},
        {"a message over the size",
         message_id("skip", 3),
         {"--xclient-addr", "192.0.2.8"},
         big_body,
         "skipped: larger than 200000 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun sent = send(message(c.id, "Spam-Test: False ; 0.0 / 5.0\n", c.body), c.xclient);
        ASSERT_NE(sent.out.find("250 2.0.0 Ok: queued"), std::string::npos) << sent.out << sent.err;
        const std::string text = delivered(c.id);
        ASSERT_FALSE(text.empty()) << "the skipped message never arrived";
        EXPECT_TRUE(field_values(text, "Spam-Test").empty()) << "a skipped message has a verdict:\n" << text;
    }
    // The control: the same GTUBE from a client that meets no skip rule must be refused, or the
    // deliveries above would prove nothing.
    ToolRun checked = send(message(message_id("skip", 4), "", kGtube), {"--xclient-addr", "192.0.2.9"});
    EXPECT_NE(checked.out.find("550 5.7.1 Message rejected as spam"), std::string::npos) << checked.out;

    EXPECT_EQ(milter->stop(), 0) << milter->log();
    const std::string log = milter->log();
    for (const Case &c : cases)
        EXPECT_NE(log.find(" action=" + c.reason + "\n"), std::string::npos) << c.reason << " is not in:\n" << log;
    // Only the control message may have a score.
    EXPECT_EQ(tool_testing::occurrences(log, " score="), 1) << "spamd judged a skipped message:\n" << log;
    EXPECT_NE(
        log.find("client=192.0.2.9 from=<sender@test.example> rcpts=1 message-id=" + message_id("skip", 4) + " score="),
        std::string::npos)
        << log;
}

// 200 messages, 8 SMTP clients at once, odd ones GTUBE: every one arrives
// once, with its own verdict and no other.
TEST_F(PostfixMilter, TwoHundredMessagesEightAtOnceEachWithItsOwnVerdict)
{
    constexpr int kMessages = 200, kClients = 8;
    auto milter = start_milter({}, spamd_port_);
    // One string per thread, so the threads write without a lock; the main thread reads them after
    // the joins and does the asserting.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++)
        clients.emplace_back([&, c] {
            // Client c sends c+1, c+9, c+17 and so on, 25 messages each. The step of 8 keeps odd
            // numbers odd, so four clients send only GTUBE and the other four only plain mail,
            // side by side.
            for (int n = c + 1; n <= kMessages; n += kClients) {
                ToolRun sent = send(message(message_id("load", n), "", n % 2 == 1 ? kGtube : kPlainBody));
                if (sent.out.find("250 2.0.0 Ok: queued") == std::string::npos)
                    failures[c] += "message " + std::to_string(n) + ": " + sent.out + sent.err + "\n";
            }
        });
    for (std::thread &client : clients)
        client.join();
    for (const std::string &failure : failures)
        EXPECT_TRUE(failure.empty()) << failure;

    std::vector<std::string> ids;
    for (int n = 1; n <= kMessages; n++)
        ids.push_back(message_id("load", n));
    Delivered by_id = delivered_all(ids);
    int spam = 0, ham = 0;
    for (int n = 1; n <= kMessages; n++) {
        // For an id that never arrived, operator[] adds an empty vector, and the size check below
        // reports it as having arrived 0 times.
        const std::vector<std::string> &copies = by_id[ids[n - 1]];
        ASSERT_EQ(copies.size(), 1u) << "message " << n << " arrived " << copies.size() << " times";
        const std::string &text = copies.front();
        std::vector<std::string> verdicts = field_values(text, "Spam-Test");
        ASSERT_EQ(verdicts.size(), 1u) << "message " << n << ":\n" << text;
        const bool is_spam = verdicts[0].rfind(" True ; ", 0) == 0;
        // The verdict is checked against the number in the message's own id, so two verdicts
        // swapped between messages fail here even though the totals below would still be 100 and
        // 100.
        EXPECT_EQ(is_spam, n % 2 == 1) << "message " << n << ": " << verdicts[0];
        (is_spam ? spam : ham)++;
    }
    EXPECT_EQ(spam, kMessages / 2);
    EXPECT_EQ(ham, kMessages / 2);
    EXPECT_EQ(milter->stop(), 0) << milter->log();
    EXPECT_EQ(tool_testing::occurrences(milter->log(), " action=tagged"), kMessages / 2) << milter->log();
    EXPECT_EQ(tool_testing::occurrences(milter->log(), " action=passed"), kMessages / 2) << milter->log();
}

} // namespace
} // namespace postfix_testing
