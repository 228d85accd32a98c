// users_test.cpp - preferences per recipient against the real spamd of the
// spamd_users fixture, which reads a user_prefs file for each user: one
// message to four users through bmicheck with USER_BY_RECIPIENT=local_part
// gets four verdicts that differ exactly as the four preferences say.
#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <sstream>
#include <string>

#include "test_support.h"
#include "tool_runner.h"

namespace {

using testing_support::peer_value;
using testing_support::TempDir;

// The verdict block bmicheck prints for one user.
struct Verdict {
    std::string line;
    std::string recipients;
    // Both numbers stay 0 when the verdict line is missing or has another form, so a check against
    // 5.0 or 50.0 then fails and prints the line.
    double score = 0;
    double required = 0;
};

// "Spam-Test: False ; -0.0 / 50.0": the score and the threshold.
void read_scores(Verdict &v)
{
    // In "Spam-Test: False ; -0.0 / 50.0" the semicolon mark is found at 16 and the slash mark at
    // 23. The score starts at 16 + 3 = 19 and is 23 - 16 - 3 = 4 characters long, "-0.0"; the
    // threshold starts at 26.
    const std::size_t semicolon = v.line.find(" ; ");
    const std::size_t slash = v.line.find(" / ");
    if (semicolon == std::string::npos || slash == std::string::npos)
        return;
    const std::string score = v.line.substr(semicolon + 3, slash - semicolon - 3);
    const std::string required = v.line.substr(slash + 3);
    // std::from_chars takes a minus sign but no leading blank, which is why both marks are
    // searched with their blanks and skipped whole. It ignores the locale, so the point is read as
    // the decimal point everywhere.
    std::from_chars(score.data(), score.data() + score.size(), v.score);
    std::from_chars(required.data(), required.data() + required.size(), v.required);
}

// Walks the output once: a user line opens a block, and the verdict and recipients lines after it
// go to that user, in whatever order they come. Lines before the first user and lines with other
// labels are skipped.
std::map<std::string, Verdict> verdicts_by_user(const std::string &out)
{
    std::map<std::string, Verdict> by_user;
    std::istringstream lines(out);
    std::string line;
    // Points into the map. It stays valid while more users are added, because std::map does not
    // move its elements on insertion.
    Verdict *current = nullptr;
    while (std::getline(lines, line)) {
        // rfind with position 0 matches only at the start of the line. Each of the three labels is
        // padded to 17 characters with its indent, such as 4 + 4 + 9 for user, so substr(17) is
        // the bare value.
        if (line.rfind("    user         ", 0) == 0)
            current = &by_user[line.substr(17)];
        else if (current != nullptr && line.rfind("    verdict      ", 0) == 0)
            current->line = line.substr(17);
        else if (current != nullptr && line.rfind("    recipients   ", 0) == 0)
            current->recipients = line.substr(17);
    }
    // Done after the loop, when every block has its verdict line; the reference is needed to write
    // the numbers into the map.
    for (auto &[user, verdict] : by_user)
        read_scores(verdict);
    return by_user;
}

TEST(SpamdUsers, EachRecipientIsJudgedWithItsOwnUsersPreferences)
{
    const std::string port = peer_value("spamd_users", "PORT");
    ASSERT_FALSE(port.empty()) << "the spamd_users peer is not running";
    TempDir dir;
    const std::string options = dir.write("users.options", "HOST=127.0.0.1\nPORT=" + port +
                                                               "\nTIMEOUT=60\nUSER_BY_RECIPIENT=local_part\nMODE=1\n");
    // All recipients get the same message in one run, so a difference between two verdicts can
    // only come from the user each was judged as.
    const std::string message = dir.write("notes.eml", "From: Sam Sender <sender@users.example>\n"
                                                       "To: team@users.example\n"
                                                       "Subject: meeting notes\n"
                                                       "Date: Tue, 22 Dec 2026 10:00:00 +0000\n"
                                                       "Message-ID: <notes1@users.example>\n\n"
                                                       "Hello,\n\nthe notes of today's meeting are in the usual "
                                                       "folder.\n\nSam\n");

    const tool_testing::ToolRun run =
        tool_testing::run_bmicheck({"--options", options, "--from", "sender@users.example", "--to",
                                    "Alice@users.example", "--to", "bob@users.example", "--to", "carol@users.example",
                                    "--to", "dave@users.example", "--to", "<alice@other.example>", message});
    ASSERT_FALSE(run.timed_out);
    // One spam verdict is enough for exit status 1, although the other three users get ham.
    EXPECT_EQ(run.exit_status, 1) << "bob's verdict is spam\n" << run.out << run.err;
    const std::map<std::string, Verdict> got = verdicts_by_user(run.out);
    // Fatal, because the at() calls below throw for a user that is missing.
    ASSERT_EQ(got.size(), 4u) << run.out;
    // The first user line of all has to be alice's, as her address is the first one given.
    EXPECT_EQ(run.out.find("    user         alice"), run.out.find("    user ")) << "groups in recipient order";

    const Verdict &alice = got.at("alice");
    const Verdict &bob = got.at("bob");
    const Verdict &carol = got.at("carol");
    const Verdict &dave = got.at("dave");
    // dave has no preferences: the site's rules alone, and a plain note
    // is ham by them.
    EXPECT_EQ(dave.line.rfind("Spam-Test: False ; ", 0), 0u) << dave.line;
    EXPECT_EQ(dave.required, 5.0) << dave.line;
    // alice's own threshold, the same score; both of her addresses are hers.
    EXPECT_EQ(alice.line.rfind("Spam-Test: False ; ", 0), 0u) << alice.line;
    EXPECT_EQ(alice.required, 50.0) << alice.line;
    // Compared exactly: both numbers are read from printed text, and alice's preferences change
    // the threshold, not the score.
    EXPECT_EQ(alice.score, dave.score);
    // The later recipient of a user is listed first, and each is shown as it was given, with its
    // case and brackets, though the user is the plain alice.
    EXPECT_EQ(alice.recipients, "<alice@other.example>, Alice@users.example");
    // bob blocks the sender (USER_IN_BLACKLIST, 100 points), carol lets
    // it through (USER_IN_WHITELIST, -100 points).
    EXPECT_EQ(bob.line.rfind("Spam-Test: True ; ", 0), 0u) << bob.line;
    // Sums of decimal fractions are not exact in binary, so a small tolerance is needed; 0.05 is
    // still less than one step of the printed tenths.
    EXPECT_NEAR(bob.score, dave.score + 100, 0.05) << bob.line;
    EXPECT_EQ(carol.line.rfind("Spam-Test: False ; ", 0), 0u) << carol.line;
    EXPECT_NEAR(carol.score, dave.score - 100, 0.05) << carol.line;
    // The same threshold as dave's, so bob's spam and carol's ham come from their scores alone.
    EXPECT_EQ(bob.required, 5.0);
    EXPECT_EQ(carol.required, 5.0);
    EXPECT_EQ(bob.recipients, "bob@users.example");
}

} // namespace

