// The "Config" menu and the three dialogs on the real main window: the port
// is closed and reopened (even the same one), a port that cannot be opened
// gives "NOT OPEN COM PORT", polling resumes whatever happened, and a
// "Config" served while a transaction waits lets that transaction go on over
// the reopened link. Every port is a real pseudo-terminal with the heater
// simulator on the other end.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>

#include "panel/Panel.h"
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QDir>
#include <QFile>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "protocol/Commands.h"
#include "support/TestSupport.h"
#include "ui/Toolkit.h"
#include "ui/MainWindow.h"
#include "ui/PortDialog.h"
#include "ui/NoPortDialog.h"
#include "ui/PortNotOpenDialog.h"

namespace {

using Clock = std::chrono::steady_clock;

const QString NoConnection = QStringLiteral("NO CONNECTION WITH HEATER");

// The panel started on the first of two ports (ttyUSB0, ttyUSB1), each with
// its own simulator, and connected to the heater behind it. The operator's
// pick in the port dialog is the index in `pick` (-1 leaves it alone).
class ConfigScene : public PortScene {
public:
    ConfigScene()
    {
        for (int i = 0; i < 2; ++i)
            AddPort(QStringLiteral("ttyUSB") + QString::number(i));
        onModal = [this](QDialog* dialog) {
            if (dialog == Form2 && pick >= 0)
                Form2->ComboBox1->setCurrentIndex(pick);
        };
        Create();
        ShowMainForm();
        if (!PortOpen || Form2->ComboBox1->currentText() != Port(0))
            qFatal("the panel did not open the first port");
        Form()->Timer1Timer();
        if (!Connected)
            qFatal("the panel did not connect to the simulator");
        Form()->Timer1->SetEnabled(true);
        for (int i = 0; i < 2; ++i)
            Sim(i).ClearLog();
    }

    QString Port(int i) const { return DevDir() + QStringLiteral("/ttyUSB") + QString::number(i); }

    int pick = -1;
};

// Samples the link on every pass of the event loop while it runs: when it
// was seen closed, and whether the device was really free then.
class LinkWatch {
public:
    explicit LinkWatch(QString device) : device_(std::move(device))
    {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (PortOpen)
                return;
            const auto now = Clock::now();
            if (!seenClosed) {
                firstClosed = now;
                seenClosed = true;
            }
            lastClosed = now;
            deviceFree = deviceFree && WhyCannotOpen(Local(device_)).empty();
        });
        timer_.start();
    }
    double ClosedMs() const { return std::chrono::duration<double, std::milli>(lastClosed - firstClosed).count(); }

    bool seenClosed = false;
    bool deviceFree = true;
    Clock::time_point firstClosed;
    Clock::time_point lastClosed;

private:
    QString device_;
    QTimer timer_;
};

bool Polls(ConfigScene& s, int port)
{
    const std::size_t before = s.Sim(port).Received().size();
    s.Form()->Timer1Timer();
    return s.Sim(port).Received().size() > before;
}

} // namespace

class ConfigTest : public QObject {
    Q_OBJECT

private slots:
    void reopens_data()
    {
        QTest::addColumn<int>("pick");
        QTest::addColumn<int>("opened");
        QTest::newRow("same port kept") << -1 << 0;
        QTest::newRow("same port picked") << 0 << 0;
        QTest::newRow("other port") << 1 << 1;
    }
    void reopens()
    {
        QFETCH(int, pick);
        QFETCH(int, opened);
        ConfigScene s;
        s.pick = pick;
        LinkWatch watch(s.Port(0));
        const auto started = Clock::now();
        s.Form()->Config1->trigger();
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

        QCOMPARE(s.modals, QStringList{QStringLiteral("Form2")});
        QCOMPARE(s.messages, QStringList());
        // Down for at least five pauses of 100 ms, really released, then up.
        QVERIFY(watch.seenClosed);
        QVERIFY2(watch.ClosedMs() >= 500.0, qPrintable(QString::number(watch.ClosedMs())));
        QVERIFY2(took < 2000.0, qPrintable(QString::number(took)));
        QVERIFY(watch.deviceFree);
        QVERIFY(PortOpen);
        QCOMPARE(Form2->ComboBox1->currentText(), s.Port(opened));
        QVERIFY(s.Form()->Timer1->Enabled());
        // Connected is left as it was; polling goes on over the new link.
        QVERIFY(Connected);
        QVERIFY(Polls(s, opened));
        QVERIFY(Connected);
        QVERIFY(s.Sim(1 - opened).Received().empty());
        // The port list was read again: the same two ports.
        QCOMPARE(Form2->ComboBox1->count(), 2);
    }

