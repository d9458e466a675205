// kalvenorctl through kalvenord: the real programs, started with QProcess,
// against the simulator on a real pseudo-terminal, in folders of the test's
// own (no broker). The service listens where a user's service does,
// $XDG_RUNTIME_DIR/kalvenor/kalvenord.sock, so kalvenorctl finds it as it
// would from cron. Each command's output through the service is compared
// with its output on the port itself (--direct, the service stopped) from
// the same state of the simulator: standard output, standard error and the
// exit status, as text and as JSON.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <memory>
#include <optional>

#include "heater/CommandRules.h"
#include "heater/HeaterCommands.h"
#include "protocol/Commands.h"
#include "protocol/Settings.h"
#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"
#include "support/ServiceFixture.h"

namespace {

struct CtlRun {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// A watch's lines with the time taken out ("TIME"), after checking that it
// has the form a watch writes: 2025-01-14T06:30:00.200+01:00.
QString WithoutTimes(const QString& out)
{
    static const QRegularExpression time(
        QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3})?[+-]\\d\\d:\\d\\d"));
    QString copy = out;
    return copy.replace(time, QStringLiteral("TIME"));
}

// A setting by its command-line name.
const SettingInfo& Setting(std::string_view name)
{
    return *SettingByName(name);
}

} // namespace

class ServiceSocketCtlTest : public QObject, ServiceFixture {
    Q_OBJECT

private:
    QString port_;

    // The folders' environment, with env's NAME=VALUE entries.
    QProcessEnvironment Environment(const QStringList& extra = {}) const
    {
        QProcessEnvironment env = folders_->Environment();
        for (const QString& pair : extra)
            env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        return env;
    }

