// Turning the heater's values into texts, bar positions and the control
// rules of each heater mode; and the number formats they use.
#pragma once

#include <QChar>
#include <QString>

#include <cstdint>

#include "protocol/Scales.h" // VoltageHundredths, ShownVoltageHundredths, FrequencyHundredths
#include "protocol/Settings.h"

void ShowHeaterMode(std::uint8_t mode);
void ShowVoltage(std::uint8_t raw);
void ShowTemperature(std::uint8_t raw);
// The fuel pump frequencies and the run time's unit, from the positions the
// up-downs show now.
void ShowSettingLabels();
// The run time's unit label: "Constantly" or "Minutes".
void ShowRunTimeUnit(bool constantly);

// The status line for a mode: "HEATER MODE n" and the mode's text.
QString HeaterModeText(std::uint8_t mode);
// A mode's own text without the frame ("BURNING 1"); empty for modes
// without one.
QString ModeName(std::uint8_t mode);

// Number texts: hundredths as a decimal number with trailing zeros dropped,
// in the user's decimal separator unless another is given (the hundredths
// themselves: protocol/Scales.h).
// The shown voltage as a number with a point, whatever the locale: "13.18".
QString VoltageNumber(std::uint8_t raw);
QString FormatHundredths(int hundredths);
QString FormatHundredths(int hundredths, QChar decimalPoint);
// A fuel pump period's label text ("1.43 Hz").
QString FrequencyText(int period);
