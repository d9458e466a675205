// The commands that come in on <prefix>/set/<name>, checked against the
// settings and actuator tables before anything reaches the heater.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "control/HeaterCommands.h"

// Longer payloads are refused unread.
constexpr qsizetype MaxCommandPayload = 32;

struct BridgeCommand {
    HeaterRequest request;
    QString text; // "fuel-kindling 70", for the log
};

// The command for a name and payload, or nullopt with the reason in why:
// an unknown name (the actuators are unknown unless exposed), an empty or
// oversized payload, a word that is not one of the name's, not a whole
// number, or a number outside the setting's range.
std::optional<BridgeCommand> ParseBridgeCommand(const QString& name, const QByteArray& payload, bool exposeActuators,
                                                QString& why);
