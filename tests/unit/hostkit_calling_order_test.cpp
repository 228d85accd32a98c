// The host kit's calling order on a table of fake calls that writes down
// each call: a whole message handed over in pieces, the steps made up for,
// the stop after the first failure or the calls that go on after it, the
// first failure kept with the plug-in's text, and every call seen by a
// watcher.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calling_order.h"
#include "recording_plugin.h"

namespace {

using hostkit::AfterFailure;
using hostkit::CallFailure;
using hostkit::MessageCalls;
using testing_support::RecordingPlugin;

// Compares the call names by their characters, not by pointer. A null call means that nothing
// failed; it is turned into "(none)" so that a mismatch prints readably.
void expect_failure(const CallFailure &got, const CallFailure &want)
{
    EXPECT_STREQ(got.call != nullptr ? got.call : "(none)", want.call != nullptr ? want.call : "(none)");
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.text, want.text);
}

// Two recipients, so that the expected list shows one bmiAccumulateTO for each, in order, and a
// single bmiEndTO after them. kEnvelopeCalls repeats these values and must change with them.
const hostkit::Envelope kEnvelope{"192.0.2.7", "<anna@example.org>", {"<a@example.org>", "<b@example.org>"}};

// The calls of kEnvelope, after bmiInitMessage.
const std::vector<std::string> kEnvelopeCalls = {
    "bmiInitMessage",
    "bmiProcessConnection 192.0.2.7",
    "bmiProcessFROM <anna@example.org>",
    "bmiAccumulateTO <a@example.org>",
    "bmiAccumulateTO <b@example.org>",
    "bmiEndTO",
};

