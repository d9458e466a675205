// kalvenord's local socket as its clients meet it: the real binary, started
// with QProcess on the simulator's pseudo-terminal, with no broker (no
// MQTT), its socket and state in a temporary folder. Clients are plain unix
// sockets, so that a test can write without reading, read nothing, or leave
// in the middle of a request. What reaches the heater is read from the
// simulator's log.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "kalvenor/Version.h"

#include "protocol/Commands.h"
#include "protocol/Frame.h"
#include "protocol/Settings.h"
#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"
#include "support/LineClient.h"
#include "support/ServiceFixture.h"

namespace {

QString Text(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QJsonObject JsonLine(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

QByteArray SetRequest(const SettingInfo& s, int value)
{
    return QStringLiteral(R"({"request":"set","setting":"%1","value":%2})").arg(Text(s.name)).arg(value).toUtf8();
}

QByteArray ActuatorRequest(const char* onOff, const ActuatorInfo& a)
{
    return QStringLiteral(R"({"request":"%1","actuator":"%2"})").arg(QLatin1String(onOff), Text(a.name)).toUtf8();
}

const SettingInfo& Setting(std::string_view name)
{
    return *SettingByName(name);
}

// A socket file that nothing listens on: what a service that was killed
// leaves behind.
bool MakeStaleSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray local = QFile::encodeName(path);
    std::memcpy(address.sun_path, local.constData(), std::min<std::size_t>(local.size(), sizeof address.sun_path - 1));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return bound;
}

} // namespace

class ServiceSocketTest : public QObject, ServiceFixture {
    Q_OBJECT

private:
    // Set in kalvenord's environment besides the folders'.
    std::map<QString, QString> environment_;

    // kalvenord on the simulator, its socket in the runtime folder (a
    // folder it has to make), its log in a file.
    std::unique_ptr<QProcess> Launch(HeaterSim& sim, const QString& socket, const QString& logPath,
                                     const QStringList& extra = {})
    {
        WriteConfigFile(config_);
        QProcessEnvironment environment = folders_->Environment();
        for (const auto& [name, value] : environment_)
            environment.insert(name, value);
        return LaunchService(ServiceArguments(sim, socket) << QStringLiteral("--verbose") << extra, environment, logPath);
    }

    // The configuration file's text for the next Launch.
    QByteArray config_;

    void StartService()
    {
        service_ = Launch(*sim_, socket_, LogPath());
        QVERIFY(service_->waitForStarted(5000));
    }

    bool WaitMode(LineClient& client, int mode, int timeoutMs = 10000)
    {
        return WaitUntil([&] { return client.Ask(R"({"request":"state"})").value("state").toObject().value("mode").toInt(-1) == mode; },
                         timeoutMs);
    }

private slots:
    void initTestCase() { FindService(); }

    void init()
    {
        config_.clear();
        environment_.clear();
        if (!OpenFixture())
            return;
        sim_->SetModeTimings(600000, 600000, 600000);
    }

    void cleanup()
    {
        StopService();
        CloseFixture();
    }

    // The local socket's actuator tests: whatever expose_actuator_tests
    // says, and not switched off by the timeout that ends a remote
    // front end's.
    void actuatorTestsStayOn()
    {
        config_ = "[heater]\nactuator_test_timeout=1s\n";
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        const ActuatorInfo& pump = *ActuatorByName("fuel-pump");
        QCOMPARE(client.Ask(ActuatorRequest("on", pump)).value("state").toString(), QStringLiteral("on"));
        QVERIFY(sim_->ActuatorOn(pump.onCode));
        Serve(3000);
        QVERIFY(sim_->ActuatorOn(pump.onCode));
        QCOMPARE(client.Ask(ActuatorRequest("off", pump)).value("state").toString(), QStringLiteral("off"));
        QVERIFY(!sim_->ActuatorOn(pump.onCode));
        QVERIFY(!Log().contains("switches fuel-pump off"));
    }

