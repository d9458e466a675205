// The operator's changes to single settings, and the two buttons that act
// on the heater's whole configuration.
#include <QLabel>

#include "control/PanelState.h"
#include "protocol/Commands.h"
#include "ui/Unit1.h"

namespace {
enum class Refresh { None, Frequencies, RunTime };

// Writes one setting and shows what the heater answered, or the value it
// last accepted when it did not answer.
void AdjustSetting(UpDown* upDown, int index, std::uint8_t setCode, Refresh refresh)
{
    if (refresh == Refresh::Frequencies)
        ShowSettingLabels();
    else if (refresh == Refresh::RunTime)
        ShowRunTimeUnit(upDown->Position() > 90);
    if (!PortOpen || !Connected)
        return;
    if (SendCommand(setCode, static_cast<std::uint8_t>(upDown->Position())))
        upDown->SetPosition(ReplyValue.load(std::memory_order_relaxed));
    else
        upDown->SetPosition(LastAccepted[index]);
    // After a write "Constantly" starts at 90 already.
    if (refresh == Refresh::RunTime)
        ShowRunTimeUnit(upDown->Position() >= 90);
    LastAccepted[index] = upDown->Position();
}
} // namespace

void TForm1::UpDown1Click(UDBtn) { AdjustSetting(UpDown1, 1, SetFuelKindling, Refresh::Frequencies); }
void TForm1::UpDown4Click(UDBtn) { AdjustSetting(UpDown4, 4, SetFuelBurning1, Refresh::Frequencies); }
void TForm1::UpDown5Click(UDBtn) { AdjustSetting(UpDown5, 5, SetFuelBurning2, Refresh::Frequencies); }
void TForm1::UpDown7Click(UDBtn) { AdjustSetting(UpDown7, 7, SetTurbineKindling, Refresh::None); }
void TForm1::UpDown3Click(UDBtn) { AdjustSetting(UpDown3, 3, SetTurbineBurning1, Refresh::None); }
void TForm1::UpDown6Click(UDBtn) { AdjustSetting(UpDown6, 6, SetTurbineBurning2, Refresh::None); }
void TForm1::UpDown2Click(UDBtn) { AdjustSetting(UpDown2, 2, SetTimeToWork, Refresh::RunTime); }

void TForm1::Button11Click()
{
    if (!PortOpen || !Connected)
        return;
    DisableAllControls();
    SendAllSettings();
    SendCommand(WriteConfig, 0);
    ReadAllSettings();
    EnableAllControls();
    FillSettingsLog();
}

void TForm1::Button12Click()
{
    if (!PortOpen || !Connected)
        return;
    DisableAllControls();
    SendCommand(RestoreFactory, 0);
    ReadAllSettings();
    EnableAllControls();
    FillSettingsLog();
}
