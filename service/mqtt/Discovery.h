// The MQTT front end's topics and Home Assistant's discovery configs.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

struct ServiceOptions;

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
std::vector<RetainedMessage> DiscoveryMessages(const ServiceOptions& options, const QString& version);

// The command topic of a name: <prefix>/set/<name>.
QString CommandTopic(const ServiceOptions& options, const QString& name);
QString StateTopic(const ServiceOptions& options);
QString AvailabilityTopic(const ServiceOptions& options);
// The service's diagnostics (Diagnostics.h): <prefix>/diagnostics.
QString DiagnosticsTopic(const ServiceOptions& options);

// The thermostat and the battery guard (MqttFrontEnd): <prefix>/thermostat.
QString ThermostatTopic(const ServiceOptions& options);
// The timers, frost protection, the last automatic start: <prefix>/timers.
QString TimersTopic(const ServiceOptions& options);
// A switch per timer (<prefix>/set/timer-<id>): the configs of ids, and
// empty payloads for those of gone (timers removed since).
std::vector<RetainedMessage> TimerSwitchMessages(const ServiceOptions& options, const QString& version,
                                                 const std::vector<int>& ids, const std::vector<int>& gone);
// The run accounting: <prefix>/accounting.
QString AccountingTopic(const ServiceOptions& options);

// The mode sensor's options: each mode's text ("STOP", "KINDLING", ...).
QStringList ModeOptions();