    // kalvenorctl to its end; env holds NAME=VALUE entries.
    CtlRun Ctl(const QStringList& args, const QStringList& env = {}) const
    {
        QProcess process;
        process.setProcessEnvironment(Environment(env));
        process.start(ctl_, args);
        CtlRun run;
        run.finished = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit;
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // kalvenord on the simulator, no broker, with a configuration file of
    // our own (never the system's), listening on socket_, where a user's
    // service does; returns once it serves a connected heater there.
    bool StartService()
    {
        if (!WriteConfigFile({}))
            return false;
        service_ = LaunchService(ServiceArguments() << QStringLiteral("--verbose"), Environment(), LogPath());
        if (!service_->waitForStarted(5000))
            return false;
        return WaitUntil([this] { return Service().value(QStringLiteral("connected")).toBool(); }, 15000);
    }

    // One request on the service's socket and the line it answers, as an
    // object (empty when nobody answers).
    QByteArray AskService(const QByteArray& request) const
    {
        QLocalSocket socket;
        socket.connectToServer(socket_);
        if (!socket.waitForConnected(1000))
            return {};
        socket.write(request + '\n');
        QByteArray got;
        while (!got.contains('\n') && socket.waitForReadyRead(5000))
            got += socket.readAll();
        return got.left(got.indexOf('\n'));
    }

    QJsonObject Service() const
    {
        return QJsonDocument::fromJson(AskService(QByteArrayLiteral("{\"request\":\"service\"}"))).object();
    }

    // What the service's poll last read of the heater.
    QJsonObject ServiceState() const
    {
        return QJsonDocument::fromJson(AskService(QByteArrayLiteral("{\"request\":\"state\"}")))
            .object()
            .value(QStringLiteral("state"))
            .toObject();
    }

    // The state every row starts from: the mode given, settings in their
    // ranges and none at its factory value, the cabin fan constantly, the
    // run time clamped to 60 or not, the heater answering or silent.
    void Prepare(int mode, bool clampRunTime, bool silent)
    {
        int i = 0;
        for (const auto& s : SettingTable) {
            int value = s.min + 1 + i++;
            if (value == s.factory)
                ++value;
            sim_->SetSettingRange(s.setCode, static_cast<std::uint8_t>(s.min), static_cast<std::uint8_t>(s.max));
            sim_->SetSetting(s.setCode, static_cast<std::uint8_t>(value));
        }
        const SettingInfo& runTime = Setting("run-time");
        if (clampRunTime)
            sim_->SetSettingRange(runTime.setCode, static_cast<std::uint8_t>(runTime.min), 60);
        sim_->SetSetting(CabinFanSetting.setCode, CabinFanConstantly);
        sim_->SetMode(static_cast<std::uint8_t>(mode));
        sim_->SetSilent(silent);
    }

    // Prepare, and with the service running, wait until its poll has seen
    // that state (its mode locks go by what it read last).
    bool PrepareServed(int mode, bool clampRunTime, bool silent)
    {
        Prepare(mode, clampRunTime, silent);
        return WaitUntil([&] {
            const QJsonObject state = ServiceState();
            if (silent)
                return !state.value(QStringLiteral("connected")).toBool(true);
            return state.value(QStringLiteral("connected")).toBool() && state.value(QStringLiteral("mode")).toInt(-1) == mode;
        }, 10000);
    }

private slots:
    void initTestCase()
    {
        if (FindService())
            FindCtl();
    }

    void init()
    {
        if (!OpenFixture())
            return;
        // A started heater stays in its mode for the test.
        sim_->SetModeTimings(600000, 600000, 600000);
        port_ = QString::fromStdString(sim_->SlavePath());
    }

    void cleanup()
    {
        EndService();
        CloseFixture();
    }

    // Every command through the service and on the port itself, from the
    // same state: the same output, text and JSON, and the same status.
    void sameAsDirect_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("clampRunTime");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("status");
        const auto row = [](const char* name, const QStringList& args, int mode = 0, bool clamp = false,
                            bool silent = false, int status = ExitDone) {
            QTest::newRow(name) << args << mode << clamp << silent << status;
        };
        row("status", {"status"});
        row("status burning", {"status"}, 2);
        row("settings", {"settings"});
        row("set fuel pump period", {"set", "fuel-kindling", "70"});
        row("set turbine level", {"set", "turbine-burning1", "7"});
        row("set run time", {"set", "run-time", "45"});
        row("set run time, the heater holds less", {"set", "run-time", "70"}, 0, true);
        row("set cabin fan", {"set", "cabin-fan", "above-50"});
        row("set while burning", {"set", "fuel-burning1", "60"}, 2);
        row("cabin fan while blowing", {"set", "cabin-fan", "constantly"}, 4);
        row("on fan", {"on", "fan"});
        row("off fuel pump", {"off", "fuel-pump"});
        row("on water pump", {"on", "water-pump"});
        row("start", {"start"});
        row("stop", {"stop"}, 2);
        row("write-config", {"write-config"});
        row("restore-factory", {"restore-factory"});
        row("watch", {"watch", "--count", "3", "--interval", "0.2"});
        row("watch burning", {"watch", "--count", "2", "--interval", "0.5"}, 3);
        row("watch, heater silent", {"watch", "--count", "2"}, 0, false, true);
        row("usage error", {"set", "run-time", "100"}, 0, false, false, ExitUsage);
    }

    void sameAsDirect()
    {
        QFETCH(QStringList, args);
        QFETCH(int, mode);
        QFETCH(bool, clampRunTime);
        QFETCH(bool, silent);
        QFETCH(int, status);
        const QStringList onPort{QStringLiteral("--port"), port_};
        const QStringList json{QStringLiteral("--json")};

        QVERIFY2(StartService(), "kalvenord did not serve the heater");
        QVERIFY(PrepareServed(mode, clampRunTime, silent));
        const CtlRun servedText = Ctl(onPort + args);
        QVERIFY(PrepareServed(mode, clampRunTime, silent));
        const CtlRun servedJson = Ctl(onPort + json + args);
        // While the service holds the port, only the service could have
        // answered.
        EndService();

        const QStringList direct = QStringList{QStringLiteral("--direct")} + onPort;
        Prepare(mode, clampRunTime, silent);
        const CtlRun directText = Ctl(direct + args);
        Prepare(mode, clampRunTime, silent);
        const CtlRun directJson = Ctl(direct + json + args);

        const auto same = [&](const CtlRun& served, const CtlRun& onItsOwn) {
            QVERIFY(served.finished);
            QVERIFY(onItsOwn.finished);
            QCOMPARE(served.exitCode, status);
            QCOMPARE(onItsOwn.exitCode, status);
            QCOMPARE(WithoutTimes(served.out), WithoutTimes(onItsOwn.out));
            QCOMPARE(served.err, onItsOwn.err);
        };
        same(servedText, directText);
        if (QTest::currentTestFailed())
            return;
        same(servedJson, directJson);
        if (QTest::currentTestFailed())
            return;
        if (status == ExitDone)
            QVERIFY(!servedText.out.isEmpty() && !servedJson.out.isEmpty());
        if (args.front() == u"watch") {
            const int count = args.at(args.indexOf(QStringLiteral("--count")) + 1).toInt();
            QCOMPARE(servedText.out.count(u'\n'), count + 1); // the header
            QCOMPARE(servedJson.out.count(u'\n'), count);
            QCOMPARE(servedText.out.contains(QStringLiteral("no answer")), silent);
        }
    }

