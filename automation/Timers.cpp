/*
 * Keeps the list of timers and works out from the wall clock it is handed which timer's window is
 * open, with at most one run open at a time. An entry comes in through TimerFromObject or Add,
 * WindowOn turns it and a day into a window, Next picks the coming window, and Update opens and
 * ends runs from that. handled_ keeps, by timer id, the anchor of a window already dealt with, so
 * that the same window is not opened twice. Load belongs before the first Update: the search for
 * missed runs and the resuming of a saved run happen in the first Update that accepts the clock.
 */
#include "automation/Timers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "automation/Durations.h"
#include "automation/StateFile.h"

namespace {

// The index is the day's bit in a days mask, Monday being bit 0. It equals QDate::dayOfWeek() - 1,
// which RunsOn relies on, so the order must stay.
const char* const DayNames[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::uint8_t AllDays = 0x7f;
constexpr std::int64_t MaxWindowMs = 24LL * 60 * 60 * 1000;
// A window found open more than this after its start was not seen opening:
// the service was not running then.
constexpr std::int64_t SeenOpeningMs = 2 * 60 * 1000;

std::optional<int> DayIndex(const QString& name)
{
    for (int d = 0; d < 7; ++d)
        if (name == QLatin1String(DayNames[d]))
            return d;
    return std::nullopt;
}

// The sign is written apart from the digits, so the minutes are made positive first: an offset of
// -12600 s gives 210 minutes and "-03:30". Milliseconds are dropped, which does no harm to anchors
// made from HH:MM times: read back, they are the same instant and still compare equal.
QString Iso(const QDateTime& at)
{
    if (!at.isValid())
        return QString();
    const int offset = at.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
        + QStringLiteral("%1%2:%3")
              .arg(offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Seconds are shown only when there are some, as when a lead that is not whole minutes moves the
// start of a ready-by window.
QString Clock(const QDateTime& at)
{
    return at.toString(at.time().second() ? QStringLiteral("ddd HH:mm:ss") : QStringLiteral("ddd HH:mm"));
}

QString Said(const TimerEntry& t)
{
    const QString when = t.date ? t.date->toString(Qt::ISODate) : TimerDaysText(t.days);
    if (t.readyBy)
        return QStringLiteral("%1, ready by %2").arg(when, t.time.toString(QStringLiteral("HH:mm")));
    return QStringLiteral("%1, at %2 for %3").arg(when, t.time.toString(QStringLiteral("HH:mm")), FormatDuration(t.durationMs));
}

// A date takes precedence over the days mask. Qt counts Monday as 1, so Saturday (6) tests bit 5.
bool RunsOn(const TimerEntry& t, const QDate& day)
{
    if (t.date)
        return *t.date == day;
    return (t.days >> (day.dayOfWeek() - 1)) & 1;
}

} // namespace

// Takes a comma list of days and ranges in any letter case; "daily" counts only as the whole text.
// Spaces around a comma are trimmed but not those around a dash, so "mon - fri" is refused, and so
// is the empty part after a trailing comma.
std::optional<std::uint8_t> ParseTimerDays(const QString& text, QString* why)
{
    const QString lower = text.trimmed().toLower();
    const auto fail = [&](const QString& reason) -> std::optional<std::uint8_t> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (lower == u"daily")
        return AllDays;
    if (lower.isEmpty())
        return fail(QStringLiteral("no days given (mon-fri, sat,sun, daily)"));
    std::uint8_t days = 0;
    for (const QString& part : lower.split(u',')) {
        const QStringList range = part.trimmed().split(u'-');
        const std::optional<int> from = DayIndex(range.value(0));
        // A single day becomes a range from itself to itself, so the loop below serves both forms.
        const std::optional<int> to = range.size() == 2 ? DayIndex(range.value(1)) : from;
        if (range.size() > 2 || !from || !to)
            return fail(QStringLiteral("'%1' is not a day or a range of days (mon, tue, wed, thu, fri, sat, sun; "
                                       "mon-fri; sat,sun; daily)")
                            .arg(part.trimmed()));
        // The end is tested after the bit is set, and the step wraps after Sunday, so a range may
        // cross the end of the week: "sat-mon" goes 5, 6, 0 and gives 0x61. A test of d <= *to
        // would lose such ranges.
        for (int d = *from;; d = (d + 1) % 7) {
            days |= std::uint8_t(1 << d);
            if (d == *to)
                break;
        }
    }
    return days;
}

// The text can be read back by ParseTimerDays, which the saved file depends on: 0x15 gives
// "mon,wed,fri". A mask with no days gives an empty text, which ParseTimerDays refuses.
QString TimerDaysText(std::uint8_t days)
{
    if ((days & AllDays) == AllDays)
        return QStringLiteral("daily");
    if (days == 0x1f)
        return QStringLiteral("mon-fri");
    QStringList names;
    for (int d = 0; d < 7; ++d)
        if ((days >> d) & 1)
            names << QLatin1String(DayNames[d]);
    return names.join(u',');
}

std::optional<QTime> ParseClockTime(const QString& text, QString* why)
{
    const QTime time = QTime::fromString(text.trimmed(), QStringLiteral("H:mm"));
    if (!time.isValid()) {
        if (why)
            *why = QStringLiteral("'%1' is not a time of day as HH:MM").arg(text);
        return std::nullopt;
    }
    return time;
}

// Does not ask whether the timer runs on that day; callers check RunsOn first. The anchor is the
// set time itself, so it names one occurrence even when the lead changes between calls. With ready
// by 07:00, a lead of 45 minutes and a keep of 30, the window is 06:15 to 07:30 and the anchor
// stays 07:00.
TimerWindow WindowOn(const TimerEntry& timer, const QDate& day, std::int64_t leadMs, const QTimeZone& zone)
{
    TimerWindow w;
    w.anchor = QDateTime(day, timer.time, zone);
    if (timer.readyBy) {
        w.departure = w.anchor;
        w.start = w.anchor.addMSecs(-leadMs);
        w.end = w.anchor.addMSecs(timer.keepMs);
    } else {
        w.start = w.anchor;
        w.end = w.anchor.addMSecs(timer.durationMs);
    }
    return w;
}

// The pointer goes into timers_, so it must not be used after Add or Forget has changed the list.
const TimerEntry* Timers::Find(int id) const
{
    for (const TimerEntry& t : timers_)
        if (t.id == id)
            return &t;
    return nullptr;
}

// Compares the new timer with every stored one, those switched off too, since SetOn turns a timer
// on without looking for overlaps. Ready-by windows are taken with the longest lead, because the
// real one is only known nearer the time.
std::optional<QString> Timers::Overlap(const TimerEntry& timer, const QTimeZone& zone) const
{
    for (const TimerEntry& other : timers_) {
        // The days compared: around each date, else a whole week and its
        // neighbours (a window across midnight reaches the next day).
        QDate from(2024, 1, 1); // a Monday
        QDate to = from.addDays(8);
        from = from.addDays(-1);
        // Two days each side are needed, as a long run and a lead can add up. Ready by 00:30 on
        // the 10th counts from 22:30 on the 9th, and a 24h timer at 23:00 on the 8th still runs
        // then, until 23:00 on the 9th.
        if (timer.date || other.date) {
            const QDate d = timer.date ? *timer.date : *other.date;
            from = d.addDays(-2);
            to = d.addDays(2);
        }
        for (QDate a = from; a <= to; a = a.addDays(1)) {
            if (!RunsOn(timer, a))
                continue;
            const TimerWindow wa = WindowOn(timer, a, MaxLeadMs, zone);
            for (QDate b = from; b <= to; b = b.addDays(1)) {
                if (!RunsOn(other, b))
                    continue;
                const TimerWindow wb = WindowOn(other, b, MaxLeadMs, zone);
                // Both comparisons are strict, so windows that only touch are allowed: 06:00–07:00
                // and 07:00–08:00 can stand side by side.
                if (wa.start < wb.end && wb.start < wa.end)
                    return QStringLiteral("it overlaps timer %1 (%2): %3–%4 and %5–%6 (a ready-by timer's window "
                                          "counts from 2h before its departure)")
                        .arg(other.id)
                        .arg(Said(other), Clock(wa.start), Clock(wa.end), Clock(wb.start), Clock(wb.end));
            }
        }
    }
    return std::nullopt;
}

// Any failed check leaves the list as it was. The id in the entry passed in is ignored and
// replaced by a free one.
std::optional<int> Timers::Add(TimerEntry timer, const QTimeZone& zone, QString* why)
{
    const auto fail = [&](const QString& reason) -> std::optional<int> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (int(timers_.size()) >= MaxTimers)
        return fail(QStringLiteral("there are %1 timers already, the most there may be").arg(MaxTimers));
    if (!timer.date && (timer.days & AllDays) == 0)
        return fail(QStringLiteral("a timer needs its days or a date"));
    if (!timer.time.isValid())
        return fail(QStringLiteral("a timer needs its time"));
    // Next depends on this limit, and on the one for keep below: it looks back only one day for a
    // window that is still open.
    if (!timer.readyBy && (timer.durationMs <= 0 || timer.durationMs > MaxWindowMs))
        return fail(QStringLiteral("a timer's duration is more than 0s and at most 24h"));
    if (timer.readyBy && (timer.keepMs < 0 || timer.keepMs > MaxWindowMs))
        return fail(QStringLiteral("a ready-by timer's keep is at most 24h"));
    if (timer.target && !std::isfinite(*timer.target))
        return fail(QStringLiteral("the target must be a number of degrees"));
    if (const std::optional<QString> overlap = Overlap(timer, zone))
        return fail(*overlap);
    // Takes the lowest free number, so a removed timer's id is used again: with 1 and 3 present
    // the new timer becomes 2.
    int id = 1;
    while (Find(id))
        ++id;
    timer.id = id;
    timers_.push_back(timer);
    // Marks the timer as just added, so that an Update finding it well inside its window does not
    // blame a service that was down.
    fresh_.insert(id);
    std::sort(timers_.begin(), timers_.end(), [](const TimerEntry& a, const TimerEntry& b) { return a.id < b.id; });
    return id;
}

// The handled anchor goes with the timer, because its id may be given to a new timer that must not
// inherit it. An open run is left alone here; the next Update finds the timer gone and ends it.
void Timers::Forget(int id)
{
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [id](const TimerEntry& t) { return t.id == id; }),
                  timers_.end());
    handled_.erase(id);
}

bool Timers::Remove(int id, QString* why)
{
    if (!Find(id)) {
        if (why)
            *why = QStringLiteral("there is no timer %1").arg(id);
        return false;
    }
    Forget(id);
    return true;
}

bool Timers::SetOn(int id, bool on, QString* why)
{
    for (TimerEntry& t : timers_)
        if (t.id == id) {
            // Only a change from off to on counts as fresh; switching on a timer that is on
            // already alters nothing.
            if (on && !t.on)
                fresh_.insert(id);
            t.on = on;
            return true;
        }
    if (why)
        *why = QStringLiteral("there is no timer %1").arg(id);
    return false;
}

// Gives the first window that has not ended and was not handled, which may be open already; Update
// checks the start itself. For the running timer it is the window fixed at the opening, so a lead
// that changes later does not move it.
std::optional<TimerWindow> Timers::Next(const TimerEntry& timer, const QDateTime& now, const LeadFor& lead) const
{
    if (!timer.on || !now.isValid())
        return std::nullopt;
    if (activeId_ && *activeId_ == timer.id)
        return active_;
    const std::int64_t leadMs = timer.readyBy && lead ? lead(timer).ms : 0;
    const auto handled = handled_.find(timer.id);
    const QDate today = now.date();
    // Yesterday is included for windows across midnight: at 23:00 for 8h is still open at 06:00.
    // Eight days ahead are needed when tomorrow's window is already handled. If a Tuesday-only
    // timer, ready by 00:30, was stopped on Monday at 23:30, its next window is on the Tuesday
    // eight days from that Monday.
    for (QDate day = today.addDays(-1); day <= today.addDays(8); day = day.addDays(1)) {
        if (!RunsOn(timer, day))
            continue;
        const TimerWindow w = WindowOn(timer, day, leadMs, now.timeZone());
        if (w.end <= now)
            continue;
        if (handled != handled_.end() && handled->second == w.anchor)
            continue;
        return w;
    }
    return std::nullopt;
}

// Gives the reason for not starting timers, or nothing when the clock can be used. A synchronised
// clock is exempt from the comparison with notBefore_, and Update then lowers notBefore_ to it.
std::optional<QString> Timers::ClockProblem(const TimersInput& input) const
{
    if (!input.now.isValid())
        return QStringLiteral("no wall clock");
    if (!input.clockTrusted)
        return input.clockWhy.isEmpty() ? QStringLiteral("the clock is not synchronised") : input.clockWhy;
    if (!input.clockSynchronised && notBefore_.isValid() && input.now < notBefore_)
        return QStringLiteral("the wall clock reads %1, before %2, the newest time known (the build's or the state "
                              "folder's)")
            .arg(Iso(input.now), Iso(notBefore_.toTimeZone(input.now.timeZone())));
    return std::nullopt;
}

// The order matters: first the open run, then the clock, then missed windows, then a new opening.
// Ending a run does not return, so with back-to-back windows one call can report both the end of
// one run and the beginning of the next.
TimersDecision Timers::Update(const TimersInput& input)
{
    TimersDecision d;
    const QDateTime& now = input.now;
    // The run that is open goes on to its end whatever the clock does now.
    if (activeId_) {
        const TimerEntry* timer = Find(*activeId_);
        if (!timer || !timer->on || !now.isValid() || now >= active_.end) {
            const int id = *activeId_;
            d.ended = true;
            d.endedId = id;
            d.changed = true;
            activeId_.reset();
            // A run that reached its end is marked handled, and a timer with a date is used up by
            // it. The date is put into the log line before Forget, which leaves the timer pointer
            // dangling.
            if (timer && now.isValid() && now >= active_.end) {
                d.lines << QStringLiteral("timer %1's run ended at %2").arg(id).arg(Clock(active_.end));
                handled_[id] = active_.anchor;
                if (timer->date) {
                    d.lines << QStringLiteral("timer %1 ran on its date %2: removed")
                                   .arg(id)
                                   .arg(timer->date->toString(Qt::ISODate));
                    Forget(id);
                }
            } else {
                d.lines << QStringLiteral("timer %1's run ended: the timer was %2")
                               .arg(id)
                               .arg(timer ? QStringLiteral("turned off") : QStringLiteral("removed"));
                // A removed timer gets no handled entry, since its id may be given to another. One
                // that was turned off does, so turning it on again inside the same window does not
                // reopen the run.
                if (timer)
                    handled_[id] = active_.anchor;
            }
            handedOver_ = false;
        } else {
            // After a manual start the window is still reported and still runs to its end, but
            // without activeId and target, so the timer no longer claims the run.
            if (!handedOver_) {
                d.activeId = activeId_;
                d.target = timer->target;
            }
            d.window = active_;
            first_ = false;
            fresh_.clear();
            return d;
        }
    }

    if (const std::optional<QString> problem = ClockProblem(input)) {
        if (*problem != clockProblem_)
            d.lines << QStringLiteral("timers wait for the clock: %1").arg(*problem);
        clockProblem_ = *problem;
        // Returns before first_, fresh_ and savedActiveId_ are cleared, so the missed windows and
        // the saved run are still looked at once the clock is accepted.
        return d;
    }
    if (!clockProblem_.isEmpty())
        d.lines << QStringLiteral("timers: the clock is believed now (%1)").arg(Iso(now));
    clockProblem_.clear();
    if (input.clockSynchronised && notBefore_.isValid() && now < notBefore_) {
        d.lines << QStringLiteral("timers: the clock is synchronised and reads %1, before %2, the newest time known: "
                                  "that time was written by a clock that ran ahead; the timers go by this one")
                       .arg(Iso(now), Iso(notBefore_.toTimeZone(now.timeZone())));
        notBefore_ = now;
    }

    // Windows that passed whole while the service was down: missed.
    if (first_ && savedAt_.isValid()) {
        // Walks a copy, because Forget erases from timers_ inside the loop.
        for (const TimerEntry& timer : std::vector<TimerEntry>(timers_)) {
            if (!timer.on)
                continue;
            const std::int64_t leadMs = timer.readyBy && input.lead ? input.lead(timer).ms : 0;
            // Looks back eight days at most, however long the service was down. Saved on Monday at
            // 20:00 and started on Wednesday at 08:00, a daily timer at 06:00 for 1h gets a line
            // for Tuesday and one for Wednesday, and handled_ ends with Wednesday's anchor.
            for (QDate day = std::max(savedAt_.date(), now.date().addDays(-7)).addDays(-1); day <= now.date();
                 day = day.addDays(1)) {
                if (!RunsOn(timer, day))
                    continue;
                const TimerWindow w = WindowOn(timer, day, leadMs, now.timeZone());
                // A window that opened before the last save is not counted as missed, and one that
                // is still open is left to the loop below.
                if (w.start > savedAt_ && w.end <= now && handled_[timer.id] != w.anchor) {
                    d.lines << QStringLiteral("timer %1 missed its run %2–%3: the service was not running")
                                   .arg(timer.id)
                                   .arg(Clock(w.start), Clock(w.end));
                    handled_[timer.id] = w.anchor;
                    d.changed = true;
                    if (timer.date) {
                        d.lines << QStringLiteral("timer %1's date has passed: removed").arg(timer.id);
                        Forget(timer.id);
                    }
                }
            }
        }
    }

    for (const TimerEntry& timer : std::vector<TimerEntry>(timers_)) {
        const std::optional<TimerWindow> w = Next(timer, now, input.lead);
        if (!w || now < w->start || now >= w->end)
            continue;
        // The anchor must match as well as the id: a run saved yesterday does not make today's
        // window of the same timer a resumed one.
        const bool resumed = savedActiveId_ && *savedActiveId_ == timer.id && savedActiveAnchor_ == w->anchor;
        if (resumed) {
            d.lines << QStringLiteral("timer %1 resumes its run after a restart (%2–%3)")
                           .arg(timer.id)
                           .arg(Clock(w->start), Clock(w->end));
        } else if (now.msecsTo(w->start) < -SeenOpeningMs) {
            // Its opening not seen: added (or switched on) inside its
            // window, or the service was down at its start. The rest of
            // it runs, with enough of it left.
            const bool fresh = fresh_.count(timer.id) > 0;
            // Too little is left to be worth a start, so the window is marked handled and passed
            // over; otherwise later calls would find it open again. The loop then goes on to the
            // other timers.
            if (now.msecsTo(w->end) < LateStartMinMs) {
                d.lines << (fresh ? QStringLiteral("timer %1 is inside its window %2–%3 with less than %4 of it "
                                                   "left: it waits for its next start")
                                  : QStringLiteral("timer %1 missed its start at %2: the service was not running, "
                                                   "and its window ends at %3, in less than %4"))
                               .arg(timer.id)
                               .arg(Clock(w->start), Clock(w->end), FormatDuration(LateStartMinMs));
                handled_[timer.id] = w->anchor;
                d.changed = true;
                if (timer.date) {
                    d.lines << QStringLiteral("timer %1's date has passed: removed").arg(timer.id);
                    Forget(timer.id);
                }
                continue;
            }
            d.lines << (fresh ? QStringLiteral("timer %1 is inside its window %2–%3: its run begins now")
                              : QStringLiteral("timer %1 starts late: its window opened at %2 while the service was "
                                               "not running; it ends at %3"))
                           .arg(timer.id)
                           .arg(Clock(w->start), Clock(w->end));
        }
        // From here the window is a fixed copy in active_, and later calls take the branch at the
        // top of Update until it ends. The loop stops at this timer, since only one run can be
        // open.
        activeId_ = timer.id;
        active_ = *w;
        handedOver_ = false;
        d.activeId = timer.id;
        d.target = timer.target;
        d.window = *w;
        d.began = true;
        d.changed = true;
        break;
    }
    // The saved run has one chance to resume, in the first pass that gets this far; after that an
    // opening is treated as a new one.
    savedActiveId_.reset();
    first_ = false;
    fresh_.clear();
    return d;
}

void Timers::Manual(bool started)
{
    if (!activeId_)
        return;
    if (started) {
        // The run stays open to its end, so the same window cannot open a second time and take the
        // heater back from the user.
        handedOver_ = true;
        return;
    }
    // A STOP ends the run: the timer waits for its next window.
    const int id = *activeId_;
    // Without this the next Update would find the window still open and start the timer again. As
    // the run is closed here, that Update does not report it as ended.
    handled_[id] = active_.anchor;
    activeId_.reset();
    handedOver_ = false;
    if (const TimerEntry* timer = Find(id); timer && timer->date)
        Forget(id);
}

// Writes the same keys that TimerFromObject reads; next_start and next_end are extra and ignored
// there. A missing target is written as null, which is read back as no target.
QJsonObject TimerObject(const TimerEntry& t, const std::optional<TimerWindow>& next)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), t.id);
    o.insert(QStringLiteral("on"), t.on);
    if (t.date)
        o.insert(QStringLiteral("date"), t.date->toString(Qt::ISODate));
    else
        o.insert(QStringLiteral("days"), TimerDaysText(t.days));
    const QString time = t.time.toString(QStringLiteral("HH:mm"));
    if (t.readyBy) {
        o.insert(QStringLiteral("ready_by"), time);
        o.insert(QStringLiteral("keep"), FormatDuration(t.keepMs));
    } else {
        o.insert(QStringLiteral("at"), time);
        o.insert(QStringLiteral("for"), FormatDuration(t.durationMs));
    }
    o.insert(QStringLiteral("target"), t.target ? QJsonValue(*t.target) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("next_start"), next ? QJsonValue(Iso(next->start)) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("next_end"), next ? QJsonValue(Iso(next->end)) : QJsonValue(QJsonValue::Null));
    return o;
}

