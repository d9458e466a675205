// The heater control with no window on Windows, through the COM port link,
// against heater-sims: the connect sequence, the poll rotation, an operator
// command, and the three tries that end in the no-connection state.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <QTimer>
#include <QtTest>

#include "WinTestSupport.h"
#include "heater/CloseSignals.h"
#include "heater/HeaterSession.h"
#include "heater/MemoryView.h"
#include "panel/Panel.h"
#include "heater/RememberedPort.h"
#include "protocol/Commands.h"
#include "protocol/Settings.h"

namespace {
QString Named(std::uint8_t code)
{
    return QString::fromUtf8(CommandName(code).data(), static_cast<qsizetype>(CommandName(code).size()));
}
} // namespace

class WinControlTest : public QObject {
    Q_OBJECT

    MemoryView view;
    HeaterSession session{view, this};

private slots:
    void init() { ResetPanelState(); }
    void cleanup() { session.Close(); }

    void connectSequenceThenPollRotation()
    {
        FrameLog log("KALVENOR_TEST_LOG");
        log.Mark();
        QVERIFY(session.Open(Given("KALVENOR_TEST_PORT")));
        PollTick();
        QVERIFY(Connected);
        QVERIFY(view.status.startsWith(QLatin1String("HEATER MODE")));
        QVERIFY(!view.voltageText.isEmpty());
        const QStringList frames = log.ReceivedSince();
        // Mode first, every actuator off, voltage, temperature, then the
        // settings; the tick's own reading ends it.
        QStringList head{Named(ReadMode)};
        for (const auto& actuator : ActuatorTable)
            head << Named(actuator.offCode);
        head << Named(ReadVoltage) << Named(ReadTemperature);
        QCOMPARE(frames.mid(0, head.size()), head);
        for (const auto& setting : SettingTable)
            QVERIFY2(frames.contains(Named(setting.readCode)), qPrintable(Named(setting.readCode)));
        QCOMPARE(frames.last(), Named(ReadMode));

        log.Mark();
        for (int i = 0; i < 3; ++i)
            PollTick();
        QCOMPARE(log.ReceivedSince(), (QStringList{Named(ReadVoltage), Named(ReadTemperature), Named(ReadMode)}));
    }

    void startAndStop()
    {
        FrameLog log("KALVENOR_TEST_LOG");
        QVERIFY(session.Open(Given("KALVENOR_TEST_PORT")));
        PollTick();
        QVERIFY(Connected);
        log.Mark();
        StartHeater();
        QVERIFY(Running);
        StopHeater();
        QVERIFY(!Running);
        QCOMPARE(log.ReceivedSince(), (QStringList{Named(Start), Named(Stop)}));
    }

    // The reply timer and a plain one tick while a transaction waits in
    // WaitForEvents (a precise timer's tick is a posted event: Qt's own wait
    // would hand it over and sleep on).
    void timersTick()
    {
        bool waited = false;
        QTimer::singleShot(300, this, [&] { waited = true; });
        const auto until = QDeadlineTimer(3000);
        while (!waited && !until.hasExpired())
            WaitForEvents();
        QVERIFY(waited);
        TTimer* replyTimer = session.ReplyTimer();
        bool replyTimerTicked = false;
        auto c = connect(replyTimer, &TTimer::timeout, this, [&] { replyTimerTicked = true; });
        replyTimer->SetEnabled(true);
        const auto until2 = QDeadlineTimer(3000);
        while (!replyTimerTicked && !until2.hasExpired())
            WaitForEvents();
        disconnect(c);
        replyTimer->SetEnabled(false);
        QVERIFY(replyTimerTicked);
    }

    // The same with the wait inside another timer's tick, as the panel's
    // poll runs its transactions; that timer falls due again meanwhile.
    void timersTickInsideATick()
    {
        TTimer poll(QStringLiteral("Poll"), 100, this);
        TTimer* replyTimer = session.ReplyTimer();
        bool replyTimerTicked = false;
        bool inside = false;
        int nestedWaits = 0;
        auto c = connect(replyTimer, &TTimer::timeout, this, [&] { replyTimerTicked = true; });
        connect(&poll, &TTimer::timeout, this, [&] {
            if (inside)
                return;
            inside = true;
            replyTimer->SetEnabled(true);
            const auto until = QDeadlineTimer(3000);
            while (!replyTimerTicked && !until.hasExpired()) {
                WaitForEvents();
                ++nestedWaits;
            }
            inside = false;
        });
        poll.SetEnabled(true);
        const auto until = QDeadlineTimer(5000);
        while (!replyTimerTicked && !until.hasExpired())
            WaitForEvents();
        disconnect(c);
        replyTimer->SetEnabled(false);
        QVERIFY(replyTimerTicked);
        // The poll timer, due twice while its own tick waits, does not make
        // the wait come back over and over.
        QVERIFY2(nestedWaits <= 20, qPrintable(QString::number(nestedWaits)));
    }

    // While nothing comes but a timer's ticks, the wait sleeps: it does not
    // come back every few milliseconds to look again.
    void waitSleepsBetweenTicks()
    {
        TTimer ticking(QStringLiteral("Ticking"), 300, this);
        ticking.SetEnabled(true);
        int waits = 0;
        const auto until = QDeadlineTimer(1500);
        while (!until.hasExpired()) {
            WaitForEvents();
            ++waits;
        }
        ticking.SetEnabled(false);
        // Five ticks; a wait or two more for each is Qt's own bookkeeping.
        QVERIFY2(waits <= 25, qPrintable(QString::number(waits)));
    }

    // The console's Ctrl+Break reaches the close call on this thread, through
    // the event loop; an owner already gone gets nothing.
    void consoleBreakCallsOnTheUiThread()
    {
        auto* owner = new QObject(this);
        Qt::HANDLE calledOn = nullptr;
        int calls = 0;
        DeferCloseSignals(true);
        QVERIFY(CatchCloseSignals(owner, [&] {
            calledOn = QThread::currentThreadId();
            ++calls;
        }));
        if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
            QSKIP("no console to send Ctrl+Break to");
        const auto until = QDeadlineTimer(3000);
        while (calls == 0 && !until.hasExpired())
            WaitForEvents();
        QCOMPARE(calls, 1);
        QCOMPARE(calledOn, QThread::currentThreadId());

        delete owner;
        QVERIFY(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
        QTest::qWait(300);
        QCOMPARE(calls, 1);
    }

    void storedPortInTheRegistry()
    {
        // tests/windows/run reads it back with wine's reg query.
        QCOMPARE(WriteStoredPort(QStringLiteral("COM5")), StoreWrite::Written);
        const StoredPort stored = ReadStoredPort();
        QVERIFY(!stored.wrongType);
        QCOMPARE(stored.port, QStringLiteral("COM5"));
        QCOMPARE(PortStorePath(), QStringLiteral("HKEY_CURRENT_USER\\Software\\Kalvenor"));
    }

    void threeTriesOnSilenceThenNoConnection()
    {
        FrameLog log("KALVENOR_TEST_SILENT_LOG");
        log.Mark();
        QVERIFY(session.Open(Given("KALVENOR_TEST_SILENT_PORT")));
        Connected = true;
        QVERIFY(!SendCommand(ReadMode, 0));
        QVERIFY(!Connected);
        QCOMPARE(view.status, QStringLiteral("NO CONNECTION WITH HEATER"));
        QCOMPARE(log.ReceivedSince(), (QStringList{Named(ReadMode), Named(ReadMode), Named(ReadMode)}));
    }
};

QTEST_GUILESS_MAIN(WinControlTest)
#include "win_control_test.moc"
