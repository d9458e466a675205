// The thermostat that keeps the cabin warm: mode off or heat and a target
// temperature, switching with a hysteresis band, a minimum run and a
// minimum pause. It fails safe: a stale, missing or unparsable temperature
// stops the heater and says why (heating never goes on blind); starts that
// do not reach BURNING are counted and, after max_failed_starts in a row,
// lock it out until it is turned off and on again.
//
// Pure logic, no timers: the caller gives the time (monotonic milliseconds),
// the temperature sample, the heater's mode and the battery guard, and does
// what the answer says (start, stop or nothing). Heater modes: 0 STOP,
// 1 KINDLING, 2 BURNING 1, 3 BURNING 2, 4 BLOWING.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "automation/StartCheck.h"

class BatteryGuard;

struct ThermostatConfig {
    enum class Source { Heater, Mqtt };
    Source source = Source::Heater;      // the heater's own reading or an MQTT topic
    QString sensorTopic;                 // source=mqtt: the topic
    QString sensorJsonKey;               // empty: the payload is a number; else the key ("a.b" nested)
    std::int64_t sensorMaxAgeMs = 5 * 60 * 1000;
    double hysteresis = 1.0;             // degrees each side of the target
    std::int64_t minRunMs = 10 * 60 * 1000;
    std::int64_t minPauseMs = 5 * 60 * 1000;
    std::int64_t startTimeoutMs = 5 * 60 * 1000; // a start must reach BURNING within this
    int maxFailedStarts = 3;
    double minTarget = 5.0;              // the target's range
    double maxTarget = 30.0;
    double targetStep = 0.5;             // Home Assistant's step
    double initialTarget = 20.0;         // before anything was saved (clamped to the range)
};

enum class ThermostatMode { Off, Heat };

// What the thermostat is doing, for its state.
enum class ThermostatCondition {
    Off,          // mode off
    Idle,         // heat, nothing to do
    Heating,      // heat, the heater runs (or is starting)
    HoldingMinRun,// warm enough, but the run is not min_run long yet
    HoldingPause, // cold, but the pause after a stop is not min_pause long yet
    SensorStale,  // no usable temperature: stopped or not started
    BatteryLow,   // the battery guard refused the start or stopped the run
    LockedOut,    // max_failed_starts in a row; off and on again clears it
    HandedOver,   // a manual start or stop turned the thermostat off
};

// "idle", "heating", "holding the minimum run", "holding the pause",
// "sensor stale", "battery low", "locked out after failed starts", "handed
// over", "off".
QString ConditionWords(ThermostatCondition condition);
// The same as one word for machines: idle, heating, min_run, pause,
// sensor_stale, battery_low, locked_out, handed_over, off.
QString ConditionId(ThermostatCondition condition);
QString ThermostatModeName(ThermostatMode mode); // "off", "heat"
std::optional<ThermostatMode> ThermostatModeByName(const QString& name);

// What is wrong with one of a thermostat request's values; None: it is right.
enum class ThermostatValueProblem { None, UnknownKey, ModeWord, NotANumber, OutOfRange };
// The thermostat's mode and target as a request asks for them.
struct ThermostatChange {
    std::optional<ThermostatMode> mode;
    std::optional<double> target;
};
// The one check of a thermostat request's value, for every front end: key
// "mode" takes heat or off, key "target" a number of degrees (a payload
// comes as the number it reads as, else as its text); with range, also
// within its min_target..max_target (without, the thermostat keeps the
// target within them itself). Puts it into change when it is right.
ThermostatValueProblem ParseThermostatValue(const QString& key, const QJsonValue& value, const ThermostatConfig* range,
                                            ThermostatChange& change);

// A temperature as the caller has it: a value and when it was measured, or
// none with why (no message yet, an unparsable payload, no heater reading).
struct TemperatureSample {
    std::optional<double> celsius;
    std::int64_t measuredAtMs = 0;
    QString why; // when celsius is missing
};

// A sensor's MQTT payload: a number ("21.5"), or with key a JSON object
// holding it ({"temperature": 21.5}, key "a.b" for {"a": {"b": 21.5}}; a
// string holding a number is taken too). A value outside -60..100 °C is a
// sensor fault (a disconnected DS18B20 reads -127), not a
// temperature.
struct SensorValue {
    std::optional<double> celsius;
    QString why; // when celsius is missing
};
SensorValue ParseSensorPayload(const QByteArray& payload, const QString& key);
// The value at key ("a.b") of a JSON object message, or why there is none
// (what names the sender in the reason: "sensor", "interlock").
struct PayloadField {
    std::optional<QJsonValue> value;
    QString why;
};
PayloadField PayloadKey(const QByteArray& payload, const QString& key, const QString& what);

struct ThermostatDecision {
    enum class Action { None, Start, Stop };
    Action action = Action::None;
    QString why; // for the log, with Start and Stop
};