    // Each request and what comes back, in turn on one connection: a bad
    // line is answered and the connection goes on.
    void protocol()
    {
        const SettingInfo& fuel = Setting("fuel-kindling");
        const ActuatorInfo& plug = ActuatorTable[0];
        sim_->SetSetting(fuel.setCode, 50);
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        const QString port = QString::fromStdString(sim_->SlavePath());

        struct Case {
            const char* what;
            QByteArray request;
            int exit;         // -1: an answer, not an error
            QString contains; // in the error's text
            std::function<bool(const QJsonObject&)> holds;
        };
        const auto has = [](const char* key, const QJsonValue& value) {
            return [key = QString::fromLatin1(key), value](const QJsonObject& o) { return o.value(key) == value; };
        };
        // A whole line of exactly the limit: still a request.
        QByteArray longest = R"({"request":"status"})";
        longest.append(QByteArray(4096 - longest.size(), ' '));
        const std::vector<Case> cases{
            {"service", R"({"request":"service"})", -1, {},
             [&](const QJsonObject& o) {
                 return o.value("service") == "kalvenord" && o.value("version") == KALVENOR_VERSION
                     && o.value("port") == port && o.value("port_open") == true && o.value("connected") == true;
             }},
            {"state", R"({"request":"state"})", -1, {},
             [&](const QJsonObject& o) {
                 const QJsonObject s = o.value("state").toObject();
                 return o.size() == 1 && s.value("connected") == true && s.value("fuel-kindling") == 50
                     && s.value("mode_text") == "STOP" && s.value(Text(plug.name)) == "off";
             }},
            {"status", R"({"request":"status"})", -1, {},
             [](const QJsonObject& o) { return o.value("mode") == 0 && o.value("mode_text") == "STOP" && o.contains("voltage") && o.contains("temperature"); }},
            {"settings", R"({"request":"settings"})", -1, {},
             [&](const QJsonObject& o) { return o.value(Text(fuel.name)) == 50 && o.value("cabin-fan") == "constantly" && o.size() == int(SettingCount) + 1; }},
            {"on", ActuatorRequest("on", plug), -1, {}, has("state", "on")},
            {"off", ActuatorRequest("off", plug), -1, {}, has("state", "off")},
            {"set", SetRequest(fuel, 70), -1, {}, [&](const QJsonObject& o) { return o.value("setting") == Text(fuel.name) && o.value("asked") == 70 && o.value("value") == 70; }},
            {"set cabin fan", R"({"request":"set","setting":"cabin-fan","value":"above-50"})", -1, {}, has("value", "above-50")},
            {"write-config", R"({"request":"write-config"})", -1, {}, has(fuel.name.data(), 70)},
            {"restore-factory", R"({"request":"restore-factory"})", -1, {}, has(fuel.name.data(), int(HeaterSim::FactorySetting(fuel.setCode)))},
            // The state follows the read-back, the cabin fan mode too.
            {"state after restore-factory", R"({"request":"state"})", -1, {},
             [&](const QJsonObject& o) {
                 const QJsonObject s = o.value("state").toObject();
                 return s.value("cabin_fan") == (HeaterSim::FactorySetting(SetCabinFanMode) ? "above-50" : "constantly")
                     && s.value(Text(fuel.name)) == int(HeaterSim::FactorySetting(fuel.setCode));
             }},
            {"longest line", longest, -1, {}, has("mode_text", "STOP")},
            {"unwatch", R"({"request":"unwatch"})", -1, {}, has("watching", false)},
            {"keys it does not use", R"({"request":"status","value":3})", -1, {}, has("mode", 0)},
            {"malformed JSON", R"({"request":)", 2, "not JSON", {}},
            {"text", "status", 2, "not JSON", {}},
            {"array", R"(["status"])", 2, "a request is a JSON object", {}},
            {"number", "42", 2, "", {}},
            {"empty line", "", 2, "empty line", {}},
            {"blank line", " \t\r", 2, "empty line", {}},
            {"no request", R"({"setting":"run-time"})", 2, "no request given; the requests are status,", {}},
            {"unknown request", R"({"request":"boost"})", 2, "unknown request 'boost'; the requests are", {}},
            {"request not a string", R"({"request":5})", 2, "unknown request 5", {}},
            {"on without actuator", R"({"request":"on"})", 2, "on takes one actuator", {}},
            {"actuator not a string", R"({"request":"off","actuator":1})", 2, "off takes one actuator", {}},
            {"unknown actuator", R"({"request":"on","actuator":"boost"})", 2, "unknown actuator 'boost'", {}},
            {"set without value", R"({"request":"set","setting":"run-time"})", 2, "set takes a setting and a value", {}},
            {"set without setting", R"({"request":"set","value":3})", 2, "set takes a setting and a value", {}},
            {"unknown setting", R"({"request":"set","setting":"boost","value":3})", 2, "unknown setting 'boost'", {}},
            {"value not a number", R"({"request":"set","setting":"run-time","value":"ten"})", 2, "run-time takes a whole number", {}},
            {"a fraction", R"({"request":"set","setting":"run-time","value":12.5})", 2, "not 12.5", {}},
            {"above the range", SetRequest(fuel, fuel.max + 1), 2, QStringLiteral("not %1").arg(fuel.max + 1), {}},
            {"below the range", SetRequest(fuel, fuel.min - 1), 2, QStringLiteral("not %1").arg(fuel.min - 1), {}},
            {"cabin fan word", R"({"request":"set","setting":"cabin-fan","value":"fast"})", 2, "cabin-fan is constantly or above-50, not 'fast'", {}},
            {"oversized line", QByteArray(5000, 'x'), 2, "request over 4096 bytes", {}},
            {"one byte over", longest + ' ', 2, "request over 4096 bytes", {}},
            {"start", R"({"request":"start"})", -1, {}, has("command", "start")},
            {"stop", R"({"request":"stop"})", -1, {}, has("command", "stop")},
        };
        for (const Case& c : cases) {
            const std::size_t from = sim_->Received().size();
            QVERIFY2(client.Send(c.request), c.what);
            const std::optional<QByteArray> line = client.ReadLine();
            QVERIFY2(line, c.what);
            const QJsonObject answer = JsonLine(*line);
            const QString shown = QStringLiteral("%1: %2").arg(QLatin1String(c.what), QString::fromUtf8(*line));
            QVERIFY2(!answer.isEmpty(), qPrintable(shown));
            if (c.exit < 0) {
                QVERIFY2(!answer.contains("error"), qPrintable(shown));
                QVERIFY2(c.holds(answer), qPrintable(shown));
            } else {
                QCOMPARE(answer.size(), 2);
                QVERIFY2(answer.value("exit") == c.exit, qPrintable(shown));
                QVERIFY2(answer.value("error").toString().contains(c.contains), qPrintable(shown));
                // Nothing went to the heater but the reads.
                QVERIFY2(CommandsSince(*sim_, from).isEmpty(), qPrintable(shown + QStringLiteral(" sent ") + CommandsSince(*sim_, from).join(u' ')));
            }
            // One answer, nothing more.
            QVERIFY2(client.Pending().isEmpty(), qPrintable(shown));
        }
        QCOMPARE(sim_->Mode(), std::uint8_t(4));
        // The heater got what was asked.
        QCOMPARE(int(sim_->PermanentSetting(fuel.setCode)), 70);
    }

