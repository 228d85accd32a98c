// verdict_reading.cpp - the walk over a message's verdicts.
#include "verdict_reading.h"

namespace hostkit {
namespace {

// Walks a finished message's verdicts through the plug-in's calls and hands each part to a
// VerdictReader as it is read. The line comes last and closes a verdict, so Collector gathers the
// parts in one record and stores it only then. read_verdicts is the same walk run with a
// Collector.
void read_destination(const PluginCalls &calls, const BmiVerdict *verdict, std::size_t most_recipients,
                      VerdictReader &reader)
{
    reader.destination(calls.bmiVerdictAccessDestination(verdict));
    reader.is_default(static_cast<int>(calls.bmiVerdictDestinationIsDefault(verdict)));
    if (calls.bmiVerdictAccessUser != nullptr)
        reader.user(calls.bmiVerdictAccessUser(verdict));
    const BmiRecipient *recipient = calls.bmiVerdictAccessFirstRecipient(verdict);
    // The bound is tested before each address is handed over: with most_recipients 2 and three
    // recipients, the third is fetched but not reported, and with 0 none is.
    for (std::size_t n = 0; recipient != nullptr && n < most_recipients; n++) {
        reader.recipient(calls.bmiRecipientAccessAddress(recipient));
        recipient = calls.bmiVerdictAccessNextRecipient(verdict, recipient);
    }
}

// Keeps every verdict whole.
class Collector : public VerdictReader {
public:
    void destination(const char *text) override
    {
        // A null leaves the optional without a value, which keeps "none given" distinct from an
        // empty destination.
        if (text != nullptr)
            current_.destination = text;
    }
    void is_default(int answer) override { current_.is_default = answer; }
    void user(const char *name) override
    {
        if (name != nullptr)
            current_.user = name;
    }
    void recipient(const char *address) override { current_.recipients.emplace_back(address ? address : "(null)"); }
    void line(const char *text) override
    {
        current_.line = text != nullptr ? text : "";
        verdicts_.push_back(std::move(current_));
        // A moved-from optional still counts as holding a value, so without this reset a
        // destination or user could carry over into the next verdict.
        current_ = {};
    }

    std::vector<VerdictRead> taken() { return std::move(verdicts_); }

private:
    VerdictRead current_;
    std::vector<VerdictRead> verdicts_;
};

} // namespace

void walk_verdicts(MessageCalls &message, const PluginCalls &calls, const VerdictWalk &walk, VerdictReader &reader)
{
    BmiMessage *handle = message.message();
    const BmiVerdict *verdict = nullptr;
    if (!message.note("bmiAccessFirstVerdict", calls.bmiAccessFirstVerdict(handle, &verdict)))
        return;
    for (int count = 0; verdict != nullptr && count < walk.most_verdicts; count++) {
        if (walk.destinations)
            read_destination(calls, verdict, walk.most_recipients, reader);
        else
            reader.is_default(static_cast<int>(calls.bmiVerdictDestinationIsDefault(verdict)));
        PluginString line = plugin_string(calls);
        // Leaving here means line() is not called for this verdict, so Collector drops the parts
        // it had already gathered for it.
        if (!message.note("bmiCreateStrFromVerdict", calls.bmiCreateStrFromVerdict(verdict, bmi::out(line))))
            return;
        reader.line(line.get());
        const BmiVerdict *next = nullptr;
        if (!message.note("bmiAccessNextVerdict", calls.bmiAccessNextVerdict(handle, verdict, &next)))
            return;
        verdict = next;
    }
}

std::vector<VerdictRead> read_verdicts(MessageCalls &message, const PluginCalls &calls, const VerdictWalk &walk)
{
    Collector collector;
    walk_verdicts(message, calls, walk, collector);
    return collector.taken();
}

} // namespace hostkit
