// The simulated controller's behaviour on its own: no pty, no thread; time
// is passed in, so the mode timings, the cabin and the time scale are
// stepped through without waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

// --- failed starts, the sagging battery, the time scale --------------------

// A step at atMs: first a new time scale, then a command, then what the
// model reads then.
struct RunStep {
    int atMs;
    std::optional<std::uint8_t> command; // nothing = only look
    std::uint8_t mode;
    std::optional<int> voltage;          // ReadVoltage then, if given
    std::optional<double> scale;         // set before the command
};

RunStep Look(int atMs, std::uint8_t mode, std::optional<int> voltage = std::nullopt)
{
    return {atMs, std::nullopt, mode, voltage, std::nullopt};
}

RunStep Send(int atMs, std::uint8_t command, std::uint8_t mode, std::optional<int> voltage = std::nullopt)
{
    return {atMs, command, mode, voltage, std::nullopt};
}

RunStep Rescale(int atMs, double scale, std::uint8_t mode)
{
    return {atMs, std::nullopt, mode, std::nullopt, scale};
}

struct RunCase {
    const char* name;
    int kindlingMs, burning1Ms, blowingMs;
    double scale;
    int failStarts;
    double sagVolts;
    std::uint8_t voltage;
    int failStartsLeft; // FailStarts() at the end
    std::vector<RunStep> steps;
};

class ModelRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ModelRun, FollowsCommandsOnHeaterTime)
{
    const RunCase& c = GetParam();
    HeaterModel model(T0);
    model.SetModeTimings(c.kindlingMs, c.burning1Ms, c.blowingMs, T0);
    model.SetTimeScale(c.scale, T0);
    model.SetFailStarts(c.failStarts);
    model.SetSag(c.sagVolts);
    model.SetVoltage(c.voltage);
    for (const RunStep& step : c.steps) {
        if (step.scale)
            model.SetTimeScale(*step.scale, At(step.atMs));
        if (step.command)
            model.Execute(*step.command, 0, At(step.atMs));
        EXPECT_EQ(model.Execute(ReadMode, 0, At(step.atMs)), step.mode) << "at " << step.atMs;
        if (step.voltage) {
            EXPECT_EQ(model.Execute(ReadVoltage, 0, At(step.atMs)), *step.voltage) << "at " << step.atMs;
        }
    }
    EXPECT_EQ(model.FailStarts(), c.failStartsLeft);
}

