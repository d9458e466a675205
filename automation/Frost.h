// Frost protection: while it is on, the heater is started when the
// temperature falls below `below` (default 5 °C) and stopped at below +
// rise (default 3 °C), with the thermostat's minimum run and pause; as a
// thermostat of its own whose target is the middle of that band. It keeps
// a reserve for the morning: no start below the battery guard's start_min
// plus [frost] battery_margin, nor with less than [frost] fuel_reserve
// litres left (with the tank configured). Its on/off, below and rise are
// kept in the state folder (frost.json). Pure logic.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

#include "automation/Thermostat.h"

// [frost] in kalvenord.conf.
struct FrostConfig {
    double batteryMargin = 0.3;        // volts above the guard's start_min
    std::optional<double> fuelReserve; // litres; none: not kept
};

struct FrostSettings {
    bool on = false;
    double below = 5.0;
    double rise = 3.0;
};

// The thermostat frost protection runs: base's timings, the band
// below..below+rise.
ThermostatConfig FrostThermostatConfig(const ThermostatConfig& base, const FrostSettings& settings);
double FrostTarget(const FrostSettings& settings);

// A reserve frost protection keeps: why it does not start, or nothing.
std::optional<QString> FrostReserveRefusal(const FrostConfig& config, double startMin, std::optional<double> volts,
                                           std::optional<double> fuelLeft);

inline const QString FrostFileName = QStringLiteral("frost.json");
QByteArray FrostSettingsJson(const FrostSettings& settings);
bool SaveFrostSettings(const QString& path, const FrostSettings& settings, QString* why = nullptr);
// Off and the defaults when there was nothing usable; message for the log.
FrostSettings LoadFrostSettings(const QString& path, QString* message);
// The values of a request ({"on": true, "below": 4, "rise": 2}) into
// settings; false with why.
bool ApplyFrostRequest(const QJsonObject& request, FrostSettings& settings, QString* why);
