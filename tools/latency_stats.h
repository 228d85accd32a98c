// latency_stats.h - the spread of per-message latencies in a batch.
//
// Percentiles use the nearest-rank method: the p-th percentile of n values
// is the value at rank ceil(p * n / 100) of the sorted list, so it is always
// one of the measured values (no interpolation).  The median is the 50th
// percentile by the same rule: for an even count, the lower middle value.
#pragma once

#include <chrono>
#include <vector>

namespace bmicheck {

using Duration = std::chrono::nanoseconds;

// The `percent`-th percentile (1..100) of `sorted`, which must be in
// ascending order; zero for an empty list.
Duration percentile(const std::vector<Duration> &sorted, int percent);

struct LatencySummary {
    Duration median{};
    Duration p95{};
    Duration max{};
};

// Sorts its own copy; all zero for an empty list.
LatencySummary summarise_latencies(std::vector<Duration> latencies);

} // namespace bmicheck
