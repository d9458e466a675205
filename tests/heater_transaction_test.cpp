// The transaction engine against the simulator over a real pseudo-terminal,
// and the toolkit layer's rules it relies on.
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QElapsedTimer>
#include <QRadioButton>

#include "panel/Panel.h"
#include "protocol/Commands.h"
#include "support/TestSupport.h"
#include "ui/MainWindow.h"

namespace {
// Runs SendCommand against a simulated heater and checks both ends: the returned value and the
// shared Connected, Busy and Form1 state on the panel's side, and the frames with their arrival
// times on the simulator's. SendCommand holds its caller while timers go on firing, so a test that
// must act in the middle of a wait arms a single shot first and then sends. Each test gets its own
// fixture, so a script or a lost connection does not carry over. The later tests cover the timer,
// up-down, radio button and error message rules.
const CommandFrame PlugOnFrame = {0xFA, 0x35, 0x0F, 0x0F, 0x4D, 0x0D};
}

class TransactionTest : public QObject {
    Q_OBJECT
    PanelFixture* fx = nullptr;

private slots:
    // Qt Test runs this before each test slot and cleanup after it, also when a QVERIFY has
    // returned early, so the fixture is still deleted.
    void init()
    {
        fx = new PanelFixture;
        fx->Start();
        Connected = true; // as after a connect sequence
    }
    void cleanup()
    {
        delete fx;
        fx = nullptr;
    }

    void firstAttemptReplyIsOneFrameAndTrue()
    {
        fx->Sim().SetVoltage(148);
        // The result is an optional: tests that only ask whether it holds a value count a reply of
        // 0 as success.
        QCOMPARE(SendCommand(ReadVoltage, 0), std::optional<std::uint8_t>(148));
        QCOMPARE(ReplyValue.load(), std::uint8_t{148});
        QCOMPARE(fx->Sim().Received().size(), std::size_t{1});
        QVERIFY(!Busy);
        QVERIFY(!Form1->Timer2->isActive());
    }

    void silenceSendsThreeFramesThenLosesTheHeater()
    {
        fx->Sim().SetSilent(true);
        QVERIFY(!SendCommand(PlugOn, 0));
        const auto log = fx->Sim().Received();
        QCOMPARE(log.size(), std::size_t{3});
        // The log holds both directions, so only the panel's frames are compared; each retry must
        // repeat the same six bytes.
        for (const auto& frame : fx->Sim().Log())
            if (frame.fromPanel)
                QCOMPARE(std::vector<std::uint8_t>(PlugOnFrame.begin(), PlugOnFrame.end()), frame.bytes);
        for (int i = 1; i < 3; ++i) {
            // With no reply at all, the gap between two frames is one whole reply period.
            const double gap = MsBetween(log[i - 1].time, log[i].time);
            QVERIFY2(gap > 270 && gap < 450, qPrintable(QString::number(gap)));
        }
        QVERIFY(!Connected);
        QVERIFY(!Busy);
        QCOMPARE(Form1->LabelPechka->text(), QStringLiteral("NO CONNECTION WITH HEATER"));
        QVERIFY(!Form1->Timer2->isActive());
    }

    void wrongCodeThenRightCode()
    {
        // One script entry governs one received frame. With the script used up the simulator
        // answers normally, so the second frame succeeds and the heater is not lost.
        fx->Sim().PushScript({FrameAction::WrongCode, 0});
        QVERIFY(SendCommand(ReadMode, 0));
        QCOMPARE(fx->Sim().Received().size(), std::size_t{2});
        QVERIFY(Connected);
    }

