// What the window shows of the heater's readings and settings, the control
// rule of each heater mode, the three control groups and the blinking, on the
// real main window (no heater needed: the routines never talk to it).
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <memory>

#include "panel/Panel.h"
#include "support/TestSupport.h"
#include "ui/MainWindow.h"

namespace {
// The command controls, in the order the control groups switch them.
QList<QWidget*> CommandControls()
{
    // Reads Form1 afresh on each call, so it must run only after init() has built a window.
    // Pointers kept from one test row would dangle in the next, since every row gets a new window.
    return {Form1->Button1,  Form1->Button2,  Form1->Button3,  Form1->Button4,  Form1->Button9,  Form1->Button10,
            Form1->Button15, Form1->Button16, Form1->Button7,  Form1->Button8,  Form1->Button13, Form1->Button14,
            Form1->Button11, Form1->Button12, Form1->UpDown1,  Form1->UpDown4,  Form1->UpDown5,  Form1->UpDown7,
            Form1->UpDown3,  Form1->UpDown6,  Form1->UpDown2};
}

// Their names (the data functions run before the window exists).
QStringList AllCommandControls()
{
    // Must hold the same controls in the same order as CommandControls(). The tests compare whole
    // lists, so a swapped pair fails just as a missing name does, and each string has to equal the
    // widget's objectName().
    return {"Button1",  "Button2",  "Button3",  "Button4",  "Button9",  "Button10", "Button15",
            "Button16", "Button7",  "Button8",  "Button13", "Button14", "Button11", "Button12",
            "UpDown1",  "UpDown4",  "UpDown5",  "UpDown7",  "UpDown3",  "UpDown6",  "UpDown2"};
}

// The names of the command controls that are enabled, in switching order.
QStringList EnabledCommandControls()
{
    // isEnabled() gives the effective state: a widget inside a disabled parent counts as disabled.
    // The list therefore tells what the user could really operate, and it works on a window that
    // was never shown.
    QStringList names;
    for (QWidget* w : CommandControls())
        if (w->isEnabled())
            names << w->objectName();
    return names;
}

// Kept in switching order, so it compares directly with EnabledCommandControls(). UpDown7 and
// UpDown2 are left out because AllowRunningAdjustments() enables neither of them on a locked
// window.
const QStringList RunningAdjustments = {"UpDown1", "UpDown4", "UpDown5", "UpDown3", "UpDown6"};

// Window states the mode rules are applied on.
enum class Prior { AllEnabled, AllDisabled, LockedToPlugOff };

// Brings the window to a known state through the panel's own group functions, so an expected list
// in heaterMode_data() is the mode's rule applied on top of that state.
void Establish(Prior prior)
{
    switch (prior) {
    case Prior::AllEnabled:
        EnableAllControls();
        break;
    case Prior::AllDisabled:
        DisableAllControls();
        break;
    case Prior::LockedToPlugOff: // as "ON" beside "PLUG" leaves it
        // Locking comes first because the next two calls only add to it. The result is Button4
        // plus the five running adjustments, the list heaterMode_data() calls plugLock.
        DisableAllControls();
        AllowRunningAdjustments();
        Form1->Button4->setEnabled(true);
        break;
    }
}

// Restores the default locale however the test ends.
struct DefaultLocaleGuard {
    // Has to be filled with the current default before the test changes it. A failing QCOMPARE
    // returns from the test function at once, and the destructor still runs on that path.
    QLocale saved;
    ~DefaultLocaleGuard() { QLocale::setDefault(saved); }
};
} // namespace

// Lets QTest carry a Prior in a table column. It has to stand at global scope, outside the unnamed
// namespace, and ahead of the first addColumn<Prior>.
Q_DECLARE_METATYPE(Prior)

class ReadingsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TForm1> form;

