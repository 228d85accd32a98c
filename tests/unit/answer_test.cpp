// bmiEndMessage against a scripted daemon: the verdict line built from the
// answer, each failed read with its text, and the connection closed on
// every path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_system.h"
#include "records.h"
#include "scripted_daemon.h"
#include "settings.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::error_text;
using testing_support::LogCapture;
using testing_support::loopback_daemon_options;
using testing_support::make_message;
using testing_support::make_system;
using testing_support::MessageHandle;
using testing_support::open_descriptor_count;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;

// Runs bmiEndMessage against a ScriptedDaemon on loopback and compares the outcome with tables of
// cases: result code, verdict, error text, log lines and the state of the connection. run_exchange
// sends a small message, lets bmiEndMessage read the scripted answer and copies everything a test
// looks at into an Exchange before the message is freed. Tests that need the live message, such as
// those on a second call or on who closes first, make the plug-in calls themselves. The daemon is
// made before the system, because its port goes into the options, and bmiEndBody has to succeed
// before bmiEndMessage has a connection to read.
const std::string kStatus = "SPAMD/1.1 0 EX_OK\r\n";
// The first six characters, "Spam: ", do not reach the verdict: this line turns up there as "True
// ; 7.5 / 5.0" after the field name.
const std::string kResult = "Spam: True ; 7.5 / 5.0\r\n";

// Goes by the stored length and not by the first NUL, so a NUL left inside the verdict would show
// up in a comparison instead of silently ending the string.
std::string verdict_of(const BmiMessage &message)
{
    return std::string(message.verdict.body, static_cast<size_t>(message.verdict.length));
}

// Becomes USE_CHECK=1 or USE_CHECK=0 in run_exchange. With check the symbols line is not read, so
// a rule list in the answer must leave the verdict unchanged.
enum Command { check, symbols };

// The scalar members have no initialisers. run_exchange returns a value-initialised Exchange when
// the set-up fails: its result is 0, which looks like success, but terminated and
// connection_closed are false, so tests that expect those two still fail.
struct Exchange {
    BmiError result;
    std::string verdict;
    // Whether the byte at index length is NUL. The body therefore needs room for one byte more
    // than the longest verdict.
    bool terminated;
    std::string error;
    // Needs both signs: the message has forgotten its descriptor (tcp_sd is -1) and the descriptor
    // itself was really closed. Either alone could hide a leak.
    bool connection_closed;
    std::vector<std::string> log; // what bmiEndMessage logged, when a capture was given
};

// Send a small message to a daemon that plays `script` after reading the
// request, then read its answer.
Exchange run_exchange(Command command, ScriptedDaemon::Script answer, std::vector<std::string> extra_options = {},
                      LogCapture *log = nullptr)
{
    // The request is read first, so that the answer cannot overtake it. With an empty `answer` the
    // daemon reads the request and then has nothing to send, which is the "no answer at all" row.
    ScriptedDaemon::Script script{ScriptedDaemon::read_request()};
    script.insert(script.end(), answer.begin(), answer.end());
    ScriptedDaemon daemon(std::move(script));
    std::vector<std::string> options = loopback_daemon_options(daemon.port());
    options.push_back(command == check ? "USE_CHECK=1" : "USE_CHECK=0");
    // The caller's options go in after the common ones, so a row can add a setting such as
    // TIMEOUT=1 or FIELD without a change here.
    options.insert(options.end(), extra_options.begin(), extra_options.end());
    SystemHandle system = make_system(options);
    if (!system)
        return {};
    // Declared after the daemon and the system, so it is destroyed before them, on the early
    // returns too.
    MessageHandle message = make_message(system.get());
    // The lengths are passed by hand and must match the literals: 10 for "Subject: x" here, 6 for
    // the body with its CR and LF.
    bmiAccumulateHeaders("Subject: x", 10, message.get());
    bmiEndHeaders(message.get());
    // The body ends its line, so that the half-close stays HALF_CLOSE's
    // alone and a daemon's early reset reaches bmiEndMessage.
    bmiAccumulateBody("body\r\n", 6, message.get());
    if (bmiEndBody(message.get()) != 0)
        return {};
    // Taken while tcp_sd still names the open connection; after bmiEndMessage it is -1 and there
    // would be nothing left to check.
    const auto connection = testing_support::identify_descriptor(message->tcp_sd);
    // Drops what the set-up and the sending calls logged, so that the lines copied below come from
    // bmiEndMessage alone.
    if (log != nullptr)
        log->clear();

    // Default-initialised, so result and the two flags hold no defined value until they are
    // assigned below. A scalar member added to Exchange needs its own assignment here.
    Exchange got;
    got.result = bmiEndMessage(message.get());
    if (log != nullptr)
        got.log = log->lines();
    got.verdict = verdict_of(*message);
    got.terminated = message->verdict.body[message->verdict.length] == '\0';
    got.error = error_text(message.get());
    got.connection_closed = message->tcp_sd == -1 && testing_support::descriptor_was_closed(connection);
    return got;
}

