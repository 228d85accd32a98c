// verdict_action.cpp - the milter's answer for one message.
#include "verdict_action.h"

namespace bmimilter {

// Turns the plug-in's result and the command line's policies into one MilterAction, and gives the
// words for replies and outcomes. The functions share no state: spam_action_for yields the kind of
// SpamAction that decide_action takes, and judged_action_word reads a finished action.
const char *milter_reply_name(MilterReply reply)
{
    switch (reply) {
    case MilterReply::go_on:
        return "go_on";
    case MilterReply::reject:
        return "reject";
    case MilterReply::discard:
        return "discard";
    case MilterReply::tempfail:
        return "tempfail";
    }
    return "?";
}

MilterAction decide_action(bool checked, bool destination_is_default, SpamAction on_spam, ErrorPolicy on_error)
{
    MilterAction action;
    if (!checked) {
        action.reply = on_error == ErrorPolicy::tempfail ? MilterReply::tempfail : MilterReply::go_on;
    } else if (destination_is_default || on_spam == SpamAction::tag || on_spam == SpamAction::quarantine) {
        action.add_verdict_header = true;
        // The default destination enters this branch whatever on_spam says, so it is ruled out
        // again here.
        action.quarantine = !destination_is_default && on_spam == SpamAction::quarantine;
    } else {
        action.reply = on_spam == SpamAction::reject ? MilterReply::reject : MilterReply::discard;
    }
    // Set last, from the reply settled above: an unchecked message that goes on loses incoming
    // verdicts too, though it gets none of ours.
    action.remove_incoming_verdicts = action.reply == MilterReply::go_on;
    return action;
}

SpamAction spam_action_for(SpamAction on_spam, std::optional<double> action_score, bool destination_is_default,
                           const std::optional<VerdictScore> &verdict)
{
    if (destination_is_default || !action_score || !verdict)
        return on_spam;
    // The bound is inclusive: with an action score of 10, a score of 10 keeps on_spam while 7.5 is
    // tagged.
    return verdict->score >= *action_score ? on_spam : SpamAction::tag;
}

const char *judged_action_word(const MilterAction &action, bool spam)
{
    switch (action.reply) {
    case MilterReply::reject:
        return "rejected";
    case MilterReply::discard:
        return "discarded";
    case MilterReply::tempfail:
    case MilterReply::go_on:
        break;
    }
    // A quarantined message also has the reply go_on, so this comes before the tagged or passed
    // choice.
    if (action.quarantine)
        return "quarantined";
    return spam ? "tagged" : "passed";
}

} // namespace bmimilter
