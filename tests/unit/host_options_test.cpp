// The options reader: what a file's lines become (entries, overrides, log
// lines) and what the look-ups answer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "mtahost.h"
#include "mtahost.hpp"
#include "test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

// The text goes in through c_str(), so what initstrings gets ends at the first NUL. Keys and paths
// here contain none; the NUL test hands its bytes to ReadFile as a std::string with a length
// instead.
vstring vs(const std::string &text)
{
    vstring s{};
    initstrings(&s, text.c_str());
    return s;
}

// Each search resumes just after the text put in, so a replacement that itself contains `from` is
// not replaced again. `from` must not be empty: an empty pattern is found at each position, and
// the loop would go on inserting.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// An options file read into a list that it owns, with the log lines the
// reading wrote.
struct ReadFile {
    // Declared first and so destroyed last: the directory outlives the list and the path that
    // refer to a file in it.
    TempDir dir;
    // Known only once the file is written. The reader's log lines name the file by this path,
    // which is why the tables hold a placeholder for it.
    std::string path;
    mtahost::OptionList options;
    // What read_options returned, or -100 when the file could not be opened.
    int32_t result = 0;
    std::vector<std::string> log;

    // The whole reading happens here, so a test looks only at finished results. With the default
    // of 36 keys match in either case; the tests pass 0 where case must count.
    ReadFile(const std::string &content, boolean ignore_case = 36)
    {
        path = dir.write("options.cfg", content);
        // Capturing starts before the open, so a line logged by the open or by the reading lands
        // in `log`. It ends with the constructor; a test that checks what a look-up logs must
        // start a capture of its own.
        LogCapture capture;
        os_file *file = nullptr;
        int32_t error_class = 0;
        int32_t error_code = 0;
        vstring name = vs(path);
        // A positive result means an open file; the tests further down expect 1 for success and 0
        // for failure. Only the successful branch has something to close.
        if (os_open_file(&file, &name, readconfig, 0, &error_class, &error_code) > 0) {
            result = read_options(file, options.head(), ignore_case);
            // The list is used after this close: later look-ups still answer from it, and their
            // log lines still name the path and the line.
            os_close_file(file);
        } else {
            // Differs from the -1 that read_options gives for a null file and from each count a
            // test expects, so a failed open cannot pass for an empty file.
            result = -100;
        }
        log = capture.lines();
    }
    // One object stands for one directory and one owned list. Deleting the copy constructor also
    // keeps the compiler from supplying a move, so a ReadFile stays where it was built.
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
};

// One listed setting in a form that can be compared and printed. `line` counts from 1 within the
// entry's own file; `overridden` is true once a later line with the same key has taken its place.
struct Entry {
    std::string key;
    std::string value;
    int32_t line;
    bool overridden;
    // Compares all four members, so one comparison of two vectors checks order, texts, line
    // numbers and override marks together.
    bool operator==(const Entry &) const = default;
};

// GoogleTest uses this to print entries when a comparison fails. Values are cut after 40
// characters so that the 257-character ones stay readable: such a value prints as 40 letters and
// then "...".
std::ostream &operator<<(std::ostream &out, const Entry &e)
{
    return out << "{" << e.key << "=" << e.value.substr(0, 40) << (e.value.size() > 40 ? "..." : "") << " line "
               << e.line << (e.overridden ? " overridden" : "") << "}";
}

// Walks the list in its own order and keeps overridden entries too, because the tests expect a
// replaced line to stay listed with its mark set. An empty list gives an empty vector.
std::vector<Entry> entries_of(option *const *list)
{
    std::vector<Entry> out;
    for (const option *o = option_first(list); o != nullptr; o = option_next(o))
        out.push_back({option_key(o), option_value(o), option_line(o), option_overridden(o) != 0});
    return out;
}

// A value 43 characters over the limit of 257. Reading it must give k257, the longest value that
// is kept without a log line.
const std::string k300(300, 'v');
const std::string k257(257, 'v');

