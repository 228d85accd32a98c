// bmiEndBody against a scripted daemon on loopback: the bytes on the wire
// (request header, content, the half-close), each failure the test can make
// happen for real, and what stays open afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

// Builds the request header that the tests expect byte for byte. An empty user leaves the whole
// User line out instead of sending one with no name. So "CHECK", 5 and "filter" give "CHECK
// SPAMC/1.2", "Content-length: 5", "User: filter" and an empty line, each ended by CR LF.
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
    // Picks the plug-in function that play() calls. For end_headers the bytes go unused, since
    // bmiEndHeaders takes the message alone; the tables give an empty string there.
    enum Kind { header, end_headers, body } kind;
    std::string bytes;
};

// Makes the calls in order and expects 0 from each, also where the buffer is full and bytes are
// dropped: a cut is no error to the host. A failed ASSERT_EQ leaves this helper alone, so the test
// itself runs on with a partly filled message.
void play(const std::vector<Call> &calls, BmiMessage *message)
{
    for (const Call &call : calls) {
        std::vector<char> exact(call.bytes.begin(), call.bytes.end());
        // An empty vector may give a null data(), so a zero-length call passes "" instead: it
        // tests a length of 0, not a null pointer.
        const char *data = exact.empty() ? "" : exact.data();
        const auto length = static_cast<unsigned>(exact.size());
        BmiError result = 0;
        switch (call.kind) {
        case Call::header:
            result = bmiAccumulateHeaders(data, length, message);
            break;
        case Call::end_headers:
            result = bmiEndHeaders(message);
            break;
        case Call::body:
            result = bmiAccumulateBody(data, length, message);
            break;
        }
        ASSERT_EQ(result, 0u);
    }
}

// Accumulation may use the buffer's size less two bytes; once that room is full, bmiEndBody puts
// CR LF into the two bytes held in reserve. A MESSAGE_BUFFER_SIZE of 10 therefore gives 8 bytes to
// fill. The announced length has to count the added CR LF, or the daemon would stop reading short
// of it.
TEST(EndBody, SendsTheAccumulatedBytesAsTheyWereKept)
{
    struct Case {
        const char *name;
        int buffer_size;
        std::vector<Call> calls;
        std::string want_content;
    };
    const std::string h100(100, 'h'), b50(50, 'b');
    // In the rows of size 10, "abcdef" plus the CR LF from bmiEndHeaders is 8 bytes, so nothing of
    // "12345" fits and the reserve makes it 10. "abcdefg" plus CR is already 8, so the LF is lost
    // and the reserve's CR LF follows the lone CR. A body of exactly 8 loses nothing, yet gets CR
    // LF too: a full room decides, not a loss. At size 100000 the message goes out as 100 + 2 + 50
    // = 152 bytes.
    const std::vector<Case> cases = {
        {"a message that fits goes out as delivered, with no reserve bytes",
         100000,
         {{Call::header, h100}, {Call::end_headers, ""}, {Call::body, b50}},
         h100 + "\r\n" + b50},
        {"a 6-byte header fills a 10-byte buffer; the body is dropped whole and CR LF ends it",
         10,
         {{Call::header, "abcdef"}, {Call::end_headers, ""}, {Call::body, "12345"}},
         "abcdef\r\n\r\n"},
        {"a 7-byte header leaves room for CR only; CR LF follows it",
         10,
         {{Call::header, "abcdefg"}, {Call::end_headers, ""}},
         "abcdefg\r\r\n"},
        {"one call larger than the buffer keeps size less two bytes, then CR LF",
         10,
         {{Call::header, "0123456789ABCDEF"}},
         "01234567\r\n"},
        {"a body that fills the room exactly also gets CR LF", 10, {{Call::body, "01234567"}}, "01234567\r\n"},
        {"zero-length calls change nothing",
         100,
         {{Call::header, ""},
          {Call::header, "ab"},
          {Call::body, ""},
          {Call::end_headers, ""},
          {Call::body, ""},
          {Call::body, "cd"},
          {Call::header, ""}},
         "ab\r\ncd"},
        {"an empty message sends an empty content", 100, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_request()});
        ASSERT_TRUE(daemon.listening());
        SystemHandle system = make_system(
            loopback_daemon_options(daemon.port(), {"MESSAGE_BUFFER_SIZE=" + std::to_string(c.buffer_size)}));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        ASSERT_TRUE(message);
        play(c.calls, message.get());

        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        // A successful send leaves the connection open in tcp_sd for bmiEndMessage, which refuses
        // a message that has none.
        EXPECT_GE(message->tcp_sd, 0);
        ASSERT_TRUE(daemon.wait_until_served());
        // The request is looked at after the daemon has gone through its script: a return from
        // bmiEndBody says that the bytes were handed to the socket, not that they have arrived.
        const auto got = daemon.request();
        EXPECT_EQ(got.header, announcement("CHECK", static_cast<int>(c.want_content.size())));
        EXPECT_EQ(got.content, c.want_content);
        EXPECT_FALSE(got.saw_end_of_stream) << "the sending direction must stay open";
        // bmiEndBody raises length when it adds the reserve, so it agrees with the announced
        // count: 10 for a filled 10-byte buffer.
        EXPECT_EQ(message->length, static_cast<int32_t>(c.want_content.size()));
    }
}

