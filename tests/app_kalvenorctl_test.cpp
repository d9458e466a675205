// kalvenorctl as a user runs it: the real binary, started with QProcess,
// against the simulator on a real pseudo-terminal, in folders of the test's
// own. What it prints is compared with the simulator's model, what it sends
// with the simulator's log, and write-config and restore-factory with the
// frames the panel's own buttons send (run here on a window-less view).
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "heater/HeaterSession.h"
#include "heater/MemoryView.h"
#include "panel/Panel.h"
#include "link/UucpLock.h"
#include "protocol/Commands.h"
#include "protocol/Settings.h"
#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"

namespace {

// The frames of one status poll, in the order they go out. QStringList comparison is by position,
// so tests that expect this list also check the order. It serves as the trace of a single poll for
// watch as well, and as a marker run after refused commands.
const QStringList StatusReads{CommandText(ReadMode), CommandText(ReadVoltage), CommandText(ReadTemperature)};

// The panel's read-back of the settings: PreRead, each read code, the cabin
// fan mode.
QStringList SettingsReads()
{
    QStringList list{CommandText(PreRead)};
    // The expected reads follow SettingTable, so a setting added to the table is expected here
    // too, at its place in the table. The cabin fan mode is kept outside the table and has to be
    // added by hand after the loop.
    for (const auto& s : SettingTable)
        list << CommandText(s.readCode);
    list << CommandText(CabinFanSetting.readCode);
    return list;
}

QString Name(std::string_view text)
{
    // A string_view carries its own length and need not end in a null character, so the size is
    // passed along instead of letting Qt look for the end.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// What one finished kalvenorctl run left behind. The exit codes the tests expect are 0 for
// success, 1 when the heater does not answer properly or output is lost, 2 for a wrong command
// line, and 3 when the port or the service cannot be used. The initial -1 is none of these.
struct Run {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
    // Empty parts are skipped, so the newline that ends the output does not count as a further
    // line. Blank lines inside the output vanish as well, which is why tests that care about the
    // exact text compare out itself.
    QStringList Lines() const { return out.split(u'\n', Qt::SkipEmptyParts); }
};

// The heater control of the panel in this process, as a running panel
// holds the port: a session, the port open with our lock.
class InProcessPanel {
public:
    explicit InProcessPanel(const QString& port)
    {
        // The panel's state lives outside this object, so it is reset before the session opens and
        // again after it closes. Otherwise a value such as Connected, set by one test, would still
        // be there in the next.
        ResetPanelState();
        // The result is only stored, because a failed check in a constructor would not end the
        // test that is running. Tests check opened right after building the object.
        opened = session_.Open(port.toStdString());
    }
    ~InProcessPanel()
    {
        // Closed here in the body, so that the port is given up before the shared state is reset.
        // The tests rely on this at the end of a scope: once the object is gone, the frames in the
        // log are complete and can be compared.
        session_.Close();
        ResetPanelState();
    }

    // Declared before session_, which is built on it: members are constructed in order of
    // declaration and destroyed in reverse, so the view exists for the whole life of the session.
    // Swapping the two would hand the session a view that is not constructed yet.
    MemoryView view;
    bool opened = false;

private:
    HeaterSession session_{view};
};

} // namespace

// Qt Test calls initTestCase once, then init, the test and cleanup for each data row, so every row
// starts with new folders, a new simulator and an empty log. A typical test prepares the
// simulator's model directly, runs the real binary through OnSim or Ctl, and then compares three
// things: the exit code, the printed text and the frames in the simulator's log. ClearLog
// separates the runs within one test.
class AppKalvenorctlTest : public QObject {
    Q_OBJECT

private:
    QString bin_;
    std::unique_ptr<IsolatedFolders> folders_;
    std::unique_ptr<HeaterSim> sim_;
    // Device path of the current simulator. It is set in init, which runs after the _data
    // functions, so data rows cannot use it; portChoice has its rows say "sim" for that reason.
    QString port_;

    QString ConfigHome() const { return folders_->ConfigHome(); }
    QString RuntimeDir() const { return folders_->RuntimeDir(); }

