// The command codes the panel sends, and the heater modes ReadMode reports.
#pragma once

#include <cstdint>
#include <string_view>

// These values travel as byte 1 of a frame and are matched by number, so changing one changes the
// protocol. The sequence has gaps, for example 51 and 52.
constexpr std::uint8_t Start = 48;
// The simulated heater obeys this only while kindling or burning, and then blows before it stops.
constexpr std::uint8_t Stop = 49;
constexpr std::uint8_t ReadMode = 50;
constexpr std::uint8_t PlugOn = 53;
constexpr std::uint8_t PlugOff = 54;
constexpr std::uint8_t WaterPumpOn = 55;
constexpr std::uint8_t WaterPumpOff = 56;
constexpr std::uint8_t FanOn = 57;
constexpr std::uint8_t FanOff = 58;
// The simulator answers in raw steps of 43/512 V: a reply of 148 is about 12.4 V.
constexpr std::uint8_t ReadVoltage = 59;
constexpr std::uint8_t ReadTemperature = 60;
constexpr std::uint8_t SetCabinFanMode = 61;
constexpr std::uint8_t FuelPumpOn = 62;
constexpr std::uint8_t FuelPumpOff = 63;
// In the simulator a set code answers with the value it stored, which may differ from the one
// sent: 5 is stored as 10 under the default range of 10 to 100.
constexpr std::uint8_t SetFuelKindling = 64;
constexpr std::uint8_t SetFuelBurning1 = 65;
constexpr std::uint8_t SetFuelBurning2 = 66;
constexpr std::uint8_t TurbineOn = 67;
constexpr std::uint8_t TurbineOff = 68;
constexpr std::uint8_t SetTurbineKindling = 69;
constexpr std::uint8_t SetTurbineBurning1 = 70;
constexpr std::uint8_t SetTurbineBurning2 = 71;
constexpr std::uint8_t SetTimeToWork = 73;
// Copies the settings in force to the simulated heater's permanent set; the set codes alone do not
// touch it.
constexpr std::uint8_t WriteConfig = 75;
// Brings back only the settings in force in the simulated heater, so the permanent copy keeps its
// old values until WriteConfig.
constexpr std::uint8_t RestoreFactory = 76;
constexpr std::uint8_t ReadFuelKindling = 80;
constexpr std::uint8_t ReadFuelBurning1 = 81;
constexpr std::uint8_t ReadFuelBurning2 = 82;
constexpr std::uint8_t ReadTurbineKindling = 83;
constexpr std::uint8_t ReadTurbineBurning1 = 84;
constexpr std::uint8_t ReadTurbineBurning2 = 85;
constexpr std::uint8_t ReadTimeToWork = 87;
constexpr std::uint8_t ReadCabinFanMode = 88;
constexpr std::uint8_t PreRead = 96;

// Cabin fan mode parameters of SetCabinFanMode.
constexpr std::uint8_t CabinFanAbove50 = 255;
constexpr std::uint8_t CabinFanConstantly = 0;

// In the table below, name views a string literal, so it stays valid for the whole run.
struct CommandInfo {
    std::uint8_t code;
    std::string_view name;
};

// Every code the panel uses, in ascending order.
inline constexpr CommandInfo CommandTable[] = {
    {Start, "Start"},
    {Stop, "Stop"},
    {ReadMode, "ReadMode"},
    {PlugOn, "PlugOn"},
    {PlugOff, "PlugOff"},
    {WaterPumpOn, "WaterPumpOn"},
    {WaterPumpOff, "WaterPumpOff"},
    {FanOn, "FanOn"},
    {FanOff, "FanOff"},
    {ReadVoltage, "ReadVoltage"},
    {ReadTemperature, "ReadTemperature"},
    {SetCabinFanMode, "SetCabinFanMode"},
    {FuelPumpOn, "FuelPumpOn"},
    {FuelPumpOff, "FuelPumpOff"},
    {SetFuelKindling, "SetFuelKindling"},
    {SetFuelBurning1, "SetFuelBurning1"},
    {SetFuelBurning2, "SetFuelBurning2"},
    {TurbineOn, "TurbineOn"},
    {TurbineOff, "TurbineOff"},
    {SetTurbineKindling, "SetTurbineKindling"},
    {SetTurbineBurning1, "SetTurbineBurning1"},
    {SetTurbineBurning2, "SetTurbineBurning2"},
    {SetTimeToWork, "SetTimeToWork"},
    {WriteConfig, "WriteConfig"},
    {RestoreFactory, "RestoreFactory"},
    {ReadFuelKindling, "ReadFuelKindling"},
    {ReadFuelBurning1, "ReadFuelBurning1"},
    {ReadFuelBurning2, "ReadFuelBurning2"},
    {ReadTurbineKindling, "ReadTurbineKindling"},
    {ReadTurbineBurning1, "ReadTurbineBurning1"},
    {ReadTurbineBurning2, "ReadTurbineBurning2"},
    {ReadTimeToWork, "ReadTimeToWork"},
    {ReadCabinFanMode, "ReadCabinFanMode"},
    {PreRead, "PreRead"},
};

// The name of a code from the table, or an empty view for any other code.
constexpr std::string_view CommandName(std::uint8_t code)
{
    // Each code occurs once in the table, so the first match is the only one.
    for (const auto& c : CommandTable)
        if (c.code == code)
            return c.name;
    return {};
}

// Heater modes as ReadMode reports them; the text is appended to the status
// line after the number. Modes above 4 have no text.
inline constexpr std::string_view ModeTexts[] = {
    " STOP", " KINDLING", " BURNING 1", " BURNING 2", " BLOWING",
};

constexpr std::string_view ModeText(std::uint8_t mode)
{
    // The bound keeps an unknown mode from reading past the five texts: 4 gives " BLOWING", 5
    // gives an empty view.
    return mode < std::size(ModeTexts) ? ModeTexts[mode] : std::string_view{};
}
