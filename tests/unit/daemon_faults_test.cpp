// A daemon that misbehaves, through the host's whole calling order with
// TIMEOUT=1: answers that never end a line (a slow drip and a flood), a
// valid answer paced slower than the time-out as a whole, a daemon that
// never reads a large message, a listener whose queue is full, a reset at
// every point of the exchange, an over-long line at every position, and
// binary bytes.  Each row names the call that must fail with its code and
// text (or the verdict), how long that call may take in TIMEOUTs, and the
// row's own CTest entry lets the slow ones wait side by side.  Afterwards
// the connection is closed, no descriptor is left, and SIGPIPE stays at its
// default, so a send that raised it would kill the row.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_rows.h"
#include "full_listener.h"
#include "host_driver.h"
#include "plugin_system.h"
#include "scripted_daemon.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace fault_rows;
using testing_support::HostMessage;
using testing_support::ScriptedDaemon;
using Script = ScriptedDaemon::Script;

const std::string kStatus = "SPAMD/1.1 0 EX_OK\r\n";
const std::string kResult = "Spam: True ; 7.5 / 5.0\r\n";
const std::string kVerdict = "Spam-Test: True ; 7.5 / 5.0";
// A whole CHECK answer of 48 bytes: status, result, the empty line.
const std::string kAnswer48 = kStatus + "Spam: True ; 1000.0 / 5.0\r\n" + "\r\n";
const std::string kVerdict48 = "Spam-Test: True ; 1000.0 / 5.0";
const std::string kReadStatus = "Error reading SpamAssassin status line";
const std::string kReadResult = "Error reading SpamAssassin result line";
const std::string kSendMessage = "Error sending the message to SpamAssassin";

constexpr std::size_t kLargeMessage = 16 * 1024 * 1024;
// Well beyond what the loopback buffers take, so a send is still going on
// when the daemon resets: with autotuning the send and receive buffers of
// a loopback pair can hold some 10 MB between them, and a loaded machine
// lets the client fill them before the daemon's reset comes.
constexpr std::size_t kMessageStillSending = 32 * 1024 * 1024;

