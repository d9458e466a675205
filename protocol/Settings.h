// The heater's settings, once: which up-down mirrors each, its set and read
// codes, its range and initial position, the fallback slot, the report
// caption and the name on the command line. The panel, the simulator, the
// command line and the tests all read this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/Commands.h"

// What a setting is, for the labels that go with it.
enum class SettingKind {
    FuelPeriod,   // fuel pump pulse period, shown as a frequency too
    TurbineLevel, // turbine level
    RunTime,      // run time in minutes, above 90 meaning continuous
};

// A fuel pump period is counted in hundredths of a second: its frequency is
// 100 / period hertz.
inline constexpr int FuelPeriodStepMs = 10;
// A run time above this many minutes means the heater runs constantly.
inline constexpr int RunTimeConstantlyAbove = 90;

struct SettingInfo {
    std::string_view upDown;  // object name of the up-down in the window
    int slot;                 // LastAccepted slot: the up-down's number
    std::uint8_t setCode;
    std::uint8_t readCode;
    int min;                  // the up-down's range
    int max;
    int initial;              // the up-down's initial position
    std::uint8_t factory;     // what the simulated controller restores
    SettingKind kind;
    std::string_view caption; // report line before the value
    std::string_view name;    // command-line name
    std::string_view label;   // the window's label the panel writes beside it, if any
};

// In the order the settings are sent and read back.
inline constexpr SettingInfo SettingTable[] = {
    {"UpDown1", 1, SetFuelKindling, ReadFuelKindling, 10, 100, 70, 50, SettingKind::FuelPeriod,
     "Fuel Pump Mode Kindling = ", "fuel-kindling", "Label17"},
    {"UpDown4", 4, SetFuelBurning1, ReadFuelBurning1, 10, 100, 70, 45, SettingKind::FuelPeriod,
     "Fuel Pump Mode Burning 1 = ", "fuel-burning1", "Label18"},
    {"UpDown5", 5, SetFuelBurning2, ReadFuelBurning2, 10, 100, 70, 40, SettingKind::FuelPeriod,
     "Fuel Pump Mode Burning 2 = ", "fuel-burning2", "Label20"},
    {"UpDown7", 7, SetTurbineKindling, ReadTurbineKindling, 0, 10, 5, 3, SettingKind::TurbineLevel,
     "Turbine Mode Kindling = ", "turbine-kindling", ""},
    {"UpDown3", 3, SetTurbineBurning1, ReadTurbineBurning1, 0, 10, 5, 4, SettingKind::TurbineLevel,
     "Turbine Mode Burning 1 = ", "turbine-burning1", ""},
    {"UpDown6", 6, SetTurbineBurning2, ReadTurbineBurning2, 0, 10, 5, 6, SettingKind::TurbineLevel,
     "Turbine Mode Burning 2 = ", "turbine-burning2", ""},
    {"UpDown2", 2, SetTimeToWork, ReadTimeToWork, 0, 99, 60, 30, SettingKind::RunTime,
     "Time to WORK = ", "run-time", "Label14"},
};
inline constexpr std::size_t SettingCount = std::size(SettingTable);

// The cabin fan mode: not an up-down but two radio buttons; 0 = constantly,
// anything else = above 50 degrees (the panel sends 255).
struct CabinFanInfo {
    std::uint8_t setCode;
    std::uint8_t readCode;
    std::uint8_t factory;
    std::string_view name;
    std::string_view constantlyName;
    std::string_view above50Name;
};
inline constexpr CabinFanInfo CabinFanSetting{SetCabinFanMode, ReadCabinFanMode, CabinFanConstantly,
                                              "cabin-fan", "constantly", "above-50"};

// The report's first line, before the settings.
inline constexpr std::string_view ReportTitle = "Options";

// The first entry of a table that matches, or nullptr.
template <class Table, class Match>
constexpr auto FindIn(const Table& table, Match match) -> decltype(&table[0])
{
    for (const auto& entry : table)
        if (match(entry))
            return &entry;
    return nullptr;
}

// Look-ups; nullptr when no setting has that code, name or slot.
constexpr const SettingInfo* SettingBySetCode(std::uint8_t code)
{
    return FindIn(SettingTable, [code](const SettingInfo& s) { return s.setCode == code; });
}

constexpr const SettingInfo* SettingByReadCode(std::uint8_t code)
{
    return FindIn(SettingTable, [code](const SettingInfo& s) { return s.readCode == code; });
}

constexpr const SettingInfo* SettingByName(std::string_view name)
{
    return FindIn(SettingTable, [name](const SettingInfo& s) { return s.name == name; });
}

constexpr const SettingInfo* SettingBySlot(int slot)
{
    return FindIn(SettingTable, [slot](const SettingInfo& s) { return s.slot == slot; });
}

// The actuators the panel switches: ON and OFF codes, the indicator bar in
// the window, and the command-line name. In the order the connect sequence
// switches them off.
struct ActuatorInfo {
    std::uint8_t onCode;
    std::uint8_t offCode;
    std::string_view bar;       // object name of the indicator bar
    std::string_view name;      // command-line name
    std::string_view onButton;  // object names of its ON and OFF buttons
    std::string_view offButton;
};

inline constexpr ActuatorInfo ActuatorTable[] = {
    {PlugOn, PlugOff, "ProgressBar1", "plug", "Button3", "Button4"},
    {WaterPumpOn, WaterPumpOff, "ProgressBar4", "water-pump", "Button10", "Button9"},
    {FuelPumpOn, FuelPumpOff, "ProgressBar3", "fuel-pump", "Button16", "Button15"},
    {TurbineOn, TurbineOff, "ProgressBar5", "turbine", "Button7", "Button8"},
    {FanOn, FanOff, "ProgressBar6", "fan", "Button13", "Button14"},
};
inline constexpr std::size_t ActuatorCount = std::size(ActuatorTable);

constexpr const ActuatorInfo* ActuatorByCode(std::uint8_t code)
{
    return FindIn(ActuatorTable, [code](const ActuatorInfo& a) { return a.onCode == code || a.offCode == code; });
}

constexpr const ActuatorInfo* ActuatorByName(std::string_view name)
{
    return FindIn(ActuatorTable, [name](const ActuatorInfo& a) { return a.name == name; });
}
