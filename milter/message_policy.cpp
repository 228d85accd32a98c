// message_policy.cpp - skipping messages, and the action by score.
#include "message_policy.h"

namespace bmimilter {

std::string client_skip_reason(const SkipRules &rules, const char *authenticated_as, std::string_view client_address)
{
    // Authentication is tested first, so a client that matches both rules is reported by its
    // login.
    if (rules.authenticated && authenticated_as != nullptr && *authenticated_as != '\0')
        return std::string("authenticated as ") + authenticated_as;
    if (rules.networks && rules.networks->contains(client_address))
        return "client in --skip-networks";
    return {};
}

std::string size_skip_reason(const SkipRules &rules, std::uint64_t bytes)
{
    if (rules.larger_than && bytes > *rules.larger_than)
        return "larger than " + std::to_string(*rules.larger_than) + " bytes";
    return {};
}

SpamAction spam_action_for(SpamAction on_spam, std::optional<double> action_score, bool destination_is_default,
                           const std::optional<VerdictScore> &verdict)
{
    // The score decides only when there is a threshold, a verdict to compare with it, and a
    // destination other than the default.
    if (destination_is_default || !action_score || !verdict)
        return on_spam;
    // Reaching the threshold is enough: with 10, a score of 10.0 gets on_spam, while 7.5 is
    // lowered to a tag.
    return verdict->score >= *action_score ? on_spam : SpamAction::tag;
}

} // namespace bmimilter
