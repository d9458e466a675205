// Locking and unlocking the window's command controls.
#pragma once

#include <string_view>

#include "protocol/Modes.h" // AdjustableWhileRunning
#include "protocol/Settings.h"

// The command controls, by object name, in the order they are switched.
inline constexpr std::string_view CommandControls[] = {
    "Button1",  "Button2",  "Button3",  "Button4",  "Button9",  "Button10", "Button15",
    "Button16", "Button7",  "Button8",  "Button13", "Button14", "Button11", "Button12",
    "UpDown1",  "UpDown4",  "UpDown5",  "UpDown7",  "UpDown3",  "UpDown6",  "UpDown2",
};

// The START and STOP buttons.
inline constexpr std::string_view StartButton = "Button1";
inline constexpr std::string_view StopButton = "Button2";
// WRITE CONFIG TO HEATER and RESTORE FACTORY SETTINGS.
inline constexpr std::string_view WriteConfigButton = "Button11";
inline constexpr std::string_view RestoreFactoryButton = "Button12";

void EnableAllControls();
void DisableAllControls();
// Unlocks the adjustments allowed while the heater runs (every up-down but
// the turbine's kindling level and the run time); buttons stay as they are.
void AllowRunningAdjustments();
