/*
 * Turns raw bytes from the heater into texts and bar positions. The Show functions pass the
 * results to the view, while the others only build strings. Showing a mode also decides which
 * controls stay usable, so it does more than display.
 */
#include "heater/Readings.h"

#include <QLocale>

#include "heater/ControlGroups.h"
#include "heater/PanelView.h"
#include "protocol/Commands.h"
#include "protocol/Modes.h"

// 1318 gives "13.18", 1320 gives "13.2" and 1300 gives "13". The two digits are added one at a
// time, so 1305 keeps its inner zero and becomes "13.05".
QString FormatHundredths(int hundredths, QChar decimalPoint)
{
    const int whole = hundredths / 100;
    const int fraction = hundredths % 100;
    QString text = QString::number(whole);
    if (fraction == 0)
        return text;
    text += decimalPoint;
    text += QString::number(fraction / 10);
    if (fraction % 10 != 0)
        text += QString::number(fraction % 10);
    return text;
}

QString FormatHundredths(int hundredths)
{
    const QString point = QLocale().decimalPoint();
    // The locale gives its separator as a string; the first character is used, or a point when it
    // is empty.
    return FormatHundredths(hundredths, point.isEmpty() ? QChar(u'.') : point.front());
}

QString VoltageNumber(std::uint8_t raw)
{
    return FormatHundredths(ShownVoltageHundredths(raw), QChar(u'.'));
}

QString FrequencyText(int period)
{
    return FormatHundredths(FrequencyHundredths(period)) + QStringLiteral(" Hz");
}

QString ModeName(std::uint8_t mode)
{
    const std::string_view text = ModeWord(mode);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString HeaterModeText(std::uint8_t mode)
{
    const std::string_view text = ModeText(mode);
    return QStringLiteral("HEATER MODE ") + QString::number(mode)
        + QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void ShowHeaterMode(std::uint8_t mode)
{
    View().SetStatusText(HeaterModeText(mode));
    View().HeaterModeRead(mode);
    // Mode 0 enables Stop and returns before LockIn is asked, so no control is switched off here.
    if (mode == 0) {
        View().SetControlEnabled(StopButton, true);
        return;
    }
    switch (LockIn(mode)) {
    case ModeLock::Running:
        // Everything goes off first; run after the two calls below, this would undo them.
        DisableAllControls();
        AllowRunningAdjustments();
        View().SetControlEnabled(StopButton, true);
        break;
    case ModeLock::All:
        DisableAllControls();
        break;
    case ModeLock::None:
        break;
    }
}

void ShowVoltage(std::uint8_t raw)
{
    View().SetReading(Reading::Voltage, FormatHundredths(ShownVoltageHundredths(raw)) + QStringLiteral("v"), raw);
    View().ReadingRead(Reading::Voltage, raw);
}

void ShowTemperature(std::uint8_t raw)
{
    // Only the bar stops at 100: a raw 120 shows as "120c" with the bar at 100, and ReadingRead
    // still gets 120.
    View().SetReading(Reading::Temperature, QString::number(raw) + QStringLiteral("c"), raw <= 100 ? raw : 100);
    View().ReadingRead(Reading::Temperature, raw);
}

// Positions must be up to date before this call, as the labels come from them; 90 gives "Minutes",
// 91 "Constantly".
void ShowSettingLabels()
{
    for (const auto& s : SettingTable)
        if (s.kind == SettingKind::FuelPeriod)
            View().SetSettingLabel(s, FrequencyText(View().SettingPosition(s)));
    // Everywhere but right after a write, "Constantly" means above 90.
    for (const auto& s : SettingTable)
        if (s.kind == SettingKind::RunTime)
            ShowRunTimeUnit(View().SettingPosition(s) > 90);
}

void ShowRunTimeUnit(bool constantly)
{
    for (const auto& s : SettingTable)
        if (s.kind == SettingKind::RunTime)
            View().SetSettingLabel(s, constantly ? QStringLiteral("Constantly") : QStringLiteral("Minutes"));
}
