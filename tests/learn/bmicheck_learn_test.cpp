// bmicheck_learn_test.cpp - bmicheck --learn as a user runs it, against
// the learning spamd of the spamd_learn fixture and the plain spamd of the
// spamd fixture (no --allow-tell): a Maildir folder and an mbox file
// learnt for a user, the summary and the Bayes counts agreeing, a
// Message-ID sent once, and a daemon that refuses saying so with nothing
// counted as learnt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_runner.h"

namespace {

using testing_support::peer_value;
using testing_support::TempDir;
using tool_testing::occurrences;
using tool_testing::run_bmicheck;

// nspam and nham of the user's database, "0 0" before its first message.
std::string bayes_counts(const std::string &user)
{
    // In a `--dump magic` line such as "0.000 0 3 0 non-token data: nspam" the name is field 7 and
    // its count field 3. awk prints from END, and %d turns an unset variable into 0, so a user
    // with no database, whose sa-learn prints no such line, still gives "0 0". The user name
    // stands between single quotes in the shell command and so must not contain one.
    const std::string command = "sa-learn --dbpath '" + peer_value("spamd_learn", "USERS") + "/" + user +
                                "/bayes' --dump magic 2>/dev/null | awk '$7 == \"nspam\" {s = $3} $7 == \"nham\" {h "
                                "= $3} END {printf \"%d %d\", s, h}'";
    std::string out;
    // If the pipe cannot be opened the result is empty, which equals none of the counts the tests
    // expect, so the comparison fails instead of passing as "0 0".
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        pclose(pipe);
    }
    return out;
}

// The suffix is made once per process from the pid and the clock. Two calls with the same word
// therefore give the same id, which the repeated s1 below relies on, while another run gives
// different ones.
std::string unique(const std::string &what)
{
    static const std::string run =
        std::to_string(getpid()) + "." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    return what + "." + run;
}

// The id goes into the Message-ID and the body, the words into the subject and the body. Two
// messages of one id but different words thus differ in text and still share their Message-ID.
std::string message(const std::string &id, const std::string &words)
{
    return "From: someone@example.org\nSubject: " + words + "\nMessage-ID: <" + id + "@example.org>\n\n" + words + " " +
           id + "\n";
}

// `more` is appended as it stands after the TIMEOUT line, so it has to consist of whole lines,
// each with its own newline.
std::string options_file(const TempDir &dir, const std::string &port, const std::string &more = "")
{
    return dir.write("spamassassin.options", "HOST=127.0.0.1\nPORT=" + port + "\nTIMEOUT=60\n" + more);
}

