// What the host reads back from a message: its one verdict, the
// destination under each MODE, the recipients, a copy of the verdict line,
// and the calls that are ignored or not supported.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin_fixtures.h"
#include "plugin_system.h"
#include "settings.h"
#include "test_support.h"

namespace {

using plugin_fixtures::FailingAllocations;
using plugin_fixtures::set_text;
using testing_support::LogCapture;
using testing_support::make_message;
using testing_support::make_system_from_text;
using testing_support::MessageHandle;
using testing_support::SystemHandle;

// Checks the verdict calls against messages whose verdict line is written straight into the
// message, so that the line need not come from a daemon. A typical test builds a system from
// option text, makes a message from it, stores a line with set_text and then looks at what the
// calls return, log or leave untouched. The table tests on destinations and logging make a new
// system for each row, because the options differ; the VerdictCalls tests take theirs from the
// fixture. The opt-in test needs neither system nor message.
const std::string kSpamLine = "Spam-Test: True ; 7.5 / 5.0";
const std::string kHamLine = "Spam-Test: False ; 0.2 / 5.0";

std::string shown(const char *text) { return text != nullptr ? "\"" + std::string(text) + "\"" : "null"; }

TEST(Destination, FollowsTheModeTable)
{
    // A null destination and the text "Default" are different answers: default_text is compared as
    // text, the other three as addresses.
    enum Want { line, default_text, configured, null };
    struct Case {
        const char *name;
        int mode;
        const char *verdict_option; // null: no VERDICT
        bool spam;
        Want want;
    };
    // Modes 7 and -1 repeat the rows of mode 0, which pins that these numbers outside 1 to 3 act
    // like 0. A missing VERDICT is null for spam in mode 0, but in mode 3 a message that is not
    // spam gets the system's own empty buffer.
    const Case cases[] = {
        {"mode 0, spam, with VERDICT: the configured text", 0, "Junk", true, configured},
        {"mode 0, spam, no VERDICT: null", 0, nullptr, true, null},
        {"mode 0, not spam: Default", 0, "Junk", false, default_text},
        {"mode 0, not spam, no VERDICT: Default", 0, nullptr, false, default_text},
        {"mode 1, spam: the verdict line", 1, "Junk", true, line},
        {"mode 1, spam, no VERDICT: the verdict line", 1, nullptr, true, line},
        {"mode 1, not spam: Default", 1, "Junk", false, default_text},
        {"mode 1, not spam, no VERDICT: Default", 1, nullptr, false, default_text},
        {"mode 2, spam: the verdict line", 2, "Junk", true, line},
        {"mode 2, spam, no VERDICT: the verdict line", 2, nullptr, true, line},
        {"mode 2, not spam: the verdict line", 2, "Junk", false, line},
        {"mode 2, not spam, no VERDICT: the verdict line", 2, nullptr, false, line},
        {"mode 3, spam: the verdict line", 3, "Junk", true, line},
        {"mode 3, spam, no VERDICT: the verdict line", 3, nullptr, true, line},
        {"mode 3, not spam: the configured text", 3, "Junk", false, configured},
        {"mode 3, not spam, no VERDICT: an empty text, not null", 3, nullptr, false, configured},
        {"mode 7, spam, with VERDICT: the configured text", 7, "Junk", true, configured},
        {"mode 7, spam, no VERDICT: null", 7, nullptr, true, null},
        {"mode 7, not spam: Default", 7, "Junk", false, default_text},
        {"mode 7, not spam, no VERDICT: Default", 7, nullptr, false, default_text},
        {"mode -1, spam, with VERDICT: the configured text", -1, "Junk", true, configured},
        {"mode -1, spam, no VERDICT: null", -1, nullptr, true, null},
        {"mode -1, not spam: Default", -1, "Junk", false, default_text},
        {"mode -1, not spam, no VERDICT: Default", -1, nullptr, false, default_text},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string options = "DEBUG=1\nHOST=127.0.0.1\nMODE=" + std::to_string(c.mode) + "\n";
        if (c.verdict_option != nullptr)
            options += std::string("VERDICT=") + c.verdict_option + "\n";
        const SystemHandle s = make_system_from_text(options);
        ASSERT_TRUE(s);
        const MessageHandle m = make_message(s.get());
        // Both sample lines start with "Spam-Test: ", which matches the default field because
        // these options set no FIELD.
        set_text(m->verdict, c.spam ? kSpamLine : kHamLine);

        const char *want = nullptr;
        switch (c.want) {
        case line:
            want = m->verdict.body;
            break;
        case default_text:
            want = nullptr;
            break; // checked by text below
        case configured:
            want = s->verdict.body;
            break;
        case null:
            want = nullptr;
            break;
        }
        LogCapture log;
        const char *got = bmiVerdictAccessDestination(m.get());
        // The address of the "Default" text is not known to the test, so this case is compared by
        // content, after making sure that there is a text to compare.
        if (c.want == default_text) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, "Default");
        } else {
            // On char pointers EXPECT_EQ compares addresses, not characters. A copy with the same
            // text would fail, which is the point: the host must get the buffer inside the message
            // or the system.
            EXPECT_EQ(got, want) << "got " << shown(got) << ", want " << shown(want)
                                 << " (borrowed from the message or the system)";
        }
        // The log line spells a null destination as <Null>. The choice also keeps a null pointer
        // from reaching the std::string constructor.
        const std::string logged = got != nullptr ? got : "<Null>";
        EXPECT_TRUE(log.has("Mode " + std::to_string(c.mode) + " verdict of " + logged))
            << "got " << (log.lines().empty() ? "no line" : log.lines().front());
        // A null destination does not count as the default, so mode 0 with spam and no VERDICT
        // expects BMI_FALSE here.
        EXPECT_EQ(bmiVerdictDestinationIsDefault(m.get()), c.want == default_text ? BMI_TRUE : BMI_FALSE);
    }
}

