// What the service does with the heater by itself: the battery guard, the
// thermostat and the run accounting (automation/), fed at every poll tick with
// the heater's state and the service's monotonic clock, and kept in the
// state folder (thermostat.json, accounting.json, timers.json, frost.json,
// interlock.json, ...). It decides; the service
// runs what it decides through the one queue every front end uses.
#pragma once

#include <QByteArray>
#include <QDateTime>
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
#include "automation/Interlock.h"
#include "automation/ReadyBy.h"
#include "automation/RunAccounting.h"
#include "automation/StartCheck.h"
#include "automation/StateFile.h"
#include "automation/Thermostat.h"
#include "automation/Timers.h"

// When the state's voltage and temperature were read, in the caller's
// monotonic milliseconds (nullopt: no time known, taken as read now).
struct ReadingTimes {
    std::optional<std::int64_t> voltageAtMs;
    std::optional<std::int64_t> temperatureAtMs;
};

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
    // A reading of the heater older than this is stale: the battery guard
    // and the thermostat go without it, and say so. The poll reads the
    // voltage and the temperature every 3 s in turn.
    static constexpr std::int64_t ReadingMaxAgeMs = 6000;

    explicit Automation(const AutomationConfig& config);

    // The clock of Tick's milliseconds (RunAccounting::SetClock); before
    // Load.
    void SetClock(const QByteArray& boot, std::int64_t originMs) { accounting_.SetClock(boot, originMs); }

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

    // The interlock: a message on its topic (false with why when
    // unparsable), or the socket's request. Turning it on asks for a stop
    // when the heater runs.
    bool InterlockMessage(const QByteArray& payload, std::int64_t nowMs, QString* why, std::optional<Order>* stop);
    std::optional<Order> SetInterlock(bool active, std::int64_t nowMs, const QString& from);
    // {"active": ..., "source": ..., "topic": ..., "blocks_automatic_starts": ..., "reason": ...}
    QJsonObject InterlockObject() const { return interlock_.Object(nowMs_); }
    const Interlock& InterlockState() const { return interlock_; }

    // Writes both files (at shutdown).
    void SaveAll();

    // The wall clock for the timers, before each Tick: the local time (in
    // the zone timers are kept in), whether the service believes it, why
    // not, and whether the kernel says it is synchronised (then it is
    // believed before the newest time the state folder holds, too).
    void SetWallClock(const QDateTime& local, bool trusted = true, const QString& why = QString(),
                      bool synchronised = false);
    // The earliest believable wall clock (the build's date).
    void SetClockNotBefore(const QDateTime& at) { timers_.SetNotBefore(at); }
    // What the timers want the log to hear since the last call (a run
    // begun, resumed, missed, ended; a refused automatic start).
    QStringList TakeNotes();
    // A manual START or STOP from a front end, whoever runs: the timers
    // hear it (a STOP ends a timer's run; a START is never stopped by a
    // timer's end). Call it for every manual start and stop.
    void Manual(bool started);
    // Whether a start or stop from origin is the automation's own.
    static bool IsAutomaticOrigin(const QString& origin);

    // The timers; each saved at once. Add gives the new id or why not.
    std::optional<int> AddTimer(const TimerEntry& timer, QString* why);
    bool RemoveTimer(int id, QString* why);
    bool SetTimerOn(int id, bool on, QString* why);
    // {"timers": [...], "active": ID|null, "clock": ..., "last_start": {...}}
    QJsonObject TimersObject() const;
    const Timers& TimerList() const { return timers_; }
    const std::optional<LastAutomaticStart>& LastStart() const { return lastStart_; }
    // Frost protection: its settings from a request's keys (on, below,
    // rise), saved at once; false with why. Turning it off may stop the
    // run it kept.
    bool SetFrost(const QJsonObject& request, QString* why, std::optional<Order>* stop);
    // {"on": true, "below": 5, "rise": 3, "condition": ..., "reason": ...}
    QJsonObject FrostObject() const;
    // A ready-by timer's lead now.
    LeadPlan LeadOf(const TimerEntry& timer) const;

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
    void FeedGuard(std::int64_t nowMs, const HeaterState& state, const ReadingTimes& read);
    void SaveThermostat();
    // inPlace: the periodic write, into the file's slots (SlotFile), the
    // cheapest for a card; else the file itself, written atomically.
    void SaveAccounting(bool inPlace = false);
    void SaveTimers();
    void SaveWarmUps();
    void SaveFrost();
    void SaveInterlock();
    StartCheck CheckStart(const QString& origin, const Thermostat& other);
    std::optional<double> FreshTemperature() const;

    std::optional<Order> InterlockStop() const;
    QJsonObject InterlockKey() const;

    AutomationConfig config_;
    BatteryGuard guard_;
    Interlock interlock_;
    QString temperatureWhy_; // why the last tick had no fresh temperature
    bool interlockStopSent_ = false;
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
    std::function<void(const QString&)> saveProblem_;

    FrostSettings frostSettings_;
    Thermostat frost_;            // frost protection's run
    Timers timers_;
    Thermostat timerThermostat_;  // a timer's run: the thermostat at its target
    ReadyBy readyBy_;
    WarmUpWatch warmUp_;
    QDateTime wallNow_;
    bool clockTrusted_ = true;
    bool clockSynchronised_ = false;
    QString clockWhy_;
    std::optional<LastAutomaticStart> lastStart_;
    QString lastRefusalSaid_;
    QStringList notes_;
    std::optional<std::uint8_t> tickMode_;
    bool manualRun_ = false;
    std::optional<std::int64_t> runSinceMs_; // the run, or its last START, since
    bool maxRunStopSent_ = false;       // a manual START's run, until the heater stops
    std::optional<double> temperature_; // the fresh temperature of the last tick
};
