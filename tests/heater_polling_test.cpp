// Finding the heater, polling it, and moving all settings to and from it:
// the real main window against the simulator on a real pseudo-terminal.
// The frames are read from the simulator's log.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "panel/Panel.h"
#include "support/TestSupport.h"
#include "ui/MainWindow.h"

namespace {
// The commands of a connect sequence, as codes: ReadMode, the five OFF
// commands, voltage, temperature, PreRead, the seven setting reads and the
// cabin fan mode read.
const QString ConnectCodes = QStringLiteral("50 54 56 63 68 58 59 60 96 80 81 82 83 84 85 87 88");
// The read-back alone.
const QString ReadBackCodes = QStringLiteral("96 80 81 82 83 84 85 87 88");

// The commands the simulator received: "code" for parameter 0,
// "code:parameter" otherwise.
QString Sent(const HeaterSim& sim)
{
    QStringList out;
    for (const ReceivedCommand& c : sim.Received())
        out << (c.parameter == 0 ? QString::number(c.code)
                                 : QStringLiteral("%1:%2").arg(c.code).arg(c.parameter));
    return out.join(u' ');
}

// Each code of a list sent three times.
QString Thrice(const QString& codes)
{
    QStringList out;
    for (const QString& code : codes.split(u' '))
        out << code << code << code;
    return out.join(u' ');
}

QList<QWidget*> CommandControls()
{
    return {Form1->Button1,  Form1->Button2,  Form1->Button3,  Form1->Button4,  Form1->Button9,  Form1->Button10,
            Form1->Button15, Form1->Button16, Form1->Button7,  Form1->Button8,  Form1->Button13, Form1->Button14,
            Form1->Button11, Form1->Button12, Form1->UpDown1,  Form1->UpDown4,  Form1->UpDown5,  Form1->UpDown7,
            Form1->UpDown3,  Form1->UpDown6,  Form1->UpDown2};
}

QString EnabledCommandControls()
{
    QStringList names;
    for (QWidget* w : CommandControls())
        if (w->isEnabled())
            names << w->objectName();
    return names.join(u' ');
}

const QString AllControls = QStringLiteral("Button1 Button2 Button3 Button4 Button9 Button10 Button15 Button16 "
                                           "Button7 Button8 Button13 Button14 Button11 Button12 "
                                           "UpDown1 UpDown4 UpDown5 UpDown7 UpDown3 UpDown6 UpDown2");

// Up-down positions in the order the settings travel: 1, 4, 5, 7, 3, 6, 2.
QList<UpDown*> SettingUpDowns()
{
    return {Form1->UpDown1, Form1->UpDown4, Form1->UpDown5, Form1->UpDown7,
            Form1->UpDown3, Form1->UpDown6, Form1->UpDown2};
}

QList<int> Positions()
{
    QList<int> out;
    for (UpDown* u : SettingUpDowns())
        out << u->Position();
    return out;
}

QList<int> LastAcceptedInSettingOrder()
{
    return {LastAccepted[1], LastAccepted[4], LastAccepted[5], LastAccepted[7],
            LastAccepted[3], LastAccepted[6], LastAccepted[2]};
}

// The window's initial positions and the simulated heater's factory values
// (they differ everywhere, so a read-back shows on every up-down).
const QList<int> InitialPositions = {70, 70, 70, 5, 5, 5, 60};
const QList<int> HeaterFactory = {50, 45, 40, 3, 4, 6, 30};

const QString NoConnection = QStringLiteral("NO CONNECTION WITH HEATER");
} // namespace

class PollingTest : public QObject {
    Q_OBJECT
    PanelFixture* fx = nullptr;

    HeaterSim& sim() { return fx->Sim(); }

private slots:
    void init()
    {
        fx = new PanelFixture;
        fx->Start();
    }
    void cleanup()
    {
        delete fx;
        fx = nullptr;
    }

