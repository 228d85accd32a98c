// daemon_figures.cpp - a few lines per daemon.
#include "daemon_figures.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "counters_copy.h"
#include "terminal_text.h"

namespace bmicheck {
namespace {

// Turns the plug-in's counters into indented text, one line per daemon plus a TLS line where
// handshakes took place, and prints it. report_daemon_figures() obtains a copy of the counters and
// passes it with the current time to format_daemon_figures(), which reads no clock and prints
// nothing itself. Numbers go through a fixed-size line buffer, while daemon names are appended as
// strings.
std::string printed(const char *format, auto... values)
{
    // snprintf cuts longer output to 511 characters, so no single piece may need more.
    char line[512];
    std::snprintf(line, sizeof line, format, values...);
    return line;
}

// uint64_t is unsigned long on some platforms, and %llu needs exactly unsigned long long.
unsigned long long count(uint64_t figure) { return static_cast<unsigned long long>(figure); }

std::string connect_failures(const BmiDaemonCounters &row)
{
    // The total is the sum of the reasons listed below; a new reason must be added in both places.
    const uint64_t all = row.connect_refused + row.connect_timed_out + row.connect_unreachable +
                         row.connect_tls_failed + row.connect_other;
    if (all == 0)
        return "no connect failed";
    return printed("%llu connects failed (refused %llu, timed out %llu, unreachable %llu, TLS %llu, other %llu)",
                   count(all), count(row.connect_refused), count(row.connect_timed_out), count(row.connect_unreachable),
                   count(row.connect_tls_failed), count(row.connect_other));
}

} // namespace

std::string format_daemon_figures(const BmiCounters &counters, int64_t now)
{
    std::string text = "Counters of the plug-in after the probes:\n";
    // The second bound keeps the loop inside the daemons array, whatever daemon_count says.
    for (uint32_t i = 0; i < counters.daemon_count && i < BMI_COUNTERS_MOST_DAEMONS; i++) {
        const BmiDaemonCounters &row = counters.daemons[i];
        text += "  " + hostkit::terminal_safe(row.shown) + ": ";
        text += printed("%llu clean, %llu spam, %llu failed; ", count(row.messages_clean), count(row.messages_spam),
                        count(row.messages_failed));
        text += connect_failures(row);
        text += printed("; %llu failovers, %llu marks%s", count(row.failovers), count(row.marks),
                        row.marked_down != 0 ? ", marked down now" : "");
        // Avoids a division by zero. A sum of 36000000 ns over 3 answers gives 36 ms / 3 = 12.0
        // ms.
        if (row.latency_count > 0)
            text += printed("; mean %.1f ms", static_cast<double>(row.latency_sum_nanoseconds) / 1e6 /
                                                  static_cast<double>(row.latency_count));
        text += "\n";
        if (row.tls_handshakes > 0) {
            text += printed("    TLS: %llu handshakes, %llu resumed", count(row.tls_handshakes),
                            count(row.tls_resumptions));
            // Zero stands for no known date, and the certificate is then left out.
            if (row.certificate_not_after != 0) {
                // Whole days, rounded toward zero: 200000 seconds ahead gives 2.
                const long long left = (static_cast<long long>(row.certificate_not_after) - now) / 86400;
                // Compares the times themselves, since the day count is 0 both an hour before and
                // an hour after the expiry.
                text += row.certificate_not_after <= now ? std::string("; the certificate has expired")
                                                         : printed("; the certificate has %lld days left", left);
            }
            text += "\n";
        }
    }
    if (counters.messages_unconnected > 0)
        text += printed("  %llu requests reached no daemon\n", count(counters.messages_unconnected));
    return text;
}

void report_daemon_figures(const hostkit::PluginCalls &calls, const BmiSystem *system)
{
    if (calls.bmiCopyCounters == nullptr) {
        std::printf("The plug-in keeps no counters (it is older than 1.3.0).\n");
        return;
    }
    const std::unique_ptr<BmiCounters> counters = hostkit::copied_counters(calls.bmiCopyCounters, system);
    if (!counters) {
        std::printf("The plug-in did not copy its counters out.\n");
        return;
    }
    // fputs, not printf: the text holds daemon names, and a '%' in one must not be read as a
    // format.
    std::fputs(format_daemon_figures(*counters, static_cast<int64_t>(std::time(nullptr))).c_str(), stdout);
}

} // namespace bmicheck
