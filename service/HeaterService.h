// The service's hold on the heater, on the main thread: the port (chosen,
// opened, and tried again every 5 s while it cannot be), the panel's poll
// tick once a second (the connect sequence while the heater is silent, then
// one reading a tick), and one queue for the requests of every front end
// (the local socket, the web page, MQTT). A request runs between the ticks,
// one transaction at a time: a client's command never interleaves with a
// poll or with another client's command. Before it is queued it meets the
// panel's mode locks (heater/CommandRules.h), the same for every front end,
// and the battery guard. The poll comes first: when one is due it runs
// between two requests, however many wait, so that the readings stay fresh
// while the heater answers. Clients take turns: each origin (a socket
// connection, a web address, MQTT) has its own line in the queue, one
// request from each in turn, and a bounded share of it. With Automate it
// runs the heater by itself too (automation/Automation.h): the thermostat's
// and the battery guard's starts and stops go through the same queue, with
// their own origin, ahead of every client's; a queued start meets the
// battery guard again when its turn comes.
//
// The service tells its front ends what the engine knows: the heater
// coming and going (HeaterConnected, from the engine's connection states,
// heater/Connection.h), and the line's diagnostics (Diagnostics.h, counted
// from every transaction whichever front end asked for it, with the last
// problem and the port). An actuator test a remote front end switched on is
// switched off again after the actuator test timeout.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "automation/Automation.h"
#include "service/Diagnostics.h"
#include "service/ServiceView.h"
#include "heater/EventLoop.h"
#include "heater/HeaterCommands.h"
#include "heater/HeaterReadings.h"
#include "heater/HeaterSession.h"

// At most this many requests wait, in all and from one client (a socket
// connection, a web address, MQTT); one more is answered with an error.
constexpr std::size_t MaxQueuedRequests = 64;
constexpr std::size_t MaxQueuedPerClient = 8;

class HeaterService : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const HeaterAnswer&)>;

    // port: the one given (--port, [heater] port); empty: $KALVENOR_PORT,
    // then the panel's remembered port.
    explicit HeaterService(const QString& port, QObject* parent = nullptr);
    ~HeaterService() override;

    // Chooses the port and starts polling; false with the reason when there
    // is no port to use at all. A port that cannot be opened yet is tried
    // again every 5 s. From here on every transaction is counted in the
    // diagnostics, and the heater's coming and going is told.
    bool Start(QString& why);
    // Stops polling, answers what waits with an error and closes the port.
    void Shutdown();

    // The battery guard, the thermostat and the run accounting, kept in
    // stateDir (empty: nothing is kept). Call it before Start; without it
    // the service only does what its front ends ask.
    void Automate(const AutomationConfig& config, const QString& stateDir);
    // nullptr without Automate.
    const Automation* Automatic() const { return automation_.get(); }
    // The thermostat's mode and target from a front end; false with why.
    // Turning it off may stop the run it kept (through the queue).
    bool SetThermostat(std::optional<ThermostatMode> mode, std::optional<double> target, QString& why);
    // The tank was filled.
    void Refuelled();
    // The timers (automation/Timers.h), saved at once: add gives the new
    // id; remove, on and off the id's. Nullopt or false with why.
    std::optional<int> AddTimer(const TimerEntry& timer, QString& why);
    bool ChangeTimer(int id, const QString& action, QString& why);
    // Frost protection's settings from a request's keys (on, below, rise);
    // false with why. Turning it off may stop its run (through the queue).
    bool SetFrost(const QJsonObject& request, QString& why);
    // The timers' object (Automation::TimersObject) as of now.
    QJsonObject TimersObject();
    // A sensor's message for the thermostat (source=mqtt), as it came: from
    // the MQTT front end, or a local client. What it made of it; nullopt
    // without automation.
    std::optional<SensorValue> SensorSample(const QByteArray& payload);
    // The interlock: set from a front end (from: "socket"), or a message on
    // [safety] interlock_topic. Turning it on stops a run at once. False
    // with why without automation.
    bool SetInterlock(bool active, const QString& from, QString& why);
    void InterlockMessage(const QByteArray& payload);
    // The interlock's object (Automation::InterlockObject); empty without
    // automation.
    QJsonObject InterlockObject() const;

    // A request from a front end (origin: "socket", "mqtt", for the log and
    // the refusals). done runs on this thread with the answer: at once when
    // the request is refused or cannot wait, else when it has run. done may
    // be called after the front end's client has gone: it must check.
    // A remote front end's actuator test (on, from MQTT or the web page)
    // is timed: once it has run, the service switches the actuator off
    // again after the actuator test timeout, unless an off came first.
    void Submit(const HeaterRequest& request, const QString& origin, Done done, bool timed = false);

    // Whether remote front ends may run actuator tests ([heater]
    // expose_actuator_tests), and how long such a test lasts at most.
    void SetActuatorTests(bool exposed, std::int64_t timeoutMs);
    bool ActuatorTestsExposed() const { return actuatorTestsExposed_; }

    // What the heater reported; connected is the panel's.
    HeaterState State() const { return view_.Heater(); }
    // How the line has done over the last minute, the last problem and the
    // port: for any front end to show.
    const Diagnostics& LinkDiagnostics() const { return diagnostics_; }
    const std::string& Port() const { return port_; }
    bool PortIsOpen() const;
    // A refusal, a dropped request, an answer other than the one asked, a
    // request that failed: logged, kept as the last problem and signalled.
    // kind (see LogRepeated): what makes two problems alike, so that a
    // flood of them logs one line and a count, and signals Problem for
    // that line alone; empty: each is logged and signalled.
    void ReportProblem(const QString& text, const QString& kind = QString());
    // The last of them, in words, and when (ms since the epoch; 0: none).
    const QString& LastProblem() const { return lastProblem_; }
    qint64 LastProblemAt() const { return lastProblemAt_; }