    // A heater request's answer is, byte for byte, the line kalvenorctl
    // --json prints for the same command on its own port: here a second
    // simulator, given the same commands in the same order.
    void answersAsKalvenorctl()
    {
        if (!FindCtl())
            return;
        HeaterSim direct;
        QVERIFY(direct.Open());
        direct.SetModeTimings(600000, 600000, 600000);
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        // No service where kalvenorctl looks: it uses the port itself.
        const QString runtime = folders_->Root() + QStringLiteral("/ctl-runtime");
        QVERIFY(QDir().mkpath(runtime));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KALVENOR_PORT"));
        env.remove(QStringLiteral("KALVENOR_SOCKET"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folders_->ConfigHome());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

        const QString plug = Text(ActuatorTable[0].name);
        const std::vector<std::pair<QByteArray, QStringList>> pairs{
            {R"({"request":"status"})", {"status"}},
            {R"({"request":"settings"})", {"settings"}},
            {SetRequest(Setting("fuel-kindling"), 70), {"set", "fuel-kindling", "70"}},
            {R"({"request":"set","setting":"cabin-fan","value":"above-50"})", {"set", "cabin-fan", "above-50"}},
            {ActuatorRequest("on", ActuatorTable[0]), {"on", plug}},
            {ActuatorRequest("off", ActuatorTable[0]), {"off", plug}},
            {R"({"request":"write-config"})", {"write-config"}},
            {R"({"request":"restore-factory"})", {"restore-factory"}},
            {R"({"request":"start"})", {"start"}},
            {R"({"request":"stop"})", {"stop"}},
            // A word on the command line: a string here.
            {R"({"request":"set","setting":"run-time","value":"100"})", {"set", "run-time", "100"}},
            {R"({"request":"on","actuator":"boost"})", {"on", "boost"}},
        };
        for (const auto& [request, args] : pairs) {
            QVERIFY(client.Send(request));
            const std::optional<QByteArray> answer = client.ReadLine();
            QVERIFY(answer);
            QProcess process;
            process.setProcessEnvironment(env);
            process.start(ctl_, QStringList{QStringLiteral("--port"), QString::fromStdString(direct.SlavePath()),
                                           QStringLiteral("--json")}
                                   + args);
            QVERIFY(process.waitForFinished(20000));
            const QByteArray printed = process.readAllStandardOutput();
            QCOMPARE(*answer + '\n', printed);
            QCOMPARE(JsonLine(*answer).value("exit").toInt(0), process.exitCode());
        }
    }

    // Requests written at once are answered in their order: the service's
    // own answers wait for the heater's before them, also when the heater's
    // wait in the queue behind another client's.
    void answersInOrder()
    {
        StartService();
        LineClient client, other;
        QVERIFY(WaitReady(client));
        QVERIFY(other.Connect(socket_));
        sim_->SetDelayMs(40);
        for (int round = 0; round < 3; ++round) {
            // The other client's settings take a while on the line.
            const std::size_t from = sim_->Received().size();
            QVERIFY(other.Send(R"({"request":"settings"})"));
            QVERIFY(WaitUntil([&] {
                const auto all = sim_->Received();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (all[i].code == PreRead)
                        return true;
                return false;
            }, 10000));
            QVERIFY(client.Write(R"({"request":"settings"})" "\n" R"({"request":"service"})" "\n"
                                 R"({"request":"status"})" "\n" R"({"request":"state"})" "\n" R"({"request":"boost"})"
                                 "\n"));
            const QStringList keys{"run-time", "service", "mode_text", "state", "error"};
            for (const QString& key : keys) {
                const std::optional<QByteArray> line = client.ReadLine(20000);
                QVERIFY(line);
                QVERIFY2(JsonLine(*line).contains(key), qPrintable(key + QStringLiteral(": ") + QString::fromUtf8(*line)));
            }
            QVERIFY(JsonLine(other.ReadLine(20000).value_or(QByteArray())).contains("run-time"));
        }
    }

    // The panel's mode locks hold for the socket's clients: while the
    // heater runs, what the window locks is refused without reaching it.
    void refusedWhileBurning()
    {
        sim_->SetModeTimings(300, 600000, 600000);
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        QCOMPARE(client.Ask(R"({"request":"start"})").value("command").toString(), "start");
        QVERIFY(WaitMode(client, 2));

        const std::size_t from = sim_->Received().size();
        const std::vector<QByteArray> refused{
            ActuatorRequest("on", ActuatorTable[0]),
            ActuatorRequest("off", ActuatorTable[1]),
            SetRequest(Setting("turbine-kindling"), 5),
            SetRequest(Setting("run-time"), 20),
            R"({"request":"write-config"})",
            R"({"request":"restore-factory"})",
            R"({"request":"start"})",
        };
        for (const QByteArray& request : refused) {
            const QJsonObject answer = client.Ask(request);
            QVERIFY2(answer.value("exit") == 4, request.constData());
            QVERIFY2(answer.value("error").toString().contains("refused: the heater is burning (mode 2, BURNING 1)"),
                     qPrintable(answer.value("error").toString()));
        }
        QVERIFY2(CommandsSince(*sim_, from).isEmpty(), qPrintable(CommandsSince(*sim_, from).join(u' ')));
        QVERIFY(LogShows(QStringLiteral("refused write-config from socket client")));

        // The running adjustments, the cabin fan and the reads are allowed.
        QCOMPARE(client.Ask(SetRequest(Setting("fuel-burning1"), 60)).value("value").toInt(), 60);
        QCOMPARE(int(sim_->Setting(Setting("fuel-burning1").setCode)), 60);
        QCOMPARE(client.Ask(R"({"request":"set","setting":"cabin-fan","value":"above-50"})").value("value").toString(), "above-50");
        QCOMPARE(client.Ask(R"({"request":"status"})").value("mode").toInt(), 2);
        // And stop.
        QCOMPARE(client.Ask(R"({"request":"stop"})").value("command").toString(), "stop");
        QCOMPARE(sim_->Mode(), std::uint8_t(4));
        // Blowing: nothing but the reads and the cabin fan.
        QCOMPARE(client.Ask(SetRequest(Setting("fuel-burning1"), 50)).value("exit").toInt(), 4);
    }

    // Two clients commanding while the poll runs: each command goes out
    // once, is answered before the next goes out, and each client gets its
    // own answers in its order.
    void twoClientsNeverInterleave()
    {
        StartService();
        LineClient a, b;
        QVERIFY(WaitReady(a));
        QVERIFY(b.Connect(socket_));
        const SettingInfo& sa = Setting("fuel-burning1");
        const SettingInfo& sb = Setting("fuel-burning2");
        sim_->ClearLog();
        const int rounds = 25;
        for (int i = 0; i < rounds; ++i) {
            // Both written before either answer is read.
            QVERIFY(a.Send(SetRequest(sa, sa.min + i)));
            QVERIFY(b.Send(SetRequest(sb, sb.min + i)));
            QVERIFY(b.Send(R"({"request":"status"})"));
            const QJsonObject answerA = JsonLine(a.ReadLine().value_or(QByteArray()));
            const QJsonObject answerB = JsonLine(b.ReadLine().value_or(QByteArray()));
            const QJsonObject statusB = JsonLine(b.ReadLine().value_or(QByteArray()));
            QCOMPARE(answerA.value("setting").toString(), Text(sa.name));
            QCOMPARE(answerA.value("value").toInt(), sa.min + i);
            QCOMPARE(answerB.value("setting").toString(), Text(sb.name));
            QCOMPARE(answerB.value("value").toInt(), sb.min + i);
            QCOMPARE(statusB.value("mode").toInt(), 0);
        }
        // The line: command, its answer, command, its answer... each set
        // once (a command sent into another's wait would have been
        // answered wrongly and tried again).
        const std::vector<SimFrame> log = sim_->Log();
        QVERIFY(log.size() > std::size_t(4 * rounds));
        std::size_t sets = 0;
        for (std::size_t i = 0; i + 1 < log.size(); i += 2) {
            QVERIFY2(log[i].fromPanel && !log[i + 1].fromPanel, qPrintable(QString::number(i)));
            QCOMPARE(log[i].bytes.size(), FrameSize);
            QCOMPARE(log[i + 1].bytes.size(), FrameSize);
            QCOMPARE(log[i + 1].bytes[1], log[i].bytes[1]);
            QVERIFY(log[i + 1].time >= log[i].time);
        }
        for (const ReceivedCommand& c : sim_->Received())
            if (c.code == sa.setCode || c.code == sb.setCode)
                ++sets;
        QCOMPARE(sets, std::size_t(2 * rounds));
        QVERIFY(!Log().contains("failed"));
        QVERIFY(!Log().contains("another value"));
    }

    void socketMode()
    {
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(socket_).constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 07777, mode_t(0660));
        // Group dialout when the service may give it (root, or a member).
        const group* dialout = ::getgrnam("dialout");
        bool member = ::geteuid() == 0;
        if (dialout) {
            std::vector<gid_t> groups(std::size_t(std::max(0, ::getgroups(0, nullptr))));
            groups.resize(std::size_t(std::max(0, ::getgroups(int(groups.size()), groups.data()))));
            member = member || ::getegid() == dialout->gr_gid
                || std::find(groups.begin(), groups.end(), dialout->gr_gid) != groups.end();
        }
        if (dialout && member)
            QCOMPARE(st.st_gid, dialout->gr_gid);
        else
            QCOMPARE(st.st_gid, ::getegid());

        // Stopped, it removes the socket.
        client.Close();
        StopService();
        QVERIFY(!QFileInfo::exists(socket_));
    }

