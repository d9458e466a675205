// What the service does with the heater by itself: the battery guard, the
// thermostat and the run accounting (automation/), fed at every poll tick with
// the heater's state and the service's monotonic clock, and kept in the
// state folder (thermostat.json, accounting.json). It decides; the service
// runs what it decides through the one queue every front end uses.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/HeaterState.h"
#include "automation/AutomationConfig.h"
#include "automation/BatteryGuard.h"
#include "automation/RunAccounting.h"
#include "automation/Thermostat.h"

// When the state's voltage and temperature were read, in the caller's
// monotonic milliseconds (nullopt: no time known, taken as read now).
struct ReadingTimes {
    std::optional<std::int64_t> voltageAtMs;
    std::optional<std::int64_t> temperatureAtMs;
};

class Automation {
public:
    // Accounting is saved at least this often while it changes.
    static constexpr std::int64_t SaveEveryMs = 5 * 60 * 1000;
    // A reading of the heater older than this is stale: the battery guard
    // and the thermostat go without it, and say so. The poll reads the
    // voltage and the temperature every 3 s in turn.
    static constexpr std::int64_t ReadingMaxAgeMs = 6000;

    explicit Automation(const AutomationConfig& config);

    // The state folder; reads what was kept there. Returns the lines for
    // the log (a damaged file set aside). Without a folder nothing is kept.
    QStringList Load(const QString& stateDir);
    // Who is told that a state file could not be written (the service's
    // log): the line says which and why. Untold without one.
    void OnSaveProblem(std::function<void(const QString&)> tell);

    // A start or stop the service is to run, and for whom.
    struct Order {
        bool start = false;
        QString origin; // "thermostat", "battery guard"
        QString why;
    };
    // One poll tick: the state as read, and when its readings were read.
    // Returns what to run (at most one order) and fills problems with what
    // the log and the front ends are to be told.
    std::optional<Order> Tick(std::int64_t nowMs, const HeaterState& state, const ReadingTimes& read,
                              QStringList& problems);

    // A start from a front end: nothing when the battery allows it, else
    // the guard's "refused: ..." reason. The guard takes the state as read
    // now first (a request may come between a reading and its tick).
    // Asked again when a queued start is about to run.
    std::optional<QString> RefuseStart(std::int64_t nowMs, const HeaterState& state, const ReadingTimes& read);
    // A manual START or STOP from a front end.
    void HandOver(bool started);

    // The user's thermostat settings; saved at once. SetMode may ask for a
    // stop (the run it kept).
    std::optional<Order> SetMode(ThermostatMode mode);
    bool SetTarget(double celsius, QString* why);
    void Refuelled();

    // An MQTT sensor's message (source=mqtt), received at nowMs.
    // What it made of it: the temperature, or why there is none.
    SensorValue SensorSample(const QByteArray& payload, std::int64_t nowMs);

    // Writes both files (at shutdown).
    void SaveAll();

    // The objects the socket shows.
    QJsonObject ThermostatObject() const;
    QJsonObject BatteryObject() const;
    QJsonObject AccountingObject() const;
    // Changes when what the thermostat or the guard show changes (not with
    // the accounting's running counts).
    QByteArray ShownKey() const;

    const Thermostat& Thermo() const { return thermostat_; }
    const RunAccounting& Accounting() const { return accounting_; }
    const BatteryGuard& Guard() const { return guard_; }
    const AutomationConfig& Config() const { return config_; }

private:
    void FeedGuard(std::int64_t nowMs, const HeaterState& state, const ReadingTimes& read);
    void SaveThermostat();
    void SaveAccounting();

    AutomationConfig config_;
    BatteryGuard guard_;
    Thermostat thermostat_;
    RunAccounting accounting_;
    QString stateDir_;
    std::int64_t nowMs_ = 0;
    std::optional<std::int64_t> savedAccountingAtMs_;
    std::optional<std::uint8_t> lastMode_;
    bool guardStopSent_ = false;
    TemperatureSample mqttSample_;
    std::function<void(const QString&)> saveProblem_;
};
