#include "panel/Adjustments.h"

#include "heater/ControlGroups.h"
#include "heater/PanelState.h"
#include "heater/PanelView.h"
#include "heater/Readings.h"
#include "heater/SettingsTransfer.h"
#include "heater/Transaction.h"
#include "link/PortUnit.h"

void AdjustSetting(const SettingInfo& setting)
{
    PanelView& view = View();
    if (setting.kind == SettingKind::FuelPeriod)
        ShowSettingLabels();
    else if (setting.kind == SettingKind::RunTime)
        ShowRunTimeUnit(view.SettingPosition(setting) > 90);
    if (!PortOpen || !Connected)
        return;
    if (const auto answer = SendCommand(setting.setCode, static_cast<std::uint8_t>(view.SettingPosition(setting))))
        view.SetSettingPosition(setting, *answer);
    else
        view.SetSettingPosition(setting, LastAccepted[setting.slot]);
    // The frequency follows the position the heater's answer (or the
    // fallback) settled on, not the one clicked.
    if (setting.kind == SettingKind::FuelPeriod)
        ShowSettingLabels();
    // Deliberate: right after a write "Constantly" starts at 90 already,
    // while everywhere else it means above 90.
    if (setting.kind == SettingKind::RunTime)
        ShowRunTimeUnit(view.SettingPosition(setting) >= 90);
    LastAccepted[setting.slot] = view.SettingPosition(setting);
}

void WriteConfigToHeater()
{
    if (!PortOpen || !Connected)
        return;
    DisableAllControls();
    SendAllSettings();
    SendCommand(WriteConfig, 0);
    ReadAllSettings(); // rebuilds the report too
    EnableAllControls();
    ShowSettingLabels();
}

void RestoreFactorySettings()
{
    if (!PortOpen || !Connected)
        return;
    DisableAllControls();
    SendCommand(RestoreFactory, 0);
    ReadAllSettings(); // rebuilds the report too
    EnableAllControls();
    ShowSettingLabels();
}
