// Start-up and shutdown of the real main window: which ports are found and
// offered, which one is opened, the two start-up error dialogs, and what the
// store holds afterwards. Every port is a real pseudo-terminal with the
// heater simulator on the other end, offered through a probe folder of
// symlinks named like serial devices.
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "panel/Panel.h"
#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "protocol/Commands.h"
#include "support/TestSupport.h"
#include "ui/PortStore.h"
#include "ui/Toolkit.h"
#include "ui/MainWindow.h"
#include "ui/PortDialog.h"
#include "ui/NoPortDialog.h"
#include "ui/PortNotOpenDialog.h"

namespace {

// The text tells how far start-up got: this one is expected once opening a port was tried, whether
// it succeeded or failed, while the text below is expected when no opening was tried, for want of
// a port or of a usable stored value.
const QString NoConnection = QStringLiteral("NO CONNECTION WITH HEATER");
const QString HeaterOff = QStringLiteral("HEATER OFF");

// Leaves the process exactly `freeSlots` free file descriptors: a port then
// still opens for probing (one descriptor) but not for use, which needs
// more. Undone by Release or the destructor.
class DescriptorSqueeze {
public:
    // Works in three steps: lower the descriptor limit so that filling is quick, open /dev/null
    // until nothing more can be opened, then close as many of those as should stay free.
    explicit DescriptorSqueeze(int freeSlots)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Starts at 2 so that the standard streams are always counted. A name that is no number
        // converts to 0 and changes nothing.
        int highest = 2;
        for (const QString& entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = std::max(highest, entry.toInt());
        // Only the soft limit is lowered. The hard limit stays as saved, so an unprivileged
        // process may raise the soft one again in Release.
        rlimit tight = saved_;
        // The limit is one above the largest number a descriptor may get. With 11 as the highest
        // in use it becomes 75, so numbers up to 74 can still be handed out, and the loop below
        // has at most those and the gaps under 11 to fill.
        tight.rlim_cur = static_cast<rlim_t>(highest + 64);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        // open hands out the lowest free number, so gaps between descriptors already in use are
        // filled too. The first failure means the table is full.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers_.push_back(fd);
        }
        // Only descriptors opened here are given back, so nothing the program itself uses is
        // closed. Stops early if there are fewer fillers than slots asked for.
        for (int i = 0; i < freeSlots && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~DescriptorSqueeze() { Release(); }
    // May be called more than once: failedOpen calls it from inside the error dialog and the
    // destructor calls it again. Clearing the list matters, because a second pass would otherwise
    // close numbers that may by then belong to something else.
    void Release()
    {
        for (const int fd : fillers_)
            ::close(fd);
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// One start-up: a probe folder of port symlinks (each to its own simulator),
// the real main window and dialogs, and the store.
class Startup : public PortScene {
public:
    Startup()
    {
        // Both folders exist before the first probe, so a test that adds no port scans empty
        // folders and not missing ones.
        QDir().mkpath(ByIdDir());
        QDir().mkpath(VirtualDir());
    }

    QString StorePath() const { return ConfigHome() + QStringLiteral("/Kalvenor.conf"); }

    // Replaces the whole file and closes it on return. Call it before the main window is first
    // shown, since that is when the store is read. A failure ends the run through qFatal, as
    // QVERIFY here would only leave this helper and let the test go on.
    void WriteStore(const QByteArray& ini)
    {
        QFile file(StorePath());
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write the store");
        file.write(ini);
    }
    // A missing file or value gives an empty string, so a test that expects no store at all checks
    // that the file does not exist instead.
    QString StoredPort() const { return QSettings(StorePath(), QSettings::IniFormat).value("Port").toString(); }

    // Creates the windows as the entry does and shows the main window.
    void Start()
    {
        // The two steps are separate calls because some tests must change something between them:
        // failedOpen uses up the descriptors there, and firstShowingRefreshesTheSettingLabels
        // alters labels and an up-down.
        Create();
        ShowMainForm();
    }

    // The ports that can be chosen.
    QStringList Listed() const
    {
        // Listed and Refused split the same combo box by UsableAt, so together they cover each row
        // once, both in the order shown.
        QStringList items;
        for (int i = 0; i < Form2->ComboBox1->count(); ++i)
            if (Form2->UsableAt(i))
                items << Form2->ComboBox1->itemText(i);
        return items;
    }
    // The ports listed greyed, as shown.
    QStringList Refused() const
    {
        // The texts carry the reason after the port name, so they compare against the name plus
        // its "(cannot be used: ...)" part.
        QStringList items;
        for (int i = 0; i < Form2->ComboBox1->count(); ++i)
            if (!Form2->UsableAt(i))
                items << Form2->ComboBox1->itemText(i);
        return items;
    }
};

} // namespace

// A typical test adds ports and a store to its own Startup, shows the window, calls Timer1Timer
// directly instead of waiting for the timer, closes the window and then looks at the store.
// PortOpen, Connected, LastAccepted and PortFolders are globals that outlive a single test, so a
// test that changes PortFolders puts it back itself.
class StartupTest : public QObject {
    Q_OBJECT

private slots:
    // ---- Finding the candidates ---------------------------------------

    void candidatesInFamilyAndNumericOrder()
    {
        // Empty plain files stand in for the devices here. CandidatePorts is expected to choose
        // and order by name, link and lock; whether a port can be opened is a separate question,
        // asked through WhyCannotOpen further down.
        IsolatedFolders folders;
        const QString root = folders.Root();
        const QString dev = root + QStringLiteral("/dev");
        const QString byId = root + QStringLiteral("/serial/by-id");
        const QString ports = root + QStringLiteral("/ports");
        QDir().mkpath(dev);
        QDir().mkpath(byId);
        QDir().mkpath(ports);
        QFile target(root + QStringLiteral("/target"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.close();
        // Mixed on purpose, so that the expected order cannot come from the order of creation. The
        // last four must be dropped: "tty0" and "console" belong to no serial family, "ttyS" has
        // no number and "ttySx" has a letter in its place.
        const QStringList devices = {QStringLiteral("rfcomm0"), QStringLiteral("ttyUSB10"), QStringLiteral("ttyAMA0"),
                                     QStringLiteral("ttyUSB2"), QStringLiteral("ttyACM0"), QStringLiteral("ttyS1"),
                                     QStringLiteral("ttyS0"), QStringLiteral("tty0"), QStringLiteral("ttyS"),
                                     QStringLiteral("ttySx"), QStringLiteral("console")};
        for (const QString& d : devices) {
            QFile f(dev + u'/' + d);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The stable name of ttyUSB10, as udev makes it.
        QVERIFY(QFile::link(QStringLiteral("../../dev/ttyUSB10"), byId + QStringLiteral("/usb-FTDI_FT232R_A50285BI-if00-port0")));
        // Virtual ports count only while their registrant holds NAME.lock,
        // in a folder closed to everyone else; "stale" lost its registrant.
        QVERIFY(QFile::setPermissions(ports, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // A flock lasts only as long as its open file, so these descriptors must stay open until
        // CandidatePorts has run.
        std::vector<int> held;
        // "zeta" is made before "alpha", so finding them the other way round shows that the names
        // are sorted.
        for (const QString& name : {QStringLiteral("zeta"), QStringLiteral("alpha"), QStringLiteral("stale")}) {
            QVERIFY(QFile::link(target.fileName(), ports + u'/' + name));
            const int fd = ::open(Local(ports + u'/' + name + QStringLiteral(".lock")).c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            // Closed without ever being locked: the lock file exists but nobody holds it, which is
            // the state a dead registrant leaves.
            if (name == QStringLiteral("stale"))
                ::close(fd);
            else if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                held.push_back(fd);
        }
        QFile plain(ports + QStringLiteral("/not-a-link"));
        QVERIFY(plain.open(QIODevice::WriteOnly));

        const auto found = CandidatePorts({Local(dev), Local(byId), Local(ports)});
        // ttyUSB2 comes before ttyUSB10, although as text "10" would sort before "2". ttyUSB10
        // appears only under its by-id name, yet keeps the place its device number gives it among
        // the USB ports.
        const std::vector<std::string> expected = {
            Local(dev + QStringLiteral("/ttyS0")),
            Local(dev + QStringLiteral("/ttyS1")),
            Local(dev + QStringLiteral("/ttyUSB2")),
            Local(byId + QStringLiteral("/usb-FTDI_FT232R_A50285BI-if00-port0")),
            Local(dev + QStringLiteral("/ttyACM0")),
            Local(dev + QStringLiteral("/ttyAMA0")),
            Local(dev + QStringLiteral("/rfcomm0")),
            Local(ports + QStringLiteral("/alpha")),
            Local(ports + QStringLiteral("/zeta")),
        };
        // Released before the comparison, because a failing QCOMPARE returns at once and would
        // leave the descriptors open for the rest of the run.
        for (const int fd : held)
            ::close(fd);
        QCOMPARE(found, expected);
    }

    void virtualPortsDefaultToTheRuntimeFolder_data()
    {
        QTest::addColumn<QByteArray>("runtime");
        QTest::addColumn<QString>("expected");
        QTest::newRow("set") << QByteArray("/run/user/1000") << QStringLiteral("/run/user/1000/kalvenor/ports");
        QTest::newRow("trailing slash") << QByteArray("/run/user/1000/") << QStringLiteral("/run/user/1000/kalvenor/ports");
        // Set but empty and not set at all are separate rows with the same outcome. An empty
        // expected value marks the fallback folder below /tmp, whose name is checked only by its
        // start and end.
        QTest::newRow("empty") << QByteArray("") << QString();
        QTest::newRow("unset") << QByteArray() << QString();
    }
    void virtualPortsDefaultToTheRuntimeFolder()
    {
        QFETCH(QByteArray, runtime);
        QFETCH(QString, expected);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        // A null byte array means unset, while an empty one is still put into the environment;
        // isNull tells them apart where isEmpty would not.
        if (runtime.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", runtime);
        // Both paths are worked out while the changed variable is in force and compared after it
        // is put back, so a failed check does not leave the row's value behind for later tests.
        const QString dir = QString::fromStdString(DefaultVirtualPortDir());
        const QString fromSim = QString::fromStdString(HeaterSim::DefaultLinkPath());
        qputenv("XDG_RUNTIME_DIR", saved);
        if (expected.isEmpty())
            QVERIFY2(dir.startsWith(QStringLiteral("/tmp/runtime-")) && dir.endsWith(QStringLiteral("/kalvenor/ports")),
                     qPrintable(dir));
        else
            QCOMPARE(dir, expected);
        // The simulator registers exactly there.
        QCOMPARE(fromSim, dir + QStringLiteral("/heater-sim"));
    }

    // heater-sim killed outright leaves its link and lock file behind; the
    // lock is no longer held, so the link is not offered (the pty behind it
    // may already be somebody else's terminal).
    void killedSimulatorIsNotOffered()
    {
        Startup s;
        // A separate process is needed because SIGKILL must strike before any clean-up can run; a
        // HeaterSim object in this process would go through its destructor.
        QProcess sim;
        sim.setProgram(qEnvironmentVariable("KALVENOR_BIN_DIR") + QStringLiteral("/heater-sim"));
        sim.start();
        QVERIFY(sim.waitForStarted());
        const std::string link = HeaterSim::DefaultLinkPath();
        QVERIFY(WaitUntil([&] { return QFileInfo(QString::fromStdString(link)).isSymLink(); }, 5000));
        PortFolders = {Local(s.DevDir()), Local(s.ByIdDir()), std::string()};
        // Taken while the simulator lives. Without proof that the link was offered then, an empty
        // list after the kill would show nothing.
        const auto live = CandidatePorts(PortFolders);

        ::kill(static_cast<pid_t>(sim.processId()), SIGKILL);
        // The lock goes only when the process has really ended, so the second look has to wait for
        // that.
        QVERIFY(sim.waitForFinished(5000));
        const auto afterKill = CandidatePorts(PortFolders);
        const auto discovered = DiscoverPorts(PortFolders);
        // Put back before the first comparison, so a failure below cannot leave later tests
        // probing these folders.
        PortFolders = ProbeFolders{};

        QCOMPARE(live, std::vector<std::string>{link});
        QVERIFY(QFileInfo(QString::fromStdString(link)).isSymLink()); // left behind
        QCOMPARE(afterKill, std::vector<std::string>{});
        QVERIFY(discovered.empty());
        ::unlink(link.c_str());
        ::unlink((link + ".lock").c_str());
    }

    void registeredSimulatorIsListedAfterTheDevices()
    {
        Startup s;
        const QString device = s.AddPort(QStringLiteral("ttyUSB0"));
        HeaterSim registered;
        QVERIFY(registered.Open());
        QVERIFY(registered.Register(HeaterSim::DefaultLinkPath()));
        PortFolders = {Local(s.DevDir()), Local(s.ByIdDir()), std::string()};
        const auto found = CandidatePorts(PortFolders);
        PortFolders = ProbeFolders{};
        // The device comes first and the virtual port second, the same family order as in the
        // candidates test.
        QCOMPARE(found, (std::vector<std::string>{Local(device), HeaterSim::DefaultLinkPath()}));
        // An empty reason means the port can be opened.
        QCOMPARE(WhyCannotOpen(found[0]), std::string());
        QCOMPARE(WhyCannotOpen(found[1]), std::string());
    }

    // ---- The first showing --------------------------------------------

    void firstShowing_data()
    {
        QTest::addColumn<QStringList>("ports");     // device names in the probe folder
        QTest::addColumn<QStringList>("held");      // those another program holds
        QTest::addColumn<QString>("stored");        // "Port" line of the store, "-" for no store
        QTest::addColumn<QStringList>("listed");    // device names offered
        QTest::addColumn<QString>("selected");      // device name opened, "" for none
        QTest::addColumn<QString>("storedAfter");   // device name stored at shutdown, "-" for nothing

        // A braced list cannot stand as an operand of <<, so the rows need this helper to turn it
        // into a QStringList.
        const auto L = [](std::initializer_list<const char*> names) {
            QStringList l;
            for (const char* n : names)
                l << QString::fromLatin1(n);
            return l;
        };
        // The ports are added with 10 first, so choosing ttyUSB2 shows that the first listed port
        // is taken and not the first one created.
        QTest::newRow("two free ports, nothing remembered")
            << L({"ttyUSB10", "ttyUSB2"}) << L({}) << QStringLiteral("-") << L({"ttyUSB2", "ttyUSB10"})
            << QStringLiteral("ttyUSB2") << QStringLiteral("ttyUSB2");
        QTest::newRow("remembered port chosen")
            << L({"ttyUSB2", "ttyUSB10"}) << L({}) << QStringLiteral("Port=@dev/ttyUSB10") << L({"ttyUSB2", "ttyUSB10"})
            << QStringLiteral("ttyUSB10") << QStringLiteral("ttyUSB10");
        QTest::newRow("held port not offered")
            << L({"ttyS0", "ttyS1"}) << L({"ttyS0"}) << QStringLiteral("-") << L({"ttyS1"})
            << QStringLiteral("ttyS1") << QStringLiteral("ttyS1");
        // The whole remembered path is in capitals. It still selects the port, and the store
        // afterwards holds the listed spelling, not the remembered one.
        QTest::newRow("remembered name in other letter case")
            << L({"ttyACM0", "ttyACM1"}) << L({}) << QStringLiteral("Port=@DEV/TTYACM1") << L({"ttyACM0", "ttyACM1"})
            << QStringLiteral("ttyACM1") << QStringLiteral("ttyACM1");
        QTest::newRow("remembered port absent")
            << L({"ttyS3", "ttyS4"}) << L({}) << QStringLiteral("Port=@dev/ttyS2") << L({"ttyS3", "ttyS4"})
            << QStringLiteral("ttyS3") << QStringLiteral("ttyS3");
        QTest::newRow("remembered port held")
            << L({"ttyS3", "ttyS4"}) << L({"ttyS4"}) << QStringLiteral("Port=@dev/ttyS4") << L({"ttyS3"})
            << QStringLiteral("ttyS3") << QStringLiteral("ttyS3");
        QTest::newRow("empty remembered value")
            << L({"ttyS3", "ttyS4"}) << L({}) << QStringLiteral("Port=") << L({"ttyS3", "ttyS4"})
            << QStringLiteral("ttyS3") << QStringLiteral("ttyS3");
        // Whatever the store holds, only a listed port is ever opened.
        QTest::newRow("remembered value very long")
            << L({"ttyS3", "ttyS4"}) << L({}) << QStringLiteral("Port=@dev/") + QString(100000, u'x')
            << L({"ttyS3", "ttyS4"}) << QStringLiteral("ttyS3") << QStringLiteral("ttyS3");
        QTest::newRow("remembered plain file")
            << L({"ttyS3", "ttyS4"}) << L({}) << QStringLiteral("Port=/etc/hostname") << L({"ttyS3", "ttyS4"})
            << QStringLiteral("ttyS3") << QStringLiteral("ttyS3");
        QTest::newRow("store without the value")
            << L({"ttyS3", "ttyS4"}) << L({}) << QStringLiteral("Other=1") << L({"ttyS3", "ttyS4"})
            << QStringLiteral("ttyS3") << QStringLiteral("ttyS3");
    }
    void firstShowing()
    {
        QFETCH(QStringList, ports);
        QFETCH(QStringList, held);
        QFETCH(QString, stored);
        QFETCH(QStringList, listed);
        QFETCH(QString, selected);
        QFETCH(QString, storedAfter);

        Startup s;
        for (const QString& p : ports)
            s.AddPort(p);
        // The ports must be held before Start, since probing happens during the first showing. The
        // holders live until the test returns and, being declared after the scene, are released
        // before it goes.
        std::vector<std::unique_ptr<PortHolder>> holders;
        for (const QString& h : held) {
            holders.push_back(std::make_unique<PortHolder>(s.DevDir() + u'/' + h));
            QVERIFY(holders.back()->Holding());
        }
        if (stored != QStringLiteral("-")) {
            // "@dev" stands for the probe folder, in the letter case given.
            QString line = stored;
            // The replacement is case-sensitive, so each placeholder matches only its own form:
            // "@dev/ttyUSB10" gets the real folder, "@DEV/TTYACM1" the folder in capitals.
            line.replace(QStringLiteral("@dev"), s.DevDir());
            line.replace(QStringLiteral("@DEV"), s.DevDir().toUpper());
            s.WriteStore("[General]\n" + line.toUtf8() + "\n");
        }

        s.Start();

        QStringList expected;
        for (const QString& p : listed)
            expected << s.DevDir() + u'/' + p;
        QCOMPARE(s.Listed(), expected);
        // A held port is listed greyed with its reason, never chosen.
        QStringList refused;
        for (const QString& h : held)
            refused << s.DevDir() + u'/' + h + QStringLiteral(" (cannot be used: in use by another program)");
        QCOMPARE(s.Refused(), refused);
        QCOMPARE(Form2->ComboBox1->currentText(), s.DevDir() + u'/' + selected);
        QVERIFY(PortOpen);
        QCOMPARE(s.modals, QStringList());
        QCOMPARE(s.messages, QStringList());
        QVERIFY(s.Form()->Timer1->Enabled());
        // An open port is not yet a connected heater: Connected stays false until a tick has had
        // an answer.
        QVERIFY(!Connected);
        QCOMPARE(s.Form()->LabelPechka->text(), NoConnection);
        QVERIFY(s.Form()->isVisible());

        // The panel really talks over the selected port: the first tick
        // finds the heater behind it.
        s.Form()->Timer1Timer();
        QVERIFY(Connected);
        // Simulators are numbered in the order the ports were added, not as listed. In the first
        // row ttyUSB2 is listed first but was added second, so its simulator is number 1.
        const int opened = static_cast<int>(ports.indexOf(selected));
        QVERIFY(!s.Sim(opened).ReceivedCodes().empty());
        QCOMPARE(s.Sim(opened).ReceivedCodes().front(), ReadMode);
        // The other simulators must have received nothing at all, so neither the probing nor the
        // opening may send a frame to a port that was not chosen.
        for (int i = 0; i < ports.size(); ++i)
            if (i != opened)
                QVERIFY(s.Sim(i).ReceivedCodes().empty());

        s.Form()->close();
        QVERIFY(!PortOpen);
        QVERIFY(!s.Form()->Timer1->Enabled());
        QVERIFY(!s.Form()->Timer3->Enabled());
        QCOMPARE(s.StoredPort(), s.DevDir() + u'/' + storedAfter);
    }

    void settingsPositionsBecomeTheLastAccepted()
    {
        Startup s;
        s.AddPort(QStringLiteral("ttyS0"));
        // Overwrites whatever earlier tests left, so that a match below can only come from this
        // showing.
        for (int i = 1; i <= 7; ++i)
            LastAccepted[i] = -1;
        s.Start();
        // The up-downs count from 1, as LastAccepted does; the null entry only fills place 0 and
        // is never read.
        const UpDown* upDowns[] = {nullptr,
                                   s.Form()->UpDown1, s.Form()->UpDown2, s.Form()->UpDown3, s.Form()->UpDown4,
                                   s.Form()->UpDown5, s.Form()->UpDown6, s.Form()->UpDown7};
        for (int i = 1; i <= 7; ++i)
            QCOMPARE(LastAccepted[i], upDowns[i]->Position());
    }

    void noPortAtAll_data()
    {
        QTest::addColumn<bool>("oneHeld");
        QTest::newRow("empty folder") << false;
        QTest::newRow("only a held port") << true;
    }
    void noPortAtAll()
    {
        QFETCH(bool, oneHeld);
        Startup s;
        std::unique_ptr<PortHolder> holder;
        if (oneHeld) {
            holder = std::make_unique<PortHolder>(s.AddPort(QStringLiteral("ttyUSB0")));
            QVERIFY(holder->Holding());
        }
        // This path lies outside the probe folder, so it can match no listed port. Finding it
        // unchanged at the end shows that closing without a port leaves the remembered one alone.
        s.WriteStore("[General]\nPort=/dev/ttyUSB0\n");

        s.Start();
        QCOMPARE(s.modals, QStringList{QStringLiteral("Form3")});
        QCOMPARE(Form3->Label1->text(), QStringLiteral("NO COM PORT"));
        QCOMPARE(Form2->UsableCount(), 0);
        QCOMPARE(Form2->ComboBox1->count(), oneHeld ? 1 : 0);
        QVERIFY(!PortOpen);
        QVERIFY(!s.Form()->Timer1->Enabled());
        QCOMPARE(s.Form()->LabelPechka->text(), HeaterOff);
        // Nothing happens on a tick.
        s.Form()->Timer1Timer();
        QCOMPARE(s.Form()->LabelPechka->text(), HeaterOff);

        // The unchanged file time shows that the store was not written at all; comparing the value
        // alone would miss a rewrite with the same text.
        const QDateTime before = QFileInfo(s.StorePath()).lastModified();
        s.Form()->close();
        QCOMPARE(s.modals, QStringList{QStringLiteral("Form3")});
        QCOMPARE(s.messages, QStringList());
        QCOMPARE(QFileInfo(s.StorePath()).lastModified(), before);
        QCOMPARE(s.StoredPort(), QStringLiteral("/dev/ttyUSB0"));
    }

    void noStoreIsMadeWithoutPorts()
    {
        Startup s;
        s.Start();
        s.Form()->close();
        QVERIFY(!QFile::exists(s.StorePath()));
        QCOMPARE(s.modals, QStringList{QStringLiteral("Form3")});
    }

    // The port probes fine but cannot be taken into use.
    void failedOpen()
    {
        Startup s;
        s.AddPort(QStringLiteral("ttyUSB0"));
        s.AddPort(QStringLiteral("ttyUSB1"));
        s.WriteStore("[General]\nPort=" + QFile::encodeName(s.DevDir()) + "/ttyUSB1\n");
        s.Create();
        // Comes after Create, so that the windows are built with descriptors to spare, and before
        // the showing that probes and opens.
        auto squeeze = std::make_unique<DescriptorSqueeze>(1);
        QString selectedWhenShown;
        s.onModal = [&](QDialog*) {
            // Gives the descriptors back as soon as the dialog is up, so that only the opening
            // itself runs short.
            squeeze->Release();
            selectedWhenShown = Form2->ComboBox1->currentText();
        };
        ShowMainForm();
        // Has work to do only if no dialog appeared; otherwise the descriptors were already given
        // back and this is harmless.
        squeeze.reset();

        QCOMPARE(s.modals, QStringList{QStringLiteral("Form4")});
        QCOMPARE(Form4->Label1->text(), QStringLiteral("NOT OPEN COM PORT"));
        QCOMPARE(selectedWhenShown, s.DevDir() + QStringLiteral("/ttyUSB1"));
        QCOMPARE(s.Listed().size(), 2);
        QVERIFY(!PortOpen);
        QVERIFY(!s.Form()->Timer1->Enabled());
        QCOMPARE(s.Form()->LabelPechka->text(), NoConnection);
        QVERIFY(s.Form()->Button1->isEnabled()); // all command controls enabled
        QCOMPARE(s.messages, QStringList());
        s.Form()->close();
        // The selected port is stored although it could not be opened, so the next start would try
        // it again.
        QCOMPARE(s.StoredPort(), s.DevDir() + QStringLiteral("/ttyUSB1"));
    }

    void nonTextPortValue_data()
    {
        QTest::addColumn<QByteArray>("line");
        // In the INI format an unquoted comma makes a list, and the @ByteArray and @Variant forms
        // make values of other types. Each of these reaches the program as something other than a
        // plain text.
        QTest::newRow("list of texts") << QByteArray("Port=COM4, COM5");
        QTest::newRow("binary data") << QByteArray("Port=@ByteArray(ttyUSB0)");
        QTest::newRow("number") << QByteArray("Port=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)");
    }
    void nonTextPortValue()
    {
        QFETCH(QByteArray, line);
        Startup s;
        s.AddPort(QStringLiteral("ttyUSB0"));
        s.AddPort(QStringLiteral("ttyUSB1"));
        s.WriteStore("[General]\n" + line + "\n");
        s.Start();

        QCOMPARE(s.messages, QStringList{QStringLiteral("Kalvenor: Invalid data type for 'Port'")});
        QCOMPARE(s.modals, QStringList());
        QCOMPARE(s.Listed().size(), 2);
        // With an unusable value no port is chosen in its place, unlike a missing or empty value,
        // where the first listed port is opened. Both ports stay on offer for the dialog.
        QCOMPARE(Form2->ComboBox1->currentIndex(), -1);
        QVERIFY(!PortOpen);
        QVERIFY(!s.Form()->Timer1->Enabled());
        QCOMPARE(s.Form()->LabelPechka->text(), HeaterOff);
        QVERIFY(s.Form()->isVisible());

        // "Config" can still open the port the operator picks.
        s.onModal = [](QDialog* dialog) {
            // Row 1 is ttyUSB1, which was also added second, so Sim(1) is the heater expected to
            // answer below. The hook acts while the dialog is up, as the operator would.
            if (dialog == Form2)
                Form2->ComboBox1->setCurrentIndex(1);
        };
        s.Form()->Config1->trigger();
        QVERIFY(PortOpen);
        QVERIFY(s.Form()->Timer1->Enabled());
        s.Form()->Timer1Timer();
        QVERIFY(Connected);
        QVERIFY(!s.Sim(1).ReceivedCodes().empty());

        s.Form()->close();
        QCOMPARE(s.StoredPort(), s.DevDir() + QStringLiteral("/ttyUSB1"));
    }


    void refusedStoreIsReportedAndTheWindowCloses()
    {
        Startup s;
        s.AddPort(QStringLiteral("ttyUSB0"));
        // The showing must still open the port, since only the write at shutdown is reported. The
        // failed write must not keep the port open or the window on screen either.
        QVERIFY(QDir().mkpath(s.StorePath())); // a folder where the file belongs
        s.Start();
        QVERIFY(PortOpen);
        s.Form()->close();
        QCOMPARE(s.messages, QStringList{QStringLiteral("Kalvenor: Failed to set data for 'Port'")});
        QVERIFY(!PortOpen);
        QVERIFY(!s.Form()->isVisible());
    }

    // The store is read only by the first showing and written only at
    // shutdown: choosing a port in the dialog writes nothing by itself.
    void portChosenInTheDialogIsStoredOnlyAtShutdown()
    {
        Startup s;
        s.AddPort(QStringLiteral("ttyUSB0"));
        s.AddPort(QStringLiteral("ttyUSB1"));
        s.Start();
        QVERIFY(!QFile::exists(s.StorePath()));
        s.onModal = [](QDialog* dialog) {
            if (dialog == Form2)
                Form2->ComboBox1->setCurrentIndex(1);
        };
        s.Form()->Config1->trigger();
        QVERIFY(PortOpen);
        QVERIFY(!QFile::exists(s.StorePath()));
        s.Form()->close();
        QCOMPARE(s.StoredPort(), s.DevDir() + QStringLiteral("/ttyUSB1"));
    }

    // Closing the window in the middle of a silent connect sequence: the
    // tick ends at once on the closed port after the one frame already
    // sent, nothing more goes out, and the port is stored.
    void closingDuringASilentConnectSequence()
    {
        Startup s;
        s.AddPort(QStringLiteral("ttyUSB0"));
        s.Start();
        QVERIFY(PortOpen);
        // With the timer off, the direct call below is the only tick, so the log can hold no
        // frames from another one.
        s.Form()->Timer1->SetEnabled(false);
        s.Sim(0).SetSilent(true);
        // Cleared last, so the codes compared at the end are only those sent during this tick.
        s.Sim(0).ClearLog();
        QElapsedTimer sinceClose;
        // The close can run only if the tick lets events through while it waits for an answer. If
        // the tick blocked, this would not have fired by the time the call returns, and sinceClose
        // would still be invalid.
        QTimer::singleShot(100, [&] {
            sinceClose.start();
            s.Form()->close();
        });

        s.Form()->Timer1Timer();

        QVERIFY(sinceClose.isValid());
        // Measures from the close to the return of the tick, so the 100 ms before it do not count.
        QVERIFY2(sinceClose.elapsed() < 500, qPrintable(QString::number(sinceClose.elapsed())));
        QVERIFY(!PortOpen);
        QVERIFY(!Busy);
        QCOMPARE(s.Sim(0).ReceivedCodes(), std::vector<std::uint8_t>{ReadMode});
        QCOMPARE(s.StoredPort(), s.DevDir() + QStringLiteral("/ttyUSB0"));
    }

    // The first showing refreshes the labels beside the up-downs.
    void firstShowingRefreshesTheSettingLabels()
    {
        Startup s;
        s.AddPort(QStringLiteral("ttyUSB0"));
        s.Create();
        // The expected texts have a decimal point, which the user's own locale might show as a
        // comma.
        QLocale::setDefault(QLocale::c());
        // A text no refresh would produce, so the values checked below must have been written by
        // the showing.
        Form1->Label17->setText(QStringLiteral("?"));
        Form1->Label20->setText(QStringLiteral("?"));
        Form1->UpDown2->SetPosition(95);
        ShowMainForm();
        QCOMPARE(Form1->Label17->text(), QStringLiteral("1.43 Hz"));
        QCOMPARE(Form1->Label18->text(), QStringLiteral("1.43 Hz"));
        QCOMPARE(Form1->Label20->text(), QStringLiteral("1.43 Hz"));
        QCOMPARE(Form1->Label14->text(), QStringLiteral("Constantly"));
    }
};

// Written out in place of QTEST_MAIN because the scratch folders and the platform must be set
// before the application object exists.
int main(int argc, char** argv)
{
    // Before anything reads them: the user's own folders stay untouched.
    const IsolatedFolders scratch;
    // Without scratch folders the run ends with an error before any test could touch the user's
    // settings.
    if (!scratch.IsValid())
        return 1;
    // Qt reads this while QApplication is constructed, so it would have no effect any later. It
    // lets the windows run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    // The expected message texts begin with this title, as in "Kalvenor: Invalid data type for
    // 'Port'", so it must be set before the tests run.
    ApplicationTitle = QStringLiteral("Kalvenor");
    StartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ui_startup_test.moc"
