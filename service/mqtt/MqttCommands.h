// The commands that come in on <prefix>/set/<name>, made into the service's
// requests (ServiceRequests.h), the vocabulary of the socket and
// kalvenorctl: heater start → {"request":"start"}, fuel-kindling 70 →
// {"request":"set","setting":"fuel-kindling","value":70}, plug on →
// {"request":"on","actuator":"plug"}, write-config PRESS →
// {"request":"write-config"}, thermostat-target 21.5 →
// {"request":"thermostat","target":21.5}, refuelled PRESS →
// {"request":"refuelled"}. The values are checked by the functions every
// front end uses (ParseSetValue, ParseThermostatValue), before anything
// reaches the service; the payload's words and the reasons are MQTT's own.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "service/ServiceRequests.h"
#include "automation/Thermostat.h"

// Longer payloads are refused unread.
constexpr qsizetype MaxCommandPayload = 32;

struct MqttCommand {
    ServiceRequests::Request request;
    QString text; // "fuel-kindling 70", for the log
};

// Whether name is one of the automation's commands (thermostat-mode,
// thermostat-target, refuelled).
bool IsAutomationCommand(const QString& name);

// The request for a name and payload, or nullopt with the reason in why:
// an unknown name, an empty or oversized payload, a word that is not one of
// the name's (start or stop, on or off, PRESS, ...), not a whole number or a
// number outside the setting's range, not a number or a target outside
// thermostat's min..max.
std::optional<MqttCommand> ParseMqttCommand(const QString& name, const QByteArray& payload,
                                            const ThermostatConfig& thermostat, QString& why);
