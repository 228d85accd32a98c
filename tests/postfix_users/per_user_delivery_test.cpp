// A message to three recipients of three spamd users, sent through two
// private Postfix instances: the sending side ("postfix_relay") relays it
// to the receiving side ("postfix"), whose smtpd runs bmimilter with
// --defer-other-users and an options file that maps each recipient's
// local part to a spamd user.  The receiving side takes one user's
// recipient a transaction and defers the others with 452 4.5.3; the
// sending side tries them again, so the message arrives as three
// deliveries, each with the verdict of its own user's preferences, from
// the learning spamd ("spamd_learn", --virtual-config-dir DIR/%u):
//
//   someone     no preferences of its own: spamd's required score, not spam
//   sender      blacklists the message's sender: spam
//   postmaster  required_score 1000: not spam, at 1000
//
// Without the option the first recipient's user judges all three.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivered_mail.h"
#include "milter_process.h"
#include "plugin_start.h"
#include "test_support.h"
#include "tool_runner.h"
#include "transaction_user.h"

namespace postfix_testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDeliveryWait = 90;
const std::string kOrigin = "origin@example.net";
const std::vector<std::string> kUsers = {"someone", "sender", "postmaster"};

std::string peer(const char *name, const char *key) { return testing_support::peer_value(name, key); }

// Each user's user_prefs, where spamd --virtual-config-dir=USERS/%u reads
// it, owned as the fixture's directory is, so that spamd's user reads it.
void write_preferences(const std::string &users)
{
    const std::map<std::string, std::string> preferences = {
        {"someone", ""},
        {"sender", "blacklist_from " + kOrigin + "\n"},
        {"postmaster", "required_score 1000\n"},
    };
    struct stat owner {};
    ASSERT_EQ(stat(users.c_str(), &owner), 0) << users;
    for (const auto &[user, text] : preferences) {
        const std::string directory = users + "/" + user;
        std::filesystem::create_directories(directory);
        ASSERT_EQ(chown(directory.c_str(), owner.st_uid, owner.st_gid), 0) << directory;
        const std::string path = directory + "/user_prefs";
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(chown(path.c_str(), owner.st_uid, owner.st_gid), 0) << path;
    }
}

// The delivered copies in LOCAL's Maildir with this Message-ID.
std::vector<std::string> copies_of(const std::string &maildir, const std::string &id)
{
    std::vector<std::string> copies;
    for (const char *sub : {"/new", "/cur"}) {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(maildir + sub, error)) {
            std::string text = file_text(entry.path());
            for (const std::string &value : field_values(text, "Message-ID"))
                if (value.find(id) != std::string::npos)
                    copies.push_back(text);
        }
    }
    return copies;
}

std::size_t lines_with(const std::string &text, const std::string &a, const std::string &b)
{
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
            count++;
    return count;
}

const std::string kAllThree = "someone@test.example,sender@test.example,postmaster@test.example";

// The verdict each user's preferences give the message.
struct UserVerdict {
    const char *user;
    const char *verdict_starts; // the Spam-Test value, after its blank
    const char *required;       // its "/ REQUIRED" end
};
const UserVerdict kSomeone{"someone", "False ; ", "/ 5.0"};
const UserVerdict kSender{"sender", "True ; ", "/ 5.0"};
const UserVerdict kPostmaster{"postmaster", "False ; ", "/ 1000.0"};

class PerUserDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the two private Postfix instances start as root only";
        relay_port_ = peer("postfix_relay", "SMTP_PORT");
        relay_config_ = peer("postfix_relay", "CONFIG");
        relay_log_ = peer("postfix_relay", "LOG");
        smtp_port_ = peer("postfix", "SMTP_PORT");
        milter_port_ = peer("postfix", "MILTER_PORT");
        maildirs_ = peer("postfix", "MAILDIR_BASE");
        receiving_log_ = peer("postfix", "LOG");
        spamd_log_ = peer("spamd_learn/a", "LOG");
        const std::string users = peer("spamd_learn", "USERS"), spamd_port = peer("spamd_learn", "A_PORT");
        ASSERT_FALSE(relay_port_.empty() || smtp_port_.empty() || users.empty() || spamd_port.empty())
            << "the postfix, postfix_relay or spamd_learn fixture's env is incomplete";
        options_ = dir_.write("users.options",
                              "HOST=127.0.0.1\nPORT=" + spamd_port + "\nTIMEOUT=30\nUSER_BY_RECIPIENT=local_part\n");
        {
            hostkit::PluginStart plugin("", MTACLI_PLUGIN_PATH, options_, "per-user-delivery");
            ASSERT_TRUE(plugin.started()) << plugin.failure();
            if (!bmimilter::mapped_user(plugin.calls(), plugin.system(), "someone@test.example"))
                GTEST_SKIP() << "the plug-in maps no recipients under USER_BY_RECIPIENT=local_part "
                                "(bmiMapRecipientUser answers BMI_E_NOT_SUPPORTED): no per-user verdicts to deliver";
        }
        write_preferences(users);
    }

    std::unique_ptr<MilterProcess> start_milter(const std::vector<std::string> &more)
    {
        std::vector<std::string> arguments = {
            "--options", options_, "--socket", "inet:" + milter_port_ + "@127.0.0.1", "--plugin", MTACLI_PLUGIN_PATH};
        arguments.insert(arguments.end(), more.begin(), more.end());
        auto milter = std::make_unique<MilterProcess>(arguments, dir_.path() + "/bmimilter.log");
        EXPECT_TRUE(milter->listening()) << milter->log();
        return milter;
    }

    // A fresh Message-ID for one test's message.
    static std::string fresh_id(const char *tag)
    {
        return "<per-user-" + std::string(tag) + "-" + std::to_string(getpid()) + "-" +
               std::to_string(Clock::now().time_since_epoch().count()) + "@example.net>";
    }

    // The message `id` to all three, handed to the SMTP server on `port`.
    static void send(const std::string &port, const std::string &id)
    {
        const std::string message = "From: " + kOrigin +
                                    "\nTo: someone@test.example, sender@test.example, postmaster@test.example\n"
                                    "Subject: the notes of today\nDate: Sat, 02 Jan 2027 10:00:00 +0000\nMessage-ID: " +
                                    id + "\n\nHello,\n\nthe notes of today's meeting are in the usual folder.\n";
        const tool_testing::ToolRun sent =
            tool_testing::run_program("/usr/bin/swaks",
                                      {"--server", "127.0.0.1:" + port, "--helo", "client.example.net", "--from",
                                       kOrigin, "--to", kAllThree, "--timeout", "60", "--data", "-"},
                                      message, 90);
        ASSERT_NE(sent.out.find("250 2.0.0 Ok: queued"), std::string::npos) << sent.out << sent.err;
    }

    // Each user's copies of `id`, once every user has one or after the
    // bound.  The sending side tries a deferred recipient again within a
    // second or two by itself; a flush now and then only makes it sooner.
    std::map<std::string, std::vector<std::string>> delivered(const std::string &id) const
    {
        std::map<std::string, std::vector<std::string>> copies;
        const auto deadline = Clock::now() + std::chrono::seconds(kDeliveryWait);
        for (int round = 0; round < kDeliveryWait * 4 && Clock::now() < deadline; round++) {
            for (const std::string &user : kUsers)
                copies[user] = copies_of(maildirs_ + "/" + user, id);
            if (std::all_of(kUsers.begin(), kUsers.end(), [&](const std::string &u) { return !copies[u].empty(); }))
                break;
            if (round % 8 == 7)
                tool_testing::run_program("/usr/sbin/postqueue", {"-c", relay_config_, "-f"}, "", 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return copies;
    }

    // `user`'s one copy carries the verdict `want`.
    void expect_verdict(const std::map<std::string, std::vector<std::string>> &copies, const std::string &user,
                        const UserVerdict &want, const std::string &log) const
    {
        SCOPED_TRACE(user);
        const std::vector<std::string> &mine = copies.at(user);
        ASSERT_EQ(mine.size(), 1u) << "bmimilter:\n" << log << "\nsending side:\n" << file_text(relay_log_);
        const std::vector<std::string> verdicts = field_values(mine.front(), "Spam-Test");
        ASSERT_EQ(verdicts.size(), 1u) << mine.front();
        const std::string verdict = verdicts.front().substr(verdicts.front().find_first_not_of(' '));
        EXPECT_EQ(verdict.rfind(want.verdict_starts, 0), 0u) << verdict;
        EXPECT_NE(verdict.find(want.required), std::string::npos) << verdict;
    }

    testing_support::TempDir dir_;
    std::string relay_port_, relay_config_, relay_log_, smtp_port_, milter_port_, maildirs_, receiving_log_, spamd_log_,
        options_;
};

TEST_F(PerUserDelivery, WithDeferOtherUsersAMessageToThreeUsersArrivesAsThreeDeliveriesEachJudgedForItsUser)
{
    auto milter = start_milter({"--defer-other-users"});
    const std::string id = fresh_id("deferred");
    send(relay_port_, id);
    const auto copies = delivered(id);
    EXPECT_EQ(milter->stop(), 0) << milter->log();
    const std::string log = milter->log();
    for (const UserVerdict &want : {kSomeone, kSender, kPostmaster}) {
        expect_verdict(copies, want.user, want, log);
        // One transaction, one recipient, one request, this user.
        EXPECT_EQ(lines_with(log, " rcpts=1 user=" + std::string(want.user) + " ", "message-id=" + id), 1u) << log;
        EXPECT_EQ(lines_with(file_text(spamd_log_), "checking message " + id, " for " + std::string(want.user) + ":"),
                  1u);
    }
    // Two recipients deferred at the first try, one at the second: the
    // receiving side said why, and the sending side heard it.
    EXPECT_GE(lines_with(file_text(receiving_log_), "milter-reject: RCPT", "452 4.5.3 Recipient of another spamd user"),
              2u)
        << file_text(receiving_log_);
    EXPECT_GE(lines_with(file_text(relay_log_), "status=deferred", "452 4.5.3"), 2u) << file_text(relay_log_);
}

// Without the option the message is one transaction, and the first
// recipient's user judges it for all three.  Sent to the receiving side
// directly, so that the first recipient is the one the client names first.
TEST_F(PerUserDelivery, WithoutTheOptionTheFirstRecipientsUserJudgesTheWholeMessage)
{
    auto milter = start_milter({});
    const std::string id = fresh_id("first");
    send(smtp_port_, id);
    const auto copies = delivered(id);
    EXPECT_EQ(milter->stop(), 0) << milter->log();
    const std::string log = milter->log();
    for (const std::string &user : kUsers)
        expect_verdict(copies, user, kSomeone, log);
    EXPECT_EQ(lines_with(log, " rcpts=3 user=someone ", "message-id=" + id), 1u) << log;
    // One request for the three, not one a user.
    EXPECT_EQ(lines_with(file_text(spamd_log_), "checking message " + id, " for "), 1u) << file_text(spamd_log_);
    EXPECT_EQ(lines_with(file_text(spamd_log_), "checking message " + id, " for someone:"), 1u);
}

} // namespace
} // namespace postfix_testing
