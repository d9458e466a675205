/*
 * Judges the battery one reading at a time: Feed stores the voltage, mode and clock and tracks how
 * long the voltage has been low, and the other methods answer from that stored state. Feed
 * therefore has to run before a start is checked or a stop is asked for. A refusal looks at the
 * latest voltage alone, while a stop needs a low spell that has lasted. Both leave a record that
 * StateText appends to its line.
 */
#include "automation/BatteryGuard.h"

#include <QRegularExpression>

#include <algorithm>

#include "automation/Durations.h"
#include "protocol/Modes.h"

namespace {

QString Ago(std::int64_t ms)
{
    return ElapsedText(ms);
}

} // namespace

QString VoltsText(double volts)
{
    // With two decimals always written, the pattern can strip only zeros after the point: 12.60
    // becomes 12.6, 11.00 becomes 11 and 10.00 becomes 10. The rounding is for display; the guard
    // compares unrounded values.
    return QString::number(volts, 'f', 2).remove(QRegularExpression(QStringLiteral("\\.?0+$"))) + QStringLiteral(" V");
}

void BatteryGuard::Feed(std::int64_t nowMs, std::optional<double> volts, std::optional<std::uint8_t> mode,
                        const QString& stale)
{
    nowMs_ = nowMs;
    volts_ = volts;
    stale_ = volts ? QString() : stale;
    if (!config_.enabled) {
        lowSinceMs_.reset();
        stopNow_ = false;
        return;
    }
    // An unread voltage neither starts nor ends a low spell.
    if (volts) {
        if (*volts < config_.stopBelow) {
            // Only the first low reading sets the time; if later ones moved it, the spell would
            // never reach stopAfterMs.
            if (!lowSinceMs_)
                lowSinceMs_ = nowMs;
        } else {
            // One reading at or above stopBelow ends the spell: the next one counts from zero and
            // may record a stop of its own.
            lowSinceMs_.reset();
            stopNoted_ = false;
        }
    }
    // With the default 30000 ms, a spell begun at 1000 asks for a stop from 31000 on, and again at
    // each Feed until the spell ends or the heater no longer runs.
    stopNow_ = IsRunning(mode) && lowSinceMs_ && nowMs - *lowSinceMs_ >= config_.stopAfterMs;
    if (stopNow_ && !stopNoted_) {
        stopNoted_ = true;
        lastStop_ = Act{nowMs, StopReason()};
    }
}

std::optional<QString> BatteryGuard::StartRefusal() const
{
    if (!config_.enabled)
        return std::nullopt;
    if (!volts_ && !stale_.isEmpty())
        return QStringLiteral("refused: %1 (the battery guard needs a fresh one; "
                              "[battery] enabled=false switches the guard off)")
            .arg(stale_);
    if (!volts_)
        return QStringLiteral("refused: the battery voltage has not been read yet (the battery guard needs it; "
                              "[battery] enabled=false switches the guard off)");
    if (*volts_ < config_.startMin)
        return QStringLiteral("refused: the battery is at %1, below start_min %2")
            .arg(VoltsText(*volts_), VoltsText(config_.startMin));
    return std::nullopt;
}

std::optional<QString> BatteryGuard::RefuseStart()
{
    std::optional<QString> refusal = StartRefusal();
    // The prefix is cut because StateText puts its own "refused a start" in front of the reason.
    if (refusal)
        lastRefusal_ = Act{nowMs_, refusal->mid(QStringLiteral("refused: ").size())};
    return refusal;
}

QString BatteryGuard::StopReason() const
{
    if (!stopNow_ || !volts_ || !lowSinceMs_)
        return QString();
    return QStringLiteral("the battery has been below stop_below %1 for %2 (now %3)")
        .arg(VoltsText(config_.stopBelow), Ago(nowMs_ - *lowSinceMs_), VoltsText(*volts_));
}

std::optional<std::int64_t> BatteryGuard::LastActionAtMs() const
{
    if (lastStop_ && lastRefusal_)
        return std::max(lastStop_->atMs, lastRefusal_->atMs);
    if (lastStop_)
        return lastStop_->atMs;
    if (lastRefusal_)
        return lastRefusal_->atMs;
    return std::nullopt;
}

// nowMs may be later than the last Feed, so the ages shown go on growing between readings.
QString BatteryGuard::StateText(std::int64_t nowMs) const
{
    QString text;
    if (!config_.enabled)
        text = QStringLiteral("off (enabled=false)");
    else if (!volts_ && !stale_.isEmpty())
        text = stale_;
    else if (!volts_)
        text = QStringLiteral("voltage not read yet");
    else if (lowSinceMs_)
        text = QStringLiteral("low: %1, below stop_below %2 for %3")
                   .arg(VoltsText(*volts_), VoltsText(config_.stopBelow), Ago(nowMs - *lowSinceMs_));
    else if (*volts_ < config_.startMin)
        text = QStringLiteral("low: %1, below start_min %2, starts are refused")
                   .arg(VoltsText(*volts_), VoltsText(config_.startMin));
    else
        text = QStringLiteral("ok: ") + VoltsText(*volts_);
    if (lastStop_)
        text += QStringLiteral("; stopped the heater %1 ago: %2").arg(Ago(nowMs - lastStop_->atMs), lastStop_->why);
    if (lastRefusal_)
        text += QStringLiteral("; refused a start %1 ago: %2").arg(Ago(nowMs - lastRefusal_->atMs), lastRefusal_->why);
    return text;
}
