/*
 * Plays the heater as a state machine that catches up when asked. Execute and the setters that
 * take a time first call Advance, which ends the modes whose time has run out and brings the cabin
 * through each stretch, and then make their change. Modes and cabin run on heater time, which
 * HeaterTime derives from the time passed in. A setting has one slot number across the current,
 * permanent and range arrays: its position in SettingTable, with the cabin fan mode in the last
 * slot.
 */
#include "HeaterModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/Commands.h"

namespace {

constexpr std::size_t CabinFanSlot = SettingCount;

constexpr std::uint8_t Byte(int value)
{
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// The factory value and range of each slot, from the shared table. The
// cabin fan mode takes any parameter.
struct SlotInfo {
    std::uint8_t factory;
    std::uint8_t lo;
    std::uint8_t hi;
};

constexpr SlotInfo Slot(std::size_t slot)
{
    if (slot == CabinFanSlot)
        return {CabinFanSetting.factory, 0, std::numeric_limits<std::uint8_t>::max()};
    const SettingInfo& s = SettingTable[slot];
    return {s.factory, Byte(s.min), Byte(s.max)};
}

// The pointer distance is the index, so a must point into ActuatorTable; callers rule out null
// first.
std::size_t ActuatorSlot(const ActuatorInfo* a)
{
    return static_cast<std::size_t>(a - ActuatorTable);
}

} // namespace

HeaterModel::HeaterModel(Clock::time_point now)
    : modeSince_(now), realSince_(now), heaterSince_(now), cabinAt_(now)
{
    for (std::size_t i = 0; i < SlotCount; ++i) {
        const SlotInfo info = Slot(i);
        current_[i] = permanent_[i] = info.factory;
        lo_[i] = info.lo;
        hi_[i] = info.hi;
    }
}

int HeaterModel::SlotOf(std::uint8_t setCode)
{
    if (const SettingInfo* s = SettingBySetCode(setCode))
        return static_cast<int>(s - SettingTable);
    return setCode == CabinFanSetting.setCode ? static_cast<int>(CabinFanSlot) : -1;
}

int HeaterModel::SlotOfRead(std::uint8_t readCode)
{
    if (const SettingInfo* s = SettingByReadCode(readCode))
        return static_cast<int>(s - SettingTable);
    return readCode == CabinFanSetting.readCode ? static_cast<int>(CabinFanSlot) : -1;
}

HeaterModel::Clock::time_point HeaterModel::HeaterTime(Clock::time_point now) const
{
    // At scale 60, 2 seconds passed in add 120 seconds of heater time.
    const Clock::duration real = now - realSince_;
    if (scale_ == 1.0)
        return heaterSince_ + real;
    const double scaled = static_cast<double>(real.count()) * scale_;
    return heaterSince_ + Clock::duration(static_cast<Clock::rep>(std::llround(scaled)));
}

void HeaterModel::SetTimeScale(double scale, Clock::time_point now)
{
    // The time so far is settled at the old scale. HeaterTime still reads the old realSince_ and
    // scale_, so heaterSince_ must be set before them, or the heater's clock would jump.
    Advance(now);
    heaterSince_ = HeaterTime(now);
    realSince_ = now;
    scale_ = scale > 0.0 ? std::min(scale, MaxTimeScale) : 1.0; // a NaN fails the test too
}

double HeaterModel::Heat() const
{
    switch (mode_) {
    case ModeKindling: return HeatKindling;
    case ModeBurning1: return HeatBurning1;
    case ModeBurning2: return HeatBurning2;
    default: return 0.0;
    }
}

void HeaterModel::Warm(Clock::time_point heaterNow)
{
    if (heaterNow <= cabinAt_)
        return;
    if (thermal_) {
        // With the mode fixed, the cabin closes in on the level where heat in
        // and heat lost are equal, by the same share every second.
        const double seconds = std::chrono::duration<double>(heaterNow - cabinAt_).count();
        // In burning 2 with ambient 5 the level is 45: a cabin at 5 reaches about 30.3 after 1200
        // seconds.
        const double level = ambient_ + Heat() / CoolingPerSecond;
        cabin_ = level + (cabin_ - level) * std::exp(-CoolingPerSecond * seconds);
    }
    // This moves on even with the thermal model off, so switching it on later does not warm or
    // cool the cabin for the time before.
    cabinAt_ = heaterNow;
}

void HeaterModel::Advance(Clock::time_point now)
{
    const Clock::time_point heaterNow = HeaterTime(now);
    // With phases of 3000 ms, a look 7 seconds after kindling began ends kindling at 3 and burning
    // 1 at 6, leaving burning 2 one second old. The loop ends because the timed modes lead to stop
    // or burning 2, which have no time limit.
    for (;;) {
        int phaseMs = 0;
        std::uint8_t next = ModeStop;
        bool timed = true;
        switch (mode_) {
        case ModeKindling: phaseMs = kindlingMs_; next = startFails_ ? ModeStop : ModeBurning1; break;
        case ModeBurning1: phaseMs = burning1Ms_; next = ModeBurning2; break;
        case ModeBlowing: phaseMs = blowingMs_; next = ModeStop; break;
        default: timed = false; break;
        }
        if (!timed)
            break;
        // Each mode ends when its time is up after the last one ended, not
        // when someone looks, so the phases do not drift.
        const auto end = modeSince_ + std::chrono::milliseconds(std::max(0, phaseMs));
        if (heaterNow < end)
            break;
        // The cabin is worked out before mode_ changes, so the stretch counts with the heat of the
        // mode that was running.
        Warm(end);
        mode_ = next;
        modeSince_ = end;
        startFails_ = false;
    }
    Warm(heaterNow);
}

void HeaterModel::SetMode(std::uint8_t mode, Clock::time_point now)
{
    Advance(now);
    mode_ = mode;
    modeSince_ = HeaterTime(now);
    startFails_ = false;
}

void HeaterModel::SetModeTimings(int kindlingMs, int burning1Ms, int blowingMs, Clock::time_point now)
{
    Advance(now);
    kindlingMs_ = kindlingMs;
    burning1Ms_ = burning1Ms;
    blowingMs_ = blowingMs;
}

std::uint8_t HeaterModel::Voltage() const
{
    // A volt is about 11.9 raw units, so a resting 148 with a sag of 1 V reads 136.
    const double sagged = voltage_ - (PlugHeating() ? sagVolts_ * RawPerVolt : 0.0);
    return Byte(static_cast<int>(std::lround(std::clamp(sagged, 0.0, 255.0))));
}

void HeaterModel::SetSag(double volts)
{
    sagVolts_ = volts > 0.0 ? volts : 0.0;
}

bool HeaterModel::PlugHeating() const
{
    return mode_ == ModeKindling || ActuatorOn(PlugOn);
}

std::uint8_t HeaterModel::Temperature() const
{
    return Byte(static_cast<int>(std::lround(std::clamp(cabin_, 0.0, 255.0))));
}

void HeaterModel::SetCabinTemperature(double celsius, Clock::time_point now)
{
    // Past time is applied to the old value first. Infinity or NaN is then ignored, as it would
    // carry over into later cabin calculations.
    Advance(now);
    if (std::isfinite(celsius))
        cabin_ = celsius;
}

void HeaterModel::SetAmbient(double celsius, Clock::time_point now)
{
    Advance(now);
    if (std::isfinite(celsius))
        ambient_ = celsius;
}

void HeaterModel::SetThermal(bool on, Clock::time_point now)
{
    // The stretch up to now still follows the old switch.
    Advance(now);
    thermal_ = on;
}

std::uint8_t HeaterModel::Execute(std::uint8_t code, std::uint8_t parameter, Clock::time_point now)
{
    Advance(now);
    switch (code) {
    case Start:
        if (mode_ == ModeStop || mode_ >= ModeBlowing) {
            SetMode(ModeKindling, now);
            // This must come after SetMode, which clears the flag. A count of -1 fails this start
            // too but is not counted down.
            startFails_ = failStarts_ != 0;
            if (failStarts_ > 0)
                --failStarts_;
            Advance(now); // a phase of no length is over at once
        }
        return 0;
    case Stop:
        if (mode_ >= ModeKindling && mode_ <= ModeBurning2) {
            SetMode(ModeBlowing, now);
            Advance(now);
        }
        return 0;
    case ReadMode: return mode_;
    case ReadVoltage: return Voltage();
    case ReadTemperature: return Temperature();
    case WriteConfig: permanent_ = current_; return 0;
    case RestoreFactory:
        // permanent_ is left alone, so the factory values become permanent only with a later
        // WriteConfig.
        for (std::size_t i = 0; i < SlotCount; ++i)
            current_[i] = Slot(i).factory;
        return 0;
    default: break;
    }
    if (const int i = SlotOf(code); i >= 0) {
        const auto k = static_cast<std::size_t>(i);
        // std::clamp needs lo_ to be no greater than hi_, which the table's ranges and the swap in
        // SetSettingRange ensure.
        current_[k] = std::clamp(parameter, lo_[k], hi_[k]);
        return current_[k];
    }
    if (const int i = SlotOfRead(code); i >= 0)
        return current_[static_cast<std::size_t>(i)];
    if (const ActuatorInfo* a = ActuatorByCode(code)) {
        actuators_[ActuatorSlot(a)] = code == a->onCode;
        return 0;
    }
    return 0;
}

std::uint8_t HeaterModel::Setting(std::uint8_t setCode) const
{
    const int i = SlotOf(setCode);
    return i < 0 ? 0 : current_[static_cast<std::size_t>(i)];
}

void HeaterModel::SetSetting(std::uint8_t setCode, std::uint8_t value)
{
    if (const int i = SlotOf(setCode); i >= 0)
        current_[static_cast<std::size_t>(i)] = value;
}

// Only later set commands use the new range; a value already stored outside it stays.
void HeaterModel::SetSettingRange(std::uint8_t setCode, std::uint8_t lo, std::uint8_t hi)
{
    const int i = SlotOf(setCode);
    if (i < 0)
        return;
    if (lo > hi)
        std::swap(lo, hi);
    lo_[static_cast<std::size_t>(i)] = lo;
    hi_[static_cast<std::size_t>(i)] = hi;
}

std::uint8_t HeaterModel::PermanentSetting(std::uint8_t setCode) const
{
    const int i = SlotOf(setCode);
    return i < 0 ? 0 : permanent_[static_cast<std::size_t>(i)];
}

std::uint8_t HeaterModel::FactorySetting(std::uint8_t setCode)
{
    const int i = SlotOf(setCode);
    return i < 0 ? 0 : Slot(static_cast<std::size_t>(i)).factory;
}

bool HeaterModel::ActuatorOn(std::uint8_t code) const
{
    const ActuatorInfo* a = ActuatorByCode(code);
    return a != nullptr && actuators_[ActuatorSlot(a)];
}
