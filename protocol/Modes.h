// What the heater's modes (ReadMode's answer) mean, for every program: which
// modes run and what each mode locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/Commands.h"
#include "protocol/Settings.h"

// Modes 1 to 3 (KINDLING, BURNING 1, BURNING 2): the heater is running.
constexpr bool IsRunning(std::uint8_t mode)
{
    return mode >= 1 && mode <= 3;
}
constexpr bool IsRunning(std::optional<std::uint8_t> mode)
{
    return mode && IsRunning(*mode);
}
// The running modes, in order (for the texts made from this fact, such as
// Home Assistant's templates).
inline constexpr std::array<std::uint8_t, 3> RunningModes{1, 2, 3};

// What a mode locks, in the window and for the service's clients alike.
enum class ModeLock {
    None,    // mode 0 (STOP), a mode above 4: every command
    Running, // modes 1 to 3: stop and the adjustments allowed while running
    All,     // mode 4 (BLOWING): no command
};
constexpr ModeLock LockIn(std::uint8_t mode)
{
    if (IsRunning(mode))
        return ModeLock::Running;
    return mode == 4 ? ModeLock::All : ModeLock::None;
}

// The adjustments allowed while the heater runs: every setting but the
// turbine's kindling level and the run time.
constexpr bool AdjustableWhileRunning(const SettingInfo& setting)
{
    return setting.kind != SettingKind::RunTime && setting.setCode != SetTurbineKindling;
}

// A mode's own text without the status line's leading space ("BURNING 1");
// empty for modes without one.
constexpr std::string_view ModeWord(std::uint8_t mode)
{
    const std::string_view text = ModeText(mode);
    return text.empty() ? text : text.substr(1);
}
