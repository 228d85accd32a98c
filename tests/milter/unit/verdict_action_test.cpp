// What the milter asks of the MTA, over every combination of the plug-in's
// outcome and the two policies of the command line.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "verdict_action.h"

namespace {

using bmimilter::ErrorPolicy;
using bmimilter::MilterAction;
using bmimilter::MilterReply;
using bmimilter::SpamAction;

// Tests the policy functions as plain calls, with no MTA and no plug-in. decide_action turns an
// outcome and the two policies into a reply plus header and quarantine flags, and is run over the
// full product of its inputs. spam_action_for picks the spam action from the score, and
// judged_action_word names a finished MilterAction for the report. Only the last test chains two
// of them, passing the result of decide_action on to the word.
const SpamAction kActions[] = {SpamAction::tag, SpamAction::quarantine, SpamAction::reject, SpamAction::discard};
// Neither array follows its enum by itself: a new value is tested only once it is listed here. A
// fifth spam action would make 2 x 2 x 5 x 2 = 40 combinations, and it would also need a row of
// its own for spam.
const ErrorPolicy kPolicies[] = {ErrorPolicy::accept, ErrorPolicy::tempfail};

// Writes all four fields as text, so comparing two strings compares the whole action and a
// mismatch prints in words. A held message reads as the reply name followed by " remove add
// quarantine".
std::string shown(const MilterAction &action)
{
    return std::string(bmimilter::milter_reply_name(action.reply)) +
           (action.remove_incoming_verdicts ? " remove" : "") + (action.add_verdict_header ? " add" : "") +
           (action.quarantine ? " quarantine" : "");
}

// Each row fixes the inputs that matter for it; the test runs it under
// every value of the others, which must not change the answer.
struct Case {
    const char *name;
    bool checked;
    // true stands for mail that is not spam. The failure rows list both values, because without a
    // verdict the destination must not matter.
    std::vector<bool> destination_is_default;
    std::vector<SpamAction> on_spam;
    std::vector<ErrorPolicy> on_error;
    MilterAction want;
};

TEST(DecideAction, EveryOutcomeUnderEveryPolicyGetsItsAnswer)
{
    const std::vector<SpamAction> every_action(std::begin(kActions), std::end(kActions));
    const std::vector<ErrorPolicy> every_policy(std::begin(kPolicies), std::end(kPolicies));
    const std::vector<bool> either = {true, false};
    // {reply, remove_incoming_verdicts, add_verdict_header, quarantine}
    const Case cases[] = {
        {"not spam goes on with the header, whatever the spam action",
         true,
         {true},
         every_action,
         every_policy,
         {MilterReply::go_on, true, true, false}},
        {"spam under tag goes on with the header",
         true,
         {false},
         {SpamAction::tag},
         every_policy,
         {MilterReply::go_on, true, true, false}},
        {"spam under quarantine goes on with the header and is held",
         true,
         {false},
         {SpamAction::quarantine},
         every_policy,
         {MilterReply::go_on, true, true, true}},
        {"spam under reject is refused with no header work",
         true,
         {false},
         {SpamAction::reject},
         every_policy,
         {MilterReply::reject, false, false, false}},
        {"spam under discard is dropped with no header work",
         true,
         {false},
         {SpamAction::discard},
         every_policy,
         {MilterReply::discard, false, false, false}},
        {"a failure under accept goes on without a header, but incoming verdicts still go",
         false,
         either,
         every_action,
         {ErrorPolicy::accept},
         {MilterReply::go_on, true, false, false}},
        {"a failure under tempfail is refused for now, whatever the spam action",
         false,
         either,
         every_action,
         {ErrorPolicy::tempfail},
         {MilterReply::tempfail, false, false, false}},
    };
    // The set and the counter work together: one combination missed and another run twice would
    // still count 32, but the set would hold only 31.
    std::set<std::tuple<bool, bool, SpamAction, ErrorPolicy>> seen;
    int combinations = 0;
    for (const Case &c : cases)
        for (bool is_default : c.destination_is_default)
            for (SpamAction on_spam : c.on_spam)
                for (ErrorPolicy on_error : c.on_error) {
                    // One row can stand for up to eight runs, so the trace names the inputs of the
                    // run that failed.
                    SCOPED_TRACE(std::string(c.name) + " (default " + (is_default ? "yes" : "no") + ", on spam " +
                                 bmimilter::spam_action_name(on_spam) + ", on error " +
                                 bmimilter::error_policy_name(on_error) + ")");
                    combinations++;
                    seen.insert({c.checked, is_default, on_spam, on_error});
                    const MilterAction got = bmimilter::decide_action(c.checked, is_default, on_spam, on_error);
                    EXPECT_EQ(shown(got), shown(c.want));
                }
    // The rows cover every combination once: 2 outcomes x 2 destinations x 4 actions x 2 policies.
    EXPECT_EQ(combinations, 32);
    EXPECT_EQ(seen.size(), 32u);
}

TEST(SpamActionFor, TheSpamActionFallsOnlyOnSpamAtOrAboveTheActionScore)
{
    // The second number is the score that is compared with the action score: 7.5 here and 15.0
    // below.
    const bmimilter::VerdictScore spam_7_5{true, 7.5, 5.0, false, {}};
    const bmimilter::VerdictScore spam_15{true, 15.0, 5.0, false, {}};
    struct Case {
        const char *name;
        std::optional<double> action_score;
        bool destination_is_default;
        // nullopt is a verdict whose score could not be read; the configured action then applies
        // even though an action score is set.
        std::optional<bmimilter::VerdictScore> verdict;
        SpamAction want;
    };
    // With an action score of 15.0, a score of 7.5 is lowered to tag while exactly 15.0 keeps
    // reject, so the limit is inclusive. The last row also returns reject, which is harmless: for
    // a default destination decide_action gives the same answer under every spam action.
    const Case cases[] = {
        {"no action score: the action", std::nullopt, false, spam_7_5, SpamAction::reject},
        {"spam below the action score is tagged", 15.0, false, spam_7_5, SpamAction::tag},
        {"spam at the action score", 15.0, false, spam_15, SpamAction::reject},
        {"spam above the action score", 7.4, false, spam_7_5, SpamAction::reject},
        {"an action score of zero takes every spam", 0.0, false, spam_7_5, SpamAction::reject},
        {"a verdict without a readable score", 15.0, false, std::nullopt, SpamAction::reject},
        {"a default destination is never acted on", 0.0, true, spam_15, SpamAction::reject},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The configured action is reject in every row, so a result of tag can only come from the
        // score comparison.
        EXPECT_EQ(bmimilter::spam_action_for(SpamAction::reject, c.action_score, c.destination_is_default, c.verdict),
                  c.want);
    }
}

// The report's word: what went on says whether it was spam, as the verdict
// line does; a message acted on is named by the action.
TEST(JudgedActionWord, HamThatGoesOnIsPassedAndSpamIsNamedByWhatWasDone)
{
    struct Case {
        const char *name;
        bool destination_is_default;
        SpamAction on_spam;
        // Passed separately because the action cannot tell: under tag, ham and spam both get go_on
        // with the same flags, yet the word must be "passed" for one and "tagged" for the other.
        bool spam;
        std::string want;
    };
    const Case cases[] = {
        {"ham under --on-spam tag", true, SpamAction::tag, false, "passed"},
        {"ham under --on-spam reject", true, SpamAction::reject, false, "passed"},
        {"spam under --on-spam tag", false, SpamAction::tag, true, "tagged"},
        {"spam quarantined", false, SpamAction::quarantine, true, "quarantined"},
        {"spam rejected", false, SpamAction::reject, true, "rejected"},
        {"spam discarded", false, SpamAction::discard, true, "discarded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome is fixed as checked, so the error policy given here has no effect on the
        // action.
        const MilterAction action =
            bmimilter::decide_action(true, c.destination_is_default, c.on_spam, ErrorPolicy::accept);
        EXPECT_EQ(bmimilter::judged_action_word(action, c.spam), c.want);
    }
}

} // namespace
