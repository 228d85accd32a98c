// counters_copy.cpp - copying a system's counters out, every row made safe
// to read.
#include "counters_copy.h"

#include <algorithm>

namespace hostkit {

std::unique_ptr<BmiCounters> copied_counters(decltype(&bmiCopyCounters) copy, const BmiSystem *system)
{
    if (copy == nullptr)
        return nullptr;
    auto counters = std::make_unique<BmiCounters>();
    counters->size = sizeof(BmiCounters);
    if (copy(system, counters.get()) != BMI_OK)
        return nullptr;
    // A row without a name is one the plug-in was giving to another daemon
    // all through the copy: it is left out, not shown as a daemon "".
    const uint32_t rows = std::min<uint32_t>(counters->daemon_count, BMI_COUNTERS_MOST_DAEMONS);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < rows; i++) {
        BmiDaemonCounters &row = counters->daemons[i];
        row.shown[sizeof row.shown - 1] = '\0';
        if (row.shown[0] == '\0')
            continue;
        if (kept != i)
            counters->daemons[kept] = row;
        kept++;
    }
    counters->daemon_count = kept;
    return counters;
}

} // namespace hostkit
