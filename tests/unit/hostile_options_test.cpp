// Hostile options files: what bmiInitSystem (and bmicheck --check, for the
// HOST rows) makes of garbage, huge files, odd line ends and texts that
// cannot name a host.  Each file holds known good settings beside the
// hostile part, and those must still apply.  No row makes a look-up that
// leaves the machine: the hosts are address literals or texts the resolver
// refuses unasked (no_dns_query_test.cpp proves the second under strace).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "odd_hosts.h"
#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using plugin_fixtures::global_error_text;
using plugin_fixtures::text_of;
using testing_support::LogCapture;
using testing_support::SystemHandle;
using testing_support::TempDir;

// A row that starts up expects this line last in its log. It is absent when the host cannot be
// resolved, which is why the odd hosts test counts one line plus a possible cut complaint and no
// more.
constexpr const char *kCheckLine = "Using CHECK rather than SYMBOLS";
constexpr const char *kNotResolvable = "Cannot find address for SpamAssassin socks host";
// The three bytes of a UTF-8 byte-order mark, held as a std::string so that + joins them to the
// literals in the table.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kGood = "TIMEOUT=9\nHOST=127.0.0.1\nPORT=7\n";

// Formats a log for failure messages, one bracketed line each. Lines are cut at 200 characters so
// that a complaint quoting a huge value cannot flood the test output.
std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &l : lines)
        all += "  [" + l.substr(0, 200) + (l.size() > 200 ? "..." : "") + "]\n";
    return all;
}

std::string repeated(const std::string &line, int count)
{
    // The final size is known, so it is reserved at once: 100,000 copies of the 10 bytes of
    // "TIMEOUT=1\n" make 1,000,000 bytes without regrowing the string.
    std::string out;
    out.reserve(line.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++)
        out += line;
    return out;
}

// Gives KEY_0=0, KEY_1=1 and so on up to count - 1, so no key comes twice and the reader cannot
// fold them into one.
std::string distinct_keys(int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += "KEY_" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    return out;
}

// The seed of the random files: MTACLI_TEST_SEED when set, so that a
// failure printed with its seed can be run again.
unsigned random_seed()
{
    // A static local draws the seed once per process, so both random tests derive their files from
    // the same number and one setting of the variable repeats both. Text that is not a number
    // makes strtoul give 0, which is then used as the seed.
    static const unsigned seed = [] {
        const char *given = std::getenv("MTACLI_TEST_SEED");
        return given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    }();
    return seed;
}

std::string random_bytes(std::mt19937 &generator, std::size_t size)
{
    // The distribution is over int because the standard does not allow char types there; each
    // result is narrowed to a byte afterwards. The generator comes by reference, so successive
    // calls continue one sequence and each file of a loop gets different bytes.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(size, '\0');
    for (char &c : out)
        c = static_cast<char>(byte(generator));
    return out;
}

// bmiInitSystem on `content`, with the log it wrote and the descriptors it
// left.
struct InitRun {
    // Declared before path, because members are initialised in this order and path comes from
    // dir.write. Destruction runs the other way, so system is released while the directory still
    // exists.
    TempDir dir;
    std::string path;
    BmiError code = 0;
    SystemHandle system;
    std::vector<std::string> log;
    int descriptors_left = 0;

    explicit InitRun(const std::string &content) : path(dir.write("hostile.options", content))
    {
        // Counted before the log capture and the system exist, and counted again while both are
        // still alive. A difference of 0 therefore means that a successful start-up keeps no
        // descriptor open, not merely that closing the system gives them back.
        const int before = testing_support::open_descriptor_count();
        LogCapture capture;
        BmiSystem *made = nullptr;
        code = bmiInitSystem("1", path.c_str(), &made);
        // On a failure that leaves made null, system stays empty, and the tests check that with
        // EXPECT_FALSE(run.system).
        system.reset(made);
        log = capture.lines();
        descriptors_left = testing_support::open_descriptor_count() - before;
    }

    int lines_starting(const std::string &start) const
    {
        int n = 0;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test
        // that does not search the rest of a long line.
        for (const auto &l : log)
            n += l.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }
};

struct Case {
    const char *name;
    std::string content;
    std::vector<std::string> want_log; // whole lines, in order; "{file}" stands for the path
};

// The path is known only once InitRun has written the file into its temporary directory, so table
// rows carry {file} and it is filled in after the run. Only the first mark in a line is replaced;
// a line without one comes back unchanged.
std::string with_path(std::string line, const std::string &path)
{
    const std::string mark = "{file}";
    if (const auto at = line.find(mark); at != std::string::npos)
        line.replace(at, mark.size(), path);
    return line;
}

