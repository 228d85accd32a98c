// USER_BY_RECIPIENT=map: the map file read at bmiInitSystem and looked up
// by user_from_map, every kind of bad line with its number, files that
// cannot be read, an allocation that fails, and no map read without map.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "test_support.h"
#include "user_map.h"

namespace {

using plugin_fixtures::FailingAllocations;
using plugin_fixtures::global_error_text;
using testing_support::LogCapture;
using testing_support::make_system_from_text;
using testing_support::SystemHandle;
using testing_support::TempDir;

// `more` is appended after the newline that ends the USER_MAP_FILE line, so it has to consist of
// whole lines with their own line ends, such as "DEBUG=1\n".
std::string options_with_map(const std::string &map_path, const std::string &more = "")
{
    return "HOST=127.0.0.1\nUSER_BY_RECIPIENT=map\nUSER_MAP_FILE=" + map_path + "\n" + more;
}

// bmiInitSystem on an options file naming `map_path`, with what it left.
struct MapStart {
    BmiError code = 0;
    // Stays empty when the start fails, which the failure tests check; after a successful start
    // the lookups borrow the system from here, so the MapStart has to outlive them.
    SystemHandle system;
    std::optional<std::string> text;
    // Descriptors open after the start minus those open before it. The tests read it only after a
    // failed start, where 0 means that the map file and whatever else was opened have been closed
    // again.
    int descriptors_left = 0;

