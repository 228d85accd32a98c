// allocation_census.h - which of the plug-in's calls allocate, for one
// message in the host's calling order.
//
// The same message as load::run_message sends (bmiInitMessage to
// bmiFreeMessage, the verdict walk and a copy of the verdict line), with
// this thread's allocation count read around every call.  Calls that
// allocate nothing are left out.  Run it after a warm-up, so one-time
// work (the first message's lazy set-up) is not counted.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host_message.h"

namespace compare {

// Call name and allocations, in calling order; empty when the message
// failed.
std::vector<std::pair<std::string, long>> allocations_by_call(const hostkit::PluginCalls &calls, BmiSystem *system,
                                                              const load::HostMessage &message);

} // namespace compare
