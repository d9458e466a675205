// What the bridge knows of the heater, as the heater reported it, and the
// two kinds of message made from it: the retained state object and Home
// Assistant's discovery configs.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/Settings.h"

struct BridgeOptions;

struct HeaterState {
    bool connected = false;
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> voltage;     // raw
    std::optional<std::uint8_t> temperature; // raw, degrees
    std::array<std::optional<int>, SettingCount> settings{}; // in table order
    std::optional<bool> cabinFanAbove50;
    std::array<std::optional<bool>, ActuatorCount> actuators{}; // in table order

    bool operator==(const HeaterState&) const = default;
};

// The state topic's JSON object, compact and with its keys in alphabetical
// order: connected, mode, mode_text, voltage (volts
// as the panel shows them), temperature, each setting by its command-line
// name, cabin_fan ("constantly" or "above-50"), and with actuator tests
// exposed each actuator by its name ("on" or "off"). A value not read yet is
// null, and so is every value while the heater is not connected.
QByteArray StateJson(const HeaterState& state, bool withActuators);

struct RetainedMessage {
    QString topic;
    QByteArray payload; // empty: removes what the broker holds there
};

// The discovery configs under <discovery prefix>/<component>/<id>/<object>/config.
// Every entity is unavailable while the service is away; the heater's
// (everything but the diagnostics and "connected") also while the heater
// does not answer.
// The thermostat (a climate entity with its reason and the battery guard's
// state) and the run accounting (hours, starts, litres; the fuel left with
// tank_litres, else removed) follow the service alone: they work while the
// heater does not answer.
// Actuator test switches get an empty payload when not exposed, so that
// switches published by an earlier configuration go away.
std::vector<RetainedMessage> DiscoveryMessages(const BridgeOptions& options, const QString& version);

// The command topic of a name: <prefix>/set/<name>.
QString CommandTopic(const BridgeOptions& options, const QString& name);
QString StateTopic(const BridgeOptions& options);
QString AvailabilityTopic(const BridgeOptions& options);
// The service's diagnostics (Diagnostics.h): <prefix>/diagnostics.
QString DiagnosticsTopic(const BridgeOptions& options);

// The thermostat and the battery guard (MqttFrontEnd): <prefix>/thermostat.
QString ThermostatTopic(const BridgeOptions& options);
// The run accounting: <prefix>/accounting.
QString AccountingTopic(const BridgeOptions& options);

// The mode sensor's options: each mode's text ("STOP", "KINDLING", ...).
QStringList ModeOptions();
