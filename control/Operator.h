// START, STOP, the actuators' ON and OFF buttons and the cabin fan mode.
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
// A cabin fan mode button became checked: writes that mode.
void CabinFanClick(bool above50);