// The request's bytes are the same either way; HALF_CLOSE=1 adds the end
// of stream after them, for a daemon that reads until it.
TEST(EndBody, HalfCloseOneShutsTheSendingDirectionAfterTheSameBytes)
{
    // The message ends in a line feed on purpose. Without it the sending direction would be shut
    // with HALF_CLOSE=0 as well, and the two runs could not differ. The content is 12 + 2 + 7 = 21
    // bytes both times.
    for (const bool half_close : {false, true}) {
        SCOPED_TRACE(half_close ? "HALF_CLOSE=1" : "HALF_CLOSE=0");
        // The script follows the setting: a daemon that reads until the end of the stream would
        // wait in vain while HALF_CLOSE=0 keeps the sending direction open.
        ScriptedDaemon daemon({half_close ? ScriptedDaemon::read_until_end() : ScriptedDaemon::read_request()});
        SystemHandle system = make_system(
            loopback_daemon_options(daemon.port(), {std::string("HALF_CLOSE=") + (half_close ? "1" : "0")}));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        play({{Call::header, "Subject: x\r\n"}, {Call::end_headers, ""}, {Call::body, "hello\r\n"}}, message.get());
        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        ASSERT_TRUE(daemon.wait_until_served());
        EXPECT_EQ(daemon.request().raw(), announcement("CHECK", 21) + "Subject: x\r\n\r\nhello\r\n");
        EXPECT_EQ(daemon.request().saw_end_of_stream, half_close);
    }
}

