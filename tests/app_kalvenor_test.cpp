// The real programs together: heater-sim registers its port in the runtime
// folder, kalvenor (offscreen) finds it, opens the remembered port and
// polls; a signal closes the panel as its close button does, storing the
// port, and it exits with 0, also while a message box is open.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include "support/TestSupport.h"

namespace {

QString Program(const char* name)
{
    const QString dir = qEnvironmentVariable("KALVENOR_BIN_DIR");
    return (dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir) + u'/' + QString::fromLatin1(name);
}

// Whether the process has a handler installed for the signal.
bool Catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask >> (signal - 1) & 1u);
        }
    }
    return false;
}

int Count(const QByteArray& text, const QByteArray& what)
{
    return static_cast<int>(text.count(what));
}

// One run: its own config and runtime folders, the simulator registered in
// the runtime folder, and the panel.
class Run {
public:
    Run()
    {
        QDir().mkpath(ConfigHome());
        QDir().mkpath(RuntimeDir());
        QFile::setPermissions(RuntimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), ConfigHome());
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), RuntimeDir());
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        sim.setProcessEnvironment(env_);
        panel.setProcessEnvironment(env_);
        QObject::connect(&sim, &QProcess::readyReadStandardOutput, [this] { simOut += sim.readAllStandardOutput(); });
    }
    ~Run()
    {
        for (QProcess* p : {&panel, &sim}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    QString ConfigHome() const { return dir_.path() + QStringLiteral("/config"); }
    QString RuntimeDir() const { return dir_.path() + QStringLiteral("/runtime"); }
    QString StorePath() const { return ConfigHome() + QStringLiteral("/Kalvenor.conf"); }
    QString LinkPath() const { return RuntimeDir() + QStringLiteral("/kalvenor/ports/heater-sim"); }

    bool StartSim()
    {
        sim.start(Program("heater-sim"), {});
        return sim.waitForStarted(5000) && WaitUntil([this] { return simOut.contains('\n'); }, 5000)
               && QFileInfo(LinkPath()).isSymLink();
    }
    void WriteStore(const QByteArray& ini)
    {
        QFile file(StorePath());
        if (file.open(QIODevice::WriteOnly))
            file.write(ini);
    }
    bool StartPanel()
    {
        panel.start(Program("kalvenor"), {});
        return panel.waitForStarted(5000)
               && WaitUntil([this] { return Catches(panel.processId(), SIGTERM) && Catches(panel.processId(), SIGINT); },
                            5000);
    }
    QVariant Stored() const { return QSettings(StorePath(), QSettings::IniFormat).value(QStringLiteral("Port")); }

    QProcess sim;
    QProcess panel;
    QByteArray simOut;

private:
    QTemporaryDir dir_;
    QProcessEnvironment env_;
};

} // namespace

class AppKalvenorTest : public QObject {
    Q_OBJECT

private slots:
    void pollsAndStoresThePortOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void pollsAndStoresThePortOnSignal()
    {
        QFETCH(int, signal);
        Run run;
        QVERIFY(run.StartSim());
        // Remembered in other letter case: the listed name is what the
        // panel stores at shutdown.
        run.WriteStore("[General]\nPort=" + QFile::encodeName(run.LinkPath().toUpper()) + "\n");
        QVERIFY(run.StartPanel());

        // Connects (ReadMode answered, actuators off, settings read) and
        // goes on polling: the second tick's voltage reading comes a second
        // after the first.
        const bool polled = WaitUntil([&] { return Count(run.simOut, "rx fa 3b") >= 2; }, 15000);
        QVERIFY2(polled, run.simOut.constData());
        QVERIFY(run.simOut.contains("tx fc 32"));        // ReadMode answered
        QVERIFY(run.simOut.contains("ReadCabinFanMode")); // settings read back

        // While the port is open the panel marks it in use with a UUCP lock
        // file holding its process id, in the common form.
        const QString device = QFileInfo(run.LinkPath()).symLinkTarget();
        QVERIFY(device.startsWith(QStringLiteral("/dev/")));
        // (In the first writable of the two lock folders; a machine with
        // neither gets no lock file.)
        QString lockFile;
        for (const char* dir : {"/var/lock", "/run/lock"}) {
            const QFileInfo folder(QString::fromLatin1(dir));
            if (folder.isDir() && folder.isWritable()) {
                lockFile = folder.filePath() + QStringLiteral("/LCK..") + device.mid(5).replace(u'/', u'_');
                break;
            }
        }
        if (!lockFile.isEmpty()) {
            QFile lock(lockFile);
            QVERIFY2(lock.open(QIODevice::ReadOnly), qPrintable(lockFile));
            QCOMPARE(lock.readAll(), QString::number(run.panel.processId()).rightJustified(10).toLatin1() + '\n');
        }

        ::kill(static_cast<pid_t>(run.panel.processId()), signal);
        QVERIFY(run.panel.waitForFinished(10000));
        QCOMPARE(run.panel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.panel.exitCode(), 0);
        QCOMPARE(run.Stored().toString(), run.LinkPath());
        QVERIFY(lockFile.isEmpty() || !QFile::exists(lockFile));

        // Nothing more reaches the simulator once the panel is gone.
        Serve(100);
        const QByteArray after = run.simOut;
        Serve(1200);
        QCOMPARE(run.simOut, after);

        run.sim.terminate();
        QVERIFY(run.sim.waitForFinished(5000));
        QCOMPARE(run.sim.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(run.LinkPath()) && !QFileInfo(run.LinkPath()).isSymLink());
    }