    // A reply to another code ends the attempt at once, but the reply period
    // that is running goes on: attempt 2 ends when attempt 1's period ends,
    // attempt 3 gets a full period.
    void wrongCodeLateInAttemptOneThenSilence()
    {
        fx->Sim().PushScript({FrameAction::WrongCode, 100});
        fx->Sim().PushScript({FrameAction::Silent, 0});
        fx->Sim().PushScript({FrameAction::Silent, 0});
        QVERIFY(!SendCommand(ReadMode, 0));
        const auto log = fx->Sim().Received();
        QCOMPARE(log.size(), std::size_t{3});
        const double second = MsBetween(log[0].time, log[1].time);
        const double third = MsBetween(log[1].time, log[2].time);
        // With a period of about 300 ms, the wrong reply at 100 ms triggers frame 2 at about 100,
        // and the period still running ends near 300 and triggers frame 3, so the gaps are about
        // 100 and 200. A period restarted for attempt 2 would make the second gap about 300 and
        // fail the upper bound.
        QVERIFY2(second > 80 && second < 200, qPrintable(QString::number(second)));
        QVERIFY2(third > 150 && third < 300, qPrintable(QString::number(third)));
        QVERIFY(!Connected);
    }

    void commandFromAHandlerDuringTheWaitFailsAtOnce()
    {
        fx->Sim().SetDelayMs(150);
        // Starts as true so that the test also fails if the nested call never ran.
        bool nestedResult = true;
        std::size_t framesAtNested = 0;
        // Fires at 50 ms, while the outer command waits for its reply due at 150 ms. The nested
        // PlugOn must be refused without a frame and without disturbing the outer wait.
        QTimer::singleShot(50, [&] {
            framesAtNested = fx->Sim().Received().size();
            nestedResult = SendCommand(PlugOn, 0).has_value();
        });
        QVERIFY(SendCommand(ReadMode, 0));
        QVERIFY(!nestedResult);
        QCOMPARE(framesAtNested, std::size_t{1});
        QCOMPARE(fx->Sim().ReceivedCodes(), std::vector<std::uint8_t>{ReadMode});
    }

    void portClosedDuringTheWait()
    {
        fx->Sim().SetSilent(true);
        // Closes well before a retry is due near 300 ms, so just one frame is logged.
        QTimer::singleShot(100, [] { ClosePort(); });
        QVERIFY(!SendCommand(ReadMode, 0));
        QVERIFY(!Busy);
        QVERIFY(Connected); // a closed port says nothing about the heater
        QCOMPARE(fx->Sim().Received().size(), std::size_t{1});
        fx->Sim().SetSilent(false);
        QVERIFY(OpenPort(fx->Sim().SlavePath()));
        QVERIFY(SendCommand(ReadMode, 0));
    }

    void portClosedAndReopenedDuringTheWaitGoesOn()
    {
        fx->Sim().PushScript({FrameAction::Silent, 0});
        // Both steps happen inside one handler, so the waiting code finds an open port when it
        // resumes and goes on to its second attempt.
        QTimer::singleShot(100, [&] {
            ClosePort();
            QVERIFY(OpenPort(fx->Sim().SlavePath()));
        });
        QVERIFY(SendCommand(ReadMode, 0));
        QCOMPARE(fx->Sim().Received().size(), std::size_t{2});
    }

    void badChecksumDoesNotEndTheAttempt()
    {
        fx->Sim().PushScript({FrameAction::BadChecksum, 0});
        QVERIFY(SendCommand(ReadMode, 0));
        const auto log = fx->Sim().Received();
        QCOMPARE(log.size(), std::size_t{2});
        // Unlike a valid reply with another code, which triggers the next frame at once, a damaged
        // one is ignored and the wait continues.
        QVERIFY(MsBetween(log[0].time, log[1].time) > 250); // waited out the period
    }

    // The toolkit layer.
    void runningTimerSwitchedOnAgainIsNotRestarted()
    {
        TTimer timer(QStringLiteral("T"), 300, nullptr);
        QElapsedTimer clock;
        QSignalSpy ticks(&timer, &TTimer::timeout);
        clock.start();
        timer.SetEnabled(true);
        // A restart here would move the tick from 300 to 500 ms, past the limit of 400.
        QTimer::singleShot(200, [&] { timer.SetEnabled(true); });
        QVERIFY(ticks.wait(1000));
        QVERIFY2(clock.elapsed() < 400, qPrintable(QString::number(clock.elapsed())));
        timer.SetEnabled(false);
        QVERIFY(!timer.Enabled());
    }