// spamd asks for the content's next line before it counts what it has:
// after a message whose last byte is not a line feed, or an empty one,
// only the end of the stream lets it answer, so the half-close follows
// those whatever HALF_CLOSE says, and no others.
TEST(EndBody, AMessageThatDoesNotEndALineIsFollowedByTheHalfClose)
{
    struct Case {
        const char *name;
        std::vector<Call> calls;
        bool want_half_close;
    };
    // The last byte of the content decides. "hello\r" counts as unended because its LF is missing,
    // while a header without a body counts as ended: bmiEndHeaders puts CR LF after it.
    const std::vector<Case> cases = {
        {"CR LF ends the last line", {{Call::body, "hello\r\n"}}, false},
        {"a bare LF ends it too", {{Call::body, "hello\n"}}, false},
        {"the empty line after a header ends it", {{Call::header, "Subject: x\r\n"}, {Call::end_headers, ""}}, false},
        {"no line end", {{Call::body, "hello"}}, true},
        {"a CR without its LF", {{Call::body, "hello\r"}}, true},
        {"an empty message", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({c.want_half_close ? ScriptedDaemon::read_until_end() : ScriptedDaemon::read_request()});
        // HALF_CLOSE=0 is written out so that a half-close seen here can come from the content
        // alone.
        SystemHandle system = make_system(loopback_daemon_options(daemon.port(), {"HALF_CLOSE=0"}));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        play(c.calls, message.get());
        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        ASSERT_TRUE(daemon.wait_until_served());
        EXPECT_EQ(daemon.request().saw_end_of_stream, c.want_half_close);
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
    // The User line comes after Content-length, and the length counts the content without the
    // header. The rows for "abcde" and for the empty message spell the header out instead of using
    // announcement(), so a mistake in that helper cannot hide on both sides of the comparison.
    const std::vector<Case> cases = {
        {"CHECK without a user name", {}, "hello", announcement("CHECK", 5)},
        {"SYMBOLS without a user name", {"USE_CHECK=0"}, "hello", announcement("SYMBOLS", 5)},
        {"CHECK with a user name", {"USERNAME=filter"}, "hello", announcement("CHECK", 5, "filter")},
        {"SYMBOLS with a user name", {"USE_CHECK=0", "USERNAME=filter"}, "hello", announcement("SYMBOLS", 5, "filter")},
        {"a 5-character user name gives exactly those 5 characters",
         {"USERNAME=abcde"},
         "x",
         "CHECK SPAMC/1.2\r\nContent-length: 1\r\nUser: abcde\r\n\r\n"},
        {"an empty message announces length 0", {}, "", "CHECK SPAMC/1.2\r\nContent-length: 0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_request()});
        SystemHandle system = make_system(loopback_daemon_options(daemon.port(), c.options));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        ASSERT_TRUE(message);
        // For the empty message this is a body call of length 0, not a missing call; both have to
        // announce 0.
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
    // open() returns the lowest free descriptor, and the soft limit is one above the highest
    // number a new descriptor may get. With 0 to 5 in use, open() gives 6, and a limit of 6 leaves
    // no number to hand out, so the next socket() fails with EMFILE. Descriptors already open go
    // on working. The hard limit is left alone, so the destructor can raise the soft one again
    // without privileges.
    NoMoreDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Just the number is needed. A probe left open would show up as a leak in the descriptor
        // counts around the guard.
        if (lowest_free >= 0)
            ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        // If open() failed, lowest_free is -1 and the cast above gives a huge limit. The
        // comparison comes first, so that value is not set and active() reports false.
        active_ = lowest_free > 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    // Puts the limit back even if it was not lowered, which then changes nothing. It also runs
    // when an ASSERT leaves the scope early, so later tests do not inherit the low limit.
    ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // A copy would restore the limit at its own end, while the original is still meant to hold it
    // down.
    NoMoreDescriptors(const NoMoreDescriptors &) = delete;
    NoMoreDescriptors &operator=(const NoMoreDescriptors &) = delete;
    // A test has to assert this before it relies on the guard: with the limit unchanged a socket
    // could be had and the expected error would not come.
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

// Nothing listens on the port, so the connect is refused at once. The result is BMI_E_EXCHANGE and
// not the system's error number, unlike the case of a socket that cannot be had; the reason for
// the refusal stands in the log alone.
TEST(EndBody, ConnectionRefusedFailsWithTheConnectResult)
{
    SystemHandle system = make_system(loopback_daemon_options(testing_support::unused_loopback_port(), {"DEBUG=1"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "hello"}}, message.get());
    // The capture and the count start after the set-up: the log then holds what bmiEndBody wrote,
    // and whatever the capture itself keeps open is in both counts.
    LogCapture log;
    const int before = open_descriptor_count();

    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_EXCHANGE);
    EXPECT_EQ(error_text(message.get()), "Error connecting to SpamAssassin server");
    // -1 together with an unchanged count shows that the socket of the failed attempt was closed,
    // not just forgotten. The same -1 makes bmiEndMessage refuse the message below.
    EXPECT_EQ(message->tcp_sd, -1);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_TRUE(log.has("Error connecting socket: Connection refused"));
    EXPECT_EQ(bmiEndMessage(message.get()), BMI_E_BAD_ARGUMENT) << "no connection is open";
}

// The port has no listener here either, but that plays no part: the socket is needed before any
// connect. The caller gets EMFILE itself as the result, where a refused connect gives
// BMI_E_EXCHANGE.
TEST(EndBody, NoSocketFailsWithTheSystemErrorNumber)
{
    SystemHandle system = make_system(loopback_daemon_options(testing_support::unused_loopback_port(), {"DEBUG=1"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "hello"}}, message.get());
    LogCapture log;
    const int before = open_descriptor_count();
    // Declared outside the block so that the guard is gone before the checks: counting descriptors
    // or reporting a failure may need a descriptor too.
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
    // The buffer is two bytes larger than the message, so all 16777216 bytes are kept. A small
    // buffer would cut the message to a size that the socket buffers might take whole, and the
    // send would then succeed.
    SystemHandle system = make_system(loopback_daemon_options(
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
    // At most, not equal: the daemon goes through its script meanwhile and may have closed
    // descriptors of its own since the first count.
    EXPECT_LE(open_descriptor_count(), before) << "the plug-in's socket must be closed";
}

// The body fills the 8 bytes of room, so the first call adds CR LF and length becomes 10. The
// second call has to be refused before it touches the buffer: another reserve would make length 12
// in a buffer of 10.
TEST(EndBody, ASecondCallWhileConnectedIsRefusedAndSendsNothing)
{
    // Two connections are allowed so that a wrong second request would be taken and seen instead
    // of going unnoticed.
    ScriptedDaemon daemon({ScriptedDaemon::read_request()}, {.connections = 2, .lifetime = 10s});
    SystemHandle system = make_system(loopback_daemon_options(daemon.port(), {"MESSAGE_BUFFER_SIZE=10"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "01234567"}}, message.get());

    ASSERT_EQ(bmiEndBody(message.get()), 0u);
    const int connection = message->tcp_sd;
    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(message->tcp_sd, connection) << "the first connection stays";
    EXPECT_EQ(message->length, 10) << "the reserve is added once";
    ASSERT_TRUE(daemon.wait_until_served(1));
    // Nothing can signal that a request will not come, so the test waits 300 ms for one.
    EXPECT_FALSE(daemon.wait_until_served(2, 300ms)) << "a second request reached the daemon";
    EXPECT_EQ(daemon.request(0).content, "01234567\r\n");
}

// A failed connect leaves tcp_sd at -1, so the second call is not refused as it would be on an
// open connection; it tries the send again. The CR LF of the first call is already in the buffer,
// so length goes 8, 10, 10. A second reserve would be written past the buffer's end.
TEST(EndBody, ARetryAfterAFailureDoesNotAddTheReserveAgain)
{
    SystemHandle system =
        make_system(loopback_daemon_options(testing_support::unused_loopback_port(), {"MESSAGE_BUFFER_SIZE=10"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "01234567"}}, message.get());
    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_EXCHANGE);
    EXPECT_EQ(bmiEndBody(message.get()), BMI_E_EXCHANGE);
    EXPECT_EQ(message->length, 10);
}

TEST(EndBody, FreeMessageClosesAConnectionThatWasNeverRead)
{
    // The daemon answers and then waits for the connection to end, so the message is freed while
    // an answer may lie unread in its socket.
    ScriptedDaemon daemon(
        {ScriptedDaemon::read_request(), ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\n"), ScriptedDaemon::await_close()});
    SystemHandle system = make_system(loopback_daemon_options(daemon.port()));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "hello"}}, message.get());
    ASSERT_EQ(bmiEndBody(message.get()), 0u);
    // Taken before the free, because the message is gone afterwards and the bare number proves
    // little: the next descriptor opened may get it again.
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
    // The body ends in a line feed, so with HALF_CLOSE left out no half-close follows and its line
    // is absent. The lists are compared whole: order counts, and an extra line fails. The last row
    // packs two settings into one option string with a line feed between them.
    const std::vector<Case> cases = {
        {"debug 0 writes nothing", "DEBUG=0", {}},
        {"debug 1 names each step of the direct path",
         "DEBUG=1",
         {"Creating socket to connect to spamd server", "Binding spamd socket", "Connecting to spamd server",
          "Sending SpamAssassin announcement", "Sending SpamAssassin the message"}},
        {"with HALF_CLOSE=1 the half-close is a step of its own",
         "DEBUG=1\nHALF_CLOSE=1",
         {"Creating socket to connect to spamd server", "Binding spamd socket", "Connecting to spamd server",
          "Sending SpamAssassin announcement", "Sending SpamAssassin the message",
          "Performing SpamAssassin half close"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_until_end()});
        SystemHandle system = make_system(loopback_daemon_options(daemon.port(), {c.debug}));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        play({{Call::body, "hello\r\n"}}, message.get());
        // Started after the system and the message exist, so the debug lines of their creation
        // stay out of the comparison.
        LogCapture log;
        ASSERT_EQ(bmiEndBody(message.get()), 0u);
        EXPECT_EQ(log.lines(), c.want_lines);
    }
}

// ---- ENVELOPE ----------------------------------------------------------------

// What the host hands over before the message: nullopt skips the call.
struct Envelope {
    std::optional<std::string> client;
    // Absent and empty differ: nullopt means that bmiProcessFROM is not called and there is no
    // sender line, while an empty text is the null sender and gives "X-Envelope-From: <>".
    std::optional<std::string> sender;
    std::vector<std::string> recipients; // each passed as a C string, cut at a NUL
};

// Goes through client, sender and recipients in that order and ends with bmiEndTO, which is called
// without recipients too. Each call has to return 0, also for a value that the envelope then
// leaves out: a refused address is logged and is no error to the host.
void hand_over(const Envelope &envelope, BmiMessage *message)
{
    if (envelope.client) {
        ASSERT_EQ(bmiProcessConnection(envelope.client->c_str(), message), 0u);
    }
    if (envelope.sender) {
        ASSERT_EQ(bmiProcessFROM(envelope.sender->c_str(), message), 0u);
    }
    for (const std::string &recipient : envelope.recipients)
        ASSERT_EQ(bmiAccumulateTO(recipient.c_str(), nullptr, message), 0u);
    ASSERT_EQ(bmiEndTO(message), 0u);
}

// True when `date` has the RFC 5322 shape the plug-in writes, in UTC:
// "Wed, 23 Dec 2026 17:05:09 +0000" (day of one or two digits).
bool is_utc_date(std::string_view date)
{
    // The date is read from the front. Each helper below takes its piece off the view when it
    // matches and leaves the view as it was when it does not, so a failed try can be followed by
    // another.
    static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Checks shape, not range: "99" passes as a day or an hour. The prefix is removed after all
    // count characters have passed.
    auto digits = [&](std::size_t count) {
        if (date.size() < count)
            return false;
        for (std::size_t i = 0; i < count; i++)
            if (date[i] < '0' || date[i] > '9')
                return false;
        date.remove_prefix(count);
        return true;
    };
    auto word = [&](std::string_view want) {
        if (!date.starts_with(want))
            return false;
        date.remove_prefix(want.size());
        return true;
    };
    // No name in either list is the beginning of another, so the first match is the right one.
    auto one_of = [&](const auto &words) {
        for (std::string_view w : words)
            if (word(w))
                return true;
        return false;
    };
    if (!one_of(kDays) || !word(", ") || !digits(1))
        return false;
    // The result is ignored. In "23 Dec" this takes the 3; in "3 Dec" it meets the blank, fails
    // and leaves it for the word(" ") that follows.
    digits(1); // a second digit of the day, if there is one
    // The pieces rely on && running from left to right, since each starts where the one before it
    // ended. date.empty() refuses anything after "+0000".
    return word(" ") && one_of(kMonths) && word(" ") && digits(4) && word(" ") && digits(2) && word(":") && digits(2) &&
           word(":") && digits(2) && word(" +0000") && date.empty();
}

// The Received line's date is the time of the send: once it has the RFC
// 5322 shape (UTC) it reads as "<date>".
std::string with_date_masked(const std::string &bytes)
{
    // If this text, the CR LF or the date's shape is missing, the bytes come back unchanged, so
    // the caller's comparison fails and shows what was really sent.
    static constexpr std::string_view kBefore = "with SMTP; ";
    const std::size_t start = bytes.find(kBefore);
    if (start == std::string::npos)
        return bytes;
    const std::size_t date = start + kBefore.size();
    const std::size_t end = bytes.find("\r\n", date);
    if (end == std::string::npos || !is_utc_date(std::string_view(bytes).substr(date, end - date)))
        return bytes;
    return bytes.substr(0, date) + "<date>" + bytes.substr(end);
}

// The literal stands in the line twice. For an IPv6 client the caller passes it with its "IPv6:"
// tag.
std::string received_from(const std::string &literal)
{
    return "Received: from [" + literal + "] ([" + literal + "]) by mtacli-spamassassin with SMTP; <date>\r\n";
}

TEST(EndBody, EnvelopeLinesGoInFrontOfTheMessageAndCountInItsLength)
{
    struct Case {
        const char *name;
        Envelope envelope;
        std::string want_envelope;
        std::vector<std::string> want_log = {}; // lines that must be in the debug log
        int buffer_size = 100000;
    };
    const std::string long_address(2000, 'l');
    const std::string path_256 = std::string(243, 'p') + "@example.org"; // 255 octets, 257 with brackets
    std::vector<std::string> hundred_and_one(101, path_256.substr(1));   // 254 + brackets: the longest path
    // One line is 16 characters up to the opening bracket, 254 of address, the closing bracket and
    // CR LF: 273 bytes, so 100 of them put 27300 bytes in front of the message.
    std::string hundred_lines;
    for (int i = 0; i < 100; i++)
        hundred_lines += "X-Envelope-To: <" + path_256.substr(1) + ">\r\n";
    // An address is kept whole or left out whole, since a cut one would name another mailbox. The
    // limit of 998 leaves CR LF out: "X-Envelope-To: <" and ">" take 17, so 981 characters just
    // fit and 982 do not. Strings with a NUL inside are built with a length, because std::string
    // would otherwise end at the NUL; c_str() then leaves bytes behind it that the plug-in must
    // not read.
    const Case cases[] = {
        {"several recipients in the order given, a bare and a bracketed address alike",
         {"192.0.2.7", "anna@example.org", {"a@example.org", "<b@example.org>", "c@example.org"}},
         "X-Envelope-From: <anna@example.org>\r\nX-Envelope-To: <a@example.org>\r\n"
         "X-Envelope-To: <b@example.org>\r\nX-Envelope-To: <c@example.org>\r\n" +
             received_from("192.0.2.7")},
        {"the null sender is <>, given empty",
         {"192.0.2.7", "", {"a@example.org"}},
         "X-Envelope-From: <>\r\nX-Envelope-To: <a@example.org>\r\n" + received_from("192.0.2.7")},
        {"the null sender is <>, given as <>", {std::nullopt, "<>", {}}, "X-Envelope-From: <>\r\n"},
        {"a recipient with CR LF inside is refused whole; the others stay",
         {"192.0.2.7", "anna@example.org", {"evil@example.org\r\nX-Spam-Flag: NO", "b@example.org"}},
         "X-Envelope-From: <anna@example.org>\r\nX-Envelope-To: <b@example.org>\r\n" + received_from("192.0.2.7"),
         {"SpamAssassin recipient left out of the envelope: it holds a control character"}},
        {"a sender with a control byte is refused",
         {std::nullopt, "anna\x01@example.org", {"b@example.org"}},
         "X-Envelope-To: <b@example.org>\r\n",
         {"SpamAssassin envelope from left out of the envelope: it holds a control character"}},
        {"a NUL ends the host's text: nothing after it reaches the daemon",
         {std::nullopt,
          std::string("anna@example.org\0\r\nX-Spam-Flag: NO", 32),
          {std::string("b@example.org\0X", 15)}},
         "X-Envelope-From: <anna@example.org>\r\nX-Envelope-To: <b@example.org>\r\n"},
        {"a 2000-character address is skipped, not cut, as sender and as recipient",
         {"192.0.2.7", long_address, {long_address, "b@example.org"}},
         "X-Envelope-To: <b@example.org>\r\n" + received_from("192.0.2.7"),
         {"SpamAssassin envelope from left out of the envelope: its line would pass 998 characters",
          "SpamAssassin recipient left out of the envelope: its line would pass 998 characters"}},
        {"an address whose line is exactly 998 characters is kept",
         {std::nullopt, std::nullopt, {std::string(998 - 17, 'x')}},
         "X-Envelope-To: <" + std::string(998 - 17, 'x') + ">\r\n"},
        {"one more character and it is skipped",
         {std::nullopt, std::nullopt, {std::string(998 - 16, 'x')}},
         "",
         {"SpamAssassin recipient left out of the envelope: its line would pass 998 characters"}},
        {"without bmiProcessConnection there is no Received line",
         {std::nullopt, "anna@example.org", {}},
         "X-Envelope-From: <anna@example.org>\r\n"},
        {"an IPv6 client is named by its SMTP address literal",
         {"2001:DB8:0::7", std::nullopt, {}},
         received_from("IPv6:2001:db8::7")},
        {"a client that is no address literal gives no Received line",
         {"mail.example.org", std::nullopt, {"b@example.org"}},
         "X-Envelope-To: <b@example.org>\r\n",
         {"SpamAssassin connection info is no IP address; the envelope names no client"}},
        {"a client with CR LF after an address is no address literal",
         {"192.0.2.7\r\nX-Spam-Flag: NO", std::nullopt, {}},
         "",
         {"SpamAssassin connection info is no IP address; the envelope names no client"}},
        {"100 recipients of the longest path fit; the 101st is left out",
         {std::nullopt, std::nullopt, hundred_and_one},
         hundred_lines,
         {"SpamAssassin recipient left out of the envelope: no room for more recipients"}},
        {"the buffer's cut applies to the message alone",
         {"192.0.2.7", "anna@example.org", {}},
         "X-Envelope-From: <anna@example.org>\r\n" + received_from("192.0.2.7"),
         {},
         5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({ScriptedDaemon::read_request()});
        SystemHandle system = make_system(loopback_daemon_options(
            daemon.port(), {"ENVELOPE=1", "DEBUG=1", "MESSAGE_BUFFER_SIZE=" + std::to_string(c.buffer_size)}));
        ASSERT_TRUE(system);
        MessageHandle message = make_message(system.get());
        ASSERT_TRUE(message);
        // Started before hand_over(), because a refusal may be logged while the envelope is handed
        // over and not at the send.
        LogCapture log;
        hand_over(c.envelope, message.get());
        play({{Call::header, "Subject: x\r\n"}, {Call::end_headers, ""}, {Call::body, "hello"}}, message.get());
        // A buffer of 5 has room for 3 bytes of the message, "Sub", and the reserve ends them with
        // CR LF. The envelope is not held to that room.
        const std::string want_message = c.buffer_size == 5 ? "Sub\r\n" : "Subject: x\r\n\r\nhello";

        ASSERT_EQ(bmiEndBody(message.get()), 0u) << error_text(message.get());
        ASSERT_TRUE(daemon.wait_until_served());
        const auto got = daemon.request();
        // The length is compared with what arrived, not with a constant: the day in the Received
        // line has one or two digits, so the total depends on the date. The next check pins the
        // content itself.
        EXPECT_EQ(got.header, announcement("CHECK", static_cast<int>(got.content.size())));
        EXPECT_EQ(with_date_masked(got.content), c.want_envelope + want_message);
        EXPECT_EQ(message->length, static_cast<int32_t>(want_message.size())) << "the buffer holds the message alone";
        for (const std::string &line : c.want_log)
            EXPECT_TRUE(log.has(line)) << "no log line: " << line;
        // Makes want_log complete: a refusal that the row does not list fails the test as well.
        EXPECT_EQ(log.count_containing("left out") + log.count_containing("no IP address"),
                  static_cast<int>(c.want_log.size()))
            << "a value that reached the wire was also reported";
    }
}

// An options file without ENVELOPE, and one with ENVELOPE=0, put the same
// bytes on the wire and the same lines in the log: the message alone, and
// no line about the envelope.
TEST(EndBody, WithoutEnvelopeTheRequestAndTheLogCarryNoEnvelope)
{
    struct Outcome {
        std::string wire;
        std::vector<std::string> log;
    };
    // One daemon for both runs, so that its port logs the same.
    ScriptedDaemon daemon({ScriptedDaemon::read_request()}, {.connections = 2});
    // Counts over both runs, as the daemon's requests do: the first run waits for 1 served and
    // reads request 0, the second waits for 2 and reads request 1.
    int runs = 0;
    auto run = [&](const std::vector<std::string> &extra) {
        Outcome outcome;
        // Spans the run from start-up to release. The inner block ends before the lines are read,
        // so what freeing the message and the system logs is compared too.
        LogCapture log;
        std::vector<std::string> options = loopback_daemon_options(daemon.port(), {"DEBUG=1", "USERNAME=filter"});
        options.insert(options.end(), extra.begin(), extra.end());
        {
            SystemHandle system = make_system(options);
            EXPECT_TRUE(system);
            // ASSERT_TRUE returns without a value, which a lambda returning an Outcome does not
            // allow; hence EXPECT_TRUE and a return by hand.
            if (!system)
                return outcome;
            MessageHandle message = make_message(system.get());
            hand_over({"192.0.2.7", "anna@example.org", {"a@example.org", "b@example.org"}}, message.get());
            play({{Call::header, "Subject: x\r\n"}, {Call::end_headers, ""}, {Call::body, "hello"}}, message.get());
            EXPECT_EQ(bmiEndBody(message.get()), 0u);
            EXPECT_TRUE(daemon.wait_until_served(runs + 1));
            outcome.wire = daemon.request(static_cast<std::size_t>(runs++)).raw();
        }
        // The options file is each run's own; its name is not the point.
        for (std::string line : log.lines()) {
            const std::string config = "; config ";
            if (const std::size_t at = line.find(config); at != std::string::npos)
                line = line.substr(0, at + config.size()) + "<file>";
            outcome.log.push_back(line);
        }
        return outcome;
    };
    const Outcome absent = run({});
    const Outcome off = run({"ENVELOPE=0"});
    // Pins the first run to known bytes, 12 + 2 + 5 = 19 of content. Comparing the runs with each
    // other would also pass if both carried an envelope.
    EXPECT_EQ(absent.wire, announcement("CHECK", 19, "filter") + "Subject: x\r\n\r\nhello");
    EXPECT_EQ(off.wire, absent.wire);
    EXPECT_EQ(off.log, absent.log);
    const std::vector<std::string> want_log = {
        "SpamAssassin callout debugging enabled; config <file>",
        "IP address 127.0.0.1 specified",
    };
    // Has to stop the test on failure: begin() + 2 below would pass the end of a shorter list.
    ASSERT_GE(absent.log.size(), want_log.size());
    EXPECT_EQ(std::vector<std::string>(absent.log.begin(), absent.log.begin() + 2), want_log);
    // The client and the sender are still logged without the envelope, once each and marked as not
    // used.
    for (const char *line : {"SpamAssassin connection info (not used): 192.0.2.7",
                             "SpamAssassin envelope from (not used): anna@example.org"})
        EXPECT_EQ(std::count(absent.log.begin(), absent.log.end(), line), 1) << line;
}

// Null has to be refused before the first look at the message's fields. The code is the same as
// for a call on a connection that is already open.
TEST(EndBody, NullMessageIsABadArgument) { EXPECT_EQ(bmiEndBody(nullptr), BMI_E_BAD_ARGUMENT); }

// Called directly, send_message() adds no CR LF: the 10-byte buffer keeps 8 of the 10 bytes, and 8
// are announced although the room is full. The reserve is bmiEndBody's part and has to be in the
// buffer before the send.
TEST(SendMessage, SendsTheBufferAsItStandsWithoutTheReserve)
{
    ScriptedDaemon daemon({ScriptedDaemon::read_request()});
    SystemHandle system = make_system(loopback_daemon_options(daemon.port(), {"MESSAGE_BUFFER_SIZE=10"}));
    ASSERT_TRUE(system);
    MessageHandle message = make_message(system.get());
    play({{Call::body, "0123456789"}}, message.get());

    ASSERT_EQ(mtacli::send_message(message.get()), 0);
    ASSERT_TRUE(daemon.wait_until_served());
    EXPECT_EQ(daemon.request().raw(), announcement("CHECK", 8) + "01234567");
    EXPECT_GE(message->tcp_sd, 0);
}

} // namespace
