/*
 * Judges from the battery voltage when a running heater must stop and when a start is refused, and
 * keeps the latest such action for display. Feed brings in the time, voltage and mode and works
 * out the low spell and the stop flag; StartRefusal, StopReason and StateText read what it left.
 * RefuseStart stamps its record with the time of the last Feed, so Feed has to run first.
 */
#include "control/BatteryGuard.h"

#include <QRegularExpression>

#include "control/Durations.h"

namespace {

// An unread mode counts as not running.
bool Runs(std::optional<std::uint8_t> mode)
{
    return mode && *mode >= 1 && *mode <= 3;
}

// A duration rounded down to whole seconds, as the state shows it.
QString Ago(std::int64_t ms)
{
    return FormatDuration(ms - ms % 1000);
}

} // namespace

QString VoltsText(double volts)
{
    // Trailing zeros go, and the point with them if nothing follows it: 12.50 becomes 12.5 and
    // 12.00 becomes 12.
    return QString::number(volts, 'f', 2).remove(QRegularExpression(QStringLiteral("\\.?0+$"))) + QStringLiteral(" V");
}

void BatteryGuard::Feed(std::int64_t nowMs, std::optional<double> volts, std::optional<std::uint8_t> mode)
{
    nowMs_ = nowMs;
    volts_ = volts;
    if (!config_.enabled) {
        lowSinceMs_.reset();
        stopNow_ = false;
        return;
    }
    // An unread voltage neither starts nor ends a low spell.
    if (volts) {
        if (*volts < config_.stopBelow) {
            if (!lowSinceMs_)
                lowSinceMs_ = nowMs;
        } else {
            // One reading at or above stopBelow ends the spell, so the next one waits the full
            // stopAfterMs and is recorded anew.
            lowSinceMs_.reset();
            stopNoted_ = false;
        }
    }
    // Recomputed on each feed: with stopAfterMs 60000 and a spell begun at 10000, it turns true at
    // 70000 and drops once the mode leaves 1 to 3.
    stopNow_ = Runs(mode) && lowSinceMs_ && nowMs - *lowSinceMs_ >= config_.stopAfterMs;
    if (stopNow_ && !stopNoted_) {
        stopNoted_ = true;
        Acted(QStringLiteral("stopped the heater"), StopReason());
    }
}

std::optional<QString> BatteryGuard::StartRefusal() const
{
    if (!config_.enabled)
        return std::nullopt;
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
    // The prefix is cut because the action text already says that a start was refused.
    if (refusal)
        Acted(QStringLiteral("refused a start"), refusal->mid(QStringLiteral("refused: ").size()));
    return refusal;
}

QString BatteryGuard::StopReason() const
{
    if (!stopNow_ || !volts_ || !lowSinceMs_)
        return QString();
    return QStringLiteral("the battery has been below stop_below %1 for %2 (now %3)")
        .arg(VoltsText(config_.stopBelow), Ago(nowMs_ - *lowSinceMs_), VoltsText(*volts_));
}

void BatteryGuard::Acted(const QString& what, const QString& why)
{
    actedAtMs_ = nowMs_;
    lastAction_ = what;
    lastReason_ = why;
}

QString BatteryGuard::StateText(std::int64_t nowMs) const
{
    // The order of the tests matters: volts_ is read only once known to be set, and a low spell is
    // shown ahead of the start_min limit.
    QString text;
    if (!config_.enabled)
        text = QStringLiteral("off (enabled=false)");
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
    if (actedAtMs_)
        text += QStringLiteral("; %1 %2 ago: %3").arg(lastAction_, Ago(nowMs - *actedAtMs_), lastReason_);
    return text;
}
