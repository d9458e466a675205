// kalvenord's timers as the owner uses them: the real binary on the
// simulator's pseudo-terminal (its thermal model sped up), kalvenorctl
// through the local socket, and the service's wall clock faked with
// libfaketime (its monotonic clock left alone, so that its timers run as
// they do) to a minute just before a timer's start; and frost
// protection. Skipped where libfaketime is not installed.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <memory>

#include "protocol/Commands.h"
#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"
#include "support/ServiceFixture.h"

namespace {

// libfaketime's preload library, where Debian puts it.
QString FakeTimeLibrary()
{
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
                            "/usr/lib/faketime", "/usr/local/lib/faketime"}) {
        const QString path = QString::fromLatin1(dir) + QStringLiteral("/libfaketime.so.1");
        if (QFile::exists(path))
            return path;
    }
    return QString();
}

} // namespace

class ServiceTimersTest : public QObject, ServiceFixture {
    Q_OBJECT

private:
    QString faketime_;

    // The service with its wall clock starting at fakeNow (UTC).
    void StartService(const QDateTime& fakeNow)
    {
        QVERIFY(WriteConfigFile("[thermostat]\nmin_run=0s\nmin_pause=0s\n[schedule]\nrequire_synced_clock=false\n"));
        QProcessEnvironment env = folders_->Environment();
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        env.insert(QStringLiteral("LD_PRELOAD"), faketime_);
        // A service built with AddressSanitizer wants its runtime loaded
        // first; the preload comes before it.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        env.insert(QStringLiteral("FAKETIME"), fakeNow.toString(QStringLiteral("@yyyy-MM-dd HH:mm:ss")));
        env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        RunService(ServiceArguments(), env);
        QVERIFY2(WaitUntil([&] { return Ctl({QStringLiteral("status")}).first == 0; }, 15000),
                 "the service did not get ready");
    }

    // kalvenorctl through the socket: its exit status and its output.
    std::pair<int, QString> Ctl(const QStringList& args)
    {
        QProcess ctl;
        QProcessEnvironment env = folders_->Environment();
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        ctl.setProcessEnvironment(env);
        ctl.start(ctl_, QStringList{QStringLiteral("--socket"), socket_} + args);
        if (!ctl.waitForFinished(10000))
            return {-1, QString()};
        return {ctl.exitCode(), QString::fromUtf8(ctl.readAllStandardOutput() + ctl.readAllStandardError())};
    }

private slots:
    void initTestCase()
    {
        if (!FindService() || !FindCtl())
            return;
        faketime_ = FakeTimeLibrary();
        if (faketime_.isEmpty())
            QSKIP("libfaketime is not installed (apt-get install faketime libfaketime)");
    }

    void init()
    {
        if (!OpenFixture())
            return;
        sim_->SetThermal(true);
        sim_->SetAmbient(0);
        sim_->SetCabinTemperature(6);
        sim_->SetTimeScale(20);
    }

    void cleanup()
    {
        EndService();
        CloseFixture();
    }