    // A request the heater's mode locks: the service's refusal, printed as
    // every failure is, exactly as the socket answered it.
    void refusedThroughService()
    {
        QVERIFY2(StartService(), "kalvenord did not serve the heater");
        QVERIFY(PrepareServed(2, false, false));
        HeaterRequest request;
        request.kind = HeaterRequest::Kind::On;
        request.actuator = ActuatorByName("plug");
        const std::optional<QString> why = RefusalInMode(request, 2);
        QVERIFY(why);

        const CtlRun text = Ctl({QStringLiteral("--port"), port_, QStringLiteral("on"), QStringLiteral("plug")});
        QVERIFY(text.finished);
        QCOMPARE(text.exitCode, ExitRefused);
        QVERIFY(text.out.isEmpty());
        QVERIFY2(text.err.startsWith(QStringLiteral("kalvenorctl: on: refused: the heater is burning")), qPrintable(text.err));
        QVERIFY2(text.err.contains(*why), qPrintable(text.err));
        QCOMPARE(text.err.count(u'\n'), 1);

        const QByteArray socketAnswer = AskService(RequestJson(request));
        const CtlRun json = Ctl({QStringLiteral("--json"), QStringLiteral("on"), QStringLiteral("plug")});
        QCOMPARE(json.exitCode, ExitRefused);
        QCOMPARE(json.out, QString::fromUtf8(socketAnswer) + u'\n');
        QCOMPARE(json.err, text.err);
        const QJsonObject failure = QJsonDocument::fromJson(json.out.toUtf8()).object();
        QCOMPARE(failure.value(QStringLiteral("exit")).toInt(), ExitRefused);
        QCOMPARE(QStringLiteral("kalvenorctl: ") + failure.value(QStringLiteral("error")).toString() + u'\n', text.err);

        // Nothing of it reached the heater.
        for (const ReceivedCommand& c : sim_->Received())
            QVERIFY(c.code != request.actuator->onCode);
        QCOMPARE(sim_->Mode(), std::uint8_t(2));
    }

    // A cron job's start while the service holds the port: through the
    // service it works; on the port itself the port is in use, as before.
    void cronStartWhileServed()
    {
        QVERIFY2(StartService(), "kalvenord did not serve the heater");
        QVERIFY(PrepareServed(0, false, false));
        const QStringList cron{QStringLiteral("KALVENOR_PORT=") + port_};

        const CtlRun direct = Ctl({QStringLiteral("--direct"), QStringLiteral("start")}, cron);
        QVERIFY(direct.finished);
        QCOMPARE(direct.exitCode, ExitPortUnusable);
        QVERIFY(direct.out.isEmpty());
        QVERIFY2(direct.err.startsWith(QStringLiteral("kalvenorctl: cannot use %1 ($KALVENOR_PORT): in use by process ").arg(port_)),
                 qPrintable(direct.err));
        QVERIFY2(direct.err.endsWith(QStringLiteral(" (kalvenord)\n")), qPrintable(direct.err));
        QCOMPARE(sim_->Mode(), std::uint8_t(0));

        const CtlRun start = Ctl({QStringLiteral("start")}, cron);
        QVERIFY(start.finished);
        QCOMPARE(start.exitCode, ExitDone);
        QCOMPARE(start.out, QStringLiteral("start: done\n"));
        QVERIFY(start.err.isEmpty());
        QCOMPARE(sim_->Mode(), std::uint8_t(1));

        // The port the panel remembers counts as the port given.
        QFile remembered(folders_->ConfigHome() + QStringLiteral("/Kalvenor.conf"));
        QVERIFY(remembered.open(QIODevice::WriteOnly | QIODevice::Truncate));
        remembered.write("[General]\nPort=" + port_.toUtf8() + "\n");
        remembered.close();
        const CtlRun stop = Ctl({QStringLiteral("stop")});
        QCOMPARE(stop.exitCode, ExitDone);
        QCOMPARE(stop.out, QStringLiteral("stop: done\n"));
        QCOMPARE(sim_->Mode(), std::uint8_t(4));
    }

