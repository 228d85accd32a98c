// metrics_exposition.cpp - figures into metric families.
#include "metrics_exposition.h"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace bmimilter {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The family starts without series; the add functions below fill it, and it is then moved into the
// result.
MetricFamily family(std::string name, std::string help, MetricType type)
{
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

// The value is the total so far, not a step to add, since the families are built anew on each
// call.
void add_counter(MetricFamily &into, Labels labels, double value)
{
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.counter.value = value;
    into.metric.push_back(std::move(metric));
}

// The serializer picks the member to print by the family's type, so a gauge family must be filled
// here and a counter family through add_counter. A mix-up would compile and print 0.
void add_gauge(MetricFamily &into, Labels labels, double value)
{
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    into.metric.push_back(std::move(metric));
}

// `buckets` each on its own, one more than `bounds` (the rest).
// `buckets` has one more than `bounds`, the rest past the last bound.  The
// count is the sum of the buckets as read, not a figure read apart: a
// message counted between the two reads would leave a bucket above the
// count, which no histogram may show.
template <typename Bounds, typename Count>
void add_histogram(MetricFamily &into, Labels labels, const Bounds &bounds, const Count *buckets, double sum)
{
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.histogram.sample_sum = sum;
    // Prometheus buckets are cumulative while ours each count their own range. Buckets of 3, 2 and
    // 1 over two bounds become 3, 5 and, for infinity, 6, with a sample count of 6.
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < std::size(bounds); i++) {
        // The cast reads plain integers and atomics alike, so one template serves both sources.
        cumulative += static_cast<uint64_t>(buckets[i]);
        metric.histogram.bucket.push_back({cumulative, bounds[i]});
    }
    // This reads one element past the number of bounds. An array with only as many buckets as
    // bounds would be read beyond its end.
    cumulative += static_cast<uint64_t>(buckets[std::size(bounds)]);
    metric.histogram.sample_count = cumulative;
    // The format wants a last bucket at infinity that equals the sample count; both take the same
    // running total, so they agree even while messages are being counted.
    metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    into.metric.push_back(std::move(metric));
}

// The reasons an action has: none for most, three for skipped and failed.
bool has_reason(MessageAction action, OutcomeReason reason)
{
    // A skipped or failed message with the reason none is not an expected pair, so milter_families
    // shows it only once it has been counted.
    switch (action) {
    case MessageAction::skipped:
        return reason == OutcomeReason::authenticated || reason == OutcomeReason::network ||
               reason == OutcomeReason::size;
    case MessageAction::failed:
        return reason == OutcomeReason::connect || reason == OutcomeReason::exchange || reason == OutcomeReason::plugin;
    default:
        return reason == OutcomeReason::none;
    }
}

// Relaxed order is enough, as each figure is read for itself and no other data depends on it.
// Figures in one scrape may therefore be a message apart.
double value(const std::atomic<uint64_t> &figure)
{
    return static_cast<double>(figure.load(std::memory_order_relaxed));
}

} // namespace

