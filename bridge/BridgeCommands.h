// The commands that come in on <prefix>/set/<name>, checked against the
// settings and actuator tables before anything reaches the heater.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "protocol/Settings.h"

// Longer payloads are refused unread.
constexpr qsizetype MaxCommandPayload = 32;

struct BridgeCommand {
    enum class Kind { Heater, Setting, CabinFan, WriteConfig, RestoreFactory, Actuator };
    Kind kind = Kind::Heater;
    bool on = false;                          // heater start, actuator on, cabin fan above 50
    const SettingInfo* setting = nullptr;     // Setting
    int value = 0;                            // Setting
    const ActuatorInfo* actuator = nullptr;   // Actuator
    QString text;                             // "fuel-kindling 70", for the log
};

// The command for a name and payload, or nullopt with the reason in why:
// an unknown name (the actuators are unknown unless exposed), an empty or
// oversized payload, a word that is not one of the name's, not a whole
// number, or a number outside the setting's range.
std::optional<BridgeCommand> ParseBridgeCommand(const QString& name, const QByteArray& payload, bool exposeActuators,
                                                QString& why);