// Checks the form of one entry; limits such as the longest duration are Add's. A value that is not
// a string reads as empty text and fails in its parser.
std::optional<TimerEntry> TimerFromObject(const QJsonObject& o, QString* why)
{
    const auto fail = [&](const QString& reason) -> std::optional<TimerEntry> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const auto text = [&](const char* key) { return o.value(QLatin1String(key)).toString(); };
    const auto has = [&](const char* key) { return o.contains(QLatin1String(key)); };
    TimerEntry t;
    QString reason;
    // Equal means both or neither, and either is refused; the test for at and ready_by works the
    // same way.
    if (has("days") == has("date"))
        return fail(QStringLiteral("a timer takes either days or a date"));
    if (has("days")) {
        const std::optional<std::uint8_t> days = ParseTimerDays(text("days"), &reason);
        if (!days)
            return fail(reason);
        t.days = *days;
    } else {
        const QDate date = QDate::fromString(text("date"), Qt::ISODate);
        if (!date.isValid())
            return fail(QStringLiteral("the date '%1' is not YYYY-MM-DD").arg(text("date")));
        t.date = date;
    }
    if (has("at") == has("ready_by"))
        return fail(QStringLiteral("a timer takes either at (with for) or ready_by"));
    t.readyBy = has("ready_by");
    const std::optional<QTime> time = ParseClockTime(text(t.readyBy ? "ready_by" : "at"), &reason);
    if (!time)
        return fail(reason);
    t.time = *time;
    if (!t.readyBy) {
        if (!has("for"))
            return fail(QStringLiteral("a timer with at takes for, its duration"));
        const std::optional<std::int64_t> ms = ParseDuration(text("for"), &reason);
        if (!ms)
            return fail(QStringLiteral("for: ") + reason);
        t.durationMs = *ms;
        if (has("keep"))
            return fail(QStringLiteral("keep is for a ready-by timer"));
    } else {
        if (has("for"))
            return fail(QStringLiteral("for is for a timer with at; a ready-by timer takes keep"));
        if (has("keep")) {
            const std::optional<std::int64_t> ms = ParseDuration(text("keep"), &reason);
            if (!ms)
                return fail(QStringLiteral("keep: ") + reason);
            t.keepMs = *ms;
        }
    }
    const QJsonValue target = o.value(QStringLiteral("target"));
    if (target.isDouble() && std::isfinite(target.toDouble()))
        t.target = target.toDouble();
    else if (!target.isUndefined() && !target.isNull())
        return fail(QStringLiteral("the target must be a number of degrees"));
    const QJsonValue on = o.value(QStringLiteral("on"));
    if (on.isBool())
        t.on = on.toBool();
    // A missing id becomes 0. That is fine for a new timer, which Add numbers, while Load refuses
    // it.
    t.id = o.value(QStringLiteral("id")).toInt(0);
    return t;
}

