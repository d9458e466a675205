// The simulated controller's behaviour on its own: no pty, no thread; time
// is passed in, so the mode timings are stepped through without waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/Settings.h"
#include "sim/HeaterModel.h"

namespace {

using Clock = HeaterModel::Clock;
using std::chrono::milliseconds;

const Clock::time_point T0 = Clock::now();

Clock::time_point At(int ms)
{
    return T0 + milliseconds(ms);
}

// --- modes over time -----------------------------------------------------

struct ModeStep {
    int atMs;
    std::optional<std::uint8_t> command; // sent at atMs; nothing = only look
    std::uint8_t mode;                   // the mode then
};

struct ModeCase {
    const char* name;
    std::uint8_t initial; // set at 0
    int kindlingMs, burning1Ms, blowingMs;
    std::vector<ModeStep> steps;
};

class ModelModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModelModes, FollowCommandsAndTime)
{
    const ModeCase& c = GetParam();
    HeaterModel model(T0);
    model.SetModeTimings(c.kindlingMs, c.burning1Ms, c.blowingMs, T0);
    model.SetMode(c.initial, T0);
    for (const ModeStep& step : c.steps) {
        if (step.command)
            EXPECT_EQ(model.Execute(*step.command, 0, At(step.atMs)), 0) << "at " << step.atMs;
        else
            model.Advance(At(step.atMs));
        EXPECT_EQ(model.Mode(), step.mode) << "at " << step.atMs;
        // ReadMode reports the same, and looking changes nothing.
        EXPECT_EQ(model.Execute(ReadMode, 0, At(step.atMs)), step.mode) << "at " << step.atMs;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModelModes,
    ::testing::Values(
        ModeCase{"StartRunsUpToBurning2AndStays", 0, 100, 200, 300,
                 {{0, Start, 1}, {99, {}, 1}, {100, {}, 2}, {299, {}, 2}, {300, {}, 3}, {100000, {}, 3}}},
        ModeCase{"StopFromBurning2BlowsThenStops", 0, 100, 100, 500,
                 {{0, Start, 1}, {250, {}, 3}, {250, Stop, 4}, {749, {}, 4}, {750, {}, 0}}},
        ModeCase{"StopWhileKindling", 0, 1000, 1000, 50, {{0, Start, 1}, {10, Stop, 4}, {60, {}, 0}}},
        ModeCase{"StopWhileBurning1", 0, 10, 1000, 50, {{0, Start, 1}, {20, {}, 2}, {20, Stop, 4}, {70, {}, 0}}},
        ModeCase{"StopWhenStoppedStaysStopped", 0, 100, 100, 100, {{0, Stop, 0}, {1000, {}, 0}}},
        ModeCase{"StartWhileBurningDoesNotRestart", 0, 100, 100, 100,
                 {{0, Start, 1}, {150, Start, 2}, {200, {}, 3}}},
        ModeCase{"StartWhileBlowingKindlesAgain", 4, 100, 100, 500, {{50, Start, 1}, {150, {}, 2}}},
        ModeCase{"StartAgainAfterStopping", 0, 10, 10, 10,
                 {{0, Start, 1}, {25, Stop, 4}, {35, {}, 0}, {40, Start, 1}, {60, {}, 3}}},
        ModeCase{"UnknownModeStartsOnStartOnly", 9, 100, 100, 100,
                 {{1000, {}, 9}, {1000, Stop, 9}, {1000, Start, 1}}},
        // Looked at late, every phase that ran out has run out, in order:
        // the phases keep their own lengths rather than restart on a look.
        ModeCase{"LateLookCatchesUp", 0, 100, 100, 100, {{0, Start, 1}, {150, {}, 2}, {5000, {}, 3}}},
        ModeCase{"NoDriftAcrossLooks", 0, 100, 100, 100, {{0, Start, 1}, {199, {}, 2}, {200, {}, 3}}},
        ModeCase{"ZeroTimesPassAtOnce", 0, 0, 0, 0, {{0, Start, 3}, {0, Stop, 0}}},
        ModeCase{"SetModeRestartsItsTiming", 2, 100, 100, 100, {{99, {}, 2}, {100, {}, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelModeTimings, WhatRanOutStaysRunOut)
{
    HeaterModel model(T0);
    model.SetModeTimings(100, 100, 100, T0);
    model.Execute(Start, 0, T0);
    // Kindling ran out at 100; longer times from 150 on do not bring it back.
    model.SetModeTimings(10000, 10000, 10000, At(150));
    EXPECT_EQ(model.Mode(), 2);
    model.Advance(At(5000));
    EXPECT_EQ(model.Mode(), 2);
    model.Advance(At(100 + 10000));
    EXPECT_EQ(model.Mode(), 3);
}

// --- settings ------------------------------------------------------------

TEST(ModelSettings, StartAtTheFactoryValuesOfTheTable)
{
    HeaterModel model(T0);
    for (const SettingInfo& s : SettingTable) {
        SCOPED_TRACE(std::string(s.name));
        EXPECT_EQ(model.Setting(s.setCode), s.factory);
        EXPECT_EQ(model.PermanentSetting(s.setCode), s.factory);
        EXPECT_EQ(HeaterModel::FactorySetting(s.setCode), s.factory);
        EXPECT_EQ(model.Execute(s.readCode, 0, T0), s.factory);
        // The panel's starting positions differ, so a missed read shows.
        EXPECT_NE(s.factory, s.initial);
    }
    EXPECT_EQ(model.Setting(CabinFanSetting.setCode), CabinFanConstantly);
    EXPECT_EQ(model.Execute(CabinFanSetting.readCode, 0, T0), CabinFanConstantly);
}

// Each setting of the table, sent below, inside and above its range.
TEST(ModelSettings, SetCommandsStoreClampedAndAnswerWithTheStoredValue)
{
    for (const SettingInfo& s : SettingTable) {
        SCOPED_TRACE(std::string(s.name));
        const auto lo = static_cast<std::uint8_t>(s.min);
        const auto hi = static_cast<std::uint8_t>(s.max);
        const auto mid = static_cast<std::uint8_t>((s.min + s.max) / 2);
        const struct {
            std::uint8_t sent;
            std::uint8_t stored;
        } cases[] = {{0, lo}, {lo, lo}, {mid, mid}, {hi, hi}, {static_cast<std::uint8_t>(hi + 1), hi}, {255, hi}};
        HeaterModel model(T0);
        for (const auto& c : cases) {
            EXPECT_EQ(model.Execute(s.setCode, c.sent, T0), c.stored) << "sent " << int(c.sent);
            EXPECT_EQ(model.Setting(s.setCode), c.stored);
            EXPECT_EQ(model.Execute(s.readCode, 0, T0), c.stored);
            EXPECT_EQ(model.PermanentSetting(s.setCode), s.factory); // not written yet
        }
    }
}

// The ranges the table gives, spelt out.
struct RangeCase {
    const char* name;
    std::uint8_t setCode;
    std::uint8_t sent;
    std::uint8_t stored;
};

class ModelRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ModelRanges, Clamp)
{
    const RangeCase& c = GetParam();
    HeaterModel model(T0);
    EXPECT_EQ(model.Execute(c.setCode, c.sent, T0), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ModelRanges,
    ::testing::Values(RangeCase{"FuelBelow", SetFuelKindling, 9, 10}, RangeCase{"FuelAbove", SetFuelBurning2, 101, 100},
                      RangeCase{"TurbineAbove", SetTurbineBurning1, 11, 10},
                      RangeCase{"TurbineZero", SetTurbineKindling, 0, 0},
                      RangeCase{"RunTimeAbove", SetTimeToWork, 100, 99},
                      RangeCase{"RunTimeTop", SetTimeToWork, 99, 99},
                      RangeCase{"CabinFanAbove50", SetCabinFanMode, CabinFanAbove50, 255},
                      RangeCase{"CabinFanConstantly", SetCabinFanMode, CabinFanConstantly, 0},
                      RangeCase{"CabinFanAnyValue", SetCabinFanMode, 17, 17}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelSettings, RangeCanBeChangedAndDirectSetsAreNotClamped)
{
    HeaterModel model(T0);
    model.SetSettingRange(SetTurbineKindling, 8, 4); // bounds in either order
    EXPECT_EQ(model.Execute(SetTurbineKindling, 0, T0), 4);
    EXPECT_EQ(model.Execute(SetTurbineKindling, 10, T0), 8);
    model.SetSetting(SetTurbineKindling, 200);
    EXPECT_EQ(model.Execute(ReadTurbineKindling, 0, T0), 200);
    // Codes that are no setting are ignored.
    model.SetSetting(ReadMode, 7);
    model.SetSettingRange(ReadMode, 1, 2);
    EXPECT_EQ(model.Setting(ReadMode), 0);
    EXPECT_EQ(model.Execute(ReadMode, 0, T0), 0);
    EXPECT_FALSE(HeaterModel::IsSetting(ReadFuelKindling));
    EXPECT_TRUE(HeaterModel::IsSetting(SetCabinFanMode));
}

TEST(ModelSettings, WriteConfigKeepsAndRestoreFactoryBringsBack)
{
    HeaterModel model(T0);
    // A value apart from the factory one for every setting and the fan mode.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> written;
    for (const SettingInfo& s : SettingTable)
        written.emplace_back(s.setCode, static_cast<std::uint8_t>(s.factory == s.max ? s.min : s.max));
    written.emplace_back(CabinFanSetting.setCode, CabinFanAbove50);
    for (const auto& [code, value] : written)
        ASSERT_EQ(model.Execute(code, value, T0), value);

    EXPECT_EQ(model.Execute(WriteConfig, 0, T0), 0);
    for (const auto& [code, value] : written) {
        EXPECT_EQ(model.PermanentSetting(code), value) << int(code);
        // Changes after the write are not permanent.
        model.Execute(code, HeaterModel::FactorySetting(code), T0);
        EXPECT_EQ(model.PermanentSetting(code), value) << int(code);
        model.Execute(code, value, T0);
    }

    EXPECT_EQ(model.Execute(RestoreFactory, 0, T0), 0);
    for (const auto& [code, value] : written) {
        EXPECT_EQ(model.Setting(code), HeaterModel::FactorySetting(code)) << int(code);
        EXPECT_EQ(model.PermanentSetting(code), value) << int(code); // only WriteConfig writes
    }
    EXPECT_EQ(model.Execute(ReadFuelKindling, 0, T0), 50);
    EXPECT_EQ(model.Execute(ReadTimeToWork, 0, T0), 30);
    EXPECT_EQ(model.Execute(ReadCabinFanMode, 0, T0), CabinFanConstantly);
}

// --- readings, actuators, the rest -----------------------------------------

TEST(ModelReadings, DefaultsAndSetValues)
{
    HeaterModel model(T0);
    EXPECT_EQ(model.Execute(ReadVoltage, 0, T0), 148);
    EXPECT_EQ(model.Execute(ReadTemperature, 0, T0), 25);
    model.SetVoltage(131);
    model.SetTemperature(200);
    EXPECT_EQ(model.Execute(ReadVoltage, 0, T0), 131);
    EXPECT_EQ(model.Execute(ReadTemperature, 0, T0), 200);
}

TEST(ModelActuators, EachSwitchesOnItsOwnAndAnswersZero)
{
    HeaterModel model(T0);
    for (const ActuatorInfo& a : ActuatorTable) {
        SCOPED_TRACE(std::string(a.name));
        EXPECT_FALSE(model.ActuatorOn(a.onCode));
        EXPECT_EQ(model.Execute(a.onCode, 0, T0), 0);
        EXPECT_TRUE(model.ActuatorOn(a.onCode));
        EXPECT_TRUE(model.ActuatorOn(a.offCode)); // by either code
        for (const ActuatorInfo& other : ActuatorTable) {
            if (&other != &a) {
                EXPECT_FALSE(model.ActuatorOn(other.onCode)) << other.name;
            }
        }
        EXPECT_EQ(model.Execute(a.offCode, 0, T0), 0);
        EXPECT_FALSE(model.ActuatorOn(a.onCode));
    }
    EXPECT_FALSE(model.ActuatorOn(ReadMode));
}

TEST(ModelOther, PreReadAndUnknownCodesAnswerZeroAndChangeNothing)
{
    HeaterModel model(T0);
    model.SetMode(3, T0);
    for (const std::uint8_t code : {PreRead, std::uint8_t{0}, std::uint8_t{100}, std::uint8_t{255}}) {
        EXPECT_EQ(model.Execute(code, 77, T0), 0) << int(code);
        EXPECT_EQ(model.Mode(), 3);
        for (const SettingInfo& s : SettingTable)
            EXPECT_EQ(model.Setting(s.setCode), s.factory);
        for (const ActuatorInfo& a : ActuatorTable)
            EXPECT_FALSE(model.ActuatorOn(a.onCode));
    }
}

} // namespace
