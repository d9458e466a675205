/*
 * Turns past warm-ups into a lead time. WarmUpWatch times one start at a time and yields a WarmUp,
 * ReadyBy filters and keeps these, and Plan fits them or falls back to the default table. The kept
 * runs go to disk as JSON and come back through the same filter. Neither class reads a clock, so
 * the caller's milliseconds must come from one clock between Started and Feed.
 */
#include "automation/ReadyBy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

#include "automation/StateFile.h"

namespace {

QString Degrees(double celsius)
{
    return QString::number(std::round(celsius * 10) / 10, 'g', 4) + QStringLiteral(" °C");
}

} // namespace

double DefaultLeadMinutes(std::optional<double> celsius)
{
    // Like the makers' remote controls: more lead the colder it is.
    struct Row {
        double below;
        double minutes;
    };
    // The rows must stay in rising order, since the first bound above the temperature wins. The
    // bounds are exclusive: 0 °C misses the 45-minute row and gets 35, and 15 °C or more gets 15.
    static constexpr Row Table[] = {{-10, 60}, {0, 45}, {5, 35}, {10, 25}, {15, 20}};
    if (!celsius)
        return Table[0].minutes;
    for (const Row& row : Table)
        if (*celsius < row.below)
            return row.minutes;
    return 15;
}

bool ReadyBy::Record(const WarmUp& run)
{
    // A target not above the start would give the fit a gain without meaning. NaN needs its own
    // test because it passes both range comparisons.
    if (!std::isfinite(run.minutes) || run.minutes < config_.minRunMin || run.minutes > config_.maxLeadMin
        || run.targetC <= run.startC)
        return false;
    runs_.push_back(run);
    if (int(runs_.size()) > config_.keepRuns)
        runs_.erase(runs_.begin(), runs_.end() - config_.keepRuns);
    return true;
}

LeadPlan ReadyBy::Plan(std::optional<double> nowC, double targetC) const
{
    LeadPlan plan;
    const double band = targetC - config_.hysteresis;
    plan.gainC = nowC ? std::max(0.0, band - *nowC) : 0.0;
    double minutes = 0;
    // Without a temperature the gain is unknown, so even a full set of runs cannot be used.
    if (int(runs_.size()) >= config_.minRuns && nowC) {
        // minutes = a + b * gain, by least squares; with gains too alike to
        // fit a slope, the mean minutes per degree.
        const double n = double(runs_.size());
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const WarmUp& r : runs_) {
            const double x = r.targetC - config_.hysteresis - r.startC;
            sx += x;
            sy += r.minutes;
            sxx += x * x;
            sxy += x * r.minutes;
        }
        // This is n² times the variance of the gains, hence the n * n in the threshold; near zero,
        // the division for the slope would blow up. Gains 5, 10, 15 with 15, 25, 35 minutes give
        // spread 150, b = 2, a = 5, so a gain of 12 needs 29 minutes.
        const double spread = n * sxx - sx * sx;
        if (spread > 1e-6 * n * n) {
            const double b = (n * sxy - sx * sy) / spread;
            const double a = (sy - b * sx) / n;
            minutes = a + b * plan.gainC;
        } else {
            minutes = sx > 0 ? sy / sx * plan.gainC : sy / n;
        }
        plan.learnt = true;
        plan.runs = int(runs_.size());
    } else {
        minutes = DefaultLeadMinutes(nowC);
    }
    // The margin is added after the clamp, so with the default settings the lead lies between 17
    // and 127 minutes. A fit that goes negative is raised to the minimum. std::clamp requires
    // minLeadMin not above maxLeadMin.
    minutes = std::clamp(minutes, config_.minLeadMin, config_.maxLeadMin) + config_.retryMarginMin;
    plan.ms = std::int64_t(std::llround(minutes * 60)) * 1000;
    const int shown = int(std::lround(minutes));
    if (nowC && plan.gainC <= 0)
        plan.why = QStringLiteral("%1 min: nothing to gain at %2, the shortest lead and the margin for a failed start")
                       .arg(shown)
                       .arg(Degrees(*nowC));
    else if (plan.learnt)
        plan.why = QStringLiteral("%1 min to gain %2, learnt from %3 runs").arg(shown).arg(Degrees(plan.gainC)).arg(plan.runs);
    else if (nowC)
        plan.why = QStringLiteral("%1 min to gain %2, from the default table at %3 (%4 runs learnt, %5 needed)")
                       .arg(shown)
                       .arg(Degrees(plan.gainC), Degrees(*nowC))
                       .arg(runs_.size())
                       .arg(config_.minRuns);
    else
        plan.why = QStringLiteral("%1 min, from the default table's coldest row (no temperature known)").arg(shown);
    return plan;
}

QByteArray ReadyBy::Json() const
{
    QJsonArray list;
    for (const WarmUp& r : runs_)
        list.append(QJsonObject{{QStringLiteral("start"), r.startC},
                                {QStringLiteral("target"), r.targetC},
                                {QStringLiteral("minutes"), std::round(r.minutes * 10) / 10}});
    return QJsonDocument(QJsonObject{{QStringLiteral("warmups"), list}}).toJson(QJsonDocument::Indented);
}

QString ReadyBy::Load(const QString& path)
{
    const StateObject read = ReadStateObject(path, QStringLiteral("the warm-ups learnt"),
                                             QStringLiteral("ready-by timers use the default table until runs are learnt"));
    if (!read.object)
        return read.message;
    // Cleared only once an object was read, so a failed read leaves the runs in memory alone.
    runs_.clear();
    for (const QJsonValue& v : read.object->value(QStringLiteral("warmups")).toArray()) {
        const QJsonObject o = v.toObject();
        // A missing or non-numeric member reads as 0, and 0 minutes is below the default minimum,
        // so Record drops such an entry.
        Record({o.value(QStringLiteral("start")).toDouble(), o.value(QStringLiteral("target")).toDouble(),
                o.value(QStringLiteral("minutes")).toDouble()});
    }
    return QString();
}

bool ReadyBy::Save(const QString& path, QString* why) const
{
    return WriteFileAtomically(path, Json(), why);
}

void WarmUpWatch::Started(std::int64_t nowMs, std::optional<double> celsius, double targetC, double hysteresis)
{
    // A new start drops the watch on the previous one, even when nothing will be learnt from this
    // one.
    since_.reset();
    if (!celsius || *celsius >= targetC - hysteresis)
        return; // nothing to learn: no temperature, or warm already
    since_ = nowMs;
    startC_ = *celsius;
    targetC_ = targetC;
    bandC_ = targetC - hysteresis;
    ran_ = false;
}

std::optional<WarmUp> WarmUpWatch::Feed(std::int64_t nowMs, std::optional<double> celsius, bool running)
{
    if (!since_)
        return std::nullopt;
    // Readings before the heater is first seen running do not end the watch; only a stop after
    // that does. A stop is tested before the band, so it wins when both fall in one reading.
    if (running)
        ran_ = true;
    else if (ran_) {
        since_.reset(); // stopped before it was warm
        return std::nullopt;
    }
    if (celsius && *celsius >= bandC_) {
        // Minutes count from Started, so ignition time is part of the warm-up: 1,500,000 ms gives
        // 25.
        const WarmUp run{startC_, targetC_, double(nowMs - *since_) / 60000.0};
        since_.reset();
        return run;
    }
    return std::nullopt;
}
