// plugin_counter_sums.cpp - live systems and the final figures of those
// gone, summed by daemon.
#include "plugin_counter_sums.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "counters_copy.h"

namespace bmimilter {
namespace {

// A linear search by name, with a zeroed row appended when none matches, so rows keep the order in
// which daemons were first seen. The reference holds only until the next append, which may move
// the vector's storage; add_system uses it up before asking for another.
BmiDaemonCounters &row_named(PluginFigures &figures, const char *shown)
{
    for (BmiDaemonCounters &row : figures.daemons)
        if (std::strcmp(row.shown, shown) == 0)
            return row;
    BmiDaemonCounters &row = figures.daemons.emplace_back();
    std::memset(&row, 0, sizeof row);
    // Copies the whole array, terminator included, so `shown` must point to at least that many
    // bytes; add_system passes the same field of another row.
    std::memcpy(row.shown, shown, sizeof row.shown);
    return row;
}

// The system's figures added in, with those of now for a live one.
void add_system(PluginFigures &into, decltype(&bmiCopyCounters) copy, const BmiSystem *system, bool now)
{
    const std::unique_ptr<BmiCounters> counters = hostkit::copied_counters(copy, system);
    if (!counters)
        return;
    // Set only once a copy was had: a system without figures adds nothing and does not undo what
    // another one set.
    into.known = true;
    into.messages_unconnected += counters->messages_unconnected;
    for (uint32_t i = 0; i < counters->daemon_count; i++)
        add_figures(row_named(into, counters->daemons[i].shown), counters->daemons[i], now);
}

} // namespace

void add_figures(BmiDaemonCounters &into, const BmiDaemonCounters &from, bool now)
{
    into.messages_clean += from.messages_clean;
    into.messages_spam += from.messages_spam;
    into.messages_failed += from.messages_failed;
    into.messages_abandoned += from.messages_abandoned;
    into.messages_told += from.messages_told;
    into.connect_refused += from.connect_refused;
    into.connect_timed_out += from.connect_timed_out;
    into.connect_unreachable += from.connect_unreachable;
    into.connect_tls_failed += from.connect_tls_failed;
    into.connect_other += from.connect_other;
    into.failovers += from.failovers;
    into.marks += from.marks;
    into.mark_probes += from.mark_probes;
    into.latency_count += from.latency_count;
    into.latency_sum_nanoseconds += from.latency_sum_nanoseconds;
    for (int i = 0; i < BMI_LATENCY_BUCKETS; i++)
        into.latency_buckets[i] += from.latency_buckets[i];
    into.tls_handshakes += from.tls_handshakes;
    into.tls_resumptions += from.tls_resumptions;
    // Counts up to here grow for good and may be kept after a system has gone. What follows
    // describes the present, so retire() leaves it out.
    if (!now)
        return;
    into.in_flight += from.in_flight;
    // The larger value, not the sum, when two live systems know the same daemon: 0 and 50 give 50,
    // while in_flight of 2 and 3 gives 5.
    into.marked_down = std::max(into.marked_down, from.marked_down);
    into.certificate_not_after = std::max(into.certificate_not_after, from.certificate_not_after);
}

FollowedSystem::~FollowedSystem()
{
    // Null when the object was never passed to follow() or has been moved from, so a system is
    // retired once at most.
    if (sums_ != nullptr)
        sums_->retire({copy_, system_});
}

void PluginCounterSums::follow(FollowedSystem &followed, decltype(&bmiCopyCounters) copy, const BmiSystem *system)
{
    std::lock_guard lock(mutex_);
    live_.push_back({copy, system});
    followed.sums_ = this;
    followed.copy_ = copy;
    followed.system_ = system;
}

void PluginCounterSums::retire(const Live &gone)
{
    std::lock_guard lock(mutex_);
    // Read while the system still exists, and under the same lock as the removal below: figures()
    // finds the system either among the live or in the retired sum, never in both or neither.
    add_system(retired_, gone.copy, gone.system, false);
    std::erase_if(live_, [&](const Live &live) { return live.system == gone.system; });
}

PluginFigures PluginCounterSums::figures() const
{
    std::lock_guard lock(mutex_);
    // Works on a copy, so live figures never pile up in retired_: with 10 retired and 4 live, each
    // call gives 14.
    PluginFigures sum = retired_;
    for (const Live &live : live_)
        add_system(sum, live.copy, live.system, true);
    return sum;
}

} // namespace bmimilter