    // Which way a command goes: the service for its port or for a command
    // without one; the port itself for another port; a socket given on
    // the command line must answer.
    void whichWay()
    {
        QVERIFY2(StartService(), "kalvenord did not serve the heater");
        QVERIFY(PrepareServed(0, false, false));

        // No port of its own: the service's.
        const CtlRun bare = Ctl({QStringLiteral("status")});
        QCOMPARE(bare.exitCode, ExitDone);
        QVERIFY(bare.out.startsWith(QStringLiteral("mode: 0 STOP\n")));

        // The same port by another name (the simulator's link).
        const QString link = folders_->RuntimeDir() + QStringLiteral("/kalvenor/ports/heater-sim");
        QVERIFY(sim_->Register(link.toStdString()));
        const CtlRun linked = Ctl({QStringLiteral("--port"), link, QStringLiteral("status")});
        QCOMPARE(linked.exitCode, ExitDone);
        QVERIFY(linked.err.isEmpty());

        // Another port: that port itself.
        HeaterSim other;
        QVERIFY(other.Open());
        other.SetMode(2);
        const CtlRun elsewhere = Ctl({QStringLiteral("--port"), QString::fromStdString(other.SlavePath()), QStringLiteral("status")});
        QCOMPARE(elsewhere.exitCode, ExitDone);
        QVERIFY2(elsewhere.out.startsWith(QStringLiteral("mode: 2 BURNING 1\n")), qPrintable(elsewhere.out));
        QVERIFY(!other.Received().empty());
        const CtlRun missing = Ctl({QStringLiteral("--port"), QStringLiteral("/nonexistent/ttyUSB9"), QStringLiteral("status")});
        QCOMPARE(missing.exitCode, ExitPortUnusable);
        QCOMPARE(missing.err, QStringLiteral("kalvenorctl: cannot use /nonexistent/ttyUSB9 (--port): not found\n"));

        // The socket given: this one, or a failure.
        const CtlRun given = Ctl({QStringLiteral("--socket"), socket_, QStringLiteral("status")});
        QCOMPARE(given.exitCode, ExitDone);
        const QString nowhere = folders_->Root() + QStringLiteral("/nowhere.sock");
        const CtlRun none = Ctl({QStringLiteral("--socket"), nowhere, QStringLiteral("--port"), port_, QStringLiteral("status")});
        QVERIFY(none.finished);
        QCOMPARE(none.exitCode, ExitPortUnusable);
        QVERIFY(none.out.isEmpty());
        QCOMPARE(none.err, QStringLiteral("kalvenorctl: no kalvenord answers at %1: no socket there\n").arg(nowhere));
        const CtlRun noneJson = Ctl({QStringLiteral("--json"), QStringLiteral("--socket"), nowhere, QStringLiteral("status")});
        QCOMPARE(noneJson.exitCode, ExitPortUnusable);
        QCOMPARE(QJsonDocument::fromJson(noneJson.out.toUtf8()).object().value(QStringLiteral("exit")).toInt(), ExitPortUnusable);
        // $KALVENOR_SOCKET is where to look, not a must: with nothing there
        // the port is used (and is in use here).
        const CtlRun byVariable = Ctl({QStringLiteral("--port"), port_, QStringLiteral("status")},
                                      {QStringLiteral("KALVENOR_SOCKET=") + nowhere});
        QCOMPARE(byVariable.exitCode, ExitPortUnusable);
        QVERIFY2(byVariable.err.contains(QStringLiteral("in use by process")), qPrintable(byVariable.err));
        const CtlRun byVariableHere = Ctl({QStringLiteral("--port"), port_, QStringLiteral("status")},
                                          {QStringLiteral("KALVENOR_SOCKET=") + socket_});
        QCOMPARE(byVariableHere.exitCode, ExitDone);
        // --direct and --socket together are a usage error.
        const CtlRun both = Ctl({QStringLiteral("--direct"), QStringLiteral("--socket"), socket_, QStringLiteral("status")});
        QCOMPARE(both.exitCode, ExitUsage);
    }

