// What the service does with the heater by itself: the battery guard, the
// thermostat and the run accounting (control/), fed at every poll tick with
// the heater's state and the service's monotonic clock, and kept in the
// state folder (thermostat.json, accounting.json). It decides; the service
// runs what it decides through the one queue every front end uses.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/HeaterState.h"
#include "automation/AutomationConfig.h"
#include "automation/BatteryGuard.h"
#include "automation/RunAccounting.h"
#include "automation/StateFile.h"
#include "automation/Thermostat.h"

// The accounting's periodic writes, beside its file (SlotFile).
inline const QString AccountingSlots = QStringLiteral(".slots");

class Automation {
public:
    // The accounting is saved at each change of mode (a start among them)
    // and at the first reading; between them at least this often while
    // the heater is stopped,
    static constexpr std::int64_t SaveEveryMs = 15 * 60 * 1000;
    // and this often while it runs, so that a power cut loses less than a
    // minute of run time. These periodic writes go into the slots beside
    // the file (accounting.json.slots), in place: a page of the card each.
    static constexpr std::int64_t RunningSaveEveryMs = 45 * 1000;
    // A state file that cannot be written is tried again this often.
    static constexpr std::int64_t RetryEveryMs = 30 * 1000;

    explicit Automation(const AutomationConfig& config);

    // The clock of Tick's milliseconds (RunAccounting::SetClock); before
    // Load.
    void SetClock(const QByteArray& boot, std::int64_t originMs) { accounting_.SetClock(boot, originMs); }

    // The state folder; reads what was kept there. Returns the lines for
    // the log (a damaged file set aside). Without a folder nothing is kept.
    QStringList Load(const QString& stateDir);

    // A start or stop the service is to run, and for whom.
    struct Order {
        bool start = false;
        QString origin; // "thermostat", "battery guard"
        QString why;
    };
    // One poll tick: the state as read now. Returns what to run (at most
    // one order) and fills problems with what the log and the front ends
    // are to be told.
    std::optional<Order> Tick(std::int64_t nowMs, const HeaterState& state, QStringList& problems);

    // A start from a front end: nothing when the battery allows it, else
    // the guard's "refused: ..." reason. The guard takes the state as read
    // now first (a request may come between a reading and its tick).
    std::optional<QString> RefuseStart(std::int64_t nowMs, const HeaterState& state);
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

    // The objects the socket shows. The accounting's is the one last
    // written to the state folder, so that no front end ever shows more
    // than a restart would read back.
    QJsonObject ThermostatObject() const;
    QJsonObject BatteryObject() const;
    QJsonObject AccountingObject() const;
    // Changes when what the thermostat or the guard show changes (not with
    // the accounting's running counts).
    QByteArray ShownKey() const;

    const Thermostat& Thermo() const { return thermostat_; }
    // As counted (AccountingObject shows it as last written).
    const RunAccounting& Accounting() const { return accounting_; }
    const BatteryGuard& Guard() const { return guard_; }
    const AutomationConfig& Config() const { return config_; }

private:
    void FeedGuard(std::int64_t nowMs, const HeaterState& state);
    void SaveThermostat();
    // inPlace: the periodic write, into the file's slots (SlotFile), the
    // cheapest for a card; else the file itself, written atomically.
    void SaveAccounting(bool inPlace = false);

    AutomationConfig config_;
    BatteryGuard guard_;
    Thermostat thermostat_;
    RunAccounting accounting_;
    RunAccounting saved_;
    QString stateDir_;
    StateFileWriter thermostatFile_;
    StateFileWriter accountingFile_;
    QByteArray writtenAccounting_;
    quint64 written_ = 0; // the number of the last write of the accounting
    std::int64_t nowMs_ = 0;
    std::optional<std::int64_t> savedAccountingAtMs_;
    std::int64_t thermostatTriedAtMs_ = 0;
    std::optional<std::uint8_t> lastMode_;
    bool guardStopSent_ = false;
    TemperatureSample mqttSample_;
};
