// What a program knows of the heater, as the heater reported it: its
// status and settings in raw values, each unknown until read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/Settings.h"

struct HeaterState {
    bool connected = false;
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> voltage;     // raw
    std::optional<std::uint8_t> temperature; // raw, degrees
    std::array<std::optional<int>, SettingCount> settings{}; // in table order
    std::optional<bool> cabinFanAbove50;
    std::array<std::optional<bool>, ActuatorCount> actuators{}; // in table order

    bool operator==(const HeaterState&) const = default;
};