    // A timer a few seconds ahead, added with kalvenorctl: listed with its
    // next start, it starts the heater at its time and stops it after its
    // duration (the thermostat is off), and is removed again.
    void timerStartsAndStopsTheHeater()
    {
        // Two days on from today, so that the clock is believed (not before
        // the build's day), at 07:59:50.
        const QDate day = QDateTime::currentDateTimeUtc().date().addDays(2);
        const QString dayName = QLocale::c().dayName(day.dayOfWeek(), QLocale::ShortFormat).toLower();
        StartService(QDateTime(day, QTime(7, 59, 50), QTimeZone::utc()));

        auto [added, id] = Ctl({"timer", "add", "--days", dayName, "--at", "08:00", "--for", "20s", "--target", "30"});
        QCOMPARE(added, 0);
        QCOMPARE(id.trimmed(), QStringLiteral("1"));
        // An overlapping one is refused, with the reason.
        const auto [refused, why] = Ctl({"timer", "add", "--days", "daily", "--at", "07:30", "--for", "1h"});
        QCOMPARE(refused, 2);
        QVERIFY2(why.contains(QStringLiteral("it overlaps timer 1")), qPrintable(why));

        const auto [listed, list] = Ctl({"timer"});
        QCOMPARE(listed, 0);
        QVERIFY2(list.contains(QStringLiteral("timer 1: on, %1, at 08:00 for 20s, target 30 °C").arg(dayName)),
                 qPrintable(list));
        QVERIFY2(list.contains(QStringLiteral("last automatic start: none yet")), qPrintable(list));
        const auto [json, jsonText] = Ctl({"--json", "timer"});
        QCOMPARE(json, 0);
        const QJsonObject timers = QJsonDocument::fromJson(jsonText.toUtf8()).object().value("timers").toObject();
        const QJsonObject first = timers.value("timers").toArray().at(0).toObject();
        QVERIFY2(first.value("next_start").isString(), qPrintable(jsonText));
        QCOMPARE(first.value("id").toInt(), 1);
        QCOMPARE(first.value("on").toBool(), true);
        QCOMPARE(first.value("next_start").toString(), day.toString(Qt::ISODate) + QStringLiteral("T08:00:00+00:00"));
        QCOMPARE(Count(Start), 0);

        QVERIFY2(WaitUntil([&] { return Count(Start) == 1; }, 20000), "the timer did not start the heater");
        QVERIFY(Log().contains(QStringLiteral("timer 1 starts the heater: ")));
        const auto [running, runningText] = Ctl({"timer"});
        QVERIFY2(runningText.contains(QStringLiteral("last automatic start: started by timer 1")), qPrintable(runningText));
        QVERIFY2(WaitUntil([&] { return Count(Stop) == 1; }, 30000), "the timer's end did not stop the heater");
        QVERIFY(Log().contains(QStringLiteral("timer 1 stops the heater: timer 1's run has ended")));
        // Kept in the state folder.
        QVERIFY(QFile::exists(StateDir() + QStringLiteral("/timers.json")));

        QCOMPARE(Ctl({"timer", "off", "1"}).first, 0);
        QVERIFY(Ctl({"timer"}).second.contains(QStringLiteral("timer 1: off")));
        QCOMPARE(Ctl({"timer", "remove", "1"}).first, 0);
        QVERIFY(Ctl({"timer"}).second.contains(QStringLiteral("no timers")));
        const auto [missing, missingText] = Ctl({"timer", "remove", "1"});
        QCOMPARE(missing, 2);
        QVERIFY2(missingText.contains(QStringLiteral("there is no timer 1")), qPrintable(missingText));
    }

    // A timed start refused on a weak battery, with its reason in the
    // list and the log, and started once the voltage has recovered inside
    // the timer's window.
    void refusedStartRetriedInsideTheWindow()
    {
        sim_->SetVoltage(128); // 11.5 V, below start_min 11.8 V
        const QDate day = QDateTime::currentDateTimeUtc().date().addDays(2);
        const QString dayName = QLocale::c().dayName(day.dayOfWeek(), QLocale::ShortFormat).toLower();
        StartService(QDateTime(day, QTime(7, 59, 52), QTimeZone::utc()));
        QCOMPARE(Ctl({"timer", "add", "--days", dayName, "--at", "08:00", "--for", "5min", "--target", "30"}).first, 0);
        QVERIFY2(WaitUntil([&] { return Log().contains(QStringLiteral("timer 1's start refused: the battery is at 11.5 V")); },
                           20000),
                 "the refusal was not logged");
        const auto [listed, list] = Ctl({"timer"});
        QVERIFY2(list.contains(QStringLiteral("last automatic start: refused by timer 1 at ")), qPrintable(list));
        QVERIFY2(list.contains(QStringLiteral("below start_min 11.8 V")), qPrintable(list));
        const QJsonObject state = QJsonDocument::fromJson(Ctl({"--json", "timer"}).second.toUtf8()).object();
        QCOMPARE(state.value("timers").toObject().value("last_start").toObject().value("result").toString(),
                 QStringLiteral("refused"));
        QCOMPARE(Count(Start), 0);
        // Once in a log line, not at every tick.
        Serve(3000);
        QCOMPARE(Log().count(QStringLiteral("timer 1's start refused")), 1);

        sim_->SetVoltage(148);
        QVERIFY2(WaitUntil([&] { return Count(Start) == 1; }, 15000), "the timer did not start once the battery recovered");
        QVERIFY(Ctl({"timer"}).second.contains(QStringLiteral("last automatic start: started by timer 1")));
    }