    // The tick that finds an answering heater: every frame of the connect
    // sequence, then the mode poll of phase 0, and what the window shows.
    void connectTick_data()
    {
        QTest::addColumn<int>("cabinFan");
        QTest::addColumn<QString>("sent");
        QTest::newRow("cabin fan mode as checked") << 0 << ConnectCodes + QStringLiteral(" 50");
        QTest::newRow("cabin fan mode differs: written back")
            << 1 << ConnectCodes + QStringLiteral(" 61:255 50");
    }
    void connectTick()
    {
        QFETCH(int, cabinFan);
        QFETCH(QString, sent);
        sim().SetSetting(61, static_cast<std::uint8_t>(cabinFan));
        QVERIFY(Form1->RadioButton2->isChecked());

        Form1->Timer1Timer();

        QCOMPARE(Sent(sim()), sent);
        if (cabinFan != 0) {
            const std::vector<std::uint8_t> expected = {0xFA, 0x3D, 0xFF, 0xFF, 0x35, 0x0D};
            int found = 0;
            for (const SimFrame& f : sim().Log())
                if (f.fromPanel && f.bytes.size() == 6 && f.bytes[1] == 0x3D) {
                    QCOMPARE(f.bytes, expected);
                    ++found;
                }
            QCOMPARE(found, 1);
        }
        QCOMPARE(Form1->RadioButton1->isChecked(), cabinFan != 0);
        QCOMPARE(Form1->RadioButton2->isChecked(), cabinFan == 0);

        QVERIFY(Connected);
        QVERIFY(Form1->Timer3->isActive());
        QCOMPARE(PollPhase, 1);
        QCOMPARE(Form1->LabelPechka->text(), QStringLiteral("HEATER MODE 0 STOP"));
        QCOMPARE(EnabledCommandControls(), AllControls);
        QCOMPARE(Form1->Label6->text(), QStringLiteral("13.18v"));
        QCOMPARE(Form1->ProgressBar8->value(), 148);
        QCOMPARE(Form1->Label11->text(), QStringLiteral("25c"));
        QCOMPARE(Form1->ProgressBar9->value(), 25);

        // The read-back moves the up-downs (and their edits) to the heater's
        // values, refreshes the labels, and makes them the fallback values.
        QCOMPARE(Positions(), HeaterFactory);
        QCOMPARE(Form1->Edit1->text(), QStringLiteral("50"));
        QCOMPARE(Form1->Edit7->text(), QStringLiteral("3"));
        QCOMPARE(Form1->Edit2->text(), QStringLiteral("30"));
        QCOMPARE(Form1->Label17->text(), QStringLiteral("2 Hz"));
        QCOMPARE(Form1->Label18->text(), QStringLiteral("2.22 Hz"));
        QCOMPARE(Form1->Label20->text(), QStringLiteral("2.5 Hz"));
        QCOMPARE(LastAcceptedInSettingOrder(), HeaterFactory);
    }

    // Once connected, one reading per tick: voltage, temperature, mode.
    void rotation()
    {
        fx->Connect();
        sim().SetVoltage(192);
        sim().SetTemperature(130);
        sim().SetMode(2);
        const struct {
            const char* sent;
            int phaseAfter;
        } ticks[] = {{"59", 2}, {"60", 0}, {"50", 1}, {"59", 2}};
        for (const auto& tick : ticks) {
            sim().ClearLog();
            Form1->Timer1Timer();
            QCOMPARE(Sent(sim()), QString::fromLatin1(tick.sent));
            QCOMPARE(PollPhase, tick.phaseAfter);
        }
        QCOMPARE(Form1->Label6->text(), QStringLiteral("16.87v"));
        QCOMPARE(Form1->ProgressBar8->value(), 192);
        QCOMPARE(Form1->Label11->text(), QStringLiteral("130c"));
        QCOMPARE(Form1->ProgressBar9->value(), 100);
        QCOMPARE(Form1->LabelPechka->text(), QStringLiteral("HEATER MODE 2 BURNING 1"));
    }

