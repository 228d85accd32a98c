// The host kit's option rows: how one argument is read by its row (both
// value forms, flags, the mistakes and their lines) and how --help lays
// the rows out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "option_rows.h"

namespace {

using hostkit::OptionRow;

// Runs single options through hostkit::read_option against one shared table, kRows, whose parsers
// write into an Options. Each case starts from a fresh Options and checks three results: the
// returned error, the fields flattened into one string by shown, and how many arguments left the
// cursor. The help test lays out the same table at two widths, so a changed row can break both
// tests.
struct Options {
    bool verbose = false;
    std::string file;
    // Not empty at the start, so that --note with an empty text, which prints "note=", differs
    // from a note never touched.
    std::string note = "unset";
    int level = 0;
};

std::string shown(const Options &options)
{
    // The flag prints as 1 or 0, and the expected strings in the cases depend on this exact
    // spelling and order.
    return "verbose=" + std::to_string(options.verbose) + " file=" + options.file + " note=" + options.note +
           " level=" + std::to_string(options.level);
}

// Returns the mistake's line, or an empty string once the level is stored; a refused value returns
// before options is touched.
std::string take_level(Options &options, const hostkit::TakenOption &taken)
{
    if (taken.value != "1" && taken.value != "2")
        return "--level takes 1 or 2, not \"" + taken.value + "\"";
    // The check above leaves one digit, so "2" gives '2' - '0' = 2.
    options.level = taken.value[0] - '0';
    return {};
}

// The --level row has an empty help text, and both expected help layouts leave it out although the
// option can still be read.
const std::vector<OptionRow<Options>> kRows = {
    {"-v", "--verbose", nullptr, hostkit::set_true(&Options::verbose), "say more"},
    {"-f", "--file", "FILE", hostkit::keep_text(&Options::file), "the file\nto read"},
    {"", "--note", "TEXT", hostkit::keep_any_text(&Options::note), "a note, even an empty one"},
    {"", "--level-of-detail", "N", take_level, "1 or 2"},
    {"", "--level", "N", take_level, ""},
};

struct ReadCase {
    const char *name;
    std::vector<std::string> arguments; // the first is the option read
    std::string error;                  // empty: read
    std::string want;                   // the options after it; a mistake leaves them
    // Counts the option itself: --file with its value in the next argument uses 2, --file=a=b only
    // 1.
    std::size_t taken;                  // arguments the option used
};

TEST(HostkitOptionRows, EachArgumentIsReadByItsRow)
{
    const std::vector<ReadCase> cases = {
        {"a bare flag", {"--verbose", "x"}, "", "verbose=1 file= note=unset level=0", 1},
        {"a flag by its short name", {"-v"}, "", "verbose=1 file= note=unset level=0", 1},
        {"a flag with a value", {"--verbose=yes"}, "--verbose takes no value", "verbose=0 file= note=unset level=0", 1},
        {"a value as the next argument", {"--file", "a", "b"}, "", "verbose=0 file=a note=unset level=0", 2},
        {"a value after '='", {"--file=a=b", "c"}, "", "verbose=0 file=a=b note=unset level=0", 1},
        {"a short name is not split at '='",
         {"-f=a"},
         "unknown option -f=a (see --help)",
         "verbose=0 file= note=unset level=0",
         1},
        {"a short name's value as the next argument", {"-f", "a"}, "", "verbose=0 file=a note=unset level=0", 2},
        {"the line ends before the value", {"-f"}, "-f needs a value", "verbose=0 file= note=unset level=0", 1},
        {"an empty text where one is needed",
         {"--file="},
         "--file needs a value that is not empty",
         "verbose=0 file= note=unset level=0",
         1},
        {"an empty text where one may be", {"--note", ""}, "", "verbose=0 file= note= level=0", 2},
        {"a value its parser takes", {"--level", "2"}, "", "verbose=0 file= note=unset level=2", 2},
        {"a value its parser refuses",
         {"--level=3"},
         "--level takes 1 or 2, not \"3\"",
         "verbose=0 file= note=unset level=0",
         1},
        {"a prefix of a name is no name",
         {"--lev", "1"},
         "unknown option --lev (see --help)",
         "verbose=0 file= note=unset level=0",
         1},
        {"an unknown name",
         {"--bogus"},
         "unknown option --bogus (see --help)",
         "verbose=0 file= note=unset level=0",
         1},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        hostkit::ArgumentCursor cursor(c.arguments);
        Options options;
        // The inner take() removes the option before read_option's body runs, so what read_option
        // takes from the cursor itself can only be the value.
        EXPECT_EQ(hostkit::read_option(cursor, cursor.take(), kRows, options), c.error);
        EXPECT_EQ(shown(options), c.want);
        // Draining the cursor counts what was not used: of "--file", "a", "b" one is left, so 3 -
        // 1 = 2 were taken.
        std::size_t left = 0;
        for (; !cursor.done(); cursor.take())
            left++;
        EXPECT_EQ(c.arguments.size() - left, c.taken);
    }
}

TEST(HostkitOptionRows, HelpStartsInItsColumnOrTwoBlanksAfterALongName)
{
    // "  -f, --file FILE" is 17 wide and is padded to column 20. "      --level-of-detail N" is
    // already 25 wide, so its help follows after two blanks.
    EXPECT_EQ(hostkit::option_help(kRows, {.help_column = 20, .short_names = true}),
              "  -v, --verbose     say more\n"
              "  -f, --file FILE   the file\n"
              "                    to read\n"
              "      --note TEXT   a note, even an empty one\n"
              "      --level-of-detail N  1 or 2\n");
    // Without short names "  --file FILE" is 13 wide, so a single blank reaches column 14; two
    // blanks are only for a name that overruns the column.
    EXPECT_EQ(hostkit::option_help(kRows, {.help_column = 14, .short_names = false}),
              "  --verbose   say more\n"
              "  --file FILE the file\n"
              "              to read\n"
              "  --note TEXT a note, even an empty one\n"
              "  --level-of-detail N  1 or 2\n");
}

} // namespace
