/*
 * Integrates mode readings into run time, starts and pump strokes. Each Feed credits the interval
 * since the previous reading to the previous mode and then looks for a start or an end of a run.
 * Strokes are what is stored; litres are worked out from them on request. A reading restored by
 * Load stays pending until the first Feed with a known mode decides how much of it still holds, so
 * SetClock must come before Load, and Load before Feed.
 */
#include "automation/RunAccounting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

#include "automation/StateFile.h"
#include "protocol/Modes.h"

namespace {

constexpr int AccountingVersion = 1;

// Indexed by slot and also used as the JSON keys, so a changed name makes FromJson reject files
// already written.
const char* const SlotNames[RunAccounting::ModeSlots] = {"stop", "kindling", "burning1", "burning2", "blowing", "other"};

int SlotOf(std::uint8_t mode)
{
    return mode <= 4 ? mode : RunAccounting::OtherModes;
}

// The pump period of a mode, when the pump runs in it and it was read.
std::optional<int> PeriodIn(std::uint8_t mode, const FuelPeriods& periods)
{
    std::optional<int> period;
    switch (mode) {
    case 1: period = periods.kindling; break;
    case 2: period = periods.burning1; break;
    case 3: period = periods.burning2; break;
    default: break;
    }
    // Feed divides by the period, so zero must not get through.
    if (period && *period <= 0)
        return std::nullopt;
    return period;
}

// Leaves into untouched on failure. A missing member is not a double and fails too.
bool Count(const QJsonValue& value, double& into)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()) || value.toDouble() < 0)
        return false;
    into = value.toDouble();
    return true;
}

} // namespace

void RunAccounting::Feed(std::int64_t nowMs, std::optional<std::uint8_t> mode, const FuelPeriods& periods)
{
    if (restored_) {
        // The last reading before a restart: the heater is not read yet,
        // or it is, in another mode (the time since is not known to be
        // the file's mode: not counted).
        if (!mode)
            return;
        restored_ = false;
        // Only the time is dropped. lastMode_ stays, so that a change from the file's STOP to a
        // run is still counted as a start below.
        if (lastMode_ != mode)
            lastMs_.reset();
        if (!IsRunning(mode) || !IsRunning(lastMode_))
            runSince_.reset();
    }
    // A clock that stands still or goes back counts nothing. The gap limit holds for a restored
    // reading as well.
    if (lastMs_ && lastMode_ && nowMs > *lastMs_ && nowMs - *lastMs_ <= LongestGapMs) {
        const double seconds = static_cast<double>(nowMs - *lastMs_) / 1000.0;
        seconds_[SlotOf(*lastMode_)] += seconds;
        if (const std::optional<int> period = PeriodIn(*lastMode_, lastPeriods_)) {
            // The period is in hundredths of a second: 60 s at period 50 are 120 strokes, or
            // 0.00264 l at the default dose.
            const double strokes = seconds * 100.0 / *period;
            strokes_ += strokes;
            strokesSinceRefuel_ += strokes;
        }
    }
    if (mode) {
        // A start is the heater leaving STOP (or BLOWING) for a run; a run
        // found going after a gap is none.
        if (lastMode_ && IsRunning(*mode) && !IsRunning(*lastMode_)) {
            ++starts_;
            inStart_ = true;
            reachedBurning_ = false;
        }
        if (*mode == 2 || *mode == 3)
            reachedBurning_ = true;
        // The readings 0, 1, 4, 0 count one start and one failure, while 0, 1, 2, 4, 0 count a
        // start only. Clearing inStart_ keeps the second stopped reading from counting the failure
        // again.
        if (inStart_ && !IsRunning(*mode)) {
            if (!reachedBurning_)
                ++failedStarts_;
            inStart_ = false;
        }
    }
    // Stored even when the mode was not read. The interval ending at such a reading still went to
    // the mode before it, but the one after it has no mode and is not counted.
    lastMs_ = nowMs;
    lastMode_ = mode;
    lastPeriods_ = periods;
}

double RunAccounting::Seconds(int mode) const
{
    return seconds_[mode >= 0 && mode <= 4 ? mode : OtherModes];
}

double RunAccounting::Litres() const
{
    // The present dose is applied to all strokes, so a changed mlPerStroke also changes the figure
    // for fuel burnt earlier.
    return strokes_ * config_.mlPerStroke / 1000.0;
}

double RunAccounting::LitresSinceRefuel() const
{
    return strokesSinceRefuel_ * config_.mlPerStroke / 1000.0;
}

std::optional<double> RunAccounting::FuelLeft() const
{
    if (!config_.tankLitres)
        return std::nullopt;
    return std::max(0.0, *config_.tankLitres - LitresSinceRefuel());
}

void RunAccounting::Refuelled()
{
    strokesSinceRefuel_ = 0;
}

