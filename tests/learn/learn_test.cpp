// learn_test.cpp - bmiTellMessage against the real SpamAssassin daemon:
// learning spamd (--allow-tell, one Bayes database a user) started by the
// spamd_learn fixture, plain, over TLS and as a pool of two sharing their
// users' databases, and the plain spamd of the spamd fixture, which has
// no --allow-tell.
//
// What a host must see: after N spam and N ham for a user, the user's
// Bayes counts (sa-learn --dump magic) are up by N each and every call
// said it changed the database; the same messages again change nothing
// and say so; forgetting them takes the counts back; a daemon that does
// not take TELL fails every call with its own words and learns nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_system.h"
#include "test_support.h"

namespace {

using testing_support::make_message;
using testing_support::make_system;
using testing_support::MessageHandle;
using testing_support::peer_value;
using testing_support::SystemHandle;

struct BayesCounts {
    long spam = 0;
    long ham = 0;
    bool operator==(const BayesCounts &) const = default;
};

std::ostream &operator<<(std::ostream &out, const BayesCounts &counts)
{
    return out << "nspam " << counts.spam << ", nham " << counts.ham;
}

// The user's counts as sa-learn reads them from the database spamd keeps
// for that user; 0 and 0 before the user's first message.
BayesCounts bayes_counts(const std::string &user)
{
    const std::string command =
        "sa-learn --dbpath '" + peer_value("spamd_learn", "USERS") + "/" + user + "/bayes' --dump magic 2>/dev/null";
    BayesCounts counts;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return counts;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        double probability;
        long spam_count, value, ham_count;
        char name[64];
        if (std::sscanf(line, "%lf %ld %ld %ld non-token data: %63s", &probability, &spam_count, &value, &ham_count,
                        name) != 5)
            continue;
        if (std::string(name) == "nspam")
            counts.spam = value;
        else if (std::string(name) == "nham")
            counts.ham = value;
    }
    pclose(pipe);
    return counts;
}

// A message of its own for each (kind, index) and run: Bayes knows a
// message by its Message-ID, and a run must not find one of an earlier run.
std::string message_text(const std::string &kind, int index)
{
    static const std::string run =
        std::to_string(getpid()) + "." +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    const std::string id = kind + "-" + std::to_string(index) + "." + run;
    std::ostringstream text;
    text << "From: sender" << index << "@example.org\r\n"
         << "To: someone@example.net\r\n"
         << "Subject: " << kind << " number " << index << "\r\n"
         << "Message-ID: <" << id << "@example.org>\r\n"
         << "\r\n"
         << (kind == "spam" ? "Cheap pills and a lottery win, claim your prize now, " : "The meeting notes for ") << id
         << ".\r\n";
    return text.str();
}

struct Told {
    BmiError result = 0;
    BmiBool changed = BMI_FALSE;
    std::string error;
};

Told tell(BmiSystem *system, const std::string &text, BmiTellClass what, const std::string &user)
{
    MessageHandle message = make_message(system);
    const std::size_t split = text.find("\r\n\r\n") + 2;
    bmiAccumulateHeaders(text.data(), static_cast<unsigned>(split), message.get());
    bmiEndHeaders(message.get());
    bmiAccumulateBody(text.data() + split + 2, static_cast<unsigned>(text.size() - split - 2), message.get());
    Told got;
    got.result = bmiTellMessage(message.get(), what, user.c_str(), &got.changed);
    got.error = testing_support::error_text(message.get());
    return got;
}

class LearningSpamd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(peer_value("spamd_learn", "USERS").empty())
            << "the spamd_learn peer is not running: no USERS in " MTACLI_PEER_DIR "/spamd_learn/env";
    }

    static std::vector<std::string> plain(const std::string &host)
    {
        return {"HOST=" + host, "TIMEOUT=60", "CONNECT_TIMEOUT=10"};
    }
    static std::string daemon(const char *name) { return "127.0.0.1:" + peer_value("spamd_learn", name); }

    // Tell `count` messages of `kind` as `what`; each call must succeed
    // and say whether it changed the database as `want_changed`.
    static void tell_all(BmiSystem *system, const std::string &kind, int count, BmiTellClass what,
                         const std::string &user, BmiBool want_changed)
    {
        for (int i = 0; i < count; i++) {
            SCOPED_TRACE(kind + " " + std::to_string(i));
            const Told got = tell(system, message_text(kind, i), what, user);
            ASSERT_EQ(got.result, 0u) << got.error;
            EXPECT_EQ(got.changed, want_changed);
        }
    }
};