// Works on a copy, so a row's own calls never get into the shared list. Rows in which
// bmiInitMessage fails do not use it, as no envelope call is made there.
std::vector<std::string> envelope_then(const std::vector<std::string> &more)
{
    std::vector<std::string> calls = kEnvelopeCalls;
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

// One row: how the fake is set up, what is handed over and in what pieces, and the calls and
// failure that must result. A want_failure left as {} has a null call and stands for a message
// that went through.
struct Case {
    const char *name;
    std::function<void(RecordingPlugin &)> plugin; // how the fake answers
    AfterFailure after_failure;
    std::string header, body;
    std::size_t header_piece, body_piece;
    std::vector<std::string> want_calls;
    CallFailure want_failure;
};

TEST(HostKitCallingOrder, AWholeMessageIsHandedOverInPiecesAndTheFirstFailureIsKept)
{
    const auto answers_normally = [](RecordingPlugin &) {};
    // One byte over a chunk, so the header must go out as 65536 bytes and then a single "h". The
    // body below is exactly two chunks and must give two calls, with no empty third one.
    const std::string long_header(hostkit::kChunkBytes + 1, 'h');
    const std::string two_chunks(2 * hostkit::kChunkBytes, 'b');
    // With a piece size of 5, the 12 bytes of "Subject: x\r\n" go out as 5, 5 and 2; a size of 0
    // hands the text over whole. With AfterFailure::stop, a failure leaves only bmiFreeMessage to
    // come, so a failed first header piece is followed directly by the free. With go_on, the
    // remaining pieces and end calls are all still made.
    const Case cases[] = {
        {"the header in pieces of the size asked for, the body of piece 0 in one call",
         answers_normally,
         AfterFailure::stop,
         "Subject: x\r\n",
         "one\r\ntwo\r\n",
         5,
         0,
         envelope_then({"bmiAccumulateHeaders Subje", "bmiAccumulateHeaders ct: x", "bmiAccumulateHeaders \\r\\n",
                        "bmiEndHeaders", "bmiAccumulateBody one\\r\\ntwo\\r\\n", "bmiEndBody", "bmiEndMessage",
                        "bmiFreeMessage"}),
         {}},
        {"pieces of 64 KiB by default, the last one what is left",
         answers_normally,
         AfterFailure::stop,
         long_header,
         two_chunks,
         hostkit::kChunkBytes,
         hostkit::kChunkBytes,
         envelope_then({"bmiAccumulateHeaders <65536 bytes>", "bmiAccumulateHeaders h", "bmiEndHeaders",
                        "bmiAccumulateBody <65536 bytes>", "bmiAccumulateBody <65536 bytes>", "bmiEndBody",
                        "bmiEndMessage", "bmiFreeMessage"}),
         {}},
        {"an empty header and an empty body get one empty call each",
         answers_normally,
         AfterFailure::stop,
         "",
         "",
         hostkit::kChunkBytes,
         0,
         envelope_then({"bmiAccumulateHeaders ", "bmiEndHeaders", "bmiAccumulateBody ", "bmiEndBody", "bmiEndMessage",
                        "bmiFreeMessage"}),
         {}},
        {"a failed piece stops every later call, and is kept with the plug-in's text",
         [](RecordingPlugin &p) { p.fail("bmiAccumulateHeaders", BMI_E_NO_MEMORY); },
         AfterFailure::stop,
         "Subject: x\r\n",
         "body\r\n",
         5,
         0,
         envelope_then({"bmiAccumulateHeaders Subje", "bmiFreeMessage"}),
         {"bmiAccumulateHeaders", BMI_E_NO_MEMORY, "it broke"}},
        {"going on, every call is made after a failure, and the first failure is the one kept",
         [](RecordingPlugin &p) {
             // Two different calls are set to fail, so the row can tell the first failure from the
             // last: bmiAccumulateHeaders must be kept although bmiEndBody fails later.
             p.fail("bmiAccumulateHeaders", BMI_E_EXCHANGE);
             p.fail("bmiEndBody", BMI_E_EXCHANGE);
         },
         AfterFailure::go_on,
         "Subject: x\r\n",
         "body\r\n",
         5,
         0,
         envelope_then({"bmiAccumulateHeaders Subje", "bmiAccumulateHeaders ct: x", "bmiAccumulateHeaders \\r\\n",
                        "bmiEndHeaders", "bmiAccumulateBody body\\r\\n", "bmiEndBody", "bmiEndMessage",
                        "bmiFreeMessage"}),
         {"bmiAccumulateHeaders", BMI_E_EXCHANGE, "it broke"}},
        {"a failure the plug-in has no text for is kept by name and code",
         [](RecordingPlugin &p) {
             p.fail("bmiEndMessage", BMI_E_EXCHANGE);
             // With no text to give, the failure keeps its call name and code and an empty text,
             // rather than being dropped.
             p.error_text = "";
         },
         AfterFailure::stop,
         "Subject: x\r\n",
         "",
         0,
         0,
         envelope_then({"bmiAccumulateHeaders Subject: x\\r\\n", "bmiEndHeaders", "bmiAccumulateBody ", "bmiEndBody",
                        "bmiEndMessage", "bmiFreeMessage"}),
         {"bmiEndMessage", BMI_E_EXCHANGE, ""}},
        {"a failed bmiInitMessage makes no call, even going on",
         [](RecordingPlugin &p) {
             p.fail("bmiInitMessage", BMI_E_NO_MEMORY);
             // Without a context there is nothing to pass to later calls or to free, so the list
             // ends at bmiInitMessage even with go_on. The next row leaves this setting alone: a
             // context does come with the failure, and must then be freed.
             p.hands_out_message = false;
         },
         AfterFailure::go_on,
         "Subject: x\r\n",
         "body\r\n",
         0,
         0,
         {"bmiInitMessage"},
         {"bmiInitMessage", BMI_E_NO_MEMORY, ""}},
        {"a context handed out with a failure is freed, and not asked for a text",
         [](RecordingPlugin &p) { p.fail("bmiInitMessage", BMI_E_NO_MEMORY); },
         AfterFailure::go_on,
         "Subject: x\r\n",
         "body\r\n",
         0,
         0,
         {"bmiInitMessage", "bmiFreeMessage"},
         {"bmiInitMessage", BMI_E_NO_MEMORY, ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row, so that calls, set failures and counters start afresh. It is
        // declared outside the block below because it must outlive the message that calls into it.
        RecordingPlugin plugin;
        c.plugin(plugin);
        CallFailure failure;
        {
            // The inner block ends the life of message before the checks, so calls made by its
            // destructor are already in plugin.calls when the lists are compared.
            MessageCalls message(RecordingPlugin::table(), nullptr, c.after_failure);
            hostkit::hand_over(message, kEnvelope, {c.header, c.body, c.header_piece, c.body_piece});
            EXPECT_EQ(message.failed(), c.want_failure.call != nullptr);
            // Copied out here because message is gone when the failure is checked.
            failure = message.failure();
        }
        EXPECT_EQ(plugin.calls, c.want_calls);
        expect_failure(failure, c.want_failure);
        // Checked for every row, the failing ones included, since an early stop is where a context
        // or an error string would most easily be left behind.
        EXPECT_EQ(plugin.messages_out, 0) << "every context handed out is freed once";
        EXPECT_EQ(plugin.strings_out, 0) << "every string handed out is freed";
    }
}

// Writes down what it sees, in the fake's own words.
struct Log : hostkit::CallWatcher {
    // Holds before and after entries in one list, so that the test also checks that each call's
    // two notices stand together, with no other call between them.
    std::vector<std::string> seen;
    void before(hostkit::HostCall call) override { seen.push_back(std::string("before ") + hostkit::call_name(call)); }
    void after(hostkit::HostCall call, BmiError code) override
    {
        // The code is written as the unsigned number it is, so BMI_E_EXCHANGE, which is -1 when
        // read as signed, appears as 4294967295.
        seen.push_back(std::string("after ") + hostkit::call_name(call) + " " + std::to_string(code));
    }
};

TEST(HostKitCallingOrder, AWatcherSeesEveryCallFromInitToFreeWithItsResult)
{
    RecordingPlugin plugin;
    plugin.fail("bmiEndBody", BMI_E_EXCHANGE);
    // Declared outside the block because message holds a pointer to it and still reports
    // bmiFreeMessage through it.
    Log log;
    {
        MessageCalls message(RecordingPlugin::table(), nullptr, AfterFailure::stop, &log);
        // Only a connection and a body are given, with no sender, recipients or headers. The list
        // below shows what is made up for: bmiEndTO, one bmiAccumulateHeaders and bmiEndHeaders
        // come before the body, while bmiProcessFROM and bmiAccumulateTO are left out.
        message.connection("192.0.2.7");
        message.body("x");
        message.finish();
    }
    // Since bmiEndBody fails and the mode is stop, bmiEndMessage does not appear, but the free
    // does.
    const std::vector<std::string> want = {
        "before bmiInitMessage",
        "after bmiInitMessage 0",
        "before bmiProcessConnection",
        "after bmiProcessConnection 0",
        "before bmiEndTO",
        "after bmiEndTO 0",
        "before bmiAccumulateHeaders",
        "after bmiAccumulateHeaders 0",
        "before bmiEndHeaders",
        "after bmiEndHeaders 0",
        "before bmiAccumulateBody",
        "after bmiAccumulateBody 0",
        "before bmiEndBody",
        "after bmiEndBody 4294967295",
        "before bmiFreeMessage",
        "after bmiFreeMessage 0",
    };
    EXPECT_EQ(log.seen, want);
}

TEST(HostKitCallingOrder, AVerdictCallsFailureIsKeptLikeAStepsAndNeverReplacesTheFirst)
{
    RecordingPlugin plugin;
    MessageCalls message(RecordingPlugin::table(), nullptr);
    hostkit::hand_over(message, kEnvelope, {"Subject: x\r\n", "body\r\n"});
    ASSERT_FALSE(message.failed());
    // The context must still be there after the hand-over, because a host reads the verdicts from
    // it through calls of its own and reports their results with note.
    ASSERT_EQ(message.message(), RecordingPlugin::message());

    // note returns whether the code means success. Code 0 leaves the message unfailed; the first
    // non-zero code is kept together with the plug-in's text, and the one after it returns false
    // without replacing it.
    EXPECT_TRUE(message.note("bmiAccessFirstVerdict", 0));
    EXPECT_FALSE(message.failed());
    EXPECT_FALSE(message.note("bmiCreateStrFromVerdict", BMI_E_NO_MEMORY));
    EXPECT_FALSE(message.note("bmiAccessNextVerdict", BMI_E_BAD_ARGUMENT));
    expect_failure(message.failure(), {"bmiCreateStrFromVerdict", BMI_E_NO_MEMORY, "it broke"});
    // A finish that comes again makes no call.
    const std::size_t calls = plugin.calls.size();
    message.finish();
    EXPECT_EQ(plugin.calls.size(), calls);
}

TEST(HostKitCallingOrder, AFailureReadsAsItsCallItsSignedCodeAndThePluginsText)
{
    struct Row {
        CallFailure failure;
        std::string want;
    };
    // The unsigned code is printed as signed, so 4294967295 reads as -1. An empty text drops the
    // colon as well, leaving the sentence to end at the number. The last row shows that code 0 is
    // printed like any other once a failure is named.
    const Row rows[] = {
        {{"bmiEndBody", BMI_E_EXCHANGE, "Error connecting to SpamAssassin server"},
         "bmiEndBody failed with code -1: Error connecting to SpamAssassin server"},
        {{"bmiAccumulateTO", BMI_E_NO_MEMORY, ""}, "bmiAccumulateTO failed with code 12"},
        {{"bmiInitMessage", 0, ""}, "bmiInitMessage failed with code 0"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(hostkit::failure_sentence(row.failure), row.want);
}

} // namespace
