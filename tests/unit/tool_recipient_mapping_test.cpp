// bmicheck --check on USER_BY_RECIPIENT: the form it shows, the map file's
// entries and every one of its mistakes with its line, the warnings at the
// options line that causes them, and the exit of a check whose map the
// plug-in refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "options_review.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using testing_support::TempDir;

// The review's warnings that speak of the mapping, a line each.
std::string mapping_warnings(const bmicheck::OptionsReview &review)
{
    // Findings about other options are dropped by looking for "USER_" in the text, so a row is not
    // disturbed by whatever else the review warns of. With no match the result is empty, which is
    // how a row says it wants no warning.
    std::string got;
    for (const bmicheck::Finding &finding : review.warnings)
        if (finding.text.find("USER_") != std::string::npos)
            got += "line " + std::to_string(finding.line) + ": " + finding.text + "\n";
    return got;
}

// The form and the warnings come from one review and are compared whole, so a lost, added or
// reordered line fails the row.
TEST(ToolRecipientMapping, ShowsTheFormTheMapAndEveryMistakeWithItsLine)
{
    TempDir dir;
    // With CRLF line ends and a comment first, the four lines must still read as 3 entries without
    // a mistake: an address, an @domain and *.
    const std::string good = dir.write("good", "# users\r\nalice@x.org alice\r\n@x.org corp\r\n* all\r\n");
    const std::string bad = dir.write("bad", "a@x.org a\n"     // 1
                                             "b@x.org\n"       // 2
                                             "c c\n"           // 3
                                             "A@X.org again\n" // 4
                                             "d@x.org d e\n"); // 5
    // Opening a FIFO to read blocks until a writer comes, and none does here. The check has to
    // find out what kind of file it is without waiting on it.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string options; // after HOST
        std::string want_shown;
        std::string want_warnings;
    } cases[] = {
        {"no mapping", "", "Recipient users: USERNAME for every recipient\n", ""},
        {"a form without a map", "USER_BY_RECIPIENT=local_part\n",
         "Recipient users: each recipient's local part (USER_BY_RECIPIENT=local_part)\n", ""},
        {"a map file that is not read", "USER_BY_RECIPIENT=domain\nUSER_MAP_FILE=" + bad + "\n",
         "Recipient users: each recipient's domain (USER_BY_RECIPIENT=domain)\n",
         "line 3: USER_MAP_FILE is set, but USER_BY_RECIPIENT is not map: the file is not read\n"},
        {"a form the plug-in does not know", "USER_BY_RECIPIENT=mapped\n",
         "Recipient users: none: USER_BY_RECIPIENT=mapped is no form the plug-in knows\n",
         "line 2: USER_BY_RECIPIENT=mapped is none of address, local_part, domain and map: the plug-in will not "
         "start\n"},
        {"map without a file", "USER_BY_RECIPIENT=map\n",
         "Recipient users: none: USER_BY_RECIPIENT=map, but USER_MAP_FILE is not set\n",
         "line 2: USER_BY_RECIPIENT=map needs USER_MAP_FILE: the plug-in will not start\n"},
        {"a good map", "USER_BY_RECIPIENT=map\nUSER_MAP_FILE=" + good + "\n",
         "Recipient users: what the map " + good + " names (USER_BY_RECIPIENT=map): 3 entries\n", ""},
        {"a map with mistakes", "USER_MAP_FILE=" + bad + "\nUSER_BY_RECIPIENT=map\n",
         "Recipient users: what the map " + bad +
             " names (USER_BY_RECIPIENT=map): 2 entries, 4 mistakes:\n"
             "  map line 2: a key without a user\n"
             "  map line 3: the key is neither an address, an @domain nor *\n"
             "  map line 4: the key is already on line 1\n"
             "  map line 5: more than a key and a user\n",
         "line 2: USER_MAP_FILE " + bad + " has 4 mistakes (listed above): the plug-in will not start\n"},
        {"a map that is missing", "USER_BY_RECIPIENT=map\nUSER_MAP_FILE=" + dir.path() + "/none\n",
         "Recipient users: what the map " + dir.path() +
             "/none names (USER_BY_RECIPIENT=map): it cannot be opened: No such file or directory\n",
         "line 3: USER_MAP_FILE " + dir.path() +
             "/none cannot be opened: No such file or directory: the plug-in will not start\n"},
        {"a FIFO, which must not hold the check", "USER_BY_RECIPIENT=map\nUSER_MAP_FILE=" + fifo + "\n",
         "Recipient users: what the map " + fifo + " names (USER_BY_RECIPIENT=map): it is not a regular file\n",
         "line 3: USER_MAP_FILE " + fifo + " is not a regular file: the plug-in will not start\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const hostkit::OptionsFile file =
            hostkit::read_options_file(dir.write("review.options", "HOST=127.0.0.1\n" + c.options));
        const bmicheck::OptionsReview review = bmicheck::review_options(file);
        EXPECT_EQ(bmicheck::format_recipient_mapping(review.recipients), c.want_shown);
        EXPECT_EQ(mapping_warnings(review), c.want_warnings);
    }
}

TEST(ToolRecipientMapping, ACheckWhoseMapThePluginRefusesEndsAsARefusedOptionsFile)
{
    TempDir dir;
    const std::string map = dir.write("users", "a@x.org a\nb@x.org\n* z\n* y\n");
    const std::string options =
        dir.write("sa.options", "HOST=127.0.0.1\nPORT=7\nUSER_BY_RECIPIENT=map\nUSER_MAP_FILE=" + map + "\n");
    const tool_testing::ToolRun run = tool_testing::run_bmicheck({"--options", options, "--check"});
    EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
    // Both mistakes are sought as one string, so they must stand on neighbouring lines in map
    // order with nothing between them.
    EXPECT_NE(run.out.find("  map line 2: a key without a user\n  map line 4: the key is already on line 3\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(
        run.out.find("bmiInitSystem failed with code 22: Line 2 of USER_MAP_FILE " + map + ": a key without a user"),
        std::string::npos)
        << run.out;
}

} // namespace
