// spread.h - the median and the range of one figure over repeated rounds.
#pragma once

#include <algorithm>
#include <vector>

namespace compare {

struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread spread_of(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    const double median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    return {median, values.front(), values.back()};
}

} // namespace compare