// One volt is 11.9 raw steps: a sag of 1 V takes 148 to 136.
INSTANTIATE_TEST_SUITE_P(
    Runs, ModelRun,
    ::testing::Values(
        // Failed starts: kindling for its time, then stop, never burning.
        RunCase{"FailedStartGoesBackToStop", 100, 100, 100, 1.0, 1, 0.0, 148, 0,
                {Send(0, Start, 1), Look(99, 1), Look(100, 0), Look(5000, 0)}},
        RunCase{"OnlyTheNextNStartsFail", 100, 100, 100, 1.0, 2, 0.0, 148, 0,
                {Send(0, Start, 1), Look(100, 0), Send(200, Start, 1), Look(300, 0), Send(400, Start, 1), Look(500, 2),
                 Look(600, 3)}},
        RunCase{"EveryStartFails", 100, 100, 100, 1.0, -1, 0.0, 148, -1,
                {Send(0, Start, 1), Look(100, 0), Send(200, Start, 1), Look(300, 0), Send(400, Start, 1),
                 Look(500, 0)}},
        RunCase{"StopWhileAFailingStartKindlesBlowsAsUsual", 100, 100, 50, 1.0, 1, 0.0, 148, 0,
                {Send(0, Start, 1), Send(50, Stop, 4), Look(99, 4), Look(100, 0), Send(200, Start, 1), Look(300, 2)}},
        RunCase{"FailedStartOfNoLengthIsOverAtOnce", 0, 100, 100, 1.0, 1, 0.0, 148, 0,
                {Send(0, Start, 0), Send(10, Start, 2)}},
        RunCase{"StartWhileBurningUsesNoFailure", 100, 100, 100, 1.0, 0, 0.0, 148, 0,
                {Send(0, Start, 1), Look(150, 2), Send(150, Start, 2), Look(250, 3)}},
        // The battery sags while the glow plug is on, and is back after.
        RunCase{"SagWhileKindling", 100, 100, 100, 1.0, 0, 1.0, 148, 0,
                {Look(0, 0, 148), Send(0, Start, 1, 136), Look(99, 1, 136), Look(100, 2, 148), Look(200, 3, 148)}},
        RunCase{"SagWhileThePlugIsSwitchedOn", 100, 100, 100, 1.0, 0, 1.0, 148, 0,
                {Send(0, PlugOn, 0, 136), Look(5000, 0, 136), Send(5000, PlugOff, 0, 148)}},
        RunCase{"SagWhileAFailedStartKindles", 100, 100, 100, 1.0, 1, 1.2, 150, 0,
                {Send(0, Start, 1, 136), Look(100, 0, 150)}},
        RunCase{"NoSagByDefault", 100, 100, 100, 1.0, 0, 0.0, 148, 0,
                {Send(0, Start, 1, 148), Send(0, PlugOn, 1, 148)}},
        RunCase{"SagStopsAtZero", 100, 100, 100, 1.0, 0, 10.0, 20, 0, {Send(0, PlugOn, 0, 0), Send(0, PlugOff, 0, 20)}},
        // The time scale: heater time runs X times as fast.
        RunCase{"AnHourInAMinute", 3000, 3000, 3000, 60.0, 0, 0.0, 148, 0,
                {Send(0, Start, 1), Look(49, 1), Look(50, 2), Look(99, 2), Look(100, 3), Send(100, Stop, 4),
                 Look(149, 4), Look(150, 0)}},
        RunCase{"SlowerThanReal", 100, 100, 100, 0.5, 0, 0.0, 148, 0, {Send(0, Start, 1), Look(199, 1), Look(200, 2)}},
        RunCase{"FailedStartOnScaledTime", 3000, 3000, 3000, 100.0, 1, 0.0, 148, 0,
                {Send(0, Start, 1), Look(29, 1), Look(30, 0)}},
        // A new scale counts from when it is set: what ran before stays.
        RunCase{"ScaleChangedHalfWayThroughKindling", 1000, 1000, 1000, 1.0, 0, 0.0, 148, 0,
                {Send(0, Start, 1), Rescale(500, 10.0, 1), Look(549, 1), Look(550, 2), Look(649, 2), Look(650, 3)}},
        RunCase{"ScaleBackToOne", 1000, 1000, 1000, 10.0, 0, 0.0, 148, 0,
                {Send(0, Start, 1), Rescale(50, 1.0, 1), Look(549, 1), Look(550, 2)}},
        RunCase{"ZeroScaleMeansOne", 100, 100, 100, 0.0, 0, 0.0, 148, 0,
                {Send(0, Start, 1), Look(99, 1), Look(100, 2)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelTimeScale, HeaterTimeRunsScaledFromWhenSet)
{
    HeaterModel model(T0);
    EXPECT_EQ(model.TimeScale(), 1.0);
    EXPECT_EQ(model.HeaterTime(At(1000)), At(1000));
    model.SetTimeScale(3600, At(1000));
    EXPECT_EQ(model.TimeScale(), 3600.0);
    EXPECT_EQ(model.HeaterTime(At(1000)), At(1000));
    EXPECT_EQ(model.HeaterTime(At(2000)), At(1000) + std::chrono::hours(1));
    model.SetTimeScale(1e9, At(2000));
    EXPECT_EQ(model.TimeScale(), HeaterModel::MaxTimeScale);
    model.SetTimeScale(-3, At(2000));
    EXPECT_EQ(model.TimeScale(), 1.0);
    model.SetTimeScale(std::nan(""), At(2000));
    EXPECT_EQ(model.TimeScale(), 1.0);
    EXPECT_EQ(model.HeaterTime(At(3000)), At(1000) + std::chrono::hours(1) + milliseconds(1000));
}

// --- the cabin -------------------------------------------------------------

// The heater held in one mode for a while, looked at once at the end.
struct CabinCase {
    const char* name;
    std::uint8_t mode;
    double ambient;
    double start;
    double minutes;   // of heater time
    double scale;     // the minutes take minutes / scale of real time
    bool thermal;
    double cabin;     // then, to 0.01
    int reading;      // what ReadTemperature answers then
};

class ModelCabin : public ::testing::TestWithParam<CabinCase> {};

TEST_P(ModelCabin, WarmsByModeAndCoolsTowardAmbient)
{
    const CabinCase& c = GetParam();
    HeaterModel model(T0);
    model.SetModeTimings(24 * 3600 * 1000, 24 * 3600 * 1000, 24 * 3600 * 1000, T0); // the mode stays
    model.SetTimeScale(c.scale, T0);
    model.SetAmbient(c.ambient, T0);
    model.SetCabinTemperature(c.start, T0);
    model.SetThermal(c.thermal, T0);
    model.SetMode(c.mode, T0);
    const auto end
        = T0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.minutes * 60 / c.scale));
    EXPECT_EQ(model.Execute(ReadTemperature, 0, end), c.reading);
    EXPECT_NEAR(model.CabinTemperature(), c.cabin, 0.01);
    EXPECT_EQ(model.Mode(), c.mode);
}

// Levels: ambient + 6 kindling, + 25 burning 1, + 40 burning 2; the cabin
// closes in on them with a time constant of 20 minutes.
INSTANTIATE_TEST_SUITE_P(
    Cabin, ModelCabin,
    ::testing::Values(
        // From 5 degrees, ten minutes in each mode: burning 2 is past 20.
        CabinCase{"Burning2TenMinutes", 3, 5, 5, 10, 1, true, 20.74, 21},
        CabinCase{"Burning1TenMinutes", 2, 5, 5, 10, 1, true, 14.84, 15},
        CabinCase{"KindlingTenMinutes", 1, 5, 5, 10, 1, true, 7.36, 7},
        CabinCase{"BlowingPutsNoHeatIn", 4, 5, 5, 10, 1, true, 5.00, 5},
        CabinCase{"StoppedAtAmbientStays", 0, 5, 5, 60, 1, true, 5.00, 5},
        CabinCase{"Burning1ReachesTwentyInEighteenMinutes", 2, 5, 5, 18.33, 1, true, 20.00, 20},
        CabinCase{"Burning2LevelsOffFortyAbove", 3, 5, 5, 600, 1, true, 45.00, 45},
        // Cooling back: most of the way in an hour.
        CabinCase{"CoolsForTwentyMinutes", 0, 5, 20, 20, 1, true, 10.52, 11},
        CabinCase{"CoolsForAnHour", 0, 5, 20, 60, 1, true, 5.75, 6},
        CabinCase{"BlowingCoolsToo", 4, 5, 30, 20, 1, true, 14.20, 14},
        CabinCase{"WarmsUpToAWarmerAmbient", 0, 10, 0, 20, 1, true, 6.32, 6},
        CabinCase{"ReadsZeroBelowZero", 0, -20, -5, 20, 1, true, -14.48, 0},
        CabinCase{"Burning2InAColdVan", 3, -10, -10, 30, 1, true, 21.07, 21},
        // Heater time: an hour at 3600 is a second.
        CabinCase{"CoolsForAnHourScaled", 0, 5, 20, 60, 3600, true, 5.75, 6},
        CabinCase{"Burning2TenMinutesScaled", 3, 5, 5, 10, 60, true, 20.74, 21},
        // Off, the reading stays where it was put, whatever the mode.
        CabinCase{"OffStaysPut", 3, 5, 25, 60, 1, false, 25.00, 25}),
    [](const auto& info) { return std::string(info.param.name); });

// The cabin follows the modes as they run into each other, and it does not
// matter how often anyone looks.
TEST(ModelCabin, FollowsTheModesAndNotTheLooks)
{
    const auto run = [](int lookEveryMs) {
        HeaterModel model(T0);
        model.SetModeTimings(60000, 300000, 120000, T0);
        model.SetThermal(true, T0);
        model.SetCabinTemperature(5, T0); // at the ambient temperature
        model.Execute(Start, 0, T0);
        std::vector<int> readings;
        for (int ms = 0; ms <= 40 * 60000; ms += lookEveryMs) {
            if (ms == 30 * 60000)
                model.Execute(Stop, 0, At(ms));
            model.Advance(At(ms));
            if (ms % (5 * 60000) == 0)
                readings.push_back(model.Temperature());
        }
        return std::make_pair(model.CabinTemperature(), readings);
    };
    const auto [often, oftenReadings] = run(1000);
    const auto [seldom, seldomReadings] = run(5 * 60000);
    EXPECT_NEAR(often, seldom, 1e-9);
    EXPECT_EQ(oftenReadings, seldomReadings);
    // Up while burning (to 30 minutes), down after.
    ASSERT_EQ(oftenReadings.size(), 9u);
    for (std::size_t i = 1; i <= 6; ++i)
        EXPECT_GT(oftenReadings[i], oftenReadings[i - 1]) << i;
    for (std::size_t i = 7; i < oftenReadings.size(); ++i)
        EXPECT_LT(oftenReadings[i], oftenReadings[i - 1]) << i;
    // One minute kindling, five burning 1, then burning 2 to 30 minutes.
    const double k = HeaterModel::CoolingPerSecond;
    double t = 5;
    t = 11 + (t - 11) * std::exp(-k * 60);
    t = 30 + (t - 30) * std::exp(-k * 300);
    t = 45 + (t - 45) * std::exp(-k * 24 * 60);
    t = 5 + (t - 5) * std::exp(-k * 10 * 60);
    EXPECT_NEAR(often, t, 1e-6);
}

TEST(ModelCabin, SettingsTakeEffectFromWhenTheyAreMade)
{
    HeaterModel model(T0);
    model.SetThermal(true, T0);
    model.SetCabinTemperature(20, T0);
    model.SetAmbient(20, T0);
    // Twenty minutes at an ambient of 20: nothing moves; then 20 at 5.
    model.SetAmbient(5, T0 + std::chrono::minutes(20));
    model.Advance(T0 + std::chrono::minutes(40));
    EXPECT_NEAR(model.CabinTemperature(), 10.52, 0.01);
    // Switched off, the cabin stays; on again, it goes on from there.
    model.SetThermal(false, T0 + std::chrono::minutes(40));
    model.Advance(T0 + std::chrono::minutes(100));
    EXPECT_NEAR(model.CabinTemperature(), 10.52, 0.01);
    model.SetThermal(true, T0 + std::chrono::minutes(100));
    model.Advance(T0 + std::chrono::minutes(120));
    EXPECT_NEAR(model.CabinTemperature(), 5 + 5.52 / std::exp(1.0), 0.01);
    // A raw set is the reading from then on.
    model.SetCabinTemperature(33, T0 + std::chrono::minutes(120));
    EXPECT_EQ(model.Execute(ReadTemperature, 0, T0 + std::chrono::minutes(120)), 33);
}

} // namespace
