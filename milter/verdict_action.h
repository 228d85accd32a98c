// verdict_action.h - what the milter asks of the MTA for a message, from
// the plug-in's result and the policies of the command line.
//
// A message that goes on loses every header field that carries the
// verdict header's name, whether it was checked or not: such a field can
// only come from outside (the sender, or a relay before us), and a
// downstream filter must never trust a verdict this server did not make.
#pragma once

#include <optional>

#include "milter_options.h"
#include "verdict_score.h"

namespace bmimilter {

enum class MilterReply {
    go_on,    // SMFIS_CONTINUE: the message is delivered (or held)
    reject,   // 550
    discard,  // accepted and dropped
    tempfail, // 451
};

// "go_on", "reject", "discard", "tempfail".
const char *milter_reply_name(MilterReply reply);

struct MilterAction {
    MilterReply reply = MilterReply::go_on;
    bool remove_incoming_verdicts = false;
    bool add_verdict_header = false;
    bool quarantine = false;
};

// `checked`: the plug-in gave a verdict; `destination_is_default`: its
// destination is the default one.
MilterAction decide_action(bool checked, bool destination_is_default, SpamAction on_spam, ErrorPolicy on_error);

// The --on-spam action for a message the plug-in judged, given its
// destination and the score read from its verdict: spam scoring under
// `action_score` is tagged; a verdict without a readable score, or no
// --action-score, leaves the action as it is.
SpamAction spam_action_for(SpamAction on_spam, std::optional<double> action_score, bool destination_is_default,
                           const std::optional<VerdictScore> &verdict);

// The report's word for what was done with a message the plug-in judged:
// "rejected", "discarded", "quarantined", "tagged" for spam that went on
// with its verdict, "passed" for a message that is not spam.
const char *judged_action_word(const MilterAction &action, bool spam);

} // namespace bmimilter