    void upDownClicksOnlyWhenTheOperatorMovedIt()
    {
        UpDown* upDown = Form1->UpDown1;
        QSignalSpy clicks(upDown, &UpDown::Click);
        Connected = false; // the handler then sends nothing
        upDown->SetPosition(100);
        QCOMPARE(clicks.count(), 0);
        // The position is already at the upper end, 100, so the arrow moves nothing and must not
        // raise Click.
        QTest::mouseClick(upDown->UpArrow(), Qt::LeftButton);
        QCOMPARE(clicks.count(), 0);
        QCOMPARE(Form1->Edit1->text(), QStringLiteral("100"));
        QTest::mouseClick(upDown->DownArrow(), Qt::LeftButton);
        QCOMPARE(clicks.count(), 1);
        QCOMPARE(clicks.at(0).at(0).value<UDBtn>(), UDBtn::Down);
        QCOMPARE(Form1->Edit1->text(), QStringLiteral("99"));
        upDown->SetPosition(250); // from code: limited to the range
        QCOMPARE(upDown->Position(), 100);
        upDown->SetPosition(-3);
        QCOMPARE(upDown->Position(), 10);
        QCOMPARE(clicks.count(), 1);
        QVERIFY(fx->Sim().Received().empty());
    }

    // Through the window's own handlers: becoming checked, by code as by a
    // click, writes that mode once; being checked again or unchecked
    // writes nothing.
    void radioButtonBecomingCheckedRaisesItsClickOnce()
    {
        QVERIFY(Form1->RadioButton2->isChecked());
        // Qt's setChecked does not emit clicked, so the write has to come from the change of
        // state. Unchecking RadioButton2 as a side effect must add no entry of its own.
        Form1->RadioButton1->setChecked(true);
        Form1->RadioButton1->setChecked(true);
        QVERIFY(!Form1->RadioButton2->isChecked());
        QCOMPARE(SentCommands(fx->Sim()), QStringList({"61:255"}));
        Form1->RadioButton2->setChecked(true);
        QCOMPARE(SentCommands(fx->Sim()), QStringList({"61:255", "61:0"}));
    }

    // A port already closed ends a transaction at once: nothing is written
    // and nothing waited for, so Busy is free again straight away.
    void closedPortEndsTheTransactionAtOnce()
    {
        ClosePort();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!SendCommand(ReadMode, 0));
        // Far below one reply period, so not even a single attempt was waited out.
        QVERIFY2(clock.elapsed() < 100, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!Busy);
        QVERIFY(Connected);
        QVERIFY(!fx->Sim().WaitForReceived(1, 100));
    }

    void toolkitErrorEndsTheHandlerAndIsShown()
    {
        QStringList shown;
        MessageHook = [&](const QString& caption, const QString& text) { shown << caption << text; };
        bool after = false;
        Guarded([&] {
            throw EToolkitError(QStringLiteral("Invalid data type for 'Port'"));
            after = true;
        })();
        QVERIFY(!after);
        // A closing quote is coded below the full stop: no full stop added.
        QCOMPARE(shown, (QStringList{QStringLiteral("Kalvenor"), QStringLiteral("Invalid data type for 'Port'")}));
        // The cases fit one rule: a stop is added only if the last character is coded above it
        // (0x2E). The d of denied is 0x64 and gets one; the exclamation mark, 0x21, does not.
        const std::pair<QString, QString> texts[] = {
            {QStringLiteral("Access denied"), QStringLiteral("Access denied.")},
            {QStringLiteral("Ends with a dot."), QStringLiteral("Ends with a dot.")},
            {QStringLiteral("Disk full!"), QStringLiteral("Disk full!")},
        };
        for (const auto& [raised, expected] : texts) {
            // Each message appends caption and text, so the list must be empty for index 1 to be
            // this call's text.
            shown.clear();
            ShowToolkitError(raised);
            QCOMPARE(shown.at(1), expected);
        }
    }
};

Q_DECLARE_METATYPE(UDBtn)

QTEST_MAIN(TransactionTest)
#include "heater_transaction_test.moc"
