// allocation_census.cpp - the calling order with a counter read around
// each call.
#include "allocation_census.h"

#include "alloc_counter.h"

namespace compare {
namespace {

using Tally = std::vector<std::pair<std::string, long>>;

// Attributes heap allocations to single plug-in calls by reading the thread's counter on both
// sides of each one. The watcher does this for the calls made through MessageCalls; the two
// verdict calls are made directly and are bracketed by hand with the same watcher. Everything has
// to run on one thread, because the counter is per thread.
void note(Tally *tally, const char *call, std::uint64_t before)
{
    const long made = static_cast<long>(thread_allocations() - before);
    if (made != 0)
        tally->emplace_back(call, made);
}

// Counts the allocations of each call the calling order makes.
struct CountingWatcher : hostkit::CallWatcher {
    explicit CountingWatcher(Tally *tally) : tally(tally) {}
    Tally *tally;
    // Holds one reading, which every start() overwrites, so brackets must follow one another and
    // cannot nest.
    std::uint64_t count_before = 0;
    void start() { count_before = thread_allocations(); }
    void before(hostkit::HostCall) override { start(); }
    void after(hostkit::HostCall call, BmiError) override { note(tally, hostkit::call_name(call), count_before); }
};

} // namespace

Tally allocations_by_call(const hostkit::PluginCalls &calls, BmiSystem *system, const load::HostMessage &message)
{
    Tally tally;
    CountingWatcher watcher(&tally);
    bool ok = false;
    {
        // Has to be destroyed before the tally is returned, since its last call is made on
        // destruction and still appends an entry.
        hostkit::MessageCalls handed(calls, system, hostkit::AfterFailure::stop, &watcher);
        load::hand_over(handed, message);
        ok = !handed.failed();
        const BmiVerdict *verdict = nullptr;
        if (ok) {
            watcher.start();
            ok = calls.bmiAccessFirstVerdict(handed.message(), &verdict) == 0 && verdict != nullptr;
            note(&tally, "bmiAccessFirstVerdict", watcher.count_before);
        }
        if (ok) {
            char *line = nullptr;
            watcher.start();
            ok = calls.bmiCreateStrFromVerdict(verdict, &line) == 0;
            note(&tally, "bmiCreateStrFromVerdict", watcher.count_before);
            calls.bmiFreeStr(line);
        }
    } // bmiFreeMessage, counted by the watcher
    return ok ? tally : Tally{};
}

} // namespace compare
