// daemon_figures.h - the plug-in's counters per daemon, as bmicheck --check
// prints them after its probes: what each daemon of the pool did with the
// probes' requests, the connects that failed and why, failovers and marks,
// the mean latency, and with TLS the handshakes and the days left on the
// daemon's certificate.  The same figures bmimilter --metrics serves.
#pragma once

#include <cstdint>
#include <string>

#include "bmi_spamassassin.h"
#include "plugin_loader.h"

namespace bmicheck {

// The lines for `counters` at `now` (seconds since the epoch), each ending
// in a line feed; daemon names are made safe for a terminal.
std::string format_daemon_figures(const BmiCounters &counters, int64_t now);

// Copies the counters out of `system` and prints them; a plug-in without
// bmiCopyCounters gets a line saying so.
void report_daemon_figures(const hostkit::PluginCalls &calls, const BmiSystem *system);

} // namespace bmicheck
