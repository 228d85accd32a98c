// message_check.cpp - the calling order of a host, with every result
// checked.
#include "message_check.h"

#include "settings.h"

#include <algorithm>
#include <chrono>

namespace bmicheck {

// The outcome starts as `failed` and turns to ham or spam only when `read_verdicts` gets to its
// end. Verdicts are read only after a hand-over without a failed call.
MessageOutcome MessageChecker::check(std::string name, const WireMessage &wire) const
{
    MessageOutcome outcome;
    outcome.name = std::move(name);
    outcome.reached_plugin = true;
    auto started = std::chrono::steady_clock::now();
    {
        // The inner block ends this object's life before the clock is read again, so the freeing
        // of the message counts in the latency.
        hostkit::MessageCalls message(calls_, system_);
        hostkit::hand_over(message, envelope_, {wire.header(), wire.body()});
        if (!message.failed())
            read_verdicts(message, outcome);
        // Taken after `read_verdicts`, so that a call failing there is reported too, and while
        // `message` still exists.
        outcome.failure = message.failure();
    }
    outcome.latency = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    return outcome;
}

void MessageChecker::read_verdicts(hostkit::MessageCalls &calls, MessageOutcome &outcome) const
{
    // A plug-in of this interface may give several verdicts; the walk is
    // bounded so a faulty one that links a verdict to itself cannot hang
    // the tool.
    for (hostkit::VerdictRead &read : hostkit::read_verdicts(calls, calls_, {kMaxVerdicts, true, kMaxRecipients})) {
        VerdictReport report{std::move(read)};
        report.spam = mtacli::verdict_is_spam(report.line, field_prefix_); // the plug-in's own rule
        outcome.verdicts.push_back(std::move(report));
    }
    outcome.shows_users =
        outcome.verdicts.size() > 1 || (outcome.verdicts.size() == 1 && outcome.verdicts.front().user && username_ &&
                                        *outcome.verdicts.front().user != *username_);
    if (calls.failed())
        return;
    if (outcome.verdicts.empty()) {
        outcome.problem = "the plug-in gave no verdict";
        return;
    }
    bool spam =
        std::any_of(outcome.verdicts.begin(), outcome.verdicts.end(), [](const VerdictReport &v) { return v.spam; });
    outcome.outcome = spam ? Outcome::spam : Outcome::ham;
}

MessageOutcome MessageChecker::check_job(const MessageJob &job) const
{
    LoadedMessage loaded = load_message(job);
    if (!loaded.problem.empty()) {
        MessageOutcome outcome;
        outcome.name = job.name;
        outcome.problem = std::move(loaded.problem);
        return outcome;
    }
    WireMessage wire = to_wire(loaded.raw, job.from_mbox);
    // Must come after `to_wire`, because `loaded.raw` may be a view of `loaded.owned`. It frees
    // the raw copy before the plug-in runs.
    loaded = {}; // the wire copy is all that is needed now
    return check(job.name, wire);
}

} // namespace bmicheck