    void staleSocketReplaced()
    {
        QVERIFY(QDir().mkpath(QFileInfo(socket_).absolutePath()));
        QVERIFY(MakeStaleSocket(socket_));
        QVERIFY(QFileInfo::exists(socket_));
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        QVERIFY(LogShows(QStringLiteral("replaced the socket a service that ended left at ") + socket_));
    }

    void liveSocketRefused()
    {
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        // A second service on a heater of its own, the same socket.
        HeaterSim other;
        QVERIFY(other.Open());
        const QString otherLog = folders_->Root() + QStringLiteral("/second.log");
        std::unique_ptr<QProcess> second = Launch(other, socket_, otherLog);
        QVERIFY(second->waitForFinished(15000));
        QCOMPARE(second->exitCode(), 1);
        QFile log(otherLog);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(log.readAll().contains(QStringLiteral("another kalvenord serves %1").arg(socket_).toUtf8()), "no reason given");
        // The first goes on, its socket in place.
        QCOMPARE(client.Ask(R"({"request":"service"})").value("port").toString(), QString::fromStdString(sim_->SlavePath()));
        LineClient later;
        QVERIFY(later.Connect(socket_));
        QCOMPARE(later.Ask(R"({"request":"service"})").value("service").toString(), "kalvenord");
    }

