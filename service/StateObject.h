// The state object every front end shows: the retained MQTT state, the
// socket's and the web page's state.
#pragma once

#include <QByteArray>

#include "protocol/HeaterState.h"

// The state topic's JSON object, compact and with its keys in alphabetical
// order: connected, mode, mode_text, voltage (volts
// as the panel shows them), temperature, each setting by its command-line
// name, cabin_fan ("constantly" or "above-50"), and with actuator tests
// exposed each actuator by its name ("on" or "off"). A value not read yet is
// null, and so is every value while the heater is not connected.
QByteArray StateJson(const HeaterState& state, bool withActuators);