    // Frost protection, turned on with kalvenorctl: it starts the heater
    // below 5 °C and stops it above 8 °C.
    void frostStartsAndStops()
    {
        sim_->SetAmbient(-5);
        sim_->SetCabinTemperature(3);
        sim_->SetTimeScale(30);
        StartService(QDateTime::currentDateTimeUtc());
        const auto [on, text] = Ctl({"frost", "on", "--below", "5", "--rise", "3"});
        QCOMPARE(on, 0);
        QVERIFY2(text.contains(QStringLiteral("frost: on, below 5 °C, rise 3 °C")), qPrintable(text));
        QVERIFY2(WaitUntil([&] { return Count(Start) == 1; }, 15000), "frost protection did not start the heater");
        QVERIFY(Log().contains(QStringLiteral("frost protection starts the heater: ")));
        QVERIFY2(WaitUntil([&] { return Count(Stop) == 1; }, 60000), "frost protection did not stop the heater");
        QVERIFY(Log().contains(QStringLiteral("is above 8 °C")));
        QVERIFY(Ctl({"timer"}).second.contains(QStringLiteral("last automatic start: started by frost protection")));
        QCOMPARE(Ctl({"frost", "off"}).first, 0);
        QVERIFY(Ctl({"frost"}).second.contains(QStringLiteral("frost: off")));
    }

    // The interlock, set through the socket: it stops a manual run at once,
    // refuses a start with its reason, and lets it again when cleared.
    void interlockStopsARunAndRefusesAStart()
    {
        StartService(QDateTime::currentDateTimeUtc());
        QCOMPARE(Ctl({"start"}).first, 0);
        QVERIFY(WaitUntil([&] { return Count(Start) == 1; }, 10000));
        const auto [on, onText] = Ctl({"interlock", "on"});
        QCOMPARE(on, 0);
        QVERIFY2(onText.contains(QStringLiteral("interlock: on (socket client ")), qPrintable(onText));
        QVERIFY2(WaitUntil([&] { return Count(Stop) == 1; }, 10000), "the interlock did not stop the heater");
        QVERIFY2(WaitUntil([&] { return Log().contains(QStringLiteral("interlock stops the heater: the interlock is active (socket client ")); }, 5000),
                 qPrintable(Log()));
        // Once the heater has blown out and stopped, a start is refused for
        // the interlock.
        QString why;
        QVERIFY2(WaitUntil([&] {
                     const auto [refused, text] = Ctl({"start"});
                     why = text;
                     return refused != 0 && text.contains(QStringLiteral("the interlock is active"));
                 }, 60000),
                 qPrintable(why));
        QCOMPARE(Count(Start), 1);
        const auto [json, jsonText] = Ctl({"--json", "interlock"});
        QCOMPARE(json, 0);
        QCOMPARE(QJsonDocument::fromJson(jsonText.toUtf8()).object().value(QStringLiteral("interlock")).toObject()
                     .value(QStringLiteral("active")).toBool(), true);
        QCOMPARE(Ctl({"interlock", "off"}).first, 0);
        QVERIFY(Ctl({"interlock"}).second.contains(QStringLiteral("interlock: off")));
        QCOMPARE(Ctl({"start"}).first, 0);
        QVERIFY(WaitUntil([&] { return Count(Start) == 2; }, 10000));
        QVERIFY(Ctl({"interlock", "maybe"}).first != 0);
    }
};

QTEST_GUILESS_MAIN(ServiceTimersTest)
#include "service_timers_test.moc"
