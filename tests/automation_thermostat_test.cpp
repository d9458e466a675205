// The service's own decisions with no port and a simulated clock: the
// thermostat (automation/Thermostat.h) over scripts of readings and user
// actions, the sensor payloads, the battery guard, the run accounting and
// its file, the durations and the configuration's problems.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "service/AutomationSettings.h"
#include "automation/Automation.h"
#include "automation/BatteryGuard.h"
#include "automation/Durations.h"
#include "automation/RunAccounting.h"
#include "automation/StateFile.h"
#include "automation/Thermostat.h"

namespace {

using Action = ThermostatDecision::Action;
using Cond = ThermostatCondition;

// Milliseconds in a second. Scripts count in seconds for readability, while the thermostat, the
// guard and the accounting take milliseconds, so a time is multiplied by S on its way in: 30 * S
// is 30000.
constexpr qint64 S = 1000;
// NaN compares unequal even to itself, so code that looks for this marker has to use std::isnan
// and not ==.
constexpr double NoTemp = std::numeric_limits<double>::quiet_NaN();

// One step of a thermostat script: a reading, or something the user does,
// and what the thermostat must answer.
struct Step {
    // Read feeds the battery guard and then asks Update. Heat and Off go through SetMode, whose
    // answer is checked too. HandStart, HandStop and Observe give no decision here, so such a step
    // has to expect Action::None.
    enum class Kind { Read, Heat, Off, HandStart, HandStop, Observe };
    Kind kind = Kind::Read;
    std::int64_t atS = 0;
    double temp = NoTemp;     // NoTemp: no sample (why says why)
    // Counts for a sample made from temp. A payload sample is stamped with the time of the step
    // itself, so Aged has no effect on a step that has a payload.
    std::int64_t ageS = 0;    // the sample was measured this long before
    // Null, not empty, means unset: a payload of "" would still be parsed, and temp would then be
    // ignored.
    QByteArray payload;       // when set: the sample is this MQTT payload
    QString key;              // ... with this JSON key
    // As used throughout these tests: 0 is stopped, 1 kindling, 2 and 3 the two burning modes, 4
    // blowing after a run or a failed start.
    int mode = 0;             // the heater's mode; -1 not read
    // Above both start_min 11.8 V and stop_below 11.2 V, so the battery guard keeps out of a
    // script that doesn't set a voltage.
    double volts = 12.6;
    // Checked after every step, unlike the optional fields below. A step that leaves it out
    // therefore demands that the thermostat neither starts nor stops the heater.
    Action expect = Action::None;
    std::optional<Cond> cond; // the condition after the step, when checked
    QString reasonHas;        // a part of the reason, when checked
    // -1 stands for "not checked" because 0 is a result worth checking: the count after it was
    // cleared.
    int failed = -1;          // the failed starts in a row, when checked
    QString action;           // Home Assistant's action, when checked
};
using Script = QList<Step>;

// The basic step of a script. The wrappers below take a step by value and return the changed copy,
// so they nest in any order around it, as in Reason(Aged(Read(...), 301), "...").
Step Read(std::int64_t atS, double temp, int mode, Action expect = Action::None, std::optional<Cond> cond = {})
{
    Step s;
    s.atS = atS;
    s.temp = temp;
    s.mode = mode;
    s.expect = expect;
    s.cond = cond;
    return s;
}

// For the steps without a reading. Temperature, voltage and mode keep their defaults and aren't
// looked at by the runner for these kinds.
Step User(Step::Kind kind, std::int64_t atS, Action expect = Action::None, std::optional<Cond> cond = {})
{
    Step s;
    s.kind = kind;
    s.atS = atS;
    s.expect = expect;
    s.cond = cond;
    return s;
}

Step Aged(Step s, std::int64_t ageS)
{
    s.ageS = ageS;
    return s;
}

Step Volts(Step s, double volts)
{
    s.volts = volts;
    return s;
}

// Replaces the temperature of the step: the runner parses the payload with the same
// ParseSensorPayload that sensorPayload() tests, and hands on its value or its reason for
// refusing.
Step Payload(Step s, const QByteArray& payload, const QString& key)
{
    s.payload = payload;
    s.key = key;
    return s;
}

Step Reason(Step s, const QString& part)
{
    s.reasonHas = part;
    return s;
}

Step Failed(Step s, int failed)
{
    s.failed = failed;
    return s;
}

Step HaAction(Step s, const QString& action)
{
    s.action = action;
    return s;
}

// Names for the failure messages. The return after the switch answers for a value outside the
// three enumerators.
const char* ActionName(Action action)
{
    switch (action) {
    case Action::None: return "nothing";
    case Action::Start: return "start";
    case Action::Stop: return "stop";
    }
    return "?";
}

// An empty optional is how the thermostat and the guard are told that the heater's mode isn't
// known. Without the test for a negative number, -1 would be cast to mode 255.
std::optional<std::uint8_t> ModeOf(int mode)
{
    return mode < 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(mode));
}

// Start at 0 s from 18 °C, the heater reaching BURNING 1 at 120 s.
const Script Started = {Read(0, 18, 0, Action::Start, Cond::Heating), Read(60, 18.5, 1, Action::None, Cond::Heating),
                        Read(120, 19, 2, Action::None, Cond::Heating)};

// A start that kindles and falls back to STOP at atS + 60.
Script FailingStart(std::int64_t atS)
{
    // The last reading is as cold as the first, yet no start is expected: min_pause counts from
    // the fall back to STOP. With atS = 0 that is 60 s, so the next start can come at 60 + 300 =
    // 360 s, and after that one at 420 + 300 = 720 s.
    return {Read(atS, 18, 0, Action::Start, Cond::Heating), Read(atS + 30, 18, 1, Action::None, Cond::Heating),
            Read(atS + 50, 18, 4), Read(atS + 60, 18, 0)};
}

// The config the scripts run with: the defaults (target 20, band ±1,
// min_run 10min, min_pause 5min, start_timeout 5min, 3 failed starts).
ThermostatConfig ScriptConfig()
{
    // The times and temperatures in the scripts are worked out from these defaults. A changed
    // default in ThermostatConfig moves the edges, and the scripts have to move with it.
    return ThermostatConfig{};
}

using ConfigCheck = std::function<bool(const AutomationConfig&)>;

} // namespace

// QTest keeps the values of a data row by their meta type, so addColumn and QFETCH need both types
// declared. The macro specialises a Qt template and therefore has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(ConfigCheck)