    // Standard error as systemd gives it to the journal: $JOURNAL_STREAM
    // names its device and inode. Each line then begins with its priority:
    // <6> information, <4> a warning, <3> an error. Elsewhere, and where
    // the variable names another stream (inherited), plain lines.
    void journalPriorities_data()
    {
        QTest::addColumn<QString>("stream");
        QTest::newRow("the journal") << QStringLiteral("LOG");
        QTest::newRow("not the journal") << QString();
        QTest::newRow("another stream") << QStringLiteral("OTHER");
    }

    void journalPriorities()
    {
        QFETCH(QString, stream);
        const auto streamOf = [](const QString& path) {
            QFile(path).open(QIODevice::Append);
            struct stat file {};
            if (::stat(QFile::encodeName(path).constData(), &file) != 0)
                return QString();
            return QStringLiteral("%1:%2").arg(quint64(file.st_dev)).arg(quint64(file.st_ino));
        };
        const QString otherLog = folders_->Root() + QStringLiteral("/second.log");
        const QString other = folders_->Root() + QStringLiteral("/other.log");
        const bool journal = stream == u"LOG";
        // The variable names the log file it writes to, or another file.
        if (!stream.isEmpty())
            environment_[QStringLiteral("JOURNAL_STREAM")] = streamOf(journal ? LogPath() : other);
        QVERIFY(!journal || !environment_.at(QStringLiteral("JOURNAL_STREAM")).isEmpty());

        // A warning: the socket a service that was killed left.
        QVERIFY(QDir().mkpath(QFileInfo(socket_).absolutePath()));
        QVERIFY(MakeStaleSocket(socket_));
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        QVERIFY(LogShows(QStringLiteral("serving ")));
        // An error: a second service that cannot make its socket's folder.
        if (journal)
            environment_[QStringLiteral("JOURNAL_STREAM")] = streamOf(otherLog);
        HeaterSim second;
        QVERIFY(second.Open());
        std::unique_ptr<QProcess> failed =
            Launch(second, QStringLiteral("/proc/kalvenor/kalvenord.sock"), otherLog);
        QVERIFY(failed->waitForFinished(15000));
        QCOMPARE(failed->exitCode(), 1);
        StopService();

        const auto prefix = [journal](int priority) {
            return (journal ? QStringLiteral("<%1>").arg(priority) : QString()) + QStringLiteral("kalvenord: ");
        };
        const QString log = Log();
        const QString failedLog = FileText(otherLog);
        const QString opened = QStringLiteral("opened ") + QString::fromStdString(sim_->SlavePath()) + u'\n';
        const QString replaced = QStringLiteral("replaced the socket a service that ended left at ") + socket_;
        const QString cannot = QStringLiteral("cannot make the folder /proc/kalvenor for the socket");
        QVERIFY2(log.contains(prefix(6) + opened), qPrintable(log));
        QVERIFY2(log.contains(prefix(4) + replaced), qPrintable(log));
        QVERIFY2(log.contains(prefix(6) + QStringLiteral("stopped\n")), qPrintable(log));
        QVERIFY2(failedLog.contains(prefix(3) + cannot), qPrintable(failedLog));
        // Every line, not only these.
        const QRegularExpression line(journal ? QStringLiteral("^<[346]>kalvenord: [^<]") : QStringLiteral("^kalvenord: "));
        for (const QString& text : {log, failedLog})
            for (const QString& one : text.split(u'\n', Qt::SkipEmptyParts))
                QVERIFY2(line.match(one).hasMatch(), qPrintable(one));
    }