// Files that start: each must give a system with TIMEOUT 9, PORT 7 and the
// loopback daemon, and exactly the log lines of its row.
TEST(HostileOptions, GoodSettingsBesideHostileOnesStillApply)
{
    const std::string complaint = "options file {file} line ";
    // The explicit length 38 keeps the NULs, since a plain literal would end at the first one; it
    // must change with the text. Rows that put kGood after other TIMEOUT lines rely on the last
    // setting winning: 100,000 times 1, then 9, must give 9. Where CR is the only line end,
    // reading up to an LF would take the whole file as one line and lose the later settings.
    const Case cases[] = {
        {"NULs inside keys and values are kept as bytes and the rest applies",
         std::string("HO\0ST=10.0.0.1\nVERDICT=a\0b\nTIME\0OUT=1\n", 38) + kGood,
         {kCheckLine}},
        {"a line of 10 MB is read whole and its value cut",
         kGood + "VERDICT=" + std::string(10 * 1024 * 1024, 'v') + "\n",
         {complaint + "4: value of VERDICT longer than 257 characters, cut", kCheckLine}},
        {"a comment line of 10 MB costs nothing else",
         "# " + std::string(10 * 1024 * 1024, 'c') + "\n" + kGood,
         {kCheckLine}},
        {"10,000 distinct unknown keys are ignored", distinct_keys(10000) + kGood, {kCheckLine}},
        {"100,000 repeats of one key leave the last one", repeated("TIMEOUT=1\n", 100000) + kGood, {kCheckLine}},
        {"CR-only line ends are lines", "TIMEOUT=9\rHOST=127.0.0.1\rPORT=7\r", {kCheckLine}},
        {"CR-only line ends with the host first do not swallow the rest",
         "HOST=localhost\rTIMEOUT=9\rPORT=7",
         {kCheckLine}},
        {"a byte-order mark before the first setting is skipped", kBom + kGood, {kCheckLine}},
        {"a byte-order mark before a CR-only file is skipped",
         kBom + "TIMEOUT=9\rHOST=127.0.0.1\rPORT=7\r",
         {kCheckLine}},
        {"a byte-order mark in a later line belongs to an unknown key", kGood + kBom + "TIMEOUT=1\n", {kCheckLine}},
        {"a value of 300 characters is cut to 257",
         kGood + "VERDICT=" + std::string(300, 'v') + "\n",
         {complaint + "4: value of VERDICT longer than 257 characters, cut", kCheckLine}},
        {"a value of 100,000 characters is cut to 257",
         kGood + "USERNAME=" + std::string(100000, 'u') + "\n",
         {complaint + "4: value of USERNAME longer than 257 characters, cut", kCheckLine}},
        {"a malformed line between good ones is skipped with its number",
         "TIMEOUT=9\n\x01\x02junk\nHOST=127.0.0.1\nPORT=7\n",
         {complaint + "2: no '=' in line, skipped", kCheckLine}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const InitRun run(c.content);
        // A fatal check, because the lines below dereference run.system. It also ends the whole
        // test, so the rows after a failed one do not run.
        ASSERT_EQ(run.code, 0u) << global_error_text().value_or("<no text>") << "\n" << joined(run.log);
        ASSERT_TRUE(run.system);
        EXPECT_EQ(run.system->timeout, 9);
        // The port is held in network byte order. Without ntohs, port 7 would read as 1792 on a
        // little-endian machine.
        EXPECT_EQ(ntohs(run.system->daemon_port), 7);
        EXPECT_EQ(plugin_fixtures::single_daemon_address(*run.system), htonl(INADDR_LOOPBACK));
        std::vector<std::string> want;
        for (const auto &line : c.want_log)
            want.push_back(with_path(line, run.path));
        // The whole log is compared, in order, so an extra complaint fails a row just as a missing
        // one does.
        EXPECT_EQ(run.log, want) << "got:\n" << joined(run.log);
        EXPECT_EQ(run.descriptors_left, 0);
    }
}

TEST(HostileOptions, CutAndNulValuesArriveAsTheReaderKeptThem)
{
    // The cut value comes first, so the second setting also shows that reading goes on at the
    // right place after a long line. The length 13 counts the NUL and the LF.
    const InitRun run(kGood + "VERDICT=" + std::string(100000, 'v') + "\n" + std::string("USERNAME=u\0v\n", 13));
    ASSERT_TRUE(run.system);
    EXPECT_EQ(text_of(run.system->verdict), std::string(257, 'v'));
    // Compared as three bytes with a length; a comparison of C strings would stop after "u" and
    // miss a lost "v".
    EXPECT_EQ(text_of(run.system->username), std::string("u\0v", 3));
}

TEST(HostileOptions, RandomBinaryFilesNeverStopTheGoodSettingsAfterThem)
{
    const unsigned seed = random_seed();
    // Printed on every run, not just on failure, so that the seed is known even if the process
    // dies before a check reports. The same seed gives the same bytes only with the same standard
    // library, as the distribution's algorithm is not fixed by the standard.
    std::cout << "random options files from seed " << seed << " (MTACLI_TEST_SEED=" << seed << " repeats them)\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 generator(seed);
    for (int file = 0; file < 16; file++) {
        SCOPED_TRACE("file " + std::to_string(file));
        // The LF ends whatever line the random bytes left open.
        const InitRun run(random_bytes(generator, 8192) + "\n" + kGood);
        ASSERT_EQ(run.code, 0u) << joined(run.log);
        EXPECT_EQ(run.system->timeout, 9);
        EXPECT_EQ(ntohs(run.system->daemon_port), 7);
        EXPECT_EQ(plugin_fixtures::single_daemon_address(*run.system), htonl(INADDR_LOOPBACK));
        // Only the reader's complaints and the one line that always stands.
        const int complaints = run.lines_starting("options file " + run.path + " line ");
        // Random bytes make an unpredictable number of complaints, so they are not counted against
        // a fixed figure. Instead the two known kinds of line must add up to the size of the log,
        // which leaves no room for a third kind.
        EXPECT_EQ(complaints + run.lines_starting(kCheckLine), static_cast<int>(run.log.size())) << joined(run.log);
        EXPECT_EQ(run.descriptors_left, 0);
    }
}

TEST(HostileOptions, RandomBinaryFilesAloneLackAHost)
{
    // One more than the shared seed, so these files differ from those of the test above. The trace
    // shows this raised number: to repeat a failure, set MTACLI_TEST_SEED to one less.
    const unsigned seed = random_seed() + 1;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 generator(seed);
    for (int file = 0; file < 16; file++) {
        SCOPED_TRACE("file " + std::to_string(file));
        const InitRun run(random_bytes(generator, 8192));
        EXPECT_EQ(run.code, BMI_E_BAD_ARGUMENT) << joined(run.log);
        EXPECT_FALSE(run.system);
        EXPECT_EQ(global_error_text(), "No host specified in SpamAssassin option file");
        EXPECT_EQ(run.descriptors_left, 0);
    }
}

// The PORT row of bmicheck --check: its value and where it comes from.
std::string settings_row(const std::string &out, const std::string &key)
{
    // The space after the key keeps a longer key with the same beginning from matching. A hit in
    // the middle of a line is passed over and the search goes on one character later. If the row
    // is the last text without an LF, substr takes what is left.
    const std::string start = "  " + key + " ";
    for (std::size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1))
        if (at == 0 || out[at - 1] == '\n')
            return out.substr(at, out.find('\n', at) - at);
    return "<no " + key + " row>";
}

