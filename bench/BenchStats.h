// The figures the benchmarks print of a set of timings: median, 90th and
// 99th percentile, and the largest; and a duration in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

struct Stats {
    double median;
    double p90;
    double p99;
    double max;
};

inline Stats Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 9 / 10)],
            us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back()};
}

inline double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}
