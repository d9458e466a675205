#include "heater/Polling.h"

#include "heater/Connection.h"
#include "heater/ControlGroups.h"
#include "heater/EventLoop.h"
#include "heater/PanelState.h"
#include "heater/PanelView.h"
#include "heater/Readings.h"
#include "heater/SettingsTransfer.h"
#include "heater/Transaction.h"
#include "link/PortUnit.h"
#include "protocol/Settings.h"

void BlinkTick()
{
    const bool shown = !View().ProductLabelVisible();
    View().SetProductLabelVisible(shown);
    if (Running)
        View().SetFlameVisible(shown);
}

namespace {
// Detects the heater, switches its actuators off and reads everything.
// Once started it runs to the end, whatever its commands bring.
void RunConnectSequence()
{
    if (const auto mode = SendCommand(ReadMode, 0)) {
        DisableAllControls();
        DispatchPendingEvents();
        EnterConnected();
        ShowHeaterMode(*mode);
        PollPhase = 0;
    }
    View().SetFlameVisible(true);
    // An actuator the heater has confirmed off shows so, whatever its bar
    // said before the heater was lost.
    for (const auto& actuator : ActuatorTable)
        if (SendCommand(actuator.offCode, 0))
            View().SetIndicator(actuator, 0);
    if (const auto voltage = SendCommand(ReadVoltage, 0))
        ShowVoltage(*voltage);
    if (const auto temperature = SendCommand(ReadTemperature, 0))
        ShowTemperature(*temperature);
    ReadAllSettings();
    ShowSettingLabels();
    EnableAllControls();
}
} // namespace

void PollTick()
{
    if (!PortOpen || Busy)
        return;
    if (!Connected)
        RunConnectSequence();
    if (Connected) {
        switch (PollPhase) {
        case 0:
            if (const auto mode = SendCommand(ReadMode, 0))
                ShowHeaterMode(*mode);
            break;
        case 1:
            if (const auto voltage = SendCommand(ReadVoltage, 0))
                ShowVoltage(*voltage);
            break;
        default:
            if (const auto temperature = SendCommand(ReadTemperature, 0))
                ShowTemperature(*temperature);
            break;
        }
    }
    if (++PollPhase > 2)
        PollPhase = 0;
}