    // "Config" reads the ports again: an adapter plugged in after start-up
    // can be chosen, one another program holds is listed greyed with its
    // reason (and the reason goes to standard error once), and each item's
    // tooltip says what the system knows of the device.
    void configListsThePortsAsTheyAreNow()
    {
        ConfigScene s;
        QTemporaryDir sysRoot;
        QVERIFY(sysRoot.isValid());
        const QString sys = sysRoot.path();
        // ttyUSB1 as sysfs shows a USB adapter.
        struct stat st{};
        QVERIFY(::stat(Local(s.Port(1)).c_str(), &st) == 0);
        const QString usb = sys + QStringLiteral("/devices/usb1/1-1");
        const QString tty = usb + QStringLiteral("/1-1:1.0/ttyUSB1");
        QVERIFY(QDir().mkpath(sys + QStringLiteral("/class/tty/ttyUSB1")));
        QVERIFY(QDir().mkpath(tty));
        const auto write = [](const QString& path, const QByteArray& text) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.write(text + "\n") == text.size() + 1;
        };
        QVERIFY(write(sys + QStringLiteral("/class/tty/ttyUSB1/dev"),
                      QByteArray::number(major(st.st_rdev)) + ':' + QByteArray::number(minor(st.st_rdev))));
        QVERIFY(QFile::link(tty, sys + QStringLiteral("/class/tty/ttyUSB1/device")));
        QVERIFY(write(usb + QStringLiteral("/idVendor"), "0403"));
        QVERIFY(write(usb + QStringLiteral("/idProduct"), "6001"));
        QVERIFY(write(usb + QStringLiteral("/manufacturer"), "FTDI"));
        QVERIFY(write(usb + QStringLiteral("/product"), "FT232R USB UART"));
        QVERIFY(write(usb + QStringLiteral("/serial"), "A50285BI"));
        PortFolders.sysDir = Local(sys);

        const QString plugged = s.AddPort(QStringLiteral("ttyUSB2"));
        const QString taken = s.AddPort(QStringLiteral("ttyUSB3"));
        PortHolder holder(taken);
        QVERIFY(holder.Holding());

        QStringList items, tips;
        QList<bool> usable;
        s.onModal = [&](QDialog* dialog) {
            if (dialog != Form2)
                return;
            for (int i = 0; i < Form2->ComboBox1->count(); ++i) {
                items << Form2->ComboBox1->itemText(i);
                tips << Form2->ComboBox1->itemData(i, Qt::ToolTipRole).toString();
                usable << Form2->UsableAt(i);
            }
            Form2->ComboBox1->setCurrentIndex(2);
        };
        QTemporaryFile errors;
        QVERIFY(errors.open());
        const int savedErr = ::dup(2);
        ::dup2(errors.handle(), 2);
        s.Form()->Config1->trigger();
        s.Form()->Config1->trigger(); // the reason is told once
        ::dup2(savedErr, 2);
        ::close(savedErr);
        PortFolders.sysDir = ProbeFolders{}.sysDir;