TEST(HostileOptions, OddHostsFailStartUpWithoutAQueryAndTheToolSaysWhy)
{
    for (const odd_hosts::OddHost &odd : odd_hosts::odd_hosts()) {
        SCOPED_TRACE(odd.name);
        const std::string content = "TIMEOUT=9\nHOST=" + odd.host + "\nPORT=7\n";
        const InitRun run(content);
        EXPECT_EQ(run.code, 2u);
        EXPECT_FALSE(run.system);
        EXPECT_EQ(global_error_text(), kNotResolvable);
        // Built from the platform's own EAI_NONAME, since its number differs between systems. The
        // text uses odd.shown rather than odd.host, as the log need not show the raw bytes.
        const std::string not_found = "Cannot find host " + odd.shown + ", res_errno=" + std::to_string(EAI_NONAME);
        EXPECT_EQ(run.lines_starting(not_found), 1) << "want " << not_found << "\ngot:\n" << joined(run.log);
        // A host longer than VSTRING_MAX is cut by the reader before the look-up, which adds
        // exactly one complaint; the log then has two lines instead of one.
        const int cut = odd.host.size() > VSTRING_MAX ? 1 : 0;
        EXPECT_EQ(run.lines_starting("options file " + run.path + " line 2: value of HOST longer than"), cut);
        EXPECT_EQ(run.log.size(), 1u + cut) << joined(run.log);
        EXPECT_EQ(run.descriptors_left, 0);

        // The tool reads the same file with the same reader and resolver.
        const tool_testing::ToolRun tool = tool_testing::run_bmicheck({"--options", run.path, "--check"});
        EXPECT_EQ(tool.exit_status, 3) << tool.out << tool.err;
        EXPECT_NE(tool.out.find("line 2: HOST="), std::string::npos) << tool.out;
        // Two wordings are accepted because the reason depends on the host: a text that does not
        // resolve, or one that holds a NUL byte.
        const bool says_why =
            tool.out.find("resolve") != std::string::npos || tool.out.find("holds a NUL byte") != std::string::npos;
        EXPECT_TRUE(says_why) << tool.out;
        EXPECT_NE(tool.out.find("bmiInitSystem failed with code 2: " + std::string(kNotResolvable)), std::string::npos)
            << tool.out;
        EXPECT_NE(tool.err.find(not_found), std::string::npos) << tool.err;
        const std::string port = settings_row(tool.out, "PORT");
        // The spaces around the value keep 17 or 70 from passing as 7. The line number proves that
        // the value came from the file, after the bad HOST line, and is not a default.
        EXPECT_NE(port.find(" 7 "), std::string::npos) << port;
        EXPECT_NE(port.find("line 3"), std::string::npos) << port;
        const std::string timeout = settings_row(tool.out, "TIMEOUT");
        EXPECT_NE(timeout.find(" 9 "), std::string::npos) << timeout;
        EXPECT_NE(timeout.find("line 1"), std::string::npos) << timeout;
    }
}

} // namespace
