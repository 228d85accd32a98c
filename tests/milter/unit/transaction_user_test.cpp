// The spamd user an SMTP transaction is judged for, on a plug-in of fakes
// that maps recipients as a row says: which recipients are deferred at
// RCPT, which reach the plug-in, and the user the whole message is then
// judged for (bmiSetMessageUser right before bmiEndBody), or none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recording_plugin.h"
#include "smtp_message_check.h"
#include "transaction_user.h"

namespace {

using bmimilter::CheckResult;
using bmimilter::MessageCheck;
using bmimilter::RecipientAnswer;
using bmimilter::RecipientRules;
using testing_support::RecordingPlugin;

// Feeds a MessageCheck in SMTP order (recipients, header, end of headers, body, finish) and
// compares its answers, its user and the exact calls the fake recorded. The check is handed only a
// static call table, not the RecordingPlugin, so the fake must exist and hold its map_answer,
// user_of and planned failures before the step that uses them. Message tests keep the check in an
// inner block, so it is destroyed before the fake's records are compared. The last two tests call
// the mapping and start-up helpers directly, with no message at all.
constexpr RecipientAnswer go_on = RecipientAnswer::go_on;
constexpr RecipientAnswer defer = RecipientAnswer::defer;

struct Recipient {
    const char *address;
    // Defaults to false so that a row can give the address alone; true says the MTA itself already
    // turned the recipient down.
    bool refused_by_mta = false;
};

// The calls of a whole message whose recipients the plug-in saw are
// `seen`, with `user_call` ("bmiSetMessageUser alice"), when there is
// one, right before bmiEndBody.
std::vector<std::string> calls_with(const std::vector<std::string> &seen, const std::string &user_call)
{
    // These three calls are fixed because the tests that use this helper build their check with
    // this same client address and sender.
    std::vector<std::string> calls = {"bmiInitMessage", "bmiProcessConnection 192.0.2.7",
                                      "bmiProcessFROM sender@example.org"};
    for (const std::string &address : seen)
        calls.push_back("bmiAccumulateTO " + address);
    // The doubled backslashes expect the recorder's printable form: the tests pass a real CR LF,
    // and the record shows it as the four characters \r\n. bmiEndTO closes the recipients before
    // the first header.
    for (const char *call :
         {"bmiEndTO", "bmiAccumulateHeaders Subject: x\\r\\n", "bmiEndHeaders", "bmiAccumulateBody body\\r\\n"})
        calls.push_back(call);
    // Only a wholly empty string means no call. A user with an empty name arrives as
    // "bmiSetMessageUser " with its trailing space, so that call is still expected.
    if (!user_call.empty())
        calls.push_back(user_call);
    for (const char *call : {"bmiEndBody", "bmiEndMessage", "bmiFreeMessage"})
        calls.push_back(call);
    return calls;
}

TEST(TransactionUser, TheFirstRecipientLetThroughNamesTheUserAndOthersAreDeferredOnlyUnderTheOption)
{
    struct Case {
        const char *name;
        BmiError map_answer; // BMI_E_NOT_SUPPORTED: the options file maps no recipients
        bool defer_other_users;
        std::vector<Recipient> recipients;
        // One answer for each recipient, in the order they are added.
        std::vector<RecipientAnswer> want_answers;
        std::vector<std::string> want_seen; // the recipients the plug-in was given
        // nullopt and "" differ: nullopt expects no bmiSetMessageUser at all, while "" expects the
        // call with an empty name.
        std::optional<std::string> want_user;
    };
    // In the third row a@ sets the user to alice, b@ (bob) is deferred, a2@ (alice) goes on and c@
    // (carol) is deferred, so the plug-in sees only a@ and a2@. A deferred recipient is missing
    // from want_seen, but one the MTA refused is still listed there.
    const std::vector<Case> cases = {
        {"without the mapping nothing is deferred and the message has no user",
         BMI_E_NOT_SUPPORTED,
         true,
         {{"a@example.org"}, {"b@example.org"}},
         {go_on, go_on},
         {"a@example.org", "b@example.org"},
         std::nullopt},
        {"recipients of the same user all go on",
         BMI_OK,
         true,
         {{"a@example.org"}, {"a2@example.org"}},
         {go_on, go_on},
         {"a@example.org", "a2@example.org"},
         "alice"},
        {"each recipient of another user is deferred, the first user's go on",
         BMI_OK,
         true,
         {{"a@example.org"}, {"b@example.org"}, {"a2@example.org"}, {"c@example.org"}},
         {go_on, defer, go_on, defer},
         {"a@example.org", "a2@example.org"},
         "alice"},
        {"a recipient the MTA refused names no user and is not deferred",
         BMI_OK,
         true,
         {{"b@example.org", true}, {"a@example.org"}, {"b@example.org"}},
         {go_on, go_on, defer},
         {"b@example.org", "a@example.org"},
         "alice"},
        {"no user (USERNAME empty) is a user of its own",
         BMI_OK,
         true,
         {{"nobody@example.org"}, {"a@example.org"}, {"other@example.org"}},
         {go_on, defer, go_on},
         {"nobody@example.org", "other@example.org"},
         ""},
        {"without the option every recipient goes on, and the first one's user judges them all",
         BMI_OK,
         false,
         {{"b@example.org"}, {"a@example.org"}, {"c@example.org"}},
         {go_on, go_on, go_on},
         {"b@example.org", "a@example.org", "c@example.org"},
         "bob"},
        {"a mapping that fails in another way counts as none",
         BMI_E_NO_MEMORY,
         true,
         {{"a@example.org"}, {"b@example.org"}},
         {go_on, go_on},
         {"a@example.org", "b@example.org"},
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPlugin plugin;
        plugin.map_answer = c.map_answer;
        // nobody@ and other@ have no entry, which gives them the empty user. That is why, in the
        // row that starts with nobody@, a@ (alice) is deferred and other@ goes on.
        plugin.user_of = {{"a@example.org", "alice"},
                          {"a2@example.org", "alice"},
                          {"b@example.org", "bob"},
                          {"c@example.org", "carol"}};
        std::vector<RecipientAnswer> answers;
        std::optional<std::string> user;
        {
            // The inner block ends the check before calls and messages_out are read, so whatever
            // its destructor releases is counted too.
            MessageCheck check(RecordingPlugin::table_with_users(), nullptr, "192.0.2.7", "sender@example.org");
            for (const Recipient &r : c.recipients)
                answers.push_back(
                    check.add_recipient(r.address, RecipientRules{c.defer_other_users, r.refused_by_mta}));
            check.add_header("Subject: x\r\n");
            check.end_headers();
            check.add_body("body\r\n");
            // Read before finish(), so the user must already be settled by the recipients, ahead
            // of the bmiSetMessageUser call.
            user = check.user();
            EXPECT_TRUE(check.finish().checked);
        }
        EXPECT_EQ(answers, c.want_answers);
        EXPECT_EQ(user, c.want_user);
        EXPECT_EQ(plugin.calls, calls_with(c.want_seen, c.want_user ? "bmiSetMessageUser " + *c.want_user : ""));
        EXPECT_EQ(plugin.messages_out, 0);
    }
}

TEST(TransactionUser, WithoutTheOptionOnlyTheFirstRecipientIsMapped)
{
    RecordingPlugin plugin;
    plugin.user_of = {{"a@example.org", "alice"}, {"b@example.org", "bob"}};
    {
        MessageCheck check(RecordingPlugin::table_with_users(), nullptr, "192.0.2.7", "sender@example.org");
        // The rules are the option first, then the MTA's refusal: off and refused here.
        check.add_recipient("b@example.org", RecipientRules{false, true}); // refused: not asked
        check.add_recipient("a@example.org");
        check.add_recipient("b@example.org");
    }
    // The exact list also rules out a second lookup: b@ is absent both as the refused recipient
    // and as the later one, whose user could not change the outcome without the option.
    EXPECT_EQ(plugin.mapped, std::vector<std::string>{"a@example.org"});
}

TEST(TransactionUser, APluginWithoutTheCallsIsNeverAskedAndNothingIsDeferred)
{
    RecordingPlugin plugin;
    std::vector<RecipientAnswer> answers;
    {
        MessageCheck check(RecordingPlugin::table_with_tell(), nullptr, "192.0.2.7", "sender@example.org");
        // The option is on for both recipients, so only the table's lack of the mapping calls
        // keeps the second from being deferred.
        for (const char *address : {"a@example.org", "b@example.org"})
            answers.push_back(check.add_recipient(address, RecipientRules{true, false}));
        EXPECT_EQ(check.user(), std::nullopt);
        check.add_header("Subject: x\r\n");
        check.end_headers();
        check.add_body("body\r\n");
        EXPECT_TRUE(check.finish().checked);
    }
    EXPECT_EQ(answers, (std::vector<RecipientAnswer>{go_on, go_on}));
    EXPECT_EQ(plugin.calls, calls_with({"a@example.org", "b@example.org"}, ""));
    EXPECT_FALSE(bmimilter::maps_recipients(RecordingPlugin::table_with_tell(), nullptr));
}

TEST(TransactionUser, AUserThePluginRefusesFailsTheMessageBeforeBmiEndBody)
{
    RecordingPlugin plugin;
    plugin.user_of = {{"a@example.org", "alice"}};
    // The failure is set before the check runs; the mapping itself still succeeds, so alice is
    // found and only handing her over fails.
    plugin.fail("bmiSetMessageUser", BMI_E_BAD_ARGUMENT);
    CheckResult got;
    {
        MessageCheck check(RecordingPlugin::table_with_users(), nullptr, "192.0.2.7", "sender@example.org");
        check.add_recipient("a@example.org");
        // finish() comes straight after the recipient, with no header or body, so the expected
        // calls go from bmiAccumulateTO directly to bmiSetMessageUser.
        got = check.finish();
    }
    EXPECT_FALSE(got.checked);
    EXPECT_EQ(got.failure, "bmiSetMessageUser failed with code 22: it broke");
    // After the failed call neither bmiEndBody nor bmiEndMessage may follow, yet bmiFreeMessage
    // must, or the message would leak.
    EXPECT_EQ(plugin.calls, (std::vector<std::string>{
                                "bmiInitMessage", "bmiProcessConnection 192.0.2.7", "bmiProcessFROM sender@example.org",
                                "bmiAccumulateTO a@example.org", "bmiSetMessageUser alice", "bmiFreeMessage"}));
    EXPECT_EQ(plugin.strings_out, 0);
}

TEST(TransactionUser, ALongUserComesBackWhole)
{
    RecordingPlugin plugin;
    // Parentheses are needed for 257 copies of the letter; braces would select the
    // initializer-list constructor instead.
    const std::string longest(257, 'u'); // the longest name a User line takes
    plugin.user_of = {{"a@example.org", longest}};
    // A name cut short at any length compares unequal, so a buffer too small for 257 characters
    // and its terminator shows up here.
    EXPECT_EQ(bmimilter::mapped_user(RecordingPlugin::table_with_users(), nullptr, "a@example.org"), longest);
}

TEST(TransactionUser, TheOptionWithoutTheMappingIsNotedAtStart)
{
    RecordingPlugin plugin;
    const hostkit::PluginCalls &calls = RecordingPlugin::table_with_users();
    plugin.map_answer = BMI_E_NOT_SUPPORTED;
    // The note needs both conditions: the option on and a table whose mapping answers
    // BMI_E_NOT_SUPPORTED. Each of the next two checks removes one of them and expects an empty
    // note.
    EXPECT_EQ(bmimilter::idle_deferral_note(true, calls, nullptr),
              "--defer-other-users defers no recipient: the options file maps no recipients to spamd users "
              "(USER_BY_RECIPIENT)");
    EXPECT_EQ(bmimilter::idle_deferral_note(false, calls, nullptr), "");
    // Changed between two calls on the same table, so the helper has to ask the plug-in each time
    // and not keep its first answer.
    plugin.map_answer = BMI_OK;
    EXPECT_EQ(bmimilter::idle_deferral_note(true, calls, nullptr), "");
}

} // namespace
