// host_message.cpp - the calling order, with each result checked.
#include "host_message.h"

#include "calling_order.h"

#include <algorithm>
#include <utility>

namespace load {
namespace {

constexpr int kMostVerdicts = 16;
constexpr int kMostRecipients = 16;

// Keeps the first failing call with its text, and stops the message there.
struct Steps : hostkit::CallSteps {
    Steps(const hostkit::PluginCalls &calls, BmiMessage *message, CallFailure failure)
        : calls(calls), message(message), failure(std::move(failure))
    {
    }

    const hostkit::PluginCalls &calls;
    BmiMessage *message = nullptr;
    CallFailure failure;

    bool after(hostkit::HostCall call, BmiError code) override { return ok(hostkit::call_name(call), code); }

    bool ok(const char *call, BmiError code)
    {
        if (code == 0)
            return true;
        failure.call = call;
        failure.code = code;
        hostkit::PluginString text = hostkit::plugin_string(calls);
        if (calls.bmiCreateStrFromError(message, code, bmi::out(text)) == 0)
            failure.text = hostkit::text_of(text);
        return false;
    }
};

bool read_outcome(Steps &steps)
{
    const hostkit::PluginCalls &calls = steps.calls;
    const BmiVerdict *verdict = nullptr;
    if (!steps.ok("bmiAccessFirstVerdict", calls.bmiAccessFirstVerdict(steps.message, &verdict)))
        return false;
    for (int n = 0; verdict != nullptr && n < kMostVerdicts; n++) {
        calls.bmiVerdictAccessDestination(verdict);
        calls.bmiVerdictDestinationIsDefault(verdict);
        const BmiRecipient *recipient = calls.bmiVerdictAccessFirstRecipient(verdict);
        for (int r = 0; recipient != nullptr && r < kMostRecipients; r++) {
            calls.bmiRecipientAccessAddress(recipient);
            recipient = calls.bmiVerdictAccessNextRecipient(verdict, recipient);
        }
        hostkit::PluginString line = hostkit::plugin_string(calls);
        if (!steps.ok("bmiCreateStrFromVerdict", calls.bmiCreateStrFromVerdict(verdict, bmi::out(line))) ||
            !steps.ok("bmiAccessNextVerdict", calls.bmiAccessNextVerdict(steps.message, verdict, &verdict)))
            return false;
    }
    return true;
}

} // namespace

HostMessage make_message(std::size_t bytes)
{
    HostMessage message;
    message.header = "From: load@example.invalid\r\n"
                     "To: recipient@example.invalid\r\n"
                     "Subject: sustained load\r\n"
                     "Message-ID: <load@example.invalid>\r\n"
                     "Date: Wed, 23 Dec 2026 12:00:00 +0000\r\n";
    const std::size_t used = message.header.size() + 2; // and the empty line
    const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    while (used + message.body.size() + line.size() <= bytes)
        message.body += line;
    message.body.append(bytes > used + message.body.size() ? bytes - used - message.body.size() : 0, 'x');
    return message;
}

CallFailure run_message(const hostkit::PluginCalls &calls, BmiSystem *system, const HostMessage &message)
{
    hostkit::PluginMessage handle = hostkit::plugin_message(calls);
    Steps steps{calls, nullptr, {}};
    const BmiError made = calls.bmiInitMessage(system, bmi::out(handle));
    if (!steps.ok("bmiInitMessage", made))
        return steps.failure;
    steps.message = handle.get();
    static const hostkit::Envelope envelope{"127.0.0.1", "load@example.invalid", {"recipient@example.invalid"}};
    if (hostkit::hand_over(calls, handle.get(), envelope, {message.header, message.body, 0, kBodyPiece}, steps))
        read_outcome(steps);
    return steps.failure;
}

} // namespace load