    explicit MapStart(const std::string &options)
    {
        // The count has to be taken before the system is made, and the error text read after it,
        // or neither would describe this start.
        const int before = testing_support::open_descriptor_count();
        system = make_system_from_text(options, &code);
        text = global_error_text();
        descriptors_left = testing_support::open_descriptor_count() - before;
    }
};

TEST(UserMap, LooksARecipientUpAsItsAddressThenItsDomainThenTheDefault)
{
    TempDir dir;
    // As an editor on another system writes it: a byte-order mark, CR LF,
    // tabs, comments and blank lines.
    const std::string map = dir.write("users", "\xEF\xBB\xBF# who judges whom\r\n"
                                               "Alice@Example.COM   alice\r\n"
                                               "\r\n"
                                               "@example.com\tcorp   # the whole domain\r\n"
                                               "   @sub.example.com sub\r\n"
                                               "bob@other.org bob.smith@other.org\r\n"
                                               "*  fallback\r\n");
    // Has to exist before the start, because the line about the map is logged while the system is
    // being made; DEBUG=1 in the options asks for that line.
    LogCapture log;
    const MapStart start(options_with_map(map, "DEBUG=1\n"));
    ASSERT_EQ(start.code, 0u) << start.text.value_or("");
    // Five of the seven lines are entries: the comment line and the blank line are not counted,
    // while the two domains and the star are.
    EXPECT_TRUE(log.has("User map " + map + ": 5 entries")) << log.lines().size();

    struct Case {
        const char *name;
        std::string address;
        std::string want;
    } cases[] = {
        {"a whole address, written in another case", "alice@example.com", "alice"},
        {"the recipient's case does not matter", "ALICE@example.com", "alice"},
        {"another address of the domain", "carol@Example.Com", "corp"},
        {"a subdomain has its own entry", "dave@sub.example.com", "sub"},
        {"the domain is the part after the last @", "\"a@b\"@example.com", "corp"},
        {"a user keeps its own case and dots", "bob@other.org", "bob.smith@other.org"},
        {"an address no entry names takes the default", "erin@elsewhere.net", "fallback"},
        {"the domain of a subdomain's parent is not its own", "x@deep.sub.example.com", "fallback"},
        {"an address without @", "postmaster", "fallback"},
        {"an address ending in @", "frank@", "fallback"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mtacli::user_from_map(*start.system.get(), c.address), c.want);
    }
}

TEST(UserMap, WithoutADefaultARecipientNoEntryNamesHasNoUser)
{
    TempDir dir;
    // A lone CR ends a line too, and the last line needs no line end.
    const std::string map = dir.write("users", "a@x.org a\r@y.org y");
    // If the lone CR did not end the line, the text would be one line with more than two fields,
    // and the start would fail here instead of giving two entries.
    const MapStart start(options_with_map(map));
    ASSERT_EQ(start.code, 0u) << start.text.value_or("");
    EXPECT_EQ(mtacli::user_from_map(*start.system.get(), "a@x.org"), "a");
    EXPECT_EQ(mtacli::user_from_map(*start.system.get(), "b@y.org"), "y");
    EXPECT_EQ(mtacli::user_from_map(*start.system.get(), "b@x.org"), "");
}

// A map with only comments and blank lines is valid: the start succeeds, and the log reports zero
// entries instead of staying silent.
TEST(UserMap, AnEmptyMapStartsAndNamesNobody)
{
    TempDir dir;
    LogCapture log;
    const MapStart start(options_with_map(dir.write("users", "# nobody yet\n\n"), "DEBUG=1\n"));
    ASSERT_EQ(start.code, 0u);
    EXPECT_EQ(mtacli::user_from_map(*start.system.get(), "a@x.org"), "");
    EXPECT_EQ(log.count_containing(": 0 entries"), 1);
}

TEST(UserMap, EveryBadLineStopsTheStartWithItsNumber)
{
    const std::string long_key = std::string(250, 'k') + "@x.org"; // 256 bytes: fits
    const std::string too_long_key = std::string(252, 'k') + "@x.org";
    struct Case {
        const char *name;
        std::string map;
        int want_line;
        std::string want_reason;
    } cases[] = {
        {"a key without a user", "a@x.org a\nb@x.org\n", 2, "a key without a user"},
        {"a key without a user before a comment", "b@x.org # b\n", 1, "a key without a user"},
        {"three fields", "# users\na@x.org a b\n", 2, "more than a key and a user"},
        {"a key without @", "alice alice\n", 1, "the key is neither an address, an @domain nor *"},
        {"nothing after the @", "alice@ alice\n", 1, "the key is neither an address, an @domain nor *"},
        {"an @ alone", "@ nobody\n", 1, "the key is neither an address, an @domain nor *"},
        {"a domain with another @", "@a@b.org ab\n", 1, "the key is neither an address, an @domain nor *"},
        {"a control byte in the key", "a\x01@x.org a\n", 1, "the key is neither an address, an @domain nor *"},
        {"a key longer than a recipient", long_key + " ok\n" + too_long_key + " long\n", 2,
         "the key is neither an address, an @domain nor *"},
        {"a star with more", "** all\n", 1, "the key is neither an address, an @domain nor *"},
        {"DEL in the user", "a@x.org a\x7F\n", 1,
         "the user may not stand on a User line (longer than 257 bytes, a control byte or DEL)"},
        {"a NUL in the user", std::string("a@x.org a\0b\n", 12), 1,
         "the user may not stand on a User line (longer than 257 bytes, a control byte or DEL)"},
        {"a user longer than a User line takes", "a@x.org " + std::string(258, 'u') + "\n", 1,
         "the user may not stand on a User line (longer than 257 bytes, a control byte or DEL)"},
        {"the same key twice, in another case", "*  d\na@x.org a\nb@x.org b\nA@X.org c\n", 4,
         "the key is already on line 2"},
        {"the same default twice", "* a\n* b\n", 2, "the key is already on line 1"},
        {"of two repeats the one on the first line, whatever the keys' order",
         "z@x.org a\na@x.org b\nz@x.org c\na@x.org d\n", 3, "the key is already on line 1"},
        {"the first of two bad lines", "a@x.org a\nb b\nc c\n", 2, "the key is neither an address, an @domain nor *"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string map = dir.write("users", c.map);
        const MapStart start(options_with_map(map));
        EXPECT_EQ(start.code, BMI_E_BAD_ARGUMENT);
        EXPECT_FALSE(start.system);
        // The whole text is compared, so the line number, the path and the reason each have to be
        // right, and only the first bad line is reported.
        EXPECT_EQ(start.text,
                  "Line " + std::to_string(c.want_line) + " of USER_MAP_FILE " + map + ": " + c.want_reason);
        EXPECT_EQ(start.descriptors_left, 0);
    }
}

TEST(UserMap, AMapPastItsBoundsFailsClearly)
{
    TempDir dir;
    std::string many;
    // The bound is inclusive on purpose: 0 to 200000 makes 200001 distinct keys, one more than
    // allowed, so the last line is the one refused. A line has at most 16 bytes, about 3.2 MB in
    // all, so the size limit of 16 MiB cannot be what stops this file.
    for (int i = 0; i <= 200000; i++)
        many += "u" + std::to_string(i) + "@x.org u\n";
    const std::string crowded = dir.write("crowded", many);
    const MapStart too_many(options_with_map(crowded));
    EXPECT_EQ(too_many.code, BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(too_many.text, "Line 200001 of USER_MAP_FILE " + crowded + ": more than 200000 entries");

    // One byte over 16 MiB. It is all a single comment without any entry, so only the size can be
    // the reason for refusing it.
    const std::string huge = dir.write("huge", std::string(16 * 1024 * 1024 + 1, '#'));
    const MapStart too_large(options_with_map(huge));
    EXPECT_EQ(too_large.code, BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(too_large.text, "USER_MAP_FILE " + huge + " is larger than 16 MiB");
    EXPECT_EQ(too_large.descriptors_left, 0);
}

TEST(UserMap, AMapThatCannotBeReadFailsTheStartNamingIt)
{
    TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer comes, and none comes here: a
    // start that opened it that way would hang the test instead of failing.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *name;
        // The full options text instead of a map path, so that cases can leave USER_MAP_FILE out
        // or empty. Each text ends with a newline, because the loop appends DEBUG=1 to it.
        std::string options;
        // A map file that cannot be opened or is not a regular file gives BMI_E_OPTIONS_FILE; a
        // wrong or missing option value gives BMI_E_BAD_ARGUMENT. The value is compared with its
        // case, so Map is refused although map is known.
        BmiError want_code;
        std::string want_text;
    } cases[] = {
        {"a missing file", options_with_map(dir.path() + "/none"), BMI_E_OPTIONS_FILE,
         "Cannot open USER_MAP_FILE " + dir.path() + "/none"},
        {"a directory", options_with_map(dir.path()), BMI_E_OPTIONS_FILE,
         "USER_MAP_FILE " + dir.path() + " is not a regular file"},
        {"a FIFO, which must not hold the start", options_with_map(fifo), BMI_E_OPTIONS_FILE,
         "USER_MAP_FILE " + fifo + " is not a regular file"},
        {"map without a file", "HOST=127.0.0.1\nUSER_BY_RECIPIENT=map\n", BMI_E_BAD_ARGUMENT,
         "USER_BY_RECIPIENT=map needs USER_MAP_FILE"},
        {"map with an empty file name", "HOST=127.0.0.1\nUSER_BY_RECIPIENT=map\nUSER_MAP_FILE=\n", BMI_E_BAD_ARGUMENT,
         "USER_BY_RECIPIENT=map needs USER_MAP_FILE"},
        {"a form the plug-in does not know", "HOST=127.0.0.1\nUSER_BY_RECIPIENT=Map\n", BMI_E_BAD_ARGUMENT,
         "USER_BY_RECIPIENT=Map is none of address, local_part, domain and map"},
        {"a misspelt form", "HOST=127.0.0.1\nUSER_BY_RECIPIENT=localpart\n", BMI_E_BAD_ARGUMENT,
         "USER_BY_RECIPIENT=localpart is none of address, local_part, domain and map"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const MapStart start(c.options + "DEBUG=1\n");
        EXPECT_EQ(start.code, c.want_code);
        EXPECT_FALSE(start.system);
        EXPECT_EQ(start.text, c.want_text);
        EXPECT_EQ(start.descriptors_left, 0);
        // Exactly one line: the same text that the caller gets has to reach the log, and not
        // twice.
        EXPECT_EQ(log.count_containing(c.want_text), 1) << "the failure is logged when debugging";
    }
}

TEST(UserMap, EveryAllocationThatFailsEndsTheStartWithNothingLeft)
{
    TempDir dir;
    const std::string map = dir.write("users", "a@x.org a\n* b\n");
    const std::string options = dir.write("sa.options", options_with_map(map));
    // The record, the file's bytes, the map: each one failing in turn,
    // until the start gets through.
    int failures = 0;
    // The limit of 10 only keeps the loop finite if the start never succeeds. With 0, 1 and 2
    // successful allocations the start fails; with 3 it gets through and the loop breaks.
    for (int successes = 0; successes < 10; successes++) {
        SCOPED_TRACE("allocations that succeed: " + std::to_string(successes));
        // A raw pointer set to null, so that the check after a failure shows that no system was
        // handed out. After a success the test owns the system and has to free it itself.
        BmiSystem *system = nullptr;
        BmiError code = 0;
        {
            // The inner block ends the failing allocations before the lookup and the checks, which
            // may need memory themselves.
            FailingAllocations no_memory(successes);
            code = bmiInitSystem("1", options.c_str(), &system);
        }
        if (code == 0) {
            EXPECT_EQ(mtacli::user_from_map(*system, "a@x.org"), "a");
            bmiFreeSystem(system);
            break;
        }
        failures++;
        EXPECT_EQ(code, BMI_E_NO_MEMORY);
        EXPECT_EQ(system, nullptr);
        // With no successful allocation the record itself fails, before the map is reached, so a
        // text naming the map is expected only from one success on.
        if (successes > 0) {
            EXPECT_EQ(global_error_text(), "No memory for USER_MAP_FILE " + map);
        }
    }
    // Also catches a loop that ran out without a successful start, which would count 10, and an
    // allocation added to or removed from the start.
    EXPECT_EQ(failures, 3);
}

TEST(UserMap, NoMapIsReadWithoutMap)
{
    // The empty form stands for the option set to nothing. The map path does not exist, so a start
    // that tried to read it would fail with "Cannot open USER_MAP_FILE", as the missing-file case
    // above shows.
    for (const char *form : {"", "address", "local_part", "domain"}) {
        SCOPED_TRACE(std::string("USER_BY_RECIPIENT=") + form);
        LogCapture log;
        const MapStart start(std::string("HOST=127.0.0.1\nDEBUG=1\nUSER_BY_RECIPIENT=") + form +
                             "\nUSER_MAP_FILE=/nonexistent/users\n");
        ASSERT_EQ(start.code, 0u) << start.text.value_or("");
        EXPECT_EQ(start.system->user_map, nullptr);
        // Without a map the pointer in the system is null, and the lookup has to cope with that by
        // returning an empty string.
        EXPECT_EQ(mtacli::user_from_map(*start.system.get(), "a@x.org"), "");
        EXPECT_EQ(log.count_containing("User map"), 0);
    }
}

} // namespace
