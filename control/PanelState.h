// The panel's flags and counters and the heater control routines. All of it
// belongs to the UI thread; the reply slot and PortOpen live in the link.
#pragma once

#include <QString>

#include <cstdint>

#include "link/PortUnit.h"

class UpDown;

extern bool Connected;      // the controller answers
extern bool Busy;           // a transaction is under way
extern bool ReplyTimedOut;  // set by the reply timer
extern bool Running;        // the heater was started from this panel
extern int PollPhase;       // 0 mode, 1 voltage, 2 temperature

// Per up-down (index = the up-down's number, 1..7): the value to fall back to
// when writing that setting fails.
extern int LastAccepted[8];

// The one road to the heater: sends the command up to three times and
// returns true when the controller answered this code (its value is then in
// ReplyValue).
bool SendCommand(std::uint8_t code, std::uint8_t parameter);

// Connection states.
void EnterNoConnection();
void EnterConnected();

// Readings and mode display.
void ShowHeaterMode(std::uint8_t mode);
void ShowVoltage(std::uint8_t raw);
void ShowTemperature(std::uint8_t raw);
void ShowSettingLabels();
// The run time's unit label: "Constantly" or "Minutes".
void ShowRunTimeUnit(bool constantly);

// Settings transfer.
void SendAllSettings();
void ReadAllSettings();

// Control groups.
void EnableAllControls();
void DisableAllControls();
void AllowRunningAdjustments();

// The settings report.
void FillSettingsLog();

// Number texts: hundredths as a decimal number with trailing zeros dropped,
// in the user's decimal separator; voltage and frequency in hundredths,
// rounded half to even.
int VoltageHundredths(std::uint8_t raw);
int FrequencyHundredths(int period);
QString FormatHundredths(int hundredths);