    void noSocketFolder()
    {
        // A socket where no folder can be made: kalvenord does not start.
        socket_ = QStringLiteral("/proc/kalvenor/kalvenord.sock");
        StartService();
        QVERIFY(service_->waitForFinished(15000));
        QCOMPARE(service_->exitCode(), 1);
        QVERIFY(Log().contains("cannot make the folder /proc/kalvenor for the socket"));
    }

    void watch()
    {
        StartService();
        LineClient watcher, other;
        QVERIFY(WaitReady(watcher));
        QVERIFY(other.Connect(socket_));
        QCOMPARE(watcher.Ask(R"({"request":"watch"})").value("watching").toBool(), true);
        // The state at once.
        QJsonObject event = JsonLine(watcher.ReadLine().value_or(QByteArray()));
        QCOMPARE(event.value("event").toString(), "state");
        QCOMPARE(event.value("state").toObject().value("connected").toBool(), true);

        // A change.
        sim_->SetTemperature(61);
        QVERIFY(WaitUntil([&] {
            const std::optional<QByteArray> line = watcher.ReadLine(200);
            return line && JsonLine(*line).value("state").toObject().value("temperature").toInt() == 61;
        }, 10000));

        // A problem: another client's refused request.
        sim_->SetMode(2);
        QVERIFY(WaitMode(other, 2));
        QCOMPARE(other.Ask(R"({"request":"write-config"})").value("exit").toInt(), 4);
        QJsonObject problem;
        QVERIFY(WaitUntil([&] {
            const std::optional<QByteArray> line = watcher.ReadLine(200);
            if (line && JsonLine(*line).value("event") == "problem")
                problem = JsonLine(*line);
            return !problem.isEmpty();
        }, 10000));
        QVERIFY2(problem.value("text").toString().startsWith("refused write-config from socket client"),
                 qPrintable(problem.value("text").toString()));
        const QDateTime at = QDateTime::fromString(problem.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY(at.isValid());
        QCOMPARE(at.timeSpec(), Qt::UTC);
        QVERIFY(qAbs(at.secsTo(QDateTime::currentDateTimeUtc())) < 30);

        // Requests on the watching connection: answers among the events,
        // each line one whole object.
        sim_->SetMode(0);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(watcher.Send(R"({"request":"settings"})"));
            sim_->SetTemperature(std::uint8_t(20 + i));
            bool answered = false;
            while (!answered) {
                const std::optional<QByteArray> line = watcher.ReadLine();
                QVERIFY(line);
                const QJsonObject o = JsonLine(*line);
                QVERIFY2(!o.isEmpty(), line->constData());
                answered = o.contains("run-time");
                QVERIFY(answered || o.contains("event"));
            }
        }
        // Unwatched: answers only.
        QVERIFY(watcher.Send(R"({"request":"unwatch"})"));
        QVERIFY(WaitUntil([&] { return JsonLine(watcher.ReadLine(200).value_or(QByteArray())).contains("watching"); }, 10000));
        sim_->SetTemperature(70);
        Serve(3500);
        QVERIFY(!watcher.ReadLine(100));
    }

