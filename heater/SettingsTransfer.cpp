#include "heater/SettingsTransfer.h"

#include "heater/PanelState.h"
#include "heater/PanelView.h"
#include "heater/Report.h"
#include "heater/Transaction.h"
#include "link/PortUnit.h"
#include "protocol/Settings.h"

void SendAllSettings()
{
    for (const auto& s : SettingTable)
        SendCommand(s.setCode, static_cast<std::uint8_t>(View().SettingPosition(s)));
}

void ReadAllSettings()
{
    SendCommand(PreRead, 0);
    for (const auto& s : SettingTable) {
        if (const auto value = SendCommand(s.readCode, 0)) {
            View().SetSettingPosition(s, *value);
            // What the heater holds is what a failed write falls back to.
            LastAccepted[s.slot] = View().SettingPosition(s);
        }
    }
    if (const auto fan = SendCommand(CabinFanSetting.readCode, 0)) {
        // Checking a button that was not checked raises its click, which
        // writes the mode back to the heater while connected.
        if (*fan != 0) {
            View().SetCabinFanChecked(false, false);
            View().SetCabinFanChecked(true, true);
        } else {
            View().SetCabinFanChecked(false, true);
            View().SetCabinFanChecked(true, false);
        }
    }
    // The report shows what was just read, whichever tab is in front.
    View().ShowReport(SettingsReportLines());
}

void CabinFanClick(bool above50)
{
    if (PortOpen && Connected && View().CabinFanChecked(above50))
        SendCommand(CabinFanSetting.setCode, above50 ? CabinFanAbove50 : CabinFanConstantly);
}
