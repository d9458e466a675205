// The timers (automation/Timers.h), the lead of a ready-by timer
// (automation/ReadyBy.h) and the check before an automatic start
// (automation/StartCheck.h), with the wall clock passed in: tables of
// cases over a fixed time zone, no clock of the machine's.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <optional>

#include "automation/Automation.h"
#include "automation/BatteryGuard.h"
#include "automation/Frost.h"
#include "automation/ReadyBy.h"
#include "automation/Interlock.h"
#include "automation/StartCheck.h"
#include "automation/Timers.h"

// addColumn and QFETCH carry each cell through Qt's metatype system as a typed value, so the
// optional types used as columns below are declared to it here, at global scope and ahead of their
// first use.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

// The dates in these tables fall in winter time, so local times here are one hour ahead of UTC;
// nextStart relies on that when it appends "+01:00". A case dated in summer would need another
// offset there.
const QTimeZone Zone(QByteArrayLiteral("Europe/Berlin"));

// 2027-01-04 is a Monday.
QDateTime At(const char* when)
{
    // The text is cut by position: "2027-01-04T07:50" gives the date from its first ten characters
    // and "07:50" from the eleventh on, the T being skipped. Seconds do not fit the HH:mm pattern,
    // and text of another shape gives an invalid time rather than an error.
    return QDateTime(QDate::fromString(QString::fromLatin1(when).left(10), Qt::ISODate),
                     QTime::fromString(QString::fromLatin1(when).mid(11), QStringLiteral("HH:mm")), Zone);
}

// Builds a timer through TimerFromObject, the same parser a JSON request would meet, so the tables
// can be written as JSON. A QVERIFY cannot be used here, since it returns without a value on
// failure; an entry that does not parse therefore ends the whole program with the parser's reason.
TimerEntry TimerFrom(const QJsonObject& o)
{
    QString why;
    const std::optional<TimerEntry> t = TimerFromObject(o, &why);
    if (!t)
        qFatal("%s", qPrintable(why));
    return *t;
}

// Stands in for the learnt lead of a ready-by timer, so that expected starts can be worked out by
// hand: 40 minutes gives 2,400,000 ms for whichever timer asks. The minutes are captured by value
// because the function returned outlives this call.
LeadFor FixedLead(int minutes)
{
    return [minutes](const TimerEntry&) { return TimerLead{minutes * 60 * 1000LL, QStringLiteral("fixed")}; };
}

// Steps a set of timers minute by minute and says which timer's run was
// open at each of the times asked.
std::optional<int> ActiveAt(Timers& timers, const QDateTime& from, const QDateTime& at, const LeadFor& lead = {})
{
    std::optional<int> active;
    // Both ends are stepped, so 07:58 to 08:05 makes eight updates. Stepping matters because
    // Timers keeps state from one Update to the next: a run opens, goes on and ends along the way
    // as it would in service. The set is passed by reference, so a second call carries on from
    // where the first one left it.
    for (QDateTime t = from; t <= at; t = t.addSecs(60)) {
        TimersInput in;
        in.now = t;
        in.lead = lead;
        // Each step overwrites the last, so the answer is the state at the final minute only. The
        // lines and the ended flag of the decisions are dropped here; tests that need those call
        // Update themselves.
        active = timers.Update(in).activeId;
    }
    return active;
}

// The heater answering in mode, with a good battery and the
// cabin at celsius.
HeaterState Answering(std::uint8_t mode, std::uint8_t celsius)
{
    HeaterState state;
    state.connected = true;
    // Of the modes used in these tests, the start check accepts 0 as stopped and refuses 2 as "not
    // stopped". Tests change this field afterwards to play a heater that stops or starts.
    state.mode = mode;
    state.voltage = 148;
    state.temperature = celsius;
    return state;
}

} // namespace

// QtTest runs each private slot as a test; a slot named with _data fills the table for the slot of
// the same name, which then runs once per row. The class has no fields, and each test builds its
// own objects, so rows and tests do not depend on their order.
class AutomationTimersTest : public QObject {
    Q_OBJECT
private slots:
    void days_data()
    {
        QTest::addColumn<QString>("text");
        // One bit a day, Monday lowest and Sunday highest: mon-fri is 0x01 to 0x10 added up, 0x1f,
        // and sat,sun is 0x20 | 0x40 = 0x60. The column is an int so that -1 can stand for text
        // that does not parse, a value no eight-bit mask can take.
        QTest::addColumn<int>("bits");
        QTest::newRow("daily") << "daily" << 0x7f;
        QTest::newRow("mon-fri") << "mon-fri" << 0x1f;
        QTest::newRow("sat,sun") << "sat,sun" << 0x60;
        // A range may run past the end of the week: Friday, Saturday and Sunday are the bits 0x10,
        // 0x20 and 0x40, then it goes on at Monday, 0x01.
        QTest::newRow("fri-mon wraps") << "fri-mon" << (0x10 | 0x20 | 0x40 | 0x01);
        QTest::newRow("mon,wed") << "mon,wed" << 0x05;
        QTest::newRow("bad") << "someday" << -1;
    }
    void days()
    {
        QFETCH(QString, text);
        QFETCH(int, bits);
        const std::optional<std::uint8_t> days = ParseTimerDays(text);
        QCOMPARE(days ? int(*days) : -1, bits);
        // The round trip compares masks, not texts, so TimerDaysText is free to write the days in
        // another form than the one given, as long as parsing it again yields the same days.
        if (days)
            QCOMPARE(ParseTimerDays(TimerDaysText(*days)).value(), *days);
    }