    // A client that writes and never reads: it is told it floods and is
    // closed; the service goes on.
    void flood()
    {
        StartService();
        LineClient ready, flooder;
        QVERIFY(WaitReady(ready));
        QVERIFY(flooder.Connect(socket_));
        QByteArray many;
        for (int i = 0; i < 10000; ++i)
            many += R"({"request":"status"})" "\n";
        // The service may close it before all is written.
        flooder.Write(many, 5000);
        QVERIFY(flooder.WaitClosed(10000));
        QVERIFY(flooder.Pending().contains("the client floods"));
        QVERIFY(LogShows(QStringLiteral("it floods")));
        QCOMPARE(ready.Ask(R"({"request":"status"})").value("mode").toInt(), 0);
        // Sixteen ahead are fine.
        QByteArray sixteen;
        for (int i = 0; i < 16; ++i)
            sixteen += R"({"request":"status"})" "\n";
        QVERIFY(ready.Write(sixteen));
        for (int i = 0; i < 16; ++i)
            QCOMPARE(JsonLine(ready.ReadLine().value_or(QByteArray())).value("mode").toInt(), 0);
    }

    // A watcher that stops reading is dropped once its output backs up;
    // the others go on.
    void slowWatcherDropped()
    {
        sim_->SetMode(2);
        StartService();
        LineClient slow, busy;
        QVERIFY(WaitReady(busy));
        QVERIFY(slow.Connect(socket_));
        QCOMPARE(slow.Ask(R"({"request":"watch"})").value("watching").toBool(), true);
        // Each refusal, each from a client of its own, is a problem event
        // for the watcher, which reads nothing more. (One client's refusals
        // of one kind are one event a minute.)
        const QByteArray refused = ActuatorRequest("on", ActuatorTable[0]);
        bool dropped = false;
        int asked = 0;
        for (; asked < 20000 && !dropped; ++asked) {
            LineClient once;
            QVERIFY(once.Connect(socket_));
            QCOMPARE(once.Ask(refused).value("exit").toInt(), 4);
            if (asked % 200 == 199)
                dropped = Log().contains("reads too slowly");
        }
        qInfo("dropped after %d problem events", asked);
        QVERIFY(LogShows(QStringLiteral("reads too slowly")));
        QCOMPARE(Log().count("reads too slowly"), 1);
        QVERIFY(slow.WaitClosed(10000));
        QCOMPARE(busy.Ask(R"({"request":"status"})").value("mode").toInt(), 2);
    }

    void leavesMidWatchAndMidRequest()
    {
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        // Mid-watch.
        {
            LineClient watcher;
            QVERIFY(watcher.Connect(socket_));
            QCOMPARE(watcher.Ask(R"({"request":"watch"})").value("watching").toBool(), true);
        }
        sim_->SetTemperature(44);
        // Mid-request: the heater takes its time to answer.
        sim_->SetDelayMs(150);
        for (int i = 0; i < 5; ++i) {
            LineClient leaver;
            QVERIFY(leaver.Connect(socket_));
            QVERIFY(leaver.Send(R"({"request":"settings"})"));
            QVERIFY(leaver.Send(R"({"request":"status"})"));
        }
        // The one that stayed gets its own answer, in time.
        const QJsonObject status = client.Ask(R"({"request":"status"})", 20000);
        QCOMPARE(status.value("temperature").toInt(), 44);
        QVERIFY(!status.contains("run-time"));
        sim_->SetDelayMs(0);
        QVERIFY(LogShows(QStringLiteral("left")));
        QCOMPARE(client.Ask(R"({"request":"settings"})").value("cabin-fan").toString(), "constantly");
        QVERIFY(service_->state() == QProcess::Running);
    }

    // A client that has sent all it asks and shut down its writing side
    // gets every answer; then the service closes the connection.
    void halfClosedClientAnswered()
    {
        StartService();
        LineClient ready;
        QVERIFY(WaitReady(ready));
        LineClient client;
        QVERIFY(client.Connect(socket_));
        QVERIFY(client.Write(R"({"request":"status"})" "\n" R"({"request":"service"})" "\n" R"({"request":"settings"})" "\n"));
        client.EndInput();
        QVERIFY(client.WaitClosed());
        const QList<QByteArray> lines = client.Pending().split('\n');
        QCOMPARE(lines.size(), 4);
        QVERIFY(JsonLine(lines[0]).contains("mode_text"));
        QVERIFY(JsonLine(lines[1]).contains("service"));
        QVERIFY(JsonLine(lines[2]).contains("run-time"));
        QVERIFY(lines[3].isEmpty());
        QVERIFY(LogShows(QStringLiteral("left")));
    }

    // A last request without its newline is answered with an error, not
    // run (it may have been cut short).
    void unterminatedLineAnswered()
    {
        StartService();
        LineClient ready;
        QVERIFY(WaitReady(ready));
        LineClient client;
        QVERIFY(client.Connect(socket_));
        QVERIFY(client.Write(R"({"request":"service"})" "\n" R"({"request":"start"})"));
        client.EndInput();
        QVERIFY(client.WaitClosed());
        const QList<QByteArray> lines = client.Pending().split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(JsonLine(lines[0]).contains("service"));
        QCOMPARE(JsonLine(lines[1]).value("exit").toInt(), 2);
        QVERIFY(JsonLine(lines[1]).value("error").toString().contains("ended without a newline"));
        Serve(500);
        QCOMPARE(sim_->Mode(), std::uint8_t(0));
    }