struct ThermostatInput {
    std::int64_t nowMs = 0;
    TemperatureSample sample;
    std::optional<std::uint8_t> heaterMode; // nullopt: not read (no answer)
};
// The check before a start (automation/StartCheck.h); without one the
// battery guard alone is asked.
using StartGate = std::function<StartCheck()>;

struct ThermostatState {
    ThermostatMode mode = ThermostatMode::Off;
    double target = 20.0;
    ThermostatCondition condition = ThermostatCondition::Off;
    QString reason;                     // the condition in a sentence
    QString action;                     // Home Assistant's hvac_action: heating, idle, off
    std::optional<double> temperature;  // the usable temperature, if any
    int failedStarts = 0;               // in a row
    bool lockedOut = false;
    bool handedOver = false;
};

// The part the service keeps across restarts.
struct ThermostatSettings {
    ThermostatMode mode = ThermostatMode::Off;
    double target = 20.0;
};

class Thermostat {
public:
    explicit Thermostat(const ThermostatConfig& config = {});
    Thermostat(const ThermostatConfig& config, const ThermostatSettings& settings);

    const ThermostatConfig& Config() const { return config_; }
    ThermostatSettings Settings() const { return {mode_, target_}; }

    // One step: follows the heater's mode and decides. The battery guard
    // (already fed; may be null) is asked before a start and whether the
    // run must stop. Call it at every reading.
    ThermostatDecision Update(const ThermostatInput& input, BatteryGuard* battery, const StartGate& gate = {});

    // The user: heat or off. Off clears a lock-out and the failed starts,
    // and stops a run the thermostat was keeping (the answer says so).
    ThermostatDecision SetMode(ThermostatMode mode);
    // The target, clamped to min..max; false with why for a value that is
    // no number (NaN, infinity).
    bool SetTarget(double celsius, QString* why = nullptr);
    // A manual START (started) or STOP from any front end: the thermostat
    // turns off and says the user took over. The run goes on (or stays
    // stopped) as the user asked.
    void HandOver(bool started);
    // The heater's mode as found, with no decision: after a restart while
    // it burns the thermostat takes the run as its own (min_run counts from
    // now) and neither stops nor starts it.
    void Observe(std::int64_t nowMs, std::optional<std::uint8_t> heaterMode);
    // When the heater's last run ended, as this thermostat saw it. A
    // thermostat made for a new run (a timer's) takes it from the one that
    // watched the heater before, so that min_pause holds across them.
    std::optional<std::int64_t> StoppedAtMs() const { return stoppedAtMs_; }
    void PauseSince(std::optional<std::int64_t> stoppedAtMs);

    const ThermostatState& State() const { return state_; }

private:
    void Follow(std::int64_t nowMs, std::optional<std::uint8_t> heaterMode);
    void FailedStart(std::int64_t nowMs, const QString& why);
    ThermostatDecision Decide(const ThermostatInput& input, BatteryGuard* battery, const StartGate& gate);
    ThermostatDecision Stop(std::int64_t nowMs, const QString& why);
    void Show(ThermostatCondition condition, const QString& reason);
    bool Runs() const;

    ThermostatConfig config_;
    ThermostatMode mode_ = ThermostatMode::Off;
    double target_ = 20.0;

    std::int64_t lastNowMs_ = 0;              // the time of the last reading
    std::optional<std::uint8_t> heaterMode_;
    std::optional<std::int64_t> runSinceMs_;  // the run the thermostat keeps, since
    std::optional<std::int64_t> stoppedAtMs_; // the last run ended at
    std::optional<std::int64_t> stopSentAtMs_;// a stop was asked for and the heater still runs
    struct Attempt {
        std::int64_t sinceMs = 0;
        bool leftStop = false; // the heater has left STOP since
    };
    std::optional<Attempt> attempt_;          // a start not yet at BURNING
    int failedStarts_ = 0;
    bool lockedOut_ = false;
    QString lockReason_;
    bool handedOver_ = false;
    ThermostatState state_;
};

// The settings file in the state folder.
inline const QString ThermostatFileName = QStringLiteral("thermostat.json");

// {"mode": "heat", "target": 21.5}
QByteArray ThermostatSettingsJson(const ThermostatSettings& settings);
// Written atomically; false with why.
bool SaveThermostatSettings(const QString& path, const ThermostatSettings& settings, QString* why = nullptr);
struct LoadedThermostatSettings {
    ThermostatSettings settings; // mode off and the initial target when there was nothing usable
    QString message;             // for the log; empty when the file was read (or did not exist)
};
// Never fails: a damaged file is set aside (StateFile.h). The target is
// clamped to the configured range.
LoadedThermostatSettings LoadThermostatSettings(const QString& path, const ThermostatConfig& config);