    // ports: the port the service serves is usable, through it.
    void portsShowsTheServedPort()
    {
        const QString link = folders_->RuntimeDir() + QStringLiteral("/kalvenor/ports/heater-sim");
        QVERIFY(sim_->Register(link.toStdString()));
        const CtlRun free = Ctl({QStringLiteral("ports")});
        QCOMPARE(free.exitCode, ExitDone);
        QString freeLine;
        for (const QString& line : free.out.split(u'\n'))
            if (line.startsWith(link + u':'))
                freeLine = line;
        QVERIFY2(!freeLine.isEmpty() && !freeLine.contains(u'('), qPrintable(free.out));

        QVERIFY2(StartService(), "kalvenord did not serve the heater");
        const CtlRun served = Ctl({QStringLiteral("ports")});
        QCOMPARE(served.exitCode, ExitDone);
        QVERIFY(served.err.isEmpty());
        QVERIFY2(served.out.contains(freeLine + QStringLiteral(" (served by kalvenord)\n")), qPrintable(served.out));
        // Every other line as it was.
        QCOMPARE(QString(served.out).remove(QStringLiteral(" (served by kalvenord)")), free.out);

        const CtlRun json = Ctl({QStringLiteral("--json"), QStringLiteral("ports")});
        QCOMPARE(json.exitCode, ExitDone);
        bool found = false;
        for (const QJsonValue& value : QJsonDocument::fromJson(json.out.toUtf8()).array()) {
            const QJsonObject port = value.toObject();
            if (port.value(QStringLiteral("path")).toString() != link) {
                QVERIFY(!port.contains(QStringLiteral("served_by")));
                continue;
            }
            found = true;
            QCOMPARE(port.value(QStringLiteral("usable")).toBool(), true);
            QCOMPARE(port.value(QStringLiteral("reason")).toString(), QString());
            QCOMPARE(port.value(QStringLiteral("served_by")).toString(), QStringLiteral("kalvenord"));
        }
        QVERIFY2(found, qPrintable(json.out));

        // On its own kalvenorctl sees the port in use by the service.
        const CtlRun direct = Ctl({QStringLiteral("--direct"), QStringLiteral("ports")});
        QVERIFY2(direct.out.contains(QRegularExpression(QRegularExpression::escape(freeLine)
                                                        + QStringLiteral(" \\(cannot be used: in use by process \\d+ \\(kalvenord\\)\\)\n"))),
                 qPrintable(direct.out));
    }

