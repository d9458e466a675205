// The service's requests, one table for every front end (the local socket,
// the web page's /api/command, MQTT's <prefix>/set/<name>): each request's
// word, what it needs (the heater through the service's queue, the
// automation, or the front end itself) and its handler. A request is one
// JSON object (the socket's line, the web page's body; MQTT's payloads are
// made into the same objects), checked, its word known, and answered once
// with the answer's line and its exit status (0: done). The service's own
// answers (service, state, diagnostics, thermostat, accounting, refuelled,
// sensor, timer, frost, interlock) come
// at once; the heater's go through HeaterService::Submit, with its mode
// locks (heater/CommandRules.h), battery guard and queue. One rule more for
// the remote front ends: an actuator test that the configuration does not
// expose is refused, and one that is exposed is switched off again by the
// service after the actuator test timeout. watch and unwatch are named here
// (they are requests, and the list of requests tells them) but each front
// end answers them its own way. The lines of the service, the state and the
// problem event are made here too, so that every front end shows the same.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class HeaterService;

class ServiceRequests {
public:
    // What a request needs: nothing but the service, the front end that
    // took it (watch, unwatch), the heater (through the queue), the
    // automation.
    enum class Needs { Service, FrontEnd, Heater, Automation };

    // Who asks: a name for the log and the refusals ("socket client 3"),
    // and whether from afar (the web page, MQTT) or on this computer (the
    // local socket, whose users may open the port themselves).
    struct Asker {
        QString origin;
        bool remote = false;
    };

    struct Answer {
        QByteArray line; // the answer's line (no newline)
        int exit = 0;    // its exit status
        QString why;     // a failure's reason, in words
        // The answer of the service's queue, which logs and signals what
        // it refuses (the mode locks, the battery guard) and what fails: a
        // front end need not tell it again.
        bool reported = false;
    };
    using Answered = std::function<void(const Answer& answer)>;

    struct Request {
        QString word;       // the "request" key, one of the known words
        QJsonObject object; // the whole request
    };

    explicit ServiceRequests(HeaterService& service) : service_(service) {}

    // The request in bytes, checked: an empty line, not JSON, not an
    // object, no or an unknown request word are refused with the error
    // line in failure (exit status 2).
    static std::optional<Request> Parse(const QByteArray& bytes, QByteArray& failure);
    // What a known request word needs.
    static Needs NeedsOf(const QString& word);
    static bool IsWatch(const QString& word);
    static bool IsUnwatch(const QString& word);

    // Answers a request other than watch and unwatch through answered, on
    // this thread: at once, or when its heater request has run (answered
    // may then be called after the one who asked has gone: it must check).
    void Run(const Request& request, const Asker& asker, Answered answered);

    // {"service": "kalvenord", "version": ..., "port": ..., ...}
    QByteArray ServiceLine() const;
    // The state object: the heater's, with the automation's objects.
    QByteArray StateObject() const;
    // {"state": STATE} or, as an event, {"event": "state", "state": STATE}.
    QByteArray StateLine(bool event) const;
    // {"event": "problem", "text": ..., "time": ISO} for the last problem.
    QByteArray ProblemLine(const QString& text) const;
    // {"text": ..., "time": ISO}.
    QByteArray ProblemObject(const QString& text) const;

    // The refusal of an actuator test the configuration does not expose.
    static QString ActuatorTestsNotExposedText();

private:
    struct Entry;
    static const std::vector<Entry>& Table();
    static const Entry* Find(const QString& word);
    static QString Names();
    static QString UnknownText(const QJsonValue& word);

    // The handlers.
    void RunService(const Request& request, const Asker& asker, const Answered& answered);
    void RunState(const Request& request, const Asker& asker, const Answered& answered);
    void RunDiagnostics(const Request& request, const Asker& asker, const Answered& answered);
    void RunFrontEnds(const Request& request, const Asker& asker, const Answered& answered);
    void RunHeater(const Request& request, const Asker& asker, const Answered& answered);
    void RunThermostat(const Request& request, const Asker& asker, const Answered& answered);
    void RunSensor(const Request& request, const Asker& asker, const Answered& answered);
    void RunAccounting(const Request& request, const Asker& asker, const Answered& answered);
    void RunTimer(const Request& request, const Asker& asker, const Answered& answered);
    void RunFrost(const Request& request, const Asker& asker, const Answered& answered);
    void RunInterlock(const Request& request, const Asker& asker, const Answered& answered);
    QString ProblemTime() const;

    HeaterService& service_;
};
