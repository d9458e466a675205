// Finding the heater and polling it once a second; the two connection
// states and the blinking.
#pragma once

#include "heater/Connection.h"

// The poll timer's tick (once a second): the connect sequence while the
// heater does not answer, then one reading a tick (mode, voltage,
// temperature in turn).
void PollTick();

// The blink timer's tick: the product label, and the flame while running.
void BlinkTick();