        const QString reason = QStringLiteral("in use by another program");
        QCOMPARE(items.mid(0, 4), QStringList({s.Port(0), s.Port(1), plugged,
                                               taken + QStringLiteral(" (cannot be used: ") + reason + u')'}));
        QCOMPARE(usable.mid(0, 4), QList<bool>({true, true, true, false}));
        QCOMPARE(tips.mid(0, 4), QStringList({QString(), QStringLiteral("FTDI FT232R USB UART (serial A50285BI, 0403:6001)"),
                                              QString(), QStringLiteral("Cannot be used: ") + reason}));
        errors.seek(0);
        const QByteArray told = errors.readAll();
        QCOMPARE(told.count(QByteArray("serial port ") + Local(taken).c_str() + ": " + reason.toUtf8() + '\n'), 1);
        QCOMPARE(Form2->SelectedPort(), plugged);
        QVERIFY(PortOpen);
        QVERIFY(Polls(s, 2));
    }

    void heldPortGivesNotOpen()
    {
        ConfigScene s;
        PortHolder holder(s.Port(1));
        QVERIFY(holder.Holding());
        s.pick = 1;
        s.Form()->Config1->trigger();

        QCOMPARE(s.modals, (QStringList{QStringLiteral("Form2"), QStringLiteral("Form4")}));
        QCOMPARE(Form4->Label1->text(), QStringLiteral("NOT OPEN COM PORT"));
        QVERIFY(!PortOpen);
        QVERIFY(!Connected);
        QCOMPARE(s.Form()->LabelPechka->text(), NoConnection);
        QVERIFY(s.Form()->Button1->isEnabled());
        // Polling stays switched on but each tick returns at once.
        QVERIFY(s.Form()->Timer1->Enabled());
        QVERIFY(!Polls(s, 0));
        QVERIFY(!Polls(s, 1));

        // A later "Config" with a free port brings polling back.
        s.pick = 0;
        s.Form()->Config1->trigger();
        QVERIFY(PortOpen);
        QVERIFY(Polls(s, 0));
        QVERIFY(Connected);
    }

    // The menu is served from inside a transaction's wait: the transaction
    // resumes on the reopened link (its frame went out on the old one and
    // got no answer there), or ends with the port closed and releases Busy
    // when the reopening failed.
    void servedDuringAWaitingTransaction_data()
    {
        QTest::addColumn<bool>("pickHeld");
        QTest::newRow("same port") << false;
        QTest::newRow("held port") << true;
    }
    void servedDuringAWaitingTransaction()
    {
        QFETCH(bool, pickHeld);
        ConfigScene s;
        std::unique_ptr<PortHolder> holder;
        if (pickHeld) {
            holder = std::make_unique<PortHolder>(s.Port(1));
            QVERIFY(holder->Holding());
            s.pick = 1;
        }
        s.Sim(0).PushScript({FrameAction::Silent, 0}); // the first frame is not heard
        Clock::time_point reopened{};
        bool servedInside = false;
        QTimer::singleShot(50, s.Form(), [&] {
            servedInside = Busy;
            s.Form()->Config1->trigger();
            reopened = Clock::now();
        });

        const bool answered = SendCommand(ReadVoltage, 0).has_value();

        QVERIFY(servedInside);
        QVERIFY(!Busy);
        QVERIFY(s.Form()->Timer1->Enabled());
        const auto received = s.Sim(0).Received();
        if (!pickHeld) {
            QVERIFY(answered);
            QVERIFY(PortOpen);
            QVERIFY(Connected);
            QCOMPARE(received.size(), std::size_t{2});
            QCOMPARE(received[0].code, ReadVoltage);
            QCOMPARE(received[1].code, ReadVoltage);
            QVERIFY(received[0].time < reopened);
            QVERIFY(received[1].time >= reopened);
            QCOMPARE(s.modals, QStringList{QStringLiteral("Form2")});
        } else {
            QVERIFY(!answered);
            QVERIFY(!PortOpen);
            QCOMPARE(received.size(), std::size_t{1});
            QCOMPARE(s.modals, (QStringList{QStringLiteral("Form2"), QStringLiteral("Form4")}));
            QCOMPARE(s.Form()->LabelPechka->text(), NoConnection);
            // A later successful "Config" brings polling back.
            holder.reset();
            s.pick = 0;
            s.Form()->Config1->trigger();
            QVERIFY(PortOpen);
            QVERIFY(Polls(s, 0));
            QVERIFY(Connected);
        }
        QCOMPARE(s.messages, QStringList());
    }

    // ---- The dialogs as built -----------------------------------------

    void dialogs_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QPoint>("labelAt");
        QTest::addColumn<QRect>("button");
        QTest::newRow("Form2") << QStringLiteral("Form2") << QStringLiteral("Config") << QSize(266, 187)
                               << QStringLiteral("PORT") << QPoint(24, 65) << QRect(88, 136, 89, 33);
        QTest::newRow("Form3") << QStringLiteral("Form3") << QStringLiteral("ERROR") << QSize(316, 197)
                               << QStringLiteral("NO COM PORT") << QPoint(88, 65) << QRect(120, 136, 89, 33);
        QTest::newRow("Form4") << QStringLiteral("Form4") << QStringLiteral("ERROR") << QSize(468, 184)
                               << QStringLiteral("NOT OPEN COM PORT") << QPoint(120, 49) << QRect(192, 112, 89, 33);
    }
    void dialogs()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QSize, size);
        QFETCH(QString, label);
        QFETCH(QPoint, labelAt);
        QFETCH(QRect, button);

        ResetPanelState();
        TForm1 form;
        CreateDialogs();
        auto* dialog = form.findChild<QDialog*>(name);
        QVERIFY(dialog);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), caption);
        QCOMPARE(dialog->size(), size);
        QCOMPARE(dialog->minimumSize(), size);
        QCOMPARE(dialog->maximumSize(), size);
        const Qt::WindowFlags flags = dialog->windowFlags();
        QVERIFY(flags.testFlag(Qt::Dialog));
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
        QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinMaxButtonsHint));

        auto* text = dialog->findChild<QLabel*>(QStringLiteral("Label1"));
        QVERIFY(text);
        QCOMPARE(text->text(), label);
        QCOMPARE(text->pos(), labelAt);
        QCOMPARE(text->font().pixelSize(), 21);
        QVERIFY(text->font().bold());
        QCOMPARE(text->font().family(), QStringLiteral("Arial"));

        auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("Button1"));
        QVERIFY(ok);
        QCOMPARE(ok->text(), QStringLiteral(u"\u041E\u041A"));
        QCOMPARE(ok->geometry(), button);
        QCOMPARE(ok->font().family(), QStringLiteral("Arial Black"));
        QCOMPARE(ok->font().pixelSize(), 21);
        QVERIFY(ok->font().bold());

        // "ОК" closes the dialog with the result OK.
        int result = -1;
        QTimer::singleShot(0, ok, [ok] { ok->click(); });
        result = dialog->exec();
        QCOMPARE(result, int(QDialog::Accepted));
        QVERIFY(!dialog->isVisible());
    }

    void portListAsBuilt()
    {
        ResetPanelState();
        TForm1 form;
        CreateDialogs();
        auto* list = Form2->findChild<QComboBox*>(QStringLiteral("ComboBox1"));
        QVERIFY(list);
        QCOMPARE(list, Form2->ComboBox1);
        QVERIFY(!list->isEditable());
        QCOMPARE(list->count(), 1);
        QCOMPARE(list->currentText(), QStringLiteral("COM1"));
        QCOMPARE(list->geometry().topLeft(), QPoint(104, 62));
        QCOMPARE(list->width(), 121);
        QCOMPARE(list->font().pixelSize(), 21);
        QVERIFY(list->font().bold());
    }

    // Port paths are long: the list and the dialog widen so the longest
    // is shown in full; short names keep the original size.
    void portDialogWidensForLongNames()
    {
        ResetPanelState();
        TForm1 form;
        CreateDialogs();
        const QString longName = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        Form2->ComboBox1->clear();
        Form2->ComboBox1->addItem(QStringLiteral("/dev/ttyS0"));
        Form2->ComboBox1->addItem(longName);
        Form2->show();
        const QSize shown = Form2->size();
        const int needed = Form2->ComboBox1->fontMetrics().horizontalAdvance(longName);
        const int screenWidth = Form2->screen()->availableGeometry().width();
        QVERIFY(shown.width() > 266);
        QVERIFY(shown.width() <= screenWidth);
        QCOMPARE(shown.height(), 187);
        QVERIFY(Form2->ComboBox1->width() >= std::min(needed, screenWidth - 200));
        QVERIFY(Form2->ComboBox1->geometry().right() < shown.width());
        const QRect ok = Form2->Button1->geometry();
        QVERIFY(qAbs(ok.center().x() - shown.width() / 2) <= 1);
        Form2->hide();
    }

    // First showing: Form2 and Form3 centred on the main window, Form4 on
    // the screen; later showings keep the place the dialog had.
    void dialogPlacement()
    {
        ResetPanelState();
        TForm1 form;
        CreateDialogs();
        form.move(40, 30);
        form.show();
        const QPoint mainCentre = form.frameGeometry().center();
        const QPoint screenCentre = form.screen()->availableGeometry().center();
        const struct {
            QDialog* dialog;
            QPoint centre;
        } cases[] = {{Form2, mainCentre}, {Form3, mainCentre}, {Form4, screenCentre}};
        for (const auto& c : cases) {
            c.dialog->show();
            const QPoint centre = c.dialog->geometry().center();
            QVERIFY2((centre - c.centre).manhattanLength() <= 4, qPrintable(c.dialog->objectName()));
            c.dialog->hide();
            c.dialog->move(5, 6);
            c.dialog->show();
            QCOMPARE(c.dialog->pos(), QPoint(5, 6));
            c.dialog->hide();
        }
    }
};

int main(int argc, char** argv)
{
    // Before anything reads them: the user's own folders stay untouched.
    const IsolatedFolders scratch;
    if (!scratch.IsValid())
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    ApplicationTitle = QStringLiteral("Kalvenor");
    ConfigTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ui_config_test.moc"
