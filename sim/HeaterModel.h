// The heater controller itself, as the simulator plays it: its mode and the
// timing of each mode, the readings, the settings with their ranges and
// factory values (from the shared table in protocol/Settings.h), the
// permanent copy WriteConfig makes, the actuators, and what each command
// does and what it answers.
//
// A plain value: no device, no thread, no lock. Whatever depends on time
// takes the time as an argument, so it can be stepped through without
// waiting. HeaterSim keeps one under its lock.
//
// The heater's own clock: every time the model keeps (the length of each
// mode, the cabin warming and cooling) runs on heater time, which goes
// TimeScale() times as fast as the times passed in. At the default scale of
// 1 the two are the same.
//
// The cabin: with the thermal model on, the temperature reading is a cabin
// that warms while the heater burns and cools toward the ambient temperature
// the rest of the time, dT/dt = heat(mode) - k (T - ambient), worked out
// exactly for each stretch of one mode, so it does not depend on how often
// anyone looks. Off (the default), the reading stays where it was set.
//
// The battery: the voltage reading is the resting voltage less the sag while
// the glow plug is on (kindling, or the plug switched on by its actuator
// code); it is back at rest as soon as the plug is off. No sag by default.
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

    // The cabin of a van with a 2-5 kW heater: the heat each mode puts in,
    // in degrees per second of heater time, and k, the share of the
    // difference to the ambient temperature lost each second (a time
    // constant of 20 minutes: most of the way back to ambient in an hour).
    // Burning 2 takes the cabin from 5 to 20 degrees in under 10 minutes,
    // burning 1 in about 18; kindling only just warms it.
    static constexpr double DefaultAmbient = 5.0;
    static constexpr double CoolingPerSecond = 1.0 / 1200.0;
    static constexpr double HeatKindling = 6.0 * CoolingPerSecond;  // levels off 6 degrees above ambient
    static constexpr double HeatBurning1 = 25.0 * CoolingPerSecond; // 25 above
    static constexpr double HeatBurning2 = 40.0 * CoolingPerSecond; // 40 above
    // Raw voltage units per volt (a raw step is 43/512 V).
    static constexpr double RawPerVolt = 512.0 / 43.0;
    static constexpr double MaxTimeScale = 100000.0;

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

    // Kindling runs into burning 1 (or, for a start that fails, back into
    // stop), burning 1 into burning 2, blowing into stop, each after its own
    // time; the other modes stay until a command moves them. The cabin
    // follows. Mode(), Voltage() and Temperature() are as of the last time
    // passed in.
    void Advance(Clock::time_point now);
    std::uint8_t Mode() const { return mode_; }
    void SetMode(std::uint8_t mode, Clock::time_point now); // restarts the timing of that mode
    // New times for kindling, burning 1 and blowing, in heater time. What
    // has run out by now stays run out.
    void SetModeTimings(int kindlingMs, int burning1Ms, int blowingMs, Clock::time_point now);

    // How many times as fast as the times passed in heater time runs, from
    // now on (what has passed stays as it was). Clamped to
    // (0, MaxTimeScale]; anything else (0, negative, not a number) is 1.
    void SetTimeScale(double scale, Clock::time_point now);
    double TimeScale() const { return scale_; }
    // The heater's clock at now: the start of the model's time plus the
    // scaled time since.
    Clock::time_point HeaterTime(Clock::time_point now) const;

    // The voltage reading: the resting voltage less the sag while the glow
    // plug is on.
    std::uint8_t Voltage() const;
    std::uint8_t RestingVoltage() const { return voltage_; }
    void SetVoltage(std::uint8_t raw) { voltage_ = raw; }
    // In volts, 0 or more.
    double Sag() const { return sagVolts_; }
    void SetSag(double volts);
    bool PlugHeating() const; // kindling, or the plug switched on

    // The temperature reading: the cabin in whole degrees, 0..255.
    std::uint8_t Temperature() const;
    double CabinTemperature() const { return cabin_; }
    // The cabin is set to raw from the last time passed in on.
    void SetTemperature(std::uint8_t raw) { cabin_ = raw; }
    // Brings the cabin up to now first, then sets it.
    void SetCabinTemperature(double celsius, Clock::time_point now);
    double Ambient() const { return ambient_; }
    void SetAmbient(double celsius, Clock::time_point now);
    bool Thermal() const { return thermal_; }
    void SetThermal(bool on, Clock::time_point now);

    // The next n starts fail: kindling runs its time and the heater goes
    // back to stop, never burning. Negative: every start fails. A start
    // that is already kindling keeps its fate.
    void SetFailStarts(int n) { failStarts_ = n < 0 ? -1 : n; }
    int FailStarts() const { return failStarts_; } // still to fail; -1 every one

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

    // Brings the cabin from cabinAt_ up to heaterNow in the present mode.
    void Warm(Clock::time_point heaterNow);
    double Heat() const;

    std::uint8_t mode_ = ModeStop;
    bool startFails_ = false; // the kindling under way ends in stop
    int failStarts_ = 0;
    // All in heater time but realSince_.
    Clock::time_point modeSince_;
    Clock::time_point realSince_;   // the times passed in from here on
    Clock::time_point heaterSince_; // are heater time from here on
    double scale_ = 1.0;
    int kindlingMs_ = DefaultPhaseMs;
    int burning1Ms_ = DefaultPhaseMs;
    int blowingMs_ = DefaultPhaseMs;
    std::uint8_t voltage_ = DefaultVoltage;
    double sagVolts_ = 0.0;
    bool thermal_ = false;
    double cabin_ = DefaultTemperature;
    double ambient_ = DefaultAmbient;
    Clock::time_point cabinAt_; // the cabin is worked out up to here
    std::array<std::uint8_t, SlotCount> current_{};
    std::array<std::uint8_t, SlotCount> permanent_{};
    std::array<std::uint8_t, SlotCount> lo_{};
    std::array<std::uint8_t, SlotCount> hi_{};
    std::array<bool, ActuatorCount> actuators_{};
};
