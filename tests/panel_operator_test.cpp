// The operator's commands on the real window: START and STOP, the actuators'
// ON and OFF buttons and the cabin fan mode, against the simulator over a
// real pseudo-terminal.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <map>

#include "panel/Panel.h"
#include "protocol/Commands.h"
#include "support/TestSupport.h"
#include "ui/MainWindow.h"

namespace {
const QString NoConnection = QStringLiteral("NO CONNECTION WITH HEATER");

// What stays enabled while an actuator runs, besides its OFF button.
const QStringList RunningAdjustments = {"UpDown1", "UpDown4", "UpDown5", "UpDown3", "UpDown6"};
const QStringList Bars = {"ProgressBar1", "ProgressBar3", "ProgressBar4", "ProgressBar5", "ProgressBar6"};

// names, put in the order of CommandControlNames so lists compare directly.
QStringList InControlOrder(const QStringList& names)
{
    QStringList ordered;
    for (const QString& name : CommandControlNames)
        if (names.contains(name))
            ordered << name;
    return ordered;
}

// Everything a command handler could touch.
QStringList Snapshot()
{
    QStringList s = EnabledControls();
    for (const QString& bar : Bars)
        s << bar + "=" + QString::number(Find<QProgressBar>(bar)->value());
    s << QStringLiteral("Running=%1").arg(Running);
    s << QStringLiteral("Connected=%1").arg(Connected);
    s << "LabelPechka=" + Form1->LabelPechka->text();
    s << QStringLiteral("RadioButton1=%1").arg(Form1->RadioButton1->isChecked());
    s << QStringLiteral("RadioButton2=%1").arg(Form1->RadioButton2->isChecked());
    return s;
}

// The water pump row is hidden and cannot be clicked; its handlers are run
// the way the click would run them.
const std::map<QString, void (TForm1::*)()> HiddenButtonHandlers = {
    {"Button9", &TForm1::Button9Click},
    {"Button10", &TForm1::Button10Click},
};

// Clicks a button as the operator would: its tab brought to the front first.
// False if the button could not be clicked.
bool Click(const QString& name)
{
    auto* button = Find<QPushButton>(name);
    if (button->isHidden()) {
        const auto handler = HiddenButtonHandlers.find(name);
        if (handler == HiddenButtonHandlers.end())
            return false;
        (Form1->*(handler->second))();
        return true;
    }
    BringToFront(button);
    if (!button->isVisible() || !button->isEnabled())
        return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

// An actuator row: its ON and OFF buttons, their codes and its indicator
// bar ("" for START and STOP, which have none).
void AddActuatorRows()
{
    QTest::addColumn<QString>("onButton");
    QTest::addColumn<QString>("offButton");
    QTest::addColumn<int>("onCode");
    QTest::addColumn<int>("offCode");
    QTest::addColumn<QString>("bar");
    QTest::newRow("heater START/STOP") << "Button1" << "Button2" << int(Start) << int(Stop) << "";
    QTest::newRow("plug") << "Button3" << "Button4" << int(PlugOn) << int(PlugOff) << "ProgressBar1";
    QTest::newRow("water pump (hidden)") << "Button10" << "Button9" << int(WaterPumpOn) << int(WaterPumpOff)
                                         << "ProgressBar4";
    QTest::newRow("fuel pump") << "Button16" << "Button15" << int(FuelPumpOn) << int(FuelPumpOff) << "ProgressBar3";
    QTest::newRow("turbine") << "Button7" << "Button8" << int(TurbineOn) << int(TurbineOff) << "ProgressBar5";
    QTest::newRow("fan") << "Button13" << "Button14" << int(FanOn) << int(FanOff) << "ProgressBar6";
}
} // namespace

class OperatorTest : public QObject {
    Q_OBJECT
    PanelFixture* fx = nullptr;

    void StartConnected()
    {
        fx->Start();
        Form1->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form1));
        fx->Connect();
        Form1->Timer3->SetEnabled(false); // the blink would only add noise
    }

