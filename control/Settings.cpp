// The heater's settings: which up-down mirrors which setting, sending them
// all and reading them all back.
#include <QRadioButton>

#include "control/PanelState.h"
#include "protocol/Commands.h"
#include "ui/Unit1.h"

namespace {
struct SettingRow {
    UpDown* TForm1::*upDown;
    std::uint8_t setCode;
    std::uint8_t readCode;
};

// In the order the settings are sent and read.
const SettingRow Rows[] = {
    {&TForm1::UpDown1, SetFuelKindling, ReadFuelKindling},
    {&TForm1::UpDown4, SetFuelBurning1, ReadFuelBurning1},
    {&TForm1::UpDown5, SetFuelBurning2, ReadFuelBurning2},
    {&TForm1::UpDown7, SetTurbineKindling, ReadTurbineKindling},
    {&TForm1::UpDown3, SetTurbineBurning1, ReadTurbineBurning1},
    {&TForm1::UpDown6, SetTurbineBurning2, ReadTurbineBurning2},
    {&TForm1::UpDown2, SetTimeToWork, ReadTimeToWork},
};
} // namespace

void SendAllSettings()
{
    for (const auto& row : Rows)
        SendCommand(row.setCode, static_cast<std::uint8_t>((Form1->*row.upDown)->Position()));
}

void ReadAllSettings()
{
    SendCommand(PreRead, 0);
    for (const auto& row : Rows)
        if (SendCommand(row.readCode, 0))
            (Form1->*row.upDown)->SetPosition(ReplyValue.load(std::memory_order_relaxed));
    if (SendCommand(ReadCabinFanMode, 0)) {
        // Checking a button that was not checked raises its click, which
        // writes the mode back to the heater while connected.
        if (ReplyValue.load(std::memory_order_relaxed) != 0) {
            Form1->RadioButton2->setChecked(false);
            Form1->RadioButton1->setChecked(true);
        } else {
            Form1->RadioButton2->setChecked(true);
            Form1->RadioButton1->setChecked(false);
        }
    }
}
