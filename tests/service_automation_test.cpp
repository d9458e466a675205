// What kalvenord does with the heater by itself: the thermostat, the battery
// guard and the run accounting, with the real binary on the simulator's
// pseudo-terminal (its thermal model and heater time sped up), short
// durations in its configuration, its socket and state in a temporary
// folder. What reaches the heater is read from the simulator's log.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <atomic>
#include <thread>
#include <vector>
#include <chrono>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "automation/RunAccounting.h"
#include "automation/Thermostat.h"
#include "protocol/Commands.h"
#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"
#include "support/LineClient.h"
#include "support/ServiceFixture.h"
#include "support/SocketFlood.h"

namespace {

// A sensor request carrying payload.
QByteArray SensorRequest(const char* payload)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("request"), QStringLiteral("sensor")},
                                     {QStringLiteral("payload"), QString::fromUtf8(payload)}})
        .toJson(QJsonDocument::Compact);
}

// The raw voltage reading the panel shows as about volts.
std::uint8_t RawVolts(double volts)
{
    return std::uint8_t(std::lround((volts - 0.75) * 100 * 128 / 1075));
}

} // namespace

class ServiceAutomationTest : public QObject, ServiceFixture {
    Q_OBJECT

private:
    LineClient client_;

    std::unique_ptr<QProcess> Launch(const QString& logPath)
    {
        return LaunchService(ServiceArguments() << QStringLiteral("--verbose"), folders_->Environment(), logPath);
    }

    // The service started and ready: connected, the settings read.
    void StartService()
    {
        RunService(ServiceArguments() << QStringLiteral("--verbose"));
        QVERIFY2(WaitReady(client_), "the service did not get ready");
    }

    void StopService()
    {
        client_.Close();
        ServiceFixture::StopService();
    }

    QJsonObject State() { return client_.Ask(R"({"request":"state"})"); }
    QJsonObject Thermostat() { return client_.Ask(R"({"request":"thermostat"})").value("thermostat").toObject(); }
    QJsonObject Accounting() { return client_.Ask(R"({"request":"accounting"})").value("accounting").toObject(); }
    int Mode() { return State().value("state").toObject().value("mode").toInt(-1); }

    // The starts and stops the simulator got, from a position of its log on.
    QStringList StartsAndStops(std::size_t from = 0) const
    {
        QStringList list;
        const auto all = sim_->Received();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].code == Start || all[i].code == Stop)
                list << (all[i].code == Start ? QStringLiteral("start") : QStringLiteral("stop"));
        return list;
    }
    int Count(const QString& what, std::size_t from = 0) const { return int(StartsAndStops(from).count(what)); }

    void Thermal(double ambient, double cabin, double scale)
    {
        sim_->SetThermal(true);
        sim_->SetAmbient(ambient);
        sim_->SetCabinTemperature(cabin);
        sim_->SetTimeScale(scale);
    }

