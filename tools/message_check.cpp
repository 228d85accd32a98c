// message_check.cpp - the calling order of a host, with every result
// checked.
#include "message_check.h"

#include "settings.h"

#include <algorithm>
#include <chrono>

namespace bmicheck {
namespace {

// Notes the first call that fails, with its code and the message's text.
class FailureRecord {
public:
    FailureRecord(const hostkit::PluginCalls &calls, MessageOutcome &outcome) : calls_(calls), outcome_(outcome) {}

    // Records a failed call; true when `code` is a failure.
    bool failed(const char *call, BmiError code, BmiMessage *message)
    {
        if (code == 0)
            return false;
        outcome_.failed_call = call;
        outcome_.code = code;
        if (message != nullptr) {
            hostkit::PluginString text = hostkit::plugin_string(calls_);
            const BmiError got = calls_.bmiCreateStrFromError(message, code, bmi::out(text));
            if (got == 0)
                outcome_.error_text = hostkit::text_of(text);
        }
        return true;
    }

private:
    const hostkit::PluginCalls &calls_;
    MessageOutcome &outcome_;
};

// Stops the message at the first call that fails, and notes it.
class StopAtFirstFailure : public hostkit::CallSteps {
public:
    StopAtFirstFailure(FailureRecord &record, BmiMessage *message) : record_(record), message_(message) {}
    bool after(hostkit::HostCall call, BmiError code) override
    {
        return !record_.failed(hostkit::call_name(call), code, message_);
    }

private:
    FailureRecord &record_;
    BmiMessage *message_;
};

} // namespace

MessageOutcome MessageChecker::check(std::string name, const WireMessage &wire) const
{
    MessageOutcome outcome;
    outcome.name = std::move(name);
    outcome.reached_plugin = true;
    auto started = std::chrono::steady_clock::now();
    {
        hostkit::PluginMessage message = hostkit::plugin_message(calls_);
        FailureRecord run(calls_, outcome);
        const BmiError made = calls_.bmiInitMessage(system_, bmi::out(message));
        if (!run.failed("bmiInitMessage", made, nullptr)) {
            StopAtFirstFailure steps(run, message.get());
            if (hostkit::hand_over(calls_, message.get(), envelope_, {wire.header(), wire.body()}, steps))
                read_verdicts(message.get(), outcome);
        }
    }
    outcome.latency = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    return outcome;
}

void MessageChecker::read_verdicts(BmiMessage *message, MessageOutcome &outcome) const
{
    FailureRecord run(calls_, outcome);
    const BmiVerdict *verdict = nullptr;
    if (run.failed("bmiAccessFirstVerdict", calls_.bmiAccessFirstVerdict(message, &verdict), message))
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
            report.recipients.emplace_back(address != nullptr ? address : "(null)");
            recipient = calls_.bmiVerdictAccessNextRecipient(verdict, recipient);
        }
        hostkit::PluginString line = hostkit::plugin_string(calls_);
        const BmiError copied = calls_.bmiCreateStrFromVerdict(verdict, bmi::out(line));
        if (run.failed("bmiCreateStrFromVerdict", copied, message))
            return;
        report.line = hostkit::text_of(line);
        report.spam = mtacli::verdict_is_spam(report.line, field_prefix_); // the plug-in's own rule
        outcome.verdicts.push_back(std::move(report));
        const BmiVerdict *next = nullptr;
        if (run.failed("bmiAccessNextVerdict", calls_.bmiAccessNextVerdict(message, verdict, &next), message))
            return;
        verdict = next;
    }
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
    loaded = {}; // the wire copy is all that is needed now
    return check(job.name, wire);
}

} // namespace bmicheck
