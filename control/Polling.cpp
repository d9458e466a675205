#include "control/Polling.h"

#include "control/Connection.h"
#include "control/ControlGroups.h"
#include "control/EventLoop.h"
#include "control/PanelState.h"
#include "control/PanelView.h"
#include "control/Readings.h"
#include "control/SettingsTransfer.h"
#include "control/Transaction.h"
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
std::uint8_t ReplyByte()
{
    return ReplyValue.load(std::memory_order_relaxed);
}

// Detects the heater, switches its actuators off and reads everything.
// Once started it runs to the end, whatever its commands bring.
void RunConnectSequence()
{
    if (SendCommand(ReadMode, 0)) {
        const std::uint8_t mode = ReplyByte();
        DisableAllControls();
        DispatchPendingEvents();
        Connected = true;
        EnterConnected();
        ShowHeaterMode(mode);
        PollPhase = 0;
    }
    View().SetFlameVisible(true);
    // An actuator the heater has confirmed off shows so, whatever its bar
    // said before the heater was lost.
    for (const auto& actuator : ActuatorTable)
        if (SendCommand(actuator.offCode, 0))
            View().SetIndicator(actuator, 0);
    if (SendCommand(ReadVoltage, 0))
        ShowVoltage(ReplyByte());
    if (SendCommand(ReadTemperature, 0))
        ShowTemperature(ReplyByte());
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
            if (SendCommand(ReadMode, 0))
                ShowHeaterMode(ReplyByte());
            break;
        case 1:
            if (SendCommand(ReadVoltage, 0))
                ShowVoltage(ReplyByte());
            break;
        default:
            if (SendCommand(ReadTemperature, 0))
                ShowTemperature(ReplyByte());
            break;
        }
    }
    if (++PollPhase > 2)
        PollPhase = 0;
}