    // A heater found running or blowing: its actuators are still switched
    // off, and the phase-0 poll's mode rule outlasts the sequence's unlock.
    void foundInMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("enabled");
        QTest::newRow("2, running") << 2 << "HEATER MODE 2 BURNING 1"
                                    << "Button2 UpDown1 UpDown4 UpDown5 UpDown3 UpDown6";
        QTest::newRow("4, blowing") << 4 << "HEATER MODE 4 BLOWING" << "";
    }
    void foundInMode()
    {
        QFETCH(int, mode);
        QFETCH(QString, text);
        QFETCH(QString, enabled);
        sim().SetMode(static_cast<std::uint8_t>(mode));
        Form1->Timer1Timer();
        QCOMPARE(Sent(sim()), ConnectCodes + QStringLiteral(" 50"));
        QVERIFY(Connected);
        QCOMPARE(Form1->LabelPechka->text(), text);
        QCOMPARE(EnabledCommandControls(), enabled);
        QVERIFY(!Running);
    }

    // The one whole silent connect sequence (about 15 s): each of its
    // frames three times, the window staying in the no-connection state
    // throughout, and the ticks that fall due meanwhile doing nothing.
    void silentHeater()
    {
        sim().SetSilent(true);
        EnterNoConnection();
        Running = true; // START clicked and unanswered
        QStringList texts;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            if (!texts.contains(Form1->LabelPechka->text()))
                texts << Form1->LabelPechka->text();
        });
        sampler.start(50);
        Form1->Timer1->SetEnabled(true);

        Form1->Timer1Timer();

        Form1->Timer1->SetEnabled(false);
        sampler.stop();
        QCOMPARE(Sent(sim()), Thrice(ConnectCodes));
        QCOMPARE(texts, QStringList{NoConnection});
        QCOMPARE(Form1->LabelPechka->text(), NoConnection);
        QVERIFY(!Connected);
        QVERIFY(!Running);
        QVERIFY(!Form1->Timer3->isActive());
        QCOMPARE(PollPhase, 1); // advanced although nothing answered
        QCOMPARE(Positions(), InitialPositions);
        QVERIFY(Form1->RadioButton2->isChecked());
        QCOMPARE(EnabledCommandControls(), AllControls);
    }

    // Lost after ReadMode answered: the sequence still runs to its end with
    // every command (a lost one three times), the reads that do come back are
    // shown, a cabin fan mode read now is not written back, and no poll
    // follows.
    void heaterLostWithinTheSequence()
    {
        sim().SetSilentCodes({60, 87});
        sim().SetSetting(61, 1);
        Form1->Timer1Timer();
        QCOMPARE(Sent(sim()), QStringLiteral("50 54 56 63 68 58 59 60 60 60 96 80 81 82 83 84 85 87 87 87 88"));
        QVERIFY(!Connected);
        QCOMPARE(Form1->LabelPechka->text(), NoConnection);
        QCOMPARE(PollPhase, 1);
        QCOMPARE(Positions(), (QList<int>{50, 45, 40, 3, 4, 6, 60}));
        QCOMPARE(Form1->Label17->text(), QStringLiteral("2 Hz"));
        QVERIFY(Form1->RadioButton1->isChecked());
        QVERIFY(!Form1->RadioButton2->isChecked());
        QCOMPARE(EnabledCommandControls(), AllControls);
    }

    // Reading the cabin fan mode back checks the matching radio button; a
    // change of the checked button writes the mode straight back while
    // connected.
    void cabinFanReadBack_data()
    {
        QTest::addColumn<int>("heaterValue");
        QTest::addColumn<bool>("above50CheckedBefore");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<bool>("above50CheckedAfter");
        QTest::newRow("0, constantly already checked") << 0 << false << true << ReadBackCodes << false;
        QTest::newRow("1 while constantly checked")
            << 1 << false << true << ReadBackCodes + QStringLiteral(" 61:255") << true;
        QTest::newRow("255 while constantly checked")
            << 255 << false << true << ReadBackCodes + QStringLiteral(" 61:255") << true;
        QTest::newRow("0 while above 50 checked")
            << 0 << true << true << ReadBackCodes + QStringLiteral(" 61") << false;
        QTest::newRow("255, above 50 already checked") << 255 << true << true << ReadBackCodes << true;
        QTest::newRow("1 while not connected: checked, not written") << 1 << false << false << ReadBackCodes << true;
        QTest::newRow("0 while not connected: checked, not written") << 0 << true << false << ReadBackCodes << false;
    }
    void cabinFanReadBack()
    {
        QFETCH(int, heaterValue);
        QFETCH(bool, above50CheckedBefore);
        QFETCH(bool, connected);
        QFETCH(QString, sent);
        QFETCH(bool, above50CheckedAfter);
        if (above50CheckedBefore)
            Form1->RadioButton1->setChecked(true); // not connected yet: nothing sent
        QCOMPARE(Form1->RadioButton1->isChecked(), above50CheckedBefore);
        sim().SetSetting(61, static_cast<std::uint8_t>(heaterValue));
        sim().ClearLog();
        Connected = connected;

        ReadAllSettings();

        QCOMPARE(Sent(sim()), sent);
        QCOMPARE(Form1->RadioButton1->isChecked(), above50CheckedAfter);
        QCOMPARE(Form1->RadioButton2->isChecked(), !above50CheckedAfter);
        QCOMPARE(Positions(), HeaterFactory);
        QCOMPARE(LastAcceptedInSettingOrder(), HeaterFactory);
    }

    // A read that fails leaves its up-down and the read-back goes on.
    void failedReadLeavesItsUpDown()
    {
        Connected = true;
        Form1->UpDown4->SetPosition(77);
        sim().SetSilentCodes({81});
        ReadAllSettings();
        QCOMPARE(Sent(sim()), QStringLiteral("96 80 81 81 81 82 83 84 85 87 88"));
        QCOMPARE(Positions(), (QList<int>{50, 77, 40, 3, 4, 6, 30}));
        QCOMPARE(Form1->Edit4->text(), QStringLiteral("77"));
        QVERIFY(!Connected);
    }

    void sendAllSettings_data()
    {
        QTest::addColumn<QList<int>>("positions");
        QTest::addColumn<QString>("sent");
        QTest::newRow("initial positions") << InitialPositions << "64:70 65:70 66:70 69:5 70:5 71:5 73:60";
        QTest::newRow("every position different")
            << QList<int>{11, 22, 33, 1, 2, 3, 99} << "64:11 65:22 66:33 69:1 70:2 71:3 73:99";
    }
    // Each setting with its up-down's position; what the heater answers is
    // not applied.
    void sendAllSettings()
    {
        QFETCH(QList<int>, positions);
        QFETCH(QString, sent);
        const QList<UpDown*> upDowns = SettingUpDowns();
        for (int i = 0; i < upDowns.size(); ++i)
            upDowns[i]->SetPosition(positions[i]);
        sim().SetSettingRange(64, 50, 50); // answers 50 whatever it gets
        Connected = true;

        SendAllSettings();

        QCOMPARE(Sent(sim()), sent);
        QCOMPARE(Positions(), positions);
        QCOMPARE(LastAcceptedInSettingOrder(), InitialPositions);
        QVERIFY(Connected);
    }

    // A tick that cannot poll returns at once: nothing sent, phase kept.
    void tickThatReturnsAtOnce_data()
    {
        QTest::addColumn<bool>("duringOperatorCommand"); // else: port closed
        QTest::newRow("operator command waiting for its reply") << true;
        QTest::newRow("port closed") << false;
    }
    void tickThatReturnsAtOnce()
    {
        QFETCH(bool, duringOperatorCommand);
        fx->Connect();
        QCOMPARE(PollPhase, 1);
        if (duringOperatorCommand) {
            sim().SetDelayMs(150);
            bool ticked = false;
            bool busyAtTick = false;
            std::size_t framesBefore = 0;
            std::size_t framesAfter = 0;
            int phaseAfter = -1;
            QTimer::singleShot(50, [&] {
                ticked = true;
                busyAtTick = Busy;
                framesBefore = sim().Received().size();
                Form1->Timer1Timer();
                framesAfter = sim().Received().size();
                phaseAfter = PollPhase;
            });
            Form1->Button3->click(); // PLUG ON, answered after 150 ms
            QVERIFY(ticked);
            QVERIFY(busyAtTick);
            QCOMPARE(framesAfter, framesBefore);
            QCOMPARE(phaseAfter, 1);
            QCOMPARE(Sent(sim()), QStringLiteral("53"));
            QCOMPARE(Form1->ProgressBar1->value(), 255);
        } else {
            ClosePort();
            Form1->Timer1Timer();
            QVERIFY(sim().WaitForReceived(1, 200) == false);
            QCOMPARE(Sent(sim()), QString());
        }
        QCOMPARE(PollPhase, 1);
        QVERIFY(Connected);
    }

    // A failed poll still moves the rotation on; the next tick reconnects,
    // switching the actuators off again (their bars follow: a bar left at
    // 255 from before the loss reads 0 once the heater confirmed the OFF),
    // leaves Running alone, and polls the mode.
    void failedPollThenReconnect()
    {
        fx->Connect();
        const QString voltage = Form1->Label6->text();
        sim().SetVoltage(200);
        sim().SetSilentCodes({59});
        Form1->Timer1Timer();
        QCOMPARE(Sent(sim()), QStringLiteral("59 59 59"));
        QCOMPARE(PollPhase, 2);
        QVERIFY(!Connected);
        QCOMPARE(Form1->Label6->text(), voltage);

        sim().SetSilentCodes({});
        sim().ClearLog();
        for (QProgressBar* bar : {Form1->ProgressBar1, Form1->ProgressBar4, Form1->ProgressBar3,
                                  Form1->ProgressBar5, Form1->ProgressBar6})
            bar->setValue(255);
        Running = true; // as after START got no answer
        Form1->Timer1Timer();
        QCOMPARE(Sent(sim()), ConnectCodes + QStringLiteral(" 50"));
        QVERIFY(Connected);
        QCOMPARE(PollPhase, 1);
        for (QProgressBar* bar : {Form1->ProgressBar1, Form1->ProgressBar4, Form1->ProgressBar3,
                                  Form1->ProgressBar5, Form1->ProgressBar6})
            QCOMPARE(bar->value(), 0);
        QVERIFY(Running);
    }

    // Whoever listens to the connection states (the service) is told when
    // the heater is found and when it is lost, once each: not again for a
    // no-connection state entered while the heater is away already.
    void connectionObserverToldOnChange()
    {
        std::vector<bool> told;
        SetConnectionObserver([&](bool connected) { told.push_back(connected); });
        Form1->Timer1Timer();
        QVERIFY(Connected);
        QCOMPARE(told, std::vector<bool>{true});

        sim().SetSilent(true);
        Form1->Timer1Timer(); // the poll goes unanswered
        Form1->Timer1Timer(); // the connect sequence, unanswered throughout
        QVERIFY(!Connected);
        QCOMPARE(told, (std::vector<bool>{true, false}));

        sim().SetSilent(false);
        Form1->Timer1Timer();
        SetConnectionObserver({});
        QVERIFY(Connected);
        QCOMPARE(told, (std::vector<bool>{true, false, true}));
    }

    // An OFF the heater does not confirm leaves its bar as it was: the bar
    // never claims more than the heater said.
    void unansweredOffKeepsItsBar()
    {
        fx->Connect();
        Connected = false;
        Form1->ProgressBar1->setValue(255);
        Form1->ProgressBar6->setValue(255);
        sim().SetSilentCodes({54}); // PlugOff
        Form1->Timer1Timer();
        QCOMPARE(Form1->ProgressBar1->value(), 255);
        QCOMPARE(Form1->ProgressBar6->value(), 0);
    }
};

QTEST_MAIN(PollingTest)
#include "heater_polling_test.moc"