TEST(HostOptions, ReadingTurnsLinesIntoEntriesAndLogsMalformedOnes)
{
    // `want` lists the entries in file order, overridden ones included, and `want_log` holds the
    // complete log, so an empty one demands that nothing is logged.
    struct Case {
        const char *name;
        std::string content;
        boolean ignore_case;
        std::vector<Entry> want;
        std::vector<std::string> want_log; // "{file}" stands for the path
    };
    const Case cases[] = {
        {"comments and blank lines are not settings",
         "! bang\n# hash\n  \t# indented hash\n   ! indented bang\n\n \t \nHOST=a\n",
         36,
         {{"HOST", "a", 7, false}},
         {}},
        {"blanks around key and value are removed",
         " \tHOST \t=\t spamd.local  \n",
         36,
         {{"HOST", "spamd.local", 1, false}},
         {}},
        {"CR LF line ends are removed",
         "HOST=a\r\nPORT=783\r\n",
         36,
         {{"HOST", "a", 1, false}, {"PORT", "783", 2, false}},
         {}},
        {"a last line without a line end is read",
         "HOST=a\nPORT=9",
         36,
         {{"HOST", "a", 1, false}, {"PORT", "9", 2, false}},
         {}},
        {"the value is all after the first equals sign",
         "FIELD=X-Spam = yes=no\n",
         36,
         {{"FIELD", "X-Spam = yes=no", 1, false}},
         {}},
        {"an empty value is a setting",
         "USERNAME=\nVERDICT=  \n",
         36,
         {{"USERNAME", "", 1, false}, {"VERDICT", "", 2, false}},
         {}},
        {"a line without an equals sign is logged and skipped, the rest kept",
         "HOST=a\njunk line\nPORT=1\n",
         36,
         {{"HOST", "a", 1, false}, {"PORT", "1", 3, false}},
         {"options file {file} line 2: no '=' in line, skipped"}},
        {"an empty key is logged and skipped",
         "  = value\nHOST=a\n",
         36,
         {{"HOST", "a", 2, false}},
         {"options file {file} line 1: empty key, skipped"}},
        {"a repeated key is listed twice and the earlier line overridden",
         "PORT=1\nHOST=a\nPORT=2\nPORT=3\n",
         36,
         {{"PORT", "1", 1, true}, {"HOST", "a", 2, false}, {"PORT", "2", 3, true}, {"PORT", "3", 4, false}},
         {}},
        {"keys in another case override when case is ignored",
         "port=1\nPORT=2\n",
         36,
         {{"port", "1", 1, true}, {"PORT", "2", 2, false}},
         {}},
        {"keys in another case are different keys when case counts",
         "port=1\nPORT=2\n",
         0,
         {{"port", "1", 1, false}, {"PORT", "2", 2, false}},
         {}},
        {"an over-long value is cut to 257 and logged",
         "VERDICT=" + k300 + "\nHOST=a\n",
         36,
         {{"VERDICT", k257, 1, false}, {"HOST", "a", 2, false}},
         {"options file {file} line 1: value of VERDICT longer than 257 characters, cut"}},
        {"a value of exactly 257 is kept whole without a word",
         "VERDICT=" + k257 + "\n",
         36,
         {{"VERDICT", k257, 1, false}},
         {}},
        {"an over-long key is logged and skipped",
         std::string(258, 'K') + "=1\nHOST=a\n",
         36,
         {{"HOST", "a", 2, false}},
         {"options file {file} line 1: key longer than 257 characters, skipped"}},
        {"a line far longer than any buffer is read whole",
         "# " + std::string(200000, 'c') + "\nHOST=a\n",
         36,
         {{"HOST", "a", 2, false}},
         {}},
        {"an empty file gives no settings", "", 36, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new file and a new list for each row, so an entry of one row cannot override or add to
        // those of the next.
        ReadFile read(c.content, c.ignore_case);
        EXPECT_EQ(entries_of(read.options.head()), c.want);
        // The count includes overridden entries but not skipped lines: "HOST=a", "junk line",
        // "PORT=1" gives 2, while PORT, HOST, PORT, PORT gives 4.
        EXPECT_EQ(read.result, static_cast<int32_t>(c.want.size())) << "settings read";
        // The directory differs from run to run, so the expected lines can be completed only after
        // the file exists.
        std::vector<std::string> want_log;
        for (const auto &line : c.want_log)
            want_log.push_back(replace_all(line, "{file}", read.path));
        EXPECT_EQ(read.log, want_log);
    }
}

// Every line end an editor writes, counted once each, and the byte-order
// mark some editors put first; the reader's chunks are 64 KiB, so a line
// end that straddles two of them must still count once.
TEST(HostOptions, LinesEndAtLfCrLfOrALoneCrAndAByteOrderMarkOpeningTheFileIsSkipped)
{
    // The UTF-8 form of the mark, three bytes long. It is skipped once and only at offset 0;
    // anywhere else it stays part of the key, as the last two rows show.
    const std::string bom = "\xEF\xBB\xBF";
    const std::string cr_at_chunk_end = "#" + std::string(65534, 'c'); // its CR is byte 65535
    struct Case {
        const char *name;
        std::string content;
        std::vector<Entry> want;
        std::vector<std::string> want_log; // "{file}" stands for the path
    };
    const Case cases[] = {
        {"a CR-only file is read line by line, with its line numbers",
         "HOST=a\rPORT=1\r\rjunk\rTIMEOUT=2",
         {{"HOST", "a", 1, false}, {"PORT", "1", 2, false}, {"TIMEOUT", "2", 5, false}},
         {"options file {file} line 4: no '=' in line, skipped"}},
        {"a CR in the middle of a value ends its line",
         "FIELD=a\rb\n",
         {{"FIELD", "a", 1, false}},
         {"options file {file} line 2: no '=' in line, skipped"}},
        {"mixed line ends each count once",
         "HOST=a\r\nPORT=1\rMODE=2\nTIMEOUT=3\r\n",
         {{"HOST", "a", 1, false}, {"PORT", "1", 2, false}, {"MODE", "2", 3, false}, {"TIMEOUT", "3", 4, false}},
         {}},
        {"CR CR LF is a lone CR and then a CR LF",
         "HOST=a\r\r\nPORT=1\n",
         {{"HOST", "a", 1, false}, {"PORT", "1", 3, false}},
         {}},
        {"LF CR is two line ends", "HOST=a\n\rPORT=1\n", {{"HOST", "a", 1, false}, {"PORT", "1", 3, false}}, {}},
        {"a CR LF split across two chunks is one line end",
         cr_at_chunk_end + "\r\nHOST=a\n",
         {{"HOST", "a", 2, false}},
         {}},
        {"a lone CR at the end of a chunk ends its line",
         cr_at_chunk_end + "\rHOST=a\rPORT=1\r",
         {{"HOST", "a", 2, false}, {"PORT", "1", 3, false}},
         {}},
        {"a byte-order mark before the first key is skipped",
         bom + "HOST=a\nTIMEOUT=9\n",
         {{"HOST", "a", 1, false}, {"TIMEOUT", "9", 2, false}},
         {}},
        {"a byte-order mark before a CR-only file is skipped",
         bom + "HOST=a\rTIMEOUT=9\r",
         {{"HOST", "a", 1, false}, {"TIMEOUT", "9", 2, false}},
         {}},
        {"a byte-order mark before a comment leaves it a comment",
         bom + "# note\nHOST=a\n",
         {{"HOST", "a", 2, false}},
         {}},
        {"a byte-order mark alone is an empty file", bom, {}, {}},
        {"a byte-order mark after the start is text",
         "HOST=a\n" + bom + "PORT=1\n",
         {{"HOST", "a", 1, false}, {bom + "PORT", "1", 2, false}},
         {}},
        {"a second byte-order mark is text", bom + bom + "HOST=a\n", {{bom + "HOST", "a", 1, false}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Case handling plays no part in these rows, so the default is used.
        ReadFile read(c.content);
        EXPECT_EQ(entries_of(read.options.head()), c.want);
        std::vector<std::string> want_log;
        for (const auto &line : c.want_log)
            want_log.push_back(replace_all(line, "{file}", read.path));
        EXPECT_EQ(read.log, want_log);
    }
}

// Follows NULs through all stages: reading must not stop at one, key comparison must not end at
// one, a string value must keep it, and an integer with one in it must be refused.
TEST(HostOptions, ANulIsAnOrdinaryByteOfKeyAndValue)
{
    // An array rather than a pointer, so that sizeof gives the full length with the inner NULs.
    // The literal adds a NUL of its own at the end, hence the -1 below.
    static const char content[] = "HO\0ST=a\nVERDICT=x\0y\nPORT=7\0\n";
    ReadFile read(std::string(content, sizeof content - 1));
    EXPECT_EQ(read.result, 3);
    EXPECT_TRUE(read.log.empty());
    vstring host = vs("HOST");
    vstring verdict = vs("VERDICT");
    vstring port = vs("PORT");
    vstring value = vs("untouched");
    // The stored key is the five bytes H, O, NUL, S, T, which differs from HOST both in length and
    // in content.
    EXPECT_EQ(get_option_string(read.options.head(), &host, &value), 0) << "a NUL inside a key makes another key";
    ASSERT_NE(get_option_string(read.options.head(), &verdict, &value), 0);
    // Built from the body and its length; a comparison as a C string would stop after the "x" and
    // miss a lost "y".
    EXPECT_EQ(std::string(value.body, static_cast<size_t>(value.length)), std::string("x\0y", 3));
    // Begun after the reading, so it holds only what the integer look-up logs.
    LogCapture capture;
    int32_t number = -1;
    // The value is '7' followed by a NUL. The NUL is not a digit, so the whole value is refused
    // instead of being read as 7, and `number` keeps its -1.
    EXPECT_EQ(get_option_int(read.options.head(), &port, &number), 0);
    EXPECT_EQ(number, -1);
    // The complaint shows the whole value, NUL and all (escaped by the log).
    EXPECT_EQ(capture.count_containing("line 3: PORT=7\\x00 is not a 32-bit integer, ignored"), 1)
        << (capture.lines().empty() ? "" : capture.lines()[0]);
}

TEST(HostOptions, StringLookUpsAnswerWithTheLastLineOfTheKey)
{
    // `ignore_case` is given to the reading, not to the look-up: get_option_string takes no such
    // argument, so the choice made when the file was read also decides how keys match later.
    struct Case {
        const char *name;
        std::string content;
        boolean ignore_case;
        std::string key;
        bool want_found;
        std::string want_value; // the target is "untouched" before the call
    };
    // The prefix row asks for HOST where only HOSTNAME exists, so a comparison over the shorter
    // length would wrongly find it. The empty-value row must report success and replace
    // "untouched" with nothing, which sets it apart from an absent key.
    const Case cases[] = {
        {"a present key is found", "HOST=spamd\n", 36, "HOST", true, "spamd"},
        {"a key in another case is found when case is ignored", "host=spamd\n", 36, "HOST", true, "spamd"},
        {"a key in another case is absent when case counts", "host=spamd\n", 0, "HOST", false, "untouched"},
        {"the later of two lines wins", "HOST=first\nHOST=second\n", 36, "HOST", true, "second"},
        {"an absent key leaves the target alone", "PORT=1\n", 36, "HOST", false, "untouched"},
        {"a key is not found by its prefix", "HOSTNAME=x\n", 36, "HOST", false, "untouched"},
        {"an empty value is found as empty", "USERNAME=\n", 36, "USERNAME", true, ""},
        {"an over-long value comes back cut to 257", "VERDICT=" + k300 + "\n", 36, "VERDICT", true, k257},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReadFile read(c.content, c.ignore_case);
        vstring key = vs(c.key);
        // A text that no row has as its value, so a look-up that fails but still writes to its
        // target is noticed.
        vstring value = vs("untouched");
        EXPECT_EQ(get_option_string(read.options.head(), &key, &value) != 0, c.want_found);
        EXPECT_EQ(std::string(value.body, static_cast<size_t>(value.length)), c.want_value);
    }
}

TEST(HostOptions, IntegersAreASignAndDigitsThatFit32Bits)
{
    // `want` is -1 in the rows that must fail. That is the number the target holds before the
    // call, so these rows also check that a refused value leaves the target alone.
    struct Case {
        const char *name;
        std::string value;
        bool want_found;
        int32_t want;
    };
    // The limits are uneven: -2147483648 fits while 2147483648 does not, so a reader that collects
    // the digits as a positive int32 and negates afterwards would get the smallest value wrong.
    const Case cases[] = {
        {"plain digits", "783", true, 783},
        {"a plus sign", "+5", true, 5},
        {"a minus sign", "-12", true, -12},
        {"leading zeros", "007", true, 7},
        {"the largest int32", "2147483647", true, 2147483647},
        {"the smallest int32", "-2147483648", true, INT32_MIN},
        {"one above int32", "2147483648", false, -1},
        {"far above int32", "99999999999", false, -1},
        {"digits then letters", "12abc", false, -1},
        {"an empty value", "", false, -1},
        {"two signs", "+-5", false, -1},
        {"a sign alone", "-", false, -1},
        {"hexadecimal", "0x10", false, -1},
        {"a blank inside", "1 2", false, -1},
        {"a decimal point", "1.5", false, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReadFile read("# comment\nPORT=" + c.value + "\n");
        LogCapture capture;
        vstring key = vs("PORT");
        int32_t got = -1;
        EXPECT_EQ(get_option_int(read.options.head(), &key, &got) != 0, c.want_found);
        EXPECT_EQ(got, c.want);
        // A good integer must be answered in silence; a bad one must log exactly one line, with
        // the path, the line and the value.
        std::vector<std::string> want_log;
        if (!c.want_found)
            want_log.push_back("options file " + read.path + " line 2: PORT=" + c.value +
                               " is not a 32-bit integer, ignored");
        EXPECT_EQ(capture.lines(), want_log);
    }
}

TEST(HostOptions, ABadLaterIntegerHidesAGoodEarlierOne)
{
    ReadFile read("PORT=1\nPORT=x\n");
    LogCapture capture;
    vstring key = vs("port");
    int32_t got = -1;
    EXPECT_EQ(get_option_int(read.options.head(), &key, &got), 0);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(capture.count_containing("line 2: PORT=x is not a 32-bit integer"), 1);
}

TEST(HostOptions, ASecondReadAppendsAndOverridesTheFirst)
{
    ReadFile first("HOST=a\nPORT=1\n");
    ASSERT_EQ(first.result, 2);
    TempDir dir;
    std::string path = dir.write("more.cfg", "PORT=2\n");
    vstring name = vs(path);
    os_file *file = nullptr;
    int32_t error_class = 0, error_code = 0;
    ASSERT_EQ(os_open_file(&file, &name, readconfig, 0, &error_class, &error_code), 1);
    // Counts only what this call read: 1, although the list now holds three entries.
    EXPECT_EQ(read_options(file, first.options.head(), 36), 1);
    os_close_file(file);
    const std::vector<Entry> want = {{"HOST", "a", 1, false}, {"PORT", "1", 2, true}, {"PORT", "2", 1, false}};
    EXPECT_EQ(entries_of(first.options.head()), want);
}

// Covers both kinds of nothing: a valid pointer to an empty head, and a null in place of the list
// itself. Look-ups answer 0, disposal does nothing, and no target is written.
TEST(HostOptions, LookUpsOnNothingFindNothing)
{
    option *empty = nullptr;
    vstring key = vs("HOST");
    vstring value = vs("untouched");
    int32_t number = -1;
    EXPECT_EQ(get_option_string(&empty, &key, &value), 0);
    EXPECT_EQ(get_option_int(&empty, &key, &number), 0);
    EXPECT_EQ(get_option_int(nullptr, &key, &number), 0);
    // A null file gives -1, which a caller can tell from the 0 of a file without settings.
    EXPECT_EQ(read_options(nullptr, &empty, 36), -1);
    EXPECT_EQ(option_first(&empty), nullptr);
    dispose_options(&empty);
    dispose_options(nullptr);
    EXPECT_EQ(std::string(value.body, static_cast<size_t>(value.length)), "untouched");
    EXPECT_EQ(number, -1);
}

TEST(HostOptions, FilesThatCannotBeOpenedReportTheirErrno)
{
    TempDir dir;
    struct Case {
        const char *name;
        std::string path;
        int32_t mode;
        int32_t want_code;
    };
    // The last row names a file that exists, so only the mode can be the cause of its EINVAL. On
    // Linux a plain read-only open() of a directory succeeds, so the EISDIR row is one where a
    // descriptor could be left behind.
    const Case cases[] = {
        {"a missing file", dir.path() + "/missing.cfg", readconfig, ENOENT},
        {"a directory", dir.path(), readconfig, EISDIR},
        {"a mode other than readconfig", dir.write("ok.cfg", "HOST=a\n"), 1, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int before = testing_support::open_descriptor_count();
        vstring name = vs(c.path);
        // Starts as a non-null pointer that is no file. A failed open has to set it to null, or a
        // caller that tests the pointer afterwards would take it for an open file.
        os_file *file = reinterpret_cast<os_file *>(&name); // must be cleared
        int32_t error_class = 0, error_code = 0;
        EXPECT_EQ(os_open_file(&file, &name, c.mode, 0, &error_class, &error_code), 0);
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(error_class, 1);
        EXPECT_EQ(error_code, c.want_code) << "got " << strerror(error_code);
        EXPECT_EQ(testing_support::open_descriptor_count(), before) << "a descriptor was left open";
    }
}

// Reads the process's own descriptors from /proc, where each entry's name is a number. The result
// is empty if the directory cannot be opened.
std::set<int> open_descriptors()
{
    std::set<int> out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return out;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            out.insert(std::atoi(e->d_name));
    // Listing the directory needs a descriptor, which shows up in the list too. It is taken out
    // before closedir, since dirfd needs a stream that is still open.
    out.erase(dirfd(dir));
    closedir(dir);
    return out;
}

// Compares the sets of descriptors before, during and after the open, because an os_file is not
// asked for its number here. Whatever is new while the file is open must belong to it.
TEST(HostOptions, AnOpenFileIsClosedOnExecAndReleasedOnClose)
{
    TempDir dir;
    vstring name = vs(dir.write("a.cfg", "HOST=a\n"));
    std::set<int> before = open_descriptors();
    os_file *file = nullptr;
    int32_t error_class = 0, error_code = 0;
    ASSERT_EQ(os_open_file(&file, &name, readconfig, 0, &error_class, &error_code), 1);
    std::set<int> during = open_descriptors();
    std::vector<int> added;
    for (int fd : during)
        if (!before.count(fd))
            added.push_back(fd);
    // Must stop the test on failure, as added[0] is read next.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(fcntl(added[0], F_GETFD) & FD_CLOEXEC) << "close-on-exec is not set";
    os_close_file(file);
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
