// The owner's timers: up to 16, each on or off, on some weekdays or on one
// date (run once, then removed), either "at HH:MM for DURATION" or "ready
// by HH:MM" (started early enough for the cabin to be warm by then, kept
// warm for a keep time after), with a target of its own or the
// thermostat's. Timers whose windows overlap are refused.
//
// Pure logic, no timers and no clock of its own: the caller gives the local
// wall-clock time (a QDateTime in the system's time zone, or any zone a
// test chooses), whether that clock can be believed, and the lead of each
// ready-by timer; the answer says which timer's run is open now. A run
// begins at its window's start and ends at its end; a manual STOP during
// it ends it early (the timer waits for its next day). Which windows were
// handled is kept in the state folder (timers.json), so that a restart
// inside a window resumes its run, and a window that passed while the
// service was down is reported as missed.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QTimeZone>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

constexpr int MaxTimers = 16;
// A ready-by timer's window is counted this far before its departure when
// windows are checked for overlap: the longest lead it may take.
constexpr std::int64_t MaxLeadMs = 120 * 60 * 1000;
constexpr std::int64_t DefaultKeepMs = 15 * 60 * 1000;
// A window found open after the service was down is started late only when
// it stays open at least this long; else it is reported as missed.
constexpr std::int64_t LateStartMinMs = 10 * 60 * 1000;

struct TimerEntry {
    int id = 0;
    bool on = true;
    // Weekdays as bits: 1 << (Qt's dayOfWeek() - 1), Monday bit 0. Empty
    // with a date.
    std::uint8_t days = 0;
    std::optional<QDate> date;
    bool readyBy = false;            // false: at + duration; true: ready by + keep
    QTime time;                      // the start (at) or the departure (ready by)
    std::int64_t durationMs = 0;     // at
    std::int64_t keepMs = DefaultKeepMs; // ready by
    std::optional<double> target;    // none: the thermostat's
};

// "mon-fri", "sat,sun", "daily", "mon,wed" into days; nullopt with why.
std::optional<std::uint8_t> ParseTimerDays(const QString& text, QString* why = nullptr);
// Back to text: "daily", "mon-fri", "sat,sun", "mon,wed,fri".
QString TimerDaysText(std::uint8_t days);
// "HH:MM" into a time; nullopt with why.
std::optional<QTime> ParseClockTime(const QString& text, QString* why = nullptr);

// One occurrence of a timer: the run from start to end (wall clock, in the
// caller's zone), and for ready by the departure.
struct TimerWindow {
    QDateTime anchor;    // the timer's own time on its day (at, or the departure)
    QDateTime start;
    QDateTime end;
    QDateTime departure; // ready by; invalid for at
};

// What a ready-by timer's lead is and why, from automation/ReadyBy.h.
struct TimerLead {
    std::int64_t ms = 0;
    QString why; // "42 min to gain 13 °C, learnt from 9 runs"
};
using LeadFor = std::function<TimerLead(const TimerEntry&)>;

// The window of timer on the day its start or departure falls on.
TimerWindow WindowOn(const TimerEntry& timer, const QDate& day, std::int64_t leadMs, const QTimeZone& zone);

struct TimersInput {
    QDateTime now;           // local wall clock, in the zone windows are made in
    bool clockTrusted = true;// the caller's own check (synchronised clock)
    QString clockWhy;        // why it is not trusted
    // The kernel says the clock is synchronised: it is believed even before
    // the newest time known (that was written by a clock that ran ahead).
    bool clockSynchronised = false;
    LeadFor lead;            // the lead of a ready-by timer; none: no lead
};

// What the timers ask for now.
struct TimersDecision {
    // The run that is open now, if any: the timer, its window and target.
    std::optional<int> activeId;
    std::optional<double> target; // the active timer's own target
    TimerWindow window;
    // What the log is to be told (a run resumed, started late, missed, a
    // one-date timer removed, the clock not believed).
    QStringList lines;
    bool began = false; // the run began at this update
    bool ended = false; // a run ended at this update (its end, or removed)
    int endedId = 0;
    bool changed = false; // the list or what was handled changed: save
};

class Timers {
public:
    Timers() = default;

    // The earliest believable wall clock (the build's date, the newest
    // time the state folder holds): a clock before it is not used, unless
    // it is synchronised.
    void SetNotBefore(const QDateTime& at)
    {
        if (at.isValid() && (!notBefore_.isValid() || at > notBefore_))
            notBefore_ = at;
    }
    const QDateTime& NotBefore() const { return notBefore_; }

    // Adds a timer (its id is given here: the lowest free); the id, or
    // nullopt with why (too many, no days or date, overlap, a bad value).
    std::optional<int> Add(TimerEntry timer, const QTimeZone& zone, QString* why = nullptr);
    bool Remove(int id, QString* why = nullptr);
    bool SetOn(int id, bool on, QString* why = nullptr);
    const std::vector<TimerEntry>& List() const { return timers_; }
    const TimerEntry* Find(int id) const;

    // One step, at every poll tick.
    TimersDecision Update(const TimersInput& input);
    // A manual STOP (the run that is open ends; the timer waits for its
    // next window) or START (the run, if one is open, is the owner's now:
    // its end stops nothing).
    void Manual(bool started);
    // The run that is open, whether the owner took it over.
    bool HandedOver() const { return handedOver_; }

    // The next window of a timer not yet handled, from now (the open one
    // included); nullopt for one that is off or has none.
    std::optional<TimerWindow> Next(const TimerEntry& timer, const QDateTime& now, const LeadFor& lead) const;
    // Whether the clock can be used; else why not.
    std::optional<QString> ClockProblem(const TimersInput& input) const;

    // timers.json: the timers, the windows handled, the run that was open.
    QByteArray Json(const QDateTime& now) const;
    // Reads them back; the lines for the log (a damaged file set aside).
    QString Load(const QString& path);
    bool Save(const QString& path, const QDateTime& now, QString* why = nullptr) const;

private:
    std::optional<QString> Overlap(const TimerEntry& timer, const QTimeZone& zone) const;
    void Forget(int id);

    std::vector<TimerEntry> timers_;
    // By id: the start of the last window handled (run, ended, missed).
    std::map<int, QDateTime> handled_;
    // The run that is open: the timer and its window.
    std::optional<int> activeId_;
    TimerWindow active_;
    bool handedOver_ = false;
    // The run that was open when the state was saved (a restart resumes it).
    std::optional<int> savedActiveId_;
    QDateTime savedActiveAnchor_;
    QDateTime savedAt_;
    QDateTime notBefore_;
    QString clockProblem_; // the last one told
    bool first_ = true;
    // Added or switched on since the last Update: a window already open is
    // not one the service missed.
    std::set<int> fresh_;
};

inline const QString TimersFileName = QStringLiteral("timers.json");

// The timer as an object for the front ends: id, on, days or date, at and
// for or ready_by and keep, target, and next_start (ISO 8601 with its
// offset, null when none).
QJsonObject TimerObject(const TimerEntry& timer, const std::optional<TimerWindow>& next);
// A timer from a request's object ({"days": "mon-fri", "at": "08:00",
// "for": "45min", "target": 21}); nullopt with why.
std::optional<TimerEntry> TimerFromObject(const QJsonObject& object, QString* why = nullptr);
