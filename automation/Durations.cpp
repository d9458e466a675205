/*
 * Converts between the configuration's duration text and milliseconds, and words elapsed times for
 * people. ParseDuration is strict and gives each refusal its reason through Fail. What
 * FormatDuration writes for 0 up to Longest can be parsed back to the same value; ElapsedText
 * drops detail, and its two-part texts are not a form ParseDuration takes.
 */
#include "automation/Durations.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

constexpr std::int64_t Second = 1000;
constexpr std::int64_t Minute = 60 * Second;
constexpr std::int64_t Hour = 60 * Minute;
// Longer than any run, pause or age the service waits for: a year.
constexpr std::int64_t Longest = 24 * 365 * Hour;

std::optional<std::int64_t> Fail(QString* why, const QString& reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> ParseDuration(const QString& text, QString* why)
{
    const QString t = text.trimmed();
    const QString quoted = QLatin1Char('\'') + t + QLatin1Char('\'');
    if (t.isEmpty())
        return Fail(why, QStringLiteral("'' is no duration: a number and a unit (s, min, h), e.g. 30s"));
    // The sign is let through so that -5s gets its own message below; a fraction such as 1.5h does
    // not match.
    static const QRegularExpression form(QStringLiteral("^([+-]?[0-9]+)\\s*([A-Za-z]*)$"));
    const QRegularExpressionMatch match = form.match(t);
    if (!match.hasMatch())
        return Fail(why, quoted + QStringLiteral(" is no duration: a whole number and a unit (s, min, h), e.g. 30s"));
    const QString number = match.captured(1);
    const QString unit = match.captured(2);
    if (number.startsWith(u'-'))
        return Fail(why, quoted + QStringLiteral(" is negative"));
    if (unit.isEmpty())
        return Fail(why, quoted + QStringLiteral(" needs a unit (s, min, h)"));
    std::int64_t scale = 0;
    // Units are case-sensitive: 30S is refused as an unknown unit.
    if (unit == u"ms")
        scale = 1;
    else if (unit == u"s")
        scale = Second;
    else if (unit == u"min")
        scale = Minute;
    else if (unit == u"h")
        scale = Hour;
    else
        return Fail(why, quoted + QStringLiteral(": unknown unit '%1' (s, min, h)").arg(unit));
    bool ok = false;
    const qulonglong value = number.toULongLong(&ok);
    // Checking against Longest / scale before multiplying keeps the product from overflowing. For
    // h the limit is 8760, so 8760h passes and 8761h does not; a number too big for 64 bits leaves
    // ok false.
    if (!ok || value > static_cast<qulonglong>(Longest / scale))
        return Fail(why, quoted + QStringLiteral(" is too long (at most %1)").arg(FormatDuration(Longest)));
    return static_cast<std::int64_t>(value) * scale;
}

QString FormatDuration(std::int64_t ms)
{
    // Zero is a multiple of every unit and would come out as 0h below.
    if (ms == 0)
        return QStringLiteral("0s");
    // The largest unit is tried first: 5400000 is not a whole number of hours, so it becomes
    // 90min.
    if (ms % Hour == 0)
        return QString::number(ms / Hour) + QStringLiteral("h");
    if (ms % Minute == 0)
        return QString::number(ms / Minute) + QStringLiteral("min");
    if (ms % Second == 0)
        return QString::number(ms / Second) + QStringLiteral("s");
    return QString::number(ms) + QStringLiteral("ms");
}

QString ElapsedText(std::int64_t ms)
{
    const std::int64_t seconds = std::max<std::int64_t>(ms, 0) / Second;
    // 3725000 ms is 3725 s, so h is 1, min is 62 % 60 = 2 and s is 5, shown as "1h 2min".
    const std::int64_t h = seconds / 3600, min = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return min > 0 ? QStringLiteral("%1h %2min").arg(h).arg(min) : QStringLiteral("%1h").arg(h);
    if (min > 0)
        return s > 0 ? QStringLiteral("%1min %2s").arg(min).arg(s) : QStringLiteral("%1min").arg(min);
    return QStringLiteral("%1s").arg(s);
}
