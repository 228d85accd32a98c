// bmiEndBody against a scripted daemon on loopback: the bytes on the wire
// (request header, content, the half-close), each failure the test can make
// happen for real, and what stays open afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_system.h"
#include "records.h"
#include "scripted_daemon.h"
#include "submit.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::error_text;
using testing_support::LogCapture;
using testing_support::loopback_daemon_options;
using testing_support::make_message;
using testing_support::make_system;
using testing_support::MessageHandle;
using testing_support::open_descriptor_count;
using testing_support::ScriptedDaemon;
using testing_support::SystemHandle;


std::vector<std::string> options_for(uint16_t port, std::vector<std::string> extra = {})
{
    std::vector<std::string> lines = loopback_daemon_options(port);
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

std::string announcement(const char *command, int length, const std::string &user = "")
{
    std::string text = std::string(command) + " SPAMC/1.2\r\nContent-length: " + std::to_string(length) + "\r\n";
    if (!user.empty())
        text += "User: " + user + "\r\n";
    return text + "\r\n";
}

// One accumulation call; the bytes are copied into a buffer of exactly
// their size so an over-read shows under AddressSanitizer.
struct Call {
    enum Kind { header, end_headers, body } kind;
    std::string bytes;
};

void play(const std::vector<Call> &calls, BmiMessage *message)
{
    for (const Call &call : calls) {
        std::vector<char> exact(call.bytes.begin(), call.bytes.end());
        const char *data = exact.empty() ? "" : exact.data();
        const auto length = static_cast<unsigned>(exact.size());
        BmiError result = 0;
        switch (call.kind) {
        case Call::header: result = bmiAccumulateHeaders(data, length, message); break;
        case Call::end_headers: result = bmiEndHeaders(message); break;
        case Call::body: result = bmiAccumulateBody(data, length, message); break;
        }
        ASSERT_EQ(result, 0u);
    }
}

TEST(EndBody, SendsTheAccumulatedBytesAsTheyWereKept)
{
    struct Case {
        const char *name;
        int buffer_size;
        std::vector<Call> calls;
        std::string want_content;
    };
    const std::string h100(100, 'h'), b50(50, 'b');
    const std::vector<Case> cases = {
        {"a message that fits goes out as delivered, with no reserve bytes",
         100000, {{Call::header, h100}, {Call::end_headers, ""}, {Call::body, b50}}, h100 + "\r\n" + b50},
        {"a 6-byte header fills a 10-byte buffer; the body is dropped whole and CR LF ends it",
         10, {{Call::header, "abcdef"}, {Call::end_headers, ""}, {Call::body, "12345"}}, "abcdef\r\n\r\n"},
        {"a 7-byte header leaves room for CR only; CR LF follows it",
         10, {{Call::header, "abcdefg"}, {Call::end_headers, ""}}, "abcdefg\r\r\n"},
        {"one call larger than the buffer keeps size less two bytes, then CR LF",
         10, {{Call::header, "0123456789ABCDEF"}}, "01234567\r\n"},
        {"a body that fills the room exactly also gets CR LF",
         10, {{Call::body, "01234567"}}, "01234567\r\n"},
        {"zero-length calls change nothing",
         100, {{Call::header, ""}, {Call::header, "ab"}, {Call::body, ""}, {Call::end_headers, ""},
               {Call::body, ""}, {Call::body, "cd"}, {Call::header, ""}}, "ab\r\ncd"},
        {"an empty message sends an empty content", 100, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_request()});
        ASSERT_TRUE(daemon.listening());
        SystemHandle system =
            make_system(options_for(daemon.port(), {"MESSAGE_BUFFER_SIZE=" + std::to_string(c.buffer_size)}));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        ASSERT_TRUE(message);
        play(c.calls, message.get());

        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        EXPECT_GE(message->tcp_sd, 0);
        ASSERT_TRUE(daemon.wait_until_served());
        const auto got = daemon.request();
        EXPECT_EQ(got.header, announcement("CHECK", static_cast<int>(c.want_content.size())));
        EXPECT_EQ(got.content, c.want_content);
        EXPECT_TRUE(got.saw_end_of_stream) << "the sending direction must be shut";
        EXPECT_EQ(message->length, static_cast<int32_t>(c.want_content.size()));
    }
}

