// The heater controller itself, as the simulator plays it: its mode and the
// timing of each mode, the readings, the settings with their ranges and
// factory values (from the shared table in protocol/Settings.h), the
// permanent copy WriteConfig makes, the actuators, and what each command
// does and what it answers.
//
// A plain value: no device, no thread, no lock. Whatever depends on time
// takes the time as an argument, so it can be stepped through without
// waiting. HeaterSim keeps one under its lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/Settings.h"

class HeaterModel {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int DefaultPhaseMs = 3000;
    static constexpr std::uint8_t DefaultVoltage = 148;
    static constexpr std::uint8_t DefaultTemperature = 25;

    // Modes as ReadMode reports them.
    static constexpr std::uint8_t ModeStop = 0;
    static constexpr std::uint8_t ModeKindling = 1;
    static constexpr std::uint8_t ModeBurning1 = 2;
    static constexpr std::uint8_t ModeBurning2 = 3;
    static constexpr std::uint8_t ModeBlowing = 4;

    // Stopped since now, settings at their factory values, actuators off.
    explicit HeaterModel(Clock::time_point now);

    // Carries out a command received at now and returns the value the
    // reply carries. Start goes from stop, blowing or an unknown mode to
    // kindling; Stop goes from kindling or burning to blowing; set commands
    // store their parameter clamped to the setting's range and answer with
    // what they stored; reads answer the value; WriteConfig makes the
    // settings permanent, RestoreFactory brings back the factory values;
    // actuator codes switch. Everything else (PreRead, unknown codes)
    // answers 0 and changes nothing.
    std::uint8_t Execute(std::uint8_t code, std::uint8_t parameter, Clock::time_point now);

    // Kindling runs into burning 1, burning 1 into burning 2, blowing into
    // stop, each after its own time; the other modes stay until a command
    // moves them. Mode() is the mode as of the last time passed in.
    void Advance(Clock::time_point now);
    std::uint8_t Mode() const { return mode_; }
    void SetMode(std::uint8_t mode, Clock::time_point now); // restarts the timing of that mode
    // New times for kindling, burning 1 and blowing. What has run out by
    // now stays run out.
    void SetModeTimings(int kindlingMs, int burning1Ms, int blowingMs, Clock::time_point now);

    std::uint8_t Voltage() const { return voltage_; }
    void SetVoltage(std::uint8_t raw) { voltage_ = raw; }
    std::uint8_t Temperature() const { return temperature_; }
    void SetTemperature(std::uint8_t raw) { temperature_ = raw; }

    // Settings by their set code: those of SettingTable and the cabin fan
    // mode. Other codes read as 0 and are ignored when set.
    static bool IsSetting(std::uint8_t setCode) { return SlotOf(setCode) >= 0; }
    std::uint8_t Setting(std::uint8_t setCode) const;
    void SetSetting(std::uint8_t setCode, std::uint8_t value); // no clamping
    // The range a set command clamps to (the bounds swapped if need be).
    void SetSettingRange(std::uint8_t setCode, std::uint8_t lo, std::uint8_t hi);
    std::uint8_t PermanentSetting(std::uint8_t setCode) const;
    static std::uint8_t FactorySetting(std::uint8_t setCode);

    // By either of an actuator's codes; false for any other code.
    bool ActuatorOn(std::uint8_t code) const;

private:
    // One slot per entry of SettingTable, then the cabin fan mode.
    static constexpr std::size_t SlotCount = SettingCount + 1;
    static int SlotOf(std::uint8_t setCode);
    static int SlotOfRead(std::uint8_t readCode);

    std::uint8_t mode_ = ModeStop;
    Clock::time_point modeSince_;
    int kindlingMs_ = DefaultPhaseMs;
    int burning1Ms_ = DefaultPhaseMs;
    int blowingMs_ = DefaultPhaseMs;
    std::uint8_t voltage_ = DefaultVoltage;
    std::uint8_t temperature_ = DefaultTemperature;
    std::array<std::uint8_t, SlotCount> current_{};
    std::array<std::uint8_t, SlotCount> permanent_{};
    std::array<std::uint8_t, SlotCount> lo_{};
    std::array<std::uint8_t, SlotCount> hi_{};
    std::array<bool, ActuatorCount> actuators_{};
};