    // A watch through the service: SIGINT ends it with status 0; the
    // service going away ends it with a failure.
    void watchEnds()
    {
        QVERIFY2(StartService(), "kalvenord did not serve the heater");
        QProcess watch;
        watch.setProcessEnvironment(Environment());
        watch.start(ctl_, {QStringLiteral("--port"), port_, QStringLiteral("watch"), QStringLiteral("--interval"), QStringLiteral("0.2")});
        QVERIFY(watch.waitForStarted(5000));
        QByteArray out;
        QVERIFY(WaitUntil([&] {
            out += watch.readAllStandardOutput();
            return out.count('\n') >= 3;
        }, 10000));
        ::kill(static_cast<pid_t>(watch.processId()), SIGINT);
        QVERIFY(watch.waitForFinished(5000));
        QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
        QCOMPARE(watch.exitCode(), ExitDone);
        QVERIFY(watch.readAllStandardError().isEmpty());

        QProcess lost;
        lost.setProcessEnvironment(Environment());
        lost.start(ctl_, {QStringLiteral("--json"), QStringLiteral("watch"), QStringLiteral("--interval"), QStringLiteral("0.2")});
        QVERIFY(lost.waitForStarted(5000));
        out.clear();
        QVERIFY(WaitUntil([&] {
            out += lost.readAllStandardOutput();
            return out.count('\n') >= 2;
        }, 10000));
        EndService();
        QVERIFY(lost.waitForFinished(5000));
        QCOMPARE(lost.exitCode(), ExitPortUnusable);
        out += lost.readAllStandardOutput();
        const QString err = QString::fromUtf8(lost.readAllStandardError());
        QCOMPARE(err, QStringLiteral("kalvenorctl: kalvenord at %1 went away\n").arg(socket_));
        const QList<QByteArray> lines = out.trimmed().split('\n');
        QCOMPARE(QJsonDocument::fromJson(lines.back()).object().value(QStringLiteral("exit")).toInt(), ExitPortUnusable);
    }
    // kalvenorctl diagnostics: the service's line to the heater as text
    // and, with --json, the service's answer line; a command that failed
    // is the last error, with its time. Never on the port itself.
    void diagnostics()
    {
        QVERIFY2(StartService(), "kalvenord did not serve the heater");
        const CtlRun text = Ctl({QStringLiteral("diagnostics")});
        QVERIFY(text.finished);
        QCOMPARE(text.exitCode, ExitDone);
        QVERIFY2(text.err.isEmpty(), qPrintable(text.err));
        const QStringList lines = text.out.split(u'\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("port: ") + port_);
        QVERIFY2(QRegularExpression(QStringLiteral("^last minute: [1-9]\\d* answered, \\d+ unanswered, \\d+ damaged, (1 retry|(0|[2-9]|\\d\\d+) retries)$"))
                     .match(lines[1])
                     .hasMatch(),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], QStringLiteral("last error: none"));
        QCOMPARE(lines[3], QString());

        const CtlRun json = Ctl({QStringLiteral("--json"), QStringLiteral("diagnostics")});
        QCOMPARE(json.exitCode, ExitDone);
        QVERIFY2(json.out.startsWith(QStringLiteral("{\"diagnostics\": {")) && json.out.endsWith(u'\n'), qPrintable(json.out));
        const QJsonObject object = QJsonDocument::fromJson(json.out.toUtf8()).object();
        QCOMPARE(object.size(), 1);
        const QJsonObject d = object.value(QStringLiteral("diagnostics")).toObject();
        QCOMPARE(d.value(QStringLiteral("port")).toString(), port_);
        QVERIFY(d.value(QStringLiteral("answered")).toInt() > 0);
        QVERIFY(d.value(QStringLiteral("last_error")).isNull());

        // A command the silent heater leaves unanswered: the last error.
        QVERIFY(PrepareServed(0, false, true));
        QCOMPARE(Ctl({QStringLiteral("status")}).exitCode, ExitNoAnswer);
        const CtlRun failed = Ctl({QStringLiteral("diagnostics")});
        QCOMPARE(failed.exitCode, ExitDone);
        QVERIFY2(QRegularExpression(QStringLiteral("\nlast minute: \\d+ answered, [1-9]\\d* unanswered, \\d+ damaged, (1 retry|(0|[2-9]|\\d\\d+) retries)\n"
                                                   "last error: status from socket client \\d+ failed: .+ "
                                                   "\\(at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\)\n$"))
                     .match(failed.out)
                     .hasMatch(),
                 qPrintable(failed.out));

        const CtlRun direct = Ctl({QStringLiteral("--direct"), QStringLiteral("--port"), port_, QStringLiteral("diagnostics")});
        QCOMPARE(direct.exitCode, ExitPortUnusable);
        QCOMPARE(direct.err, QStringLiteral("kalvenorctl: diagnostics needs kalvenord; --direct uses the port itself\n"));
    }
};

QTEST_GUILESS_MAIN(ServiceSocketCtlTest)
#include "service_socket_ctl_test.moc"
