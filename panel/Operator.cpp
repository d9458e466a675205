/*
 * Turns button presses into window changes and a heater command, and does nothing unless
 * CanCommand holds. Switching on locks the window before the command goes out; switching off
 * unlocks it first and ignores the answer.
 */
#include "panel/Operator.h"

#include "heater/ControlGroups.h"
#include "heater/PanelState.h"
#include "heater/PanelView.h"
#include "heater/Transaction.h"
#include "link/PortUnit.h"

namespace {
bool CanCommand()
{
    return PortOpen && Connected;
}

// Locks the window, sends the command; returns whether it was answered.
bool SwitchOn(std::string_view offButton, std::uint8_t code)
{
    DisableAllControls();
    // Must follow DisableAllControls, which would otherwise disable these controls again.
    AllowRunningAdjustments();
    View().SetControlEnabled(offButton, true);
    return SendCommand(code, 0).has_value();
}
} // namespace

void StartHeater()
{
    if (!CanCommand())
        return;
    SwitchOn(StopButton, Start);
    // Whatever the heater answered: the flame blinks from now on.
    Running = true;
}

void StopHeater()
{
    if (!CanCommand())
        return;
    EnableAllControls();
    SendCommand(Stop, 0);
    Running = false;
    // The blinking may have stopped while the flame was hidden, so it is shown again.
    View().SetFlameVisible(true);
}

void SwitchActuatorOn(const ActuatorInfo& actuator)
{
    if (!CanCommand())
        return;
    View().SetIndicator(actuator, SwitchOn(actuator.offButton, actuator.onCode) ? 255 : 0);
}

void SwitchActuatorOff(const ActuatorInfo& actuator)
{
    if (!CanCommand())
        return;
    EnableAllControls();
    View().SetIndicator(actuator, 0);
    SendCommand(actuator.offCode, 0);
}

