// Result codes and failure texts as the host sees them: the classifying
// calls, and bmiCreateStrFromError on the library-wide text and on a
// message's text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin_fixtures.h"
#include "plugin_system.h"

namespace {

using plugin_fixtures::FailingAllocations;
using plugin_fixtures::global_error_text;
using testing_support::make_message;
using testing_support::make_system_from_text;
using testing_support::MessageHandle;
using testing_support::SystemHandle;

constexpr const char *kUnreadableOptions = "Error reading SpamAssassin options file";

// A host pointer that a call must leave alone.
char sentinel_text[] = "untouched";

// The out pointer is dropped because callers want only the side effect: the failed init stores the
// library-wide text that the tests then read. Callers assert the returned code first, since their
// later checks mean nothing without that text.
BmiError init_with_missing_file()
{
    BmiSystem *system = nullptr;
    return bmiInitSystem("1", "/nonexistent/spamassassin.options", &system);
}

TEST(ErrorClassification, EveryNonzeroCodeIsFatalAndNoneIsClassified)
{
    struct Case {
        const char *name;
        BmiError code;
        BmiBool want_fatal;
    };
    const Case cases[] = {
        {"success is not fatal", 0, BMI_FALSE},        {"not supported is fatal", 1, BMI_TRUE},
        {"host not resolvable is fatal", 2, BMI_TRUE}, {"out of memory is fatal", 12, BMI_TRUE},
        {"bad argument is fatal", 22, BMI_TRUE},       {"a failed exchange is fatal", BMI_E_EXCHANGE, BMI_TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Zero is the only code expected to be non-fatal. Location and type stay unknown in every
        // row, so these calls tell a host no more than failed or not.
        EXPECT_EQ(bmiErrorIsFatal(c.code), c.want_fatal);
        EXPECT_EQ(bmiErrorGetLocation(c.code), BMI_ERR_LOC_UNKNOWN);
        EXPECT_EQ(bmiErrorGetType(c.code), BMI_ERR_TYPE_UNKNOWN);
    }
}

TEST(GlobalErrorText, IsHandedOutAsAFreshTerminatedCopyAndStaysForTheNextCaller)
{
    ASSERT_EQ(init_with_missing_file(), BMI_E_OPTIONS_FILE);
    char *first = nullptr;
    char *second = nullptr;
    // Both copies are held at once, before either is freed. Otherwise the allocator could hand out
    // the same address twice and the pointer comparison below would prove nothing.
    ASSERT_EQ(bmiCreateStrFromError(nullptr, 0, &first), 0u);
    ASSERT_EQ(bmiCreateStrFromError(nullptr, 12345, &second), 0u); // ierr does not matter
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second) << "each call hands out its own copy";
    EXPECT_STREQ(first, kUnreadableOptions);
    EXPECT_EQ(std::strlen(first), 39u);
    EXPECT_STREQ(second, kUnreadableOptions);
    EXPECT_EQ(bmiFreeStr(first), 0u);
    EXPECT_EQ(bmiFreeStr(second), 0u);
}

TEST(GlobalErrorText, LivesFromAFailedInitUntilTheNextInit)
{
    ASSERT_EQ(init_with_missing_file(), BMI_E_OPTIONS_FILE);
    EXPECT_EQ(global_error_text(), kUnreadableOptions);

    // A message call of any kind leaves the library-wide text alone.
    {
        const SystemHandle ok = make_system_from_text("HOST=127.0.0.1\n");
        ASSERT_TRUE(ok);
        // The failed init just before left a text, so finding none here shows that the successful
        // init removed it.
        EXPECT_EQ(global_error_text(), std::nullopt) << "a successful init starts with an empty text";
        const MessageHandle message = make_message(ok.get());
        bmiAccumulateHeaders("x", 1, message.get());
    }
    EXPECT_EQ(global_error_text(), std::nullopt);

    ASSERT_EQ(init_with_missing_file(), BMI_E_OPTIONS_FILE);
    {
        // Options without a HOST line make init fail with code 22. The returned handle is dropped
        // at once, since only the code and the stored text matter.
        BmiError no_host = 0;
        make_system_from_text("", &no_host);
        ASSERT_EQ(no_host, BMI_E_BAD_ARGUMENT);
        EXPECT_EQ(global_error_text(), "No host specified in SpamAssassin option file")
            << "a later failure replaces the earlier text";
    }
    {
        // The text about the missing host is still stored when this init starts, so the nullopt
        // afterwards shows that an init that runs out of memory also clears the old text. The
        // guard's scope closes before that check because handing out a text needs memory itself.
        FailingAllocations no_memory(0);
        BmiSystem *system = nullptr;
        ASSERT_EQ(bmiInitSystem("1", "/nonexistent", &system), BMI_E_NO_MEMORY);
    }
    EXPECT_EQ(global_error_text(), std::nullopt) << "running out of memory stores no text";
}

TEST(GlobalErrorText, WithoutATextAnswers22AndLeavesTheHostPointer)
{
    const SystemHandle ok = make_system_from_text("HOST=127.0.0.1\n");
    ASSERT_TRUE(ok);
    // Starting from a known address tells "left alone" apart from "set to null". With no
    // library-wide text the pointer keeps that address; when a copy cannot be allocated, or a
    // message has no text, the call sets it to null instead.
    char *str = sentinel_text;
    EXPECT_EQ(bmiCreateStrFromError(nullptr, 0, &str), BMI_E_BAD_ARGUMENT);
    EXPECT_EQ(str, sentinel_text);
}

TEST(GlobalErrorText, ACopyThatCannotBeAllocatedGives12AndKeepsTheText)
{
    ASSERT_EQ(init_with_missing_file(), BMI_E_OPTIONS_FILE);
    char *str = sentinel_text;
    {
        FailingAllocations no_memory(0);
        EXPECT_EQ(bmiCreateStrFromError(nullptr, 0, &str), BMI_E_NO_MEMORY);
    }
    EXPECT_EQ(str, nullptr);
    // A failed copy must not use up the text: the host can ask again once memory is available.
    EXPECT_EQ(global_error_text(), kUnreadableOptions);
}

TEST(GlobalErrorText, ANullStringPlaceGives22AndChangesNothing)
{
    ASSERT_EQ(init_with_missing_file(), BMI_E_OPTIONS_FILE);
    EXPECT_EQ(bmiCreateStrFromError(nullptr, 0, nullptr), BMI_E_BAD_ARGUMENT);
    const SystemHandle ok = make_system_from_text("HOST=127.0.0.1\n");
    const MessageHandle message = make_message(ok.get());
    EXPECT_EQ(bmiCreateStrFromError(message.get(), 0, nullptr), BMI_E_BAD_ARGUMENT);
}

TEST(MessageErrorText, IsNullWithSuccessWhileTheMessageHasNone)
{
    const SystemHandle ok = make_system_from_text("HOST=127.0.0.1\n");
    const MessageHandle message = make_message(ok.get());
    ASSERT_TRUE(message);
    // The code passed in must not influence the answer: a message without a text gives success and
    // null even for a failure code.
    for (BmiError ierr : {BMI_OK, BMI_E_BAD_ARGUMENT, BMI_E_EXCHANGE}) {
        SCOPED_TRACE("ierr " + std::to_string(ierr));
        char *str = sentinel_text;
        EXPECT_EQ(bmiCreateStrFromError(message.get(), ierr, &str), 0u);
        EXPECT_EQ(str, nullptr);
    }
}

TEST(MessageErrorText, IsTheMessagesOwnTextWithATerminator)
{
    ASSERT_EQ(init_with_missing_file(), BMI_E_OPTIONS_FILE); // a library-wide text that must not show
    const SystemHandle ok = make_system_from_text("HOST=127.0.0.1\n");
    const MessageHandle message = make_message(ok.get());
    // Stored as the exchange stores it: its characters and no terminator.
    const std::string text = "Error reading SpamAssassin result line";
    // Filling the whole buffer with 'x' first makes a wrong length visible: a copy running past
    // the 38 stored characters would pick up x's instead of ending at a chance zero byte.
    std::memset(message->error_message.body, 'x', sizeof message->error_message.body);
    std::memcpy(message->error_message.body, text.data(), text.size());
    message->error_message.length = static_cast<int32_t>(text.size());

    for (BmiError ierr : {0u, BMI_E_EXCHANGE}) {
        SCOPED_TRACE("ierr " + std::to_string(ierr));
        char *str = nullptr;
        ASSERT_EQ(bmiCreateStrFromError(message.get(), ierr, &str), 0u);
        ASSERT_NE(str, nullptr);
        EXPECT_EQ(std::string(str), text) << "38 characters and a NUL";
        bmiFreeStr(str);
    }

    // The message has a text now, so this call has to allocate. On failure it replaces the
    // sentinel with null, which leaves the host no stale pointer to free.
    char *str = sentinel_text;
    {
        FailingAllocations no_memory(0);
        EXPECT_EQ(bmiCreateStrFromError(message.get(), 0, &str), BMI_E_NO_MEMORY);
    }
    EXPECT_EQ(str, nullptr);
}

TEST(FreeStr, AcceptsNull) { EXPECT_EQ(bmiFreeStr(nullptr), 0u); }

} // namespace