private slots:
    void initTestCase() { QuietOffscreenWarnings(); }
    void init()
    {
        fx = new PanelFixture;
    }
    void cleanup()
    {
        delete fx;
        fx = nullptr;
    }

    void onButtonWithHeaterAnswering_data() { AddActuatorRows(); }
    void onButtonWithHeaterAnswering()
    {
        QFETCH(QString, onButton);
        QFETCH(QString, offButton);
        QFETCH(int, onCode);
        QFETCH(QString, bar);
        StartConnected();
        QCOMPARE(EnabledControls(), CommandControlNames);

        QVERIFY(Click(onButton));

        QCOMPARE(SentCommands(fx->Sim()), QStringList{QStringLiteral("%1:0").arg(onCode)});
        QCOMPARE(EnabledControls(), InControlOrder(RunningAdjustments + QStringList{offButton}));
        QVERIFY(Connected);
        if (onCode == Start) {
            QVERIFY(Running);
            QCOMPARE(fx->Sim().Mode(), std::uint8_t{1});
        } else {
            QVERIFY(!Running);
            QCOMPARE(Find<QProgressBar>(bar)->value(), 255);
            QVERIFY(fx->Sim().ActuatorOn(static_cast<std::uint8_t>(onCode)));
        }
        if (onCode == PlugOn)
            QCOMPARE(PanelFrames(fx->Sim()),
                     (std::vector<std::vector<std::uint8_t>>{{0xFA, 0x35, 0x0F, 0x0F, 0x4D, 0x0D}}));
    }

    // The OFF button unlocks the window and drops the bar before its command
    // goes out; both are looked at while the heater takes its time to answer.
    void offButtonUnlocksAndClearsTheBarBeforeSending_data() { AddActuatorRows(); }
    void offButtonUnlocksAndClearsTheBarBeforeSending()
    {
        QFETCH(QString, onButton);
        QFETCH(QString, offButton);
        QFETCH(int, onCode);
        QFETCH(int, offCode);
        QFETCH(QString, bar);
        StartConnected();
        QVERIFY(Click(onButton));
        if (!bar.isEmpty())
            QCOMPARE(Find<QProgressBar>(bar)->value(), 255);
        Form1->Image1->setVisible(false); // as mid-blink
        fx->Sim().ClearLog();

        fx->Sim().SetDelayMs(150);
        int barDuringWait = -1;
        QStringList enabledDuringWait;
        std::size_t framesDuringWait = 0;
        WhileWaiting probe(fx->Sim(), 1, [&] {
            framesDuringWait = fx->Sim().Received().size();
            enabledDuringWait = EnabledControls();
            if (!bar.isEmpty())
                barDuringWait = Find<QProgressBar>(bar)->value();
        });
        QVERIFY(Click(offButton));

        QVERIFY(probe.ran);
        QCOMPARE(framesDuringWait, std::size_t{1});
        QCOMPARE(enabledDuringWait, CommandControlNames);
        QCOMPARE(SentCommands(fx->Sim()), QStringList{QStringLiteral("%1:0").arg(offCode)});
        QCOMPARE(EnabledControls(), CommandControlNames);
        QVERIFY(Connected);
        if (offCode == Stop) {
            QVERIFY(!Running);
            QVERIFY(Form1->Image1->isVisibleTo(Form1));
            QCOMPARE(fx->Sim().Mode(), std::uint8_t{4}); // blowing
        } else {
            QCOMPARE(barDuringWait, 0);
            QCOMPARE(Find<QProgressBar>(bar)->value(), 0);
            QVERIFY(!fx->Sim().ActuatorOn(static_cast<std::uint8_t>(onCode)));
        }
    }

    void onButtonWithHeaterSilent_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("bar");
        QTest::newRow("PLUG ON") << "Button3" << int(PlugOn) << "ProgressBar1";
        QTest::newRow("START") << "Button1" << int(Start) << "";
    }
    void onButtonWithHeaterSilent()
    {
        QFETCH(QString, button);
        QFETCH(int, code);
        QFETCH(QString, bar);
        StartConnected();
        if (!bar.isEmpty())
            Find<QProgressBar>(bar)->setValue(255); // the handler must clear it
        fx->Sim().SetSilent(true);

        QVERIFY(Click(button));

        QCOMPARE(SentCommands(fx->Sim()), Repeat(QStringLiteral("%1:0").arg(code), 3));
        QVERIFY(!Connected);
        QCOMPARE(Form1->LabelPechka->text(), NoConnection);
        QCOMPARE(EnabledControls(), CommandControlNames);
        if (!bar.isEmpty())
            QCOMPARE(Find<QProgressBar>(bar)->value(), 0);
        // The lost heater clears Running; START sets it again afterwards.
        QCOMPARE(Running, code == Start);

        if (code == Start) {
            // Connected again, the flame blinks with the product label.
            fx->Sim().SetSilent(false);
            Form1->Timer1Timer();
            QVERIFY(Connected);
            QVERIFY(Running);
            QVERIFY(Form1->Timer3->isActive());
            Form1->Timer3->SetEnabled(false);
            for (int tick = 0; tick < 2; ++tick) {
                Form1->Timer3Timer();
                QCOMPARE(Form1->Image1->isVisibleTo(Form1), Form1->LabelKalvenor->isVisibleTo(Form1));
            }
        }
    }

    // A click served from inside a poll's wait: its command fails at once
    // without going out, and the handler goes on as after a failure.
    void clickDuringAPollsWait_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("runningBefore");
        QTest::addColumn<QStringList>("enabledAfter");
        QTest::addColumn<bool>("runningAfter");
        QTest::addColumn<QString>("bar");
        QTest::newRow("START") << "Button1" << false << InControlOrder(RunningAdjustments + QStringList{"Button2"})
                               << true << "";
        QTest::newRow("STOP") << "Button2" << true << CommandControlNames << false << "";
        QTest::newRow("PLUG ON") << "Button3" << false << InControlOrder(RunningAdjustments + QStringList{"Button4"})
                                 << false << "ProgressBar1";
        QTest::newRow("PLUG OFF") << "Button4" << false << CommandControlNames << false << "ProgressBar1";
    }
    void clickDuringAPollsWait()
    {
        QFETCH(QString, button);
        QFETCH(bool, runningBefore);
        QFETCH(QStringList, enabledAfter);
        QFETCH(bool, runningAfter);
        QFETCH(QString, bar);
        StartConnected();
        Running = runningBefore;
        if (!bar.isEmpty())
            Find<QProgressBar>(bar)->setValue(255);
        if (enabledAfter == CommandControlNames) {
            // Locked down to this OFF button, as after its ON button.
            DisableAllControls();
            AllowRunningAdjustments();
            Find(button)->setEnabled(true);
        }

        fx->Sim().SetDelayMs(150);
        PollPhase = 1; // a voltage poll: the mode display stays out of it
        bool clicked = false;
        WhileWaiting probe(fx->Sim(), 1, [&] { clicked = Click(button); });
        Form1->Timer1Timer();

        QVERIFY(clicked);
        QCOMPARE(SentCommands(fx->Sim()), QStringList{QStringLiteral("%1:0").arg(ReadVoltage)});
        QCOMPARE(EnabledControls(), enabledAfter);
        QCOMPARE(Running, runningAfter);
        QVERIFY(Connected);
        if (!bar.isEmpty())
            QCOMPARE(Find<QProgressBar>(bar)->value(), 0);
    }

    // The mode polls keep applying their own rule while an actuator runs.
    void modePollAfterFanOn_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("enabled");
        QTest::newRow("stop") << 0 << InControlOrder(RunningAdjustments + QStringList{"Button14", "Button2"});
        QTest::newRow("burning 1") << 2 << InControlOrder(RunningAdjustments + QStringList{"Button2"});
        QTest::newRow("blowing") << 4 << QStringList();
    }
    void modePollAfterFanOn()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, enabled);
        StartConnected();
        QVERIFY(Click("Button13"));
        QCOMPARE(EnabledControls(), InControlOrder(RunningAdjustments + QStringList{"Button14"}));

        fx->Sim().SetMode(static_cast<std::uint8_t>(mode));
        PollPhase = 0;
        Form1->Timer1Timer();

        QVERIFY(Form1->LabelPechka->text().startsWith(QStringLiteral("HEATER MODE %1").arg(mode)));
        QCOMPARE(EnabledControls(), enabled);
        QCOMPARE(Form1->ProgressBar6->value(), 255);
    }

    // Without a port, or without a heater that answers, no handler does
    // anything at all.
    void clickWhileNotConnected_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("portOpen");
        const QStringList buttons = {"Button1", "Button2", "Button3",  "Button4",  "Button10", "Button9",
                                     "Button16", "Button15", "Button7", "Button8", "Button13", "Button14",
                                     "RadioButton1", "RadioButton2"};
        for (const QString& button : buttons) {
            QTest::addRow("%s, heater not answering", qPrintable(button)) << button << true;
            QTest::addRow("%s, port closed", qPrintable(button)) << button << false;
        }
    }
    void clickWhileNotConnected()
    {
        QFETCH(QString, button);
        QFETCH(bool, portOpen);
        fx->Start();
        Form1->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form1));
        if (!portOpen) {
            ClosePort();
            Connected = true;
        }
        MixControls();
        Find(button)->setEnabled(true); // clickable, whatever the mix
        for (const QString& bar : Bars)
            Find<QProgressBar>(bar)->setValue(128);
        Running = true;
        // The radio buttons are hidden: their handlers run with their own
        // button checked, as after a click.
        if (button == QLatin1String("RadioButton1"))
            Form1->RadioButton1->setChecked(true);
        const QStringList before = Snapshot();

        if (button == QLatin1String("RadioButton1"))
            Form1->RadioButton1Click();
        else if (button == QLatin1String("RadioButton2"))
            Form1->RadioButton2Click();
        else
            QVERIFY(Click(button));

        Serve(30);
        QCOMPARE(SentCommands(fx->Sim()), QStringList());
        QCOMPARE(Snapshot(), before);
    }

    // The cabin fan mode follows its radio buttons: checking one, from code
    // as by a click, sends its mode; the handlers leave the locks alone.
    void cabinFanMode_data()
    {
        QTest::addColumn<int>("checkedBefore"); // 1 or 2
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("heaterMode");    // what a read-back finds
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<int>("checkedAfter");
        QTest::newRow("check RadioButton1") << 2 << "check1" << 0 << QStringList{"61:255"} << 1;
        QTest::newRow("check RadioButton2") << 1 << "check2" << 0 << QStringList{"61:0"} << 2;
        QTest::newRow("check RadioButton2 again") << 2 << "check2" << 0 << QStringList() << 2;
        QTest::newRow("RadioButton2Click, checked") << 2 << "click2" << 0 << QStringList{"61:0"} << 2;
        QTest::newRow("RadioButton1Click, unchecked") << 2 << "click1" << 0 << QStringList() << 2;
        QTest::newRow("read-back finds 1") << 2 << "readback" << 1 << ReadBackCommands + QStringList{"61:255"} << 1;
        QTest::newRow("read-back finds 0, no change") << 2 << "readback" << 0 << ReadBackCommands << 2;
        QTest::newRow("read-back finds 0") << 1 << "readback" << 0 << ReadBackCommands + QStringList{"61:0"} << 2;
        QTest::newRow("read-back finds 7, no change") << 1 << "readback" << 7 << ReadBackCommands << 1;
    }
    void cabinFanMode()
    {
        QFETCH(int, checkedBefore);
        QFETCH(QString, action);
        QFETCH(int, heaterMode);
        QFETCH(QStringList, sent);
        QFETCH(int, checkedAfter);
        StartConnected();
        if (checkedBefore == 1) {
            Connected = false; // set up without sending
            Form1->RadioButton1->setChecked(true);
            Connected = true;
        }
        QCOMPARE(Form1->RadioButton1->isChecked(), checkedBefore == 1);
        QCOMPARE(Form1->RadioButton2->isChecked(), checkedBefore == 2);
        fx->Sim().SetSetting(SetCabinFanMode, static_cast<std::uint8_t>(heaterMode));
        MixControls();
        const QStringList enabledBefore = EnabledControls();

        if (action == QLatin1String("check1"))
            Form1->RadioButton1->setChecked(true);
        else if (action == QLatin1String("check2"))
            Form1->RadioButton2->setChecked(true);
        else if (action == QLatin1String("click1"))
            Form1->RadioButton1Click();
        else if (action == QLatin1String("click2"))
            Form1->RadioButton2Click();
        else
            ReadAllSettings();

        QCOMPARE(SentCommands(fx->Sim()), sent);
        QCOMPARE(Form1->RadioButton1->isChecked(), checkedAfter == 1);
        QCOMPARE(Form1->RadioButton2->isChecked(), checkedAfter == 2);
        QCOMPARE(EnabledControls(), enabledBefore);
        if (sent.contains(QStringLiteral("61:255"))) {
            QCOMPARE(PanelFrames(fx->Sim()).back(), (std::vector<std::uint8_t>{0xFA, 0x3D, 0xFF, 0xFF, 0x35, 0x0D}));
            QVERIFY(fx->Sim().Setting(SetCabinFanMode) != 0);
        }
        if (sent.contains(QStringLiteral("61:0")))
            QCOMPARE(fx->Sim().Setting(SetCabinFanMode), std::uint8_t{0});
    }
};

QTEST_MAIN(OperatorTest)
#include "panel_operator_test.moc"
