// counters_copy.h - a host's copy of a plug-in system's counters.
#pragma once

#include <memory>

#include "bmi_spamassassin.h"

namespace hostkit {

// The counters `copy` (the plug-in's bmiCopyCounters) takes of `system`,
// or none when there is no `copy` or it fails.  `daemon_count` is at most
// BMI_COUNTERS_MOST_DAEMONS, every row's `shown` ends in a NUL, whatever
// the plug-in wrote, and rows without a name (one the plug-in was giving
// to another daemon all through the copy) are left out.
std::unique_ptr<BmiCounters> copied_counters(decltype(&bmiCopyCounters) copy, const BmiSystem *system);

} // namespace hostkit
