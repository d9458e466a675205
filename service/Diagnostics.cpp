/*
 * Gathers transaction outcomes and the last error into one JSON object, and decides when a
 * publisher should send it. DiagnosticsSchedule knows only the bytes it is handed and compares
 * them with those it last gave out.
 */
#include "service/Diagnostics.h"

#include <chrono>

#include "heater/JsonObject.h"

namespace {
LinkQuality::Clock SteadyUnlessGiven(LinkQuality::Clock clock)
{
    if (clock)
        return clock;
    // Counts milliseconds on a clock that does not jump when the system time is set.
    return [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}
} // namespace

Diagnostics::Diagnostics(LinkQuality::Clock clock) : link_(SteadyUnlessGiven(std::move(clock))) {}

void Diagnostics::Count(const TransactionOutcome& outcome)
{
    link_.Record(outcome.answered, outcome.attempts, outcome.line.Damaged());
}

void Diagnostics::RecordError(const QString& text)
{
    lastError_ = text.left(MaxErrorLength);
    lastErrorAt_ = QDateTime::currentDateTimeUtc();
}

QByteArray Diagnostics::Json() const
{
    const LinkCounts counts = link_.LastMinute();
    JsonObject object;
    object.Add("answered", counts.answered);
    object.Add("unanswered", counts.unanswered);
    object.Add("retries", counts.retries);
    object.Add("damaged", static_cast<int>(counts.damaged));
    // The time doubles as the flag for "an error was recorded": it is invalid until the first
    // RecordError.
    if (lastErrorAt_.isValid()) {
        object.Add("last_error", lastError_);
        object.Add("last_error_at", lastErrorAt_.toString(Qt::ISODate));
    } else {
        object.AddNull("last_error");
        object.AddNull("last_error_at");
    }
    object.Add("port", port_);
    return object.SortKeys().Compact();
}

DiagnosticsSchedule::DiagnosticsSchedule(LinkQuality::Clock clock) : clock_(SteadyUnlessGiven(std::move(clock))) {}

std::optional<QByteArray> DiagnosticsSchedule::Due(const QByteArray& json, bool force)
{
    const std::int64_t now = clock_();
    // A refusal changes nothing, so the update stays due: after publishing at 10000, a change at
    // 12000 waits and goes out from 15000.
    if (!force && (json == published_ || (publishedAt_ && now - *publishedAt_ < MinIntervalMs)))
        return std::nullopt;
    published_ = json;
    publishedAt_ = now;
    return json;
}
