// The host kit's options file: each key answered through its row of the
// settings table, as the plug-in reads it.
#include <gtest/gtest.h>

#include <string>

#include "options_file.h"
#include "test_support.h"

namespace {

// Writes small option texts to a temporary file, reads them back with read_options_file and
// compares the typed answers for a few keys. The second test makes the opening fail, by a missing
// file and by an overlong path, and checks the reason given in open_error. For the missing file it
// also checks that lookups still answer the defaults.
TEST(HostkitOptionsFile, AKeyIsReadAsThePluginReadsItWithItsRowsDefault)
{
    struct Case {
        const char *name;
        std::string file;
        std::string host;         // text("HOST")
        // A line "FIELD=" counts as a value and gives an empty text, not the default "Spam-Test".
        std::string field;        // text("FIELD")
        // Falls back to TIMEOUT when not set, so TIMEOUT=20 alone gives 20, and 3600 when neither
        // is there.
        int32_t connect_timeout;  // number("CONNECT_TIMEOUT")
        // Any number but 0 reads as 1, so -7 gives 1, while "yes" is no number and leaves 0.
        int32_t tls;              // in_effect("TLS")
        // A negative number is raised to 0, but one that does not parse gives the default 30.
        int32_t host_retry;       // in_effect("HOST_RETRY")
        // FIELD with ": " added, or empty when FIELD is empty.
        std::string field_prefix; // the verdict prefix made from FIELD
    };
    const Case cases[] = {
        {"every key absent takes its row's default", "", "", "Spam-Test", 3600, 0, 30, "Spam-Test: "},
        {"set values, keys in any case", "host=[::1]\nField=X-Spam\nconnect_timeout=5\ntls=1\nHOST_RETRY=9\n", "[::1]",
         "X-Spam", 5, 1, 9, "X-Spam: "},
        {"CONNECT_TIMEOUT's default is TIMEOUT's value", "TIMEOUT=20\n", "", "Spam-Test", 20, 0, 30, "Spam-Test: "},
        {"a flag is 0 or 1 and HOST_RETRY no less than 0", "TLS=-7\nHOST_RETRY=-3\n", "", "Spam-Test", 3600, 1, 0,
         "Spam-Test: "},
        {"a number that does not parse leaves the default", "CONNECT_TIMEOUT=5s\nTLS=yes\nHOST_RETRY=x\n", "",
         "Spam-Test", 3600, 0, 30, "Spam-Test: "},
        {"the last line wins", "HOST=a\nHOST=b\nFIELD=\n", "b", "", 3600, 0, 30, ""},
    };
    testing_support::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes the same file name, so each must replace the last one's text or its
        // keys would leak into the next case.
        const hostkit::OptionsFile file = hostkit::read_options_file(dir.write("kit.options", c.file));
        // Stops here because an unopened file answers defaults, which the first case would take
        // for a pass.
        ASSERT_TRUE(file.open_error.empty()) << file.open_error;
        EXPECT_EQ(file.text("HOST"), c.host);
        // Works as long as no case sets HOST to an empty text.
        EXPECT_EQ(file.is_set("HOST"), !c.host.empty());
        EXPECT_EQ(file.text("FIELD"), c.field);
        EXPECT_EQ(file.number("CONNECT_TIMEOUT"), c.connect_timeout);
        EXPECT_EQ(file.in_effect("TLS"), c.tls);
        EXPECT_EQ(file.in_effect("HOST_RETRY"), c.host_retry);
        EXPECT_EQ(file.field_prefix, c.field_prefix);
    }
}

TEST(HostkitOptionsFile, AFileThatCannotBeOpenedSaysWhyAndAnswersDefaults)
{
    testing_support::TempDir dir;
    const hostkit::OptionsFile missing = hostkit::read_options_file(dir.path() + "/absent.options");
    EXPECT_EQ(missing.open_error, "No such file or directory");
    EXPECT_FALSE(missing.is_set("HOST"));
    EXPECT_EQ(missing.number("PORT"), 783);
    EXPECT_EQ(missing.text("FIELD"), "Spam-Test");

    // One character past the limit, the shortest path that must be refused.
    const hostkit::OptionsFile long_path = hostkit::read_options_file(std::string(VSTRING_MAX + 1, 'x'));
    EXPECT_EQ(long_path.open_error, "the path is longer than " + std::to_string(VSTRING_MAX) + " characters");
}

} // namespace
