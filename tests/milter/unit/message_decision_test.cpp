// What bmimilter does at the end of a message, as a value: the header
// edits in their order, the quarantine, the reply and the report line,
// over the plug-in's outcomes and the policy options, without libmilter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "message_decision.h"

namespace {

using bmimilter::CheckResult;
using bmimilter::DaemonReach;
using bmimilter::ErrorPolicy;
using bmimilter::HeaderEdit;
using bmimilter::LogLevel;
using bmimilter::MessageDecision;
using bmimilter::MessageEnd;
using bmimilter::MessageNotes;
using bmimilter::MilterPolicy;
using bmimilter::MilterReply;
using bmimilter::SpamAction;

// "-Name#2" removes, "+Name: value" adds, "~Name: value" tags; one a line.
std::string shown(const std::vector<HeaderEdit> &edits)
{
    std::string text;
    for (const HeaderEdit &edit : edits) {
        // Each kind prints only the members that matter to it: a removal has no value to compare,
        // and an added field has no index.
        switch (edit.kind) {
        case HeaderEdit::Kind::remove:
            text += "-" + edit.name + "#" + std::to_string(edit.index);
            break;
        case HeaderEdit::Kind::add:
            text += "+" + edit.name + ": " + edit.value;
            break;
        case HeaderEdit::Kind::tag_subject:
            // The index is printed here too, as in "~Subject#1: [SPAM] hello", so a tag put on the
            // wrong occurrence of the field would show.
            text += "~" + edit.name + "#" + std::to_string(edit.index) + ": " + edit.value;
            break;
        }
        // One line an edit lets a single string comparison check the edits, their number and their
        // order.
        text += "\n";
    }
    return text;
}

bmimilter::ServedSystem served_system(bool rules_asked = false)
{
    // field_prefix and header_name must belong together: the first is matched at the start of the
    // verdict line, the second names the header that is removed and added. single_daemon turns up
    // in the report as "daemon=" after a connection and as "tried" after a failed connect.
    bmimilter::ServedSystem served;
    served.field_prefix = "Spam-Test: ";
    served.header_name = "Spam-Test";
    served.rules_asked = rules_asked;
    served.single_daemon = "127.0.0.1:783";
    return served;
}

// A message with two verdict headers and one X-Spam-Status of its own.
MessageNotes notes_with(std::optional<std::string> subject)
{
    // sender, recipients and message_id are repeated in kWho, and the two header counts decide
    // which removals are expected. A change here has to be carried over to those strings.
    MessageNotes notes;
    notes.sender = "a@example.org";
    notes.recipients = 2;
    // Gives the removals of Spam-Test#2 and Spam-Test#1 in kRemoveVerdicts.
    notes.incoming_verdicts = 2;
    notes.incoming_spam_headers[3] = 1; // X-Spam-Status
    notes.subject = std::move(subject);
    notes.message_id = "<1@example.org>";
    return notes;
}

CheckResult checked(std::string line, bool is_default)
{
    // The cases pass true for destination_is_default with a False line and false with a True one,
    // so the flag and the text agree throughout.
    CheckResult result;
    result.checked = true;
    result.verdict_line = std::move(line);
    result.destination_is_default = is_default;
    result.reach = DaemonReach::connected;
    return result;
}

CheckResult failed(std::string failure, DaemonReach reach)
{
    // checked and verdict_line keep their defaults, so the decision has only the failure text and
    // the reach to work from.
    CheckResult result;
    result.failure = std::move(failure);
    result.reach = reach;
    return result;
}

// The parts of the command line's policy that the decision reads.
MilterPolicy policy_of(SpamAction on_spam, ErrorPolicy on_error, std::optional<double> action_score, bool spam_headers,
                       std::string subject_tag)
{
    // Members not set here keep MilterPolicy's defaults. Without an action_score the spam action
    // applies whatever the spam's score, and an empty subject_tag means that the Subject is left
    // alone.
    MilterPolicy policy;
    policy.on_spam = on_spam;
    policy.on_error = on_error;
    policy.action_score = action_score;
    policy.spam_headers = spam_headers;
    policy.subject_tag = std::move(subject_tag);
    return policy;
}

// Both lines begin with the prefix from served_system; without it the decision treats a verdict as
// a failure.
const std::string kSpam = "Spam-Test: True ; 7.5 / 5.0";
const std::string kHam = "Spam-Test: False ; 1.2 / 5.0";
// Built from the queue id and client given in MessageEnd and from the values in notes_with, as the
// start shared by the report lines.
const std::string kWho = "Q1: client=192.0.2.7 from=<a@example.org> rcpts=2 message-id=<1@example.org>";
// The highest index goes first, so that no removal can shift the number of one still to come.
const std::string kRemoveVerdicts = "-Spam-Test#2\n-Spam-Test#1\n";

// policy, subject and check are the input, and the want_ members are the expected decision, with
// want_edits written in the form shown() prints.
struct Case {
    const char *name;
    MilterPolicy policy;
    std::optional<std::string> subject; // the message's own Subject
    std::optional<CheckResult> check;   // none: skipped
    std::string want_edits;
    bool want_quarantine;
    MilterReply want_reply;
    LogLevel want_level;
    std::string want_line; // after kWho
};

// Edits come in a fixed order: old verdicts removed, SpamAssassin's old fields removed if
// spam_headers is set, the new verdict added, then SpamAssassin's fields, and the Subject last.
// When the reply is reject, discard or tempfail there are no edits, not even removals.
TEST(DecideMessage, EachOutcomeAndPolicyGivesItsEditsReplyAndReportLine)
{
    // Left at its defaults it also has spam_headers off and no Subject tag, which is why the
    // message's own X-Spam-Status survives in the cases that use it.
    MilterPolicy tag; // the defaults: --on-spam tag, --on-error accept
    MilterPolicy reject = policy_of(SpamAction::reject, ErrorPolicy::accept, std::nullopt, false, "");
    // The spam scores 7.5, below 15, so reject falls back to tagging and the reply is go_on.
    MilterPolicy reject_from_15 = policy_of(SpamAction::reject, ErrorPolicy::accept, 15.0, false, "");
    MilterPolicy discard = policy_of(SpamAction::discard, ErrorPolicy::accept, std::nullopt, false, "");
    MilterPolicy quarantine = policy_of(SpamAction::quarantine, ErrorPolicy::accept, std::nullopt, false, "");
    MilterPolicy tempfail = policy_of(SpamAction::tag, ErrorPolicy::tempfail, std::nullopt, false, "");
    MilterPolicy headers_and_tag = policy_of(SpamAction::tag, ErrorPolicy::accept, std::nullopt, true, "[SPAM]");
    // Headers and tag are switched on here so that the empty edit list can only come from the
    // rejection.
    MilterPolicy reject_with_headers = policy_of(SpamAction::reject, ErrorPolicy::accept, std::nullopt, true, "[SPAM]");
    // The level has one star for each whole point: 7.5 gives seven, and the ham's 1.2 gives one.
    // X-Spam-Flag is added for spam only.
    const std::string spam_fields = "+X-Spam-Flag: YES\n+X-Spam-Score: 7.5\n+X-Spam-Level: *******\n"
                                    "+X-Spam-Status: Yes, score=7.5 required=5.0\n";
    const std::string connect_failed = "bmiEndBody failed with code -1: Error connecting to SpamAssassin server";
    // " hello" becomes "[SPAM] hello" with a single blank, and "[spam] hello" counts as tagged
    // already because the tag is matched in any case. A checked result whose line lacks the prefix
    // is reported as failed and follows on_error, yet keeps "daemon=" because the daemon did
    // answer.
    const Case cases[] = {
        {"a skipped message loses the incoming verdicts and goes on", tag, "hello", std::nullopt, kRemoveVerdicts,
         false, MilterReply::go_on, LogLevel::info, " action=skipped: authenticated"},
        {"a skipped message under --spam-headers loses SpamAssassin's fields too", headers_and_tag, "hello",
         std::nullopt, kRemoveVerdicts + "-X-Spam-Status#1\n", false, MilterReply::go_on, LogLevel::info,
         " action=skipped: authenticated"},
        {"ham gets the verdict header, and no tag", headers_and_tag, "hello", checked(kHam, true),
         kRemoveVerdicts + "-X-Spam-Status#1\n+Spam-Test: False ; 1.2 / 5.0\n+X-Spam-Score: 1.2\n+X-Spam-Level: *\n"
                           "+X-Spam-Status: No, score=1.2 required=5.0\n",
         false, MilterReply::go_on, LogLevel::info,
         " score=1.2 required=5.0 time=84ms daemon=127.0.0.1:783 action=passed"},
        {"ham under --on-spam reject goes on with the header", reject, "hello", checked(kHam, true),
         kRemoveVerdicts + "+Spam-Test: False ; 1.2 / 5.0\n", false, MilterReply::go_on, LogLevel::info,
         " score=1.2 required=5.0 time=84ms daemon=127.0.0.1:783 action=passed"},
        {"spam is tagged: the header, SpamAssassin's fields, then the Subject", headers_and_tag, " hello",
         checked(kSpam, false),
         kRemoveVerdicts + "-X-Spam-Status#1\n+Spam-Test: True ; 7.5 / 5.0\n" + spam_fields +
             "~Subject#1: [SPAM] hello\n",
         false, MilterReply::go_on, LogLevel::info,
         " score=7.5 required=5.0 time=84ms daemon=127.0.0.1:783 action=tagged"},
        {"spam without a Subject gets one of the tag", headers_and_tag, std::nullopt, checked(kSpam, false),
         kRemoveVerdicts + "-X-Spam-Status#1\n+Spam-Test: True ; 7.5 / 5.0\n" + spam_fields + "+Subject: [SPAM]\n",
         false, MilterReply::go_on, LogLevel::info,
         " score=7.5 required=5.0 time=84ms daemon=127.0.0.1:783 action=tagged"},
        {"a Subject tagged already is left alone", headers_and_tag, "[spam] hello", checked(kSpam, false),
         kRemoveVerdicts + "-X-Spam-Status#1\n+Spam-Test: True ; 7.5 / 5.0\n" + spam_fields, false, MilterReply::go_on,
         LogLevel::info, " score=7.5 required=5.0 time=84ms daemon=127.0.0.1:783 action=tagged"},
        {"spam quarantined keeps its header and is held", quarantine, "hello", checked(kSpam, false),
         kRemoveVerdicts + "+Spam-Test: True ; 7.5 / 5.0\n", true, MilterReply::go_on, LogLevel::info,
         " score=7.5 required=5.0 time=84ms daemon=127.0.0.1:783 action=quarantined"},
        {"spam rejected makes no edit at all", reject_with_headers, "hello", checked(kSpam, false), "", false,
         MilterReply::reject, LogLevel::info, " score=7.5 required=5.0 time=84ms daemon=127.0.0.1:783 action=rejected"},
        {"spam discarded makes no edit", discard, "hello", checked(kSpam, false), "", false, MilterReply::discard,
         LogLevel::info, " score=7.5 required=5.0 time=84ms daemon=127.0.0.1:783 action=discarded"},
        {"spam under the action score is only tagged", reject_from_15, "hello", checked(kSpam, false),
         kRemoveVerdicts + "+Spam-Test: True ; 7.5 / 5.0\n", false, MilterReply::go_on, LogLevel::info,
         " score=7.5 required=5.0 time=84ms daemon=127.0.0.1:783 action=tagged"},
        {"a failure under accept goes on without a header, its incoming verdicts removed", headers_and_tag, "hello",
         failed(connect_failed, DaemonReach::connect_failed), kRemoveVerdicts + "-X-Spam-Status#1\n", false,
         MilterReply::go_on, LogLevel::warning,
         " time=84ms action=failed: " + connect_failed + "; tried 127.0.0.1:783"},
        {"a failure under tempfail makes no edit and says reply=451", tempfail, "hello",
         failed(connect_failed, DaemonReach::connect_failed), "", false, MilterReply::tempfail, LogLevel::warning,
         " time=84ms reply=451 action=failed: " + connect_failed + "; tried 127.0.0.1:783"},
        {"a verdict line without the FIELD prefix is a failure", tag, "hello",
         checked("X-Other: True ; 7.5 / 5.0", false), kRemoveVerdicts, false, MilterReply::go_on, LogLevel::warning,
         " time=84ms daemon=127.0.0.1:783 action=failed: the verdict line does not start with the FIELD prefix "
         "\"Spam-Test: \": X-Other: True ; 7.5 / 5.0"},
    };
    const bmimilter::ServedSystem served = served_system();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageNotes notes = notes_with(c.subject);
        // A case without a check stands for a skipped message, and the reason set here is the text
        // expected after "action=skipped: ".
        if (!c.check)
            notes.skip_reason = "authenticated";
        // The 84 ms are passed in each case, but the report of a skipped message leaves the time
        // out.
        const MessageEnd end{"Q1", "192.0.2.7", c.check, 84};
        const MessageDecision got = bmimilter::decide_message(notes, served, c.policy, end);
        EXPECT_EQ(shown(got.edits), c.want_edits);
        EXPECT_EQ(got.quarantine, c.want_quarantine);
        // Compares the names' text, not the pointers, and on a mismatch prints words instead of
        // enum numbers.
        EXPECT_STREQ(bmimilter::milter_reply_name(got.reply), bmimilter::milter_reply_name(c.want_reply));
        EXPECT_EQ(got.level, c.want_level);
        EXPECT_EQ(got.report_line, kWho + c.want_line);
    }
}