class AutomationThermostatTest : public QObject {
    Q_OBJECT

private slots:
    // --- durations ---------------------------------------------------------
    void durations_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms"); // -1: refused
        QTest::addColumn<QString>("why");
        // Refusals compare the whole message, since it is what a user sees about a configuration
        // value. The two overlong rows differ: 99999999h is a readable number above the limit,
        // while the other has more digits than 64 bits can hold, and both must end in the same
        // "too long".
        const struct {
            const char* text;
            qint64 ms;
            const char* why;
        } rows[] = {
            {"30s", 30 * S, ""},
            {"10min", 600 * S, ""},
            {"2h", 7200 * S, ""},
            {"0s", 0, ""},
            {" 5 min ", 300 * S, ""},
            {"1500ms", 1500, ""},
            {"10", -1, "'10' needs a unit (s, min, h)"},
            {"", -1, "'' is no duration: a number and a unit (s, min, h), e.g. 30s"},
            {"-5s", -1, "'-5s' is negative"},
            {"5m", -1, "'5m': unknown unit 'm' (s, min, h)"},
            {"1.5h", -1, "'1.5h' is no duration: a whole number and a unit (s, min, h), e.g. 30s"},
            {"abc", -1, "'abc' is no duration: a whole number and a unit (s, min, h), e.g. 30s"},
            {"10 s s", -1, "'10 s s' is no duration: a whole number and a unit (s, min, h), e.g. 30s"},
            {"99999999h", -1, "'99999999h' is too long (at most 8760h)"},
            {"99999999999999999999s", -1, "'99999999999999999999s' is too long (at most 8760h)"},
        };
        // The text doubles as the name of the row. The empty text gets a name of its own, so that
        // the row can be recognised in the output and picked on the command line.
        for (const auto& row : rows)
            QTest::newRow(row.text[0] ? row.text : "empty")
                << QString::fromUtf8(row.text) << row.ms << QString::fromUtf8(row.why);
    }

    void durations()
    {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        QFETCH(QString, why);
        QString reason;
        const std::optional<std::int64_t> parsed = ParseDuration(text, &reason);
        // The sign of the expected value tells the two cases apart. Zero belongs to the accepted
        // ones: "0s" is a valid duration, and a setting that can't be zero has to refuse it
        // itself, as sensor_max_age does in config_data.
        if (ms < 0) {
            QVERIFY(!parsed);
            QCOMPARE(reason, why);
        } else {
            QVERIFY2(parsed, qPrintable(reason));
            QCOMPARE(*parsed, ms);
        }
    }

    // The text is one whole number in the largest unit that leaves no rest: 600000 ms is 10min,
    // but 90000 ms stays 90s because a minute doesn't divide it, and 1500 ms can't even be told in
    // seconds.
    void durationFormat_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0s";
        QTest::newRow("seconds") << 30 * S << "30s";
        QTest::newRow("90 seconds") << 90 * S << "90s";
        QTest::newRow("minutes") << 600 * S << "10min";
        QTest::newRow("hours") << 7200 * S << "2h";
        QTest::newRow("milliseconds") << qint64(1500) << "1500ms";
    }

    void durationFormat()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(FormatDuration(ms), text);
        // The way back has to give the same number, so a formatted duration can be used as a
        // configuration value again without losing anything.
        QCOMPARE(ParseDuration(text), std::optional<std::int64_t>(ms));
    }

    // --- the sensor's payload ------------------------------------------------
    void sensorPayload_data()
    {
        // With an empty key the whole message must be a number. With a key the message must be a
        // JSON object, and the key is a path whose parts are separated by dots.
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("key");
        QTest::addColumn<double>("celsius"); // NaN: refused
        QTest::addColumn<QString>("why");
        QTest::newRow("number") << QByteArray("21.5") << "" << 21.5 << "";
        QTest::newRow("number with spaces") << QByteArray(" 21.5\n") << "" << 21.5 << "";
        QTest::newRow("negative") << QByteArray("-3") << "" << -3.0 << "";
        QTest::newRow("word") << QByteArray("warm") << "" << NoTemp << "the sensor's message 'warm' is not a number";
        QTest::newRow("empty") << QByteArray("") << "" << NoTemp << "the sensor's message is empty";
        QTest::newRow("object without key")
            << QByteArray("{\"t\": 21}") << "" << NoTemp
            << "the sensor's message '{\"t\": 21}' is not a number (sensor_json_key names the key of a JSON object)";
        // "nan" can be read as a floating point number, so it needs the check for a finite value
        // and gets a message other than that for a word. Let through, NaN would compare false with
        // both edges of the band.
        QTest::newRow("nan") << QByteArray("nan") << "" << NoTemp << "the sensor's value is not a finite number";
        // A well-formed, finite number that the range check alone catches. Taken as a reading it
        // would be far below any target and call for heat.
        QTest::newRow("disconnected probe")
            << QByteArray("-127") << "" << NoTemp << "the sensor's value -127 is outside -60..100 °C, a sensor fault";
        QTest::newRow("json key") << QByteArray("{\"temperature\": 21.5, \"humidity\": 40}") << "temperature" << 21.5
                                  << "";
        // The path goes a step at a time: "a" gives the object {"b": 19}, and "b" in it gives 19.
        QTest::newRow("nested key") << QByteArray("{\"a\": {\"b\": 19}}") << "a.b" << 19.0 << "";
        // A number inside a JSON string is accepted from a sensor. The thermostat's own file is
        // stricter: there a target written as text counts as damage.
        QTest::newRow("string number") << QByteArray("{\"t\": \"18.25\"}") << "t" << 18.25 << "";
        QTest::newRow("missing key") << QByteArray("{\"x\": 1}") << "t" << NoTemp
                                     << "the sensor's message '{\"x\": 1}' has no key 't'";
        // Here "a" exists but is a number, so there is nothing to look "b" up in. The message
        // names the whole path, as the user configured it.
        QTest::newRow("missing nested key") << QByteArray("{\"a\": 1}") << "a.b" << NoTemp
                                            << "the sensor's message '{\"a\": 1}' has no key 'a.b'";
        // A configured key rules out the plain form: the message isn't tried as a bare number when
        // it turns out not to be an object.
        QTest::newRow("plain number with key") << QByteArray("21") << "t" << NoTemp
                                               << "the sensor's message '21' is not a JSON object";
        QTest::newRow("null value") << QByteArray("{\"t\": null}") << "t" << NoTemp
                                    << "the sensor's 't' in '{\"t\": null}' is not a number";
        QTest::newRow("broken json") << QByteArray("{\"t\": 2") << "t" << NoTemp
                                     << "the sensor's message '{\"t\": 2' is not a JSON object";
    }

    void sensorPayload()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, key);
        QFETCH(double, celsius);
        QFETCH(QString, why);
        const SensorValue value = ParseSensorPayload(payload, key);
        // NaN in the expected column marks a refusal. The value must then be absent, not merely
        // wrong, and the reason must match in full.
        if (std::isnan(celsius)) {
            QVERIFY(!value.celsius);
            QCOMPARE(value.why, why);
        } else {
            QVERIFY2(value.celsius, qPrintable(value.why));
            QCOMPARE(*value.celsius, celsius);
        }
    }

    // --- the thermostat ------------------------------------------------------
    void thermostat_data()
    {
        // Each row is one script run against a fresh thermostat with target 20, so the band runs
        // from 19 to 21 °C. Steps share the state built up by the steps before them.
        QTest::addColumn<Script>("script");
        QTest::addColumn<bool>("startsHeat"); // else off

        // The band: start only below target - 1, stop only above target + 1.
        QTest::newRow("below the band: start") << Script{Reason(Read(0, 18.9, 0, Action::Start, Cond::Heating),
                                                                "18.9 °C is below 19 °C")}
                                               << true;
        // The edge belongs to the band: 19.0 is not below 19, so the heater stays off. The upper
        // edge works the same way, with 21.0 °C not ending a run.
        QTest::newRow("at the lower edge: no start") << Script{Read(0, 19.0, 0, Action::None, Cond::Idle)} << true;
        QTest::newRow("inside the band: idle")
            << Script{HaAction(Read(0, 20.5, 0, Action::None, Cond::Idle), "idle")} << true;
        QTest::newRow("above the band, stopped: idle") << Script{Read(0, 22, 0, Action::None, Cond::Idle)} << true;
        // 5 °C is far below the band, so the mode alone is what holds the start back. The second
        // column puts the thermostat in Off from the beginning.
        QTest::newRow("off: nothing however cold")
            << Script{HaAction(Read(0, 5, 0, Action::None, Cond::Off), "off")} << false;
        // 15 °C calls for heat, but without the heater's mode the thermostat can't tell whether it
        // is already running. It waits, and the condition stays Idle with the reason telling why.
        QTest::newRow("heater not read: nothing")
            << Script{Reason(Read(0, 15, -1, Action::None, Cond::Idle), "not known")} << true;
        // Inside the band the thermostat keeps doing what it did: 20.5 °C is idle with the heater
        // stopped but goes on heating in a run. Min_run is already over at 700 s, so it isn't what
        // keeps the run going.
        QTest::newRow("running inside the band: heating")
            << Started
                   + Script{HaAction(Read(700, 20.5, 3, Action::None, Cond::Heating), "heating"),
                            Read(800, 21.0, 3, Action::None, Cond::Heating)}
            << true;

        // min_run: warm enough before 10min is held; at 10min it stops.
        const Script minRun = Started
            + Script{HaAction(Reason(Read(180, 21.2, 2, Action::None, Cond::HoldingMinRun), "3min of min_run 10min"),
                              "heating"),
                     Read(599, 21.5, 3, Action::None, Cond::HoldingMinRun),
                     Reason(Read(600, 21.5, 3, Action::Stop, Cond::Idle), "21.5 °C is above 21 °C")};
        // Min_run counts from the start at 0 s, not from BURNING at 120 s: the reason at 180 s
        // tells 3min, 599 s is still held and 600 s stops. The condition turns Idle with the stop
        // request, although the heater still reports mode 3.
        QTest::newRow("above the band before min_run: held, then stopped") << minRun << true;
        // min_pause: counted from the heater leaving its run (610 s).
        QTest::newRow("min_pause holds the next start")
            << minRun
                   + Script{HaAction(Read(610, 21, 4, Action::None, Cond::Idle), "idle"), Read(660, 20, 0),
                            Reason(Read(700, 18.5, 0, Action::None, Cond::HoldingPause), "1min 30s"),
                            Read(909, 18.5, 0, Action::None, Cond::HoldingPause),
                            Read(910, 18.5, 0, Action::Start, Cond::Heating)}
            << true;
        // The stop of 600 s is repeated at 660 s and not before, which leaves the heater time to
        // react without a request at each reading. Once it reports blowing at 670 s, nothing more
        // is asked.
        QTest::newRow("a stop the heater ignores is asked again after a minute")
            << minRun
                   + Script{Read(610, 21.5, 3, Action::None), Read(659, 21.5, 3, Action::None),
                            Read(660, 21.5, 3, Action::Stop), Read(670, 21.5, 4, Action::None)}
            << true;

        // The sensor: stale, missing or unparsable stops a run at once
        // (min_run or not) and starts nothing.
        QTest::newRow("stale sensor stops a run")
            << Started
                   + Script{Reason(Aged(Read(400, 18, 2, Action::Stop, Cond::SensorStale), 301),
                                   "is 5min 1s old, more than sensor_max_age 5min")}
            << true;
        // The limit is itself allowed: a sample exactly 300 s old still counts, and the stop needs
        // more than that.
        QTest::newRow("sensor just young enough") << Started + Script{Aged(Read(400, 18, 2, Action::None, Cond::Heating), 300)}
                                                  << true;
        // A stale 15 °C looks like a call for heat but starts nothing. Home Assistant is told
        // "idle" and not "off", because the thermostat is still switched on.
        QTest::newRow("stale sensor: no start")
            << Script{HaAction(Aged(Read(0, 15, 0, Action::None, Cond::SensorStale), 301), "idle")} << true;
        // Neither a temperature nor a payload is given, so the runner leaves the sample empty.
        // That shares its condition with a stale sample, but the reason differs.
        QTest::newRow("no temperature: no start")
            << Script{Reason(Read(0, NoTemp, 0, Action::None, Cond::SensorStale), "no temperature yet")} << true;
        // 17.5 °C from the payload is below 19 °C, so the start shows that the value came through
        // the path sensor.t.
        QTest::newRow("json sensor starts")
            << Script{Payload(Read(0, NoTemp, 0, Action::Start, Cond::Heating), "{\"sensor\": {\"t\": 17.5}}",
                              "sensor.t")}
            << true;
        // The reason given by ParseSensorPayload must reach the thermostat's state, so that the
        // user sees the message that couldn't be read.
        QTest::newRow("unparsable sensor: no start")
            << Script{Reason(Payload(Read(0, NoTemp, 0, Action::None, Cond::SensorStale), "warm", ""), "'warm'")}
            << true;
        // The payload arrives at 180 s, fresh but without a number. A new message of no use ends
        // the run like an old one, although an earlier good reading lies only a minute back.
        QTest::newRow("unparsable sensor stops a run")
            << Started
                   + Script{Reason(Payload(Read(180, NoTemp, 2, Action::Stop, Cond::SensorStale), "{\"t\": null}", "t"),
                                   "stopped the heater")}
            << true;

        // Failed starts: the third in a row locks out; off and on again
        // clears it.
        const Script threeFailed = FailingStart(0) + Script{Failed(Read(100, 18, 0, Action::None, Cond::HoldingPause), 1)}
            + FailingStart(360) + Script{Failed(Read(460, 18, 0, Action::None, Cond::HoldingPause), 2)}
            + FailingStart(720)
            + Script{Failed(Reason(Read(1000, 18, 0, Action::None, Cond::LockedOut), "3 failed starts in a row"), 3),
                     Read(5000, 10, 0, Action::None, Cond::LockedOut)};
        // The starts fall at 0, 360 and 720 s, each as early as min_pause allows. The third
        // failure ends at 780 s, so at 1000 s the pause is still running and the lock-out has to
        // take precedence over it. At 5000 s the pause is long over and 10 °C still starts
        // nothing.
        QTest::newRow("three failed starts lock out") << threeFailed << true;
        // Switching off clears the count at once, before heat is chosen again. SetMode(Heat)
        // itself starts nothing: the start comes with the next reading at 5003 s.
        QTest::newRow("off and on again clears the lock-out")
            << threeFailed
                   + Script{Failed(User(Step::Kind::Off, 5001, Action::None, Cond::Off), 0),
                            User(Step::Kind::Heat, 5002), Read(5003, 10, 0, Action::Start, Cond::Heating)}
            << true;
        // The first failure has made the count 1. Reaching BURNING at 480 s clears it, so three
        // failures lock out when no successful start lies between them.
        QTest::newRow("a start that burns clears the count")
            << FailingStart(0) + Script{Read(360, 18, 0, Action::Start), Read(400, 18, 1),
                                        Failed(Read(480, 18, 2, Action::None, Cond::Heating), 0)}
            << true;
        // At 299 s the start is still waited for, at 300 s it has failed. The heater reports STOP
        // all along, so there is nothing to stop, and the pause begins right away.
        QTest::newRow("a start that never leaves STOP fails at start_timeout")
            << Script{Read(0, 18, 0, Action::Start), Failed(Read(299, 18, 0, Action::None, Cond::Heating), 0),
                      Failed(Read(300, 18, 0, Action::None, Cond::HoldingPause), 1)}
            << true;
        // At the same 300 s the heater is kindling here, so the failure is counted and a stop has
        // to be asked as well. The reading at 310 s comes within a minute of that request and
        // doesn't repeat it.
        QTest::newRow("a start kindling past start_timeout is stopped")
            << Script{Read(0, 18, 0, Action::Start), Read(60, 18, 1), Read(299, 18, 1, Action::None, Cond::Heating),
                      Failed(Reason(Read(300, 18, 1, Action::Stop, Cond::Idle), "within start_timeout 5min"), 1),
                      Read(310, 18, 1, Action::None), Read(320, 18, 4, Action::None)}
            << true;

        // A manual START or STOP turns the thermostat off.
        QTest::newRow("hand-over: started by hand")
            << Script{Read(0, 22, 0, Action::None, Cond::Idle),
                      Reason(User(Step::Kind::HandStart, 10, Action::None, Cond::HandedOver), "started by hand"),
                      HaAction(Read(20, 22, 1, Action::None, Cond::HandedOver), "off"),
                      Read(700, 25, 2, Action::None, Cond::HandedOver)}
            << true;
        // The other direction: at 1000 s the pause since the stop is over and 10 °C is far below
        // the band, but the heater stays off until the user chooses heat again.
        QTest::newRow("hand-over: stopped by hand")
            << Started
                   + Script{Reason(User(Step::Kind::HandStop, 200, Action::None, Cond::HandedOver), "stopped by hand"),
                            Read(210, 18, 4), Read(300, 18, 0), Read(1000, 10, 0, Action::None, Cond::HandedOver)}
            << true;
        // The run is first seen at 10 s, and min_run has passed at 10 + 600 = 610 s. Counted from
        // the return to heat at 110 s it would hold the heater until 710 s, so time spent handed
        // over does count.
        QTest::newRow("heat again after a hand-over takes the run as found")
            << Script{User(Step::Kind::HandStart, 0), Read(10, 18, 1), Read(100, 25, 2, Action::None, Cond::HandedOver),
                      User(Step::Kind::Heat, 110), Read(120, 25, 2, Action::None, Cond::HoldingMinRun),
                      Read(400, 25, 2, Action::None, Cond::HoldingMinRun), Read(610, 25, 2, Action::Stop, Cond::Idle)}
            << true;
        // The stop comes out of SetMode directly, without waiting for a reading, and min_run
        // doesn't hold it: the run is just 200 s old.
        QTest::newRow("off stops the thermostat's run")
            << Started + Script{User(Step::Kind::Off, 200, Action::Stop, Cond::Off), Read(210, 18, 4, Action::None, Cond::Off)}
            << true;
        // The stop depends on the heater's mode in the last reading. That was 0, so switching off
        // has nothing to ask for.
        QTest::newRow("off with the heater stopped: nothing")
            << Script{Read(0, 20, 0), User(Step::Kind::Off, 10, Action::None, Cond::Off)} << true;

        // A restart while the heater burns: no stop, no start; min_run
        // counts from the restart.
        QTest::newRow("restart while burning, warm")
            << Script{User(Step::Kind::Observe, 0), Read(10, 25, 2, Action::None, Cond::HoldingMinRun),
                      Read(599, 25, 2, Action::None, Cond::HoldingMinRun), Read(600, 25, 2, Action::Stop, Cond::Idle)}
            << true;
        // 15 °C calls for heat and the heater already gives it. Asking for a start here would send
        // one to a running heater.
        QTest::newRow("restart while burning, cold")
            << Script{User(Step::Kind::Observe, 0), HaAction(Read(10, 15, 3, Action::None, Cond::Heating), "heating"),
                      Read(20, 15, 3, Action::None, Cond::Heating)}
            << true;
        // The Observe step hands over mode 2 in the runner, so the mode here changes from burning
        // to kindling between two steps. The run must still be taken as heating.
        QTest::newRow("restart while kindling")
            << Script{User(Step::Kind::Observe, 0), Read(5, 15, 1, Action::None, Cond::Heating)} << true;

        // The battery guard, through the thermostat.
        QTest::newRow("battery low: start refused, then allowed")
            << Script{Reason(Volts(Read(0, 18, 0, Action::None, Cond::BatteryLow), 11.5), "11.5 V, below start_min 11.8 V"),
                      Volts(Read(60, 18, 0, Action::Start, Cond::Heating), 12.4)}
            << true;
        // Two dips that each stay under stop_after 30s: from 10 s to 39 s is 29 s, then 12.2 V at
        // 45 s ends the first, and the second is over by 100 s. Added up they would be too long,
        // so recovery has to clear the time.
        QTest::newRow("battery dip while kindling ridden through")
            << Script{Read(0, 18, 0, Action::Start), Volts(Read(10, 18, 1), 11.0), Volts(Read(39, 18, 1), 10.9),
                      Volts(Read(45, 18, 1, Action::None, Cond::Heating), 12.2),
                      Volts(Read(80, 18, 1, Action::None, Cond::Heating), 11.0),
                      Volts(Read(100, 18, 2, Action::None, Cond::Heating), 12.5)}
            << true;
        // Low since 200 s: at 229 s that is 29 s, at 230 s the full 30 s. The run is then 230 s
        // old, so a low battery isn't held back by min_run either.
        QTest::newRow("battery low for stop_after stops the run")
            << Started
                   + Script{Volts(Read(200, 18, 2), 11.1), Volts(Read(229, 18, 2, Action::None, Cond::Heating), 11.0),
                            Reason(Volts(Read(230, 18, 2, Action::Stop, Cond::BatteryLow), 11.0),
                                   "below stop_below 11.2 V for 30s")}
            << true;
    }

    void thermostat()
    {
        QFETCH(Script, script);
        QFETCH(bool, startsHeat);
        // Built anew for each row, then kept for all its steps: failed starts, pauses and the time
        // of the start carry over from step to step.
        Thermostat thermostat(ScriptConfig(),
                              ThermostatSettings{startsHeat ? ThermostatMode::Heat : ThermostatMode::Off, 20.0});
        BatteryGuard battery;
        for (const Step& step : script) {
            const std::int64_t now = step.atS * S;
            const QString where = QStringLiteral("at %1 s").arg(step.atS);
            // Stays as constructed for the kinds that return no decision, and then has to compare
            // equal to an expected Action::None.
            ThermostatDecision decision;
            switch (step.kind) {
            case Step::Kind::Read: {
                ThermostatInput input;
                input.nowMs = now;
                input.heaterMode = ModeOf(step.mode);
                // A payload takes precedence over temp. With neither, the sample stays as
                // ThermostatInput has it, which is the "no temperature yet" case.
                if (!step.payload.isNull()) {
                    const SensorValue value = ParseSensorPayload(step.payload, step.key);
                    // A refused payload has an empty celsius and a reason. Both are passed on,
                    // with the time of arrival, so the thermostat can tell a bad message from
                    // none.
                    input.sample = {value.celsius, now, value.why};
                } else if (!std::isnan(step.temp)) {
                    input.sample = {step.temp, now - step.ageS * S, QString()};
                }
                // Has to come before Update, which asks the guard about this reading. The other
                // way round the guard would lag a step, and the stop due at 230 s in the last row
                // would be missed.
                battery.Feed(now, step.volts, input.heaterMode);
                decision = thermostat.Update(input, &battery);
                break;
            }
            // No time is passed with a change of mode: the thermostat goes by what it knew from
            // the last reading.
            case Step::Kind::Heat: decision = thermostat.SetMode(ThermostatMode::Heat); break;
            case Step::Kind::Off: decision = thermostat.SetMode(ThermostatMode::Off); break;
            // True stands for a start by hand and false for a stop, which decides between the two
            // reasons the scripts look for.
            case Step::Kind::HandStart: thermostat.HandOver(true); break;
            case Step::Kind::HandStop: thermostat.HandOver(false); break;
            // Fixed at BURNING 1. The other running modes are covered by observeRunning().
            case Step::Kind::Observe: thermostat.Observe(now, std::uint8_t{2}); break;
            }
            const ThermostatState& state = thermostat.State();
            // Put together before the checks, so that any failing one can tell the step, the
            // action, the condition and the reason at once.
            const QString seen = QStringLiteral("%1: %2, %3 (%4)")
                                     .arg(where, QLatin1String(ActionName(decision.action)),
                                          ConditionWords(state.condition), state.reason);
            QVERIFY2(decision.action == step.expect,
                     qPrintable(seen + QStringLiteral("; expected ") + QLatin1String(ActionName(step.expect))));
            // A start or stop has to come with its reason.
            if (decision.action != Action::None)
                QVERIFY2(!decision.why.isEmpty(), qPrintable(seen));
            if (step.cond)
                QVERIFY2(state.condition == *step.cond,
                         qPrintable(seen + QStringLiteral("; expected ") + ConditionWords(*step.cond)));
            if (!step.reasonHas.isEmpty())
                QVERIFY2(state.reason.contains(step.reasonHas),
                         qPrintable(seen + QStringLiteral("; expected a reason with ") + step.reasonHas));
            if (step.failed >= 0)
                QVERIFY2(state.failedStarts == step.failed,
                         qPrintable(seen + QStringLiteral("; failed starts %1, expected %2")
                                               .arg(state.failedStarts)
                                               .arg(step.failed)));
            if (!step.action.isEmpty())
                QVERIFY2(state.action == step.action, qPrintable(seen + QStringLiteral("; action ") + state.action));
            // The two flags repeat what the condition says. Checking them at every step, also
            // where the script names no condition, catches a flag left set after Off or a new
            // start.
            QCOMPARE(state.lockedOut, state.condition == Cond::LockedOut);
            QCOMPARE(state.handedOver, state.condition == Cond::HandedOver);
        }
    }

    // The restart case with the mode of the heater in the Observe step:
    // whatever it finds running, the thermostat neither stops nor starts.
    void observeRunning_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("kindling") << 1;
        QTest::newRow("burning 1") << 2;
        QTest::newRow("burning 2") << 3;
    }

    void observeRunning()
    {
        QFETCH(int, mode);
        Thermostat thermostat(ScriptConfig(), ThermostatSettings{ThermostatMode::Heat, 20.0});
        BatteryGuard battery;
        thermostat.Observe(0, static_cast<std::uint8_t>(mode));
        // One temperature below the band, one in it and one above, all at the same second after
        // the restart. At 25 °C it is min_run that prevents the stop, as just 1 s of it has
        // passed.
        for (double temp : {15.0, 20.0, 25.0}) {
            ThermostatInput input{1000, TemperatureSample{temp, 1000, QString()}, static_cast<std::uint8_t>(mode)};
            battery.Feed(1000, 12.6, input.heaterMode);
            QCOMPARE(int(thermostat.Update(input, &battery).action), int(Action::None));
        }
    }

    // A number outside the range is accepted and clamped, 1.0 to 5.0 and 45.0 to 30.0. NaN and
    // infinity are refused and leave the target as it was, at the initial 20.
    void target_data()
    {
        QTest::addColumn<double>("asked");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("target");
        QTest::newRow("inside") << 21.5 << true << 21.5;
        QTest::newRow("below min") << 1.0 << true << 5.0;
        QTest::newRow("above max") << 45.0 << true << 30.0;
        QTest::newRow("min") << 5.0 << true << 5.0;
        QTest::newRow("nan") << NoTemp << false << 20.0;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << false << 20.0;
    }

    void target()
    {
        QFETCH(double, asked);
        QFETCH(bool, accepted);
        QFETCH(double, target);
        Thermostat thermostat;
        QString why;
        QCOMPARE(thermostat.SetTarget(asked, &why), accepted);
        // The message belongs to a refusal. A clamped target gives none, so a caller who wants to
        // report it has to compare the target with what was asked.
        QCOMPARE(why.isEmpty(), accepted);
        // The target is held in two places, the state that is shown and the settings that can be
        // saved, and both must follow.
        QCOMPARE(thermostat.State().target, target);
        QCOMPARE(thermostat.Settings().target, target);
    }

    void thermostatFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(ThermostatFileName);
        ThermostatConfig config;
        // Nothing saved yet: off at the initial target, no message.
        LoadedThermostatSettings loaded = LoadThermostatSettings(path, config);
        // A missing file is the normal first run and not damage, hence the defaults without a
        // message.
        QCOMPARE(loaded.settings.mode, ThermostatMode::Off);
        QCOMPARE(loaded.settings.target, 20.0);
        QVERIFY(loaded.message.isEmpty());
        QString why;
        QVERIFY2(SaveThermostatSettings(path, {ThermostatMode::Heat, 22.5}, &why), qPrintable(why));
        loaded = LoadThermostatSettings(path, config);
        QVERIFY2(loaded.message.isEmpty(), qPrintable(loaded.message));
        QCOMPARE(loaded.settings.mode, ThermostatMode::Heat);
        QCOMPARE(loaded.settings.target, 22.5);
        // The listing must show the one file, so a save may not leave a temporary file behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{ThermostatFileName});
        // A narrower range than when it was saved: clamped.
        config.maxTarget = 21;
        QCOMPARE(LoadThermostatSettings(path, config).settings.target, 21.0);
    }

    // One row breaks the JSON syntax, one its outermost type, and two a single field. The field's
    // name must appear in the message, so the user can find the place.
    void thermostatFileDamaged_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("why");
        QTest::newRow("cut short") << QByteArray("{\"mode\": \"he") << "no JSON";
        QTest::newRow("unknown mode") << QByteArray("{\"mode\": \"cool\", \"target\": 20}") << "\"mode\"";
        QTest::newRow("target text") << QByteArray("{\"mode\": \"heat\", \"target\": \"20\"}") << "\"target\"";
        QTest::newRow("array") << QByteArray("[1]") << "not a JSON object";
    }

    void thermostatFileDamaged()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString path = dir.filePath(ThermostatFileName);
        WriteFileAtomically(path, content);
        const LoadedThermostatSettings loaded = LoadThermostatSettings(path, ThermostatConfig{});
        // Damage falls back to Off, so a file that can't be read never starts the heater by
        // itself.
        QCOMPARE(loaded.settings.mode, ThermostatMode::Off);
        QVERIFY2(loaded.message.contains(why) && loaded.message.contains(QStringLiteral("set aside as")),
                 qPrintable(loaded.message));
        // Moved and not copied: were the damaged file left in place, the next load would meet it
        // again.
        QVERIFY(!QFile::exists(path));
        // The end of the name isn't fixed here, so it is searched for by pattern. The content must
        // be unchanged, for someone who wants to look into it.
        const QStringList aside = QDir(dir.path()).entryList({ThermostatFileName + QStringLiteral(".damaged-*")});
        QCOMPARE(aside.size(), 1);
        QFile kept(dir.filePath(aside.front()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
    }

    // A state file on a card that fills up, or that is read-only: the
    // write fails with the reason, the file before it stays whole, the
    // failure is told once, and once more when writing works again.
    void stateFileOnFullCard()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString card = dir.filePath(QStringLiteral("card"));
        QVERIFY(QDir().mkpath(card));
        // A tmpfs of 64 KiB (root only).
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                        QStringLiteral("size=64k"), QStringLiteral("tmpfs"), card})
            != 0)
            QSKIP("cannot mount a tmpfs here (not root)");
        // Declared after dir, so it runs before dir is destroyed: the directory can't be removed
        // while something is mounted in it. It also runs when a QVERIFY returns early.
        const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {card}); });
        const QString path = card + QStringLiteral("/accounting.json");
        RunAccounting counted;
        // Two readings a minute apart give 60 s of BURNING 1, the number the old file has to show
        // again after the failed write.
        counted.Feed(0, 2, {10, 20, 30});
        counted.Feed(60000, 2, {10, 20, 30});
        QVERIFY(counted.Save(path));
        const QByteArray before = [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        // Fill what is left.
        {
            QFile filler(card + QStringLiteral("/filler"));
            // Unbuffered, so that write() itself reports the full card. With a buffer the loop
            // could go on past the end of the space and fail later.
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(4096, 'x');
            // Ends with the first block that doesn't fit whole. The last bytes may go in as a
            // short write, which leaves no room for a new state file.
            while (filler.write(block) == block.size()) {
            }
        }
        StateFileWriter writer;
        writer.SetPath(path);
        // Brings the count to 120 s, so the new content differs from the file and the comparisons
        // below can tell which one is on the card.
        counted.Feed(120000, 2, {10, 20, 30});
        const QByteArray after = QJsonDocument(counted.ToJson()).toJson();
        QString line = writer.Write(after);
        // The path and the system's own reason both have to be in the line, since it is told a
        // single time.
        QVERIFY2(line.startsWith(QStringLiteral("cannot write %1: ").arg(path)) && line.contains(QStringLiteral("No space left")),
                 qPrintable(line));
        QVERIFY(writer.Failing());
        const auto onCard = [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); };
        QCOMPARE(onCard(), before);
        // An exact listing: the failed write may leave no partial file beside the old one.
        QCOMPARE(QDir(card).entryList(QDir::Files), (QStringList{QStringLiteral("accounting.json"), QStringLiteral("filler")}));
        // Tried again: not told again.
        QCOMPARE(writer.Retry(), QString());
        QCOMPARE(writer.Write(after), QString());
        QCOMPARE(onCard(), before);
        RunAccounting read;
        // The old file isn't just the same bytes, it still loads: 60 s, without the minute that
        // couldn't be saved.
        QCOMPARE(read.Load(path), QString());
        QCOMPARE(read.Seconds(2), 60.0);
        // Room again: written, and told.
        QVERIFY(QFile::remove(card + QStringLiteral("/filler")));
        // Writes the content kept from the failed Write, as the next line but one shows: the card
        // now holds after.
        QCOMPARE(writer.Retry(), QStringLiteral("%1 is written again").arg(path));
        QVERIFY(!writer.Failing());
        QCOMPARE(onCard(), after);
        // Nothing is waiting any more, so the good news isn't repeated either.
        QCOMPARE(writer.Retry(), QString());

        // Read-only: the same.
        QCOMPARE(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), card}), 0);
        // Writes the older content, to have something that differs from the file. A second kind of
        // failure after a recovery is told anew.
        line = writer.Write(before);
        QVERIFY2(line.startsWith(QStringLiteral("cannot write %1: ").arg(path)), qPrintable(line));
        QCOMPARE(onCard(), after);
        QCOMPARE(writer.Write(before), QString());
        QCOMPARE(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,rw"), card}), 0);
        // The remount alone changes no file. It is Retry that brings the waiting content to the
        // card.
        QCOMPARE(writer.Retry(), QStringLiteral("%1 is written again").arg(path));
        QCOMPARE(onCard(), before);
    }

    // Two slots written in turn: the newest sound one is read; a slot
    // spoilt (a write cut short) leaves the one before.
    void slotFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("counts.slots"));
        QVERIFY(!SlotFile::Newest(path));
        // The sequence number decides which slot is newest. Number 3 goes into the slot of number
        // 1, so number 2, the last one known to be whole, is left untouched while 3 is being
        // written.
        QVERIFY(SlotFile::Write(path, 1, "one"));
        QVERIFY(SlotFile::Write(path, 2, "two\n"));
        QCOMPARE(SlotFile::Newest(path)->data, QByteArray("two\n"));
        QVERIFY(SlotFile::Write(path, 3, "three"));
        QCOMPARE(SlotFile::Newest(path)->sequence, quint64(3));
        // Three writes, still two slots: the file doesn't grow with the number of writes.
        QCOMPARE(QFileInfo(path).size(), qint64(2 * SlotFile::SlotBytes));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Byte 46 is the second letter of "three", so the slot now reads "txree". Its number 3
            // is still the highest, so it has to be the check of the content that sends Newest
            // back to number 2.
            file.seek(SlotFile::SlotBytes + 46); // slot 1 holds 3, its data from byte 45
            file.write("x");
        }
        // The block above has closed the file by now, so the changed byte is written before this
        // reads it.
        QCOMPARE(SlotFile::Newest(path)->data, QByteArray("two\n"));
        // A slot starts its data at byte 45, so data as long as the whole slot can't fit and must
        // be refused rather than cut.
        QVERIFY(!SlotFile::Write(path, 4, QByteArray(SlotFile::SlotBytes, 'x')));
    }

    // The last reading is kept: a restart on the same boot that finds the
    // heater in its mode counts the time since; one that finds a run where
    // the file says STOP counts the start; another boot carries no time.
    void accountingCarriedOverRestart()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(AccountingFileName);
        RunAccounting before;
        // Names the boot and gives the time on its clock that belongs to time 0 of Feed. Saved
        // readings can then be compared between two processes that each count from their own zero.
        before.SetClock("boot-a", 1000000);
        before.Feed(0, 0, {});
        before.Feed(1000, 2, {50, 50, 50});
        before.Feed(11000, 2, {50, 50, 50});
        QCOMPARE(before.Starts(), 1);
        QVERIFY(before.Save(path));
        // The same boot, 20 s later on its clock, the heater still burning.
        RunAccounting same;
        // The last reading before the save was at 1000000 + 11000 on this clock, and time 0 is now
        // at 1000000 + 31000. The first reading at 0 is therefore 20 s later.
        same.SetClock("boot-a", 1000000 + 31000);
        QCOMPARE(same.Load(path), QString());
        // A reading without a mode has to leave the loaded one in place, or the 20 s would be lost
        // before the heater answers for the first time.
        same.Feed(-5000, std::nullopt, {}); // not read yet: nothing changes
        same.Feed(0, 2, {50, 50, 50});
        // 10 s before the restart and 20 s across it. At 0.5 s a stroke, 30 s give the 60 strokes
        // below, and the run goes on, so no second start is counted.
        QCOMPARE(same.Seconds(2), 30.0);
        QCOMPARE(same.Starts(), 1);
        QCOMPARE(same.Strokes(), 60.0);
        // Another mode found: the time since is not counted.
        RunAccounting other;
        // The same 20 s, but the heater burned in the file and is blowing now. When it changed
        // isn't known, so neither mode is given the time and BURNING 1 keeps its 10 s.
        other.SetClock("boot-a", 1000000 + 31000);
        QCOMPARE(other.Load(path), QString());
        other.Feed(0, 4, {});
        QCOMPARE(other.Seconds(2), 10.0);
        QCOMPARE(other.Seconds(4), 0.0);
        // Another boot: nothing carried over, no new start.
        RunAccounting rebooted;
        // A clock of another boot can't be compared with the saved one, even where the subtraction
        // would give a number. The first reading only sets the beginning, the second adds 1 s to
        // the 10 s from the file.
        rebooted.SetClock("boot-b", 5000);
        QCOMPARE(rebooted.Load(path), QString());
        rebooted.Feed(0, 2, {50, 50, 50});
        rebooted.Feed(1000, 2, {50, 50, 50});
        QCOMPARE(rebooted.Seconds(2), 11.0);
        QCOMPARE(rebooted.Starts(), 1);
        // Stopped in the file, running now: the start it did not see.
        RunAccounting stopped;
        // Saves nothing but a reading of STOP. Five seconds later the heater kindles, and the
        // start between the two processes is counted once.
        stopped.SetClock("boot-a", 1000000);
        stopped.Feed(0, 0, {});
        QVERIFY(stopped.Save(path));
        RunAccounting started;
        started.SetClock("boot-a", 1000000 + 5000);
        QCOMPARE(started.Load(path), QString());
        started.Feed(0, 1, {});
        QCOMPARE(started.Starts(), 1);
        // A file without the last reading (as older ones were) is read.
        QJsonObject old = before.ToJson();
        // Without this entry the totals still load, and just the time across the restart can't be
        // counted.
        old.remove(QStringLiteral("last"));
        RunAccounting fromOld;
        QVERIFY(fromOld.FromJson(old));
        QCOMPARE(fromOld.Seconds(2), 10.0);
    }

    // --- the battery guard ---------------------------------------------------
    void battery_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QList<double>>("volts");   // one reading a second from 0 s
        QTest::addColumn<int>("mode");              // the heater's mode throughout
        QTest::addColumn<bool>("refused");          // at the last reading
        QTest::addColumn<int>("stopAt");            // the first second ShouldStop holds; -1 never
        QTest::addColumn<QString>("stateHas");
        // One entry a second, so the position of a reading in the joined lists is also its time:
        // flat(12.5, 5) fills seconds 0 to 4 and the next part begins at 5.
        const auto flat = [](double v, int seconds) { return QList<double>(seconds, v); };
        QTest::newRow("good battery") << true << flat(12.6, 5) << 0 << false << -1 << "ok: 12.6 V";
        QTest::newRow("start refused below start_min") << true << flat(11.7, 5) << 0 << true << -1
                                                       << "below start_min 11.8 V";
        QTest::newRow("start_min itself allowed") << true << flat(11.8, 5) << 0 << false << -1 << "ok";
        // Low from second 5 to 33 and well again at 34, so the 30 s are never reached.
        QTest::newRow("dip ridden through")
            << true << flat(12.5, 5) + flat(10.5, 29) + flat(12.3, 30) << 1 << false << -1 << "ok";
        // Low from second 5, so the stop falls at 5 + 30 = 35. The list goes on to second 44, and
        // the time of the stop must not move with it.
        QTest::newRow("long low stops") << true << flat(12.5, 5) + flat(11.1, 40) << 2 << true << 35
                                        << "stopped the heater";
        // The single 11.3 V at second 20 is above stop_below and clears the first 20 s. Low again
        // from 21, the stop comes at 21 + 30 = 51, the last reading. It would come at 30 if the
        // wait went on.
        QTest::newRow("low again restarts the wait")
            << true << flat(11.0, 20) + flat(11.3, 1) + flat(11.0, 31) << 2 << true << 51 << "stopped the heater";
        // Without a run there is nothing to stop, but a start is still refused. Blowing in the
        // next row counts as no run either, though the heater isn't stopped yet.
        QTest::newRow("low while stopped stops nothing") << true << flat(11.0, 60) << 0 << true << -1 << "low: 11 V";
        QTest::newRow("low while blowing stops nothing") << true << flat(11.0, 60) << 4 << true << -1 << "low";
        // Switched off, the guard refuses nothing and stops nothing, even at 10 V in a run.
        QTest::newRow("disabled") << false << flat(10.0, 60) << 2 << false << -1 << "off (enabled=false)";
    }

    void battery()
    {
        QFETCH(bool, enabled);
        QFETCH(QList<double>, volts);
        QFETCH(int, mode);
        QFETCH(bool, refused);
        QFETCH(int, stopAt);
        QFETCH(QString, stateHas);
        BatteryConfig config;
        config.enabled = enabled;
        BatteryGuard guard(config);
        int firstStop = -1;
        std::int64_t now = 0;
        for (qsizetype i = 0; i < volts.size(); ++i) {
            now = i * S;
            guard.Feed(now, volts[i], static_cast<std::uint8_t>(mode));
            // Keeps the first second, since ShouldStop can go on holding for later readings that
            // are still low.
            if (guard.ShouldStop() && firstStop < 0)
                firstStop = static_cast<int>(i);
            if (guard.ShouldStop())
                QVERIFY(guard.StopReason().contains(QStringLiteral("below stop_below 11.2 V")));
        }
        QCOMPARE(firstStop, stopAt);
        // Takes no time and is not a mere query: a refusal is recorded as the guard's last action
        // at the time of the last Feed. It is asked after the loop, so that it can't disturb the
        // stops being looked for.
        const std::optional<QString> refusal = guard.RefuseStart();
        QCOMPARE(refusal.has_value(), refused);
        const QString state = guard.StateText(now);
        QVERIFY2(state.contains(stateHas), qPrintable(state));
        if (refused)
            QVERIFY2(refusal->startsWith(QStringLiteral("refused: ")), qPrintable(*refusal));
        if (stopAt >= 0) {
            QVERIFY(guard.LastStop());
            // The recorded stop keeps the moment it first became due, second 35 and not 44 in the
            // long row.
            QCOMPARE(guard.LastStop()->atMs, stopAt * S);
        } else {
            QVERIFY(!guard.LastStop());
        }
        // The refusal came after the stop, so it replaces the stop as the last action, while
        // LastStop above still has the stop.
        if (refused)
            QCOMPARE(guard.LastActionAtMs(), std::optional<std::int64_t>(now));
    }

    // A reading older than ReadingMaxAgeMs is stale: the guard refuses a
    // start and says so; a fresh one lets it start again.
    void batteryStale()
    {
        BatteryGuard guard;
        // The caller says why there is no voltage, and the guard passes the text on in its
        // refusal. Without one it says that the voltage hasn't been read, as batteryUnread()
        // checks.
        guard.Feed(20000, std::nullopt, std::uint8_t{0}, QStringLiteral("the heater's voltage is stale: last read 9s ago"));
        const std::optional<QString> refusal = guard.RefuseStart();
        QVERIFY(refusal);
        QVERIFY2(refusal->contains(QStringLiteral("is stale: last read 9s ago")), qPrintable(*refusal));
        QVERIFY(guard.StateText(20000).contains(QStringLiteral("stale")));
        guard.Feed(21000, 12.6, std::uint8_t{0});
        QVERIFY(!guard.RefuseStart());
    }

    // Automation: the time of each reading comes with the state; an old
    // voltage refuses a start, an old temperature stops the thermostat's
    // run as a stale sensor does.
    void staleReadings()
    {
        AutomationConfig config;
        // The thermostat takes its temperature from the heater's state here, so the age of that
        // reading is what matters and no MQTT message is involved.
        config.thermostat.source = ThermostatConfig::Source::Heater;
        Automation automation(config);
        HeaterState state;
        state.connected = true;
        state.mode = 0;
        state.voltage = 150; // about 13.3 V
        state.temperature = 15;
        // The pair holds the times of the voltage and of the temperature, in this order. At 10000
        // ms both are 1 s old and a start is allowed, at 20000 ms they are 11 s old and it is
        // refused.
        QVERIFY(!automation.RefuseStart(10000, state, {9000, 9000}));
        const std::optional<QString> refusal = automation.RefuseStart(20000, state, {9000, 9000});
        QVERIFY(refusal);
        QVERIFY2(refusal->contains(QStringLiteral("the heater's voltage is stale: last read 11s ago")), qPrintable(*refusal));
        QStringList problems;
        // Without this the thermostat would be off, and its condition would say so instead of
        // telling of the sensor.
        automation.SetMode(ThermostatMode::Heat);
        // The voltage is fresh and just the temperature is 11 s old. That is far below
        // sensor_max_age 5min, so it is the limit for the heater's own readings that makes it
        // stale.
        automation.Tick(20000, state, {20000, 9000}, problems);
        QCOMPARE(automation.Thermo().State().condition, ThermostatCondition::SensorStale);
        QVERIFY2(automation.Thermo().State().reason.contains(QStringLiteral("temperature is stale")),
                 qPrintable(automation.Thermo().State().reason));
    }

    void batteryUnread()
    {
        BatteryGuard guard;
        guard.Feed(0, std::nullopt, std::uint8_t{0});
        const std::optional<QString> refusal = guard.RefuseStart();
        QVERIFY(refusal);
        QVERIFY2(refusal->contains(QStringLiteral("not been read")), qPrintable(*refusal));
        guard.Feed(1000, 12.0, std::uint8_t{0});
        QVERIFY(!guard.RefuseStart());
        // The refusal was recorded at 0 ms, the time of the reading before it. It stays in the
        // text after a good voltage has come, and the allowed start at 1000 ms doesn't move it:
        // 60000 ms later is 1min, 61000 ms is 1min 1s.
        QVERIFY2(guard.StateText(60000).contains(QStringLiteral("; refused a start 1min ago: the battery voltage")),
                 qPrintable(guard.StateText(60000)));
        QVERIFY2(guard.StateText(61000).contains(QStringLiteral("refused a start 1min 1s ago")),
                 qPrintable(guard.StateText(61000)));
    }

    // --- the run accounting --------------------------------------------------
    void accounting()
    {
        FuelConfig fuel;
        fuel.tankLitres = 10.0;
        RunAccounting run(fuel);
        const FuelPeriods periods{50, 45, 40}; // the factory periods: 0.5, 0.45 and 0.4 s a stroke
        // One reading a second: 60 s stopped, 2 min kindling, an hour in
        // each burning mode, 2 min blowing, then stopped.
        std::int64_t t = 0;
        // Time between two readings goes to the mode of the earlier one. The 60 readings of the
        // first phase lie at 0 to 59 s, and the first of the next phase at 60 s completes its 60
        // s. Since t is shared, the phases follow without a gap.
        const auto phase = [&](std::uint8_t mode, int seconds) {
            for (int i = 0; i < seconds; ++i, t += S)
                run.Feed(t, mode, periods);
        };
        phase(0, 60);
        phase(1, 120);
        phase(2, 3600);
        phase(3, 3600);
        phase(4, 120);
        // A single reading, there to close the last second of blowing. Without it mode 4 would
        // have 119 s.
        phase(0, 1);
        QCOMPARE(run.Seconds(0), 60.0);
        QCOMPARE(run.Seconds(1), 120.0);
        QCOMPARE(run.Hours(2), 1.0);
        QCOMPARE(run.Hours(3), 1.0);
        QCOMPARE(run.Seconds(4), 120.0);
        QCOMPARE(run.Starts(), 1);
        QCOMPARE(run.FailedStarts(), 0);
        // 120 s / 0.5 + 3600 s / 0.45 + 3600 s / 0.4 = 240 + 8000 + 9000 strokes
        QVERIFY(std::abs(run.Strokes() - 17240.0) < 1e-6);
        // 17240 strokes of 0.022 ml are 379.28 ml, or 0.37928 l. The results are sums of many
        // small steps in floating point, hence the tolerance.
        QVERIFY(std::abs(run.Litres() - 17240.0 * 0.022 / 1000.0) < 1e-9);
        QVERIFY(std::abs(*run.FuelLeft() - (10.0 - 0.37928)) < 1e-9);
        // Starts the fuel used since refuelling at zero, and the tank counts as full again. The
        // total in Litres() goes on unchanged.
        run.Refuelled();
        QCOMPARE(*run.FuelLeft(), 10.0);
        QVERIFY(std::abs(run.Litres() - 0.37928) < 1e-9);

        // A failed start: kindling, blowing, stopped without BURNING.
        phase(1, 30);
        phase(4, 30);
        phase(0, 1);
        QCOMPARE(run.Starts(), 2);
        QCOMPARE(run.FailedStarts(), 1);
        QVERIFY(std::abs(run.LitresSinceRefuel() - 30 * 100.0 / 50 * 0.022 / 1000.0) < 1e-9);

        // Without a tank there is no fuel left to tell.
        run.SetConfig(FuelConfig{});
        QVERIFY(!run.FuelLeft());
    }

    void accountingGapsAndUnknowns()
    {
        RunAccounting run;
        const FuelPeriods periods{50, 45, 40};
        // Found burning after a restart: no start counted.
        run.Feed(0, std::uint8_t{2}, periods);
        run.Feed(10 * S, std::uint8_t{2}, periods);
        QCOMPARE(run.Starts(), 0);
        QCOMPARE(run.Seconds(2), 10.0);
        // A gap longer than five minutes is not counted.
        run.Feed(10 * S + RunAccounting::LongestGapMs + 1, std::uint8_t{2}, periods);
        QCOMPARE(run.Seconds(2), 10.0);
        // Not read: the time until the next reading is not counted.
        run.Feed(20 * S + RunAccounting::LongestGapMs, std::nullopt, periods);
        run.Feed(30 * S + RunAccounting::LongestGapMs, std::uint8_t{0}, periods);
        QCOMPARE(run.Seconds(2), 20.0 - 1.0 / 1000); // 10 s, then 9.999 s to the unread reading
        // Periods not read: time counted, no fuel.
        const double strokes = run.Strokes();
        // The start is seen between this reading and the STOP before it. The 10 s up to the next
        // reading count as kindling, while the strokes can't be worked out without a period.
        run.Feed(40 * S + RunAccounting::LongestGapMs, std::uint8_t{1}, FuelPeriods{});
        run.Feed(50 * S + RunAccounting::LongestGapMs, std::uint8_t{1}, FuelPeriods{});
        QCOMPARE(run.Strokes(), strokes);
        QCOMPARE(run.Seconds(1), 10.0);
        QCOMPARE(run.Starts(), 1);
    }

    void accountingFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(AccountingFileName);
        RunAccounting run;
        QVERIFY(run.Load(path).isEmpty()); // nothing saved yet
        const FuelPeriods periods{50, 45, 40};
        // Kindling lasts from 1 s to 91 s, the 90 s checked at the end. The 909 s of burning after
        // that are a gap longer than five minutes and aren't counted.
        run.Feed(0, std::uint8_t{0}, periods);
        run.Feed(S, std::uint8_t{1}, periods);
        run.Feed(91 * S, std::uint8_t{2}, periods);
        run.Feed(1000 * S, std::uint8_t{2}, periods);
        QString why;
        QVERIFY2(run.Save(path, &why), qPrintable(why));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{AccountingFileName});
        RunAccounting loaded;
        QCOMPARE(loaded.Load(path), QString());
        // Compares all that is saved at once, so a field that is written but not read back shows
        // up here without a check of its own.
        QCOMPARE(loaded.ToJson(), run.ToJson());
        QCOMPARE(loaded.Starts(), 1);
        QCOMPARE(loaded.Seconds(1), 90.0);
    }

    void accountingDamaged_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("why");
        // The rows start from a file the class wrote itself and change one thing in it, so a
        // refusal can come from that change alone.
        RunAccounting sample;
        sample.Feed(0, std::uint8_t{0}, {});
        sample.Feed(S, std::uint8_t{1}, {50, 45, 40});
        sample.Feed(2 * S, std::uint8_t{2}, {50, 45, 40});
        const QJsonObject good = sample.ToJson();
        const auto with = [&](const QString& key, const QJsonValue& value) {
            QJsonObject changed = good;
            changed.insert(key, value);
            return QJsonDocument(changed).toJson();
        };
        QJsonObject badSeconds = good;
        QJsonObject seconds = good.value(QStringLiteral("seconds")).toObject();
        seconds.insert(QStringLiteral("burning2"), -1);
        badSeconds.insert(QStringLiteral("seconds"), seconds);
        QTest::newRow("cut short") << QJsonDocument(good).toJson().left(30) << "no JSON";
        QTest::newRow("empty") << QByteArray() << "no JSON";
        // The length has to be given: the data begins with a zero byte, and without a length the
        // array would end there and be empty.
        QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff", 4) << "no JSON";
        QTest::newRow("array") << QByteArray("[]") << "not a JSON object";
        QTest::newRow("other version") << with(QStringLiteral("version"), 2) << "\"version\" is not 1";
        QTest::newRow("negative starts") << with(QStringLiteral("starts"), -3) << "\"starts\" is not a count";
        QTest::newRow("fractional starts") << with(QStringLiteral("starts"), 1.5) << "\"starts\" is not a count";
        QTest::newRow("strokes as text") << with(QStringLiteral("strokes"), QStringLiteral("12"))
                                         << "\"strokes\" is not a count";
        QTest::newRow("negative seconds") << QJsonDocument(badSeconds).toJson()
                                          << "\"seconds\".\"burning2\" is not a count";
        // Inserts a JSON null, so the key is still there but holds no object.
        QTest::newRow("seconds missing") << with(QStringLiteral("seconds"), QJsonValue()) << "\"seconds\" is not an object";
    }

    void accountingDamaged()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString path = dir.filePath(AccountingFileName);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        RunAccounting run;
        // Gives the object some counts before loading, so the comparison further down shows that a
        // damaged file clears them and doesn't just leave them standing.
        run.Feed(0, std::uint8_t{0}, {});
        run.Feed(S, std::uint8_t{1}, {});
        const QString message = run.Load(path);
        QVERIFY2(message.startsWith(QStringLiteral("the run accounting ") + path + QStringLiteral(" is damaged (")),
                 qPrintable(message));
        QVERIFY2(message.contains(why), qPrintable(message));
        QVERIFY2(message.endsWith(QStringLiteral("; counting starts anew")), qPrintable(message));
        // Counting starts anew, and the file is kept aside as it was.
        QCOMPARE(run.ToJson(), RunAccounting().ToJson());
        QVERIFY(!QFile::exists(path));
        const QStringList aside = QDir(dir.path()).entryList({AccountingFileName + QStringLiteral(".damaged-*")});
        QCOMPARE(aside.size(), 1);
        // The message has to name the very file the old content went to, so the user can find it.
        QVERIFY2(message.contains(dir.filePath(aside.front())), qPrintable(message));
        QFile kept(dir.filePath(aside.front()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
        // And the next save writes a good file in its place.
        QVERIFY(run.Save(path));
        QCOMPARE(RunAccounting().Load(path), QString());
    }

    // --- the configuration ---------------------------------------------------
    void config_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("problem"); // empty: read
        QTest::addColumn<ConfigCheck>("check");
        // For the rows that expect a problem. config() doesn't call the check for these, but the
        // column still needs a value.
        const ConfigCheck any = [](const AutomationConfig&) { return true; };
        QTest::newRow("nothing: the defaults")
            << QByteArray() << "" << ConfigCheck([](const AutomationConfig& c) {
                   return c.thermostat.source == ThermostatConfig::Source::Heater && c.thermostat.hysteresis == 1.0
                       && c.thermostat.minRunMs == 600 * S && c.thermostat.minPauseMs == 300 * S
                       && c.thermostat.sensorMaxAgeMs == 300 * S && c.thermostat.maxFailedStarts == 3
                       && c.battery.enabled && c.battery.startMin == 11.8 && c.battery.stopBelow == 11.2
                       && c.battery.stopAfterMs == 30 * S && c.fuel.mlPerStroke == 0.022 && !c.fuel.tankLitres;
               });
        // Each key gets a value other than its default, so one that isn't read shows up. A
        // min_pause of 0s is accepted, unlike a sensor_max_age of 0s.
        QTest::newRow("everything given")
            << QByteArray("[thermostat]\nsource=mqtt\nsensor_topic=home/cabin/temperature\nsensor_json_key=a.b\n"
                          "sensor_max_age=2min\nhysteresis=0.5\nmin_run=15min\nmin_pause=0s\nstart_timeout=3min\n"
                          "max_failed_starts=5\nmin=10\nmax=28\nstep=0.1\ntarget=21\n"
                          "[battery]\nenabled=false\nstart_min=24.0\nstop_below=23.0\nstop_after=1min\n"
                          "[fuel]\nml_per_stroke=0.03\ntank_litres=15\n")
            << "" << ConfigCheck([](const AutomationConfig& c) {
                   const ThermostatConfig& t = c.thermostat;
                   return t.source == ThermostatConfig::Source::Mqtt && t.sensorTopic == u"home/cabin/temperature"
                       && t.sensorJsonKey == u"a.b" && t.sensorMaxAgeMs == 120 * S && t.hysteresis == 0.5
                       && t.minRunMs == 900 * S && t.minPauseMs == 0 && t.startTimeoutMs == 180 * S
                       && t.maxFailedStarts == 5 && t.minTarget == 10 && t.maxTarget == 28 && t.targetStep == 0.1
                       && t.initialTarget == 21 && !c.battery.enabled && c.battery.startMin == 24
                       && c.battery.stopBelow == 23 && c.battery.stopAfterMs == 60 * S && c.fuel.mlPerStroke == 0.03
                       && c.fuel.tankLitres == 15.0;
               });
        // A problem names the section and key before the reason, so a user can go straight to the
        // entry. Some rows depend on defaults: stop_below=12.5 is refused against the start_min
        // 11.8 V that nobody set. In the comma row it is QSettings that splits an unquoted value
        // into a list.
        const struct {
            const char* name;
            const char* ini;
            const char* problem;
        } rows[] = {
            {"duration without unit", "[thermostat]\nmin_run=10\n", "[thermostat] min_run: '10' needs a unit (s, min, h)"},
            {"unknown unit", "[thermostat]\nmin_pause=5m\n", "[thermostat] min_pause: '5m': unknown unit 'm' (s, min, h)"},
            {"zero sensor age", "[thermostat]\nsensor_max_age=0s\n", "[thermostat] sensor_max_age: must be longer than 0s"},
            {"unknown source", "[thermostat]\nsource=zigbee\n", "[thermostat] source: 'zigbee' is not heater or mqtt"},
            {"mqtt without topic", "[thermostat]\nsource=mqtt\n", "[thermostat] sensor_topic: is needed with source=mqtt"},
            {"topic filter", "[thermostat]\nsource=mqtt\nsensor_topic=home/+/t\n",
             "[thermostat] sensor_topic: 'home/+/t' is a topic filter; name one topic"},
            {"topic with comma", "[thermostat]\nsensor_topic=a,b\n",
             "[thermostat] sensor_topic: is a list (a comma outside double quotes), not one value"},
            {"json key with empty part", "[thermostat]\nsensor_json_key=a..b\n",
             "[thermostat] sensor_json_key: 'a..b' has an empty part"},
            {"hysteresis no number", "[thermostat]\nhysteresis=abc\n", "[thermostat] hysteresis: 'abc' is not a number"},
            {"hysteresis negative", "[thermostat]\nhysteresis=-1\n", "[thermostat] hysteresis: '-1' is outside 0..10 °C"},
            {"min above max", "[thermostat]\nmin=25\nmax=20\n", "[thermostat] max: 20 is not above min 25"},
            {"no failed starts", "[thermostat]\nmax_failed_starts=0\n",
             "[thermostat] max_failed_starts: '0' is not a whole number 1..100"},
            {"enabled maybe", "[battery]\nenabled=maybe\n", "[battery] enabled: 'maybe' is not true or false"},
            {"stop above start", "[battery]\nstop_below=12.5\n", "[battery] stop_below: 12.5 V is above start_min 11.8 V"},
            {"stop_after without unit", "[battery]\nstop_after=30\n",
             "[battery] stop_after: '30' needs a unit (s, min, h)"},
            {"no fuel per stroke", "[fuel]\nml_per_stroke=0\n", "[fuel] ml_per_stroke: '0' is outside 0.001..10 ml"},
            {"tank no number", "[fuel]\ntank_litres=full\n", "[fuel] tank_litres: 'full' is not a number"},
            {"the first problem wins", "[thermostat]\nmin_run=10\n[battery]\nstop_after=30\n",
             "[thermostat] min_run: '10' needs a unit (s, min, h)"},
        };
        for (const auto& row : rows)
            QTest::newRow(row.name) << QByteArray(row.ini) << QString::fromUtf8(row.problem) << any;
        // A key left empty means the same as a missing one. It isn't reported like "full", which
        // is no number.
        QTest::newRow("empty tank is no tank")
            << QByteArray("[fuel]\ntank_litres=\n") << ""
            << ConfigCheck([](const AutomationConfig& c) { return !c.fuel.tankLitres; });
    }

    void config()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, problem);
        QFETCH(ConfigCheck, check);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kalvenord.conf"));
        QVERIFY(WriteFileAtomically(path, ini));
        QSettings settings(path, QSettings::IniFormat);
        AutomationConfig config;
        QCOMPARE(ReadAutomationConfig(settings, config), problem);
        // The reader has to leave the groups it enters. A group left open would put its name
        // before the keys that the rest of the program reads from the same QSettings.
        QVERIFY(settings.group().isEmpty());
        // After a problem the configuration may be partly filled, so its values are checked just
        // for a file that was read without one.
        if (problem.isEmpty())
            QVERIFY(check(config));
    }
};

// Runs without a window system, which these tests don't need. The generated file is included after
// the class because Q_OBJECT is used in a source file and not in a header.
QTEST_GUILESS_MAIN(AutomationThermostatTest)
#include "automation_thermostat_test.moc"