private slots:
    void initTestCase() { FindService(); }

    void init() { OpenFixture(); }

    void cleanup()
    {
        StopService();
        CloseFixture();
    }

    // Heat to 20 °C with 1 °C each side: it starts below 19, the cabin
    // warms, it stops above 21, and starts again once the cabin has cooled
    // and the pause has passed.
    void thermostatHoldsTarget()
    {
        QVERIFY(WriteConfigFile("[thermostat]\nhysteresis=1\nmin_run=0s\nmin_pause=3s\ntarget=20\n"));
        Thermal(5, 12, 60);
        StartService();
        QCOMPARE(Thermostat().value("mode").toString(), QStringLiteral("off"));
        QCOMPARE(Count("start"), 0);
        const QJsonObject set = client_.Ask(R"({"request":"thermostat","mode":"heat"})").value("thermostat").toObject();
        QCOMPARE(set.value("mode").toString(), QStringLiteral("heat"));
        QCOMPARE(set.value("target").toDouble(), 20.0);

        QVERIFY2(WaitUntil([&] { return Count("start") == 1; }, 10000), "the thermostat did not start the heater");
        QVERIFY2(WaitUntil([&] { return Count("stop") == 1; }, 60000), "the thermostat did not stop the heater");
        const QDateTime stoppedAt = QDateTime::currentDateTimeUtc();
        // Stopped above the band.
        QVERIFY(Log().contains(QStringLiteral("thermostat stops the heater: ")));
        QVERIFY(Log().contains(QStringLiteral("is above 21 °C (target 20 °C + 1 °C)")));
        QVERIFY2(WaitUntil([&] { return Count("start") == 2; }, 60000), "the thermostat did not start again");
        QVERIFY2(stoppedAt.msecsTo(QDateTime::currentDateTimeUtc()) >= 2500, "started again within the pause");
        QCOMPARE(StartsAndStops(), (QStringList{"start", "stop", "start"}));
        QVERIFY(Log().contains(QStringLiteral("is below 19 °C (target 20 °C - 1 °C)")));
        // The settings are kept.
        QFile kept(StateDir() + QStringLiteral("/thermostat.json"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        const QJsonObject saved = QJsonDocument::fromJson(kept.readAll()).object();
        QCOMPARE(saved.value("mode").toString(), QStringLiteral("heat"));
        QCOMPARE(saved.value("target").toDouble(), 20.0);
        // The state line carries the thermostat, the battery and the accounting.
        const QJsonObject state = State().value("state").toObject();
        QCOMPARE(state.value("mode_text").isString(), true);
        QCOMPARE(state.value("thermostat").toObject().value("mode").toString(), QStringLiteral("heat"));
        QCOMPARE(state.value("battery").toObject().value("start_allowed").toBool(), true);
        // Counted at the reading after each start.
        QVERIFY(WaitUntil([&] { return Accounting().value("starts").toInt() == 2; }, 5000));
    }

    // A stop by hand: the thermostat turns off, says it was handed over,
    // and starts nothing more though the cabin cools.
    void manualStopHandsOver()
    {
        QVERIFY(WriteConfigFile("[thermostat]\nmin_run=0s\nmin_pause=0s\ntarget=25\n"));
        Thermal(0, 10, 60);
        StartService();
        client_.Ask(R"({"request":"thermostat","mode":"heat"})");
        QVERIFY(WaitUntil([&] { return Count("start") == 1; }, 10000));
        const QJsonObject stopped = client_.Ask(R"({"request":"stop"})");
        QVERIFY2(!stopped.contains("error"), QJsonDocument(stopped).toJson());
        const QJsonObject t = Thermostat();
        QCOMPARE(t.value("mode").toString(), QStringLiteral("off"));
        QCOMPARE(t.value("condition").toString(), QStringLiteral("handed_over"));
        QVERIFY(t.value("handed_over").toBool());
        QVERIFY(Log().contains(QStringLiteral("thermostat handed over: stop from socket client")));
        Serve(5000);
        QCOMPARE(StartsAndStops(), (QStringList{"start", "stop"}));
    }

    // source=mqtt: the thermostat goes by the sensor's messages (given on
    // the socket here), not by the heater's reading.
    void sensorMessagesDrive()
    {
        QVERIFY(WriteConfigFile("[thermostat]\nsource=mqtt\nsensor_topic=cabin/temperature\nsensor_json_key=t\n"
                                "min_run=0s\nmin_pause=0s\ntarget=20\n"));
        sim_->SetTemperature(5); // the heater's own reading: cold
        StartService();
        client_.Ask(R"({"request":"thermostat","mode":"heat"})");
        Serve(2500);
        QCOMPARE(Thermostat().value("condition").toString(), QStringLiteral("sensor_stale"));
        QCOMPARE(Count("start"), 0);
        const QJsonObject warm = client_.Ask(SensorRequest("{\"t\": 23}"));
        QCOMPARE(warm.value("sensor").toObject().value("temperature").toDouble(), 23.0);
        Serve(2500);
        QCOMPARE(Count("start"), 0);
        QCOMPARE(Thermostat().value("temperature").toDouble(), 23.0);
        client_.Ask(SensorRequest("{\"t\": \"17.5\"}"));
        QVERIFY(WaitUntil([&] { return Count("start") == 1; }, 5000));
        // A sensor fault stops the run.
        const QJsonObject fault = client_.Ask(SensorRequest("{\"t\": -127}"));
        QCOMPARE(fault.value("exit").toInt(), 2);
        QVERIFY2(fault.value("error").toString().startsWith(QStringLiteral("sensor: ")), qPrintable(fault.value("error").toString()));
        QVERIFY(WaitUntil([&] { return Count("stop") == 1; }, 5000));
        QCOMPARE(Thermostat().value("condition").toString(), QStringLiteral("sensor_stale"));
        QCOMPARE(client_.Ask(R"({"request":"sensor"})").value("exit").toInt(), 2);
    }

    // The service restarted while the heater burns: the thermostat takes
    // the run as its own, and neither stops nor starts it.
    void restartWhileBurningIsTakenAsFound()
    {
        QVERIFY(WriteConfigFile("[thermostat]\nmin_run=10min\nmin_pause=0s\ntarget=25\n"));
        Thermal(0, 10, 1);
        StartService();
        client_.Ask(R"({"request":"thermostat","mode":"heat"})");
        QVERIFY(WaitUntil([&] { return Mode() == 3; }, 20000));
        StopService();
        const std::size_t from = sim_->Received().size();
        StartService();
        Serve(4000);
        QCOMPARE(sim_->Mode(), std::uint8_t(3));
        QCOMPARE(StartsAndStops(from), QStringList());
        const QJsonObject t = Thermostat();
        QCOMPARE(t.value("mode").toString(), QStringLiteral("heat"));
        QCOMPARE(t.value("condition").toString(), QStringLiteral("heating"));
    }

    // The battery guard: a start refused at a low voltage, the glow plug's
    // dip ridden through, a long low stopping the heater.
    void batteryRefusesStartWhenLow()
    {
        QVERIFY(WriteConfigFile("[battery]\nstart_min=11.8\nstop_below=11.2\nstop_after=5s\n"));
        sim_->SetVoltage(RawVolts(11.3));
        StartService();
        const QJsonObject refused = client_.Ask(R"({"request":"start"})");
        QCOMPARE(refused.value("exit").toInt(), 4);
        const QString error = refused.value("error").toString();
        QVERIFY2(error.startsWith(QStringLiteral("start: refused: ")) && error.contains(QStringLiteral("below start_min 11.8 V")),
                 qPrintable(error));
        QCOMPARE(Count("start"), 0);
        QVERIFY(Log().contains(QStringLiteral("refused start from socket client")));
        const QJsonObject battery = State().value("state").toObject().value("battery").toObject();
        QCOMPARE(battery.value("start_allowed").toBool(), false);
        // A good battery again: the start goes.
        sim_->SetVoltage(RawVolts(12.6));
        QVERIFY(WaitUntil([&] { return State().value("state").toObject().value("battery").toObject().value("start_allowed").toBool(); }, 5000));
        QVERIFY(!client_.Ask(R"({"request":"start"})").contains("error"));
        QCOMPARE(Count("start"), 1);
    }

    void batteryRidesThroughPlugDip()
    {
        QVERIFY(WriteConfigFile("[battery]\nstart_min=11.8\nstop_below=11.2\nstop_after=8s\n"));
        sim_->SetVoltage(RawVolts(12.6));
        sim_->SetSag(2.5); // 10.1 V while the plug glows
        sim_->SetModeTimings(3000, 600000, 3000);
        StartService();
        QVERIFY(!client_.Ask(R"({"request":"start"})").contains("error"));
        QVERIFY(WaitUntil([&] { return State().value("state").toObject().value("battery").toObject().value("volts").toDouble() < 11; }, 5000));
        QVERIFY(WaitUntil([&] { return Mode() == 2; }, 10000));
        Serve(8000);
        QCOMPARE(StartsAndStops(), QStringList{"start"});
        QCOMPARE(sim_->Mode(), std::uint8_t(2));
    }

    // 16 clients ask for the settings back to back: the poll still comes
    // first (no two readings more than 2 s apart while the heater answers),
    // and the battery guard stops the heater in about its stop_after, not
    // when the clients let it.
    void pollFirstUnderFlood()
    {
        QVERIFY(WriteConfigFile("[battery]\nstart_min=11.8\nstop_below=11.2\nstop_after=3s\n"));
        sim_->SetModeTimings(600000, 600000, 3000);
        sim_->SetMode(2);
        StartService();
        QVERIFY(WaitUntil([&] { return Mode() == 2; }, 5000));
        const std::size_t from = sim_->Received().size();
        const auto begin = std::chrono::steady_clock::now();
        SocketFlood flood(socket_, 16);
        Serve(5000);
        sim_->SetVoltage(RawVolts(11.0));
        const QDateTime lowSince = QDateTime::currentDateTimeUtc();
        QVERIFY2(WaitUntil([&] { return Count("stop", from) == 1; }, 15000), "the guard did not stop the heater");
        const qint64 stoppedAfter = lowSince.msecsTo(QDateTime::currentDateTimeUtc());
        int polls = 0;
        const long long gap = LargestPollGapMs(sim_->Received(), from, begin, std::chrono::steady_clock::now(), ReadMode,
                                               ReadVoltage, ReadTemperature, &polls);
        qInfo("16 socket clients: %d answers; %d polls, the largest gap %lld ms; the guard stopped after %lld ms",
              flood.Answered(), polls, qlonglong(gap), qlonglong(stoppedAfter));
        QVERIFY2(flood.Answered() > 16, "the clients were not answered");
        QVERIFY2(gap <= 2000, qPrintable(QStringLiteral("the poll waited %1 ms").arg(gap)));
        // stop_after, a reading every 3 s, the stop's own turn.
        QVERIFY2(stoppedAfter < 9000, qPrintable(QStringLiteral("stopped after %1 ms").arg(stoppedAfter)));
    }

    // A start that waits its turn behind a flood meets the battery guard
    // again when it runs: the voltage fell while it waited, and it is
    // refused then.
    void queuedStartCheckedAgain()
    {
        QVERIFY(WriteConfigFile("[battery]\nstart_min=11.8\nstop_below=11.2\nstop_after=30s\n"));
        sim_->SetVoltage(RawVolts(12.6));
        StartService();
        // Each settings request takes a while: the start waits for about
        // the 16 before it.
        sim_->SetDelayMs(40);
        const std::size_t from = sim_->Received().size();
        SocketFlood flood(socket_, 16);
        Serve(1500);
        QVERIFY(client_.Send(R"({"request":"start"})"));
        sim_->SetVoltage(RawVolts(11.3));
        const std::optional<QByteArray> answer = client_.ReadLine(30000);
        QVERIFY(answer);
        const QString error = QJsonDocument::fromJson(*answer).object().value("error").toString();
        qInfo("the start's answer: %s", qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("refused: the battery is at 11.3")) && error.contains(QStringLiteral("below start_min 11.8 V")), qPrintable(*answer));
        QCOMPARE(Count("start", from), 0);
        // Queued first, refused when its turn came.
        const QString log = Log();
        const qsizetype queued = log.indexOf(QRegularExpression(QStringLiteral("\\bstart from socket client \\d+\n")));
        QVERIFY2(queued >= 0, "the start was not queued");
        QVERIFY(log.indexOf(QStringLiteral("refused start from socket client"), queued) > queued);
    }

    void batteryStopsAfterLongLow()
    {
        QVERIFY(WriteConfigFile("[battery]\nstart_min=11.8\nstop_below=11.2\nstop_after=3s\n"));
        sim_->SetModeTimings(600000, 600000, 3000);
        sim_->SetMode(2);
        StartService();
        QVERIFY(WaitUntil([&] { return Mode() == 2; }, 5000));
        sim_->SetVoltage(RawVolts(11.0));
        const QDateTime lowSince = QDateTime::currentDateTimeUtc();
        QVERIFY2(WaitUntil([&] { return Count("stop") == 1; }, 15000), "the guard did not stop the heater");
        QVERIFY(lowSince.msecsTo(QDateTime::currentDateTimeUtc()) >= 2500);
        QVERIFY(Log().contains(QStringLiteral("battery guard stopped the heater: ")));
        QVERIFY(Log().contains(QStringLiteral("stop from battery guard")));
        QCOMPARE(StartsAndStops(), QStringList{"stop"});
    }

    // Starts that never reach BURNING lock the thermostat out.
    void failedStartsLockOut()
    {
        QVERIFY(WriteConfigFile("[thermostat]\nmin_run=0s\nmin_pause=0s\nmax_failed_starts=2\ntarget=25\n"));
        Thermal(0, 10, 10);
        sim_->SetFailStarts(-1);
        StartService();
        client_.Ask(R"({"request":"thermostat","mode":"heat"})");
        QVERIFY2(WaitUntil([&] { return Thermostat().value("locked_out").toBool(); }, 30000), "not locked out");
        const QJsonObject t = Thermostat();
        QCOMPARE(t.value("condition").toString(), QStringLiteral("locked_out"));
        QCOMPARE(t.value("failed_starts").toInt(), 2);
        Serve(3000);
        QCOMPARE(Count("start"), 2);
        QCOMPARE(Accounting().value("failed_starts").toInt(), 2);
        // Off and on again clears it: it tries again.
        client_.Ask(R"({"request":"thermostat","mode":"off"})");
        client_.Ask(R"({"request":"thermostat","mode":"heat"})");
        QVERIFY(WaitUntil([&] { return Count("start") == 3; }, 10000));
    }

    // A run of known length in BURNING 1 (fuel period 45: 100/45 strokes a
    // second) gives its hours and litres; they survive a restart.
    void accountingCountsARun()
    {
        QVERIFY(WriteConfigFile("[fuel]\nml_per_stroke=10\ntank_litres=20\n"));
        sim_->SetModeTimings(600000, 600000, 600000);
        StartService();
        QCOMPARE(State().value("state").toObject().value("fuel-burning1").toInt(), 45);
        // The run as the service saw it: from the first reading of BURNING 1
        // to the first of STOP.
        sim_->SetMode(2);
        QVERIFY(WaitUntil([&] { return Mode() == 2; }, 5000));
        QElapsedTimer run;
        run.start();
        Serve(6000);
        sim_->SetMode(0);
        QVERIFY(WaitUntil([&] { return Mode() == 0; }, 5000));
        const double seconds = run.elapsed() / 1000.0;
        Serve(1500);
        const QJsonObject a = Accounting();
        const double counted = a.value("hours").toObject().value("burning1").toDouble() * 3600;
        QVERIFY2(std::abs(counted - seconds) <= 1.6, qPrintable(QStringLiteral("%1 s counted, %2 s run").arg(counted).arg(seconds)));
        // litres = seconds × 100 / 45 strokes × 10 ml, within the same
        // 1.6 s as the hours (which the answer rounds).
        const double litres = a.value("litres").toDouble();
        const auto litresFor = [](double s) { return s * 100 / 45 * 10 / 1000; };
        QVERIFY2(std::abs(litres - litresFor(seconds)) <= litresFor(1.6),
                 qPrintable(QStringLiteral("%1 l for %2 s").arg(litres).arg(seconds)));
        QVERIFY(std::abs(a.value("fuel_left").toDouble() - (20 - litres)) < 0.002);

        StopService();
        StartService();
        const QJsonObject again = Accounting();
        QCOMPARE(again.value("litres").toDouble(), litres);
        QCOMPARE(again.value("hours").toObject().value("burning1").toDouble(), a.value("hours").toObject().value("burning1").toDouble());
        // Refuelled: the tank is full again, the litres in all stay.
        const QJsonObject refuelled = client_.Ask(R"({"request":"refuelled"})").value("accounting").toObject();
        QCOMPARE(refuelled.value("fuel_left").toDouble(), 20.0);
        QCOMPARE(refuelled.value("litres").toDouble(), litres);
    }

    // A full card: the accounting and the thermostat's file stay as they
    // were, each told once in the log; the service goes on, and says when
    // they are written again. The state folder is a tmpfs of 1 MiB (root
    // only).
    void fullCardKeepsTheFiles()
    {
        QVERIFY(WriteConfigFile("[fuel]\ntank_litres=20\n"));
        QVERIFY(QDir().mkpath(StateDir()));
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                        QStringLiteral("size=1m"), QStringLiteral("tmpfs"), StateDir()})
            != 0)
            QSKIP("cannot mount a tmpfs here (not root)");
        const auto unmount = qScopeGuard([&] {
            StopService();
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), StateDir()});
        });
        StartService();
        const QString accounting = StateDir() + QStringLiteral("/accounting.json");
        const QString thermostat = StateDir() + QStringLiteral("/thermostat.json");
        client_.Ask(R"({"request":"thermostat","target":21})");
        QVERIFY(WaitUntil([&] { return QFileInfo::exists(accounting) && QFileInfo::exists(thermostat); }, 5000));
        const QByteArray accountingBefore = FileText(accounting).toUtf8();
        const QByteArray thermostatBefore = FileText(thermostat).toUtf8();
        {
            QFile filler(StateDir() + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(4096, 'x');
            while (filler.write(block) == block.size()) {
            }
        }
        // The thermostat's target, and a change of mode (the accounting and
        // the history are written at it), twice each.
        const QString history = StateDir() + QStringLiteral("/history.sqlite");
        for (int i = 0; i < 2; ++i)
            QVERIFY(client_.Ask(R"({"request":"thermostat","target":22})").value("thermostat").isObject());
        sim_->SetMode(2);
        const QString full = QStringLiteral("cannot write %1: No space left on device; the previous file is kept");
        QVERIFY2(WaitUntil([&] {
            return Log().contains(full.arg(thermostat)) && Log().contains(full.arg(accounting))
                && Log().contains(QStringLiteral("cannot write the history %1: ").arg(history));
        }, 5000), qPrintable(Log()));
        sim_->SetMode(3);
        Serve(2500);
        QCOMPARE(Log().count(QStringLiteral("cannot write %1").arg(accounting)), 1);
        QCOMPARE(Log().count(QStringLiteral("cannot write %1").arg(thermostat)), 1);
        QCOMPARE(Log().count(QStringLiteral("cannot write the history")), 1);
        QCOMPARE(FileText(accounting).toUtf8(), accountingBefore);
        QCOMPARE(FileText(thermostat).toUtf8(), thermostatBefore);
        QCOMPARE(Thermostat().value("target").toDouble(), 22.0); // in memory it goes on
        // Shown: what is on the card, no start yet.
        QCOMPARE(Accounting().value("starts").toInt(), 0);
        // Room again: written at the next save, and told.
        QVERIFY(QFile::remove(StateDir() + QStringLiteral("/filler")));
        client_.Ask(R"({"request":"thermostat","target":22.5})");
        sim_->SetMode(0);
        QVERIFY2(WaitUntil([&] {
            return Log().contains(QStringLiteral("%1 is written again").arg(accounting))
                && Log().contains(QStringLiteral("%1 is written again").arg(thermostat))
                && Log().contains(QStringLiteral("the history %1 is written again").arg(history));
        }, 5000), qPrintable(Log()));
        QCOMPARE(Accounting().value("starts").toInt(), 1);
        RunAccounting read;
        QCOMPARE(read.Load(accounting), QString());
        QCOMPARE(LoadThermostatSettings(thermostat, ThermostatConfig{}).settings.target, 22.5);
        QVERIFY(!Log().contains(QStringLiteral("is damaged")));
        // What the log says of it.
        for (const QString& line : Log().split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("cannot write")) || line.contains(QStringLiteral("written again")))
                qInfo().noquote() << line;
    }

    void damagedAccountingIsSetAside()
    {
        QVERIFY(WriteConfigFile(""));
        QVERIFY(QDir().mkpath(StateDir()));
        QFile damaged(StateDir() + QStringLiteral("/accounting.json"));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("{\"version\": 1, \"seconds\": ");
        damaged.close();
        StartService();
        QVERIFY(Log().contains(QStringLiteral("is damaged")));
        QVERIFY(Log().contains(QStringLiteral("set aside as")));
        const QStringList aside = QDir(StateDir()).entryList({QStringLiteral("accounting.json.damaged-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(Accounting().value("litres").toDouble(), 0.0);
    }

    // kalvenorctl thermostat, accounting and refuelled go through the
    // service; without one they fail with status 3.
    void kalvenorctlThroughTheService()
    {
        QVERIFY(WriteConfigFile("[thermostat]\nmin_run=0s\nmin_pause=0s\n"));
        if (!FindCtl())
            return;
        StartService();
        const auto run = [&](const QStringList& args, int* exit) {
            QProcess process;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove(QStringLiteral("KALVENOR_PORT"));
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), folders_->ConfigHome());
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folders_->RuntimeDir());
            process.setProcessEnvironment(env);
            process.start(ctl_, QStringList{QStringLiteral("--socket"), socket_} + args);
            process.waitForFinished(20000);
            *exit = process.exitCode();
            return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        };
        int exit = -1;
        QString out = run({QStringLiteral("thermostat"), QStringLiteral("target"), QStringLiteral("7.5")}, &exit);
        QCOMPARE(exit, 0);
        QVERIFY2(out.startsWith(QStringLiteral("thermostat: off, target 7.5 °C\ncondition: off")), qPrintable(out));
        out = run({QStringLiteral("--json"), QStringLiteral("thermostat"), QStringLiteral("on")}, &exit);
        QCOMPARE(exit, 0);
        const QJsonObject t = QJsonDocument::fromJson(out.toUtf8()).object().value("thermostat").toObject();
        QCOMPARE(t.value("mode").toString(), QStringLiteral("heat"));
        QCOMPARE(t.value("target").toDouble(), 7.5);
        out = run({QStringLiteral("refuelled")}, &exit);
        QCOMPARE(exit, 0);
        QVERIFY2(out.contains(QStringLiteral("starts: 0, failed starts: 0")), qPrintable(out));
        out = run({QStringLiteral("--json"), QStringLiteral("accounting")}, &exit);
        QCOMPARE(exit, 0);
        QVERIFY(QJsonDocument::fromJson(out.toUtf8()).object().value("accounting").toObject().contains("litres"));
        out = run({QStringLiteral("thermostat"), QStringLiteral("warm")}, &exit);
        QCOMPARE(exit, 2);
        StopService();
        out = run({QStringLiteral("thermostat")}, &exit);
        QCOMPARE(exit, 3);
        QVERIFY2(!out.contains(QStringLiteral("thermostat:")), qPrintable(out));
    }

    // A bad value in [thermostat], [battery], [fuel] or [heater]: status 2 and the
    // key named, before anything is opened.
    void badConfiguration_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("named");
        QTest::newRow("duration without unit") << QByteArray("[thermostat]\nmin_run=10\n") << "[thermostat] min_run: '10' needs a unit";
        QTest::newRow("source") << QByteArray("[thermostat]\nsource=wifi\n") << "[thermostat] source: 'wifi'";
        QTest::newRow("hysteresis") << QByteArray("[thermostat]\nhysteresis=20\n") << "[thermostat] hysteresis: '20' is outside";
        QTest::newRow("mqtt without topic") << QByteArray("[thermostat]\nsource=mqtt\n") << "[thermostat] sensor_topic";
        QTest::newRow("start_min") << QByteArray("[battery]\nstart_min=low\n") << "[battery] start_min: 'low' is not a number";
        QTest::newRow("stop above start") << QByteArray("[battery]\nstart_min=11\nstop_below=12\n") << "[battery] stop_below";
        QTest::newRow("enabled") << QByteArray("[battery]\nenabled=maybe\n") << "[battery] enabled";
        QTest::newRow("ml_per_stroke") << QByteArray("[fuel]\nml_per_stroke=0\n") << "[fuel] ml_per_stroke";
        QTest::newRow("tank_litres") << QByteArray("[fuel]\ntank_litres=x\n") << "[fuel] tank_litres";
        QTest::newRow("actuator test timeout without unit")
            << QByteArray("[heater]\nactuator_test_timeout=60\n") << "[heater] actuator_test_timeout: '60' needs a unit";
        QTest::newRow("actuator test timeout zero")
            << QByteArray("[heater]\nactuator_test_timeout=0s\n") << "[heater] actuator_test_timeout must be longer than 0s";
    }

    void badConfiguration()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, named);
        QVERIFY(WriteConfigFile(config));
        const QString log = folders_->Root() + QStringLiteral("/bad.log");
        std::unique_ptr<QProcess> process = Launch(log);
        QVERIFY(process->waitForFinished(10000));
        QCOMPARE(process->exitCode(), 2);
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(text.contains(ConfigPath() + QStringLiteral(": ") + named), qPrintable(text));
        QCOMPARE(sim_->Received().size(), std::size_t(0));
    }
};

QTEST_GUILESS_MAIN(ServiceAutomationTest)
#include "service_automation_test.moc"