    // The next start from a time, as the list shows it.
    void nextStart_data()
    {
        QTest::addColumn<QJsonObject>("timer");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        // Covers the plain form of a timer, a start time and a length. The rows for a single date
        // and for ready_by write out their own object, as they use other keys.
        const auto o = [](const char* days, const char* at, const char* dur) {
            return QJsonObject{{"days", days}, {"at", at}, {"for", dur}};
        };
        QTest::newRow("later today") << o("daily", "08:00", "45min") << "2027-01-04T07:00" << "2027-01-04T08:00"
                                     << "2027-01-04T08:45";
        QTest::newRow("tomorrow") << o("daily", "08:00", "45min") << "2027-01-04T09:00" << "2027-01-05T08:00"
                                  << "2027-01-05T08:45";
        // A window that has begun but not ended still counts as the next one, so at 08:10 the
        // start given lies ten minutes in the past.
        QTest::newRow("open now") << o("daily", "08:00", "45min") << "2027-01-04T08:10" << "2027-01-04T08:00"
                                  << "2027-01-04T08:45";
        QTest::newRow("weekend from monday") << o("sat,sun", "09:00", "1h") << "2027-01-04T07:00"
                                             << "2027-01-09T09:00" << "2027-01-09T10:00";
        // 2027-01-09 is a Saturday, so a mon-fri timer skips the weekend and lands on Monday the
        // 11th.
        QTest::newRow("weekdays from saturday") << o("mon-fri", "06:30", "30min") << "2027-01-09T07:00"
                                                << "2027-01-11T06:30" << "2027-01-11T07:00";
        // The day names when the window begins, not when it ends. At 00:15 on Monday the window of
        // Sunday 23:30 to 00:30 is still open, so the search has to look back to the day before
        // and not only forward from today.
        QTest::newRow("across midnight, open after it")
            << o("sun", "23:30", "1h") << "2027-01-04T00:15" << "2027-01-03T23:30" << "2027-01-04T00:30";
        QTest::newRow("across midnight, next") << o("mon", "23:30", "1h") << "2027-01-04T12:00" << "2027-01-04T23:30"
                                               << "2027-01-05T00:30";
        QTest::newRow("one date") << QJsonObject{{"date", "2027-01-06"}, {"at", "07:00"}, {"for", "20min"}}
                                  << "2027-01-04T12:00" << "2027-01-06T07:00" << "2027-01-06T07:20";
        // 07:30 less the 40 minutes of lead gives a start at 06:50. Without a keep the run goes on
        // for 15 minutes past the ready time, hence the end at 07:45.
        QTest::newRow("ready by, lead 40 min") << QJsonObject{{"days", "mon-fri"}, {"ready_by", "07:30"}}
                                               << "2027-01-04T05:00" << "2027-01-04T06:50" << "2027-01-04T07:45";
        // For ready_by the day belongs to the ready time, not to the start: Tuesday 00:20 less 40
        // minutes is Monday 23:40, and the keep of 10 minutes ends it at 00:30. A search over
        // start days alone would look for it a day late.
        QTest::newRow("ready by after midnight, start before it")
            << QJsonObject{{"days", "tue"}, {"ready_by", "00:20"}, {"keep", "10min"}} << "2027-01-04T20:00"
            << "2027-01-04T23:40" << "2027-01-05T00:30";
    }
    void nextStart()
    {
        QFETCH(QJsonObject, timer);
        QFETCH(QString, now);
        QFETCH(QString, start);
        QFETCH(QString, end);
        Timers timers;
        QString why;
        QVERIFY2(timers.Add(TimerFrom(timer), Zone, &why), qPrintable(why));
        // The lead is handed to every row but moves only the ready_by ones; the rows with a fixed
        // start expect exactly the time they were given.
        const std::optional<TimerWindow> w =
            timers.Next(timers.List().front(), At(now.toLatin1()), FixedLead(40));
        QVERIFY(w);
        QCOMPARE(w->start, At(start.toLatin1()));
        QCOMPARE(w->end, At(end.toLatin1()));
        // The JSON shows the start with seconds and the zone's offset, for instance
        // 2027-01-04T08:00:00+01:00, so a client in another zone reads the same moment.
        QCOMPARE(TimerObject(timers.List().front(), w).value("next_start").toString(),
                 At(start.toLatin1()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+01:00"));
    }

    void overlapRefused_data()
    {
        QTest::addColumn<QJsonObject>("first");
        QTest::addColumn<QJsonObject>("second");
        QTest::addColumn<bool>("refused");
        QTest::newRow("same days, overlapping")
            << QJsonObject{{"days", "mon-fri"}, {"at", "07:00"}, {"for", "1h"}}
            << QJsonObject{{"days", "mon"}, {"at", "07:30"}, {"for", "1h"}} << true;
        // A window's end is not part of it: 07:00 to 08:00 and 08:00 to 09:00 touch but do not
        // overlap, so both are accepted.
        QTest::newRow("back to back") << QJsonObject{{"days", "daily"}, {"at", "07:00"}, {"for", "1h"}}
                                      << QJsonObject{{"days", "daily"}, {"at", "08:00"}, {"for", "1h"}} << false;
        QTest::newRow("other days") << QJsonObject{{"days", "mon-fri"}, {"at", "07:00"}, {"for", "1h"}}
                                    << QJsonObject{{"days", "sat,sun"}, {"at", "07:00"}, {"for", "1h"}} << false;
        // Sunday 23:00 plus two hours reaches Monday 01:00 and covers 00:30. Sunday is the last
        // day of the mask and Monday the first, so the comparison has to wrap round the week as
        // well as round midnight.
        QTest::newRow("across midnight into the next day")
            << QJsonObject{{"days", "sun"}, {"at", "23:00"}, {"for", "2h"}}
            << QJsonObject{{"days", "mon"}, {"at", "00:30"}, {"for", "30min"}} << true;
        // Add is given no lead, so it has to allow for the longest. The first timer ends at 06:00,
        // 90 minutes before 07:30; a lead of 40 minutes would start at 06:50 and miss it, yet the
        // pair is refused because a longer lead could reach back into it.
        QTest::newRow("ready by counts its longest lead")
            << QJsonObject{{"days", "mon-fri"}, {"at", "05:00"}, {"for", "1h"}}
            << QJsonObject{{"days", "mon-fri"}, {"ready_by", "07:30"}} << true;
        // 2027-01-06 is a Wednesday, so a single date is held against the weekly days of the
        // others; the next row moves it to Thursday the 7th, where nothing is in its way.
        QTest::newRow("a date on a timer's day") << QJsonObject{{"days", "wed"}, {"at", "07:00"}, {"for", "1h"}}
                                                 << QJsonObject{{"date", "2027-01-06"}, {"at", "07:15"}, {"for", "10min"}}
                                                 << true;
        QTest::newRow("a date on another day") << QJsonObject{{"days", "wed"}, {"at", "07:00"}, {"for", "1h"}}
                                               << QJsonObject{{"date", "2027-01-07"}, {"at", "07:15"}, {"for", "10min"}}
                                               << false;
    }
    void overlapRefused()
    {
        QFETCH(QJsonObject, first);
        QFETCH(QJsonObject, second);
        QFETCH(bool, refused);
        Timers timers;
        // The first timer of an empty set gets id 1, which the refusal below has to name so that
        // the owner knows which timer is in the way. A refused Add returns no id and puts its
        // reason in why.
        QVERIFY(timers.Add(TimerFrom(first), Zone));
        QString why;
        const std::optional<int> id = timers.Add(TimerFrom(second), Zone, &why);
        QCOMPARE(!id.has_value(), refused);
        if (refused)
            QVERIFY2(why.startsWith(QStringLiteral("it overlaps timer 1 (")), qPrintable(why));
        else
            QCOMPARE(*id, 2);
    }

    void atMostSixteen()
    {
        Timers timers;
        // The timers start on the hour from 00:00 to 15:00 and last 30 minutes each, so none
        // overlaps another and the daily days cannot be what refuses one.
        for (int i = 0; i < MaxTimers; ++i)
            QVERIFY(timers.Add(TimerFrom({{"days", "daily"}, {"at", QStringLiteral("%1:00").arg(i, 2, 10, QLatin1Char('0'))},
                                     {"for", "30min"}}),
                               Zone));
        QString why;
        // 20:00 is free, so only the count can refuse this one, and the message has to say so.
        QVERIFY(!timers.Add(TimerFrom({{"days", "daily"}, {"at", "20:00"}, {"for", "30min"}}), Zone, &why));
        QVERIFY(why.contains(QStringLiteral("16 timers")));
        QVERIFY(timers.Remove(3));
        // The id freed by Remove is given out again: the new timer becomes 3, not 17. An id kept
        // elsewhere may thus come to mean another timer after a removal.
        QCOMPARE(timers.Add(TimerFrom({{"days", "daily"}, {"at", "20:00"}, {"for", "30min"}}), Zone).value(), 3);
    }

    // A run opens at its start and ends at its end, across midnight too.
    void runs_data()
    {
        QTest::addColumn<QJsonObject>("timer");
        QTest::addColumn<QString>("at");
        QTest::addColumn<std::optional<int>>("active");
        // Opens on Monday at 23:50 and ends on Tuesday at 00:10. The rows below pin both edges:
        // active in the minute of the start, no longer active in the minute of the end.
        const QJsonObject late{{"days", "mon"}, {"at", "23:50"}, {"for", "20min"}};
        QTest::newRow("before") << late << "2027-01-04T23:49" << std::optional<int>();
        QTest::newRow("at its start") << late << "2027-01-04T23:50" << std::optional<int>(1);
        QTest::newRow("after midnight") << late << "2027-01-05T00:05" << std::optional<int>(1);
        QTest::newRow("at its end") << late << "2027-01-05T00:10" << std::optional<int>();
        // With the lead of 40 minutes this run opens at 06:20 and, kept for 15 minutes after
        // 07:00, ends at 07:15; the rows take the minute before each edge and the edge itself.
        const QJsonObject ready{{"days", "mon"}, {"ready_by", "07:00"}, {"keep", "15min"}};
        QTest::newRow("ready by: before its lead") << ready << "2027-01-04T06:19" << std::optional<int>();
        QTest::newRow("ready by: its lead") << ready << "2027-01-04T06:20" << std::optional<int>(1);
        QTest::newRow("ready by: keep") << ready << "2027-01-04T07:14" << std::optional<int>(1);
        QTest::newRow("ready by: after keep") << ready << "2027-01-04T07:15" << std::optional<int>();
        // The time asked lies inside the window, so only the on flag keeps the run from opening.
        QTest::newRow("off") << QJsonObject{{"days", "mon"}, {"at", "23:50"}, {"for", "20min"}, {"on", false}}
                             << "2027-01-04T23:55" << std::optional<int>();
    }
    void runs()
    {
        QFETCH(QJsonObject, timer);
        QFETCH(QString, at);
        QFETCH(std::optional<int>, active);
        Timers timers;
        QVERIFY(timers.Add(TimerFrom(timer), Zone));
        // Stepping begins at 06:00, before any of the windows opens, so each run is opened at its
        // own start and not as one found already under way. The row ending at 00:10 the next day
        // takes 1091 updates.
        QCOMPARE(ActiveAt(timers, At("2027-01-04T06:00"), At(at.toLatin1()), FixedLead(40)), active);
    }

    void oneDateRemovedAfterItsRun()
    {
        Timers timers;
        QVERIFY(timers.Add(TimerFrom({{"date", "2027-01-04"}, {"at", "08:00"}, {"for", "10min"}}), Zone));
        // During its run the timer has to stay in the list, since it still has an end to report;
        // it may go only with the update that ends it.
        QCOMPARE(ActiveAt(timers, At("2027-01-04T07:58"), At("2027-01-04T08:05")), std::optional<int>(1));
        QCOMPARE(timers.List().size(), std::size_t(1));
        TimersInput in;
        in.now = At("2027-01-04T08:10");
        // The window is 08:00 to 08:10, and this update falls exactly on its end. The end, the
        // removal and the line about it all come in this one decision, so a caller that drops it
        // learns of none of them later.
        const TimersDecision d = timers.Update(in);
        QVERIFY(d.ended);
        QVERIFY(!d.activeId);
        QVERIFY(timers.List().empty());
        QVERIFY(d.lines.join(u'\n').contains(QStringLiteral("removed")));
    }

    void manualStopEndsTheRun()
    {
        Timers timers;
        QVERIFY(timers.Add(TimerFrom({{"days", "daily"}, {"at", "08:00"}, {"for", "1h"}}), Zone));
        QCOMPARE(ActiveAt(timers, At("2027-01-04T07:59"), At("2027-01-04T08:10")), std::optional<int>(1));
        // The owner's stop at 08:10 ends the run for good. The window lasts until 09:00, so
        // without a record of it the next minute's update would find the window open and start the
        // heater again.
        timers.Manual(false);
        QCOMPARE(ActiveAt(timers, At("2027-01-04T08:11"), At("2027-01-04T08:30")), std::optional<int>());
        // It waits for its next day.
        QCOMPARE(timers.Next(timers.List().front(), At("2027-01-04T08:30"), {})->start, At("2027-01-05T08:00"));
        // The stop applies to that one window only: the same timer opens again on the following
        // day.
        QCOMPARE(ActiveAt(timers, At("2027-01-05T07:59"), At("2027-01-05T08:01")), std::optional<int>(1));
    }

    void manualStartIsTheOwners()
    {
        Timers timers;
        QVERIFY(timers.Add(TimerFrom({{"days", "daily"}, {"at", "08:00"}, {"for", "1h"}}), Zone));
        QCOMPARE(ActiveAt(timers, At("2027-01-04T07:59"), At("2027-01-04T08:10")), std::optional<int>(1));
        // A manual start during a timer's run passes the run to the owner. Timers then no longer
        // reports an active id but still follows the window to its end, which is why HandedOver
        // stays true in between.
        timers.Manual(true);
        QVERIFY(timers.HandedOver());
        // The run no longer holds a target of its own...
        QCOMPARE(ActiveAt(timers, At("2027-01-04T08:11"), At("2027-01-04T08:30")), std::optional<int>());
        // ...and its end is told as handed over, so nothing is stopped.
        TimersInput in;
        in.now = At("2027-01-04T09:00");
        // The flag is read before the Update that reports the end, and a caller needs the same
        // order: ended alone does not tell whether the heater is still the timer's to stop.
        QVERIFY(timers.HandedOver());
        const TimersDecision d = timers.Update(in);
        QVERIFY(d.ended);
    }

    // The clock: a wall clock before the newest time known is not used.
    void wrongClockAtBoot()
    {
        Timers timers;
        timers.SetNotBefore(At("2027-01-03T00:00"));
        QVERIFY(timers.Add(TimerFrom({{"days", "daily"}, {"at", "08:00"}, {"for", "1h"}}), Zone));
        TimersInput in;
        // 08:10 lies inside the daily window on any date, so nothing but the check of the clock
        // keeps this run from opening.
        in.now = At("1970-01-01T08:10");
        TimersDecision d = timers.Update(in);
        QVERIFY(!d.activeId);
        QVERIFY2(d.lines.join(u'\n').contains(QStringLiteral("timers wait for the clock: the wall clock reads 1970")),
                 qPrintable(d.lines.join(u'\n')));
        // The reason can also be asked for without taking a step, which the check before an
        // automatic start needs when it is given a clock problem.
        QVERIFY(timers.ClockProblem(in));
        // Not synchronised, as the caller says.
        in.now = At("2027-01-04T08:10");
        // This time lies after the not-before mark and would be accepted by itself; the caller's
        // word that the clock cannot be trusted is enough to hold the timers back.
        in.clockTrusted = false;
        in.clockWhy = QStringLiteral("the clock is not synchronised");
        QVERIFY(!timers.Update(in).activeId);
        in.clockTrusted = true;
        // The same minute now opens the run, so an update refused because of the clock must not
        // mark the window as seen or missed.
        QCOMPARE(timers.Update(in).activeId, std::optional<int>(1));
    }

    // A timer added or switched on inside its window runs the rest of it
    // (with enough left), said as such, not as a start the service missed.
    void addedInsideItsWindow_data()
    {
        QTest::addColumn<bool>("switchedOn");
        QTest::addColumn<QString>("at");
        QTest::addColumn<std::optional<int>>("active");
        QTest::addColumn<QString>("said");
        QTest::newRow("added") << false << "2027-01-04T08:20" << std::optional<int>(1) << "its run begins now";
        QTest::newRow("switched on") << true << "2027-01-04T08:20" << std::optional<int>(1) << "its run begins now";
        // At 08:55 five of the 60 minutes are left, too few to be worth a start, while the 40 left
        // at 08:20 in the rows above are enough.
        QTest::newRow("too little left") << false << "2027-01-04T08:55" << std::optional<int>()
                                         << "waits for its next start";
    }
    void addedInsideItsWindow()
    {
        QFETCH(bool, switchedOn);
        QFETCH(QString, at);
        QFETCH(std::optional<int>, active);
        QFETCH(QString, said);
        Timers timers;
        TimersInput in;
        in.now = At("2027-01-04T07:00");
        // An update at 07:00 with no timers yet gives the set a time it has already run at, so the
        // window that opened at 08:00 cannot be taken for one that passed while the service was
        // down.
        timers.Update(in);
        QVERIFY(timers.Add(TimerFrom({{"days", "daily"}, {"at", "08:00"}, {"for", "1h"}, {"on", !switchedOn}}), Zone));
        in.now = At(at.toLatin1());
        // The timer is first stepped while it is off, inside its window, and must stay idle. Only
        // then is it switched on, and the update below, at the very same time, has to open the
        // run; the earlier step must not have used the window up.
        if (switchedOn) {
            QVERIFY(!timers.Update(in).activeId);
            QVERIFY(timers.SetOn(1, true));
        }
        const TimersDecision d = timers.Update(in);
        QCOMPARE(d.activeId, active);
        const QString lines = d.lines.join(u'\n');
        // Both halves count: the line must give the expected words, and it must not speak of the
        // service as not running, which is the wording for starts missed during a restart.
        QVERIFY2(lines.contains(said) && !lines.contains(QStringLiteral("not running")), qPrintable(lines));
    }

    // A time kept in the state folder by a clock that ran ahead: a clock
    // before it waits, unless the kernel says it is synchronised.
    void clockThatRanAhead()
    {
        Timers timers;
        // The mark lies in March and the clock below reads January, about eight weeks earlier. By
        // the mark alone the timers would stand still until March.
        timers.SetNotBefore(At("2027-03-01T00:00"));
        QVERIFY(timers.Add(TimerFrom({{"days", "daily"}, {"at", "08:00"}, {"for", "1h"}}), Zone));
        TimersInput in;
        in.now = At("2027-01-04T08:10");
        QVERIFY(!timers.Update(in).activeId);
        in.clockSynchronised = true;
        const TimersDecision d = timers.Update(in);
        QCOMPARE(d.activeId, std::optional<int>(1));
        QVERIFY2(d.lines.join(u'\n').contains(QStringLiteral("written by a clock that ran ahead")),
                 qPrintable(d.lines.join(u'\n')));
        // Accepting the synchronised clock also moves the mark back to it. If the mark stayed in
        // March, the next reading without synchronisation would hold the timers back again.
        QCOMPARE(timers.NotBefore(), At("2027-01-04T08:10"));
    }

    // A restart: inside the window the run resumes; a window opened while
    // the service was down starts late with enough of it left, else it is
    // missed; one that passed whole is missed.
    void restart_data()
    {
        QTest::addColumn<QString>("savedAt");
        QTest::addColumn<bool>("wasRunning");
        QTest::addColumn<QString>("back");
        QTest::addColumn<std::optional<int>>("active");
        QTest::addColumn<QString>("said");
        // The window in these rows is 08:00 to 09:00. A run that was open when saved goes on at
        // 08:20; one that was not open starts late with 40 minutes left, is given up with 8
        // minutes left, and is only reported once the whole window has passed.
        QTest::newRow("resumes") << "2027-01-04T08:05" << true << "2027-01-04T08:20" << std::optional<int>(1)
                                 << "resumes its run after a restart";
        QTest::newRow("starts late") << "2027-01-04T07:00" << false << "2027-01-04T08:20" << std::optional<int>(1)
                                     << "starts late";
        QTest::newRow("too little left") << "2027-01-04T07:00" << false << "2027-01-04T08:52" << std::optional<int>()
                                         << "missed its start";
        QTest::newRow("passed whole") << "2027-01-04T07:00" << false << "2027-01-04T10:00" << std::optional<int>()
                                      << "missed its run";
    }
    void restart()
    {
        QFETCH(QString, savedAt);
        QFETCH(bool, wasRunning);
        QFETCH(QString, back);
        QFETCH(std::optional<int>, active);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(TimersFileName);
        {
            // The first set lives in a block of its own, so what the second one knows can come
            // from the saved file alone.
            Timers before;
            QVERIFY(before.Add(TimerFrom({{"days", "daily"}, {"at", "08:00"}, {"for", "1h"}}), Zone));
            // A run that was going is made by stepping through its start, not by writing a file by
            // hand, so Save meets the same state as in service.
            if (wasRunning)
                QCOMPARE(ActiveAt(before, At("2027-01-04T07:59"), At(savedAt.toLatin1())), std::optional<int>(1));
            QVERIFY(before.Save(path, At(savedAt.toLatin1())));
        }
        Timers after;
        // Load returns its problem as text, so an empty string means that the file was read.
        QCOMPARE(after.Load(path), QString());
        TimersInput in;
        in.now = At(back.toLatin1());
        const TimersDecision d = after.Update(in);
        QCOMPARE(d.activeId, active);
        // The mark checked next is the time of the save, not the later time of the update just
        // made: this input does not call its clock synchronised, and the mark is expected to stay
        // where the file put it.
        QVERIFY2(d.lines.join(u'\n').contains(said), qPrintable(d.lines.join(u'\n')));
        // The time saved is believed no more than the clock.
        QCOMPARE(after.NotBefore(), At(savedAt.toLatin1()));
    }

    // The lead: the default table without enough runs, the fit with them.
    void lead_data()
    {
        // The runs marked as learnt all lie on one line, which makes the fit exact. Warming from 5
        // °C to 20 is a gain of 15 °C, and 15 × 2 + 4 = 34 minutes; from 10 °C it is 10 × 2 + 4 =
        // 24, from 15 °C 14 and from 0 °C 44. The 1 °C between 20 and the target 21 is the band.
        QTest::addColumn<QList<QList<double>>>("runs"); // start, target, minutes
        QTest::addColumn<double>("now");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("why");
        // Expected minutes are written as the warm-up time plus the margin of 7 that each plan
        // adds, so 45 + 7 means that the table gives 45 minutes for a start at -5 °C.
        QTest::newRow("no runs, cold") << QList<QList<double>>{} << -5.0 << 45 + 7 << "from the default table";
        QTest::newRow("no runs, mild") << QList<QList<double>>{} << 12.0 << 20 + 7 << "from the default table";
        QTest::newRow("two runs are too few")
            << QList<QList<double>>{{5, 21, 30}, {10, 21, 20}} << 12.0 << 20 + 7 << "(2 runs learnt, 3 needed)";
        // 2 min a degree plus 4: from 8 °C to 20 (band) is 12 °C, 28 min.
        QTest::newRow("learnt") << QList<QList<double>>{{5, 21, 34}, {10, 21, 24}, {15, 21, 14}, {0, 21, 44}} << 8.0
                                << 28 + 7 << "35 min to gain 12 °C, learnt from 4 runs";
        // The fit is bounded: never below 10 min before the margin.
        QTest::newRow("bounded") << QList<QList<double>>{{5, 21, 34}, {10, 21, 24}, {15, 21, 14}} << 19.0 << 10 + 7
                                 << "learnt from 3 runs";
        // 0.5 and 200 minutes are dropped as no real warm-up, which leaves one run of the three
        // needed. Had they been counted, the fit would have been used and bent by them.
        QTest::newRow("runs outside 1..120 min are left out")
            << QList<QList<double>>{{5, 21, 0.5}, {10, 21, 200}, {15, 21, 14}} << 12.0 << 20 + 7
            << "from the default table";
    }
    void lead()
    {
        QFETCH(QList<QList<double>>, runs);
        QFETCH(double, now);
        QFETCH(int, minutes);
        QFETCH(QString, why);
        ReadyBy ready;
        for (const QList<double>& r : runs)
            ready.Record({r[0], r[1], r[2]});
        const LeadPlan plan = ready.Plan(now, 21.0);
        // The lead is exact to the millisecond: 28 + 7 minutes has to come out as 2,100,000.
        QCOMPARE(plan.ms, minutes * 60 * 1000LL);
        QVERIFY2(plan.why.contains(why), qPrintable(plan.why));
    }

    void warmUpWatched()
    {
        WarmUpWatch watch;
        // Watches a warm-up from 8 °C to 21 °C with a band of 1 °C, so the run counts as done at
        // 20 °C. Times are in milliseconds from the same clock as the readings fed in.
        watch.Started(0, 8.0, 21.0, 1.0);
        QVERIFY(!watch.Feed(60000, 9.0, true));
        // Exactly 20.0 °C is enough, the edge of the band included. The duration runs from Started
        // to this reading, 25 minutes, and not from the reading before it.
        const std::optional<WarmUp> run = watch.Feed(25 * 60000, 20.0, true);
        QVERIFY(run);
        QCOMPARE(run->minutes, 25.0);
        QCOMPARE(run->startC, 8.0);
        // Stopped before the band: nothing learnt.
        watch.Started(0, 8.0, 21.0, 1.0);
        QVERIFY(!watch.Feed(60000, 9.0, true));
        // The last argument tells whether the heater is still running. A run cut short would teach
        // a warm-up time that never was, so the watch gives nothing and stops watching.
        QVERIFY(!watch.Feed(120000, 10.0, false));
        QVERIFY(!watch.Watching());
    }

    // The one check before an automatic start, and its reasons.
    void startCheck_data()
    {
        QTest::addColumn<int>("mode"); // -1: no answer
        QTest::addColumn<double>("volts");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("clockWrong");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("reason");
        // The row where everything is in order. Each row below changes one input of it, so a
        // refusal can come only from the check that the row is about. An allowed start carries a
        // reason too.
        QTest::newRow("all clear") << 0 << 12.6 << false << false << true << "the heater answers";
        QTest::newRow("no answer") << -1 << 12.6 << false << false << false << "refused: the heater does not answer";
        QTest::newRow("running") << 2 << 12.6 << false << false << false << "not stopped";
        QTest::newRow("weak battery") << 0 << 11.5 << false << false << false << "below start_min";
        QTest::newRow("locked out") << 0 << 12.6 << true << false << false << "locked out";
        QTest::newRow("clock") << 0 << 12.6 << false << true << false << "the clock is not believed";
    }
    void startCheck()
    {
        QFETCH(int, mode);
        QFETCH(double, volts);
        QFETCH(bool, locked);
        QFETCH(bool, clockWrong);
        QFETCH(bool, allowed);
        QFETCH(QString, reason);
        BatteryGuard guard;
        // The guard gets the same mode as the check, so the two never disagree about whether the
        // heater answered.
        guard.Feed(0, volts, mode < 0 ? std::nullopt : std::optional<std::uint8_t>(mode));
        StartCheckInput in;
        in.origin = QStringLiteral("timer 1");
        in.heaterMode = mode < 0 ? std::nullopt : std::optional<std::uint8_t>(mode);
        // The check gets the guard by pointer, so the guard has to live until CheckAutomaticStart
        // returns.
        in.battery = &guard;
        if (locked)
            in.lockOut = QStringLiteral("the thermostat is locked out after failed starts");
        if (clockWrong)
            in.clockProblem = QStringLiteral("the clock is not synchronised");
        const StartCheck check = CheckAutomaticStart(in);
        QCOMPARE(check.allowed, allowed);
        QVERIFY2(check.reason.contains(reason), qPrintable(check.reason));
    }

    // Frost protection: its band, with the thermostat's timings, and its
    // reserve for the morning.
    void frostBand_data()
    {
        QTest::addColumn<double>("temperature");
        QTest::addColumn<bool>("starts");
        QTest::newRow("above below") << 5.5 << false;
        QTest::newRow("below below") << 4.9 << true;
    }
    void frostBand()
    {
        QFETCH(double, temperature);
        QFETCH(bool, starts);
        ThermostatConfig base;
        // No minimum run and no minimum pause, so that the temperature alone decides. The steps
        // below are one second apart, and a minimum run of any real length would hold back the
        // stop at 8.1 °C.
        base.minRunMs = 0;
        base.minPauseMs = 0;
        // Protection is on, starts below 5 °C and heats 3 °C above that, so the run should end
        // above 8 °C.
        const FrostSettings settings{true, 5.0, 3.0};
        // Frost protection has no control loop of its own: it is the ordinary thermostat with a
        // configuration and a target derived from these settings, so a change to Thermostat
        // reaches it too.
        Thermostat frost(FrostThermostatConfig(base, settings), ThermostatSettings{ThermostatMode::Heat, FrostTarget(settings)});
        ThermostatInput in;
        in.nowMs = 1000;
        in.heaterMode = 0;
        in.sample.celsius = temperature;
        // Measured at the very time of the update, so the sample cannot be taken for a stale one;
        // the later samples move their time along for the same reason.
        in.sample.measuredAtMs = 1000;
        QCOMPARE(frost.Update(in, nullptr).action == ThermostatDecision::Action::Start, starts);
        // A row that never started has no run whose end could be checked.
        if (!starts)
            return;
        // Stops above below + rise, not before.
        in.nowMs = 2000;
        in.heaterMode = 2;
        // 7.9 °C is above the point where it started but still under 8 °C, so the run goes on; the
        // 8.1 °C fed next ends it. Without this gap the heater would switch on and off around 5
        // °C.
        in.sample = {7.9, 2000, QString()};
        QCOMPARE(frost.Update(in, nullptr).action, ThermostatDecision::Action::None);
        in.nowMs = 3000;
        in.sample = {8.1, 3000, QString()};
        QCOMPARE(frost.Update(in, nullptr).action, ThermostatDecision::Action::Stop);
    }

    void frostReserve_data()
    {
        QTest::addColumn<double>("volts");
        QTest::addColumn<double>("fuelLeft");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("enough") << 12.6 << 5.0 << "";
        // start_min is 11.8 V and the margin 0.3 V, so frost protection needs 12.1 V. At 12.0 V
        // the battery would pass start_min itself, yet it is refused to keep something for the
        // morning.
        QTest::newRow("battery within the margin") << 12.0 << 5.0 << "below start_min + battery_margin 12.1 V";
        QTest::newRow("fuel below the reserve") << 12.6 << 1.5 << "1.5 l of fuel left, below fuel_reserve 2 l";
    }
    void frostReserve()
    {
        QFETCH(double, volts);
        QFETCH(double, fuelLeft);
        QFETCH(QString, refusal);
        FrostConfig config;
        config.batteryMargin = 0.3;
        config.fuelReserve = 2.0;
        // The voltage limit is passed in separately as 11.8 because it is not part of the frost
        // settings. No value returned means that the reserve is untouched and the start may go
        // ahead.
        const std::optional<QString> why = FrostReserveRefusal(config, 11.8, volts, fuelLeft);
        QCOMPARE(why.has_value(), !refusal.isEmpty());
        if (why)
            QVERIFY2(why->contains(refusal), qPrintable(*why));
    }

    // [safety] max_run: a run that long without a new START is stopped,
    // whoever started it; a START counts it anew.
    void maxRunStopsARun()
    {
        AutomationConfig config;
        config.maxRunMs = 10000;
        Automation automation(config);
        HeaterState state = Answering(2, 25);
        QStringList problems;
        // The lambda holds state by reference, so setting state.mode further down changes what the
        // following ticks see. Seconds are turned into the milliseconds that Tick expects.
        const auto orderAt = [&](std::int64_t s) { return automation.Tick(s * 1000, state, {s * 1000, s * 1000}, problems); };
        // No START was seen for this run, so it counts from the first tick that finds the heater
        // running, at 0 s. The ticks from 0 to 9 s stay under the limit of 10 s.
        for (int s = 0; s < 10; ++s)
            QVERIFY(!orderAt(s));
        // Stopped at its limit, with the reason.
        const std::optional<Automation::Order> stop = orderAt(10);
        QVERIFY(stop);
        QVERIFY(!stop->start);
        QCOMPARE(stop->origin, QStringLiteral("run limit"));
        QVERIFY2(stop->why.contains(QStringLiteral("without a new start ([safety] max_run 10s)")), qPrintable(stop->why));
        QVERIFY(!orderAt(11)); // asked once
        // A tick with the heater stopped ends that run, so the one seen at 13 s counts from zero
        // instead of being stopped at once for the time of the old one.
        state.mode = 0;
        QVERIFY(!orderAt(12));
        state.mode = 2;
        QVERIFY(!orderAt(13));
        automation.Manual(true); // at 13 s
        // Counted from 13 s the limit falls on 23 s: at 22 s only 9 s have passed, and at 23 s the
        // stop is due.
        QVERIFY(!orderAt(22));
        QVERIFY(orderAt(23));
        QVERIFY(Automation::IsAutomaticOrigin(QStringLiteral("run limit")));
    }

    // A restart while the heater runs: on the same boot the run limit goes
    // on counting from the run's start as kept (a service restarted again
    // and again still ends the run); on another boot (no clock in common)
    // it counts from the first reading.
    void maxRunAcrossARestart_data()
    {
        QTest::addColumn<QByteArray>("bootAfter");
        QTest::addColumn<bool>("savedAtTheEnd");
        QTest::addColumn<int>("stopsAfter"); // seconds after the restart
        // The run began at second 0 of the boot and the second service begins at second 7, so 3 of
        // the 10 seconds are left. Only the kept start can give 3; a count begun anew would give
        // 10.
        QTest::newRow("same boot, stopped") << QByteArray("boot-1") << true << 3;
        // Nothing is saved at the end here, as when the process is killed, so the start of the run
        // has to have been written while the ticks went on.
        QTest::newRow("same boot, killed") << QByteArray("boot-1") << false << 3;
        QTest::newRow("another boot") << QByteArray("boot-2") << true << 10;
    }
    void maxRunAcrossARestart()
    {
        QFETCH(QByteArray, bootAfter);
        QFETCH(bool, savedAtTheEnd);
        QFETCH(int, stopsAfter);
        AutomationConfig config;
        config.maxRunMs = 10000;
        HeaterState state = Answering(2, 25);
        QStringList problems;
        QTemporaryDir dir;
        {
            Automation before(config);
            // The boot's name and the point in it where this object's milliseconds begin are set
            // before Load, here and below, because a start kept in milliseconds means something
            // only within a known boot.
            before.SetClock("boot-1", 0);
            before.Load(dir.path());
            for (int s = 0; s <= 6; ++s)
                QVERIFY(!before.Tick(s * 1000LL, state, {s * 1000LL, s * 1000LL}, problems));
            if (savedAtTheEnd)
                before.SaveAll();
        }
        // Its milliseconds begin 7 s into the boot: 3 s are left.
        Automation after(config);
        after.SetClock(bootAfter, 7000);
        after.Load(dir.path());
        std::optional<int> stoppedAt;
        // Takes the first stop that the run limit orders and ends there. Twelve seconds cover both
        // expected answers, 3 and 10; if no such stop comes, the value stays empty and the
        // comparison fails.
        for (int s = 0; s <= 12 && !stoppedAt; ++s)
            if (const std::optional<Automation::Order> order = after.Tick(s * 1000LL, state, {s * 1000LL, s * 1000LL}, problems);
                order && !order->start && order->origin == u"run limit")
                stoppedAt = s;
        QCOMPARE(stoppedAt, std::optional<int>(stopsAfter));
    }

    // The interlock's messages: the words, and a JSON key as for the
    // thermostat's sensor.
    void interlockPayload_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("key");
        // Three outcomes are kept apart on purpose: a message that is not understood must not be
        // read as off, as that would lift a block because of a broken sender.
        QTest::addColumn<int>("active"); // -1: not understood
        QTest::newRow("ON") << QByteArray("ON") << QString() << 1;
        QTest::newRow("off") << QByteArray("off") << QString() << 0;
        // Spaces and line ends around the word are ignored, and the rows above show that its case
        // is too.
        QTest::newRow("true") << QByteArray(" true\n") << QString() << 1;
        QTest::newRow("0") << QByteArray("0") << QString() << 0;
        QTest::newRow("word") << QByteArray("maybe") << QString() << -1;
        // A dot in the key steps into a nested object, so co.alarm reads alarm inside co.
        QTest::newRow("json bool") << QByteArray(R"({"co": {"alarm": true}})") << QStringLiteral("co.alarm") << 1;
        QTest::newRow("json number") << QByteArray(R"({"alarm": 0})") << QStringLiteral("alarm") << 0;
        QTest::newRow("json word") << QByteArray(R"({"alarm": "ON"})") << QStringLiteral("alarm") << 1;
        QTest::newRow("json no key") << QByteArray(R"({"other": 1})") << QStringLiteral("alarm") << -1;
        // Of numbers only 0 and 1 are understood; 2 is not rounded to true.
        QTest::newRow("json 2") << QByteArray(R"({"alarm": 2})") << QStringLiteral("alarm") << -1;
        // Once a key is set the payload has to be JSON, so a word that would be accepted without a
        // key is refused.
        QTest::newRow("not json") << QByteArray("ON") << QStringLiteral("alarm") << -1;
    }
    void interlockPayload()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, key);
        QFETCH(int, active);
        QString why;
        const std::optional<bool> on = ParseInterlockPayload(payload, key, &why);
        if (active < 0) {
            QVERIFY(!on);
            QVERIFY(why.contains(QStringLiteral("interlock")));
        } else {
            QVERIFY2(on, qPrintable(why));
            QCOMPARE(*on, active == 1);
        }
    }

    // Active: every start refused; a configured topic that stops talking
    // blocks automatic starts only.
    void interlockStaleness()
    {
        Interlock none;
        // Without a topic there is no sender to wait for, so silence, here 10,000 s of it, never
        // blocks a start.
        QVERIFY(!none.RefuseAutomatic(10'000'000));
        QVERIFY(!none.RefuseManual());
        none.Set(true, 0, QStringLiteral("socket"));
        QVERIFY(none.RefuseManual());
        QVERIFY(none.RefuseAutomatic(0)->contains(QStringLiteral("the interlock is active (socket)")));
        none.Set(false, 0, QStringLiteral("socket"));
        QVERIFY(!none.RefuseAutomatic(0));

        InterlockConfig config;
        config.topic = QStringLiteral("van/co");
        config.maxAgeMs = 60'000;
        Interlock lock(config);
        // With a topic, nothing heard yet counts against an automatic start, although the
        // interlock is not active: the state is unknown, and unknown is not clear.
        QVERIFY(lock.RefuseAutomatic(0)->contains(QStringLiteral("has sent nothing yet")));
        QString why;
        QVERIFY(lock.Message("OFF", 1000, &why));
        // The message came at 1,000 ms and may be 60,000 ms old. At 61,000 its age is exactly that
        // and still accepted; one millisecond later it is stale.
        QVERIFY(!lock.RefuseAutomatic(61'000));
        const std::optional<QString> stale = lock.RefuseAutomatic(61'001);
        QVERIFY(stale);
        QVERIFY2(stale->contains(QStringLiteral("is stale")), qPrintable(*stale));
        QVERIFY(!lock.RefuseManual()); // a manual start is the owner's
        QVERIFY(lock.Message("ON", 70'000, &why));
        QVERIFY(lock.Active());
        QVERIFY(lock.RefuseManual()->contains(QStringLiteral("(mqtt)")));
        // A message that is not understood returns false and leaves the last known state in force,
        // so garbage cannot clear an active interlock.
        QVERIFY(!lock.Message("garbage", 80'000, &why));
        QVERIFY(lock.Active()); // kept
        QCOMPARE(lock.Object(80'000).value(QStringLiteral("active")).toBool(), true);
    }

    // The start check's other reasons: the interlock, a stale temperature,
    // the fuel's reserve.
    void startCheckMore_data()
    {
        QTest::addColumn<bool>("interlock");
        QTest::addColumn<bool>("staleTemperature");
        QTest::addColumn<double>("fuelLeft"); // < 0: no tank
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("reason");
        QTest::newRow("clear") << false << false << 5.0 << true << "the heater answers";
        QTest::newRow("no tank") << false << false << -1.0 << true << "the heater answers";
        QTest::newRow("interlock") << true << false << 5.0 << false << "refused: the interlock is active";
        QTest::newRow("stale temperature") << false << true << 5.0 << false << "the temperature is not fresh";
        // The fuel has to be above the reserve, not merely at it: 1 l left with a reserve of 1 l
        // is refused.
        QTest::newRow("reserve") << false << false << 1.0 << false << "not above the reserve of 1 l";
        QTest::newRow("empty") << false << false << 0.0 << false << "0 l of fuel left";
    }
    void startCheckMore()
    {
        QFETCH(bool, interlock);
        QFETCH(bool, staleTemperature);
        QFETCH(double, fuelLeft);
        QFETCH(bool, allowed);
        QFETCH(QString, reason);
        BatteryGuard guard;
        guard.Feed(0, 12.6, std::uint8_t(0));
        StartCheckInput in;
        in.origin = QStringLiteral("frost protection");
        in.heaterMode = std::uint8_t(0);
        in.battery = &guard;
        if (interlock)
            in.interlock = QStringLiteral("refused: the interlock is active (socket)");
        if (staleTemperature)
            in.temperatureProblem = QStringLiteral("the heater's temperature is stale");
        // Without a tank the field stays unset, which differs from 0: an unset level skips the
        // fuel check, while 0 l refuses the start, as the last two kinds of row show.
        if (fuelLeft >= 0)
            in.fuelLeft = fuelLeft;
        in.fuelReserve = 1;
        const StartCheck check = CheckAutomaticStart(in);
        QCOMPARE(check.allowed, allowed);
        QVERIFY2(check.reason.contains(reason), qPrintable(check.reason));
    }

    // The interlock is kept across a restart: set, cleared, and a file that
    // is no interlock's state (set aside, the interlock clear).
    void interlockKept_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty: as SetInterlock wrote it
        // Unset means that the interlock was never touched. false means set and then cleared, so a
        // state already on disk has to be replaced and not merely never written.
        QTest::addColumn<std::optional<bool>>("set");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("said");
        QTest::newRow("active") << QByteArray() << std::optional<bool>(true) << true
                                << "the interlock is active (socket), as it was when the service stopped";
        QTest::newRow("cleared") << QByteArray() << std::optional<bool>(false) << false << "";
        QTest::newRow("never set") << QByteArray() << std::optional<bool>() << false << "";
        QTest::newRow("no JSON") << QByteArray("{\"active\": tr") << std::optional<bool>() << false << "is damaged";
        // Sound JSON with a word where a boolean belongs. The state file is read more strictly
        // than a message, in which words such as ON are understood.
        QTest::newRow("no boolean") << QByteArray(R"({"active": "yes"})") << std::optional<bool>() << false
                                    << "is damaged";
    }
    void interlockKept()
    {
        QFETCH(QByteArray, file);
        QFETCH(std::optional<bool>, set);
        QFETCH(bool, active);
        QFETCH(QString, said);
        QTemporaryDir dir;
        {
            // SaveAll is not called in this block, so the interlock has to reach the file without
            // it; otherwise a service that is killed would forget an active interlock.
            Automation before{AutomationConfig{}};
            QVERIFY(before.Load(dir.path()).isEmpty());
            if (set) {
                before.SetInterlock(true, 0, QStringLiteral("socket"));
                if (!*set)
                    before.SetInterlock(false, 1, QStringLiteral("socket"));
            }
        }
        // The file is replaced only after the first object is gone, so nothing it writes can
        // overwrite the damaged content.
        if (!file.isEmpty()) {
            QFile f(QDir(dir.path()).filePath(InterlockFileName));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file) == file.size());
        }
        Automation after{AutomationConfig{}};
        const QString lines = after.Load(dir.path()).join(u'\n');
        // A row with no expected words demands that Load says nothing at all, as a containment
        // test with an empty text would pass whatever was said.
        QVERIFY2(said.isEmpty() ? lines.isEmpty() : lines.contains(said), qPrintable(lines));
        QCOMPARE(after.InterlockState().Active(), active);
        HeaterState state = Answering(0, 2);
        // The restored state has to act and not just be shown: a start is refused exactly when the
        // interlock came back active.
        QCOMPARE(after.RefuseStart(0, state, {0, 0}).has_value(), active);
    }

    // A timer's run (or frost protection turned on) soon after the heater
    // stopped waits out min_pause, as the thermostat does between its own
    // runs.
    void pauseBeforeATimersRun_data()
    {
        QTest::addColumn<bool>("frost");
        QTest::newRow("timer") << false;
        QTest::newRow("frost turned on") << true;
    }
    void pauseBeforeATimersRun()
    {
        QFETCH(bool, frost);
        Automation automation{AutomationConfig{}};
        HeaterState state = Answering(3, 2);
        QStringList problems;
        const QDateTime from = At("2027-01-04T07:50");
        // The wall clock is set before the timer is added, so the automation knows the time when
        // it takes the timer in.
        automation.SetWallClock(from);
        QString why;
        if (!frost)
            QVERIFY2(automation.AddTimer(TimerFrom({{"days", "daily"}, {"at", "08:00"}, {"for", "30min"}}), &why), qPrintable(why));
        std::optional<int> startedAt;
        // One tick a second from 07:50 to 08:05. The heater is seen to stop at second 480, and at
        // second 600, 08:00, the timer's window opens or frost protection is switched on, only two
        // minutes after the stop.
        for (int s = 0; s <= 900 && !startedAt; ++s) {
            if (s == 480)
                state.mode = 0; // stopped at 07:58
            if (frost && s == 600) {
                std::optional<Automation::Order> stop;
                QVERIFY(automation.SetFrost(QJsonObject{{"on", true}}, &why, &stop));
            }
            // The wall clock moves along with the ticks' milliseconds and is set first, so that
            // each tick judges the timer's window by its own second.
            automation.SetWallClock(from.addSecs(s));
            const std::int64_t ms = s * 1000LL;
            // Only the first start counts. It is due at 480 + 300 = 780 s, which is 08:03; a start
            // at 600 would mean that the pause was not kept.
            if (const std::optional<Automation::Order> order = automation.Tick(ms, state, {ms, ms}, problems);
                order && order->start)
                startedAt = s;
        }
        // min_pause is 5 minutes: 07:58 + 5 min.
        QCOMPARE(startedAt, std::optional<int>(780));
    }

    // The interlock stops a run at once, whoever started it, and refuses a
    // manual start.
    void interlockStopsARun()
    {
        Automation automation{AutomationConfig{}};
        HeaterState state = Answering(2, 25);
        QStringList problems;
        // This first tick lets the automation see that the heater is running, so the interlock set
        // next has a run to stop.
        QVERIFY(!automation.Tick(0, state, {0, 0}, problems));
        // The stop is returned by SetInterlock itself, so the caller has to send it on at once;
        // the tick after it does not repeat it, even though the heater still reports that it runs.
        const std::optional<Automation::Order> stop = automation.SetInterlock(true, 500, QStringLiteral("socket"));
        QVERIFY(stop);
        QVERIFY(!stop->start);
        QCOMPARE(stop->origin, QStringLiteral("interlock"));
        QVERIFY(!automation.Tick(1000, state, {1000, 1000}, problems)); // asked once
        state.mode = 0;
        QVERIFY(!automation.Tick(2000, state, {2000, 2000}, problems));
        const std::optional<QString> refused = automation.RefuseStart(2000, state, {2000, 2000});
        QVERIFY(refused);
        QVERIFY2(refused->contains(QStringLiteral("interlock is active")), qPrintable(*refused));
        // Clearing the interlock orders nothing. It only permits starts again and does not bring
        // back the run that it ended.
        QVERIFY(!automation.SetInterlock(false, 3000, QStringLiteral("socket")));
        QVERIFY(!automation.RefuseStart(3000, state, {3000, 3000}));
        QVERIFY(Automation::IsAutomaticOrigin(QStringLiteral("interlock")));
        // A run begun while it is on (found after a restart) is stopped at
        // the next tick.
        automation.SetInterlock(true, 4000, QStringLiteral("socket"));
        // The interlock was set while the heater stood still, so there was nothing to stop then.
        // The order comes from the tick that first sees the heater running.
        state.mode = 2;
        const std::optional<Automation::Order> tickStop = automation.Tick(5000, state, {5000, 5000}, problems);
        QVERIFY(tickStop);
        QCOMPARE(tickStop->origin, QStringLiteral("interlock"));
    }
};

// Supplies main with a QCoreApplication and no GUI, so the tests run without a display. As the
// Q_OBJECT class is defined in this source file, its generated moc code has to be included after
// it.
QTEST_GUILESS_MAIN(AutomationTimersTest)
#include "automation_timers_test.moc"
