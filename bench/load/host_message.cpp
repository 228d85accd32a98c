// host_message.cpp - the calling order, with each result checked.
#include "host_message.h"

namespace load {
namespace {

// Bounds the verdict walk: a seventeenth verdict is left unread, and stopping there is not a
// failure.
constexpr int kMostVerdicts = 16;
constexpr int kMostRecipients = 16;

// The outcome is read for its cost alone, so the values are dropped. Only calls that return a
// status go through `message.note`, and a failure there ends the walk and reaches the caller
// through `handed.failure()`.
void read_outcome(const hostkit::PluginCalls &calls, hostkit::MessageCalls &message)
{
    BmiMessage *handle = message.message();
    const BmiVerdict *verdict = nullptr;
    if (!message.note("bmiAccessFirstVerdict", calls.bmiAccessFirstVerdict(handle, &verdict)))
        return;
    for (int n = 0; verdict != nullptr && n < kMostVerdicts; n++) {
        calls.bmiVerdictAccessDestination(verdict);
        calls.bmiVerdictDestinationIsDefault(verdict);
        const BmiRecipient *recipient = calls.bmiVerdictAccessFirstRecipient(verdict);
        for (int r = 0; recipient != nullptr && r < kMostRecipients; r++) {
            calls.bmiRecipientAccessAddress(recipient);
            recipient = calls.bmiVerdictAccessNextRecipient(verdict, recipient);
        }
        // Declared inside the loop so that each verdict's string is released before the next one
        // is made.
        hostkit::PluginString line = hostkit::plugin_string(calls);
        // `verdict` is both the position to go on from and where the next one is stored; null ends
        // the loop.
        if (!message.note("bmiCreateStrFromVerdict", calls.bmiCreateStrFromVerdict(verdict, bmi::out(line))) ||
            !message.note("bmiAccessNextVerdict", calls.bmiAccessNextVerdict(handle, verdict, &verdict)))
            return;
    }
}

} // namespace

// With 1000 bytes, the header and empty line take 161, eleven lines of 73 make 964, and 36 'x'
// fill the rest. Below 161 the body stays empty.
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
    // The comparison comes first because the sizes are unsigned: a `bytes` below `used` would wrap
    // to a huge count.
    message.body.append(bytes > used + message.body.size() ? bytes - used - message.body.size() : 0, 'x');
    return message;
}

void hand_over(hostkit::MessageCalls &handed, const HostMessage &message)
{
    // Built once, on the first call, and only read afterwards, so the host threads can share it.
    static const hostkit::Envelope envelope{"127.0.0.1", "load@example.invalid", {"recipient@example.invalid"}};
    hostkit::hand_over(handed, envelope, {message.header, message.body, 0, kBodyPiece});
}

hostkit::CallFailure run_message(const hostkit::PluginCalls &calls, BmiSystem *system, const HostMessage &message)
{
    hostkit::MessageCalls handed(calls, system);
    hand_over(handed, message);
    if (!handed.failed())
        read_outcome(calls, handed);
    return handed.failure();
}

} // namespace load
