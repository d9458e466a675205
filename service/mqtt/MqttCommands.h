// The commands that come in on <prefix>/set/<name>, checked against the
// settings and actuator tables before anything reaches the heater.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "heater/HeaterCommands.h"
#include "automation/Thermostat.h"

// Longer payloads are refused unread.
constexpr qsizetype MaxCommandPayload = 32;

struct MqttCommand {
    HeaterRequest request;
    QString text; // "fuel-kindling 70", for the log
};

// The command for a name and payload, or nullopt with the reason in why:
// an unknown name (the actuators are unknown unless exposed), an empty or
// oversized payload, a word that is not one of the name's, not a whole
// number, or a number outside the setting's range.
std::optional<MqttCommand> ParseMqttCommand(const QString& name, const QByteArray& payload, bool exposeActuators,
                                                QString& why);

// The thermostat's and the accounting's commands: they go to the service's
// automation, never to the heater. thermostat-mode (off or heat),
// thermostat-target (degrees within the configured min..max) and refuelled
// (PRESS).
struct AutomationCommand {
    enum class Kind { Mode, Target, Refuelled };
    Kind kind = Kind::Mode;
    ThermostatMode mode = ThermostatMode::Off;
    double target = 0;
    QString text; // "thermostat-target 21.5", for the log
};

// Whether name is one of the automation's commands.
bool IsAutomationCommand(const QString& name);
// The command for one of those names, or nullopt with the reason in why: an
// empty or oversized payload, a word that is not one of the name's, no
// number, or a target outside the configured range.
std::optional<AutomationCommand> ParseAutomationCommand(const QString& name, const QByteArray& payload,
                                                        const ThermostatConfig& config, QString& why);