// With USE_CHECK=0 the verdict lists the rules: SpamAssassin's status
// field names them and the report counts them.
TEST(DecideMessage, RulesAskedForGoIntoTheStatusFieldAndTheReport)
{
    const MilterPolicy policy = policy_of(SpamAction::tag, ErrorPolicy::accept, std::nullopt, true, "");
    // The rules arrive as RULE_B,RULE_A. The verdict header keeps that order, while X-Spam-Status
    // lists them sorted as RULE_A,RULE_B.
    const MessageEnd end{"Q1", "192.0.2.7", checked("Spam-Test: True ; 7.5 / 5.0 ; RULE_B,RULE_A", false), 84};
    MessageNotes notes = notes_with("hello");
    // With no incoming headers counted there is nothing to remove, and the expected text holds
    // additions only.
    notes.incoming_verdicts = 0;
    notes.incoming_spam_headers = {};
    const MessageDecision got = bmimilter::decide_message(notes, served_system(true), policy, end);
    EXPECT_EQ(shown(got.edits), "+Spam-Test: True ; 7.5 / 5.0 ; RULE_B,RULE_A\n" + std::string("+X-Spam-Flag: YES\n") +
                                    "+X-Spam-Score: 7.5\n+X-Spam-Level: *******\n"
                                    "+X-Spam-Status: Yes, score=7.5 required=5.0 tests=RULE_A,RULE_B\n");
    // "rules=2" appears because served_system(true) says rules were asked for; the table above
    // passes false and expects no such field.
    EXPECT_EQ(got.report_line, kWho + " score=7.5 required=5.0 rules=2 time=84ms daemon=127.0.0.1:783 action=tagged");
}

