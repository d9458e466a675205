// The figures the transaction benchmarks print: median and 99th percentile
// of a set of timings.
#pragma once

#include <algorithm>
#include <vector>

struct Stats {
    double median;
    double p99;
};

inline Stats Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}