// "R_0001,R_0002,...": `count` rule names of six characters each.
std::string rule_names(int count)
{
    // With the commas, n names take 7 * n - 1 characters: 32 names make 223, 40 make 279 and 160
    // make 1119. The table's limits are built on these sizes. The names keep to six characters
    // only up to a count of 9999.
    std::string names;
    for (int i = 1; i <= count; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "R_%04d", i);
        names += (i > 1 ? "," : "") + std::string(name);
    }
    return names;
}

// Makes control and high bytes visible when a comparison fails; a TAB, for example, prints as \x9.
// Expected and actual text both go through it, so the escaping does not affect which rows pass.
std::string shown(const std::string &text)
{
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so they are escaped as 128 to 255
    // whether or not plain char is signed.
    for (unsigned char c : text)
        out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
    return out;
}

// The rows fall into two groups. A status or result line that is missing, cut or over-long fails
// the call with its own text and an empty verdict. Once the result line is in, nothing missing or
// over-long after it is a failure: the verdict stands with whatever symbols fit.
TEST(EndMessage, BuildsTheVerdictLineAsTheTableSays)
{
    struct Case {
        const char *name;
        Command command;
        ScriptedDaemon::Script answer;
        BmiError want_result;
        std::string want_verdict;
        std::string want_error;
    };
    // One name without a comma, longer than the 1024 bytes kept of a symbols line and than the
    // room in the verdict, so there is no whole name to fall back on.
    const std::string long_symbols(1100, 'R');
    // With 227 characters left, 32 names (223) fit and a 33rd would need 230. That is why
    // ",R_ABCD" overflows by three and is dropped, while ",ABC" brings the list to exactly 227 and
    // stays.
    const std::string prefix = "Spam-Test: True ; 7.5 / 5.0 ; "; // 30 characters: 227 left
    // A result line of more than six characters loses its first six: "ABCDEFG" gives "G", and a
    // second Content-length line gives "t-length: 8". The row with a NUL in it needs the s suffix,
    // or the string would end there, and its literal is split after \x7f because the 7 that
    // follows would be read as another hex digit.
    const std::vector<Case> cases = {
        {"the worked example: field, result text and symbols",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\nRULE_A,RULE_B\r\n")},
         0,
         "Spam-Test: True ; 7.5 / 5.0 ; RULE_A,RULE_B",
         ""},
        {"CHECK reads three lines and adds no symbols",
         check,
         {ScriptedDaemon::send(kStatus + kResult + "\r\nRULE_A,RULE_B\r\n")},
         0,
         "Spam-Test: True ; 7.5 / 5.0",
         ""},
        {"an answer in pieces over time reads the same", symbols,
         ScriptedDaemon::send_in_pieces(kStatus + kResult + "\r\nRULE_A\n", 7, 30ms), 0,
         "Spam-Test: True ; 7.5 / 5.0 ; RULE_A", ""},
        {"a result line of 6 characters is appended whole",
         check,
         {ScriptedDaemon::send(kStatus + "ABCDEF\r\n\r\n")},
         0,
         "Spam-Test: ABCDEF",
         ""},
        {"a result line of 7 characters gives its last character",
         check,
         {ScriptedDaemon::send(kStatus + "ABCDEFG\r\n\r\n")},
         0,
         "Spam-Test: G",
         ""},
        {"an empty result line adds nothing after the field",
         check,
         {ScriptedDaemon::send(kStatus + "\r\n\r\n")},
         0,
         "Spam-Test: ",
         ""},
        {"an empty symbols line adds nothing",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\n\r\n")},
         0,
         "Spam-Test: True ; 7.5 / 5.0",
         ""},
        {"a stream that ends after the separator line is no failure",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\n")},
         0,
         "Spam-Test: True ; 7.5 / 5.0",
         ""},
        {"a stream that ends after the result line is no failure",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult)},
         0,
         "Spam-Test: True ; 7.5 / 5.0",
         ""},
        {"a symbols line that ends with the stream is kept, its CR as a blank",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\nRULE_A\r")},
         0,
         "Spam-Test: True ; 7.5 / 5.0 ; RULE_A ",
         ""},
        {"an over-long symbols line keeps the verdict, with the whole rule names that fit",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\n" + rule_names(160) + "\r\n")},
         0,
         prefix + rule_names(32),
         ""},
        {"symbols that do not all fit end after the last whole name, without a comma",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\n" + rule_names(40) + "\r\n")},
         0,
         prefix + rule_names(32),
         ""},
        {"a name that would overflow the room by three characters is dropped",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\n" + rule_names(32) + ",R_ABCD" + "\r\n")},
         0,
         prefix + rule_names(32),
         ""},
        {"symbols that fill the room exactly are kept whole",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\n" + rule_names(32) + ",ABC" + "\r\n")},
         0,
         prefix + rule_names(32) + ",ABC",
         ""},
        {"one rule name longer than the room leaves the verdict without symbols",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\n" + long_symbols + "\r\n")},
         0,
         "Spam-Test: True ; 7.5 / 5.0",
         ""},
        {"a cut line drops its last, partial name even where it would fit",
         symbols,
         {ScriptedDaemon::send(kStatus + kResult + "\r\n" + "R_0001," + std::string(1030, 'Q') + "\r\n")},
         0,
         prefix + "R_0001",
         ""},
        {"CR, NUL and DEL from the daemon become blanks; TAB stays",
         symbols,
         {ScriptedDaemon::send(kStatus + "Spam: Tr\rue\t;\x7f"
                                         "7.5\r\n\r\nA\0B\rC\n"s)},
         0,
         "Spam-Test: Tr ue\t; 7.5 ; A B C",
         ""},
        {"a Content-length line in the result position is skipped",
         check,
         {ScriptedDaemon::send(kStatus + "Content-length: 7\r\nSpam: False ; 15.00 / 15.00\r\n\r\nGTUBE")},
         0,
         "Spam-Test: False ; 15.00 / 15.00",
         ""},
        {"the Content-length line matches in any case",
         symbols,
         {ScriptedDaemon::send(kStatus + "CONTENT-LENGTH: 7\r\n" + kResult + "\r\nR\r\n")},
         0,
         "Spam-Test: True ; 7.5 / 5.0 ; R",
         ""},
        {"only one Content-length line is skipped",
         check,
         {ScriptedDaemon::send(kStatus + "Content-length: 7\r\nContent-length: 8\r\n" + kResult)},
         0,
         "Spam-Test: t-length: 8",
         ""},
        {"no answer at all fails the status line",
         symbols,
         {},
         BMI_E_EXCHANGE,
         "",
         "Error reading SpamAssassin status line"},
        {"a status line cut by the end of stream fails",
         symbols,
         {ScriptedDaemon::send("SPAMD/1.1 0")},
         BMI_E_EXCHANGE,
         "",
         "Error reading SpamAssassin status line"},
        {"an over-long status line fails",
         symbols,
         {ScriptedDaemon::send(std::string(1024, 'S') + "\r\n")},
         BMI_E_EXCHANGE,
         "",
         "Error reading SpamAssassin status line"},
        {"a reset before the status line fails it",
         symbols,
         {ScriptedDaemon::reset()},
         BMI_E_EXCHANGE,
         "",
         "Error reading SpamAssassin status line"},
        {"a stream that ends after the status line fails the result line",
         symbols,
         {ScriptedDaemon::send(kStatus)},
         BMI_E_EXCHANGE,
         "",
         "Error reading SpamAssassin result line"},
        {"a result line cut by the end of stream fails",
         symbols,
         {ScriptedDaemon::send(kStatus + "Spam: True")},
         BMI_E_EXCHANGE,
         "",
         "Error reading SpamAssassin result line"},
        {"an over-long result line fails",
         check,
         {ScriptedDaemon::send(kStatus + std::string(1030, 'r'))},
         BMI_E_EXCHANGE,
         "",
         "Error reading SpamAssassin result line"},
        {"a stream that ends after a Content-length line fails the result line",
         check,
         {ScriptedDaemon::send(kStatus + "Content-length: 7\r\n")},
         BMI_E_EXCHANGE,
         "",
         "Error reading SpamAssassin result line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // run_exchange destroys its daemon, system and message before it returns, so the count has
        // to come back to this value whether the row succeeds or fails.
        const int before = open_descriptor_count();
        const Exchange got = run_exchange(c.command, c.answer);
        EXPECT_EQ(got.result, c.want_result);
        // Compared in escaped form, so that a CR or NUL where a blank is wanted can be told apart
        // in the failure message.
        EXPECT_EQ(shown(got.verdict), shown(c.want_verdict));
        EXPECT_TRUE(got.terminated) << "the verdict must be followed by a NUL";
        EXPECT_EQ(got.error, c.want_error);
        EXPECT_TRUE(got.connection_closed);
        EXPECT_EQ(open_descriptor_count(), before) << "every descriptor must be closed";
    }
}

