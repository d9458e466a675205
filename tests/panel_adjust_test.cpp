// The operator's setting adjustments on the real window: the up-downs'
// arrows, "WRITE CONFIG TO HEATER" and "RESTORE FACTORY SETTINGS", against
// the simulator over a real pseudo-terminal.
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "panel/Panel.h"
#include "protocol/Commands.h"
#include "support/TestSupport.h"
#include "ui/MainWindow.h"

namespace {
// Status text that LabelPechka must show once a command has gone unanswered to its last attempt.
// The tests compare it literally.
const QString NoConnection = QStringLiteral("NO CONNECTION WITH HEATER");

// The settings' up-downs in the order they are written and read.
const QStringList SettingUpDowns = {"UpDown1", "UpDown4", "UpDown5", "UpDown7", "UpDown3", "UpDown6", "UpDown2"};

// Takes the digits after the six letters of "UpDown", so "UpDown4" gives 4. The tests use the
// result as the control's slot in LastAccepted. That slot differs from its place in
// SettingUpDowns, where UpDown4 is second.
int Number(const QString& upDownName)
{
    return upDownName.mid(6).toInt();
}

// Snapshot of all seven positions in SettingUpDowns order, as entries like "UpDown1=70". The name
// in each entry makes a failed comparison say which control moved.
QStringList Positions()
{
    QStringList positions;
    for (const QString& name : SettingUpDowns)
        positions << name + "=" + QString::number(Find<UpDown>(name)->Position());
    return positions;
}

// Snapshot of the fallback values by slot. Slot 0 is skipped, so slot n lands at list index n - 1.
// This order is not that of Positions().
QStringList LastAcceptedValues()
{
    QStringList values;
    for (int i = 1; i <= 7; ++i)
        values << QString::number(LastAccepted[i]);
    return values;
}

// Splits at every newline and drops nothing, so a trailing newline or blank line in the memo would
// add an entry and fail the comparison with ExpectedReport().
QStringList MemoLines()
{
    return Form1->Memo1->toPlainText().split(u'\n');
}

// The report the memo should hold for the up-downs' present positions.
QStringList ExpectedReport()
{
    // Positions are read when the report is built, so ExpectedReport() has to be called after the
    // action under test has settled. It then checks that memo and up-downs agree, not that the
    // positions themselves are right; the tests check those separately.
    const auto at = [](UpDown* u) { return QString::number(u->Position()); };
    return {"Options",
            "Fuel Pump Mode Kindling = " + at(Form1->UpDown1),
            "Fuel Pump Mode Burning 1 = " + at(Form1->UpDown4),
            "Fuel Pump Mode Burning 2 = " + at(Form1->UpDown5),
            "Turbine Mode Kindling = " + at(Form1->UpDown7),
            "Turbine Mode Burning 1 = " + at(Form1->UpDown3),
            "Turbine Mode Burning 2 = " + at(Form1->UpDown6),
            "Time to WORK = " + at(Form1->UpDown2)};
}

// Clicks an arrow of an up-down as the operator would. False if the arrow
// could not be clicked.
bool ClickArrow(UpDown* upDown, UDBtn which)
{
    // The control has to be brought forward before the visibility check below, because a widget on
    // a tab page that is not current counts as not visible.
    BringToFront(upDown);
    QToolButton* arrow = which == UDBtn::Up ? upDown->UpArrow() : upDown->DownArrow();
    // Reporting an impossible click lets the caller's QVERIFY fail here. Otherwise a test that
    // expects nothing to be sent could pass without any click having happened. An up-down at the
    // end of its range still passes this check, which arrowAtRangeEnd relies on.
    if (!arrow->isVisible() || !upDown->isEnabled())
        return false;
    QTest::mouseClick(arrow, Qt::LeftButton);
    return true;
}

// Same contract as ClickArrow, for the configuration buttons. Tests that call MixControls() must
// enable the button again first, or this may return false.
bool ClickButton(QPushButton* button)
{
    BringToFront(button);
    if (!button->isVisible() || !button->isEnabled())
        return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}
} // namespace