// The next window is left out because it is worked out anew from the clock, and handled anchors
// are written only for timers that still exist.
QByteArray Timers::Json(const QDateTime& now) const
{
    QJsonArray list;
    for (const TimerEntry& t : timers_) {
        QJsonObject o = TimerObject(t, std::nullopt);
        o.remove(QStringLiteral("next_start"));
        o.remove(QStringLiteral("next_end"));
        list.append(o);
    }
    QJsonObject handled;
    for (const auto& [id, anchor] : handled_)
        if (Find(id))
            handled.insert(QString::number(id), Iso(anchor));
    QJsonObject root;
    root.insert(QStringLiteral("timers"), list);
    root.insert(QStringLiteral("handled"), handled);
    if (activeId_)
        root.insert(QStringLiteral("active"),
                    QJsonObject{{QStringLiteral("id"), *activeId_}, {QStringLiteral("anchor"), Iso(active_.anchor)}});
    // The later of now and the last saved time is written, as Load takes it for the newest time
    // known. Without a valid clock the old time is kept: now 10:00 with 12:00 saved writes 12:00.
    QDateTime newest = now;
    if (!newest.isValid() || (savedAt_.isValid() && savedAt_ > newest))
        newest = savedAt_;
    if (newest.isValid())
        root.insert(QStringLiteral("saved_at"), Iso(newest));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool Timers::Save(const QString& path, const QDateTime& now, QString* why) const
{
    return WriteFileAtomically(path, Json(now), why);
}

// Returns a message for the log, empty when the file was read without trouble. A refused file
// changes no member, because the entries are gathered in a local list first.
QString Timers::Load(const QString& path)
{
    const QString what = QStringLiteral("the timers");
    const QString fresh = QStringLiteral("there are no timers");
    const StateObject read = ReadStateObject(path, what, fresh);
    if (!read.object)
        return read.message;
    const QJsonObject& root = *read.object;
    std::vector<TimerEntry> loaded;
    for (const QJsonValue& value : root.value(QStringLiteral("timers")).toArray()) {
        QString why;
        const std::optional<TimerEntry> t = TimerFromObject(value.toObject(), &why);
        // One bad entry sets the whole file aside. When the entry itself parsed, why is empty and
        // the fault is its id, which must be 1 to 999.
        if (!t || t->id < 1 || t->id > 999)
            return SetAside(path, what, why.isEmpty() ? QStringLiteral("a timer has no id") : why, fresh);
        loaded.push_back(*t);
    }
    timers_ = loaded;
    const QJsonObject handled = root.value(QStringLiteral("handled")).toObject();
    for (auto it = handled.begin(); it != handled.end(); ++it)
        handled_[it.key().toInt()] = QDateTime::fromString(it.value().toString(), Qt::ISODate);
    const QJsonObject active = root.value(QStringLiteral("active")).toObject();
    // The run is only remembered here, not opened: Update opens it if the timer's current window
    // has the same anchor.
    if (!active.isEmpty()) {
        savedActiveId_ = active.value(QStringLiteral("id")).toInt();
        savedActiveAnchor_ = QDateTime::fromString(active.value(QStringLiteral("anchor")).toString(), Qt::ISODate);
    }
    savedAt_ = QDateTime::fromString(root.value(QStringLiteral("saved_at")).toString(), Qt::ISODate);
    // The saved time can only raise notBefore_, so an older file does not undo a later bound that
    // was set before.
    if (savedAt_.isValid() && (!notBefore_.isValid() || savedAt_ > notBefore_))
        notBefore_ = savedAt_;
    return QString();
}
