// Reading the heater in one go, for the programs that print or publish what
// it holds (kalvenorctl, the service): its status, its settings, and the
// names they are given. Each reading is one of the panel's transactions
// (SendCommand) and stops at the first command the heater leaves
// unanswered. The panel's own sequences (polling, the read-back) are in
// Polling.h and SettingsTransfer.h.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

#include "link/LineTally.h"
#include "protocol/Settings.h"

// A command the heater left unanswered, and what the line brought back
// during its transaction.
struct Unanswered {
    std::uint8_t code = 0;
    LineCounts line;
};

// One transaction: the heater's answer, or none; then the command and the
// line's tally go to *missed (when given).
std::optional<std::uint8_t> Ask(std::uint8_t code, std::uint8_t parameter, Unanswered* missed);

// The status: ReadMode, ReadVoltage, ReadTemperature.
struct HeaterStatus {
    std::uint8_t mode = 0;
    std::uint8_t voltage = 0;     // raw
    std::uint8_t temperature = 0; // raw, degrees
};
std::optional<HeaterStatus> ReadHeaterStatus(Unanswered* missed);

// The settings as the heater holds them: PreRead, each setting's read code
// in table order, the cabin fan mode. Each value also goes to the view's
// up-down, as in the panel, so that what is sent next is what the up-downs
// would show.
struct HeaterSettings {
    std::array<int, SettingCount> values{}; // in table order
    bool cabinFanAbove50 = false;
};
std::optional<HeaterSettings> ReadHeaterSettings(Unanswered* missed);

// A cabin fan mode's name on the command line and the broker: "constantly"
// or "above-50".
QString CabinFanName(bool above50);