// The map file names the users: an address of its own, a domain, and the
// default for every other recipient; a recipient the map sends nowhere
// would take USERNAME, which is dave here.
TEST(SpamdUsers, AMapFileNamesTheUserOfEachRecipient)
{
    const std::string port = peer_value("spamd_users", "PORT");
    ASSERT_FALSE(port.empty()) << "the spamd_users peer is not running";
    TempDir dir;
    const std::string map = dir.write("users.map", "# who reads what\n"
                                                   "boss@corp.example   alice\n"
                                                   "@sales.example      bob\n"
                                                   "*                   carol\n");
    // USERNAME=dave is there to be noticed: if a recipient slipped past the map, dave would show
    // up as a user of his own or in place of an expected one.
    const std::string options = dir.write(
        "users.options", "HOST=127.0.0.1\nPORT=" + port +
                             "\nTIMEOUT=60\nUSERNAME=dave\nUSER_BY_RECIPIENT=map\nUSER_MAP_FILE=" + map + "\nMODE=1\n");
    const std::string message = dir.write("notes.eml", "From: Sam Sender <sender@users.example>\n"
                                                       "To: team@corp.example\n"
                                                       "Subject: meeting notes\n"
                                                       "Date: Tue, 22 Dec 2026 10:00:00 +0000\n"
                                                       "Message-ID: <notes2@users.example>\n\n"
                                                       "Hello,\n\nthe notes of today's meeting are in the usual "
                                                       "folder.\n\nSam\n");

    const tool_testing::ToolRun run = tool_testing::run_bmicheck(
        {"--options", options, "--from", "sender@users.example", "--to", "BOSS@corp.example", "--to",
         "ann@sales.example", "--to", "joe@sales.example", "--to", "someone@elsewhere.example", message});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1) << "bob's verdict is spam\n" << run.out << run.err;
    const std::map<std::string, Verdict> got = verdicts_by_user(run.out);
    ASSERT_EQ(got.size(), 3u) << run.out;
    EXPECT_EQ(got.at("alice").recipients, "BOSS@corp.example");
    // 50.0 is the threshold from alice's preferences, so this shows that the name from the map was
    // used for judging and not just printed.
    EXPECT_EQ(got.at("alice").required, 50.0) << got.at("alice").line;
    // Two addresses that share only a domain entry end up in one group, again with the later one
    // first.
    EXPECT_EQ(got.at("bob").recipients, "joe@sales.example, ann@sales.example");
    EXPECT_EQ(got.at("bob").line.rfind("Spam-Test: True ; ", 0), 0u) << got.at("bob").line;
    EXPECT_EQ(got.at("carol").recipients, "someone@elsewhere.example");
    // carol's ham beside bob's spam for the same message shows that the star entry leads to her
    // preferences.
    EXPECT_EQ(got.at("carol").line.rfind("Spam-Test: False ; ", 0), 0u) << got.at("carol").line;
}