QJsonObject RunAccounting::ToJson() const
{
    QJsonObject seconds;
    for (int i = 0; i < ModeSlots; ++i)
        seconds.insert(QLatin1String(SlotNames[i]), seconds_[i]);
    QJsonObject object;
    object.insert(QStringLiteral("version"), AccountingVersion);
    object.insert(QStringLiteral("seconds"), seconds);
    object.insert(QStringLiteral("starts"), starts_);
    object.insert(QStringLiteral("failed_starts"), failedStarts_);
    object.insert(QStringLiteral("strokes"), strokes_);
    object.insert(QStringLiteral("strokes_since_refuel"), strokesSinceRefuel_);
    if (lastMode_) {
        const auto period = [](const std::optional<int>& p) { return p ? QJsonValue(*p) : QJsonValue(QJsonValue::Null); };
        QJsonObject last;
        last.insert(QStringLiteral("mode"), int(*lastMode_));
        // Times are written only with a known boot, because the monotonic clock means nothing
        // across boots. The mode and start flags are written regardless and still serve to detect
        // a start.
        if (lastMs_ && !boot_.isEmpty()) {
            last.insert(QStringLiteral("at"), double(originMs_ + *lastMs_));
            last.insert(QStringLiteral("boot"), QString::fromLatin1(boot_));
            if (runSince_)
                last.insert(QStringLiteral("run_since"), double(originMs_ + *runSince_));
        }
        last.insert(QStringLiteral("in_start"), inStart_);
        last.insert(QStringLiteral("reached_burning"), reachedBurning_);
        last.insert(QStringLiteral("periods"), QJsonArray{period(lastPeriods_.kindling), period(lastPeriods_.burning1),
                                                          period(lastPeriods_.burning2)});
        object.insert(QStringLiteral("last"), last);
    }
    return object;
}

bool RunAccounting::FromJson(const QJsonObject& object, QString* why)
{
    const auto fail = [why](const QString& reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (object.value(QStringLiteral("version")).toInt(-1) != AccountingVersion)
        return fail(QStringLiteral("\"version\" is not %1").arg(AccountingVersion));
    const QJsonValue secondsValue = object.value(QStringLiteral("seconds"));
    if (!secondsValue.isObject())
        return fail(QStringLiteral("\"seconds\" is not an object"));
    const QJsonObject secondsObject = secondsValue.toObject();
    // Everything is parsed into locals first, so a failure halfway leaves the counts unchanged.
    std::array<double, ModeSlots> seconds{};
    for (int i = 0; i < ModeSlots; ++i)
        if (!Count(secondsObject.value(QLatin1String(SlotNames[i])), seconds[i]))
            return fail(QStringLiteral("\"seconds\".\"%1\" is not a count").arg(QLatin1String(SlotNames[i])));
    double starts = 0, failed = 0, strokes = 0, sinceRefuel = 0;
    // The upper bound keeps the casts to int below within range. Strokes may be fractional and
    // skip this test.
    const auto whole = [](double value) { return value == std::floor(value) && value <= 1e9; };
    if (!Count(object.value(QStringLiteral("starts")), starts) || !whole(starts))
        return fail(QStringLiteral("\"starts\" is not a count"));
    if (!Count(object.value(QStringLiteral("failed_starts")), failed) || !whole(failed))
        return fail(QStringLiteral("\"failed_starts\" is not a count"));
    if (!Count(object.value(QStringLiteral("strokes")), strokes))
        return fail(QStringLiteral("\"strokes\" is not a count"));
    if (!Count(object.value(QStringLiteral("strokes_since_refuel")), sinceRefuel))
        return fail(QStringLiteral("\"strokes_since_refuel\" is not a count"));
    seconds_ = seconds;
    starts_ = static_cast<int>(starts);
    failedStarts_ = static_cast<int>(failed);
    strokes_ = strokes;
    strokesSinceRefuel_ = sinceRefuel;
    RestoreLast(object.value(QStringLiteral("last")).toObject());
    return true;
}

void RunAccounting::RestoreLast(const QJsonObject& last)
{
    const QJsonValue mode = last.value(QStringLiteral("mode"));
    // toInt gives -1 for a fraction such as 1.5, so that is rejected as well.
    if (!mode.isDouble() || mode.toInt(-1) < 0 || mode.toInt(-1) > 255)
        return;
    lastMode_ = std::uint8_t(mode.toInt());
    inStart_ = last.value(QStringLiteral("in_start")).toBool();
    reachedBurning_ = last.value(QStringLiteral("reached_burning")).toBool();
    const QJsonArray periods = last.value(QStringLiteral("periods")).toArray();
    const auto period = [&](int i) {
        const QJsonValue p = periods.at(i);
        return p.isDouble() ? std::optional<int>(p.toInt()) : std::nullopt;
    };
    lastPeriods_ = {period(0), period(1), period(2)};
    const QJsonValue at = last.value(QStringLiteral("at"));
    const QJsonValue runSince = last.value(QStringLiteral("run_since"));
    lastMs_.reset();
    runSince_.reset();
    if (!boot_.isEmpty() && last.value(QStringLiteral("boot")).toString().toLatin1() == boot_ && at.isDouble()) {
        // Moves the time to this process's clock, where it may be negative. With at 1,005,000 and
        // an origin of 1,060,000 it becomes -55,000, and a Feed at 2,000 in the same mode counts
        // 57 s.
        lastMs_ = std::int64_t(at.toDouble()) - originMs_;
        // A run cannot have begun after the last reading, so such a value is ignored.
        if (runSince.isDouble() && runSince.toDouble() <= at.toDouble())
            runSince_ = std::int64_t(runSince.toDouble()) - originMs_;
    }
    restored_ = true;
}

bool RunAccounting::Save(const QString& path, QString* why) const
{
    return WriteFileAtomically(path, QJsonDocument(ToJson()).toJson(QJsonDocument::Indented), why);
}

QString RunAccounting::Load(const QString& path)
{
    const QString what = QStringLiteral("the run accounting");
    const QString fresh = QStringLiteral("counting starts anew");
    const StateObject read = ReadStateObject(path, what, fresh);
    QString why;
    if (read.object && FromJson(*read.object, &why))
        return QString();
    // The assignment below resets the clock too, so it is saved and put back; otherwise later
    // saves would carry no time or boot.
    const QByteArray boot = boot_;
    const std::int64_t origin = originMs_;
    *this = RunAccounting(config_);
    SetClock(boot, origin);
    return read.object ? SetAside(path, what, why, fresh) : read.message;
}
