// The service's requests as its front ends take them: one JSON object (the
// socket's line, the web page's body) checked, its request word known, and
// answered once with the answer's line and its exit status (0: done). The
// service's own answers (service, state, thermostat, accounting, refuelled,
// sensor) come at once; the heater's go through HeaterService::Submit, with
// its mode locks, battery guard and queue. watch and unwatch are named
// here (they are requests, and the list of requests tells them) but each
// front end answers them its own way. The state object and the problem
// event are made here too, so that every front end shows the same.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

class HeaterService;

class ServiceRequests {
public:
    // The answer's line (no newline) and its exit status.
    using Answered = std::function<void(const QByteArray& line, int exit)>;

    struct Request {
        QString word;       // the "request" key, one of the known words
        QJsonObject object; // the whole request
    };

    explicit ServiceRequests(HeaterService& service) : service_(service) {}

    // The request in bytes, checked: an empty line, not JSON, not an
    // object, no or an unknown request word are refused with the error
    // line in failure (exit status 2).
    static std::optional<Request> Parse(const QByteArray& bytes, QByteArray& failure);
    static bool IsWatch(const QString& word);
    static bool IsUnwatch(const QString& word);

    // Answers a request other than watch and unwatch through answered, on
    // this thread: at once, or when its heater request has run (done may
    // then be called after the one who asked has gone: it must check).
    // origin names the asker in the log and in refusals.
    void Run(const Request& request, const QString& origin, Answered answered);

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

private:
    // The answer to thermostat, refuelled, accounting or sensor.
    QByteArray AutomationAnswer(const QString& word, const QJsonObject& request, int& exit);
    QString ProblemTime() const;

    HeaterService& service_;
};
