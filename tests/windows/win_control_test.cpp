// The heater control with no window on Windows, through the COM port link,
// against heater-sims: the connect sequence, the poll rotation, an operator
// command, and the three tries that end in the no-connection state.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <QTimer>
#include <QtTest>

#include "WinTestSupport.h"
#include "control/HeaterSession.h"
#include "control/MemoryView.h"
#include "control/Panel.h"
#include "control/RememberedPort.h"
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
    // WaitForEvents (under wine a message wait does not wake for timers).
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