TEST(EndBody, AnnouncesTheCommandLengthAndUserExactly)
{
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string body;
        std::string want_header;
    };
    const std::vector<Case> cases = {
        {"CHECK without a user name", {}, "hello", announcement("CHECK", 5)},
        {"SYMBOLS without a user name", {"USE_CHECK=0"}, "hello", announcement("SYMBOLS", 5)},
        {"CHECK with a user name", {"USERNAME=filter"}, "hello", announcement("CHECK", 5, "filter")},
        {"SYMBOLS with a user name", {"USE_CHECK=0", "USERNAME=filter"}, "hello",
         announcement("SYMBOLS", 5, "filter")},
        {"a 5-character user name gives exactly those 5 characters", {"USERNAME=abcde"}, "x",
         "CHECK SPAMC/1.2\r\nContent-length: 1\r\nUser: abcde\r\n\r\n"},
        {"an empty message announces length 0", {}, "", "CHECK SPAMC/1.2\r\nContent-length: 0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_request()});
        SystemHandle system = make_system(options_for(daemon.port(), c.options));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        ASSERT_TRUE(message);
        play({{Call::body, c.body}}, message.get());

        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        ASSERT_TRUE(daemon.wait_until_served());
        EXPECT_EQ(daemon.request().header, c.want_header);
        EXPECT_EQ(daemon.request().content, c.body);
    }
}

// Lower the soft descriptor limit to the lowest free descriptor, so that
// the next socket cannot be had; restored when the guard goes.
class NoMoreDescriptors {
public:
    NoMoreDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest_free >= 0)
            ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        active_ = lowest_free > 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoMoreDescriptors(const NoMoreDescriptors &) = delete;
    NoMoreDescriptors &operator=(const NoMoreDescriptors &) = delete;
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

TEST(EndBody, ConnectionRefusedFailsWithTheConnectResult)
{
    SystemHandle system = make_system(options_for(testing_support::unused_loopback_port(), {"DEBUG=1"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "hello"}}, message.get());
    LogCapture log;
    const int before = open_descriptor_count();

    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_EXCHANGE);
    EXPECT_EQ(error_text(message.get()), "Error connecting to SpamAssassin server");
    EXPECT_EQ(message->tcp_sd, -1);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_TRUE(log.has("Error connecting socket: Connection refused"));
    EXPECT_EQ(bmiEndMessage(message.get()), BMI_E_BAD_ARGUMENT) << "no connection is open";
}

TEST(EndBody, NoSocketFailsWithTheSystemErrorNumber)
{
    SystemHandle system = make_system(options_for(testing_support::unused_loopback_port(), {"DEBUG=1"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "hello"}}, message.get());
    LogCapture log;
    const int before = open_descriptor_count();
    BmiError result = 0;
    {
        NoMoreDescriptors limit;
        ASSERT_TRUE(limit.active());
        result = bmiEndBody(message.get());
    }
    EXPECT_EQ(result, static_cast<BmiError>(EMFILE));
    EXPECT_EQ(error_text(message.get()), "Error acquiring socket for SpamAssassin connection");
    EXPECT_EQ(message->tcp_sd, -1);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_TRUE(log.has(std::string("Error acquiring socket: ") + std::strerror(EMFILE)));
}

