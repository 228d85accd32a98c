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

// Walks the verdict list and fills `outcome`. An early return leaves the outcome `failed`, with
// the verdicts read so far still in the list.
void MessageChecker::read_verdicts(hostkit::MessageCalls &calls, MessageOutcome &outcome) const
{
    BmiMessage *message = calls.message();
    const BmiVerdict *verdict = nullptr;
    if (!calls.note("bmiAccessFirstVerdict", calls_.bmiAccessFirstVerdict(message, &verdict)))
        return;
    // A plug-in of this interface may give several verdicts; bound the walk
    // so a faulty one that links a verdict to itself cannot hang the tool.
    for (int count = 0; verdict != nullptr && count < kMaxVerdicts; count++) {
        VerdictReport report;
        if (const char *destination = calls_.bmiVerdictAccessDestination(verdict); destination != nullptr)
            report.destination = destination;
        report.is_default = static_cast<int>(calls_.bmiVerdictDestinationIsDefault(verdict));
        const BmiRecipient *recipient = calls_.bmiVerdictAccessFirstRecipient(verdict);
        for (std::size_t n = 0; recipient != nullptr && n < kMaxRecipients; n++) {
            const char *address = calls_.bmiRecipientAccessAddress(recipient);
            // A null address keeps its place in the list, as std::string cannot be built from a
            // null pointer.
            report.recipients.emplace_back(address != nullptr ? address : "(null)");
            recipient = calls_.bmiVerdictAccessNextRecipient(verdict, recipient);
        }
        hostkit::PluginString line = hostkit::plugin_string(calls_);
        const BmiError copied = calls_.bmiCreateStrFromVerdict(verdict, bmi::out(line));
        if (!calls.note("bmiCreateStrFromVerdict", copied))
            return;
        // `report.line` is a string of its own, so it outlives `line`, which goes at the end of
        // this pass.
        report.line = hostkit::text_of(line);
        report.spam = mtacli::verdict_is_spam(report.line, field_prefix_); // the plug-in's own rule
        outcome.verdicts.push_back(std::move(report));
        const BmiVerdict *next = nullptr;
        if (!calls.note("bmiAccessNextVerdict", calls_.bmiAccessNextVerdict(message, verdict, &next)))
            return;
        verdict = next;
    }
    // Reached when the first verdict is null although no call failed. `reached_plugin` stays true
    // here, unlike for a problem found by `check_job`.
    if (outcome.verdicts.empty()) {
        outcome.problem = "the plug-in gave no verdict";
        return;
    }
    // One spam verdict is enough: ham for one destination and spam for another makes the message
    // spam.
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