const std::string kOverLongField(300, 'F');
// The 300 characters above are more than the field may keep; this is what remains after the cut to
// kLongestField, and the expected verdict line is built from it.
const std::string kCutField(static_cast<size_t>(mtacli::kLongestField), 'F');

TEST(Destination, SpamIsACapitalTRightAfterTheField)
{
    struct Case {
        const char *name;
        const char *field_option; // null: the default field
        std::string line;
        bool want_spam;
    };
    // The T counts at one place only, just after the field, its colon and the space. With the
    // field "Test" the line "Test: False" begins with a T at index 0, but the character looked at
    // is the F at index 6, so it is not spam. With a blank field there is no prefix at all and
    // index 0 is the right place.
    const Case cases[] = {
        {"True after the field is spam", nullptr, kSpamLine, true},
        {"False after the field is not", nullptr, kHamLine, false},
        {"a lower-case true is not", nullptr, "Spam-Test: true ; 7.5 / 5.0", false},
        {"an empty result is not", nullptr, "Spam-Test: ", false},
        {"a verdict never built is not", nullptr, "", false},
        {"a T inside the field is not looked at", "Test", "Test: False", false},
        {"with an empty field the line starts with the result", "   ", "True ; 9.0 / 5.0", true},
        {"a field cut to leave room still lets the T be seen", kOverLongField.c_str(), kCutField + ": True ; 9.0 / 5.0",
         true},
        {"a line that does not start with the field is not spam", "X-Spam", "Y-Spam: True", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string options = "HOST=127.0.0.1\nMODE=1\n";
        if (c.field_option != nullptr)
            options += std::string("FIELD=") + c.field_option + "\n";
        const SystemHandle s = make_system_from_text(options);
        ASSERT_TRUE(s);
        const MessageHandle m = make_message(s.get());
        // Bytes after the line that would make a careless reader see spam.
        std::memset(m->verdict.body, 'T', sizeof m->verdict.body);
        // This must come after the memset, which would otherwise overwrite the line. For the empty
        // line, a reader that skipped the field without checking it would land on one of the T
        // bytes.
        set_text(m->verdict, c.line);
        const char *got = bmiVerdictAccessDestination(m.get());
        ASSERT_NE(got, nullptr);
        // MODE=1 makes the destination reveal the decision: the verdict line itself for spam,
        // "Default" for anything else.
        EXPECT_EQ(std::string(got), c.want_spam ? c.line : "Default");
        EXPECT_EQ(bmiVerdictDestinationIsDefault(m.get()), c.want_spam ? BMI_FALSE : BMI_TRUE);
    }
}

TEST(VerdictLog, NegativeDebugWritesTheVerdictLinesButNoOthers)
{
    // Verdict lines and other lines are expected separately, since -1 turns on the first kind
    // without the second.
    struct Case {
        const char *name;
        const char *debug;
        bool want_verdict_lines;
        bool want_other_lines;
    };
    const Case cases[] = {
        {"debug -1 writes only the verdict lines", "DEBUG=-1\n", true, false},
        {"debug 0 writes none", "DEBUG=0\n", false, false},
        {"debug 1 writes both", "DEBUG=1\n", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SystemHandle s = make_system_from_text(std::string(c.debug) + "HOST=127.0.0.1\nMODE=1\n");
        ASSERT_TRUE(s);
        // Capturing starts once the system exists, so lines written while it starts are not in the
        // count below.
        LogCapture log;
        {
            const MessageHandle m = make_message(s.get());
            ASSERT_EQ(bmiAccumulateTO("a@example.org", nullptr, m.get()), 0u);
            set_text(m->verdict, kHamLine);
            EXPECT_STREQ(bmiVerdictAccessDestination(m.get()), "Default");
            EXPECT_STREQ(bmiRecipientAccessAddress(bmiVerdictAccessFirstRecipient(m.get())), "a@example.org");
        }
        EXPECT_EQ(log.has("Mode 1 verdict of Default"), c.want_verdict_lines);
        EXPECT_EQ(log.has("  Recipient for current verdict a@example.org"), c.want_verdict_lines);
        EXPECT_EQ(log.has("Initializing SpamAssassin message context"), c.want_other_lines);
        EXPECT_EQ(log.has("SpamAssassin recipient: a@example.org"), c.want_other_lines);
        // The total catches lines that the four checks above do not name. Debug 1 expects 2 + 3 =
        // 5 lines, debug -1 expects 2 and debug 0 none.
        EXPECT_EQ(static_cast<int>(log.lines().size()), (c.want_verdict_lines ? 2 : 0) + (c.want_other_lines ? 3 : 0));
    }
}

// Gives each test its own system and message, with debug logging on and MODE=1. The message is
// made from the system, so system_ has to stay declared first: members are initialised in that
// order and destroyed in reverse, which lets the message go before its system.
class VerdictCalls : public ::testing::Test {
protected:
    SystemHandle system_ = make_system_from_text("DEBUG=1\nHOST=127.0.0.1\nMODE=1\n");
    MessageHandle message_ = make_message(system_.get());
};

TEST_F(VerdictCalls, TheOneVerdictIsTheMessageItself)
{
    const BmiVerdict *verdict = nullptr;
    EXPECT_EQ(bmiAccessFirstVerdict(message_.get(), &verdict), 0u);
    EXPECT_EQ(verdict, message_.get());
    // The walk ends after one verdict whichever previous verdict the host passes, the message or
    // null.
    for (const BmiVerdict *previous :
         {static_cast<const BmiVerdict *>(message_.get()), static_cast<const BmiVerdict *>(nullptr)}) {
        // Set to something other than null before each call, so that the null found afterwards
        // must have been written by the call.
        verdict = message_.get();
        EXPECT_EQ(bmiAccessNextVerdict(message_.get(), previous, &verdict), 0u);
        EXPECT_EQ(verdict, nullptr);
    }
    EXPECT_EQ(bmiVerdictError(message_.get()), 0u);
    message_->error_message.length = 5; // a failed exchange is not the verdict's error
    EXPECT_EQ(bmiVerdictError(message_.get()), 0u);
}

TEST_F(VerdictCalls, NullArgumentsGive22OrNullAndLeaveTheHostsPointers)
{
    LogCapture log;
    // A known value that is not null makes an unwanted write to the host's pointer visible.
    const BmiVerdict *verdict = message_.get();
    EXPECT_EQ(bmiAccessFirstVerdict(nullptr, &verdict), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(verdict, message_.get()) << "unchanged";
    EXPECT_EQ(bmiAccessNextVerdict(nullptr, nullptr, &verdict), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(verdict, message_.get()) << "unchanged";
    EXPECT_EQ(bmiAccessFirstVerdict(message_.get(), nullptr), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(bmiAccessNextVerdict(message_.get(), nullptr, nullptr), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(bmiVerdictAccessDestination(nullptr), nullptr);
    // The error number is returned through the boolean type, so a null verdict answers neither
    // BMI_TRUE nor BMI_FALSE. A host that tests the result for nonzero would take it as true.
    EXPECT_EQ(bmiVerdictDestinationIsDefault(nullptr), static_cast<BmiBool>(22));
    EXPECT_EQ(bmiVerdictError(nullptr), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(bmiVerdictAccessFirstRecipient(nullptr), nullptr);
    EXPECT_EQ(bmiVerdictAccessNextRecipient(message_.get(), nullptr), nullptr);
    EXPECT_EQ(bmiRecipientAccessAddress(nullptr), nullptr);
    // The address of a local object serves as a marker: it is never followed, only compared after
    // the failed call.
    char *str = reinterpret_cast<char *>(&log);
    EXPECT_EQ(bmiCreateStrFromVerdict(nullptr, &str), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(str, reinterpret_cast<char *>(&log)) << "unchanged";
    EXPECT_EQ(bmiCreateStrFromVerdict(message_.get(), nullptr), BMI_E_BAD_ARGUMENT);
    // DEBUG=1 is set in the fixture, so silence here means that the refused calls log nothing, not
    // that logging is off.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(VerdictCalls, RecipientsAreWalkedNewestFirst)
{
    EXPECT_EQ(bmiVerdictAccessFirstRecipient(message_.get()), nullptr) << "no recipient yet";
    for (const char *address : {"a@example.org", "b@example.org", "c@example.org"})
        ASSERT_EQ(bmiAccumulateTO(address, nullptr, message_.get()), 0u);
    std::vector<std::string> walked;
    // The limit of 10 ends the loop if the recipients were ever linked in a circle; the comparison
    // below would then fail instead of the test hanging.
    for (const BmiRecipient *r = bmiVerdictAccessFirstRecipient(message_.get()); r != nullptr && walked.size() < 10;
         r = bmiVerdictAccessNextRecipient(nullptr, r)) // the verdict is not needed for the walk
        walked.emplace_back(bmiRecipientAccessAddress(r));
    EXPECT_EQ(walked, (std::vector<std::string>{"c@example.org", "b@example.org", "a@example.org"}));
}

TEST_F(VerdictCalls, CopyOfTheVerdictLineIsTheLineAndItsNul)
{
    struct Case {
        const char *name;
        std::string line;
        int32_t length; // as stored; -1: the line's own
        std::string want;
    };
    // The stored length and the NUL can disagree, and the earlier end wins. In the last row the
    // length says 27 but the NUL comes after the 10 characters of "Spam-Test:", so 10 are copied.
    const Case cases[] = {
        {"a full verdict line: 27 characters and a NUL", kSpamLine, -1, kSpamLine},
        {"a verdict never built: an empty string", "", -1, ""},
        {"a length past the NUL: only up to the NUL", "Spam-Test:", 27, "Spam-Test:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_text(message_->verdict, c.line);
        // Done after set_text, so that the length from the table is the one the copy sees.
        if (c.length >= 0)
            message_->verdict.length = c.length;
        char *str = nullptr;
        EXPECT_EQ(bmiCreateStrFromVerdict(message_.get(), &str), 0u);
        ASSERT_NE(str, nullptr);
        EXPECT_EQ(std::string(str), c.want);
        EXPECT_EQ(std::strlen(str), c.want.size());
        bmiFreeStr(str);
    }
}

TEST_F(VerdictCalls, CopyNeverReadsPastTheLinesBody)
{
    std::memset(message_->verdict.body, 'x', sizeof message_->verdict.body); // no NUL anywhere
    // With no NUL to stop at and a length far beyond the body, the size of the body is the one
    // limit left. The copy must hold exactly VSTRING_MAX characters and still end in a NUL of its
    // own.
    message_->verdict.length = 100000;
    char *str = nullptr;
    EXPECT_EQ(bmiCreateStrFromVerdict(message_.get(), &str), 0u);
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(std::string(str), std::string(VSTRING_MAX, 'x'));
    bmiFreeStr(str);
}

TEST_F(VerdictCalls, AFailedCopyStillAnswers0WithANullString)
{
    set_text(message_->verdict, kSpamLine);
    // Starts as something other than null, to show that the failed call itself clears the host's
    // pointer. The return value stays 0, so a host has to test the pointer to notice the failure.
    char *str = reinterpret_cast<char *>(this);
    {
        // Limited to this block so that allocations work again before the check below and the
        // fixture's clean-up.
        FailingAllocations no_memory(0);
        EXPECT_EQ(bmiCreateStrFromVerdict(message_.get(), &str), 0u);
    }
    EXPECT_EQ(str, nullptr);
}

// A host that copies every verdict line costs the heap a few string
// blocks in all, not one per message: what bmiFreeStr takes back is
// handed out again, and strings held at once each have their own block.
TEST_F(VerdictCalls, AFreedStringIsHandedOutAgain)
{
    set_text(message_->verdict, kSpamLine);
    char *first = nullptr;
    ASSERT_EQ(bmiCreateStrFromVerdict(message_.get(), &first), 0u);
    ASSERT_NE(first, nullptr);
    bmiFreeStr(first);
    char *again = nullptr;
    ASSERT_EQ(bmiCreateStrFromVerdict(message_.get(), &again), 0u);
    // Comparing the addresses is the actual proof of reuse; the text check that follows shows that
    // the block was filled anew.
    EXPECT_EQ(again, first);
    EXPECT_STREQ(again, kSpamLine.c_str());

    char *other = nullptr;
    // Taken while again is still held, so the block just reused must not be given out a second
    // time.
    ASSERT_EQ(bmiCreateStrFromVerdict(message_.get(), &other), 0u);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, again) << "two strings held at once share no block";
    bmiFreeStr(other);
    bmiFreeStr(again);
}

// Both calls answer 1 for good and null arguments alike. The refused free must also leave the
// message intact, because the verdict is the message and the host goes on using it.
TEST_F(VerdictCalls, VerdictsFromStringsAndFreeingVerdictsAreNotSupported)
{
    BmiVerdict *verdict = message_.get();
    EXPECT_EQ(bmiCreateVerdictFromStr("Spam-Test: True", &verdict), 1u);
    EXPECT_EQ(verdict, message_.get()) << "unchanged";
    EXPECT_EQ(bmiCreateVerdictFromStr(nullptr, nullptr), 1u);
    EXPECT_EQ(bmiFreeVerdict(nullptr), 1u);
    EXPECT_EQ(bmiFreeVerdict(message_.get()), 1u);
    set_text(message_->verdict, kSpamLine);
    EXPECT_STREQ(bmiVerdictAccessDestination(message_.get()), kSpamLine.c_str()) << "the message is still usable";
}

// The object lives on the stack, so bmiOptinFree must not hand it to the heap. The value 42 in
// dummy shows at the end that none of the calls wrote to it, and null arguments are accepted in
// the same way.
TEST(Optin, EveryCallIsAcceptedAndDoesNothing)
{
    BmiOptin optin{42};
    BmiOptin *host_pointer = &optin;
    EXPECT_EQ(bmiOptinInit(&host_pointer), 0u);
    EXPECT_EQ(host_pointer, &optin) << "nothing is created";
    EXPECT_EQ(bmiOptinInit(nullptr), 0u);
    EXPECT_EQ(bmiOptinSet(&optin, "service"), 0u);
    EXPECT_EQ(bmiOptinSet(nullptr, nullptr), 0u);
    EXPECT_EQ(bmiOptinMset(&optin, "a,b", ','), 0u);
    EXPECT_EQ(bmiOptinMset(nullptr, nullptr, 0), 0u);
    EXPECT_EQ(bmiOptinClear(&optin), 0u);
    EXPECT_EQ(bmiOptinClear(nullptr), 0u);
    EXPECT_EQ(bmiOptinFree(&optin), 0u);
    EXPECT_EQ(bmiOptinFree(nullptr), 0u);
    EXPECT_EQ(optin.dummy, 42);
}

} // namespace
