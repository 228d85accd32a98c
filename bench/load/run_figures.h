// run_figures.h - the clock and the summary the load programs share.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace load {

// The calling thread's CPU time, in nanoseconds.
inline long long thread_cpu_ns()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The middle of `values` (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace load