    QProcessEnvironment Environment(const QStringList& extra) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A KALVENOR_PORT from the shell that started the tests would otherwise take part in the
        // choice of port. A test that wants the variable passes it in extra, which is applied last
        // and so wins over everything set above.
        env.remove(QStringLiteral("KALVENOR_PORT"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), ConfigHome());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), RuntimeDir());
        // The name is the part before the first equals sign and the value is all that follows,
        // further equals signs included: "LC_ALL=de_DE.UTF-8" gives LC_ALL and de_DE.UTF-8.
        for (const QString& pair : extra)
            env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        return env;
    }

    // Only starts the process and returns. The caller keeps the QProcess and does the waiting,
    // which lets a test redirect the output first or send a signal while the tool is still
    // running.
    void Launch(QProcess& process, const QStringList& args, const QStringList& env = {}) const
    {
        process.setProcessEnvironment(Environment(env));
        process.start(bin_, args);
    }

    // Runs kalvenorctl to its end; env holds NAME=VALUE entries.
    Run Ctl(const QStringList& args, const QStringList& env = {}) const
    {
        QProcess process;
        Launch(process, args, env);
        Run run;
        // False when the program could not be started, ran longer than 20 seconds or died of a
        // signal; the exit code means something only when this is true. The wait does not run this
        // thread's event loop, so the simulator has to answer without it.
        run.finished = process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit;
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // With --port and the simulator's device in front.
    Run OnSim(const QStringList& args, const QStringList& env = {}) const
    {
        // A port given with --port goes before the environment and the remembered one, so tests
        // that come through here do not depend on either. args may still hold options of its own,
        // before or after the command word.
        return Ctl(QStringList{QStringLiteral("--port"), port_} + args, env);
    }

    // Writes the store in which the panel keeps its port, replacing what was there. A failing
    // QVERIFY returns from this helper only: the test is marked as failed, but the calling
    // function goes on. The port is written without quotes, which suits a device path; QSettings
    // would read a value with a comma as a list.
    void Remember(const QString& port) const
    {
        QFile file(ConfigHome() + QStringLiteral("/Kalvenor.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\nPort=" + port.toUtf8() + "\n");
    }

    // Settings in their ranges, none at its factory value, in table order.
    std::vector<int> GiveSettings(bool cabinFanAbove50)
    {
        std::vector<int> values;
        int i = 0;
        for (const auto& s : SettingTable) {
            // The offset grows down the table to spread the values of settings that share a
            // minimum. The third entry (i = 2) with a minimum of 0 gets 0 + 1 + 2 = 3, or 4 if 3
            // is its factory value. Ranges have to be wide enough for this: nothing here checks
            // the maximum, so a long table or a narrow range needs another rule.
            int value = s.min + 1 + i++;
            if (value == s.factory)
                ++value;
            // Changes the simulator's model directly and not over the line, so the log stays empty
            // and a test can compare it without clearing it first.
            sim_->SetSetting(s.setCode, static_cast<std::uint8_t>(value));
            values.push_back(value);
        }
        // The cabin fan is not part of the returned vector, whose indexes match those of
        // SettingTable.
        sim_->SetSetting(CabinFanSetting.setCode, cabinFanAbove50 ? CabinFanAbove50 : CabinFanConstantly);
        return values;
    }

private slots:
    void initTestCase()
    {
        // There is no fallback folder: without the variable, or without an executable file at that
        // path, this function fails, and Qt Test then runs none of the tests.
        const QString dir = qEnvironmentVariable("KALVENOR_BIN_DIR");
        QVERIFY2(!dir.isEmpty(), "KALVENOR_BIN_DIR is not set");
        bin_ = dir + QStringLiteral("/kalvenorctl");
        QVERIFY2(QFileInfo(bin_).isExecutable(), qPrintable(bin_ + QStringLiteral(" is not built")));
    }

    void init()
    {
        // The folders come first and the simulator after them. The port path is read last, since
        // the pseudo-terminal behind it exists only after Open has succeeded.
        folders_ = std::make_unique<IsolatedFolders>();
        QVERIFY(folders_->IsValid());
        QVERIFY(QDir().mkpath(ConfigHome()));
        QVERIFY(QDir().mkpath(RuntimeDir()));
        sim_ = std::make_unique<HeaterSim>();
        QVERIFY(sim_->Open());
        // A started heater stays in its mode for the test.
        sim_->SetModeTimings(600000, 600000, 600000);
        port_ = QString::fromStdString(sim_->SlavePath());
    }

    void cleanup()
    {
        // Runs after a failed test as well, so a simulator or folder cannot leak into the next
        // row. The order is the reverse of init.
        sim_.reset();
        folders_.reset();
    }

    void helpForEveryCommand()
    {
        const Run all = Ctl({QStringLiteral("--help")});
        QVERIFY(all.finished);
        QCOMPARE(all.exitCode, 0);
        QVERIFY(all.err.isEmpty());
        QVERIFY(all.out.startsWith(QStringLiteral("Usage: kalvenorctl [--port PORT] [--json] COMMAND [ARGS]\n")));
        for (const auto& s : SettingTable)
            QVERIFY2(all.out.contains(Name(s.name)), s.name.data());
        QVERIFY(all.out.contains(Name(CabinFanSetting.name)));

        const QStringList commands{"ports", "status", "settings", "start", "stop", "on", "off", "set",
                                   "write-config", "restore-factory", "watch"};
        for (const QString& command : commands) {
            // The word boundaries matter for the short commands: a plain search for "on" would
            // already be satisfied by "options" in the usage line.
            QVERIFY2(all.out.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(command)))),
                     qPrintable(command));
            const Run one = Ctl({command, QStringLiteral("--help")});
            QCOMPARE(one.exitCode, 0);
            QVERIFY2(one.out.startsWith(QStringLiteral("Usage: kalvenorctl [--port PORT] [--json] ") + command),
                     qPrintable(one.out));
        }
        // Covers all the help runs above. They were started without a port, and none of them may
        // talk to the heater.
        QVERIFY(SentByName(*sim_).isEmpty());
    }

    void status_data()
    {
        QTest::addColumn<int>("mode");
        // The raw reading, not volts. The rows fit 0.75 + 0.084 * raw, rounded to hundredths: 148
        // gives 0.75 + 12.432 = 13.182, shown as 13.18, and 255 gives 0.75 + 21.42 = 22.17.
        QTest::addColumn<int>("voltage");
        QTest::addColumn<int>("temperature");
        QTest::addColumn<QStringList>("text");
        QTest::addColumn<QString>("json");
        QTest::newRow("burning 1") << 2 << 148 << 25
                                   << QStringList{"mode: 2 BURNING 1", "voltage: 13.18 V", QStringLiteral("temperature: 25 \u00b0C")}
                                   << R"({"mode": 2, "mode_text": "BURNING 1", "voltage": 13.18, "temperature": 25})";
        QTest::newRow("stop, lowest readings")
            << 0 << 0 << 0 << QStringList{"mode: 0 STOP", "voltage: 0.75 V", QStringLiteral("temperature: 0 \u00b0C")}
            << R"({"mode": 0, "mode_text": "STOP", "voltage": 0.75, "temperature": 0})";
        QTest::newRow("blowing, highest readings")
            << 4 << 255 << 255 << QStringList{"mode: 4 BLOWING", "voltage: 22.17 V", QStringLiteral("temperature: 255 \u00b0C")}
            << R"({"mode": 4, "mode_text": "BLOWING", "voltage": 22.17, "temperature": 255})";
        // Zeros at the end are dropped, and the decimal point with them: raw 3 gives 0.75 + 0.252
        // = 1.002, which is shown as 1 and not as 1.00.
        QTest::newRow("whole volts") << 1 << 3 << 20
                                     << QStringList{"mode: 1 KINDLING", "voltage: 1 V", QStringLiteral("temperature: 20 \u00b0C")}
                                     << R"({"mode": 1, "mode_text": "KINDLING", "voltage": 1, "temperature": 20})";
        // A mode number without a text is no error. The plain line then ends after the number,
        // while the JSON object keeps its mode_text key with an empty string, so its shape stays
        // the same. The voltage here is 0.75 + 1.848 = 2.598, shown as 2.6.
        QTest::newRow("tenths, a mode without text")
            << 9 << 22 << 30 << QStringList{"mode: 9", "voltage: 2.6 V", QStringLiteral("temperature: 30 \u00b0C")}
            << R"({"mode": 9, "mode_text": "", "voltage": 2.6, "temperature": 30})";
    }

    void status()
    {
        QFETCH(int, mode);
        QFETCH(int, voltage);
        QFETCH(int, temperature);
        QFETCH(QStringList, text);
        QFETCH(QString, json);
        sim_->SetMode(static_cast<std::uint8_t>(mode));
        sim_->SetVoltage(static_cast<std::uint8_t>(voltage));
        sim_->SetTemperature(static_cast<std::uint8_t>(temperature));
        // A locale with a decimal comma changes nothing.
        const QStringList german{QStringLiteral("LC_ALL=de_DE.UTF-8"), QStringLiteral("LANG=de_DE.UTF-8")};

        const Run plain = OnSim({QStringLiteral("status")}, german);
        QVERIFY(plain.finished);
        QCOMPARE(plain.exitCode, 0);
        QCOMPARE(plain.err, QString());
        QCOMPARE(plain.Lines(), text);
        QCOMPARE(SentByName(*sim_), StatusReads);

        sim_->ClearLog();
        const Run asJson = OnSim({QStringLiteral("--json"), QStringLiteral("status")}, german);
        QCOMPARE(asJson.exitCode, 0);
        // Compared as text, so the order of the keys, the spacing and the way numbers are written
        // all count. Parsing it afterwards shows that the same text is also valid JSON and agrees
        // with the simulator's model.
        QCOMPARE(asJson.out, json + u'\n');
        const QJsonObject object = QJsonDocument::fromJson(asJson.out.toUtf8()).object();
        QCOMPARE(object.value(QStringLiteral("mode")).toInt(), int(sim_->Mode()));
        QCOMPARE(object.value(QStringLiteral("temperature")).toInt(), int(sim_->Temperature()));
        // The model gives whole hundredths, so raw 148 becomes 1318 / 100.0 = 13.18, the number
        // the tool has to print.
        QCOMPARE(object.value(QStringLiteral("voltage")).toDouble(), ShownVoltageHundredths(sim_->Voltage()) / 100.0);
        QCOMPARE(SentByName(*sim_), StatusReads);
    }

    void settings_data()
    {
        QTest::addColumn<bool>("above50");
        QTest::newRow("cabin fan above 50") << true;
        QTest::newRow("cabin fan constantly") << false;
    }

    void settings()
    {
        QFETCH(bool, above50);
        // The returned values are not needed: the expected text is built from what the simulator
        // holds. As none of the table's settings is at its factory value, a tool that printed
        // defaults would fail.
        GiveSettings(above50);
        const QString fan = above50 ? QStringLiteral("above-50") : QStringLiteral("constantly");

        const Run plain = OnSim({QStringLiteral("settings")});
        QCOMPARE(plain.exitCode, 0);
        QStringList expected;
        for (const auto& s : SettingTable)
            expected << Name(s.name) + QStringLiteral(": ") + QString::number(sim_->Setting(s.setCode));
        expected << QStringLiteral("cabin-fan: ") + fan;
        QCOMPARE(plain.Lines(), expected);
        QCOMPARE(SentByName(*sim_), SettingsReads());

        // Here --json stands after the command, in the status test before it; both places have to
        // work.
        const Run asJson = OnSim({QStringLiteral("settings"), QStringLiteral("--json")});
        QCOMPARE(asJson.exitCode, 0);
        QCOMPARE(asJson.Lines().size(), 1);
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(asJson.out.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // One key for each table entry and one more for the cabin fan; an extra key would fail
        // here even if all the expected ones were right.
        QCOMPARE(object.size(), int(SettingCount) + 1);
        for (const auto& s : SettingTable) {
            const QJsonValue value = object.value(Name(s.name));
            // JSON has a single number type, and toInt returns its default of 0 for a fraction or
            // a string. Checking the type and the whole value first makes the message name the
            // setting instead of showing a puzzling 0.
            QVERIFY2(value.isDouble() && value.toDouble() == value.toInt(), s.name.data());
            QCOMPARE(value.toInt(), int(sim_->Setting(s.setCode)));
        }
        QCOMPARE(object.value(QStringLiteral("cabin-fan")).toString(), fan);
    }

    void setShowsWhatTheHeaterHolds()
    {
        // Gives the simulated heater a smaller range than the tool's own. 70 then passes the check
        // on the command line, but the heater keeps 60, and the two numbers can be told apart in
        // the output.
        sim_->SetSettingRange(SetTimeToWork, 0, 60);

        const Run clamped = OnSim({QStringLiteral("set"), QStringLiteral("run-time"), QStringLiteral("70")});
        QCOMPARE(clamped.exitCode, 0);
        QCOMPARE(clamped.out, QStringLiteral("run-time: 60 (asked 70, the heater holds 60)\n"));
        QCOMPARE(clamped.err, QString());
        // One frame is all that is sent, so the 60 in the output was taken from the answer to the
        // set command and not from a second read. A value that the heater limits still counts as
        // success.
        QCOMPARE(SentByName(*sim_), QStringList{CommandText(SetTimeToWork, 70)});
        QCOMPARE(int(sim_->Setting(SetTimeToWork)), 60);

        sim_->ClearLog();
        const Run asJson =
            OnSim({QStringLiteral("--json"), QStringLiteral("set"), QStringLiteral("run-time"), QStringLiteral("80")});
        QCOMPARE(asJson.exitCode, 0);
        QCOMPARE(asJson.out, QStringLiteral(R"({"setting": "run-time", "asked": 80, "value": 60})") + u'\n');

        sim_->ClearLog();
        // The lowest value the tool accepts, as 9 is refused in the usage tests. Asked and held
        // are equal here, so the remark in brackets is left out.
        const Run same = OnSim({QStringLiteral("set"), QStringLiteral("fuel-kindling"), QStringLiteral("10")});
        QCOMPARE(same.out, QStringLiteral("fuel-kindling: 10\n"));
        QCOMPARE(SentByName(*sim_), QStringList{CommandText(SetFuelKindling, 10)});

        sim_->ClearLog();
        const Run fan = OnSim({QStringLiteral("--json"), QStringLiteral("set"), QStringLiteral("cabin-fan"),
                               QStringLiteral("above-50")});
        QCOMPARE(fan.out,
                 QStringLiteral(R"({"setting": "cabin-fan", "asked": "above-50", "value": "above-50"})") + u'\n');
        // The word from the command line travels as the mode's number, in a single frame as for
        // the other settings.
        QCOMPARE(SentByName(*sim_), QStringList{CommandText(SetCabinFanMode, CabinFanAbove50)});
    }

    void usageErrorsSendNothing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("above the range") << QStringList{"set", "run-time", "100"};
        QTest::newRow("below the range") << QStringList{"set", "fuel-kindling", "9"};
        QTest::newRow("turbine above 10") << QStringList{"set", "turbine-burning2", "11"};
        QTest::newRow("negative") << QStringList{"set", "turbine-kindling", "-1"};
        QTest::newRow("not a number") << QStringList{"set", "run-time", "6x"};
        QTest::newRow("cabin fan word") << QStringList{"set", "cabin-fan", "sometimes"};
        QTest::newRow("unknown setting") << QStringList{"set", "fuel", "50"};
        QTest::newRow("set without value") << QStringList{"set", "run-time"};
        QTest::newRow("unknown command") << QStringList{"preheat"};
        // OnSim still puts --port in front, so this row is a command line with options but no
        // command word.
        QTest::newRow("no command") << QStringList{};
        QTest::newRow("unknown actuator") << QStringList{"on", "heater"};
        QTest::newRow("off without actuator") << QStringList{"off"};
        QTest::newRow("count 0") << QStringList{"watch", "--count", "0"};
        QTest::newRow("interval 0") << QStringList{"watch", "--interval", "0"};
        QTest::newRow("interval not a number") << QStringList{"watch", "--interval", "soon"};
        QTest::newRow("argument to status") << QStringList{"status", "now"};
        QTest::newRow("unknown option") << QStringList{"--verbose", "status"};
    }

    void usageErrorsSendNothing()
    {
        QFETCH(QStringList, args);
        // The port is a good one, so exit code 2 can only come from the words of the command, not
        // from a port that could not be used.
        const Run run = OnSim(args);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith(QStringLiteral("kalvenorctl: ")) && run.err.count(u'\n') == 1, qPrintable(run.err));
        // Whatever the refused run had sent would be in the log before the
        // frames of the run that follows it.
        QCOMPARE(OnSim({QStringLiteral("status")}).exitCode, 0);
        QCOMPARE(SentByName(*sim_), StatusReads);
    }

    // The words of a command line as it reads them: where an option's value
    // ends, which words belong to the command, which problem is told first.
    void usageMessages_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("negative value") << QStringList{"set", "turbine-kindling", "-1"}
                                        << "turbine-kindling takes a whole number from 0 to 10, not '-1'";
        QTest::newRow("--port= empty") << QStringList{"--port=", "status"} << "--port needs a port";
        QTest::newRow("--port without value") << QStringList{"status", "--port"} << "--port needs a port";
        QTest::newRow("--count without value") << QStringList{"watch", "--count"} << "--count needs a number of lines";
        // The option --json is not taken as the value of --count. With --port it is the other way
        // round: the word after it is its value whatever it looks like, as
        // optionsWhereverTheyStand checks.
        QTest::newRow("--count before --json") << QStringList{"watch", "--count", "--json"}
                                               << "--count needs a number of lines";
        QTest::newRow("--interval=") << QStringList{"watch", "--interval="}
                                     << "--interval takes seconds above 0 and up to 86400, not ''";
        // Problems are told in the order of the words. Here the bad count comes first and is
        // reported; in the next row --bogus stands before the same bad count and is reported
        // instead.
        QTest::newRow("first wrong watch word") << QStringList{"watch", "--count", "0", "--bogus"}
                                                << "--count takes a whole number of lines from 1, not '0'";
        QTest::newRow("unknown word before --count") << QStringList{"watch", "--bogus", "--count", "0"}
                                                     << "watch does not take '--bogus' (see kalvenorctl watch --help)";
        QTest::newRow("flag with a value") << QStringList{"--json=yes", "status"}
                                           << "unknown option '--json=yes' (see kalvenorctl --help)";
        // The same word gets another message depending on its place: before the command it is an
        // unknown option of the program, after it the command itself complains about an argument.
        QTest::newRow("flag with a value after the command") << QStringList{"status", "--json=yes"}
                                                             << "status takes no arguments, not '--json=yes'";
        QTest::newRow("letters after -h") << QStringList{"-hx"} << "unknown option '-hx' (see kalvenorctl --help)";
        // The unknown option comes first and wins over --version. A stray command word does not:
        // "--version bogus" succeeds in optionsWhereverTheyStand.
        QTest::newRow("unknown option before --version") << QStringList{"--bogus", "--version"}
                                                         << "unknown option '--bogus' (see kalvenorctl --help)";
        QTest::newRow("-- before the command") << QStringList{"--", "status"}
                                               << "unknown option '--' (see kalvenorctl --help)";
        QTest::newRow("--socket= empty") << QStringList{"--socket=", "status"} << "--socket needs a path";
        QTest::newRow("--socket without value") << QStringList{"status", "--socket"} << "--socket needs a path";
        QTest::newRow("--direct with a value") << QStringList{"--direct=yes", "status"}
                                               << "unknown option '--direct=yes' (see kalvenorctl --help)";
        // The two options stand on either side of the command, so the conflict has to be found
        // over the whole line and not just among the words in front.
        QTest::newRow("--direct and --socket") << QStringList{"--direct", "status", "--socket", "/run/x.sock"}
                                               << "--direct and --socket exclude each other (see kalvenorctl --help)";
    }

    void usageMessages()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        // Run without a port, and none is remembered. Exit code 2 instead of 3 therefore also
        // shows that the command line is judged before a port is looked for.
        const Run run = Ctl(args);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, QStringLiteral("kalvenorctl: ") + message + u'\n');
    }

    // The words that still count: --version after an unknown command word,
    // --port's value whatever it looks like.
    void optionsWhereverTheyStand()
    {
        QCOMPARE(Ctl({QStringLiteral("--version"), QStringLiteral("bogus")}).exitCode, 0);
        // In the place of the value, -h still asks for help, whereas -1 in the same place is taken
        // as a value and refused for its range.
        const Run help = Ctl({QStringLiteral("set"), QStringLiteral("run-time"), QStringLiteral("-h")});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.startsWith(QStringLiteral("Usage: kalvenorctl [--port PORT] [--json] set")));
        // The word --json is used up as the port's name, so the failure is that of a port which
        // cannot be used (3) and not a usage error (2).
        const Run port = Ctl({QStringLiteral("--port"), QStringLiteral("--json"), QStringLiteral("status")});
        QCOMPARE(port.exitCode, 3);
        QVERIFY2(port.err.startsWith(QStringLiteral("kalvenorctl: cannot use --json (--port): ")), qPrintable(port.err));
    }

    // What the line did when a command went unanswered, for each faulty
    // heater: the message, the exit status, and the same as JSON on stdout.
    void failureDetail_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("frames");
        const QStringList threeReadModes = Repeat({CommandText(ReadMode)}, 3);
        // Advice that is added only where bytes came back damaged. A silent heater or an answer to
        // another command gets its message without it.
        const QString line = QStringLiteral("; check the wiring, interference and the line speed (9600 baud, 8N1)");
        QTest::newRow("silent") << "silent" << "status: the heater did not answer (ReadMode, 3 tries, no bytes received)"
                                << threeReadModes;
        // ReadMode is answered at once, so it appears one time, followed by three tries of
        // ReadVoltage. The temperature is not asked for any more: the first command without an
        // answer ends the run.
        QTest::newRow("voltage unanswered")
            << "silent voltage" << "status: the heater did not answer (ReadVoltage, 3 tries, no bytes received)"
            << QStringList{CommandText(ReadMode)} + Repeat({CommandText(ReadVoltage)}, 3);
        QTest::newRow("bad checksum")
            << "bad checksum"
            << "status: the heater's answers came back damaged (ReadMode, 3 tries, 3 with a bad checksum)" + line
            << threeReadModes;
        QTest::newRow("wrong code")
            << "wrong code" << "status: the heater answered another command (ReadMode, 3 tries, 3 answers to code 51 instead)"
            << threeReadModes;
        QTest::newRow("noise")
            << "noise" << "status: the heater's answers came back damaged (ReadMode, 3 tries, 3 of the wrong length)" + line
            << threeReadModes;
    }

    void failureDetail()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QFETCH(QStringList, frames);
        // The names have to match those in failureDetail_data. The last branch takes everything
        // else, so a new fault that gets no branch of its own would silently be tested as noise.
        if (fault == u"silent") {
            sim_->SetSilent(true);
        } else if (fault == u"silent voltage") {
            sim_->SetSilentCodes({ReadVoltage});
        } else if (fault == u"bad checksum") {
            sim_->SetBadChecksum(true);
        } else if (fault == u"wrong code") {
            sim_->SetWrongCode(true);
        } else {
            // Noise in front of every reply.
            sim_->SetNoiseBefore(5);
        }
        const Run run = OnSim({QStringLiteral("status")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err, QStringLiteral("kalvenorctl: ") + message + u'\n');
        QCOMPARE(SentByName(*sim_), frames);

        // Only the log is cleared; the fault set above stays on, so the second run fails in the
        // same way and can be compared with the same message.
        sim_->ClearLog();
        const Run asJson = OnSim({QStringLiteral("--json"), QStringLiteral("status")});
        QCOMPARE(asJson.exitCode, 1);
        QCOMPARE(asJson.Lines().size(), 1);
        const QJsonObject object = QJsonDocument::fromJson(asJson.out.toUtf8()).object();
        // The error text comes without the "kalvenorctl: " that stands in front of it on standard
        // error. The object holds this and the exit code, nothing else.
        QCOMPARE(object.value(QStringLiteral("error")).toString(), message);
        QCOMPARE(object.value(QStringLiteral("exit")).toInt(), 1);
        QCOMPARE(object.size(), 2);
    }

    // Output that cannot be written (a full disk) is a failure: one line on
    // standard error and status 1; watch stops at its first lost line.
    void lostOutput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("frames");
        // All the frames are there although nothing could be printed: the readings are taken first
        // and written afterwards.
        QTest::newRow("status") << QStringList{"status"} << StatusReads;
        QTest::newRow("settings") << QStringList{"settings"} << SettingsReads();
        // In its plain form watch prints the heading line before it asks the heater anything. That
        // line is already lost, so no frame is sent.
        QTest::newRow("watch") << QStringList{"watch", "--count", "2", "--interval", "0.1"} << QStringList{};
        // With --json there is no heading, so the first line to be lost is that of the first poll.
        // One set of reads has gone out by then, and the second poll asked for by --count does not
        // happen.
        QTest::newRow("watch --json") << QStringList{"--json", "watch", "--count", "2", "--interval", "0.1"}
                                      << StatusReads;
        QTest::newRow("--version") << QStringList{"--version"} << QStringList{};
    }

    void lostOutput()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, frames);
        QProcess process;
        // Opening /dev/full works, but each write to it fails with the error for a full disk. Ctl
        // has no way to redirect the output, so the process is set up here and handed to Launch.
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
        Launch(process, QStringList{QStringLiteral("--port"), port_} + args);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
                 QStringLiteral("kalvenorctl: cannot write to standard output: No space left on device\n"));
        QCOMPARE(SentByName(*sim_), frames);
    }

    void version()
    {
        const Run run = Ctl({QStringLiteral("--version")});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^kalvenorctl \\d+\\.\\d+\\.\\d+\n$")).match(run.out).hasMatch(),
                 qPrintable(run.out));
        QCOMPARE(run.err, QString());
    }

    // With --json every failure is also one object on standard output.
    void jsonFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("usage") << QStringList{"--json", "set", "run-time", "100"} << 2;
        QTest::newRow("port") << QStringList{"--json", "--port", "/dev/kalvenor-test-no-such-port", "status"} << 3;
    }

    void jsonFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        const Run run = Ctl(args);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.Lines().size(), 1);
        const QJsonObject object = QJsonDocument::fromJson(run.out.toUtf8()).object();
        // Both streams tell the same failure: the error text in the object, with the program's
        // name in front and a newline behind, has to be exactly the line on standard error.
        QCOMPARE(QStringLiteral("kalvenorctl: ") + object.value(QStringLiteral("error")).toString() + u'\n', run.err);
        QCOMPARE(object.value(QStringLiteral("exit")).toInt(), exitCode);
    }

    void portChoice_data()
    {
        QTest::addColumn<QString>("given");      // --port; "sim" for the simulator's device
        QTest::addColumn<QString>("environment"); // KALVENOR_PORT
        QTest::addColumn<QString>("remembered");  // the panel's store
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        const QString missing = QStringLiteral("/dev/kalvenor-test-no-such-port");
        // The sources ranked lower name a device that does not exist, so a run that succeeds shows
        // that they were not used. The next row does the same one step further down.
        QTest::newRow("--port first") << "sim" << missing << missing << 0 << "";
        QTest::newRow("then the environment") << "" << "sim" << missing << 0 << "";
        QTest::newRow("then the remembered port") << "" << "" << "sim" << 0 << "";
        QTest::newRow("none") << "" << "" << "" << 3
                              << "kalvenorctl: no port given and none remembered: give one with --port or "
                                 "$KALVENOR_PORT (kalvenorctl ports lists them)\n";
        QTest::newRow("missing port") << missing << "" << "" << 3
                                      << "kalvenorctl: cannot use " + missing + " (--port): not found\n";
        QTest::newRow("missing port from the environment")
            << "" << missing << "" << 3 << "kalvenorctl: cannot use " + missing + " ($KALVENOR_PORT): not found\n";
        // Only the beginning of the message is given, because the path of the store that follows
        // differs from run to run. The test checks the end of the line separately.
        QTest::newRow("missing remembered port") << "" << "" << missing << 3
                                                 << "kalvenorctl: cannot use " + missing + " (remembered in ";
        QTest::newRow("not a terminal") << "file" << "" << "" << 3 << "not a serial device";
    }

    void portChoice()
    {
        QFETCH(QString, given);
        QFETCH(QString, environment);
        QFETCH(QString, remembered);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        const QString plainFile = folders_->Root() + QStringLiteral("/plain-file");
        // Turns the words used in the rows into paths that are known only while the test runs; any
        // other text is passed on as it is.
        const auto resolve = [&](const QString& port) {
            return port == u"sim" ? port_ : port == u"file" ? plainFile : port;
        };
        // Opening for writing creates the empty file, and the temporary object closes it again at
        // once. A plain file exists but is no terminal, which is another failure than "not found".
        QFile(plainFile).open(QIODevice::WriteOnly);
        QStringList args;
        if (!given.isEmpty())
            args << QStringLiteral("--port") << resolve(given);
        QStringList env;
        if (!environment.isEmpty())
            env << QStringLiteral("KALVENOR_PORT=") + resolve(environment);
        if (!remembered.isEmpty())
            Remember(resolve(remembered));

        const Run run = Ctl(args << QStringLiteral("status"), env);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
        if (exitCode == 0) {
            QCOMPARE(run.Lines().size(), 3);
            QCOMPARE(SentByName(*sim_), StatusReads);
        } else {
            // An expected text that ends in a newline is the whole message and has to match
            // exactly; one without is only looked for inside the message.
            QVERIFY2(error.endsWith(u'\n') ? run.err == error : run.err.contains(error), qPrintable(run.err));
            // Of the rows that fail, only the one with a missing remembered port fills the store,
            // so this checks the part of its message after the changing path.
            if (!remembered.isEmpty())
                QVERIFY2(run.err.endsWith(QStringLiteral("Kalvenor.conf): not found\n")), qPrintable(run.err));
            QCOMPARE(run.err.count(u'\n'), 1);
            QVERIFY(SentByName(*sim_).isEmpty());
        }
    }

    void portHeldByPanel()
    {
        // Holds the port until the end of the test, with a lock taken by this very process. That
        // is why the message below has to name the test's own process id.
        InProcessPanel panel(port_);
        QVERIFY(panel.opened);

        const Run run = OnSim({QStringLiteral("status")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 3);
        const QString holder = QStringLiteral("in use by process %1").arg(QCoreApplication::applicationPid());
        QVERIFY2(run.err.startsWith(QStringLiteral("kalvenorctl: cannot use ") + port_ + QStringLiteral(" (--port): ") + holder),
                 qPrintable(run.err));

        // The panel's own traffic goes on, and the tool sent nothing.
        QVERIFY(SendCommand(ReadMode, 0));
        const std::optional<std::uint8_t> voltage = SendCommand(ReadVoltage, 0);
        QVERIFY(voltage);
        QCOMPARE(int(*voltage), int(sim_->Voltage()));
        // The log covers the whole test and holds just the two commands sent here by the panel's
        // side, so the refused tool has not put a byte between them that reads as a command.
        QCOMPARE(SentByName(*sim_), (QStringList{CommandText(ReadMode), CommandText(ReadVoltage)}));
    }

    void singleCommands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << QStringList{"start"} << int(::Start) << "start: done";
        QTest::newRow("stop") << QStringList{"stop"} << int(Stop) << "stop: done";
        // Rows are made from the table, so a new actuator is tested without a change here. addRow
        // formats like printf, which means that the names in the table have to end in a null
        // character.
        for (const auto& a : ActuatorTable) {
            const QString name = Name(a.name);
            QTest::addRow("on %s", a.name.data()) << QStringList{"on", name} << int(a.onCode) << name + ": on";
            QTest::addRow("off %s", a.name.data()) << QStringList{"off", name} << int(a.offCode) << name + ": off";
        }
    }

    void singleCommands()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, text);
        // Stopping has to have something to stop. From mode 2 the heater goes to mode 4, which is
        // checked below; the long timings from init keep it there, and in mode 1 after a start.
        if (args.first() == u"stop")
            sim_->SetMode(2);
        const Run run = OnSim(args);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, text + u'\n');
        QCOMPARE(SentByName(*sim_), QStringList{CommandText(static_cast<std::uint8_t>(code))});
        if (args.first() == u"start")
            QCOMPARE(int(sim_->Mode()), 1);
        else if (args.first() == u"stop")
            QCOMPARE(int(sim_->Mode()), 4);
        else if (const ActuatorInfo* a = ActuatorByName(args.last().toStdString()))
            QCOMPARE(sim_->ActuatorOn(a->onCode), args.first() == u"on");

        sim_->ClearLog();
        const Run asJson = OnSim(QStringList{QStringLiteral("--json")} + args);
        QCOMPARE(asJson.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(asJson.out.toUtf8()).isObject(), true);
    }

    void watch_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("csv") << false;
        QTest::newRow("json") << true;
    }

    void watch()
    {
        QFETCH(bool, json);
        sim_->SetMode(2);
        QStringList args{QStringLiteral("watch"), QStringLiteral("--count"), QStringLiteral("3"),
                         QStringLiteral("--interval"), QStringLiteral("0.1")};
        if (json)
            args << QStringLiteral("--json");
        const Run run = OnSim(args);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        QStringList lines = run.Lines();
        // Local time with its offset from UTC; the milliseconds may be missing. The same pattern
        // is used for the CSV column and the JSON value.
        const QString time = QStringLiteral(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?[+-]\d\d:\d\d)");
        if (!json) {
            QCOMPARE(lines.size(), 4);
            QCOMPARE(lines.takeFirst(), QStringLiteral("time,mode,mode_text,voltage,temperature"));
            // Only the mode is set in this test. The voltage and the temperature are those a new
            // simulator starts with.
            const QRegularExpression line(u'^' + time + QStringLiteral(",2,BURNING 1,13.18,25$"));
            for (const QString& l : lines)
                QVERIFY2(line.match(l).hasMatch(), qPrintable(l));
        } else {
            QCOMPARE(lines.size(), 3);
            for (const QString& l : lines) {
                const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object();
                QVERIFY2(QRegularExpression(u'^' + time + u'$').match(o.value(QStringLiteral("time")).toString()).hasMatch(),
                         qPrintable(l));
                const QDateTime at = QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
                // Ten minutes leave room for a slow machine but not for a wrong offset: a time
                // zone mistake of half an hour is already 1800 seconds.
                QVERIFY(qAbs(at.secsTo(QDateTime::currentDateTime())) < 600);
                QCOMPARE(o.value(QStringLiteral("mode")).toInt(), 2);
                QCOMPARE(o.value(QStringLiteral("mode_text")).toString(), QStringLiteral("BURNING 1"));
                QCOMPARE(o.value(QStringLiteral("voltage")).toDouble(), 13.18);
                QCOMPARE(o.value(QStringLiteral("temperature")).toInt(), 25);
            }
        }
        // Three polls for three lines, and no further reads after the last one.
        QCOMPARE(SentByName(*sim_), Repeat(StatusReads, 3));
    }

    void watchGoesOnWithoutAnswer_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<QString>("noAnswer");
        QTest::newRow("csv") << false << ",,no answer,,";
        QTest::newRow("json") << true << R"(, "error": "no answer"})";
    }

    void watchGoesOnWithoutAnswer()
    {
        QFETCH(bool, json);
        QFETCH(QString, noAnswer);
        // The first ReadMode goes unheard three times, then all is well.
        for (int i = 0; i < 3; ++i)
            sim_->PushScript({FrameAction::Silent, 0});
        QStringList args{QStringLiteral("watch"), QStringLiteral("--count"), QStringLiteral("2"),
                         QStringLiteral("--interval"), QStringLiteral("0.1")};
        if (json)
            args.prepend(QStringLiteral("--json"));
        const Run run = OnSim(args);
        // A poll without an answer is one of the lines watch reports, not a failure of watch, so
        // the exit code stays 0.
        QCOMPARE(run.exitCode, 0);
        QStringList lines = run.Lines();
        if (!json)
            lines.removeFirst();
        QCOMPARE(lines.size(), 2);
        // The CSV line keeps its five columns: after the time come an empty mode, "no answer" in
        // the place of the mode's text, and two empty readings.
        QVERIFY2(lines[0].endsWith(noAnswer), qPrintable(lines[0]));
        QVERIFY2(lines[1].contains(QStringLiteral("13.18")), qPrintable(lines[1]));
        // After ReadMode has failed three times, the first poll leaves out the voltage and the
        // temperature; then comes one complete poll.
        QCOMPARE(SentByName(*sim_), Repeat({CommandText(ReadMode)}, 3) + StatusReads);
    }

    void watchEndsOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
    }

    void watchEndsOnSignal()
    {
        QFETCH(int, signal);
        QProcess process;
        // Without --count, so that watch goes on until the signal comes.
        Launch(process, {QStringLiteral("--port"), port_, QStringLiteral("watch"), QStringLiteral("--interval"),
                        QStringLiteral("0.1")});
        QVERIFY(process.waitForStarted(10000));
        QByteArray out;
        // Three lines are the heading and two polls, so the signal arrives when the port is open
        // and polling is under way. The loop also ends when nothing arrives for ten seconds or the
        // program exits, and the check below then shows what was received.
        while (out.count('\n') < 3 && process.waitForReadyRead(10000))
            out += process.readAllStandardOutput();
        QVERIFY2(out.count('\n') >= 3, out.constData());
        ::kill(static_cast<pid_t>(process.processId()), signal);
        QVERIFY(process.waitForFinished(10000));
        // A signal that is not caught would end the process and be reported as a crash; a normal
        // exit shows that the tool handled it.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        out += process.readAllStandardOutput();
        // What came after the loop is added first. The newline at the end means that the signal
        // did not cut a line in half.
        QVERIFY(out.endsWith('\n'));

        // The port is closed and our lock file gone.
        const std::string lock = UucpLockName(port_.toStdString());
        // Looks in all the folders where a lock may be written, as the one in use depends on the
        // machine's permissions.
        for (const auto& folder : LockFolders.write)
            QVERIFY2(!QFile::exists(QString::fromStdString(folder + "/" + lock)), lock.c_str());
        // An empty text means that there is no reason against opening the port, so it can be used
        // again at once.
        QCOMPARE(WhyCannotOpen(port_.toStdString()), std::string());
    }

    void writeConfigFollowsThePanel()
    {
        const std::vector<int> values = GiveSettings(true);
        QStringList sets;
        // One set command for each table entry, in table order. The cabin fan mode is left out on
        // purpose: the comparison below would fail if a command for it were sent as well.
        for (std::size_t i = 0; i < SettingCount; ++i)
            sets << CommandText(SettingTable[i].setCode, static_cast<std::uint8_t>(values[i]));

        const Run run = OnSim({QStringLiteral("--json"), QStringLiteral("write-config")});
        QCOMPARE(run.exitCode, 0);
        const QStringList tool = SentByName(*sim_);
        // The whole course of the command: read the settings, send them back, have them written,
        // then read them again. The output is checked against the values given at the start.
        QCOMPARE(tool, SettingsReads() + sets + QStringList{CommandText(WriteConfig)} + SettingsReads());
        // The permanent memory is a second copy in the simulator's model. Looking at it shows that
        // WriteConfig took effect, which the frames alone would not.
        for (std::size_t i = 0; i < SettingCount; ++i)
            QCOMPARE(int(sim_->PermanentSetting(SettingTable[i].setCode)), values[i]);
        const QJsonObject object = QJsonDocument::fromJson(run.out.toUtf8()).object();
        for (std::size_t i = 0; i < SettingCount; ++i)
            QCOMPARE(object.value(Name(SettingTable[i].name)).toInt(), values[i]);
        QCOMPARE(object.value(QStringLiteral("cabin-fan")).toString(), QStringLiteral("above-50"));

        // The panel's button, its up-downs showing what the tool read first.
        sim_->ClearLog();
        {
            // In a scope of its own, so that the panel is closed before its frames are compared.
            // The port is free for it because the tool has already ended.
            InProcessPanel panel(port_);
            QVERIFY(panel.opened);
            // The view takes the place of the window's controls. The panel sends what they show
            // and does not read the heater first, so they are filled with the values the tool
            // read.
            for (std::size_t i = 0; i < SettingCount; ++i)
                panel.view.SetSettingPosition(SettingTable[i], values[i]);
            panel.view.cabinFanAbove50 = true;
            // Set after the panel object is built, because its constructor resets the panel's
            // state.
            Connected = true;
            WriteConfigToHeater();
        }
        // Skips the tool's first read of the settings, which the panel's button does not do; from
        // the first set command on, both have to send the same frames.
        QCOMPARE(tool.mid(SettingsReads().size()), SentByName(*sim_));
    }

    void restoreFactoryFollowsThePanel()
    {
        GiveSettings(true);
        const Run run = OnSim({QStringLiteral("restore-factory")});
        QCOMPARE(run.exitCode, 0);
        const QStringList tool = SentByName(*sim_);
        QCOMPARE(tool, QStringList{CommandText(RestoreFactory)} + SettingsReads());
        QStringList expected;
        for (const auto& s : SettingTable)
            expected << Name(s.name) + QStringLiteral(": ") + QString::number(HeaterSim::FactorySetting(s.setCode));
        expected << QStringLiteral("cabin-fan: constantly");
        QCOMPARE(run.Lines(), expected);

        // The panel's button sends the same.
        GiveSettings(false);
        // Cleared so that the log holds the panel's frames alone. Unlike write-config, the whole
        // list is compared, since the tool reads nothing before it sends RestoreFactory.
        sim_->ClearLog();
        {
            InProcessPanel panel(port_);
            QVERIFY(panel.opened);
            Connected = true;
            RestoreFactorySettings();
        }
        QCOMPARE(SentByName(*sim_), tool);
    }

    void silentHeaterDuringWriteConfig()
    {
        // The sets go unanswered: the tool stops there, naming the first.
        sim_->SetSilentCodes({SetFuelKindling});
        const Run run = OnSim({QStringLiteral("write-config")});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err, QStringLiteral("kalvenorctl: write-config: the heater did not answer (SetFuelKindling, 3 tries, "
                                         "no bytes received)\n"));
        // The command that makes settings permanent must not go out after a set without an answer,
        // or a half-changed configuration would be kept by the heater.
        QVERIFY(!SentByName(*sim_).contains(CommandText(WriteConfig)));
    }
    // diagnostics is the service's: its help, and without a service a
    // failure with status 3 that sends nothing to the heater, as text and
    // as JSON; it takes no arguments.
    void diagnosticsWithoutService()
    {
        const Run help = Ctl({QStringLiteral("diagnostics"), QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QVERIFY2(help.out.startsWith(QStringLiteral("Usage: kalvenorctl [--port PORT] [--json] diagnostics\n")),
                 qPrintable(help.out));
        // The newline and the two spaces tie the match to the beginning of an entry in the command
        // list, so the word appearing in some other sentence is not enough.
        QVERIFY(Ctl({QStringLiteral("--help")}).out.contains(QStringLiteral("\n  diagnostics ")));

        // The port itself is good here. Status 3 comes from the absent service, and the command
        // does not fall back to asking the heater directly.
        const Run text = OnSim({QStringLiteral("diagnostics")});
        QCOMPARE(text.exitCode, 3);
        QVERIFY(text.out.isEmpty());
        QCOMPARE(text.err, QStringLiteral("kalvenorctl: diagnostics needs kalvenord, and no service was found (or none "
                                          "serves that port)\n"));
        const Run json = OnSim({QStringLiteral("--json"), QStringLiteral("diagnostics")});
        QCOMPARE(json.exitCode, 3);
        QCOMPARE(QJsonDocument::fromJson(json.out.toUtf8()).object().value(QStringLiteral("exit")).toInt(), 3);

        const Run extra = OnSim({QStringLiteral("diagnostics"), QStringLiteral("now")});
        // Status 2 and not 3: the extra word is refused before a service is looked for.
        QCOMPARE(extra.exitCode, 2);
        QCOMPARE(extra.err, QStringLiteral("kalvenorctl: diagnostics takes no arguments, not 'now'\n"));
        QVERIFY(SentByName(*sim_).isEmpty());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The include that follows brings
// in the code moc generates for the Q_OBJECT class, which has to be compiled here because the
// class is defined in this source file.
QTEST_GUILESS_MAIN(AppKalvenorctlTest)
#include "app_kalvenorctl_test.moc"