    // SIGTERM: a request waiting in the queue is answered with an error,
    // the socket goes away, the service ends with status 0.
    void stopWhileWaiting()
    {
        StartService();
        LineClient slow, waiting;
        QVERIFY(WaitReady(slow));
        QVERIFY(waiting.Connect(socket_));
        sim_->SetDelayMs(300);
        const std::size_t from = sim_->Received().size();
        QVERIFY(slow.Send(R"({"request":"settings"})"));
        QVERIFY(sim_->WaitForReceived(from + 1, 5000));
        QVERIFY(waiting.Send(R"({"request":"status"})"));
        Serve(100);
        service_->terminate();
        const QJsonObject answer = JsonLine(waiting.ReadLine().value_or(QByteArray()));
        QCOMPARE(answer.value("error").toString(), "status: the service is stopping");
        QCOMPARE(answer.value("exit").toInt(), 3);
        QVERIFY(waiting.WaitClosed());
        QVERIFY(slow.WaitClosed());
        QVERIFY(service_->waitForFinished(10000));
        QCOMPARE(service_->exitStatus(), QProcess::NormalExit);
        QCOMPARE(service_->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(socket_));
    }

    void tooManyClients()
    {
        StartService();
        std::vector<std::unique_ptr<LineClient>> clients;
        clients.push_back(std::make_unique<LineClient>());
        QVERIFY(WaitReady(*clients.back()));
        while (clients.size() < 32) {
            clients.push_back(std::make_unique<LineClient>());
            QVERIFY(clients.back()->Connect(socket_));
            QCOMPARE(clients.back()->Ask(R"({"request":"service"})").value("service").toString(), "kalvenord");
        }
        LineClient extra;
        QVERIFY(extra.Connect(socket_));
        const QJsonObject refused = JsonLine(extra.ReadLine().value_or(QByteArray()));
        QCOMPARE(refused.value("error").toString(), "too many clients");
        QCOMPARE(refused.value("exit").toInt(), 3);
        QVERIFY(extra.WaitClosed());
        QVERIFY(LogShows(QStringLiteral("refused a socket client: 32 are connected already")));
        // One leaves: there is room again.
        clients.pop_back();
        QVERIFY(WaitUntil([&] {
            LineClient again;
            return again.Connect(socket_) && again.Ask(R"({"request":"service"})").value("service") == "kalvenord";
        }, 5000));
        for (auto& c : clients)
            QCOMPARE(c->Ask(R"({"request":"state"})").value("state").toObject().value("connected").toBool(), true);
    }
    // The line's diagnostics: the object MQTT publishes, on the socket. The
    // poll's transactions are counted as answered, the port named; in a
    // running mode it is answered too, and once the heater is silent its
    // polls are counted unanswered and the state says it is gone.
    void diagnostics()
    {
        StartService();
        LineClient client;
        QVERIFY(WaitReady(client));
        const auto line = [&client] {
            return client.Send(R"({"request":"diagnostics"})") ? client.ReadLine().value_or(QByteArray()) : QByteArray();
        };
        const auto diagnostics = [&line] { return JsonLine(line()).value("diagnostics").toObject(); };
        const QByteArray first = line();
        QVERIFY2(first.startsWith("{\"diagnostics\": {\"answered\":"), first.constData());
        QCOMPARE(JsonLine(first).size(), 1);
        QJsonObject d = diagnostics();
        QVERIFY2(d.value("answered").toInt() > 0, qPrintable(QJsonDocument(d).toJson()));
        QCOMPARE(d.value("port").toString(), QString::fromStdString(sim_->SlavePath()));
        QCOMPARE(d.value("unanswered").toInt(-1), 0);
        for (const char* key : {"damaged", "retries"})
            QVERIFY2(d.value(key).isDouble(), key);
        QVERIFY(d.contains("last_error") && d.contains("last_error_at"));

        sim_->SetMode(2);
        QVERIFY(WaitMode(client, 2));
        QVERIFY(diagnostics().value("answered").toInt() > 0);

        sim_->SetSilent(true);
        QVERIFY(WaitUntil([&] { return diagnostics().value("unanswered").toInt() > 0; }, 15000));
        d = diagnostics();
        QVERIFY(d.value("retries").toInt() > 0);
        QCOMPARE(d.value("port").toString(), QString::fromStdString(sim_->SlavePath()));
    }
};

QTEST_GUILESS_MAIN(ServiceSocketTest)
#include "service_socket_test.moc"
