// The debug log: timestamped whole lines, never interleaved, long lines
// kept whole, the sink, the file destination and the hex dump's layout.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mtahost.h"
#include "test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

// The text of a log line after its "YYYY-MM-DD HH:MM:SS.mmm " stamp, or
// "<no timestamp>" when the line does not start with one.
std::string text_after_stamp(const std::string &line)
{
    // 'd' stands for a digit; every other character must be itself.
    static const std::string pattern = "dddd-dd-dd dd:dd:dd.ddd ";
    // A line shorter than the 24-character pattern cannot hold a stamp, and this check keeps the
    // indexing below in range. A line of exactly 24 characters can pass and yields an empty text.
    if (line.size() < pattern.size())
        return "<no timestamp>";
    for (size_t i = 0; i < pattern.size(); i++) {
        bool fits = pattern[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == pattern[i];
        if (!fits)
            return "<no timestamp>";
    }
    return line.substr(pattern.size());
}

// Sends the log to a fresh file while it lives and back to standard error
// after.
class LogFile {
public:
    // dir_ is declared before path_, so the directory exists when the path is built from it. The
    // open result is only stored here; each test asserts that opened() is 0 before it relies on
    // the file.
    LogFile() : path_(dir_.path() + "/debug.log") { opened_ = debug_open_file(path_.c_str()); }
    // A destructor's body runs before the members are destroyed, so the log has left the file
    // before the TempDir goes away.
    ~LogFile() { debug_open_file(nullptr); }
    int opened() const { return opened_; }
    const std::string &path() const { return path_; }
    std::vector<std::string> lines() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Unlike lines(), this keeps the line feeds. getline returns a last line the same way with or
    // without one, so only the raw content can show that exactly one was written.
    std::string content() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    TempDir dir_;
    std::string path_;
    int opened_;
};

TEST(HostDebugLog, ALineIsTimestampBlankTextAndOneLineFeed)
{
    struct Case {
        const char *name;
        std::string text;
        std::string want_text;
    };
    const Case cases[] = {
        {"a text that ends in a line feed gets no second one", "with LF\n", "with LF"},
        {"a text without a line feed gets one", "without LF", "without LF"},
        {"an empty text makes a line with the timestamp only", "", ""},
        {"only the last line feed is taken off, a second one is escaped", "two\n\n", "two\\n"},
        {"a line feed inside cannot start a line of its own",
         "x@y\n2030-01-01 00:00:00.000 Freeing SpamAssassin message context\n",
         "x@y\\n2030-01-01 00:00:00.000 Freeing SpamAssassin message context"},
        {"CR and TAB are escaped by name", "a\rb\tc", "a\\rb\\tc"},
        {"other control bytes and DEL are escaped in hex", "a\x01\x1b[31m\x7f", "a\\x01\\x1b[31m\\x7f"},
        {"bytes above 0x7F pass unchanged (UTF-8)", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogFile file;
        ASSERT_EQ(file.opened(), 0);
        LogCapture capture;
        debug_write_line("%s", c.text.c_str());
        // Each row's fresh file holds just this one write, so comparing the whole content catches
        // a missing or a second line feed. For "two\n\n" the wanted text after the stamp is two, a
        // backslash, an n and one real line feed.
        EXPECT_EQ(text_after_stamp(file.content()), c.want_text + "\n");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0], c.want_text) << "the sink gets the text without timestamp and line feed";
    }
}

TEST(HostDebugLog, TheTimestampIsTheCurrentLocalTime)
{
    LogFile file;
    ASSERT_EQ(file.opened(), 0);
    time_t before = time(nullptr);
    debug_write_line("now\n");
    auto lines = file.lines();
    ASSERT_EQ(lines.size(), 1u);
    tm stamp{};
    ASSERT_NE(strptime(lines[0].c_str(), "%Y-%m-%d %H:%M:%S", &stamp), nullptr) << lines[0];
    // A negative value lets mktime work out whether daylight saving applies. The zero from the
    // initialiser would claim standard time and could put the result an hour off.
    stamp.tm_isdst = -1;
    EXPECT_LE(std::abs(difftime(mktime(&stamp), before)), 2.0) << lines[0];
}

TEST(HostDebugLog, ALongLineIsWrittenWhole)
{
    LogFile file;
    ASSERT_EQ(file.opened(), 0);
    LogCapture capture;
    const std::string long_text(100 * 1024, 'L');
    debug_write_line("<%s>\n", long_text.c_str());
    auto lines = file.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure reports the size and not two texts of 102402
    // characters.
    EXPECT_TRUE(text_after_stamp(lines[0]) == "<" + long_text + ">") << "got a line of " << lines[0].size() << " bytes";
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "<" + long_text + ">");
}

