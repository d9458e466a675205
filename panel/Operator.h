// START, STOP and the actuators' ON and OFF buttons (the cabin fan mode's
// buttons: CabinFanClick, heater/SettingsTransfer.h).
// An ON button locks the window down to its OFF button and the adjustments
// allowed while running; an OFF button unlocks it. Each does nothing unless
// the port is open and the heater connected.
#pragma once

#include "protocol/Settings.h"

void StartHeater();
void StopHeater();
// The bar shows 255 when the heater answered, 0 otherwise.
void SwitchActuatorOn(const ActuatorInfo& actuator);
// The bar drops to 0 before the command goes out.
void SwitchActuatorOff(const ActuatorInfo& actuator);