signals:
    // The heater was found (the connect sequence had its answer: told just
    // before the StateChanged that shows it, with the values the sequence
    // read) or lost (it was silent three times: told at once, also in the
    // middle of a sequence, and followed by StateChanged).
    void HeaterConnected(bool connected);
    // The state changed (a reading, the connection, a setting); at most
    // once per tick or request.
    void StateChanged();
    // A refusal, a dropped request or an answer other than the one asked:
    // one line of text, also logged.
    void Problem(const QString& text);

private:
    void Tick();
    void Poll();
    bool PollDue() const;
    void Drain();
    void TakeAnswer(const HeaterRequest& request, const HeaterAnswer& answer);
    void ReadBack(const HeaterRequest& request);
    void TryOpenPort();
    // Whether a heater found silent answers a single read: the whole
    // connect sequence only then.
    bool Answers();
    // One log line when the heater stops answering, one when it answers
    // again.
    void NoteConnection();
    void CheckState();
    void OnConnection(bool connected);
    void RunAutomation();
    // The wall clock for the timers, and whether it is believed.
    void SetWallClock();
    void RunOrder(const Automation::Order& order);
    void EndActuatorTest(const ActuatorInfo& actuator);

    struct Job {
        HeaterRequest request;
        QString origin;
        Done done;
        bool timed = false;
    };
    void TimeActuatorTest(const Job& job);
    // One client's requests, in their order.
    struct Line {
        QString origin;
        std::deque<Job> jobs;
    };
    Line* LineOf(const QString& origin);
    std::optional<Job> NextJob();
    ReadingTimes ReadTimes() const;

    QString portOption_;
    std::string port_;
    ServiceView view_;
    HeaterSession session_;
    TTimer pollTimer_;
    // The clients with requests waiting, the one whose turn it is first.
    std::deque<Line> lines_;
    std::size_t waiting_ = 0;
    QElapsedTimer lastPoll_;
    bool draining_ = false;
    bool quitting_ = false;
    int openCountdown_ = 0;
    // The heater answered at the last tick; it did not (since the port
    // opened, or since it last answered); "stopped answering" was logged.
    bool heaterAnswered_ = false;
    bool heaterLost_ = false;
    bool saidLost_ = false;
    // What the last read of a silent heater got.
    std::optional<Unanswered> lastMissed_;
    QString lastPortProblem_;
    QString lastPortReason_;
    std::optional<HeaterState> lastState_;
    Diagnostics diagnostics_;
    bool toldConnected_ = false; // what HeaterConnected said last
    bool found_ = false;         // found, told at the next CheckState
    QString lastProblem_;
    qint64 lastProblemAt_ = 0;
    std::unique_ptr<Automation> automation_;
    QElapsedTimer clock_; // monotonic, for the automation
    QByteArray lastShown_;
    bool actuatorTestsExposed_ = false;
    std::int64_t actuatorTestTimeoutMs_ = 60000;
    // The timed actuator tests that are on, by actuator.
    std::map<const ActuatorInfo*, std::unique_ptr<QTimer>> actuatorTests_;
};
