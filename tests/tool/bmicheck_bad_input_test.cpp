// bmicheck given things that are wrong: options files, plug-ins and
// message files.  Each gets a clear message and its documented status,
// never a crash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tool_fixture.h"

namespace tool_testing {
namespace {

using ToolBadInput = ToolTest;

// Cuts the built plug-in's path at its last slash, so "/build/lib/plugin.so" gives "/build/lib"
// with no slash at the end; the caller adds its own. MTACLI_PLUGIN_PATH must hold a directory
// part: without a slash, rfind returns npos and the whole string comes back.
std::string library_dir()
{
    std::string plugin = MTACLI_PLUGIN_PATH;
    return plugin.substr(0, plugin.rfind('/'));
}

// Runs the tool once per table row and compares its exit status and fragments of its two output
// streams. Apart from the rows about the options file itself, the rows pass the fixture's working
// options_, so the one mistake named in the row is what decides the result.
TEST_F(ToolBadInput, EachMistakeGetsAClearMessageAndItsStatus)
{
    std::string ham = dir_.write("ham.eml", ham_message(1));
    std::string empty = dir_.write("empty.eml", "");
    std::string blank = dir_.write("blank.eml", "\n\n");
    // The length must be given, because a string built from the bare literal would end at the
    // first NUL. The literal holds 11 bytes and its own terminating NUL makes the twelfth. It is
    // split after \x7f because the E that follows is a hex digit and would be read as part of the
    // escape.
    std::string binary = dir_.write("binary.eml", std::string("\x7f"
                                                              "ELF\x02\x01\x01\0\0\0\0",
                                                              12));
    std::string no_host = dir_.write("nohost.options", "PORT=" + port_ + "\n");
    // A DNS label holds at most 63 characters, so a first label of 70 can never resolve, whatever
    // name server the test machine uses.
    std::string unresolvable =
        dir_.write("unresolvable.options", "HOST=" + std::string(70, 'x') + ".example\n"); // refused before any query
    // A directory stands in for a file that cannot be read and, in the --log rows, for one that
    // cannot be opened. Unlike a file without permissions, it also fails when the tests run as
    // root.
    std::string options_dir = dir_.path() + "/options.d";
    ASSERT_EQ(mkdir(options_dir.c_str(), 0700), 0);
    // A real shared library that loads but has none of the bmi calls, so the run gets past loading
    // and fails at the look-up of the calls. It is expected in the same directory as the plug-in.
    std::string mtahost = library_dir() + "/libmtahost.so";
    // 301 characters with the slash, past the 257 that the expected message names.
    std::string long_path = "/" + std::string(300, 'x');

    // The status is compared in every row, the two fragments only where they are not empty.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int want_status;
        std::string want_out; // fragment of stdout (empty: not checked)
        std::string want_err; // fragment of stderr (empty: not checked)
    };
    // Status 2 is wanted where the command line, the options file, the plug-in or the log file is
    // unusable, and 3 where a message could not be checked. A HOST that does not resolve belongs
    // to the second group, a missing HOST to the first. One bad message is enough for 3: the row
    // with an empty and a good file still wants the good one's verdict and a count of 1 ham and 1
    // failed.
    const Case cases[] = {
        {"an options file that does not exist",
         {"--options", dir_.path() + "/none.options", ham},
         2,
         "",
         "cannot read the options file " + dir_.path() + "/none.options: No such file or directory"},
        {"an options file that cannot be read (a directory)",
         {"--options", options_dir, ham},
         2,
         "",
         "cannot read the options file " + options_dir},
        {"an options path longer than the plug-in can open",
         {"--options", long_path, ham},
         2,
         "",
         "cannot read the options file " + long_path + ": the path is longer than 257 characters"},
        {"an options file without HOST stops the start",
         {"--options", no_host, ham},
         2,
         "",
         "bmiInitSystem failed with code 22: No host specified in SpamAssassin option file"},
        {"a HOST that does not resolve stops the start, and nothing can be checked",
         {"--options", unresolvable, ham},
         3,
         "",
         "bmiInitSystem failed with code 2: Cannot find address for SpamAssassin socks host"},
        {"a plug-in path that is a text file",
         {"--options", options_, "--plugin", "/etc/hostname", ham},
         2,
         "",
         "cannot load the plug-in /etc/hostname: "},
        {"a plug-in path that does not exist",
         {"--options", options_, "--plugin", dir_.path() + "/none.so", ham},
         2,
         "",
         "cannot load the plug-in " + dir_.path() + "/none.so"},
        {"a library without the bmi calls names what is missing",
         {"--options", options_, "--plugin", mtahost, ham},
         2,
         "",
         mtahost + " is not a plug-in of the bmi interface: it lacks 23 calls: bmiInitSystem, bmiFreeSystem"},
        {"a message file that does not exist",
         {"--options", options_, dir_.path() + "/gone.eml"},
         3,
         dir_.path() + "/gone.eml: failed: cannot open: No such file or directory\n",
         "1 failed"},
        {"an empty message file", {"--options", options_, empty}, 3, empty + ": failed: is empty\n", ""},
        {"a message file of blank lines",
         {"--options", options_, blank},
         3,
         blank + ": failed: holds only blank lines\n",
         ""},
        {"a binary file", {"--options", options_, binary}, 3, binary + ": failed: looks binary", ""},
        {"good messages still run beside bad ones",
         {"--options", options_, empty, ham},
         3,
         ham + ": ham\n",
         "2 messages: 0 spam, 1 ham, 1 failed"},
        {"an unknown option", {"--options", options_, "--jobz", "2", ham}, 2, "", "unknown option --jobz"},
        {"no message at all", {"--options", options_}, 2, "", "no message to check"},
        {"a --log file that cannot be opened",
         {"--options", options_, "--log", options_dir, ham},
         2,
         "",
         "cannot open the log file " + options_dir},
        {"--check with a --log file that cannot be opened",
         {"--options", options_, "--check", "--log", options_dir},
         2,
         "",
         "cannot open the log file " + options_dir},
        {"a plug-in older than bmiTellMessage still checks",
         {"--options", options_, "--plugin", MTACLI_PLUGIN_WITHOUT_TELL_PATH, ham},
         0,
         ham + ": ham\n",
         ""},
        {"... but cannot learn, and says so before any message",
         {"--options", options_, "--plugin", MTACLI_PLUGIN_WITHOUT_TELL_PATH, "--learn", "spam", ham},
         2,
         "",
         "bmicheck: the plug-in " MTACLI_PLUGIN_WITHOUT_TELL_PATH
         " cannot learn: it has no bmiTellMessage call (it is older than this bmicheck)"},
        {"--check with a plug-in that does not load",
         {"--options", options_, "--check", "--plugin", "/etc/hostname"},
         2,
         "The plug-in cannot be used: cannot load the plug-in /etc/hostname: ",
         ""},
    };
    for (const Case &c : cases) {
        // All rows share the expectations below, so only this name tells which row failed.
        SCOPED_TRACE(c.name);
        ToolRun run = run_bmicheck(c.args);
        expect_clean_end(run);
        EXPECT_EQ(run.exit_status, c.want_status) << "stdout:\n" << run.out << "stderr:\n" << run.err;
        // An empty want_out says nothing about stdout; it does not demand that nothing was
        // printed.
        if (!c.want_out.empty()) {
            EXPECT_NE(run.out.find(c.want_out), std::string::npos) << "stdout:\n" << run.out << "want:\n" << c.want_out;
        }
        if (!c.want_err.empty()) {
            EXPECT_NE(run.err.find(c.want_err), std::string::npos) << "stderr:\n" << run.err << "want:\n" << c.want_err;
        }
    }
}

// The fragments are the starts of the status lines with their two-space indent, so the text after
// them may change freely, but the numbers and the first words may not.
TEST_F(ToolBadInput, HelpListsTheExitStatuses)
{
    ToolRun run = run_bmicheck({"--help"});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 0);
    for (const char *line : {"  0  every message", "  1  at least one message is spam", "  2  usage error",
                             "  3  at least one message could not be checked"})
        EXPECT_NE(run.out.find(line), std::string::npos) << "missing: " << line << "\n" << run.out;
}

TEST_F(ToolBadInput, TheDebugLogGoesToTheLogFile)
{
    // The fixture's options file does not set DEBUG, so this test writes its own with the same
    // daemon.
    std::string options = dir_.write("debug.options", "HOST=127.0.0.1\nPORT=" + port_ + "\nDEBUG=1\n");
    std::string ham = dir_.write("ham.eml", ham_message(1));
    std::string log = dir_.path() + "/debug.log";
    ToolRun run = run_bmicheck({"--options", options, "--log", log, ham});
    expect_clean_end(run);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // Reads the log back through cat. If the tool wrote no log, cat prints nothing on stdout and
    // both searches below fail.
    ToolRun cat = run_program("/bin/cat", {log});
    EXPECT_NE(cat.out.find("SpamAssassin callout debugging enabled; config " + options), std::string::npos) << cat.out;
    // The ham message must have gone through a whole exchange for this line to appear, so the log
    // covers the check and not just the start.
    EXPECT_NE(cat.out.find("Verdict line: Spam-Test: False"), std::string::npos) << cat.out;
    // Only the summary is left on stderr.
    EXPECT_EQ(run.err.find("Verdict line"), std::string::npos) << run.err;
}

} // namespace
} // namespace tool_testing