std::vector<MetricFamily> milter_families(const MilterFigures &figures, std::string_view version)
{
    std::vector<MetricFamily> out;
    MetricFamily messages = family("bmimilter_messages_total", "Messages by what became of them", MetricType::Counter);
    // The loops turn plain numbers into enum values, so both enums must run from 0 without gaps
    // and in step with the figures' array.
    for (std::size_t a = 0; a < kMessageActions; a++) {
        const auto action = static_cast<MessageAction>(a);
        for (std::size_t r = 0; r < kOutcomeReasons; r++) {
            const auto reason = static_cast<OutcomeReason>(r);
            // Every action with no reason, and every reason of the two
            // actions that have one, so that each series exists from the
            // start at 0 and a rate over it never misses its first message.
            const bool shown = has_reason(action, reason);
            const uint64_t count = figures.messages[a][r].load(std::memory_order_relaxed);
            // An unexpected pair with a count is still shown, so that no message goes missing from
            // the total.
            if (!shown && count == 0)
                continue;
            Labels labels{{"action", std::string(action_label(action))}};
            // The label is left out rather than set to an empty word, so the actions without a
            // reason carry the action label alone.
            if (reason != OutcomeReason::none)
                labels.push_back({"reason", std::string(reason_label(reason))});
            add_counter(messages, std::move(labels), static_cast<double>(count));
        }
    }
    out.push_back(std::move(messages));

    MetricFamily checks = family("bmimilter_check_duration_seconds",
                                 "Time the plug-in took to check a message, connect to verdict", MetricType::Histogram);
    // The sum is kept in microseconds and divided to match the seconds in the family's name: 84000
    // becomes 0.084.
    add_histogram(checks, {}, kCheckSecondsBounds, figures.check_buckets,
                  static_cast<double>(figures.check_microseconds.load()) / 1e6);
    out.push_back(std::move(checks));

    MetricFamily sessions_total =
        family("bmimilter_sessions_total", "Milter sessions the MTA opened", MetricType::Counter);
    // This total counts sessions ever opened, while the gauge below can fall again as sessions
    // close.
    add_counter(sessions_total, {}, value(figures.sessions));
    out.push_back(std::move(sessions_total));
    MetricFamily sessions = family("bmimilter_sessions", "Milter sessions open now", MetricType::Gauge);
    add_gauge(sessions, {}, static_cast<double>(figures.sessions_open.load()));
    out.push_back(std::move(sessions));
    MetricFamily in_flight =
        family("bmimilter_messages_in_flight", "Messages between MAIL FROM and their end now", MetricType::Gauge);
    add_gauge(in_flight, {}, static_cast<double>(figures.messages_open.load()));
    out.push_back(std::move(in_flight));

    MetricFamily reloads =
        family("bmimilter_reloads_total", "SIGHUP reloads of the options file by their outcome", MetricType::Counter);
    // Both outcomes are written even at 0, so a first failed reload shows as a rise and not as a
    // new series.
    add_counter(reloads, {{"outcome", "success"}}, value(figures.reloads_succeeded));
    add_counter(reloads, {{"outcome", "failure"}}, value(figures.reloads_failed));
    out.push_back(std::move(reloads));

    MetricFamily build = family("bmimilter_build_info", "The running build of bmimilter, always 1", MetricType::Gauge);
    // The value carries nothing; the version is in the label, where a query can join it to other
    // series.
    add_gauge(build, {{"version", std::string(version)}}, 1);
    out.push_back(std::move(build));
    return out;
}

