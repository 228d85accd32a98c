// latency_stats.cpp - nearest-rank percentiles over measured latencies.
#include "latency_stats.h"

#include <algorithm>
#include <cstddef>

namespace bmicheck {

Duration percentile(const std::vector<Duration> &sorted, int percent)
{
    if (sorted.empty())
        return Duration{};
    percent = std::clamp(percent, 1, 100);
    // Integer arithmetic: 0.95 * 20 in floating point is not quite 19.
    std::size_t count = sorted.size();
    std::size_t rank = (static_cast<std::size_t>(percent) * count + 99) / 100;
    rank = std::clamp<std::size_t>(rank, 1, count);
    return sorted[rank - 1];
}

LatencySummary summarise_latencies(std::vector<Duration> latencies)
{
    if (latencies.empty())
        return {};
    std::sort(latencies.begin(), latencies.end());
    return {percentile(latencies, 50), percentile(latencies, 95), latencies.back()};
}

} // namespace bmicheck
