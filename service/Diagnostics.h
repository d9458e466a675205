// The service's diagnostics: how the line to the heater has done over the
// last minute (LinkQuality), the last error with its time, and the serial
// port. The service keeps them (HeaterService::LinkDiagnostics), counting
// every transaction from the start, for any front end to show: the
// diagnostics request answers them (ServiceRequests), and MQTT publishes
// them on the retained <prefix>/diagnostics topic.
//
// A publisher sends the object when it has changed, and at most every
// MinIntervalMs: its DiagnosticsSchedule says when.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

#include "heater/LinkQuality.h"
#include "heater/Transaction.h"

class Diagnostics {
public:
    // Longer error texts are cut (Home Assistant keeps 255 characters).
    static constexpr qsizetype MaxErrorLength = 255;

    // The line's clock as LinkQuality's (the steady clock unless given);
    // the error's time is the wall clock's.
    explicit Diagnostics(LinkQuality::Clock clock = {});

    void SetPort(const QString& port) { port_ = port; }
    // A transaction has ended (SetTransactionObserver).
    void Count(const TransactionOutcome& outcome);
    // Something went wrong: a command refused or dropped, the heater
    // answering another value than asked. Kept with the time, until the next.
    void RecordError(const QString& text);

    // {"answered":n,"damaged":n,"last_error":"..."|null,
    // "last_error_at":"2026-01-02T03:04:05Z"|null,"port":"...","retries":n,
    // "unanswered":n}: compact, keys in alphabetical order.
    QByteArray Json() const;

private:
    LinkQuality link_;
    QString port_;
    QString lastError_;
    QDateTime lastErrorAt_;
};

// When one publisher sends the diagnostics.
class DiagnosticsSchedule {
public:
    static constexpr std::int64_t MinIntervalMs = 5000;

    // The steady clock unless another is given.
    explicit DiagnosticsSchedule(LinkQuality::Clock clock = {});

    // The object (Diagnostics::Json) to publish now, if it has changed
    // since it was last taken and MinIntervalMs have passed since then;
    // force: whenever it is asked for (a new connection to the broker).
    // Taking it counts as published.
    std::optional<QByteArray> Due(const QByteArray& json, bool force = false);

private:
    LinkQuality::Clock clock_;
    QByteArray published_;
    std::optional<std::int64_t> publishedAt_;
};
