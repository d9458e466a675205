// The service's hold on the heater, on the main thread: the port (chosen,
// opened, and tried again every 5 s while it cannot be), the panel's poll
// tick once a second (the connect sequence while the heater is silent, then
// one reading a tick), and one queue for the requests of every front end
// (the local socket, MQTT). A request runs between the ticks, one
// transaction at a time: a client's command never interleaves with a poll
// or with another client's command. Before it is queued it meets the
// panel's mode locks (control/CommandRules.h), the same for every front end,
// and the battery guard. With Automate it runs the heater by itself too
// (bridge/Automation.h): the thermostat's and the battery guard's starts and
// stops go through the same queue, with their own origin.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "automation/Automation.h"
#include "service/ServiceView.h"
#include "heater/EventLoop.h"
#include "heater/HeaterCommands.h"
#include "heater/HeaterReadings.h"
#include "heater/HeaterSession.h"

// At most this many requests wait; one more is answered with an error.
constexpr std::size_t MaxQueuedRequests = 64;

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
    // again every 5 s.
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
    // A sensor's message for the thermostat (source=mqtt), as it came: from
    // the MQTT front end, or a local client. What it made of it; nullopt
    // without automation.
    std::optional<SensorValue> SensorSample(const QByteArray& payload);

    // A request from a front end (origin: "socket", "mqtt", for the log and
    // the refusals). done runs on this thread with the answer: at once when
    // the request is refused or cannot wait, else when it has run. done may
    // be called after the front end's client has gone: it must check.
    void Submit(const HeaterRequest& request, const QString& origin, Done done);

    // What the heater reported; connected is the panel's.
    HeaterState State() const { return view_.Heater(); }
    const std::string& Port() const { return port_; }
    bool PortIsOpen() const;
    // A refusal, a dropped request, an answer other than the one asked, a
    // request that failed: logged, kept as the last problem and signalled.
    void ReportProblem(const QString& text);
    // The last of them, in words, and when (ms since the epoch; 0: none).
    const QString& LastProblem() const { return lastProblem_; }
    qint64 LastProblemAt() const { return lastProblemAt_; }

signals:
    // The state changed (a reading, the connection, a setting); at most
    // once per tick or request.
    void StateChanged();
    // A refusal, a dropped request or an answer other than the one asked:
    // one line of text, also logged.
    void Problem(const QString& text);

private:
    void Tick();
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
    void RunAutomation();
    void RunOrder(const Automation::Order& order);

    struct Job {
        HeaterRequest request;
        QString origin;
        Done done;
    };

    QString portOption_;
    std::string port_;
    ServiceView view_;
    HeaterSession session_;
    TTimer pollTimer_;
    std::deque<Job> queue_;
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
    QString lastProblem_;
    qint64 lastProblemAt_ = 0;
    std::unique_ptr<Automation> automation_;
    QElapsedTimer clock_; // monotonic, for the automation
    QByteArray lastShown_;
};
