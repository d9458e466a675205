// The state objects every front end shows, made here and nowhere else: the
// heater's state (the retained MQTT state), the service's state (the
// socket's and the web page's: the heater's with the automation's objects),
// and the automation's own topics (thermostat, accounting).
#pragma once

#include <QByteArray>

#include "automation/Automation.h"
#include "protocol/HeaterState.h"

// The state topic's JSON object, compact and with its keys in alphabetical
// order: connected, mode, mode_text, voltage (volts
// as the panel shows them), temperature, each setting by its command-line
// name, cabin_fan ("constantly" or "above-50"), and with actuator tests
// exposed each actuator by its name ("on" or "off"). A value not read yet is
// null, and so is every value while the heater is not connected.
QByteArray StateJson(const HeaterState& state, bool withActuators);

// The service's state object, as the socket and the web page show it: the
// heater's, every actuator with it (the service's clients may switch them),
// and with the automation its thermostat, battery, accounting, last
// automatic start, frost and interlock objects among the keys, still in alphabetical order. Beside those the voltage is
// written as Qt writes a number (13.2, where the heater's alone says 13.20).
QByteArray ServiceStateJson(const HeaterState& state, const Automation* automation);

// The thermostat topic's object: the socket's thermostat object with the
// temperature as Home Assistant's current one, and the battery guard's
// last act ("stopped the heater: ...", "refused a start: ...", "none").
QByteArray ThermostatJson(const Automation& automation);

// The timers topic's object: "next_start" (the earliest next start of a
// timer that is on, ISO 8601 with its offset, or null), "last_start" (the
// last automatic start's result, reason, origin, time), "frost" (as the
// frost request answers it), "timers" ([{"id", "on"}]) and "interlock".
QByteArray TimersJson(const Automation& automation);

// The accounting topic's object: the socket's accounting object, compact.
QByteArray AccountingJson(const Automation& automation);