std::vector<MetricFamily> plugin_families(const PluginFigures &figures)
{
    std::vector<MetricFamily> out;
    MetricFamily available = family("mtacli_counters_available",
                                    "1 when the plug-in copies its counters out (bmiCopyCounters)", MetricType::Gauge);
    // This gauge comes out in either case, so a scrape can tell a plug-in without counters from
    // one whose counters are 0.
    add_gauge(available, {}, figures.known ? 1 : 0);
    out.push_back(std::move(available));
    // Without counters the other families are left out, because zeros would read as real
    // measurements.
    if (!figures.known)
        return out;
    MetricFamily unconnected = family("mtacli_requests_unconnected_total",
                                      "Requests to spamd that reached no daemon of the pool", MetricType::Counter);
    // These requests reached no daemon, so there is no daemon label to give them.
    add_counter(unconnected, {}, static_cast<double>(figures.messages_unconnected));
    out.push_back(std::move(unconnected));

    // The per-daemon families are all set up before the loop, because the text format wants the
    // series of one family together. Each daemon's row then adds its series to every family it has
    // a value for.
    MetricFamily requests =
        family("mtacli_daemon_requests_total", "Requests that got through the connect to a daemon, by how they ended",
               MetricType::Counter);
    MetricFamily failures =
        family("mtacli_daemon_connect_failures_total", "Failed connects to a daemon, by why", MetricType::Counter);
    MetricFamily failovers =
        family("mtacli_daemon_failovers_total", "Messages that failed over from a daemon after its connect failed",
               MetricType::Counter);
    MetricFamily marks =
        family("mtacli_daemon_marks_total", "Times a daemon was marked down (HOST_RETRY)", MetricType::Counter);
    MetricFamily probes = family("mtacli_daemon_mark_probes_total", "Marks that ran out and were probed by a message",
                                 MetricType::Counter);
    MetricFamily marked = family("mtacli_daemon_marked_down", "1 while messages skip a daemon", MetricType::Gauge);
    MetricFamily in_flight =
        family("mtacli_daemon_requests_in_flight", "Requests connected to a daemon and not ended", MetricType::Gauge);
    MetricFamily latency =
        family("mtacli_daemon_request_duration_seconds",
               "Time of a request from the start of its connect to the end of its answer", MetricType::Histogram);
    MetricFamily handshakes = family("mtacli_daemon_tls_handshakes_total",
                                     "TLS handshakes with a daemon, resumed ones included", MetricType::Counter);
    MetricFamily resumptions = family("mtacli_daemon_tls_resumptions_total",
                                      "TLS handshakes that resumed a cached session", MetricType::Counter);
    MetricFamily expiry =
        family("mtacli_daemon_certificate_expiry_timestamp_seconds",
               "notAfter of the certificate a daemon showed at its last handshake", MetricType::Gauge);
    // The macro supplies the list of bounds; latency_buckets in each row must hold one element
    // more than this list, as add_histogram requires.
    constexpr double kLatencyBounds[] = BMI_LATENCY_BOUNDS;
    for (const BmiDaemonCounters &row : figures.daemons) {
        const std::string daemon = row.shown;
        // Builds the two labels of a series that splits a daemon's figure by outcome or reason. It
        // holds the daemon's name by reference, so it must not outlive this turn of the loop.
        const auto with = [&](const char *name, const char *label) {
            return Labels{{"daemon", daemon}, {name, label}};
        };
        // All five outcomes are written for each daemon, at 0 as well, so a rate over any of them
        // has a starting point.
        add_counter(requests, with("outcome", "clean"), static_cast<double>(row.messages_clean));
        add_counter(requests, with("outcome", "spam"), static_cast<double>(row.messages_spam));
        add_counter(requests, with("outcome", "failed"), static_cast<double>(row.messages_failed));
        add_counter(requests, with("outcome", "abandoned"), static_cast<double>(row.messages_abandoned));
        add_counter(requests, with("outcome", "told"), static_cast<double>(row.messages_told));
        add_counter(failures, with("reason", "refused"), static_cast<double>(row.connect_refused));
        add_counter(failures, with("reason", "timed_out"), static_cast<double>(row.connect_timed_out));
        add_counter(failures, with("reason", "unreachable"), static_cast<double>(row.connect_unreachable));
        add_counter(failures, with("reason", "tls"), static_cast<double>(row.connect_tls_failed));
        add_counter(failures, with("reason", "other"), static_cast<double>(row.connect_other));
        // The same labels serve every series that is not split further; each call takes its own
        // copy, so they stay whole for the next.
        const Labels own{{"daemon", daemon}};
        add_counter(failovers, own, static_cast<double>(row.failovers));
        add_counter(marks, own, static_cast<double>(row.marks));
        add_counter(probes, own, static_cast<double>(row.mark_probes));
        add_gauge(marked, own, static_cast<double>(row.marked_down));
        add_gauge(in_flight, own, static_cast<double>(row.in_flight));
        // Nanoseconds become seconds here, so 84000000 gives 0.084. The divisor differs from that
        // of the check's time, which is kept in microseconds.
        add_histogram(latency, own, kLatencyBounds, row.latency_buckets,
                      static_cast<double>(row.latency_sum_nanoseconds) / 1e9);
        add_counter(handshakes, own, static_cast<double>(row.tls_handshakes));
        add_counter(resumptions, own, static_cast<double>(row.tls_resumptions));
        // A 0 stands for no expiry known. Written out, it would be a date in 1970 and look like a
        // certificate long expired.
        if (row.certificate_not_after != 0)
            add_gauge(expiry, own, static_cast<double>(row.certificate_not_after));
    }
    // Pointers let the loop move each family out without copying its series, and the list sets
    // their order in the text. A family without series is dropped: all of them when there are no
    // daemons, or the expiry alone when no row has a date.
    for (MetricFamily *each : {&requests, &failures, &failovers, &marks, &probes, &marked, &in_flight, &latency,
                               &handshakes, &resumptions, &expiry})
        if (!each->metric.empty())
            out.push_back(std::move(*each));
    return out;
}

std::string exposition_text(const std::vector<MetricFamily> &families)
{
    std::ostringstream text;
    // The serializer writes to a stream, so the text is gathered in memory and handed back as one
    // string. No families give an empty text.
    prometheus::TextSerializer().Serialize(text, families);
    return text.str();
}

} // namespace bmimilter
