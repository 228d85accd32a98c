// Which messages are skipped, why the log says they were, and the
// --on-spam action by score.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "message_policy.h"

namespace {

using bmimilter::SkipRules;
using bmimilter::SpamAction;
using bmimilter::VerdictScore;

// Checks three separate decisions: whether the client exempts a message, whether its size does,
// and which action its verdict leads to. The two skip functions return the reason as text, and an
// empty text means the message is not skipped. The rule set built here turns on all skip rules for
// the first two tests, while a default SkipRules has every one off. The last test compares a
// verdict's score with an optional action score.
SkipRules all_rules()
{
    std::string error;
    SkipRules rules;
    rules.authenticated = true;
    rules.networks = bmimilter::ClientNetworks::parse("10.0.0.0/8,2001:db8::/32", &error);
    rules.larger_than = 1000;
    return rules;
}

TEST(MessagePolicy, AClientIsSkippedWhenItAuthenticatedOrLiesInTheNetworks)
{
    struct Case {
        const char *name;
        SkipRules rules;
        // Null and the empty text both mean that the client did not authenticate; the cases use
        // either.
        const char *authenticated_as;
        const char *client;
        std::string want;
    };
    // Authentication is looked at before the networks, so a client that meets both rules is logged
    // as "authenticated as alice". With default rules neither applies, even to alice at 10.1.2.3.
    const Case cases[] = {
        {"an authenticated client", all_rules(), "alice", "203.0.113.9", "authenticated as alice"},
        {"an authenticated client inside the networks", all_rules(), "alice", "10.1.2.3", "authenticated as alice"},
        {"a client inside the networks", all_rules(), nullptr, "10.1.2.3", "client in --skip-networks"},
        {"an IPv6 client inside the networks", all_rules(), "", "2001:db8::25", "client in --skip-networks"},
        {"an empty {auth_authen} is no authentication", all_rules(), "", "203.0.113.9", ""},
        {"neither", all_rules(), nullptr, "203.0.113.9", ""},
        {"authenticated, without --skip-authenticated", SkipRules{}, "alice", "10.1.2.3", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bmimilter::client_skip_reason(c.rules, c.authenticated_as, c.client), c.want);
    }
}

TEST(MessagePolicy, AMessageIsSkippedOnlyWhenLargerThanTheBound)
{
    EXPECT_EQ(bmimilter::size_skip_reason(all_rules(), 999), "");
    // The bound itself is still allowed: 1000 bytes are checked and 1001 are skipped.
    EXPECT_EQ(bmimilter::size_skip_reason(all_rules(), 1000), "");
    EXPECT_EQ(bmimilter::size_skip_reason(all_rules(), 1001), "larger than 1000 bytes");
    // Without a bound even the largest possible size is not skipped.
    EXPECT_EQ(bmimilter::size_skip_reason(SkipRules{}, UINT64_MAX), "");
}

TEST(MessagePolicy, TheSpamActionFallsOnlyOnSpamAtOrAboveTheActionScore)
{
    const VerdictScore spam_7_5{true, 7.5, 5.0, false, {}};
    const VerdictScore spam_15{true, 15.0, 5.0, false, {}};
    struct Case {
        const char *name;
        // Without a value, no score comparison softens the action.
        std::optional<double> action_score;
        bool destination_is_default;
        std::optional<VerdictScore> verdict;
        SpamAction want;
    };
    // The comparison includes equality: 15.0 against 15.0 rejects, whereas 7.5 against 15.0 only
    // tags. A missing verdict has no score to compare, so the configured action stands although
    // 15.0 is set.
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
        // The configured action is reject in each case, so a result of tag can come only from the
        // decision under test.
        EXPECT_EQ(bmimilter::spam_action_for(SpamAction::reject, c.action_score, c.destination_is_default, c.verdict),
                  c.want);
    }
}

} // namespace