    // A remembered value that is not text stops the first showing with the
    // standard error box, before the event loop runs; the signal dismisses
    // the box and closes the panel, which stores the (unselected) port.
    void signalWhileTheErrorBoxIsOpen()
    {
        Run run;
        QVERIFY(run.StartSim());
        run.WriteStore("[General]\nPort=COM4, COM5\n");
        QVERIFY(run.StartPanel());
        Serve(800);
        QVERIFY(run.panel.state() == QProcess::Running);

        run.panel.terminate();
        QVERIFY(run.panel.waitForFinished(10000));
        QCOMPARE(run.panel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.panel.exitCode(), 0);
        const QVariant stored = run.Stored();
        QCOMPARE(stored.typeId(), int(QMetaType::QString));
        QCOMPARE(stored.toString(), QString());
        // The port was never opened.
        QVERIFY2(!run.simOut.contains(" rx "), run.simOut.constData());
    }

    // With no display at all: --help and --version answer, a usage error is
    // one line, and the panel itself says in one line that it needs a
    // display; nothing aborts. Output that cannot be written is an error.
    void withoutADisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("fullDisk");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");  // a pattern
        QTest::addColumn<QString>("err");
        QTest::newRow("--version") << QStringList{"--version"} << false << 0 << "^kalvenor \\d+\\.\\d+\\.\\d+\n$" << "";
        QTest::newRow("--help") << QStringList{"--help"} << false << 0 << "^Usage: kalvenor \\[options\\]\n(.|\n)*kalvenorctl" << "";
        QTest::newRow("-h") << QStringList{"-h"} << false << 0 << "^Usage: kalvenor " << "";
        QTest::newRow("unknown option") << QStringList{"--verbose"} << false << 2 << "^$"
                                        << "kalvenor: Unknown option 'verbose' (see kalvenor --help)\n";
        QTest::newRow("the panel") << QStringList{} << false << 1 << "^$"
                                   << "kalvenor: the panel needs a display (none could be opened); from a shell, use "
                                      "kalvenorctl\n";
        QTest::newRow("--version to a full disk") << QStringList{"--version"} << true << 1 << "^$"
                                                  << "kalvenor: cannot write to standard output: No space left on device\n";
    }

    void withoutADisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, fullDisk);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        QProcess panel;
        panel.setProcessEnvironment(env);
        if (fullDisk)
            panel.setStandardOutputFile(QStringLiteral("/dev/full"));
        panel.start(Program("kalvenor"), args);
        QVERIFY(panel.waitForFinished(20000));
        QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(panel.exitCode(), exitCode);
        const QString printed = QString::fromUtf8(panel.readAllStandardOutput());
        QVERIFY2(QRegularExpression(out).match(printed).hasMatch(), qPrintable(printed));
        QCOMPARE(QString::fromUtf8(panel.readAllStandardError()), err);
    }
};

int main(int argc, char** argv)
{
    // Before anything reads them: the user's own folders stay untouched.
    const IsolatedFolders scratch;
    if (!scratch.IsValid())
        return 1;

    QCoreApplication app(argc, argv);
    AppKalvenorTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "app_kalvenor_test.moc"
