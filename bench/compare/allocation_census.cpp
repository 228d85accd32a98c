// allocation_census.cpp - the calling order with a counter read around
// each call.
#include "allocation_census.h"

#include "alloc_counter.h"
#include "calling_order.h"

namespace compare {
namespace {

using Tally = std::vector<std::pair<std::string, long>>;

void note(Tally *tally, const char *call, std::uint64_t before)
{
    const long made = static_cast<long>(thread_allocations() - before);
    if (made != 0)
        tally->emplace_back(call, made);
}

struct CountingSteps : hostkit::CallSteps {
    explicit CountingSteps(Tally *tally) : tally(tally) {}
    Tally *tally;
    std::uint64_t count_before = 0;
    void before_call() { count_before = thread_allocations(); }
    void before(hostkit::HostCall) override { before_call(); }
    bool after(hostkit::HostCall call, BmiError code) override
    {
        note(tally, hostkit::call_name(call), count_before);
        return code == 0;
    }
};

} // namespace

Tally allocations_by_call(const hostkit::PluginCalls &calls, BmiSystem *system, const load::HostMessage &message)
{
    Tally tally;
    CountingSteps steps(&tally);
    BmiMessage *handle = nullptr;
    steps.before_call();
    const BmiError made = calls.bmiInitMessage(system, &handle);
    note(&tally, "bmiInitMessage", steps.count_before);
    if (made != 0)
        return {};
    static const hostkit::Envelope envelope{"127.0.0.1", "load@example.invalid", {"recipient@example.invalid"}};
    bool ok = hostkit::hand_over(calls, handle, envelope, {message.header, message.body, 0, load::kBodyPiece}, steps);
    const BmiVerdict *verdict = nullptr;
    if (ok) {
        steps.before_call();
        ok = calls.bmiAccessFirstVerdict(handle, &verdict) == 0 && verdict != nullptr;
        note(&tally, "bmiAccessFirstVerdict", steps.count_before);
    }
    if (ok) {
        char *line = nullptr;
        steps.before_call();
        ok = calls.bmiCreateStrFromVerdict(verdict, &line) == 0;
        note(&tally, "bmiCreateStrFromVerdict", steps.count_before);
        calls.bmiFreeStr(line);
    }
    steps.before_call();
    calls.bmiFreeMessage(handle);
    note(&tally, "bmiFreeMessage", steps.count_before);
    return ok ? tally : Tally{};
}

} // namespace compare