TEST(HostDebugLog, LinesFromManyThreadsNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    LogFile file;
    ASSERT_EQ(file.opened(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                // Lengths up to past the stack buffer, so heap lines race too.
                std::string body(static_cast<size_t>((i * 37 + t * 11) % 6000), static_cast<char>('a' + t));
                // Each thread writes its own letter, in a length that follows from t and i, so the
                // check below can rebuild the body from the two numbers in the line. For example,
                // t = 2 and i = 200 give 7422 % 6000 = 1422 times the letter c.
                debug_write_line("thread %d line %d %s|\n", t, i, body.c_str());
            }
        });
    for (auto &thread : threads)
        thread.join();

    std::vector<int> next_line(kThreads, 0);
    auto lines = file.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto &line : lines) {
        std::string text = text_after_stamp(line);
        int t = -1, i = -1, head_length = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d %n", &t, &i, &head_length), 2)
            << "a broken line: " << line.substr(0, 120);
        ASSERT_TRUE(t >= 0 && t < kThreads) << "a broken line: " << line.substr(0, 120);
        // Threads may mix in any order, but the numbers of each must run 0, 1, 2 and so on.
        // Together with the total of 2000 lines this rules out lost and repeated ones.
        EXPECT_EQ(i, next_line[t]++) << "lines of one thread out of order";
        std::string want_body(static_cast<size_t>((i * 37 + t * 11) % 6000), static_cast<char>('a' + t));
        EXPECT_TRUE(text.substr(static_cast<size_t>(head_length)) == want_body + "|")
            << "a broken line: " << line.substr(0, 120);
    }
}

TEST(HostDebugLog, AFileThatCannotBeOpenedLeavesTheLogWhereItWas)
{
    LogFile file;
    ASSERT_EQ(file.opened(), 0);
    EXPECT_EQ(debug_open_file("/nonexistent-directory/debug.log"), ENOENT);
    debug_write_line("still here\n");
    auto lines = file.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_after_stamp(lines[0]), "still here");
}

TEST(HostDebugLog, ASinkThatLogsDoesNotDeadlock)
{
    struct Seen {
        std::vector<std::string> lines;
    } seen;
    debug_set_sink(
        [](const char *line, size_t length, void *context) {
            static_cast<Seen *>(context)->lines.emplace_back(line, length);
            debug_write_line("logged from the sink\n"); // dropped, not waited for
        },
        &seen);
    debug_write_line("first\n");
    debug_write_line("second\n");
    // The sink must be removed before seen leaves scope, or a later log line would write through a
    // dangling context.
    debug_set_sink(nullptr, nullptr);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"first", "second"}));
}

TEST(HostDebugLog, LoggingKeepsErrno)
{
    LogCapture capture;
    // Set after the capture is in place, so that only the logging call stands between this line
    // and the check.
    errno = ECONNRESET;
    debug_write_line("failure: %d\n", 1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(HostDebugLog, AHexDumpIsACaptionThenRowsOfSixteen)
{
    LogCapture capture;
    // The explicit length keeps the trailing NUL, which construction from a plain C string would
    // drop. The 20 bytes make one full row and one of four.
    const std::string data("SPAMD/1.1 0 EX_OK\r\n\0", 20);
    zel_write_message_hex_dump(data.data(), static_cast<int32_t>(data.size()), "<", "received %d bytes\n",
                               static_cast<int>(data.size()));
    // Offsets are in hex, so the second row starts at 0010. Its 12 absent bytes are padded with
    // three blanks each to keep the text column aligned, and CR, LF and NUL appear there as dots.
    const std::vector<std::string> want = {
        "received 20 bytes",
        "< 0000  53 50 41 4d 44 2f 31 2e 31 20 30 20 45 58 5f 4f  SPAMD/1.1 0 EX_O",
        "< 0010  4b 0d 0a 00 " + std::string(12 * 3, ' ') + " K...",
    };
    EXPECT_EQ(capture.lines(), want);
}

TEST(HostDebugLog, AHexDumpOfNothingIsTheCaptionAlone)
{
    struct Case {
        const char *name;
        const void *data;
        int32_t length;
    };
    const char byte = 'x';
    const Case cases[] = {
        {"no bytes", &byte, 0},
        {"a negative length", &byte, -5},
        {"null data", nullptr, 10},
    };
    // With null data the length of 10 must not lead to a read; like the zero and negative lengths,
    // it leaves just the caption.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        zel_write_message_hex_dump(c.data, c.length, ">", "sent");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"sent"});
    }
}

TEST(HostDebugLog, AHexDumpOfExactlyOneRowHasNoEmptySecondRow)
{
    LogCapture capture;
    const std::string data = "0123456789abcdef";
    // Sixteen bytes are the boundary case: a row count worked out as 16 / 16 + 1 would add an
    // empty row at 0010.
    zel_write_message_hex_dump(data.data(), 16, ">", "sent %d", 16);
    const std::vector<std::string> want = {
        "sent 16",
        "> 0000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef",
    };
    EXPECT_EQ(capture.lines(), want);
}

} // namespace