private slots:
    // QTest calls this before every test function and again before every data row, so no row sees
    // the widgets or flags of an earlier one. The state is reset before the window is built on it.
    void init()
    {
        ResetPanelState();
        form = std::make_unique<TForm1>();
    }
    // Runs after failed rows too. The window goes first, so the panel state is reset only once no
    // window is left.
    void cleanup()
    {
        form.reset();
        ResetPanelState();
    }

    // The expected texts fit raw * 21.5 / 256, rounded to two decimals with halves to even, and
    // only then 0.75 added. Raw 192 gives 16.125, rounded to 16.12, so 16.87; raw 64 gives 5.375,
    // rounded to 5.38, so 6.13. Adding the offset before rounding would turn 16.87 into 16.88.
    void voltage_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("text");
        QTest::newRow("148") << 148 << "13.18v";
        QTest::newRow("0, the offset alone") << 0 << "0.75v";
        QTest::newRow("255, top of the bar") << 255 << "22.17v";
        QTest::newRow("192, half rounds down to even") << 192 << "16.87v";
        QTest::newRow("64, half rounds up to even") << 64 << "6.13v";
        QTest::newRow("22, trailing zero dropped") << 22 << "2.6v";
        QTest::newRow("3, whole volts") << 3 << "1v";
        QTest::newRow("122, whole volts") << 122 << "11v";
        QTest::newRow("1, one hundredth digit") << 1 << "0.83v";
        QTest::newRow("4, zero tenths") << 4 << "1.09v";
    }
    void voltage()
    {
        QFETCH(int, raw);
        QFETCH(QString, text);
        ShowVoltage(static_cast<std::uint8_t>(raw));
        QCOMPARE(Form1->Label6->text(), text);
        // The bar takes the raw reading, not the volts. QProgressBar ignores a value outside its
        // range, so the 255 row also fails if the bar's maximum is set lower.
        QCOMPARE(Form1->ProgressBar8->value(), raw);
    }

    // The decimal separator is the user's.
    void commaSeparator()
    {
        // QLocale() copies the default in force now, so this line must come before setDefault().
        DefaultLocaleGuard guard{QLocale()};
        QLocale::setDefault(QLocale(QLocale::German));
        ShowVoltage(148);
        QCOMPARE(Form1->Label6->text(), QStringLiteral("13,18v"));
        // A whole number of volts has no decimals, so no separator may be left behind either.
        ShowVoltage(122);
        QCOMPARE(Form1->Label6->text(), QStringLiteral("11v"));
        // 100 / 40 is 2.5, which shows that the setting labels follow the locale as the voltage
        // does.
        Form1->UpDown1->SetPosition(40);
        ShowSettingLabels();
        QCOMPARE(Form1->Label17->text(), QStringLiteral("2,5 Hz"));
    }

    void temperature_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar");
        QTest::newRow("25") << 25 << "25c" << 25;
        QTest::newRow("0") << 0 << "0c" << 0;
        QTest::newRow("100, top of the bar") << 100 << "100c" << 100;
        // The label keeps the true reading while the bar stops at 100, so the two columns differ
        // from here on.
        QTest::newRow("130, bar held at the top") << 130 << "130c" << 100;
        QTest::newRow("255") << 255 << "255c" << 100;
    }
    void temperature()
    {
        QFETCH(int, raw);
        QFETCH(QString, text);
        QFETCH(int, bar);
        // QProgressBar drops a value above its maximum and keeps the old one. Without clamping, a
        // reading of 130 would leave 50 on the bar instead of 100, and this start value makes that
        // visible.
        Form1->ProgressBar9->setValue(50); // a value the next reading must replace
        ShowTemperature(static_cast<std::uint8_t>(raw));
        QCOMPARE(Form1->Label11->text(), text);
        QCOMPARE(Form1->ProgressBar9->value(), bar);
    }

    void fuelFrequency_data()
    {
        // The frequency is 100 / position, to at most two decimals with trailing zeros dropped.
        // Position 70 gives 1.428..., shown as 1.43, and 32 gives exactly 3.125, which goes to the
        // even 3.12.
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("text");
        QTest::newRow("70") << 70 << "1.43 Hz";
        QTest::newRow("10, bottom of the range") << 10 << "10 Hz";
        QTest::newRow("20") << 20 << "5 Hz";
        QTest::newRow("40") << 40 << "2.5 Hz";
        QTest::newRow("100, top of the range") << 100 << "1 Hz";
        QTest::newRow("30") << 30 << "3.33 Hz";
        QTest::newRow("32, half rounds down to even") << 32 << "3.12 Hz";
        QTest::newRow("15, rounds up") << 15 << "6.67 Hz";
        QTest::newRow("11, zero tenths") << 11 << "9.09 Hz";
    }
    // Each frequency label follows its own up-down.
    void fuelFrequency()
    {
        QFETCH(int, position);
        QFETCH(QString, text);
        const std::pair<UpDown*, QLabel*> pairs[] = {
            {Form1->UpDown1, Form1->Label17},
            {Form1->UpDown4, Form1->Label18},
            {Form1->UpDown5, Form1->Label20},
        };
        for (const auto& [target, label] : pairs) {
            // Resets all three, the target included, before the target alone is moved. No row uses
            // position 50, so a label tied to the wrong up-down shows "2 Hz" where the row's text
            // is expected.
            for (const auto& [other, unused] : pairs)
                other->SetPosition(50); // 2 Hz on the labels not under test
            target->SetPosition(position);
            ShowSettingLabels();
            QCOMPARE(label->text(), text);
            for (const auto& [other, otherLabel] : pairs)
                if (other != target)
                    QCOMPARE(otherLabel->text(), QStringLiteral("2 Hz"));
        }
    }

    void runTimeUnit_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Minutes";
        QTest::newRow("90, still minutes") << 90 << "Minutes";
        QTest::newRow("91") << 91 << "Constantly";
        QTest::newRow("99") << 99 << "Constantly";
    }
    void runTimeUnit()
    {
        QFETCH(int, position);
        QFETCH(QString, text);
        // Start from the other text, so the label must really be rewritten.
        Form1->Label14->setText(text == QStringLiteral("Minutes") ? QStringLiteral("Constantly")
                                                                  : QStringLiteral("Minutes"));
        // Moving the up-down is not relied on to rewrite the label; ShowSettingLabels() is called
        // for that. The unit changes between positions 90 and 91.
        Form1->UpDown2->SetPosition(position);
        ShowSettingLabels();
        QCOMPARE(Form1->Label14->text(), text);
    }

    void heaterMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<Prior>("prior");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("enabled");
        const QStringList all = AllCommandControls();
        // Button2 comes before the up-downs in switching order, so joining the lists this way
        // keeps the order the comparison needs.
        const QStringList stopAndAdjustments = QStringList{"Button2"} + RunningAdjustments;
        const QStringList plugLock = {"Button4", "UpDown1", "UpDown4", "UpDown5", "UpDown3", "UpDown6"};

        // Mode 0 only adds Button2 and takes nothing away: Button4 and the adjustments from the
        // prior state stay enabled. The next two rows show the same rule on a fully locked and a
        // fully open window.
        QTest::newRow("0 after a run enables STOP only")
            << 0 << Prior::LockedToPlugOff << "HEATER MODE 0 STOP"
            << QStringList{"Button2", "Button4", "UpDown1", "UpDown4", "UpDown5", "UpDown3", "UpDown6"};
        QTest::newRow("0 on a locked window") << 0 << Prior::AllDisabled << "HEATER MODE 0 STOP"
                                              << QStringList{"Button2"};
        QTest::newRow("0 on an open window") << 0 << Prior::AllEnabled << "HEATER MODE 0 STOP" << all;
        // Modes 1 to 3 end with the same set, and their rows start from different states. From the
        // open window the rule has to lock the rest, from the plug state it has to drop Button4,
        // and from the locked window it has to enable all six.
        QTest::newRow("1 kindling") << 1 << Prior::AllEnabled << "HEATER MODE 1 KINDLING" << stopAndAdjustments;
        QTest::newRow("2 burning 1, OFF button locked too")
            << 2 << Prior::LockedToPlugOff << "HEATER MODE 2 BURNING 1" << stopAndAdjustments;
        QTest::newRow("3 burning 2") << 3 << Prior::AllDisabled << "HEATER MODE 3 BURNING 2" << stopAndAdjustments;
        QTest::newRow("4 blowing, STOP included") << 4 << Prior::AllEnabled << "HEATER MODE 4 BLOWING"
                                                  << QStringList{};
        // A mode without a rule shows its bare number and leaves the controls as they were. Each
        // of the three such rows starts from a different state, so a stray enable or disable would
        // show.
        QTest::newRow("5 no rule") << 5 << Prior::LockedToPlugOff << "HEATER MODE 5" << plugLock;
        QTest::newRow("7 no rule") << 7 << Prior::AllEnabled << "HEATER MODE 7" << all;
        QTest::newRow("255 no rule") << 255 << Prior::AllDisabled << "HEATER MODE 255" << QStringList{};
    }
    void heaterMode()
    {
        QFETCH(int, mode);
        QFETCH(Prior, prior);
        QFETCH(QString, text);
        QFETCH(QStringList, enabled);
        Establish(prior);
        // Set for every row, mode 0 included, so a display function that cleared the flag on a
        // stop report would be caught below.
        Running = true;
        ShowHeaterMode(static_cast<std::uint8_t>(mode));
        QCOMPARE(Form1->LabelPechka->text(), text);
        QCOMPARE(EnabledCommandControls(), enabled);
        QVERIFY(Running); // a reported mode never changes it
    }

    void controlGroups_data()
    {
        QTest::addColumn<bool>("allFirst"); // EnableAllControls (else DisableAllControls) first
        QTest::addColumn<bool>("thenRunning"); // then AllowRunningAdjustments
        QTest::addColumn<QStringList>("enabled");
        // On an open window AllowRunningAdjustments() takes away UpDown7 alone; the buttons and
        // UpDown2 stay enabled. On a locked window it adds the five adjustments and nothing else.
        QStringList allButKindlingTurbine = AllCommandControls();
        allButKindlingTurbine.removeOne(QStringLiteral("UpDown7"));
        QTest::newRow("enable all") << true << false << AllCommandControls();
        QTest::newRow("disable all") << false << false << QStringList{};
        QTest::newRow("running adjustments on a locked window") << false << true << RunningAdjustments;
        QTest::newRow("running adjustments on an open window") << true << true << allButKindlingTurbine;
    }
    void controlGroups()
    {
        QFETCH(bool, allFirst);
        QFETCH(bool, thenRunning);
        QFETCH(QStringList, enabled);
        // Start from the opposite of the first group, so every control moves.
        if (allFirst) {
            DisableAllControls();
            EnableAllControls();
        } else {
            EnableAllControls();
            DisableAllControls();
        }
        if (thenRunning)
            AllowRunningAdjustments();
        QCOMPARE(EnabledCommandControls(), enabled);

        // The hidden water pump buttons are switched like the shown ones.
        QVERIFY(Form1->Button9->isHidden());
        // isHidden() is true for a child only when it was hidden explicitly. The window is not
        // shown in this test, so isVisible() would be false for every widget and prove nothing.
        QVERIFY(Form1->Button10->isHidden());
        // Only the first group decides these two, because AllowRunningAdjustments() leaves the
        // buttons alone.
        QCOMPARE(Form1->Button9->isEnabled(), allFirst);
        QCOMPARE(Form1->Button10->isEnabled(), allFirst);

        // Only the command controls themselves are locked, never what holds
        // or surrounds them.
        QWidget* const neverLocked[] = {Form1->Edit1,        Form1->Edit7,        Form1->Edit2,
                                        Form1->RadioButton1, Form1->RadioButton2, Form1->Memo1,
                                        Form1->PageControl1, Form1->TabSheet1,    Form1->Panel1,
                                        Form1->Image2};
        // Disabling a container disables all its children with it, so the page, tab and panel are
        // checked as well as the single fields. The message names the widget that failed.
        for (QWidget* w : neverLocked)
            QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    }

    // The product label blinks while connected, the flame with it while the
    // heater runs; whether the label is on screen right now plays no part.
    void blink_data()
    {
        QTest::addColumn<int>("shownTab"); // -1: window not shown
        QTest::newRow("window not shown") << -1;
        QTest::newRow("HEATER tab shown") << 0;
        QTest::newRow("another tab shown") << 1;
    }
    void blink()
    {
        QFETCH(int, shownTab);
        if (shownTab >= 0) {
            Form1->show();
            // Waiting until the window is exposed makes the tab cases run on a window that is
            // really on screen. It happens before EnterConnected(), so event handling here cannot
            // cause a blink.
            QVERIFY(QTest::qWaitForWindowExposed(Form1));
            Form1->PageControl1->setCurrentIndex(shownTab);
        }
        QLabel* label = Form1->LabelKalvenor;
        QWidget* flame = Form1->Image1;

        EnterConnected();
        QVERIFY(Connected);
        QVERIFY(Form1->Timer3->isActive());
        QCOMPARE(Form1->Timer3->interval(), 333);
        QVERIFY(!label->isHidden());
        QVERIFY(!flame->isHidden());

        // Not running: the label toggles, the flame stays.
        Form1->Timer3Timer();
        // The handler is called directly. No event loop runs between these steps, so the timer's
        // own timeouts cannot add a toggle. isHidden() ignores whether the parent tab is showing,
        // which makes the expectations equal for all three rows.
        QVERIFY(label->isHidden());
        QVERIFY(!flame->isHidden());
        Form1->Timer3Timer();
        QVERIFY(!label->isHidden());
        QVERIFY(!flame->isHidden());

        // Running: the flame follows the label.
        Running = true;
        // Starts with both shown, and the odd number of ticks leaves both hidden.
        // EnterNoConnection() then has to bring them back, instead of finding them shown already.
        for (bool shown : {false, true, false}) {
            Form1->Timer3Timer();
            QCOMPARE(!label->isHidden(), shown);
            QCOMPARE(!flame->isHidden(), shown);
        }

        // Losing the heater stops the blinking with both shown.
        DisableAllControls();
        // Called with Running set, the timer active and the controls just locked, so each check
        // below needs a real change: flags cleared, timer stopped, both widgets shown, text
        // replaced and every command control enabled again.
        EnterNoConnection();
        QVERIFY(!Connected);
        QVERIFY(!Running);
        QVERIFY(!Form1->Timer3->isActive());
        QVERIFY(!label->isHidden());
        QVERIFY(!flame->isHidden());
        QCOMPARE(Form1->LabelPechka->text(), QStringLiteral("NO CONNECTION WITH HEATER"));
        QCOMPARE(EnabledCommandControls(), AllCommandControls());
    }
};

// Creates the QApplication that widgets need. The .moc include after it is required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(ReadingsTest)
#include "heater_readings_test.moc"
