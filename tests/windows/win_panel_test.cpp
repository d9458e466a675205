// The real window on Windows (offscreen platform), through COM ports that
// tests/windows/run maps to heater-sims: the layout and resources, the
// start-up with and without a remembered port, the port dialog with a port
// that cannot be used, the operator's commands and adjustments with their
// frames, and the port stored in the registry when the window closes.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QAbstractItemView>
#include <QDeadlineTimer>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "WinTestSupport.h"
#include "panel/Panel.h"
#include "heater/RememberedPort.h"
#include "protocol/Commands.h"
#include "protocol/Frame.h"
#include "protocol/Settings.h"
#include "ui/MainWindow.h"
#include "ui/DialogKit.h"
#include "ui/NoPortDialog.h"
#include "ui/PortDialog.h"
#include "ui/PortNotOpenDialog.h"
#include "ui/Style.h"
#include "ui/Toolkit.h"

namespace {

// The remembered port, through the store the window uses (the registry;
// tests/windows/run reads it back with wine's reg). Empty: none.
void Remember(const QString& port)
{
    // A failed QCOMPARE returns from this helper only, so the calling test runs on with the
    // failure recorded.
    QCOMPARE(WriteStoredPort(port), StoreWrite::Written);
}

QString Remembered()
{
    return ReadStoredPort().port;
}

bool WaitUntil(const std::function<bool()>& done, int ms)
{
    // The condition is tried before the first wait, so one that already holds costs no time. qWait
    // runs the event loop, which lets the window's timers tick meanwhile. The last call after the
    // loop still counts a condition met during the final 20 ms.
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(20);
    return done();
}

QString Named(std::uint8_t code)
{
    return QString::fromUtf8(CommandName(code).data(), static_cast<qsizetype>(CommandName(code).size()));
}

// A frame as the simulator's log shows it: lower-case hex bytes and name.
QString Logged(std::uint8_t code, std::uint8_t parameter)
{
    QStringList hex;
    // Two digits with a leading zero, so a byte of 4 gives "04" and 71 gives "47". The single
    // spaces matter: FrameLog drops the time and "rx" and joins the rest the same way, and the two
    // strings are compared whole.
    for (const std::uint8_t b : EncodeCommand(code, parameter))
        hex << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
    return hex.join(u' ') + u' ' + Named(code);
}

void BringToFront(QWidget* control)
{
    // Walks from the control up through its parents. indexOf gives -1 for a widget that is not a
    // page, so only the page holding the control is made current.
    for (QWidget* w = control; w; w = w->parentWidget())
        if (Form1->PageControl1->indexOf(w) >= 0)
            Form1->PageControl1->setCurrentWidget(w);
}

void Click(QAbstractButton* button)
{
    // A control on a page that is not current counts as not visible, so the page has to change
    // before the check below.
    BringToFront(button);
    QVERIFY2(button->isVisible() && button->isEnabled(), qPrintable(button->objectName()));
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace

// Each test that runs stores a port with Remember(), builds the window with Show() and then acts
// as the operator. The hooks answer the dialogs, which would otherwise need someone to close them,
// and cleanup() takes the window down before the next test. The window, dialogs and port state are
// reached through globals, so there is one window at a time.
class WinPanelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm1> form;
    // Object names of the dialogs shown, and "caption:text" for messages, in the order they came.
    QStringList modals;
    // What a test does to a dialog in the operator's place, before it is accepted; empty when the
    // dialog is just to be accepted.
    std::function<void(QDialog*)> onModal;

    // The window as the entry makes it, with its first showing: the ports
    // found, the remembered one opened.
    void Show()
    {
        ResetPanelState();
        PortOpen = false;
        // Cleared before the window is made, because the start-up itself may raise a dialog that
        // the test wants to see.
        modals.clear();
        form = std::make_unique<TForm1>();
        CreateDialogs();
        ShowMainForm();
        QVERIFY(QTest::qWaitForWindowExposed(Form1));
    }

    bool WaitConnected()
    {
        // Connected alone is not enough: the label shows that a mode reading has also reached the
        // window. Nothing here polls by hand, so both must come from the window's own events while
        // WaitUntil runs them.
        return WaitUntil([] { return Connected && Form1->LabelPechka->text().startsWith(QLatin1String("HEATER MODE")); },
                         8000);
    }

private slots:
    void initTestCase()
    {
        ApplicationTitle = QStringLiteral("Kalvenor");
        QVERIFY(ApplyStyle(QStringLiteral("Ruby Graphite")));
        ModalHook = [this](QDialog* dialog) {
            modals << dialog->objectName();
            if (onModal)
                onModal(dialog);
            // Every dialog ends as if the operator had accepted it, after onModal has made its
            // changes.
            return int(QDialog::Accepted);
        };
        MessageHook = [this](const QString& caption, const QString& text) { modals << caption + u':' + text; };
    }

    void init()
    {
        // With the variable set to 1 only the no-usable-port case goes on; that case makes the
        // opposite check itself.
        if (qEnvironmentVariable("KALVENOR_TEST_NO_USABLE_PORT") == QLatin1String("1")
            && QString::fromLatin1(QTest::currentTestFunction()) != QLatin1String("noUsablePortShowsNoComPort"))
            QSKIP("the COM ports are mapped for the no-usable-port case only");
    }

    void cleanup()
    {
        onModal = nullptr;
        // The form is null when a test skipped before Show(), and already hidden when the test
        // closed it itself.
        if (form && form->isVisible())
            form->close();
        ClosePort();
        form.reset();
    }

    void cleanupTestCase()
    {
        // Both hooks capture this object, so they must not outlive it.
        ModalHook = nullptr;
        MessageHook = nullptr;
    }

    // ---- The window -------------------------------------------------------

    void layoutCaptionAndResources()
    {
        Remember(QString());
        Show();
        QCOMPARE(Form1->windowTitle(), QStringLiteral("Calidor"));
        QCOMPARE(Form1->centralWidget()->size(), QSize(814, 424));
        // Equal limits mean that the window cannot be resized.
        QCOMPARE(Form1->minimumSize(), Form1->maximumSize());
        QVERIFY(!Form1->windowIcon().isNull());
        QCOMPARE(Form1->PageControl1->count(), 6);
        for (const char* name :
             {"MainMenu1", "Panel1", "LabelPechka", "Button11", "Button12", "PageControl1", "TabSheet1", "TabFuel",
              "TabSheet3", "TabSheet5", "TabSheet2", "TabSheet4", "Button1", "Button2", "Button3", "Button4",
              "ProgressBar1", "Button15", "Button16", "Button7", "Button8", "Button13", "Button14", "RadioButton1",
              "RadioButton2", "Memo1", "Image1", "Image2", "LabelKalvenor", "Edit1", "Edit2"})
            QVERIFY2(Form1->findChild<QObject*>(QString::fromLatin1(name)), name);
        // Each row of the settings table names its up-down control, so a new setting needs a
        // control with that object name in the window.
        for (const auto& setting : SettingTable)
            QVERIFY2(Form1->findChild<QObject*>(QString::fromLatin1(setting.upDown.data(), qsizetype(setting.upDown.size()))),
                     setting.upDown.data());
        // The style sheet and its pictures come from the program's resources.
        QVERIFY(qApp->styleSheet().contains(QLatin1String("#LabelKalvenor")));
        QVERIFY(!QPixmap(QStringLiteral(":/styles/images/check.png")).isNull());
        QVERIFY(Form2 && Form3 && Form4);
        QCOMPARE(Form2->windowTitle(), QStringLiteral("Config"));
        QCOMPARE(Form3->windowTitle(), QStringLiteral("ERROR"));
    }

    // ---- Start-up ---------------------------------------------------------

    void startupOpensTheRememberedPort_data()
    {
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("logVariable");
        // Each row names the log of the simulator behind the expected port: a frame there proves
        // which port was really opened.
        QTest::newRow("COM8 remembered") << "COM8" << "COM8" << "KALVENOR_TEST_SPLIT_LOG";
        QTest::newRow("com8, another letter case") << "com8" << "COM8" << "KALVENOR_TEST_SPLIT_LOG";
        // COM4 is listed but cannot be used: the first usable port is COM5.
        QTest::newRow("none remembered: the first usable") << "" << "COM5" << "KALVENOR_TEST_LOG";
        QTest::newRow("a port not there: the first usable") << "COM200" << "COM5" << "KALVENOR_TEST_LOG";
        QTest::newRow("the unusable port: the first usable") << "COM4" << "COM5" << "KALVENOR_TEST_LOG";
    }
    void startupOpensTheRememberedPort()
    {
        QFETCH(QString, remembered);
        QFETCH(QString, opened);
        QFETCH(QString, logVariable);
        FrameLog log(logVariable.toLatin1().constData());
        // Marked before Show(), which opens the port and may already bring the first frames.
        log.Mark();
        Remember(remembered);
        Show();
        QVERIFY(modals.isEmpty());
        QCOMPARE(Form2->SelectedPort(), opened);
        QVERIFY(PortOpen);
        QVERIFY(Form1->Timer1->Enabled());
        QVERIFY(WaitConnected());
        QVERIFY(log.ReceivedSince().contains(Named(ReadMode)));
    }

    // ---- The port dialog ----------------------------------------------------

    void configListsPortsInOrderWithTheUnusableGreyed()
    {
        Remember(QStringLiteral("COM5"));
        Show();
        QComboBox* list = Form2->ComboBox1;
        QStringList ports;
        // PortAt gives the bare name; the item's text may carry the reason for a refusal after it.
        for (int i = 0; i < list->count(); ++i)
            ports << Form2->PortAt(i);
        // Number order: sorted as text, COM12 would come before COM4. The list is exact, so
        // another mapped port fails the test.
        QCOMPARE(ports, (QStringList{"COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM12"}));
        const auto* model = qobject_cast<QStandardItemModel*>(list->model());
        QVERIFY(model);
        const QString refused = QString::fromStdString(Given("KALVENOR_TEST_REFUSED_PORT"));
        for (int i = 0; i < list->count(); ++i) {
            const bool greyed = !(model->item(i)->flags() & Qt::ItemIsEnabled);
            QCOMPARE(greyed, ports[i] == refused);
            QCOMPARE(Form2->UsableAt(i), ports[i] != refused);
        }
        const int held = ports.indexOf(refused);
        QCOMPARE(list->itemText(held), refused + QStringLiteral(" (cannot be used: in use by another program)"));
        QVERIFY(list->itemData(held, Qt::ToolTipRole).toString().contains(QLatin1String("in use by another program")));
        // As drawn in the open list: the refused port's text is grey, a
        // usable one's (not the selected) light.
        list->showPopup();
        QAbstractItemView* view = list->view();
        QVERIFY(QTest::qWaitForWindowExposed(view->window()));
        const QImage drawn = view->viewport()->grab().toImage();
        list->hidePopup();
        const auto brightest = [&](int row) {
            // Clipped to the picture, so that no pixel is read outside it.
            const QRect area = view->visualRect(model->index(row, 0)) & drawn.rect();
            // The text is lighter than its background, so the brightest pixel of a row stands for
            // its text colour.
            int best = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    best = std::max(best, qGray(drawn.pixel(x, y)));
            return best;
        };
        // COM6 is neither refused nor the selected COM5, whose row may be drawn differently.
        const int usable = ports.indexOf(QStringLiteral("COM6"));
        // The margin is 60 of 255 grey levels: a refused row at 120 passes against a usable one at
        // 200, but one at 150 does not.
        QVERIFY2(brightest(held) + 60 < brightest(usable),
                 qPrintable(QStringLiteral("refused %1, usable %2").arg(brightest(held)).arg(brightest(usable))));

        // The operator picks COM8: the link moves there.
        FrameLog split("KALVENOR_TEST_SPLIT_LOG");
        split.Mark();
        // Set before Config1Click(), which shows the dialog and so runs this choice through the
        // hook.
        onModal = [](QDialog* dialog) {
            if (dialog == Form2)
                Form2->ComboBox1->setCurrentIndex(Form2->ComboBox1->findData(QStringLiteral("COM8")));
        };
        Form1->Config1Click();
        // Exactly one dialog: no error dialog followed the choice.
        QCOMPARE(modals, QStringList{QStringLiteral("Form2")});
        QCOMPARE(Form2->SelectedPort(), QStringLiteral("COM8"));
        QVERIFY(PortOpen);
        QVERIFY(WaitUntil([&] { return split.ReceivedSince().contains(Named(ReadMode)); }, 8000));
    }

    // Run again by tests/windows/run with only the refused port mapped.
    void noUsablePortShowsNoComPort()
    {
        if (qEnvironmentVariable("KALVENOR_TEST_NO_USABLE_PORT") != QLatin1String("1"))
            QSKIP("needs a system whose only port cannot be used (tests/windows/run sets that up)");
        // COM5 is not mapped in this run, so the remembered port is missing and there is no usable
        // one to take instead.
        Remember(QStringLiteral("COM5"));
        Show();
        QCOMPARE(modals, QStringList{QStringLiteral("Form3")});
        QCOMPARE(Form3->Label1->text(), QStringLiteral("NO COM PORT"));
        QCOMPARE(Form2->UsableCount(), 0);
        QVERIFY(!PortOpen);
        QVERIFY(!Form1->Timer1->Enabled());
        QCOMPARE(Form1->LabelPechka->text(), QStringLiteral("HEATER OFF"));
    }

    // ---- Operator commands and adjustments ----------------------------------

    void commandsAndAdjustmentsSendTheirFrames_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("frame");
        QTest::newRow("START") << "Button1" << Logged(Start, 0);
        QTest::newRow("STOP") << "Button2" << Logged(Stop, 0);
        QTest::newRow("PLUG ON") << "Button3" << Logged(PlugOn, 0);
        QTest::newRow("FUEL PUMP OFF") << "Button15" << Logged(FuelPumpOff, 0);
        // The sign at the end picks the arrow. The test first sets UpDown1 to 70 and UpDown7 to 5,
        // so one step gives the parameters 71 and 4.
        QTest::newRow("fuel kindling up") << "UpDown1+" << Logged(SetFuelKindling, 71);
        QTest::newRow("turbine kindling down") << "UpDown7-" << Logged(SetTurbineKindling, 4);
        QTest::newRow("WRITE CONFIG") << "Button11" << Logged(WriteConfig, 0);
    }
    void commandsAndAdjustmentsSendTheirFrames()
    {
        QFETCH(QString, control);
        QFETCH(QString, frame);
        Remember(QStringLiteral("COM5"));
        Show();
        QVERIFY(WaitConnected());
        Form1->UpDown1->SetPosition(70);
        Form1->UpDown7->SetPosition(5);
        FrameLog log("KALVENOR_TEST_LOG");
        // Marked after connecting, so that actuator-off frames logged by then cannot pass for the
        // one this click sends.
        log.Mark();
        if (control.startsWith(QLatin1String("UpDown"))) {
            // Drops the sign: "UpDown7-" becomes the object name "UpDown7".
            auto* upDown = Form1->findChild<UpDown*>(control.chopped(1));
            QVERIFY(upDown);
            Click(control.endsWith(u'+') ? upDown->UpArrow() : upDown->DownArrow());
        } else {
            Click(Form1->findChild<QPushButton*>(control));
        }
        // Looks for the frame among the others, since polling goes on and its readings land in the
        // same log.
        QVERIFY2(WaitUntil([&] { return log.ReceivedFramesSince().contains(frame); }, 5000),
                 qPrintable(log.ReceivedFramesSince().join(u',')));
    }

    // ---- Closing ----------------------------------------------------------

    void closingStoresThePortInTheRegistry()
    {
        // A start value other than the COM8 expected at the end, so a value left by an earlier
        // test cannot satisfy the last check.
        Remember(QStringLiteral("COM5"));
        Show();
        onModal = [](QDialog* dialog) {
            if (dialog == Form2)
                Form2->ComboBox1->setCurrentIndex(Form2->ComboBox1->findData(QStringLiteral("COM8")));
        };
        Form1->Config1Click();
        QCOMPARE(Remembered(), QStringLiteral("COM5")); // stored only at the close
        Form1->close();
        // Checked with no wait: the port must be closed and the choice stored by the time close()
        // returns.
        QVERIFY(!PortOpen);
        QCOMPARE(Remembered(), QStringLiteral("COM8"));
    }
};

// Real widgets need a QApplication, which the guiless main of the other Windows tests does not
// create.
QTEST_MAIN(WinPanelTest)
#include "win_panel_test.moc"