TEST(EndBody, APeerThatClosesBeforeTheMessageIsSentFailsTheSend)
{
    // Far more than the loopback buffers hold, so the send is still going
    // when the daemon closes without reading.
    constexpr int kMessageSize = 16 * 1024 * 1024;
    ScriptedDaemon daemon({ScriptedDaemon::close()});
    SystemHandle system = make_system(options_for(
        daemon.port(), {"DEBUG=1", "TIMEOUT=20", "MESSAGE_BUFFER_SIZE=" + std::to_string(kMessageSize + 2)}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    ASSERT_TRUE(message);
    play({{Call::body, std::string(kMessageSize, 'm')}}, message.get());
    LogCapture log;
    const int before = open_descriptor_count();

    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_EXCHANGE);
    EXPECT_EQ(error_text(message.get()), "Error sending the message to SpamAssassin");
    EXPECT_EQ(message->tcp_sd, -1);
    EXPECT_TRUE(log.has("Error sending message"));
    ASSERT_TRUE(daemon.wait_until_served());
    EXPECT_LE(open_descriptor_count(), before) << "the plug-in's socket must be closed";
}

TEST(EndBody, ASecondCallWhileConnectedIsRefusedAndSendsNothing)
{
    ScriptedDaemon daemon({ScriptedDaemon::read_request()}, {.connections = 2, .lifetime = 10s});
    SystemHandle system = make_system(options_for(daemon.port(), {"MESSAGE_BUFFER_SIZE=10"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "01234567"}}, message.get());

    ASSERT_EQ(bmiEndBody(message.get()), 0u);
    const int connection = message->tcp_sd;
    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(message->tcp_sd, connection) << "the first connection stays";
    EXPECT_EQ(message->length, 10) << "the reserve is added once";
    ASSERT_TRUE(daemon.wait_until_served(1));
    EXPECT_FALSE(daemon.wait_until_served(2, 300ms)) << "a second request reached the daemon";
    EXPECT_EQ(daemon.request(0).content, "01234567\r\n");
}

TEST(EndBody, ARetryAfterAFailureDoesNotAddTheReserveAgain)
{
    SystemHandle system =
        make_system(options_for(testing_support::unused_loopback_port(), {"MESSAGE_BUFFER_SIZE=10"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "01234567"}}, message.get());
    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_EXCHANGE);
    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_EXCHANGE);
    EXPECT_EQ(message->length, 10);
}

TEST(EndBody, FreeMessageClosesAConnectionThatWasNeverRead)
{
    ScriptedDaemon daemon({ScriptedDaemon::read_request(), ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\n"),
                           ScriptedDaemon::await_close()});
    SystemHandle system = make_system(options_for(daemon.port()));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "hello"}}, message.get());
    ASSERT_EQ(bmiEndBody(message.get()), 0u);
    const auto connection = testing_support::identify_descriptor(message->tcp_sd);

    message.reset(); // bmiFreeMessage
    EXPECT_TRUE(testing_support::descriptor_was_closed(connection));
    ASSERT_TRUE(daemon.wait_until_served());
    EXPECT_TRUE(daemon.request().peer_closed) << "the daemon must see the connection end";
}

TEST(EndBody, LogsEachStepAtDebugOneAndNothingAtDebugZero)
{
    struct Case {
        const char *name;
        std::string debug;
        std::vector<std::string> want_lines;
    };
    const std::vector<Case> cases = {
        {"debug 0 writes nothing", "DEBUG=0", {}},
        {"debug 1 names each step of the direct path",
         "DEBUG=1",
         {"Creating socket to connect to spamd server", "Binding spamd socket", "Connecting to spamd server",
          "Sending SpamAssassin announcement", "Sending SpamAssassin the message",
          "Performing SpamAssassin half close"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_request()});
        SystemHandle system = make_system(options_for(daemon.port(), {c.debug}));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        play({{Call::body, "hello"}}, message.get());
        LogCapture log;
        ASSERT_EQ(bmiEndBody(message.get()), 0u);
        EXPECT_EQ(log.lines(), c.want_lines);
    }
}

TEST(EndBody, NullMessageIsABadArgument) { EXPECT_EQ(bmiEndBody(nullptr), BMI_E_BAD_ARGUMENT); }

TEST(SendMessage, SendsTheBufferAsItStandsWithoutTheReserve)
{
    ScriptedDaemon daemon({ScriptedDaemon::read_request()});
    SystemHandle system = make_system(options_for(daemon.port(), {"MESSAGE_BUFFER_SIZE=10"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "0123456789"}}, message.get());

    ASSERT_EQ(mtacli::send_message(message.get()), 0);
    ASSERT_TRUE(daemon.wait_until_served());
    EXPECT_EQ(daemon.request().raw(), announcement("CHECK", 8) + "01234567");
    EXPECT_GE(message->tcp_sd, 0);
}

} // namespace
