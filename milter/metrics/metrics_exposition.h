// metrics_exposition.h - bmimilter's figures and the plug-in's counters
// as Prometheus metric families, and the text format of a scrape.
//
// Names follow Prometheus's conventions: a prefix per source (bmimilter_
// for the milter's own work, mtacli_ for the plug-in's counters), _total
// on counters, base units (_seconds), and labels for what varies within a
// family (action and reason, daemon, outcome).  The text is written by
// prometheus-cpp's own serializer, so escaping and the format's details
// are the library's.
//
//   bmimilter_messages_total{action,reason}      counter, reason only for skipped and failed
//   bmimilter_check_duration_seconds             histogram of the plug-in's check of a message
//   bmimilter_sessions_total, bmimilter_sessions counter, gauge: milter connections
//   bmimilter_messages_in_flight                 gauge: from MAIL FROM to the end or abort
//   bmimilter_reloads_total{outcome}             counter: success, failure
//   bmimilter_build_info{version}                gauge, always 1
//   mtacli_counters_available                    gauge: 0 for a plug-in without bmiCopyCounters
//   mtacli_requests_unconnected_total            counter: requests that reached no daemon
//   mtacli_daemon_requests_total{daemon,outcome} counter: clean, spam, failed, abandoned, told
//   mtacli_daemon_connect_failures_total{daemon,reason} refused, timed_out, unreachable, tls, other
//   mtacli_daemon_failovers_total{daemon}, mtacli_daemon_marks_total{daemon},
//   mtacli_daemon_mark_probes_total{daemon}      counters
//   mtacli_daemon_marked_down{daemon}, mtacli_daemon_requests_in_flight{daemon}  gauges
//   mtacli_daemon_request_duration_seconds{daemon} histogram, connect to answer
//   mtacli_daemon_tls_handshakes_total{daemon}, mtacli_daemon_tls_resumptions_total{daemon}
//   mtacli_daemon_certificate_expiry_timestamp_seconds{daemon}  gauge, once a handshake showed it
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

#include "milter_figures.h"
#include "plugin_counter_sums.h"

namespace bmimilter {

std::vector<prometheus::MetricFamily> milter_families(const MilterFigures &figures, std::string_view version);
std::vector<prometheus::MetricFamily> plugin_families(const PluginFigures &figures);

// The families in the text format (version 0.0.4).
std::string exposition_text(const std::vector<prometheus::MetricFamily> &families);

} // namespace bmimilter
