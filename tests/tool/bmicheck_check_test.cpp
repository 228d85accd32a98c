// bmicheck --check: the review of an options file and the live test of
// the deployment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_daemon.h" // unused_loopback_port
#include "tool_fixture.h"

namespace tool_testing {
namespace {

using ToolDeploymentCheck = ToolTest;

// Uses the fixture's options file, whose three lines are HOST, PORT and TIMEOUT in that order; the
// line numbers expected below come from there.
TEST_F(ToolDeploymentCheck, AWorkingDeploymentIsSaidToWork)
{
    ToolRun run = run_bmicheck({"--options", options_, "--check"});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("No mistakes found in the options file."), std::string::npos) << run.out;
    // The table shows key, value and origin in padded columns, with text in quotes and numbers
    // without. The spaces are part of the fragment, so a change of column width has to be made
    // here too.
    EXPECT_NE(run.out.find("  HOST                 \"127.0.0.1\"              line 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  TIMEOUT              60                       line 3\n"), std::string::npos) << run.out;
    // FIELD is not in the fixture's file, so its origin is "default" instead of a line number.
    EXPECT_NE(run.out.find("  FIELD                \"Spam-Test\"              default\n"), std::string::npos)
        << run.out;
    // This fragment and the next stop before the measured time, which differs from run to run. The
    // second space after "ham" pads it to the width of "spam".
    EXPECT_NE(run.out.find("  GTUBE test message   spam in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  plain test message   ham  in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("The deployment works"), std::string::npos) << run.out;
}

TEST_F(ToolDeploymentCheck, EveryMistakeIsReportedOnceWithItsLine)
{
    // A real daemon behind a file full of mistakes: the review finds each
    // one, and the deployment still works because none is fatal.
    const std::string secret = "pa55-w0rd-never-shown";
    std::string options = dir_.write("mistakes.options",
                                     "# a comment\n"    // 1
                                     "HOST=localhost\n" // 2
                                     "PORT=" +
                                         port_ +
                                         "\n"                             // 3
                                         "SOCKS_HSOT=proxy.example\n"     // 4
                                         "this line has no equals sign\n" // 5
                                         "TIMEOUT=12abc\n"                // 6
                                         "SOCKS_PORT=70000\n"             // 7
                                         "SOCKS_PASSWORD=" +
                                         secret +
                                         "\n"                         // 8
                                         "MESSAGE_BUFFER_SIZE=4096\n" // 9
                                         "mode=1\n"                   // 10
                                         "MODE=2\n"                   // 11
                                         "=value without key\n"       // 12
                                         "SOCKS_PASWORD=" +
                                         secret + "\n"); // 13
    ToolRun run = run_bmicheck({"--options", options, "--check"});
    expect_clean_end(run);
    // Warnings alone leave the status at 0 as long as the daemon answers.
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;

    struct Case {
        const char *name;
        std::string want;
    };
    const Case cases[] = {
        {"an unknown key, with the key it resembles",
         "  line 4: unknown key \"SOCKS_HSOT\" is ignored (did you mean SOCKS_HOST?)\n"},
        {"a line without '='", "  line 5: no '=' in line, skipped\n"},
        {"an integer that does not parse", "  line 6: TIMEOUT=12abc is not a whole number; the default 3600 applies\n"},
        {"a SOCKS port out of range", "  line 7: SOCKS_PORT=70000 is outside 1..65535\n"},
        {"a password without a user name",
         "  line 8: SOCKS_PASSWORD is set but SOCKS_USERNAME is not: the password is never sent\n"},
        {"a small message buffer", "  line 9: MESSAGE_BUFFER_SIZE=4096 is smaller than a typical message (64 KiB)"},
        {"a key set twice, in any case", "  line 11: MODE is set 2 times (lines 10, 11); line 11 wins\n"},
        {"an empty key", "  line 12: empty key, skipped\n"},
        {"a misspelled password key",
         "  line 13: unknown key \"SOCKS_PASWORD\" is ignored (did you mean SOCKS_PASSWORD?)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counts instead of searching, because a plain search would also pass if a warning were
        // printed twice.
        EXPECT_EQ(occurrences(run.out, c.want), 1) << "want once:\n" << c.want << "\ngot:\n" << run.out;
    }
    EXPECT_NE(run.out.find("9 warnings:\n"), std::string::npos) << run.out;
    // The table admits that a password is set and where, but puts a fixed text in place of its
    // value.
    EXPECT_NE(run.out.find("  SOCKS_PASSWORD       (set, hidden)            line 8\n"), std::string::npos) << run.out;
    // The leading digits of 12abc are not used as 12: the default 3600 applies, and the origin
    // column tells why the file's line had no effect.
    EXPECT_NE(run.out.find("  TIMEOUT              3600                     default (line 6 is not a number)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  MODE                 2                        line 11\n"), std::string::npos) << run.out;
    // Both streams are searched, and this covers the password under the misspelled key as well.
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
}

// Each row is a small options file with one mistake to be named, and no row leads to a working
// deployment: a missing HOST ends in 2, the others in 3.
TEST_F(ToolDeploymentCheck, OutOfRangePortsAndHostsThatDoNotResolveAreNamed)
{
    // The over-long label again, used both bare and in brackets, since the two forms get different
    // messages.
    const std::string unresolvable = std::string(70, 'x') + ".example";
    struct Case {
        const char *name;
        std::string file;
        int want_status;
        std::string want;
    };
    // Port 4464 in the first row is what 16 bits keep of 70000: 70000 - 65536 = 4464. The
    // IN_FLIGHT_WAIT rows point at port 1, where no daemon is expected, so their status 3 comes
    // from the failed probe and not from the warning they look for.
    const Case cases[] = {
        {"a PORT above 65535 says which port is used", "HOST=127.0.0.1\nPORT=70000\n", 3,
         "  line 2: PORT=70000 is outside 1..65535; the plug-in would use port 4464\n"},
        {"a PORT of 0", "HOST=127.0.0.1\nPORT=0\n", 3, "  line 2: PORT=0 is outside 1..65535"},
        {"a HOST that does not resolve stops the start", "HOST=" + unresolvable + "\n", 3,
         "  line 1: HOST=" + unresolvable + " does not resolve to an IPv4 address: the plug-in will not start\n"},
        {"a missing HOST", "PORT=783\n", 2, "  HOST is not set: the plug-in will not start without it\n"},
        {"a HOST in brackets that holds no address", "HOST=[" + unresolvable + "]\n", 3,
         "  line 1: HOST=[" + unresolvable + "] is neither an IPv4 address nor a name that resolves\n"},
        {"IN_FLIGHT_WAIT without MAX_IN_FLIGHT", "HOST=127.0.0.1\nPORT=1\nIN_FLIGHT_WAIT=500\n", 3,
         "  line 3: IN_FLIGHT_WAIT is set but MAX_IN_FLIGHT is not: no message waits\n"},
        {"IN_FLIGHT_WAIT past CONNECT_TIMEOUT",
         "HOST=127.0.0.1\nPORT=1\nMAX_IN_FLIGHT=2\nCONNECT_TIMEOUT=1\nIN_FLIGHT_WAIT=1500\n", 3,
         "  line 5: IN_FLIGHT_WAIT=1500 is longer than CONNECT_TIMEOUT=1: a message waits for a daemon at most "
         "CONNECT_TIMEOUT\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string options = dir_.write("case.options", c.file);
        ToolRun run = run_bmicheck({"--options", options, "--check"});
        expect_clean_end(run);
        EXPECT_EQ(run.exit_status, c.want_status) << run.out << run.err;
        EXPECT_EQ(occurrences(run.out, c.want), 1) << "want once:\n" << c.want << "\ngot:\n" << run.out;
    }
}

// The options file is free of mistakes here, so the status 3 comes from the live test alone.
TEST_F(ToolDeploymentCheck, ADaemonThatDoesNotAnswerFailsTheCheck)
{
    std::string options = dir_.write(
        "closed.options", "HOST=127.0.0.1\nPORT=" + std::to_string(testing_support::unused_loopback_port()) + "\n");
    ToolRun run = run_bmicheck({"--options", options, "--check"});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 3) << run.out << run.err;
    // The connection error is part of the report and is looked for on stdout, not on stderr.
    EXPECT_NE(run.out.find("Error connecting to SpamAssassin server"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("The deployment does not work: the daemon did not answer."), std::string::npos) << run.out;
}

// One daemon of the pool is dead and the other is the fixture's. The check must tell them apart
// and still succeed, because the live one takes over.
TEST_F(ToolDeploymentCheck, EveryDaemonOfAPoolIsReportedOnItsOwn)
{
    const std::string closed = "127.0.0.1:" + std::to_string(testing_support::unused_loopback_port());
    const std::string live = "127.0.0.1:" + port_;
    std::string options =
        dir_.write("pool.options", "HOST=" + closed + ", " + live + "\nTIMEOUT=60\nCONNECT_TIMEOUT=45\n");
    ToolRun run = run_bmicheck({"--options", options, "--check"});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("  line 3: CONNECT_TIMEOUT=45 lets one daemon of the pool that does not answer hold a "
                           "message that long"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Each daemon of the pool on its own:\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  " + closed), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("not reachable after "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Error connecting to SpamAssassin server"), std::string::npos) << run.out;
    // The comma keeps this from matching the closed daemon's "not reachable after ", so it needs a
    // daemon that did answer.
    EXPECT_NE(run.out.find("reachable, GTUBE round trip "), std::string::npos) << run.out;
    // The two probes' figures: the first met the closed daemon and failed
    // over, the second started at the live one in turn.
    EXPECT_NE(run.out.find("Counters of the plug-in after the probes:\n  " + closed +
                           ": 0 clean, 0 spam, 0 failed; 1 connects failed (refused 1, "),
              std::string::npos)
        << run.out;
    // The clean message is the plain probe and the spam is the GTUBE probe, both answered by the
    // live daemon. The counts would differ if the daemons' own tests, reported above, were
    // included.
    EXPECT_NE(run.out.find("  " + live + ": 1 clean, 1 spam, 0 failed; no connect failed; 0 failovers, 0 marks; mean "),
              std::string::npos)
        << run.out;
    // The verdict on the deployment stays good but must mention the daemon that is down.
    EXPECT_NE(run.out.find("though not every daemon of the pool can be reached"), std::string::npos) << run.out;
}

TEST_F(ToolDeploymentCheck, ADeploymentWithAGoodMapShowsItAndStillWorks)
{
    // Three entries, one of each form: a full address, a whole domain and the catch-all. The
    // report below is expected to count 3.
    const std::string map = dir_.write("users", "postmaster@localhost admin\n@localhost local\n* nobody\n");
    const std::string options =
        dir_.write("map.options", "HOST=127.0.0.1\nPORT=" + port_ +
                                      "\nTIMEOUT=60\nUSER_BY_RECIPIENT=map\nUSER_MAP_FILE=" + map + "\n");
    ToolRun run = run_bmicheck({"--options", options, "--check"});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Recipient users: what the map " + map + " names (USER_BY_RECIPIENT=map): 3 entries\n"),
              std::string::npos)
        << run.out;
    // The map and its two keys must not raise a warning of their own.
    EXPECT_NE(run.out.find("No mistakes found in the options file."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("The deployment works"), std::string::npos) << run.out;
}

// Without options there is nothing to review or to probe, so this ends in 2 with the message on
// stderr, unlike a daemon that does not answer, which gives 3 and a report on stdout.
TEST_F(ToolDeploymentCheck, AnUnreadableOptionsFileIsAUsageError)
{
    ToolRun run = run_bmicheck({"--options", dir_.path() + "/none.options", "--check"});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.err.find("cannot read the options file"), std::string::npos) << run.err;
}

} // namespace
} // namespace tool_testing
