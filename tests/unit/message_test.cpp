// The message context: a fresh record, the recipients, and the header and
// body bytes collected into the fixed buffer with its two-byte reserve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "envelope.h"
#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "test_support.h"

namespace {

using plugin_fixtures::FailingAllocations;
using plugin_fixtures::text_of;
using testing_support::LogCapture;
using testing_support::make_message;
using testing_support::make_system_from_text;
using testing_support::MessageHandle;
using testing_support::SystemHandle;

// The text ends with a line feed so that a test can append further option lines, as the envelope
// test does with ENVELOPE=1. Sizes below 2 are passed on as written; the Accumulate table uses 0
// and 1 to reach the case where the reserve is larger than the buffer.
std::string options_with_buffer(int size)
{
    return "HOST=127.0.0.1\nMESSAGE_BUFFER_SIZE=" + std::to_string(size) + "\n";
}

// Copies by length instead of looking for a terminator, because the collected bytes are not
// promised to have one. The length must not be negative: the cast would turn it into a huge size.
std::string buffered(const BmiMessage &m) { return std::string(m.buffer, static_cast<size_t>(m.length)); }

TEST(InitMessage, AFreshMessageIsEmptyWithItsBufferJustPastTheRecord)
{
    const SystemHandle s = make_system_from_text("HOST=127.0.0.1\n");
    // Handles are destroyed in reverse order, so declaring the system first keeps it alive until
    // the message, which points to it, is gone.
    const MessageHandle m = make_message(s.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->system, s.get());
    EXPECT_EQ(m->length, 0);
    // The options name no MESSAGE_BUFFER_SIZE, so this is the default of 100000 less the two
    // reserved bytes.
    EXPECT_EQ(m->available, 100000 - 2);
    EXPECT_EQ(m->recipients, nullptr);
    EXPECT_EQ(m->tcp_sd, -1);
    EXPECT_EQ(m->error_message.length, 0);
    EXPECT_EQ(m->verdict.length, 0);
    EXPECT_EQ(m->verdict.body[0], '\0') << "the verdict is an empty, terminated text";
    EXPECT_FALSE(m->reserve_used);
    const auto record = reinterpret_cast<std::uintptr_t>(m.get());
    // The three checks on this address leave one possible place, the first maximally aligned
    // address past the record. If the record took 1000 bytes from an aligned start and the
    // alignment were 16, offsets 1000 to 1015 would pass the range checks and only 1008 the
    // alignment check.
    const auto buffer = reinterpret_cast<std::uintptr_t>(m->buffer);
    EXPECT_GE(buffer, record + sizeof(BmiMessage)) << "no byte of the buffer overlaps the record";
    EXPECT_LT(buffer, record + sizeof(BmiMessage) + alignof(std::max_align_t));
    EXPECT_EQ(buffer % alignof(std::max_align_t), 0u);
}

// Debugging is on in this system, so an empty log shows that the refusal itself is silent. The
// capture starts after the system is made, which keeps the lines of its start out of the count.
TEST(InitMessage, RefusesNullArgumentsWithoutAWord)
{
    const SystemHandle s = make_system_from_text("DEBUG=1\nHOST=127.0.0.1\n");
    LogCapture log;
    // A non-null marker that is compared but never dereferenced; a call that wrote to its output
    // before refusing would change it.
    BmiMessage *untouched = reinterpret_cast<BmiMessage *>(&log);
    EXPECT_EQ(bmiInitMessage(nullptr, &untouched), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(untouched, reinterpret_cast<BmiMessage *>(&log));
    EXPECT_EQ(bmiInitMessage(s.get(), nullptr), BMI_E_BAD_ARGUMENT);
    EXPECT_TRUE(log.lines().empty());
}

TEST(InitMessage, ARecordThatCannotBeAllocatedGives12)
{
    // Debugging is on because the test also looks for the line that announces the new message,
    // which has to appear even though the allocation then fails.
    const SystemHandle s = make_system_from_text("DEBUG=1\nHOST=127.0.0.1\n");
    LogCapture log;
    // Starts as a non-null marker, so the null found afterwards must have been written by the
    // failing call. A refused null argument, in contrast, leaves the output as it was.
    BmiMessage *message = reinterpret_cast<BmiMessage *>(&log);
    {
        // With 0 successes the very first allocation fails. The inner block ends the failure mode
        // before the results are checked.
        FailingAllocations no_memory(0);
        EXPECT_EQ(bmiInitMessage(s.get(), &message), BMI_E_NO_MEMORY);
    }
    EXPECT_EQ(message, nullptr);
    EXPECT_TRUE(log.has("Initializing SpamAssassin message context"));
}

TEST(InitMessage, TheEnvelopeStorageLiesPastTheBufferInTheOneAllocation)
{
    const SystemHandle off = make_system_from_text(options_with_buffer(64));
    const MessageHandle plain = make_message(off.get());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->envelope, nullptr) << "without ENVELOPE no storage is kept";

    const SystemHandle on = make_system_from_text(options_with_buffer(64) + "ENVELOPE=1\n");
    BmiMessage *message = nullptr;
    {
        FailingAllocations only_one(1); // a second allocation would fail the call
        ASSERT_EQ(bmiInitMessage(on.get(), &message), 0u);
    }
    // The handle takes over the raw pointer once the call has succeeded, so a failed assertion
    // further down still releases the message.
    const MessageHandle owned(message);
    ASSERT_NE(message->envelope, nullptr);
    const auto envelope = reinterpret_cast<std::uintptr_t>(message->envelope);
    const auto buffer = reinterpret_cast<std::uintptr_t>(message->buffer);
    EXPECT_GE(envelope, buffer + 64) << "no byte of the envelope overlaps the buffer";
    // Only alignment padding may lie between the two. With an alignment of 8, for example, the
    // envelope starts 64 to 71 bytes after the start of the buffer.
    EXPECT_LT(envelope, buffer + 64 + alignof(mtacli::Envelope));
    EXPECT_EQ(message->available, 64 - 2) << "the envelope takes nothing from the buffer";
}

// One step of collecting a message.
struct Step {
    // Selects the call that the Accumulate test makes. The bytes matter for header and body; the
    // end of the header takes none and adds its own line end.
    enum Kind { header, end_of_header, body } kind;
    std::string bytes;
};

Step header(std::string bytes) { return {Step::header, std::move(bytes)}; }
Step end_of_header() { return {Step::end_of_header, {}}; }
Step body(std::string bytes) { return {Step::body, std::move(bytes)}; }

// Each row replays its steps on a new message and compares the bytes kept and the room left. The
// room is the buffer size less 2, so 10 gives 8: a 7-byte header leaves 1, the carriage return
// takes it and the line feed is dropped. A cut may therefore fall inside the line end as well as
// inside the text.
TEST(Accumulate, KeepsWhatFitsBeforeTheReserveAndDropsTheRestSilently)
{
    const std::string h100(100, 'h');
    const std::string b50(50, 'b');
    struct Case {
        const char *name;
        int buffer_size;
        std::vector<Step> steps;
        std::string want_bytes;
        // Room left after the last step. In the first row 100 header bytes, 2 for the line end and
        // 50 body bytes use 152 of the 99998.
        int32_t want_available;
    };
    const Case cases[] = {
        {"header, end of header and body follow each other",
         100000,
         {header(h100), end_of_header(), body(b50)},
         h100 + "\r\n" + b50,
         100000 - 2 - 152},
        {"header and body come in pieces",
         100000,
         {header("ab"), header("c"), end_of_header(), body("d"), body("ef")},
         "abc\r\ndef",
         100000 - 2 - 8},
        {"a 6-byte header and its end fill a 10-byte buffer; the body is dropped whole",
         10,
         {header("123456"), end_of_header(), body("BODY!")},
         "123456\r\n",
         0},
        {"a 7-byte header leaves room for the carriage return only",
         10,
         {header("1234567"), end_of_header()},
         "1234567\r",
         0},
        {"one call larger than the buffer keeps its first size-2 bytes", 10, {body("0123456789ABCDEF")}, "01234567", 0},
        {"a header cut at the room is followed by nothing",
         10,
         {header("0123456789"), end_of_header(), body("x")},
         "01234567",
         0},
        {"calls of length 0 change nothing", 10, {header(""), body("")}, "", 8},
        {"a raised buffer of 0 keeps nothing", 0, {header("abc"), end_of_header(), body("def")}, "", 0},
        {"a raised buffer of 1 keeps nothing", 1, {header("abc"), end_of_header(), body("def")}, "", 0},
        {"a buffer of 3 keeps one byte", 3, {header(""), end_of_header(), body("x")}, "\r", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer size is an option of the system, not of the message, so every row needs a
        // system of its own.
        const SystemHandle s = make_system_from_text(options_with_buffer(c.buffer_size));
        ASSERT_TRUE(s);
        const MessageHandle m = make_message(s.get());
        ASSERT_TRUE(m);
        for (const Step &step : c.steps) {
            // Exactly the bytes, no terminator: a read past them is caught.
            std::vector<char> bytes(step.bytes.begin(), step.bytes.end());
            // The length is passed separately because the bytes have no terminator. An empty
            // vector may return a null pointer here, so the rows with empty steps also rely on
            // null being accepted with length 0.
            const auto length = static_cast<unsigned>(bytes.size());
            BmiError got = 0;
            switch (step.kind) {
            case Step::header:
                got = bmiAccumulateHeaders(bytes.data(), length, m.get());
                break;
            case Step::end_of_header:
                got = bmiEndHeaders(m.get());
                break;
            case Step::body:
                got = bmiAccumulateBody(bytes.data(), length, m.get());
                break;
            }
            // A call that drops bytes still answers 0, so the host cannot learn of a cut from the
            // return code.
            EXPECT_EQ(got, 0u);
        }
        EXPECT_EQ(buffered(*m.get()), c.want_bytes);
        EXPECT_EQ(m->available, c.want_available);
        // Kept bytes and free room add up to the usable size after any sequence of calls. Raising
        // the size to at least 2 before the subtraction gives 0, not a negative number, for
        // buffers of 0 and 1.
        EXPECT_EQ(m->length + m->available, std::max(c.buffer_size, 2) - 2);
        EXPECT_EQ(m->error_message.length, 0) << "a cut stores no text";
    }
}

// The length decides whether null is an error. Of the 8 usable bytes the first call takes 2, and
// the 6 still free at the end show that neither the refused calls nor the empty ones moved the
// counters.
TEST(Accumulate, ANullBufferIsRefusedUnlessItsLengthIsZero)
{
    const SystemHandle s = make_system_from_text(options_with_buffer(10));
    const MessageHandle m = make_message(s.get());
    ASSERT_EQ(bmiAccumulateHeaders("ab", 2, m.get()), 0u);
    EXPECT_EQ(bmiAccumulateHeaders(nullptr, 1, m.get()), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(bmiAccumulateBody(nullptr, 1, m.get()), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(bmiAccumulateHeaders(nullptr, 0, m.get()), 0u);
    EXPECT_EQ(bmiAccumulateBody(nullptr, 0, m.get()), 0u);
    EXPECT_EQ(buffered(*m.get()), "ab");
    EXPECT_EQ(m->available, 6);
}

TEST(MessageCalls, ANullMessageGives22AndNothingIsLogged)
{
    LogCapture log;
    const BmiOptin optin{};
    // Each call is wrapped with its other arguments valid, so the null message is the one reason
    // for a refusal. bmiFreeMessage is checked apart from the table because it accepts null and
    // answers 0.
    const std::vector<std::pair<const char *, std::function<BmiError()>>> calls = {
        {"bmiProcessConnection", [] { return bmiProcessConnection("192.0.2.1", nullptr); }},
        {"bmiProcessFROM", [] { return bmiProcessFROM("a@example.org", nullptr); }},
        {"bmiAccumulateTO", [&] { return bmiAccumulateTO("a@example.org", &optin, nullptr); }},
        {"bmiEndTO", [] { return bmiEndTO(nullptr); }},
        {"bmiAccumulateHeaders", [] { return bmiAccumulateHeaders("x", 1, nullptr); }},
        {"bmiEndHeaders", [] { return bmiEndHeaders(nullptr); }},
        {"bmiAccumulateBody", [] { return bmiAccumulateBody("x", 1, nullptr); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), BMI_E_BAD_ARGUMENT);
    }
    EXPECT_EQ(bmiFreeMessage(nullptr), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Recipients, AreKeptNewestFirstEachWithItsAddressAndItsMessage)
{
    const SystemHandle s = make_system_from_text("HOST=127.0.0.1\n");
    const MessageHandle m = make_message(s.get());
    const BmiOptin optin{};
    EXPECT_EQ(bmiAccumulateTO("a@example.org", nullptr, m.get()), 0u);
    EXPECT_EQ(bmiAccumulateTO("b@example.org", &optin, m.get()), 0u) << "an optin makes no difference";
    EXPECT_EQ(bmiAccumulateTO("a@example.org", nullptr, m.get()), 0u) << "a repeated address is kept again";
    // A null address is refused without adding a node, which is why the walk below expects three
    // entries after four calls.
    EXPECT_EQ(bmiAccumulateTO(nullptr, nullptr, m.get()), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(bmiEndTO(m.get()), 0u);

    std::vector<std::string> walked;
    // The limit of 10 nodes ends the walk if the links ever form a loop, so the test fails instead
    // of hanging.
    for (const vstringl *node = m->recipients; node != nullptr && walked.size() < 10; node = node->link) {
        walked.push_back(text_of(node->val));
        EXPECT_EQ(node->index, m.get()) << "the node points back at its message";
        EXPECT_EQ(node->val.body[node->val.length], '\0');
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"a@example.org", "b@example.org", "a@example.org"}));
}

TEST(Recipients, AnAddressLongerThanAVstringHoldsIsCutAndTerminated)
{
    const SystemHandle s = make_system_from_text("HOST=127.0.0.1\n");
    const MessageHandle m = make_message(s.get());
    const std::string long_address(400, 'r');
    ASSERT_EQ(bmiAccumulateTO(long_address.c_str(), nullptr, m.get()), 0u);
    ASSERT_NE(m->recipients, nullptr);
    // The length stops at VSTRING_MAX and the terminator stands at that index, so the body needs
    // one byte more than the longest text.
    EXPECT_EQ(m->recipients->val.length, VSTRING_MAX);
    EXPECT_EQ(m->recipients->val.body[VSTRING_MAX], '\0');
}

// Runs one message through the collecting calls and frees it.
void run_message(BmiSystem *system)
{
    BmiMessage *m = nullptr;
    // A fatal assertion leaves this helper at once, so none of the calls below runs on a message
    // that was not made.
    ASSERT_EQ(bmiInitMessage(system, &m), 0u);
    EXPECT_EQ(bmiProcessConnection("192.0.2.1", m), 0u);
    EXPECT_EQ(bmiProcessFROM("sender@example.org", m), 0u);
    EXPECT_EQ(bmiAccumulateTO("rcpt@example.org", nullptr, m), 0u);
    EXPECT_EQ(bmiEndTO(m), 0u);
    // The lengths count the carriage return and line feed but not the literal's terminator: 10
    // characters and 2 make 12.
    EXPECT_EQ(bmiAccumulateHeaders("Subject: x\r\n", 12, m), 0u);
    EXPECT_EQ(bmiEndHeaders(m), 0u);
    EXPECT_EQ(bmiAccumulateBody("body\r\n", 6, m), 0u);
    EXPECT_EQ(bmiFreeMessage(m), 0u);
}

// Whole logs are compared, so an extra line or a changed order fails too. The nine calls of
// run_message give five lines at debug level 1: ending the recipients, the two header calls and
// the body call write none. ENVELOPE changes the wording of two lines, not their number.
TEST(MessageLog, DebuggingLogsEachCallAndOtherwiseNothing)
{
    struct Case {
        const char *name;
        const char *debug;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"debug 1 logs each step",
         "DEBUG=1\n",
         {"Initializing SpamAssassin message context", "SpamAssassin connection info (not used): 192.0.2.1",
          "SpamAssassin envelope from (not used): sender@example.org", "SpamAssassin recipient: rcpt@example.org",
          "Freeing SpamAssassin message context"}},
        {"debug 1 with the envelope on logs the texts as used",
         "DEBUG=1\nENVELOPE=1\n",
         {"Initializing SpamAssassin message context", "SpamAssassin connection info: 192.0.2.1",
          "SpamAssassin envelope from: sender@example.org", "SpamAssassin recipient: rcpt@example.org",
          "Freeing SpamAssassin message context"}},
        {"debug 0 logs nothing", "DEBUG=0\n", {}},
        {"debug 0 with the envelope on logs nothing", "DEBUG=0\nENVELOPE=1\n", {}},
        {"debug -1 logs nothing", "DEBUG=-1\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SystemHandle s = make_system_from_text(std::string(c.debug) + "HOST=127.0.0.1\n");
        ASSERT_TRUE(s);
        // Capturing begins once the system exists, so the lines expected are those of the message
        // calls alone.
        LogCapture log;
        run_message(s.get());
        EXPECT_EQ(log.lines(), c.want);
    }
}

TEST(FreeMessage, ClosesAConnectionThatIsStillOpen)
{
    const SystemHandle s = make_system_from_text("HOST=127.0.0.1\n");
    BmiMessage *m = nullptr;
    ASSERT_EQ(bmiInitMessage(s.get(), &m), 0u);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // From here on the message owns this end of the pair and the test closes only the other one.
    m->tcp_sd = pair[0];
    EXPECT_EQ(bmiFreeMessage(m), 0u);
    // Cleared first so that the EBADF checked below can come only from the fcntl call.
    errno = 0;
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1) << "the message's socket is closed";
    EXPECT_EQ(errno, EBADF);
    char byte;
    // A read of 0 bytes means the other end is fully closed. If it were still open with nothing
    // sent, this read would block.
    EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the peer sees the end of the stream";
    close(pair[1]);
}

} // namespace

namespace {

// Texts from the host's arguments reach the log; none may forge a line.
TEST(MessageLog, ATextWithALineFeedCannotForgeALogLine)
{
    const SystemHandle s = make_system_from_text("DEBUG=1\nHOST=127.0.0.1\n");
    LogCapture log;
    const MessageHandle m = make_message(s.get());
    // The text after the line feed imitates a complete log line with its time stamp, so printing
    // it raw would yield a line that looks genuine.
    const char *forged = "x@y\n2030-01-01 00:00:00.000 Freeing SpamAssassin message context";
    EXPECT_EQ(bmiAccumulateTO(forged, nullptr, m.get()), 0u);
    EXPECT_EQ(bmiProcessFROM("a@b\r\nFreeing SpamAssassin message context", m.get()), 0u);
    // Two ways of forging are covered: a raw line break kept inside one entry, and an entry that
    // begins with the forged part. The loop has to run while the message still lives, since the
    // genuine line written on freeing also begins with "Freeing".
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("2030-01-01") || line.starts_with("Freeing")) << line;
    }
    // The line feed must show as a backslash and an n, with the text on both sides of it in the
    // same line. This also proves that the address was logged and not dropped.
    EXPECT_EQ(log.count_containing("x@y\\n2030-01-01 00:00:00.000 Freeing"), 1);
}

} // namespace