// Each data row gets its own PanelFixture, made in init() and destroyed in cleanup(), while the
// window and its state are reached through globals such as Form1, Connected, LastAccepted and
// PollPhase. A test picks its starting point with StartWindow() or StartConnected(), then acts
// through real mouse clicks and compares the simulator's log with the window.
class AdjustTest : public QObject {
    Q_OBJECT
    PanelFixture* fx = nullptr;

    // Starts the fixture and shows the window without running the connect sequence. Tests of the
    // unconnected state stop here. The window must be exposed before mouse clicks can be delivered
    // to it.
    void StartWindow()
    {
        fx->Start();
        Form1->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form1));
    }
    // Connected, with the up-downs back at the window's initial positions
    // (the connect sequence's read-back moved them to the heater's values).
    void StartConnected()
    {
        // The simulator must be running before its settings can be filled, and they must be filled
        // before Connect() reads them back.
        StartWindow();
        // The heater holds what the window starts with, so the read-back
        // changes neither the positions nor the fallback values.
        for (const auto& setting : SettingTable)
            fx->Sim().SetSetting(setting.setCode, static_cast<std::uint8_t>(setting.initial));
        fx->Connect();
        // Timer3 is switched off so that none of its ticks can fall into a test and disturb the
        // frames or state being compared.
        Form1->Timer3->SetEnabled(false);
        // These values are the base for the expectations below: one step up from 70 sends 71, one
        // step down from 60 sends 59. Setting a position in code sends nothing; only a click does,
        // so the command log still starts with the test's own action.
        Form1->UpDown1->SetPosition(70);
        Form1->UpDown4->SetPosition(70);
        Form1->UpDown5->SetPosition(70);
        Form1->UpDown7->SetPosition(5);
        Form1->UpDown3->SetPosition(5);
        Form1->UpDown6->SetPosition(5);
        Form1->UpDown2->SetPosition(60);
    }