struct Row {
    std::string name;
    Script script; // played on the one connection, from the accept on
    std::vector<std::string> options;
    HostMessage message = small_message();
    Want want;
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

Script then(Script first, const Script &rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// `bytes` one at a time, the gaps going round 100, 300, 200 ms.
Script dripped_100_to_300ms(const std::string &bytes)
{
    static const std::chrono::milliseconds gaps[] = {100ms, 300ms, 200ms};
    Script script;
    for (std::size_t i = 0; i < bytes.size(); i++) {
        script.push_back(ScriptedDaemon::send(bytes.substr(i, 1)));
        script.push_back(ScriptedDaemon::pause(gaps[i % 3]));
    }
    return script;
}

std::string message_buffer_for(const HostMessage &message)
{
    return "MESSAGE_BUFFER_SIZE=" + std::to_string(message.header.size() + 2 + message.body.size() + 2);
}

std::string all_bytes_but_line_feed()
{
    std::string bytes;
    for (int b = 0; b < 256; b++)
        if (b != '\n')
            bytes += static_cast<char>(b);
    return bytes;
}

std::vector<Row> rows()
{
    const auto read = ScriptedDaemon::read_request();
    const auto reset = ScriptedDaemon::reset();
    const auto symbols = std::vector<std::string>{"USE_CHECK=0"};
    const std::string line1024(1024, 'L');
    const HostMessage large = large_message(kLargeMessage);
    const HostMessage still_sending = large_message(kMessageStillSending);

    std::vector<Row> rows = {
        // Answers that never end a line.
        {"no_line_feed_ever_a_byte_every_300ms_fails_at_the_time_out",
         {read, ScriptedDaemon::send_forever("x", 300ms)},
         {},
         small_message(),
         fails_end_message(kReadStatus, kStallMost, kStallLeast)},
        {"no_line_feed_ever_in_a_flood_fails_at_1024_bytes",
         {read, ScriptedDaemon::send_forever(std::string(64 * 1024, 'x'), 0ms)},
         {},
         small_message(),
         fails_end_message(kReadStatus)},

        // Pace against the time-out, which bounds the answer as a whole.
        {"a_valid_48_byte_answer_one_byte_every_100_to_300ms_fails_at_the_time_out",
         then({read}, dripped_100_to_300ms(kAnswer48)),
         {},
         small_message(),
         fails_end_message(kReadStatus, kStallMost, kStallLeast)},
        {"each_line_within_the_time_out_but_not_the_answer_fails_at_the_time_out",
         then(then({read}, ScriptedDaemon::send_in_pieces(kStatus, 1, 40ms)),
              then({ScriptedDaemon::pause(40ms)}, ScriptedDaemon::send_in_pieces(kResult + "\r\n", 1, 40ms))),
         {},
         small_message(),
         fails_end_message(kReadResult, kStallMost, kStallLeast)},
        {"a_valid_answer_in_pieces_within_the_time_out_is_read_whole",
         then({read}, ScriptedDaemon::send_in_pieces(kAnswer48, 4, 20ms)),
         {},
         small_message(),
         succeeds(kVerdict48)},
        {"a_daemon_that_reads_the_request_and_says_nothing_fails_at_the_time_out",
         {read, ScriptedDaemon::stall()},
         {},
         small_message(),
         fails_end_message(kReadStatus, kStallMost, kStallLeast)},
        {"a_daemon_that_stalls_after_the_status_line_fails_the_result_line_at_the_time_out",
         {read, ScriptedDaemon::send(kStatus), ScriptedDaemon::stall()},
         {},
         small_message(),
         fails_end_message(kReadResult, kStallMost, kStallLeast)},
        // One TIMEOUT for the request and the answer together: the answer
        // waits at most what the slow request left (a fresh TIMEOUT would
        // take 1.0).  How much is left depends on how fast the daemon
        // reads 16 MB, which a loaded machine or a sanitizer slows, so
        // there is no lower bound.
        {"a_request_that_took_most_of_the_time_out_leaves_the_answer_only_the_rest",
         {ScriptedDaemon::pause(500ms), read, ScriptedDaemon::stall()},
         {message_buffer_for(large)},
         large,
         fails_end_message(kReadStatus, 0.6)},
        {"a_daemon_that_never_reads_a_16MB_message_fails_the_send_at_the_time_out",
         {ScriptedDaemon::stall()},
         {message_buffer_for(large)},
         large,
         fails_end_body(BMI_E_EXCHANGE, kSendMessage, kStallMost, kStallLeast)},

        // A reset at every point of the exchange.
        {"a_reset_after_accept_while_a_large_message_goes_out_fails_the_send",
         {ScriptedDaemon::pause(200ms), reset},
         {message_buffer_for(still_sending)},
         still_sending,
         fails_end_body(BMI_E_EXCHANGE, kSendMessage)},
        {"a_reset_after_accept_before_reading_a_small_message_fails_the_status_line",
         {ScriptedDaemon::pause(200ms), reset},
         {},
         small_message(),
         fails_end_message(kReadStatus)},
        {"a_half_close_then_a_reset_while_a_large_message_goes_out_fails_the_send_without_SIGPIPE",
         {ScriptedDaemon::pause(200ms), ScriptedDaemon::half_close(), ScriptedDaemon::pause(100ms), reset},
         {message_buffer_for(still_sending)},
         still_sending,
         fails_end_body(BMI_E_EXCHANGE, kSendMessage)},
        {"a_reset_after_reading_part_of_the_request_fails_the_send",
         {ScriptedDaemon::read_part(64 * 1024), reset},
         {message_buffer_for(still_sending)},
         still_sending,
         fails_end_body(BMI_E_EXCHANGE, kSendMessage)},
        {"a_reset_after_the_request_fails_the_status_line",
         {read, reset},
         {},
         small_message(),
         fails_end_message(kReadStatus)},
        {"a_reset_in_the_middle_of_the_status_line_fails_it",
         {read, ScriptedDaemon::send("SPAMD/1.1 0"), reset},
         {},
         small_message(),
         fails_end_message(kReadStatus)},
        {"a_reset_after_the_status_line_fails_the_result_line",
         {read, ScriptedDaemon::send(kStatus), reset},
         {},
         small_message(),
         fails_end_message(kReadResult)},
        {"a_reset_in_the_middle_of_the_result_line_fails_it",
         {read, ScriptedDaemon::send(kStatus + "Spam: Tr"), reset},
         {},
         small_message(),
         fails_end_message(kReadResult)},
        {"a_reset_after_the_result_line_keeps_the_verdict",
         {read, ScriptedDaemon::send(kStatus + kResult), reset},
         symbols,
         small_message(),
         succeeds(kVerdict)},
        {"a_reset_after_the_separator_keeps_the_verdict",
         {read, ScriptedDaemon::send(kStatus + kResult + "\r\n"), reset},
         symbols,
         small_message(),
         succeeds(kVerdict)},
        {"a_reset_in_the_middle_of_the_symbols_line_keeps_what_came",
         {read, ScriptedDaemon::send(kStatus + kResult + "\r\nRULE_A,RU"), reset},
         symbols,
         small_message(),
         succeeds(kVerdict + " ; RULE_A,RU")},

        // Another service behind the port: an answer whose status line is
        // not spamd's is no answer, whatever follows it.
        {"an_http_answer_with_a_spam_line_after_it_fails_the_status_line",
         {read, ScriptedDaemon::send("HTTP/1.1 400 Bad Request\r\nXXXXXXTrue ; 50.0 / 5.0\r\n\r\n")},
         {},
         small_message(),
         fails_end_message(kReadStatus)},
        {"binary_bytes_that_end_a_line_fail_the_status_line",
         {read, ScriptedDaemon::send(std::string("\x80\x00\xff\x1bSpam: True\r\n", 16) + kResult + "\r\n")},
         {},
         small_message(),
         fails_end_message(kReadStatus)},
        {"a_status_line_of_spamd_in_lower_case_is_not_spamds",
         {read, ScriptedDaemon::send("spamd/1.1 0 EX_OK\r\n" + kResult + "\r\n")},
         {},
         small_message(),
         fails_end_message(kReadStatus)},

        // A line of 1024 bytes before its line end, at every position.
        {"a_1024_byte_status_line_fails_it",
         {read, ScriptedDaemon::send(line1024 + "\r\n" + kResult + "\r\n")},
         {},
         small_message(),
         fails_end_message(kReadStatus)},
        {"a_1024_byte_result_line_fails_it",
         {read, ScriptedDaemon::send(kStatus + line1024 + "\r\n\r\n")},
         {},
         small_message(),
         fails_end_message(kReadResult)},
        {"a_1024_byte_separator_line_is_dropped_with_what_follows_its_first_1024_bytes",
         {read, ScriptedDaemon::send(kStatus + kResult + line1024 + "\r\nRULE_A\r\n")},
         symbols,
         small_message(),
         succeeds(kVerdict)},
        {"a_1024_byte_symbols_line_of_one_name_keeps_the_verdict_without_it",
         {read, ScriptedDaemon::send(kStatus + kResult + "\r\n" + line1024 + "\r\n")},
         symbols,
         small_message(),
         succeeds(kVerdict)},

        // Binary bytes.
        {"binary_bytes_without_a_line_feed_then_the_end_fail_the_status_line",
         {read, ScriptedDaemon::send(all_bytes_but_line_feed()), ScriptedDaemon::close()},
         {},
         small_message(),
         fails_end_message(kReadStatus)},
        {"binary_bytes_in_lines_give_a_verdict_with_controls_blanked",
         {read, ScriptedDaemon::send(std::string("SPAMD/\x80\x00\xff\x1b\r\n", 12) +
                                     std::string("Spam: \x00\x01\x1b\x7f\x80\xffT\r\n", 15) + "\r\n" +
                                     std::string("\x00R\x07\xfe\n", 5))},
         symbols,
         small_message(),
         succeeds("Spam-Test:     \x80\xffT ;  R \xfe")},
    };
    for (Row &row : rows)
        row.options.push_back(timeout_option());
    return rows;
}

class DaemonFaults : public testing::TestWithParam<Row> {
protected:
    void SetUp() override { default_sigpipe(); }
};

TEST_P(DaemonFaults, TheCallThatFailsSaysSoWithinItsBoundAndLeavesNothingOpen)
{
    const Row &row = GetParam();
    const int descriptors_before = testing_support::open_descriptor_count();
    {
        ScriptedDaemon daemon(row.script, {.connections = 1, .lifetime = 15s, .read_bound = 10s});
        ASSERT_TRUE(daemon.listening());
        testing_support::SystemHandle system =
            testing_support::make_system(testing_support::loopback_daemon_options(daemon.port(), row.options));
        ASSERT_TRUE(system);
        expect_outcome(testing_support::run_message(system.get(), row.message), row.want);
    }
    EXPECT_EQ(testing_support::open_descriptor_count(), descriptors_before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(Rows, DaemonFaults, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

class FullBacklog : public testing::Test {
protected:
    void SetUp() override { default_sigpipe(); }
};

TEST_F(FullBacklog, AListenerThatNeverAcceptsFailsTheConnectAtTheTimeOut)
{
    const int descriptors_before = testing_support::open_descriptor_count();
    {
        testing_support::FullListener listener;
        if (!listener.full())
            GTEST_SKIP() << "the kernel did not leave a connect to a full queue waiting";
        std::vector<std::string> options = testing_support::loopback_daemon_options(listener.port());
        options.push_back(timeout_option());
        testing_support::SystemHandle system = testing_support::make_system(options);
        ASSERT_TRUE(system);
        expect_outcome(
            testing_support::run_message(system.get(), small_message()),
            fails_end_body(BMI_E_EXCHANGE, "Error connecting to SpamAssassin server", kStallMost, kStallLeast));
    }
    EXPECT_EQ(testing_support::open_descriptor_count(), descriptors_before) << "a descriptor was left open";
}

} // namespace
