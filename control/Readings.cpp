// Turning the heater's values into texts, bar positions and the control
// rules of each heater mode.
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

#include "control/PanelState.h"
#include "protocol/Commands.h"
#include "ui/Unit1.h"

namespace {
// numerator / denominator rounded to the nearest integer, halves to even.
int RoundHalfEven(int numerator, int denominator)
{
    const int quotient = numerator / denominator;
    // Doubling the remainder compares it with half the denominator in whole numbers: 5/2 stays at
    // 2, 7/2 goes up to 4. This holds for a numerator of zero or more and a positive denominator.
    const int twice = 2 * (numerator % denominator);
    if (twice > denominator || (twice == denominator && quotient % 2 != 0))
        return quotient + 1;
    return quotient;
}
} // namespace

// raw × 43/512 volts, in hundredths: raw × 1075/128, exact before rounding.
int VoltageHundredths(std::uint8_t raw)
{
    // A raw 64 gives 68800/128 = 537.5, a tie on an odd quotient, hence 538.
    return RoundHalfEven(raw * 1075, 128);
}

// 100/period hertz, in hundredths.
int FrequencyHundredths(int period)
{
    // A period of 0 yields 0 instead of a division by zero; a period of 3 yields 3333, shown as
    // 33.33.
    return period > 0 ? RoundHalfEven(10000, period) : 0;
}

QString FormatHundredths(int hundredths)
{
    const int whole = hundredths / 100;
    const int fraction = hundredths % 100;
    QString text = QString::number(whole);
    if (fraction == 0)
        return text;
    text += QLocale().decimalPoint();
    // The tenths digit is written even when it is zero: 1205 becomes 12, the separator, then 05,
    // while 1250 ends after the 5.
    text += QString::number(fraction / 10);
    if (fraction % 10 != 0)
        text += QString::number(fraction % 10);
    return text;
}

void ShowHeaterMode(std::uint8_t mode)
{
    Form1->LabelPechka->setText(QStringLiteral("HEATER MODE ") + QString::number(mode)
                                + QString::fromLatin1(ModeText(mode).data(), static_cast<int>(ModeText(mode).size())));
    switch (mode) {
    case 0:
        Form1->Button2->setEnabled(true);
        break;
    case 1:
    case 2:
    case 3:
        // Lock first, then reopen: the other order would lock the running adjustments again.
        DisableAllControls();
        AllowRunningAdjustments();
        Form1->Button2->setEnabled(true);
        break;
    case 4:
        DisableAllControls();
        break;
    default:
        break;
    }
}

void ShowVoltage(std::uint8_t raw)
{
    // The label adds 75 hundredths to the converted value, so a raw 64 reads 538 + 75 = 613, or
    // 6.13v; the bar takes the raw value without it.
    Form1->Label6->setText(FormatHundredths(VoltageHundredths(raw) + 75) + QStringLiteral("v"));
    Form1->Label6->adjustSize();
    Form1->ProgressBar8->setValue(raw);
}

void ShowTemperature(std::uint8_t raw)
{
    Form1->Label11->setText(QString::number(raw) + QStringLiteral("c"));
    Form1->Label11->adjustSize();
    // Only the bar stops at 100; the label still shows a higher reading in full.
    Form1->ProgressBar9->setValue(raw <= 100 ? raw : 100);
}

void ShowSettingLabels()
{
    const std::pair<UpDown*, QLabel*> fuel[] = {
        {Form1->UpDown1, Form1->Label17},
        {Form1->UpDown4, Form1->Label18},
        {Form1->UpDown5, Form1->Label20},
    };
    // The up-down's position is the period, so a higher position shows a lower frequency.
    for (const auto& [upDown, label] : fuel) {
        label->setText(FormatHundredths(FrequencyHundredths(upDown->Position())) + QStringLiteral(" Hz"));
        label->adjustSize();
    }
    // Exactly 90 still reads as minutes here, unlike after a successful or failed write in
    // AdjustSetting, which counts 90 as constant.
    ShowRunTimeUnit(Form1->UpDown2->Position() > 90);
}

void ShowRunTimeUnit(bool constantly)
{
    Form1->Label14->setText(constantly ? QStringLiteral("Constantly") : QStringLiteral("Minutes"));
    Form1->Label14->adjustSize();
}