// The runs build on one another: learn spam, learn ham, repeat the ham, forget both. Each expected
// count assumes the database state the run before it left, so the order cannot be changed.
TEST(BmicheckLearn, LearnsAMaildirAndAnMboxForAUserAndCountsWhatSpamdDid)
{
    const std::string port = peer_value("spamd_learn", "A_PORT");
    ASSERT_FALSE(port.empty()) << "the spamd_learn peer is not running";
    TempDir dir;
    const std::string options = options_file(dir, port);
    // The path goes to the shell without quotes, so the temporary directory's name must hold no
    // spaces. `tmp` stays empty; it completes the three directories a Maildir has.
    ASSERT_EQ(std::system(("mkdir -p " + dir.path() + "/Maildir/cur " + dir.path() + "/Maildir/new " + dir.path() +
                           "/Maildir/tmp")
                              .c_str()),
              0);
    dir.write("Maildir/new/1", message(unique("s1"), "cheap pills lottery"));
    dir.write("Maildir/new/2", message(unique("s2"), "cheap pills lottery"));
    // ":2,S" is the Maildir suffix of a message that has been seen; such files must be found under
    // `cur` by their full name.
    dir.write("Maildir/cur/3:2,S", message(unique("s3"), "cheap pills lottery"));
    // The same Message-ID as the first: sent once.
    dir.write("Maildir/cur/4:2,S", message(unique("s1"), "another copy"));
    // A line starting with "From " opens a message in an mbox. message() ends in one newline, so
    // the "\n" before the second "From " makes the blank line that separates the two.
    const std::string mbox =
        dir.write("ham.mbox", "From a Mon Jan  1 00:00:00 2027\n" + message(unique("h1"), "meeting notes") +
                                  "\nFrom b Mon Jan  1 00:00:00 2027\n" + message(unique("h2"), "meeting notes"));
    const std::string user = "tool-learner";
    // The later counts are compared as absolute numbers, not as differences, so this user must
    // start with nothing learnt.
    EXPECT_EQ(bayes_counts(user), "0 0");

    // Four files hold three Message-IDs: s1 twice, s2 and s3. Even with -j 3 the copy in `cur`
    // must be the one reported as known, and new/1 the one named as sent.
    tool_testing::ToolRun spam =
        run_bmicheck({"-o", options, "--learn", "spam", "--user", user, "-j", "3", dir.path() + "/Maildir"});
    EXPECT_EQ(spam.exit_status, 0) << spam.out << spam.err;
    EXPECT_EQ(occurrences(spam.out, ": learned\n"), 3) << spam.out;
    EXPECT_NE(spam.out.find("4:2,S: already known (the Message-ID of " + dir.path() + "/Maildir/new/1, sent once)"),
              std::string::npos)
        << spam.out;
    EXPECT_NE(spam.err.find("4 messages: 3 learned, 1 already known, 0 failed"), std::string::npos) << spam.err;

    tool_testing::ToolRun ham = run_bmicheck({"-o", options, "--learn", "ham", "--user", user, mbox});
    EXPECT_EQ(ham.exit_status, 0) << ham.out << ham.err;
    EXPECT_NE(ham.err.find("2 messages: 2 learned, 0 already known, 0 failed"), std::string::npos) << ham.err;
    // sa-learn's own counts must agree with the summaries: 3 spam, with the copy of s1 not counted
    // twice, and 2 ham.
    EXPECT_EQ(bayes_counts(user), "3 2");

    // Again: spamd knew them all.
    tool_testing::ToolRun again = run_bmicheck({"-o", options, "--learn", "ham", "--user", user, mbox});
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_NE(again.err.find("2 messages: 0 learned, 2 already known, 0 failed"), std::string::npos) << again.err;

    // Four Maildir files and two mbox messages make 6. The copy of s1 is again sent once and
    // counts as already known; the other 5 changed the database and appear under "learned",
    // although they were forgotten.
    tool_testing::ToolRun forget =
        run_bmicheck({"-o", options, "--learn", "forget", "--user", user, dir.path() + "/Maildir", mbox});
    EXPECT_EQ(forget.exit_status, 0) << forget.out << forget.err;
    EXPECT_NE(forget.err.find("6 messages: 5 learned, 1 already known, 0 failed"), std::string::npos) << forget.err;
    EXPECT_EQ(bayes_counts(user), "0 0");
}

// Without --user, the count showing up in the database of the USERNAME user is what proves whose
// name was sent.
TEST(BmicheckLearn, TakesUsernameOfTheOptionsFileWithoutUser)
{
    const std::string port = peer_value("spamd_learn", "B_PORT");
    ASSERT_FALSE(port.empty()) << "the spamd_learn peer is not running";
    TempDir dir;
    const std::string user = "options-file-user";
    const std::string options = options_file(dir, port, "USERNAME=" + user + "\n");
    const std::string file = dir.write("one.eml", message(unique("u1"), "cheap pills lottery"));
    tool_testing::ToolRun run = run_bmicheck({"-o", options, "--learn", "spam", file});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(bayes_counts(user), "1 0");
}

// Both messages must be reported, so the first refusal does not end the run. 4294967295 is -1 read
// as an unsigned 32-bit number, and the exit status is 3 where a run without failures gives 0.
TEST(BmicheckLearn, ADaemonWithoutTellFailsEveryMessageInItsOwnWords)
{
    const std::string port = peer_value("spamd", "PORT");
    ASSERT_FALSE(port.empty()) << "the spamd peer is not running";
    TempDir dir;
    const std::string options = options_file(dir, port);
    const std::string first = dir.write("1.eml", message(unique("n1"), "cheap pills"));
    const std::string second = dir.write("2.eml", message(unique("n2"), "cheap pills"));
    tool_testing::ToolRun run =
        run_bmicheck({"-o", options, "--learn", "spam", "--user", "nobody-learns", first, second});
    EXPECT_EQ(run.exit_status, 3) << run.out << run.err;
    EXPECT_EQ(occurrences(run.out, ": failed: bmiTellMessage returned 4294967295 (-1): SpamAssassin refused the TELL "
                                   "request: SPAMD/1.0 69 Service Unavailable: TELL commands are not enabled, set the "
                                   "--allow-tell switch.\n"),
              2)
        << run.out;
    EXPECT_NE(run.err.find("2 messages: 0 learned, 0 already known, 2 failed"), std::string::npos) << run.err;
}

} // namespace