TEST(EndMessage, CutsALongVerdictAtItsCapacityAndTerminatesIt)
{
    // A result text too long for the verdict has no names to keep whole:
    // it is cut at the capacity.
    const std::string result_line = "Spam: True ; " + std::string(600, 'S');
    // The result line has 613 characters, short enough to be read whole, so the cut happens while
    // the verdict is built and not in the line reader. The symbol R then finds no room and must
    // not appear.
    const Exchange got = run_exchange(symbols, {ScriptedDaemon::send(kStatus + result_line + "\r\n\r\nR\n")});
    EXPECT_EQ(got.result, 0u);
    // The uncut text has 18 + 600 = 618 characters. The check wants exactly its first VSTRING_MAX,
    // so a verdict one character short fails too.
    const std::string whole = "Spam-Test: True ; " + std::string(600, 'S');
    EXPECT_EQ(got.verdict, whole.substr(0, VSTRING_MAX));
    EXPECT_TRUE(got.terminated);
}

// Compares the complete list of lines in order, so an additional, missing or moved log line in
// bmiEndMessage fails a row.
TEST(EndMessage, LogsTheStepsAndWhatItSkips)
{
    // debug comes last and has a default, so only the row that needs another level has to name it.
    struct Case {
        const char *name;
        ScriptedDaemon::Script answer;
        std::vector<std::string> want_lines;
        std::string debug = "DEBUG=1";
    };
    // The over-long row sends 1119 characters, of which 1024 are kept; 32 whole names, 223
    // characters, then fit in the verdict. The row with the failed result line ends at the error:
    // neither a verdict line nor the closing line is wanted after it.
    const std::vector<Case> cases = {
        {"debug 0 writes nothing, not even for a failure", {ScriptedDaemon::send(kStatus)}, {}, "DEBUG=0"},
        {"a full SYMBOLS answer",
         {ScriptedDaemon::send(kStatus + kResult + "\r\nRULE_A\r\n")},
         {"Reading SpamAssassin status", "Status line: SPAMD/1.1 0 EX_OK", "Reading SpamAssassin result",
          "Result line: Spam: True ; 7.5 / 5.0", "Reading SpamAssassin symbols", "Symbols line: RULE_A",
          "Verdict line: Spam-Test: True ; 7.5 / 5.0 ; RULE_A", "Closing connection to SpamAssassin"}},
        {"an over-long symbols line",
         {ScriptedDaemon::send(kStatus + kResult + "\r\n" + rule_names(160))},
         {"Reading SpamAssassin status", "Status line: SPAMD/1.1 0 EX_OK", "Reading SpamAssassin result",
          "Result line: Spam: True ; 7.5 / 5.0", "Reading SpamAssassin symbols",
          "Symbols line too long; verdict keeps what fits of its first 1024 bytes",
          "Symbols cut after the last whole rule name that fits: 223 of 1024 characters",
          "Verdict line: Spam-Test: True ; 7.5 / 5.0 ; " + rule_names(32), "Closing connection to SpamAssassin"}},
        {"a Content-length line",
         {ScriptedDaemon::send(kStatus + "content-length: 7\r\n" + kResult + "\r\n")},
         {"Reading SpamAssassin status", "Status line: SPAMD/1.1 0 EX_OK", "Reading SpamAssassin result",
          "Skipping length line in result position: content-length: 7", "Result line: Spam: True ; 7.5 / 5.0",
          "Reading SpamAssassin symbols", "Symbols line: ", "Verdict line: Spam-Test: True ; 7.5 / 5.0",
          "Closing connection to SpamAssassin"}},
        {"a failed result line",
         {ScriptedDaemon::send(kStatus)},
         {"Reading SpamAssassin status", "Status line: SPAMD/1.1 0 EX_OK", "Reading SpamAssassin result",
          "Error reading result line"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Each row uses `symbols`, since with `check` the lines about symbols would not be logged.
        std::vector<std::string> got = run_exchange(symbols, c.answer, {c.debug}, &log).log;
        // The line reader's own error line (its errno varies) is not ours.
        std::erase_if(
            got, [](const std::string &line) { return line.find("reading from network socket") != std::string::npos; });
        EXPECT_EQ(got, c.want_lines);
    }
}

TEST(EndMessage, ADaemonThatStallsFailsWithinTheTimeOut)
{
    // The clock starts before the set-up, so the bound covers the whole exchange. With TIMEOUT=1,
    // 15 seconds leaves plenty of slack for a slow machine and still catches a call that hangs.
    const auto started = std::chrono::steady_clock::now();
    const Exchange got = run_exchange(symbols, {ScriptedDaemon::stall()}, {"TIMEOUT=1"});
    EXPECT_EQ(got.result, BMI_E_EXCHANGE);
    EXPECT_EQ(got.error, "Error reading SpamAssassin status line");
    EXPECT_TRUE(got.connection_closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the time-out must bound the wait";
}

// The side whose FIN goes first keeps the connection's TIME_WAIT for a
// minute.  Without HALF_CLOSE the daemon's close is awaited, so it is
// the daemon's; what a daemon does after its answer (close late, never,
// or talk on) changes neither the verdict nor how long the call may take.
TEST(EndMessage, WaitsForTheDaemonToCloseFirstWithinTheTimeOut)
{
    struct Case {
        const char *name;
        ScriptedDaemon::Script after_answer;
        std::vector<std::string> options;
        // Whose FIN goes first; a daemon closed on goes either way, by a
        // FIN or, with bytes of it still unread, a reset.
        enum { daemon_first, we_first, either } closes;
        // Whether the log must say that the daemon did not close. It is true in exactly the rows
        // marked `either`, where bmiEndMessage gives up waiting.
        bool logs_no_close;
    };
    // The pauses bracket the grace period: a daemon that closes after 300 ms must still be waited
    // for, and one that holds on for 3 s must already have been given up. A grace outside that
    // window breaks one of the two rows. TIMEOUT=60 lies far above the 15 s bound below, so
    // waiting for the full time-out would fail that row.
    const std::vector<Case> cases = {
        {"a daemon that closes after its answer keeps the TIME_WAIT", {}, {}, Case::daemon_first, false},
        {"a daemon that closes a moment later is waited for",
         {ScriptedDaemon::pause(300ms)},
         {},
         Case::daemon_first,
         false},
        {"with HALF_CLOSE=1 the TIME_WAIT is ours", {}, {"HALF_CLOSE=1"}, Case::we_first, false},
        {"a daemon that holds the connection open is closed on after a short grace, long before TIMEOUT",
         {ScriptedDaemon::pause(3s)},
         {"TIMEOUT=60"},
         Case::either,
         true},
        {"a daemon that never closes is closed on at the time-out",
         {ScriptedDaemon::stall()},
         {"TIMEOUT=1"},
         Case::either,
         true},
        {"a daemon that talks on is closed on after what may be drained",
         {ScriptedDaemon::send_forever(std::string(4096, 'x'), 0ms)},
         {},
         Case::either,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Where our FIN must come first, the daemon answers only once it
        // has come: a daemon that answered at once could close before
        // the half-close.
        ScriptedDaemon::Script script{c.closes == Case::we_first ? ScriptedDaemon::read_until_end()
                                                                 : ScriptedDaemon::read_request(),
                                      ScriptedDaemon::send(kStatus + kResult + "\r\nRULE_A\r\n")};
        // Runs once the whole answer is sent. With no further steps the script is over, and the
        // daemon closes straight away.
        script.insert(script.end(), c.after_answer.begin(), c.after_answer.end());
        ScriptedDaemon daemon(std::move(script));
        std::vector<std::string> options = loopback_daemon_options(daemon.port());
        options.insert(options.end(), {"USE_CHECK=0", "DEBUG=1"});
        options.insert(options.end(), c.options.begin(), c.options.end());
        SystemHandle system = make_system(options);
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        // A message that ends its last line: after one that does not, the
        // half-close comes whatever HALF_CLOSE says.
        bmiAccumulateBody("hello\r\n", 7, message.get());
        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        // Read before bmiEndMessage sets tcp_sd to -1. The local port and the daemon's port
        // together pick out this one connection when the test later asks who closed first.
        const uint16_t port = testing_support::local_port_of(message->tcp_sd);
        // Created after bmiEndBody, so it holds nothing from the sending side.
        LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(bmiEndMessage(message.get()), 0u) << error_text(message.get());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the time-out must bound the wait";
        EXPECT_EQ(verdict_of(*message), "Spam-Test: True ; 7.5 / 5.0 ; RULE_A");
        EXPECT_EQ(message->tcp_sd, -1);
        const std::vector<std::string> lines = log.lines();
        // Looks for the entire line, so a change to its wording in the plug-in makes the rows that
        // expect it fail.
        const bool logged =
            std::find(lines.begin(), lines.end(),
                      "SpamAssassin did not close the connection after its answer; closing it") != lines.end();
        EXPECT_EQ(logged, c.logs_no_close);
        // With HALF_CLOSE=1 our FIN went with the request; without it, a
        // look a moment later must still find no FIN of ours first.
        if (c.closes == Case::either)
            continue;
        // The loop looks up to eight more times, 25 ms apart, about 200 ms in all, and only where
        // the daemon should be first: there a FIN of ours might still turn up late. It stops as
        // soon as one is seen, which then fails the row. Where ours must be first, one look is
        // enough.
        bool first = testing_support::tcp_closed_first(port, daemon.port());
        for (int i = 0; i < 8 && !first && c.closes == Case::daemon_first; i++) {
            std::this_thread::sleep_for(25ms);
            first = testing_support::tcp_closed_first(port, daemon.port());
        }
        EXPECT_EQ(first, c.closes == Case::we_first);
    }
}

// An answer that is not spamd's (another service behind the port) fails as
// an unreadable status line; the log shows what came, escaped, whatever
// the debug level, so the operator can see the wrong peer.
TEST(EndMessage, AnAnswerThatIsNotSpamdsIsLoggedEscapedAtEveryDebugLevel)
{
    // The second line is bait: without its six X characters it reads "True ; 50.0 / 5.0", so a
    // reader that accepted any first line would report spam. The empty verdict below shows that
    // this does not happen.
    const std::string http = "HTTP/1.1 400 Bad\x80\x01\\ Request\r\nXXXXXXTrue ; 50.0 / 5.0\r\n\r\n";
    // The backslash is itself written as \x5C, so an escape in the log cannot be confused with the
    // same characters sent by the peer.
    const std::string shown_line =
        "SpamAssassin's answer is not a spamd answer: it starts \"HTTP/1.1 400 Bad\\x80\\x01\\x5C Request\"";
    for (const char *debug : {"DEBUG=0", "DEBUG=1"}) {
        SCOPED_TRACE(debug);
        LogCapture log;
        const Exchange got = run_exchange(check, {ScriptedDaemon::send(http)}, {debug}, &log);
        EXPECT_EQ(got.result, static_cast<BmiError>(-1));
        EXPECT_EQ(got.error, "Error reading SpamAssassin status line");
        EXPECT_EQ(got.verdict, "");
        EXPECT_TRUE(got.connection_closed);
        EXPECT_NE(std::find(got.log.begin(), got.log.end(), shown_line), got.log.end()) << "want: " << shown_line;
        // Unlike the line above, this one depends on the level: it must be there at DEBUG=1 and
        // absent at DEBUG=0.
        const bool debug_line = std::find(got.log.begin(), got.log.end(), "Error reading status line") != got.log.end();
        EXPECT_EQ(debug_line, std::string(debug) == "DEBUG=1");
    }
}

// Covers a null message and one for which bmiEndBody never ran. The refusal must leave no trace:
// no log line even at DEBUG=1, a verdict length of 0 and no error text.
TEST(EndMessage, RefusesAMessageWithoutAConnectionAndChangesNothing)
{
    EXPECT_EQ(bmiEndMessage(nullptr), BMI_E_BAD_ARGUMENT);

    SystemHandle system = make_system({"HOST=127.0.0.1", "DEBUG=1"});
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    // Set up after the system and the message exist, so whatever making them logs does not count.
    LogCapture log;
    EXPECT_EQ(bmiEndMessage(message.get()), BMI_E_BAD_ARGUMENT) << "never connected";
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(message->verdict.length, 0);
    EXPECT_EQ(error_text(message.get()), "");
}

TEST(EndMessage, ASecondCallAfterTheAnswerIsRefused)
{
    // The answer stops after the separator line, so there are no symbols and the verdict is the
    // same whether or not USE_CHECK is on.
    ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send(kStatus + kResult + "\r\n")});
    SystemHandle system = make_system(loopback_daemon_options(daemon.port()));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    ASSERT_EQ(bmiEndBody(message.get()), 0u);
    ASSERT_EQ(bmiEndMessage(message.get()), 0u);
    // The first call closed the connection, so the second has nothing to read. It is refused, and
    // the verdict already built stays as it was.
    EXPECT_EQ(bmiEndMessage(message.get()), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(verdict_of(*message), "Spam-Test: True ; 7.5 / 5.0");
}

} // namespace

namespace {

// A FIELD as long as a line once let the prefix take the whole verdict,
// and every message, GTUBE included, went to "Default" as not spam.
TEST(EndMessage, ALongFieldLeavesRoomForTheWholeResult)
{
    // Each length has to give a complete result text, however much of the field itself is cut.
    for (const int length : {191, 252, 255, 300}) {
        SCOPED_TRACE(length);
        const std::string field(static_cast<size_t>(length), 'F');
        const Exchange got =
            run_exchange(symbols, {ScriptedDaemon::send(kStatus + "Spam: True ; 1000.0 / 5.0\r\n\r\nGTUBE,RULE_B\r\n")},
                         {"FIELD=" + field});
        ASSERT_EQ(got.result, 0u);
        // The field is all F, so a cut one can be predicted without tracking where the cut falls:
        // kLongestField times F, then the colon and the blank.
        const std::string prefix = std::string(static_cast<size_t>(mtacli::kLongestField), 'F') + ": ";
        // A field shorter than kLongestField would have fewer F characters than this prefix, so
        // the comparison never covers more than the field's own length plus two.
        EXPECT_TRUE(got.verdict.starts_with(prefix.substr(0, std::min<size_t>(prefix.size(), length + 2u))));
        // Starting the search at the colon shows that the result text follows the field directly
        // and has lost nothing, the score and threshold included.
        EXPECT_NE(got.verdict.find(": True ; 1000.0 / 5.0"), std::string::npos) << got.verdict;
        EXPECT_LE(got.verdict.size(), static_cast<size_t>(VSTRING_MAX));
    }
}

} // namespace
