// bmicheck against the real spamd: verdicts, exit statuses, JSON output,
// parallel batches, mbox files and standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_daemon.h" // unused_loopback_port
#include "tool_fixture.h"

namespace tool_testing {
namespace {

using ToolMessages = ToolTest;

// Runs the tool on message files, an mbox and standard input, mostly against the live spamd, and
// checks both the exit status and the printed records. Messages come from spam_message and
// ham_message, are written to the private directory, and appear in the output under their path,
// which is how a test finds the record it wants. Records go to stdout in input order, while the
// summary goes to stderr. The status covers the whole run: 0 for ham alone, 1 once there is spam,
// 3 once a check has failed.
TEST_F(ToolMessages, ExitStatusSaysSpamHamOrFailed)
{
    std::string ham = dir_.write("ham.eml", ham_message(1));
    std::string spam = dir_.write("spam.eml", spam_message(1));
    // This path is not written, so the last row gets a message that cannot be read.
    std::string missing = dir_.path() + "/missing.eml";
    struct Case {
        const char *name;
        std::vector<std::string> messages;
        int want_status;
    };
    // The statuses rank failed over spam over ham: {ham, spam, ham} gives 1, and {spam, missing}
    // gives 3 although a spam verdict was reached first.
    const Case cases[] = {
        {"a ham message alone gives 0", {ham}, 0},
        {"a spam message gives 1", {spam}, 1},
        {"spam among ham gives 1", {ham, spam, ham}, 1},
        {"a failed check wins over spam", {spam, missing}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--options", options_};
        args.insert(args.end(), c.messages.begin(), c.messages.end());
        ToolRun run = run_bmicheck(args);
        expect_clean_end(run);
        EXPECT_EQ(run.exit_status, c.want_status) << "stdout:\n" << run.out << "stderr:\n" << run.err;
        // The summary is always on stderr and counts every message.
        EXPECT_NE(run.err.find("bmicheck: " + std::to_string(c.messages.size()) + " message"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("latency median"), std::string::npos) << run.err;
    }
}

TEST_F(ToolMessages, TextOutputShowsVerdictDestinationDefaultAndRecipients)
{
    std::string spam = dir_.write("spam.eml", spam_message(1));
    std::string ham = dir_.write("ham.eml", ham_message(1));
    // Repeating --to adds a recipient each time; a is given before b, and the record is expected
    // to list b first.
    ToolRun run = run_bmicheck({"--options", options_, "--to", "a@localhost", "--to", "b@localhost", spam, ham});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 1);
    // The plug-in walks recipients last-added first.
    std::string want_spam = spam + ": spam\n    verdict      Spam-Test: True ; ";
    EXPECT_NE(run.out.find(want_spam), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("    destination  (null)\n    default      no\n    recipients   b@localhost, a@localhost\n"),
              std::string::npos)
        << run.out;
    // The same options file gives spam a "(null)" destination that is not the default, while ham
    // keeps "Default".
    EXPECT_NE(run.out.find(ham + ": ham\n    verdict      Spam-Test: False ; "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("    destination  Default\n    default      yes\n"), std::string::npos) << run.out;
}

TEST_F(ToolMessages, SpamIsReadAfterTheConfiguredFieldUnderEveryMode)
{
    std::string spam = dir_.write("spam.eml", spam_message(1));
    std::string ham = dir_.write("ham.eml", ham_message(1));
    struct Case {
        const char *name;
        std::string settings;
        std::string want_spam; // the spam message's destination and default lines
        std::string want_ham;
    };
    // The rows cover which message gets the verdict line as its destination: spam in modes 1 and
    // 3, both in mode 2, neither in the last row. That row writes no MODE line and so relies on 0
    // being the default. FIELD appears with and without its colon, and both spellings must print
    // "X-Filter:" with exactly one.
    const Case cases[] = {
        {"mode 1 with a field given without its colon", "FIELD=X-Filter\nMODE=1\n",
         "    destination  X-Filter: True ; ", "    destination  Default\n    default      yes\n"},
        {"mode 2 tags everything", "FIELD=X-Filter:\nMODE=2\n", "    destination  X-Filter: True ; ",
         "    destination  X-Filter: False ; "},
        {"mode 3 sends ham to the verdict text", "FIELD=X-Filter\nMODE=3\nVERDICT=inbox\n",
         "    destination  X-Filter: True ; ", "    destination  inbox\n    default      no\n"},
        {"mode 0 sends spam to the verdict text", "FIELD=X-Filter\nVERDICT=junk\n",
         "    destination  junk\n    default      no\n", "    destination  Default\n    default      yes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string options = dir_.write("mode.options", "HOST=127.0.0.1\nPORT=" + port_ + "\n" + c.settings);
        ToolRun run = run_bmicheck({"--options", options, spam, ham});
        expect_clean_end(run);
        EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
        // Spam is passed first, so the start of the ham record cuts the output into a spam half
        // and a ham half. Without the cut, a destination line from one record could satisfy the
        // check meant for the other.
        std::size_t ham_at = run.out.find(ham + ": ham\n");
        // This has to be an ASSERT: with npos, the substr call below would throw
        // std::out_of_range.
        ASSERT_NE(ham_at, std::string::npos) << run.out;
        EXPECT_NE(run.out.find(spam + ": spam\n    verdict      X-Filter: True ; "), std::string::npos) << run.out;
        EXPECT_NE(run.out.substr(0, ham_at).find(c.want_spam), std::string::npos) << run.out;
        EXPECT_NE(run.out.substr(ham_at).find(c.want_ham), std::string::npos) << run.out;
    }
}

TEST_F(ToolMessages, JsonLinesParseAndCarryTheVerdict)
{
    // The quote in the file name has to be escaped in the JSON string, or json.loads rejects the
    // line.
    std::string spam = dir_.write("sp\"am.eml", spam_message(1));
    std::string ham = dir_.write("ham.eml", ham_message(1));
    // A file without content yields a failed record, which also lifts the status of the whole run
    // to 3 despite the spam.
    std::string empty = dir_.write("empty.eml", "");
    ToolRun run = run_bmicheck({"--options", options_, "--json", spam, ham, empty});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 3);
    std::string output = dir_.write("out.jsonl", run.out);
    // One object per line; print the fields a script would use.
    const char *script = "import json, sys\n"
                         "for line in open(sys.argv[1]):\n"
                         "    o = json.loads(line)\n"
                         "    print(o['name'], o['status'], o.get('spam'), o.get('verdict', '')[:16], "
                         "o.get('default'), o.get('error'))\n";
    // run_program uses posix_spawn, which does not search PATH, so env is started by its full path
    // and finds python3.
    ToolRun parsed = run_program("/usr/bin/env", {"python3", "-c", script, output});
    ASSERT_EQ(parsed.exit_status, 0) << parsed.err << "\nthe output was:\n" << run.out;
    // The script cuts the verdict to 16 characters. "Spam-Test: True " keeps its trailing space,
    // and print adds another, hence the two spaces; "Spam-Test: False" is exactly 16 long. The
    // failed record has no verdict, so an empty string leaves two spaces there as well, and absent
    // keys print as None.
    EXPECT_EQ(parsed.out, spam + " spam True Spam-Test: True  False None\n" + ham +
                              " ham False Spam-Test: False True None\n" + empty + " failed None  None is empty\n");
}

TEST_F(ToolMessages, EightJobsGiveTheVerdictsOfOne)
{
    std::vector<std::string> args = {"--options", options_};
    // Even numbers are spam and odd ones ham, so 16 files give the 8 and 8 counted below.
    for (int i = 0; i < 16; i++)
        args.push_back(dir_.write("m" + std::to_string(i) + ".eml", i % 2 == 0 ? spam_message(i) : ham_message(i)));
    // The first run must come before --jobs is inserted. Both runs then name the same files, which
    // lets their stdout be compared byte for byte.
    ToolRun one = run_bmicheck(args);
    args.insert(args.begin(), {"--jobs", "8"});
    ToolRun eight = run_bmicheck(args);
    expect_clean_end(one);
    expect_clean_end(eight);
    EXPECT_EQ(one.exit_status, 1);
    EXPECT_EQ(eight.exit_status, 1);
    EXPECT_EQ(occurrences(one.out, ": spam\n"), 8) << one.out;
    EXPECT_EQ(occurrences(one.out, ": ham\n"), 8) << one.out;
    // Results come in input order whatever the number of threads.
    EXPECT_EQ(eight.out, one.out);
    EXPECT_NE(eight.err.find("16 messages: 8 spam, 8 ham, 0 failed"), std::string::npos) << eight.err;
}

TEST_F(ToolMessages, AnMboxGivesOneVerdictPerMessage)
{
    // The middle message's GTUBE line is quoted as mbox writers quote
    // body lines that start with "From "; it must still be spam.
    std::string mbox = "From ann@localhost Tue Dec 22 10:00:00 2026\n" + ham_message(1) +
                       "\nFrom spammer@localhost Tue Dec 22 10:00:01 2026\n" + spam_message(2) +
                       ">From the desk of a prince\n" + "\nFrom bob@localhost Tue Dec 22 10:00:02 2026\n" +
                       ham_message(3) + "\n";
    std::string path = dir_.write("inbox.mbox", mbox);
    ToolRun run = run_bmicheck({"--options", options_, path});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    // Messages of an mbox are named by the path and "#" with a number that starts at 1.
    EXPECT_NE(run.out.find(path + "#1: ham\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(path + "#2: spam\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(path + "#3: ham\n"), std::string::npos) << run.out;
    // Exactly three records: the ">From the desk of a prince" line inside the second message must
    // not open a fourth.
    EXPECT_EQ(occurrences(run.out, path + "#"), 3) << run.out;
}

TEST_F(ToolMessages, StandardInputIsReadForADash)
{
    // The message text travels through the child's standard input, and the record carries
    // "(stdin)" in place of a path.
    ToolRun run = run_bmicheck({"--options", options_, "-"}, spam_message(1));
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.out.find("(stdin): spam\n"), std::string::npos) << run.out;
}

TEST_F(ToolMessages, ADaemonThatIsNotThereFailsTheCallWithItsText)
{
    std::string options = dir_.write(
        "closed.options", "HOST=127.0.0.1\nPORT=" + std::to_string(testing_support::unused_loopback_port()) + "\n");
    std::string ham = dir_.write("ham.eml", ham_message(1));
    ToolRun run = run_bmicheck({"--options", options, ham});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 3);
    // The fragment stops before the returned code, so its value is left open; the next check wants
    // the daemon's error text at the end of a line.
    EXPECT_NE(run.out.find(ham + ": failed: bmiEndBody returned "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": Error connecting to SpamAssassin server\n"), std::string::npos) << run.out;
}

} // namespace
} // namespace tool_testing