// The figures' words for each end of a message agree with the report's.
TEST(MessageDecision, TheOutcomeForTheFiguresIsTheReportsActionInFixedWords)
{
    using bmimilter::MessageAction;
    using bmimilter::MessageOutcome;
    using bmimilter::OutcomeReason;
    struct Case {
        const char *name;
        std::optional<CheckResult> check; // none: skipped
        std::string skip_reason;
        SpamAction on_spam;
        ErrorPolicy on_error;
        MessageOutcome want;
    };
    const std::string spam = "Spam-Test: True ; 7.5 / 5.0";
    const std::string ham = "Spam-Test: False ; 0.5 / 5.0";
    // The two skipped cases differ only in the text of skip_reason, so its wording selects size or
    // authenticated, and rewording a reason can change the outcome. The failed cases pair
    // connect_failed, connected and none with connect, exchange and plugin. An outcome given
    // without a reason has the default one.
    const Case cases[] = {
        {"not spam", checked(ham, true), "", SpamAction::reject, ErrorPolicy::accept, {MessageAction::passed}},
        {"spam, tagged", checked(spam, false), "", SpamAction::tag, ErrorPolicy::accept, {MessageAction::tagged}},
        {"spam, quarantined",
         checked(spam, false),
         "",
         SpamAction::quarantine,
         ErrorPolicy::accept,
         {MessageAction::quarantined}},
        {"spam, rejected",
         checked(spam, false),
         "",
         SpamAction::reject,
         ErrorPolicy::accept,
         {MessageAction::rejected}},
        {"spam, discarded",
         checked(spam, false),
         "",
         SpamAction::discard,
         ErrorPolicy::accept,
         {MessageAction::discarded}},
        {"skipped for its size",
         std::nullopt,
         "larger than 10 bytes",
         SpamAction::tag,
         ErrorPolicy::accept,
         {MessageAction::skipped, OutcomeReason::size}},
        {"skipped for its client",
         std::nullopt,
         "authenticated as alice",
         SpamAction::tag,
         ErrorPolicy::accept,
         {MessageAction::skipped, OutcomeReason::authenticated}},
        {"no daemon took the connect",
         failed("bmiEndBody failed", DaemonReach::connect_failed),
         "",
         SpamAction::tag,
         ErrorPolicy::tempfail,
         {MessageAction::failed, OutcomeReason::connect}},
        {"the answer failed",
         failed("bmiEndMessage failed", DaemonReach::connected),
         "",
         SpamAction::tag,
         ErrorPolicy::accept,
         {MessageAction::failed, OutcomeReason::exchange}},
        {"the plug-in failed before any connect",
         failed("bmiInitMessage failed", DaemonReach::none),
         "",
         SpamAction::tag,
         ErrorPolicy::accept,
         {MessageAction::failed, OutcomeReason::plugin}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageNotes notes = notes_with("hello");
        // Empty for the cases that carry a check, so those are judged by their result and not as
        // skipped.
        notes.skip_reason = c.skip_reason;
        const MessageDecision got =
            bmimilter::decide_message(notes, served_system(), policy_of(c.on_spam, c.on_error, std::nullopt, false, ""),
                                      MessageEnd{"Q1", "192.0.2.7", c.check, 84});
        // EXPECT_TRUE knows nothing of the two outcomes it compares, so the labels of the one
        // received are added to the message.
        EXPECT_TRUE(got.outcome == c.want)
            << bmimilter::action_label(got.outcome.action) << " " << bmimilter::reason_label(got.outcome.reason);
        // Ties the report to the outcome: the action's label must follow "action=" directly. Only
        // the word itself is compared, because failed and skipped lines go on with a reason.
        EXPECT_NE(got.report_line.find("action=" + std::string(bmimilter::action_label(c.want.action))),
                  std::string::npos)
            << got.report_line;
    }
}

} // namespace
