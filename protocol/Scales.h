// The heater's numbers in the units the programs show: the voltage reading
// in volts, a fuel pump period as a frequency.
#pragma once

#include <cstdint>

namespace scales_detail {
// numerator / denominator rounded to the nearest integer, halves to even.
constexpr int RoundHalfEven(int numerator, int denominator)
{
    const int quotient = numerator / denominator;
    const int twice = 2 * (numerator % denominator);
    if (twice > denominator || (twice == denominator && quotient % 2 != 0))
        return quotient + 1;
    return quotient;
}
} // namespace scales_detail

// A voltage reading: raw × 43/512 volts, in hundredths (raw × 1075/128,
// exact before rounding, halves to even).
constexpr int VoltageHundredths(std::uint8_t raw)
{
    return scales_detail::RoundHalfEven(raw * 1075, 128);
}
// The voltage the panel shows, in hundredths of a volt.
constexpr int ShownVoltageHundredths(std::uint8_t raw)
{
    return VoltageHundredths(raw) + 75;
}
// 100/period hertz, in hundredths.
constexpr int FrequencyHundredths(int period)
{
    return period > 0 ? scales_detail::RoundHalfEven(10000, period) : 0;
}