constexpr int kEach = 3;

TEST_F(LearningSpamd, LearnsSpamAndHamForTheUserAndForgetsThemAgain)
{
    SystemHandle system = make_system(plain(daemon("A_PORT")));
    ASSERT_TRUE(system);
    const std::string user = "learner";
    const BayesCounts before = bayes_counts(user);

    tell_all(system.get(), "spam", kEach, BMI_TELL_SPAM, user, BMI_TRUE);
    tell_all(system.get(), "ham", kEach, BMI_TELL_HAM, user, BMI_TRUE);
    const BayesCounts learned = bayes_counts(user);
    EXPECT_EQ(learned, (BayesCounts{before.spam + kEach, before.ham + kEach}));

    // Known already: spamd sets nothing, and says so.
    tell_all(system.get(), "spam", kEach, BMI_TELL_SPAM, user, BMI_FALSE);
    EXPECT_EQ(bayes_counts(user), learned);

    // Another user's database is another one.
    EXPECT_EQ(bayes_counts("someone-else"), BayesCounts{});

    tell_all(system.get(), "spam", kEach, BMI_TELL_FORGET, user, BMI_TRUE);
    tell_all(system.get(), "ham", kEach, BMI_TELL_FORGET, user, BMI_TRUE);
    EXPECT_EQ(bayes_counts(user), before);
    // Forgotten already.
    tell_all(system.get(), "ham", 1, BMI_TELL_FORGET, user, BMI_FALSE);
}

TEST_F(LearningSpamd, LearnsOverTls)
{
    SystemHandle system =
        make_system({"HOST=" + daemon("TLS_PORT"), "TIMEOUT=60", "CONNECT_TIMEOUT=10", "TLS=1",
                     "TLS_CA_FILE=" + peer_value("spamd_learn", "PKI") + "/ca.crt", "TLS_SERVER_NAME=localhost"});
    ASSERT_TRUE(system);
    const std::string user = "tls-learner";
    const BayesCounts before = bayes_counts(user);
    tell_all(system.get(), "spam", kEach, BMI_TELL_SPAM, user, BMI_TRUE);
    tell_all(system.get(), "ham", kEach, BMI_TELL_HAM, user, BMI_TRUE);
    EXPECT_EQ(bayes_counts(user), (BayesCounts{before.spam + kEach, before.ham + kEach}));
}

// A pool's daemons share their users' databases here, so every message
// counts once, whichever daemon took it; both took some.
TEST_F(LearningSpamd, LearnsThroughAPoolOfDaemons)
{
    SystemHandle system = make_system(plain(daemon("A_PORT") + "," + daemon("B_PORT")));
    ASSERT_TRUE(system);
    const std::string user = "pool-learner";
    const BayesCounts before = bayes_counts(user);
    tell_all(system.get(), "spam", 2 * kEach, BMI_TELL_SPAM, user, BMI_TRUE);
    EXPECT_EQ(bayes_counts(user), (BayesCounts{before.spam + 2 * kEach, before.ham}));
    for (const char *name : {"a", "b"}) {
        std::ifstream log(std::string(MTACLI_PEER_DIR) + "/spamd_learn/" + name + "/spamd.log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("Tell: Setting local for " + user), std::string::npos) << name << " took none";
    }
}

TEST(SpamdWithoutTell, RefusesEveryTellInItsOwnWordsAndLearnsNothing)
{
    const std::string port = peer_value("spamd", "PORT");
    ASSERT_FALSE(port.empty()) << "the spamd peer is not running";
    SystemHandle system = make_system({"HOST=127.0.0.1", "PORT=" + port, "TIMEOUT=60"});
    ASSERT_TRUE(system);
    for (BmiTellClass what : {BMI_TELL_SPAM, BMI_TELL_HAM, BMI_TELL_FORGET}) {
        SCOPED_TRACE(what);
        const Told got = tell(system.get(), message_text("spam", 0), what, "learner");
        EXPECT_EQ(got.result, BMI_E_EXCHANGE);
        EXPECT_EQ(got.error, "SpamAssassin refused the TELL request: SPAMD/1.0 69 Service Unavailable: TELL "
                             "commands are not enabled, set the --allow-tell switch.");
    }
}

} // namespace