private slots:
    void initTestCase()
    {
        // Runs once, before the first test, so both settings here hold for the whole run.
        QuietOffscreenWarnings();
        QLocale::setDefault(QLocale::c()); // a full stop in the frequencies
    }
    // Qt Test calls this before every data row, not just once per test function, so no row sees
    // simulator settings left by another.
    void init() { fx = new PanelFixture; }
    void cleanup()
    {
        // Clearing the pointer after the delete keeps a stale fixture from being reached between
        // two tests.
        delete fx;
        fx = nullptr;
    }

    // UpDown1 at 70, right arrow: 71 goes out; what the window keeps depends
    // on the answer.
    void fuelKindlingUp_data()
    {
        QTest::addColumn<QString>("heater"); // answers, clamps, silent
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("label");
        // The label is 100 divided by the position, to two decimals: 100 / 71 = 1.408 gives "1.41
        // Hz", 100 / 60 gives "1.67 Hz" and 100 / 70 gives "1.43 Hz".
        QTest::newRow("heater takes 71") << "answers" << 1 << 71 << "1.41 Hz";
        QTest::newRow("heater answers 60") << "clamps" << 1 << 60 << "1.67 Hz";
        // Three frames are the first attempt and two repeats. After the last one the window drops
        // 71 and returns to 70, the last value the heater is known to hold.
        QTest::newRow("no answer") << "silent" << 3 << 70 << "1.43 Hz";
    }
    void fuelKindlingUp()
    {
        QFETCH(QString, heater);
        QFETCH(int, frames);
        QFETCH(int, position);
        QFETCH(QString, label);
        StartConnected();
        // With the range cut to 10..60 the simulator answers the request for 71 with 60, and the
        // window must take over the answer, not the number it asked for.
        if (heater == QLatin1String("clamps"))
            fx->Sim().SetSettingRange(SetFuelKindling, 10, 60);
        if (heater == QLatin1String("silent"))
            fx->Sim().SetSilent(true);
        const QString statusBefore = Form1->LabelPechka->text();

        QVERIFY(ClickArrow(Form1->UpDown1, UDBtn::Up));

        // Entries have the form "code:value". This check also proves the log is not empty, without
        // which the loop over the raw bytes below would pass with nothing to compare.
        QCOMPARE(SentCommands(fx->Sim()), Repeat(QStringLiteral("64:71"), frames));
        for (const auto& frame : fx->Sim().Log())
            if (frame.fromPanel)
                QCOMPARE(frame.bytes, (std::vector<std::uint8_t>{0xFA, 0x40, 0x7F, 0x4F, 0x08, 0x0D}));
        // Position, edit field and fallback must end on the same number in all three cases,
        // whether it came from the heater or from the fallback itself.
        QCOMPARE(Form1->UpDown1->Position(), position);
        QCOMPARE(Form1->Edit1->text(), QString::number(position));
        QCOMPARE(LastAccepted[1], position);
        // The frequency of the position the window settled on.
        QCOMPARE(Form1->Label17->text(), label);
        // A clamped answer is still an answer: status text and Connected change only when the
        // heater stays silent.
        QCOMPARE(Form1->LabelPechka->text(), heater == QLatin1String("silent") ? NoConnection : statusBefore);
        QCOMPARE(Connected, heater != QLatin1String("silent"));
    }

    // Each up-down writes its own setting and keeps its own fallback.
    void eachUpDownWritesItsSetting_data()
    {
        QTest::addColumn<QString>("upDown");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("direction"); // +1 right arrow, -1 left
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("labelText");
        // Directions alternate between rows so that both arrows are used. From 70, a step left
        // gives 69 and 100 / 69 = "1.45 Hz"; a step right gives 71 and "1.41 Hz". An empty label
        // means no label is checked for that row.
        QTest::newRow("UpDown1") << "UpDown1" << int(SetFuelKindling) << -1 << "Label17" << "1.45 Hz";
        QTest::newRow("UpDown4") << "UpDown4" << int(SetFuelBurning1) << +1 << "Label18" << "1.41 Hz";
        QTest::newRow("UpDown5") << "UpDown5" << int(SetFuelBurning2) << -1 << "Label20" << "1.45 Hz";
        QTest::newRow("UpDown7") << "UpDown7" << int(SetTurbineKindling) << +1 << "" << "";
        QTest::newRow("UpDown3") << "UpDown3" << int(SetTurbineBurning1) << -1 << "" << "";
        QTest::newRow("UpDown6") << "UpDown6" << int(SetTurbineBurning2) << +1 << "" << "";
        QTest::newRow("UpDown2") << "UpDown2" << int(SetTimeToWork) << -1 << "Label14" << "Minutes";
    }
    void eachUpDownWritesItsSetting()
    {
        QFETCH(QString, upDown);
        QFETCH(int, code);
        QFETCH(int, direction);
        QFETCH(QString, label);
        QFETCH(QString, labelText);
        StartConnected();
        UpDown* u = Find<UpDown>(upDown);
        const int start = u->Position();
        const int target = start + direction;
        // The expected lists are the state before the click with one entry replaced. A handler
        // that wrote to another control's slot or moved another up-down would therefore fail the
        // comparison.
        QStringList lastAccepted = LastAcceptedValues();
        lastAccepted[Number(upDown) - 1] = QString::number(target);
        QStringList positions = Positions();
        // Two index schemes meet here: for UpDown4 the fallback above sits at index 3, by slot,
        // but the position at index 1, by SettingUpDowns order.
        positions[SettingUpDowns.indexOf(upDown)] = upDown + "=" + QString::number(target);

        QVERIFY(ClickArrow(u, direction > 0 ? UDBtn::Up : UDBtn::Down));

        QCOMPARE(SentCommands(fx->Sim()), QStringList{QStringLiteral("%1:%2").arg(code).arg(target)});
        // The log shows what was sent; this shows that the simulator stored it under the intended
        // setting code.
        QCOMPARE(fx->Sim().Setting(static_cast<std::uint8_t>(code)), std::uint8_t(target));
        QCOMPARE(Positions(), positions);
        QCOMPARE(LastAcceptedValues(), lastAccepted);
        QCOMPARE(u->Edit()->text(), QString::number(target));
        if (!label.isEmpty())
            QCOMPARE(Find<QLabel>(label)->text(), labelText);
    }

    // A click served inside another transaction's wait falls back to its own
    // last accepted value without sending.
    void clickDuringAnotherTransactionFallsBack_data()
    {
        QTest::addColumn<QString>("upDown");
        for (const QString& name : SettingUpDowns)
            QTest::newRow(qPrintable(name)) << name;
    }
    void clickDuringAnotherTransactionFallsBack()
    {
        QFETCH(QString, upDown);
        StartConnected();
        // Each fallback differs from every position and from the others.
        const int fallback[8] = {0, 20, 80, 2, 30, 40, 7, 8};
        for (int i = 1; i <= 7; ++i)
            LastAccepted[i] = fallback[i];
        UpDown* u = Find<UpDown>(upDown);
        QStringList lastAccepted = LastAcceptedValues();
        QStringList positions = Positions();
        // The arrow first steps the control up, from 70 to 71 for UpDown1. The expected end is 20,
        // so neither keeping the step nor merely undoing it would pass.
        positions[SettingUpDowns.indexOf(upDown)] = upDown + "=" + QString::number(fallback[Number(upDown)]);

        // The delayed answer keeps the poll's transaction open long enough for the click to be
        // served inside its wait.
        fx->Sim().SetDelayMs(150);
        // In this phase the timer handler sends ReadVoltage, which is the one command the log may
        // contain afterwards.
        PollPhase = 1;
        bool clicked = false;
        // The probe must exist before Timer1Timer() is called, since that call returns only when
        // its transaction is over. The 1 makes the click run once the simulator has received one
        // frame.
        WhileWaiting probe(fx->Sim(), 1, [&] { clicked = ClickArrow(u, UDBtn::Up); });
        Form1->Timer1Timer();

        QVERIFY(clicked);
        QCOMPARE(SentCommands(fx->Sim()), QStringList{QStringLiteral("%1:0").arg(ReadVoltage)});
        QCOMPARE(Positions(), positions);
        QCOMPARE(LastAcceptedValues(), lastAccepted);
        // The refused click must not be taken for a lost heater.
        QVERIFY(Connected);
    }

    // At the ends of the range the outward arrow does nothing at all.
    void arrowAtRangeEnd_data()
    {
        QTest::addColumn<QString>("upDown");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("direction");
        // The rows touch both ends of the three kinds of range: fuel pump 10 to 100, turbine 0 to
        // 10 and run time 0 to 99.
        QTest::newRow("UpDown1 at 100, right") << "UpDown1" << 100 << +1;
        QTest::newRow("UpDown4 at 10, left") << "UpDown4" << 10 << -1;
        QTest::newRow("UpDown7 at 0, left") << "UpDown7" << 0 << -1;
        QTest::newRow("UpDown6 at 10, right") << "UpDown6" << 10 << +1;
        QTest::newRow("UpDown2 at 99, right") << "UpDown2" << 99 << +1;
        QTest::newRow("UpDown2 at 0, left") << "UpDown2" << 0 << -1;
    }
    void arrowAtRangeEnd()
    {
        QFETCH(QString, upDown);
        QFETCH(int, position);
        QFETCH(int, direction);
        StartConnected();
        UpDown* u = Find<UpDown>(upDown);
        // The position is set before the snapshots are taken, so label changes caused by this line
        // are already part of the expected text.
        u->SetPosition(position);
        const QStringList lastAccepted = LastAcceptedValues();
        const QString labels = Form1->Label17->text() + Form1->Label18->text() + Form1->Label20->text()
                               + Form1->Label14->text();
        // Counts the up-down's Click signal. The outward arrow must not even emit it, which is
        // stricter than sending no command.
        QSignalSpy clicks(u, &UpDown::Click);

        QVERIFY(ClickArrow(u, direction > 0 ? UDBtn::Up : UDBtn::Down));

        QCOMPARE(clicks.count(), 0);
        // Events are served for a moment so that a command queued by the click would show up in
        // the log before it is compared.
        Serve(30);
        QCOMPARE(SentCommands(fx->Sim()), QStringList());
        QCOMPARE(u->Position(), position);
        QCOMPARE(u->Edit()->text(), QString::number(position));
        QCOMPARE(LastAcceptedValues(), lastAccepted);
        QCOMPARE(Form1->Label17->text() + Form1->Label18->text() + Form1->Label20->text() + Form1->Label14->text(),
                 labels);
    }

    // The run time's unit: "Constantly" above 90 before the write, from 90
    // on after it; any other refresh uses "above 90" again.
    void runTimeUnit_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("heaterMax"); // the heater clamps to this
        QTest::addColumn<QString>("whileSending");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("afterLogTab");
        // At 90 the two rules disagree: 90 is not above 90, so "Minutes" shows while sending,
        // "Constantly" after the write, and "Minutes" again once the log tab refreshes the label.
        QTest::newRow("89 to 90") << 89 << +1 << 99 << "Minutes" << 90 << "Constantly" << "Minutes";
        QTest::newRow("91 to 90") << 91 << -1 << 99 << "Minutes" << 90 << "Constantly" << "Minutes";
        QTest::newRow("90 to 91") << 90 << +1 << 99 << "Constantly" << 91 << "Constantly" << "Constantly";
        // Here 91 is requested and shows "Constantly", but the answer is 89, so the label must
        // follow the heater's value and go back to "Minutes".
        QTest::newRow("90 to 91, heater keeps 89") << 90 << +1 << 89 << "Constantly" << 89 << "Minutes"
                                                   << "Minutes";
        QTest::newRow("88 to 89") << 88 << +1 << 99 << "Minutes" << 89 << "Minutes" << "Minutes";
    }
    void runTimeUnit()
    {
        QFETCH(int, from);
        QFETCH(int, direction);
        QFETCH(int, heaterMax);
        QFETCH(QString, whileSending);
        QFETCH(int, position);
        QFETCH(QString, after);
        QFETCH(QString, afterLogTab);
        StartConnected();
        Form1->UpDown2->SetPosition(from);
        // A maximum of 99 leaves the requests in these rows untouched; 89 turns the request for 91
        // into 89.
        fx->Sim().SetSettingRange(SetTimeToWork, 0, static_cast<std::uint8_t>(heaterMax));
        fx->Sim().SetDelayMs(150);
        QString labelWhileSending;
        std::size_t framesWhileSending = 0;
        // Reads the label while the answer is still outstanding. The frame count is kept too, to
        // prove that the sample was taken after the command went out and before any repeat.
        WhileWaiting probe(fx->Sim(), 1, [&] {
            framesWhileSending = fx->Sim().Received().size();
            labelWhileSending = Form1->Label14->text();
        });

        QVERIFY(ClickArrow(Form1->UpDown2, direction > 0 ? UDBtn::Up : UDBtn::Down));

        // Without this check a probe that never fired would leave an empty label text and hide the
        // real cause of the failure.
        QVERIFY(probe.ran);
        QCOMPARE(framesWhileSending, std::size_t{1});
        QCOMPARE(labelWhileSending, whileSending);
        QCOMPARE(SentCommands(fx->Sim()), QStringList{QStringLiteral("73:%1").arg(from + direction)});
        QCOMPARE(Form1->UpDown2->Position(), position);
        QCOMPARE(LastAccepted[2], position);
        QCOMPARE(Form1->Label14->text(), after);

        // Changing the tab refreshes the label without a write, which brings back the "above 90"
        // rule.
        Form1->PageControl1->setCurrentWidget(Form1->TabSheet4);
        QCOMPARE(Form1->Label14->text(), afterLogTab);
    }

    // The fallback is the heater's last known value: a read-back that
    // brought 7 makes 7 the value a failed write falls back to.
    void failedWriteAfterReadBackFallsBackToLastAccepted()
    {
        // StartConnected() will not do here: it sets UpDown7 back to 5 after connecting, and the
        // test needs the position that the read-back brought.
        StartWindow();
        fx->Sim().SetSetting(SetTurbineKindling, 7);
        fx->Connect();
        QCOMPARE(Form1->UpDown7->Position(), 7);
        QCOMPARE(LastAccepted[7], 7);
        // Silence begins only after the connect sequence, so the 7 is already accepted when the
        // write of 8 fails.
        fx->Sim().SetSilent(true);

        QVERIFY(ClickArrow(Form1->UpDown7, UDBtn::Up));

        QCOMPARE(SentCommands(fx->Sim()), Repeat(QStringLiteral("69:8"), 3));
        QCOMPARE(Form1->UpDown7->Position(), 7);
        QCOMPARE(Form1->Edit7->text(), QStringLiteral("7"));
        QCOMPARE(LastAccepted[7], 7);
        QCOMPARE(Form1->LabelPechka->text(), NoConnection);
        // Losing the heater must still leave the command controls enabled, so that the operator is
        // not locked out.
        QCOMPARE(EnabledControls(), CommandControlNames);
    }

    // Not connected: the new position stays on screen, its labels follow,
    // nothing goes out and the fallback stays.
    void adjustWhileNotConnected_data()
    {
        QTest::addColumn<QString>("upDown");
        QTest::addColumn<bool>("portOpen");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("labelText");
        // There are two ways of not being connected: the port is open but no connection was made,
        // or the port is closed.
        QTest::newRow("UpDown1, heater not answering") << "UpDown1" << true << "Label17" << "1.41 Hz";
        QTest::newRow("UpDown5, port closed") << "UpDown5" << false << "Label20" << "1.41 Hz";
        QTest::newRow("UpDown3, heater not answering") << "UpDown3" << true << "" << "";
        QTest::newRow("UpDown2 to 91, port closed") << "UpDown2" << false << "Label14" << "Constantly";
    }
    void adjustWhileNotConnected()
    {
        QFETCH(QString, upDown);
        QFETCH(bool, portOpen);
        QFETCH(QString, label);
        QFETCH(QString, labelText);
        StartWindow();
        if (!portOpen) {
            ClosePort();
            // The flag is raised after the port is closed, so that the closed port alone has to
            // stop the command. With Connected false as well, the row could not tell the two
            // conditions apart.
            Connected = true;
        }
        UpDown* u = Find<UpDown>(upDown);
        // Starting at 90 makes the single step cross the limit: 91 is above 90 and turns the label
        // to "Constantly".
        if (upDown == QLatin1String("UpDown2"))
            u->SetPosition(90);
        const int target = u->Position() + 1;
        const QStringList lastAccepted = LastAcceptedValues();

        QVERIFY(ClickArrow(u, UDBtn::Up));

        Serve(30);
        QCOMPARE(SentCommands(fx->Sim()), QStringList());
        QCOMPARE(u->Position(), target);
        QCOMPARE(u->Edit()->text(), QString::number(target));
        // The fallback stands for what the heater accepted, so a position it never received must
        // not enter it.
        QCOMPARE(LastAcceptedValues(), lastAccepted);
        if (!label.isEmpty())
            QCOMPARE(Find<QLabel>(label)->text(), labelText);
    }

    // "WRITE CONFIG TO HEATER": every setting out, made permanent, all read
    // back; the window shows and reports what came back.
    void writeConfig()
    {
        StartConnected();
        const int positions[] = {71, 72, 73, 6, 7, 8, 45}; // in SettingUpDowns order
        for (int i = 0; i < 7; ++i)
            Find<UpDown>(SettingUpDowns[i])->SetPosition(positions[i]);
        fx->Sim().SetSettingRange(SetFuelKindling, 10, 60); // the heater keeps 60 of 71
        const QStringList lastAccepted = LastAcceptedValues();
        const QString memoBefore = Form1->Memo1->toPlainText();
        // Guards the later check that the report is rebuilt while its tab is not shown.
        QCOMPARE(Form1->PageControl1->currentWidget(), Form1->TabSheet1);
        // Gives the controls a mixed enabled state, so that the uniform states expected during and
        // after the sequence cannot be there by chance. The button to be clicked is then enabled
        // explicitly.
        MixControls();
        Form1->Button11->setEnabled(true);

        fx->Sim().SetDelayMs(20);
        QStringList enabledMidway;
        std::size_t framesMidway = 0;
        // Samples the window in the middle of the sequence, once three frames have arrived. At
        // that point every control tracked by EnabledControls() must be locked.
        WhileWaiting probe(fx->Sim(), 3, [&] {
            enabledMidway = EnabledControls();
            framesMidway = fx->Sim().Received().size();
        });
        QVERIFY(ClickButton(Form1->Button11));

        QVERIFY(probe.ran);
        // The bounds show that the sample really falls inside the sequence and not after its end.
        QVERIFY(framesMidway >= 3 && framesMidway < 17);
        QCOMPARE(enabledMidway, QStringList());
        // The seven settings go out in SettingUpDowns order, and 75 (WriteConfig) follows them,
        // because it makes permanent what the heater holds at that moment. Reading back comes
        // last, to fetch the values the heater kept.
        QCOMPARE(SentCommands(fx->Sim()), QStringList({"64:71", "65:72", "66:73", "69:6", "70:7", "71:8", "73:45", "75:0"})
                                      + ReadBackCommands);
        // The permanent value is the clamped 60, not the 71 that was sent.
        QCOMPARE(fx->Sim().PermanentSetting(SetFuelKindling), std::uint8_t{60});
        QCOMPARE(fx->Sim().PermanentSetting(SetTimeToWork), std::uint8_t{45});
        QCOMPARE(Positions(), QStringList({"UpDown1=60", "UpDown4=72", "UpDown5=73", "UpDown7=6", "UpDown3=7",
                                           "UpDown6=8", "UpDown2=45"}));
        QCOMPARE(EnabledControls(), CommandControlNames);
        QVERIFY(Form1->RadioButton2->isChecked());
        // The report is rebuilt though its tab is not shown, and with it the
        // frequency labels.
        QVERIFY(Form1->Memo1->toPlainText() != memoBefore);
        QCOMPARE(MemoLines(), ExpectedReport());
        // A literal check beside ExpectedReport(), which takes its numbers from the same up-downs
        // and would not notice a wrong position.
        QCOMPARE(MemoLines().at(1), QStringLiteral("Fuel Pump Mode Kindling = 60"));
        QCOMPARE(Form1->Label17->text(), QStringLiteral("1.67 Hz"));
        // What was read back is what a failed write falls back to.
        QVERIFY(LastAcceptedValues() != lastAccepted);
        // By slot this reads UpDown1 = 60, UpDown2 = 45, UpDown3 = 7, UpDown4 = 72 and so on, so
        // it differs from the order in which the settings were sent.
        QCOMPARE(LastAcceptedValues(), QStringList({"60", "45", "7", "72", "73", "8", "6"})); // by slot
        QVERIFY(Connected);
    }

    // "RESTORE FACTORY SETTINGS": the heater's factory values come back.
    void restoreFactory()
    {
        StartConnected();
        // Away from the factory values, as after earlier adjustments.
        fx->Sim().SetSetting(SetFuelKindling, 95);
        // The values are changed in the simulator only, so the window still shows its starting
        // positions and has to learn the factory values from the read-back.
        fx->Sim().SetSetting(SetFuelBurning1, 95);
        fx->Sim().SetSetting(SetTurbineBurning2, 9);
        fx->Sim().SetSetting(SetTimeToWork, 95);
        const QStringList lastAccepted = LastAcceptedValues();
        MixControls();
        Form1->Button12->setEnabled(true);

        QVERIFY(ClickButton(Form1->Button12));

        // One command restores all settings. No single setting is written, or the window's old
        // positions would overwrite the factory values.
        QCOMPARE(SentCommands(fx->Sim()), QStringList{"76:0"} + ReadBackCommands);
        QStringList factory;
        // Must stay in the same order as SettingUpDowns, since the loop below pairs the two lists
        // by index.
        const std::uint8_t setCodes[] = {SetFuelKindling,    SetFuelBurning1,    SetFuelBurning2, SetTurbineKindling,
                                         SetTurbineBurning1, SetTurbineBurning2, SetTimeToWork};
        for (int i = 0; i < 7; ++i)
            factory << SettingUpDowns[i] + "=" + QString::number(HeaterSim::FactorySetting(setCodes[i]));
        QCOMPARE(Positions(), factory);
        QCOMPARE(EnabledControls(), CommandControlNames);
        QCOMPARE(MemoLines(), ExpectedReport());
        // Fixed numbers beside the values taken from the simulator: 100 / 50 is shown as "2 Hz",
        // without trailing zeros.
        QCOMPARE(Form1->UpDown1->Position(), 50);
        QCOMPARE(Form1->Label17->text(), QStringLiteral("2 Hz"));
        // The factory values read back are the new fallback values.
        QVERIFY(LastAcceptedValues() != lastAccepted);
        // The table links each setting code to its slot, so this check needs no ordering of its
        // own.
        for (const auto& setting : SettingTable)
            QCOMPARE(LastAccepted[setting.slot], int{HeaterSim::FactorySetting(setting.setCode)});
    }

    // The heater going quiet at WriteConfig: the panel is lost from there,
    // the rest of the sequence still goes out and ends as usual.
    void writeConfigLosingTheHeater()
    {
        StartConnected();
        // Only this code goes unanswered. The seven settings before it are accepted, so each of
        // them appears once in the log.
        fx->Sim().SetSilentCodes({WriteConfig});

        QVERIFY(ClickButton(Form1->Button11));

        // The failed command is tried three times, then the read-back is sent in full; the
        // sequence does not stop at the failure.
        QCOMPARE(SentCommands(fx->Sim()), QStringList({"64:70", "65:70", "66:70", "69:5", "70:5", "71:5", "73:60"})
                                      + Repeat("75:0", 3) + ReadBackCommands);
        // The connection stays lost at the end, even though the read-back commands went out after
        // the failure.
        QVERIFY(!Connected);
        QCOMPARE(Form1->LabelPechka->text(), NoConnection);
        QCOMPARE(EnabledControls(), CommandControlNames);
        QCOMPARE(MemoLines(), ExpectedReport());
    }

    // Served from inside another transaction's wait, a configuration button
    // sends nothing but still unlocks the window and rebuilds the report.
    void configButtonDuringAnotherTransaction_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("WRITE CONFIG") << "Button11";
        QTest::newRow("RESTORE") << "Button12";
    }
    void configButtonDuringAnotherTransaction()
    {
        QFETCH(QString, button);
        StartConnected();
        const QStringList positions = Positions();
        MixControls();
        Find(button)->setEnabled(true);
        fx->Sim().SetDelayMs(150);
        // As with the arrows, the timer handler's ReadVoltage is the transaction that the button
        // click interrupts, and it must remain the only command sent.
        PollPhase = 1;
        bool clicked = false;
        WhileWaiting probe(fx->Sim(), 1, [&] { clicked = ClickButton(Find<QPushButton>(button)); });
        Form1->Timer1Timer();

        QVERIFY(clicked);
        QCOMPARE(SentCommands(fx->Sim()), QStringList{QStringLiteral("%1:0").arg(ReadVoltage)});
        QCOMPARE(Positions(), positions);
        // The mixed state set above must be gone: the handler unlocks the controls even when it
        // could not send anything.
        QCOMPARE(EnabledControls(), CommandControlNames);
        QCOMPARE(MemoLines(), ExpectedReport());
        QVERIFY(Connected);
    }

    // Not connected, the configuration buttons do nothing at all.
    void configButtonWhileNotConnected_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("portOpen");
        QTest::newRow("WRITE CONFIG, heater not answering") << "Button11" << true;
        QTest::newRow("WRITE CONFIG, port closed") << "Button11" << false;
        QTest::newRow("RESTORE, heater not answering") << "Button12" << true;
        QTest::newRow("RESTORE, port closed") << "Button12" << false;
    }
    void configButtonWhileNotConnected()
    {
        QFETCH(QString, button);
        QFETCH(bool, portOpen);
        StartWindow();
        if (!portOpen) {
            // As in adjustWhileNotConnected, the flag is forced to true so that the closed port
            // alone has to hold the button back.
            ClosePort();
            Connected = true;
        }
        MixControls();
        Find(button)->setEnabled(true);
        // Marker text: any rebuild of the report would replace it, so finding it afterwards proves
        // that the report was left alone.
        Form1->Memo1->setPlainText(QStringLiteral("older report"));
        // Taken after the button was enabled. Unlike the case of a click during another
        // transaction, even the mixed enabled state has to survive here.
        const QStringList enabled = EnabledControls();
        const QStringList positions = Positions();
        const QString labels = Form1->Label17->text() + Form1->Label14->text();

        QVERIFY(ClickButton(Find<QPushButton>(button)));

        Serve(30);
        QCOMPARE(SentCommands(fx->Sim()), QStringList());
        QCOMPARE(EnabledControls(), enabled);
        QCOMPARE(Positions(), positions);
        QCOMPARE(Form1->Memo1->toPlainText(), QStringLiteral("older report"));
        QCOMPARE(Form1->Label17->text() + Form1->Label14->text(), labels);
    }
};

// Supplies main() with an application object and runs the private slots as tests. The moc include
// after it is needed because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(AdjustTest)
#include "panel_adjust_test.moc"
