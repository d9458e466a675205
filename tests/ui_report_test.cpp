// The settings report on the LOG FILE tab and saving it through the
// diskette picture, on the real window.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <unistd.h>

#include "panel/Panel.h"
#include "support/TestSupport.h"
#include "ui/SettingsReport.h"
#include "ui/MainWindow.h"

namespace {
const QStringList InitialReport = {
    "Options",
    "Fuel Pump Mode Kindling = 70",
    "Fuel Pump Mode Burning 1 = 70",
    "Fuel Pump Mode Burning 2 = 70",
    "Turbine Mode Kindling = 5",
    "Turbine Mode Burning 1 = 5",
    "Turbine Mode Burning 2 = 5",
    "Time to WORK = 60",
};
const QByteArray InitialReportBytes = "Options\r\n"
                                      "Fuel Pump Mode Kindling = 70\r\n"
                                      "Fuel Pump Mode Burning 1 = 70\r\n"
                                      "Fuel Pump Mode Burning 2 = 70\r\n"
                                      "Turbine Mode Kindling = 5\r\n"
                                      "Turbine Mode Burning 1 = 5\r\n"
                                      "Turbine Mode Burning 2 = 5\r\n"
                                      "Time to WORK = 60\r\n";

QStringList MemoLines()
{
    return Form1->Memo1->toPlainText().split(u'\n');
}

void ShowLogTab()
{
    Form1->PageControl1->setCurrentWidget(Form1->TabSheet4);
}

void ShowHeaterTab()
{
    Form1->PageControl1->setCurrentWidget(Form1->TabSheet1);
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Everything below a folder, with file contents, for "nothing else changed".
QStringList Tree(const QString& root)
{
    QStringList entries;
    const QDir dir(root);
    for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                   QDir::Name)) {
        if (info.isDir())
            entries << info.fileName() + "/" << Tree(info.filePath()).replaceInStrings(QRegularExpression("^"),
                                                                                        info.fileName() + "/");
        else
            entries << info.fileName() + ": " + QString::fromLatin1(ReadAll(info.filePath()).toHex(' '));
    }
    return entries;
}

bool RunningAsRoot()
{
    return geteuid() == 0;
}

// The offscreen platform warns each time a window is shown; nothing to see.
QtMessageHandler previousHandler = nullptr;
void DropOffscreenNoise(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!message.contains(QLatin1String("propagateSizeHints")))
        previousHandler(type, context, message);
}
} // namespace

class ReportTest : public QObject {
    Q_OBJECT
    PanelFixture* fx = nullptr;
    QTemporaryDir* dir = nullptr;
    QStringList dialogStartNames; // what the save dialog was started with
    QStringList dialogAnswers;    // what it returns, in turn
    QStringList messages;         // standard error boxes: caption, text

    QString Path(const QString& name) const { return dir->filePath(name); }

    // The diskette picture clicked as the operator would.
    void ClickDiskette()
    {
        ShowLogTab();
        QVERIFY(Form1->Image2->isVisible());
        QTest::mouseClick(Form1->Image2, Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        previousHandler = qInstallMessageHandler(DropOffscreenNoise);
        QLocale::setDefault(QLocale::c());
    }
    void init()
    {
        dir = new QTemporaryDir;
        QVERIFY(dir->isValid());
        fx = new PanelFixture;
        fx->Start();
        Form1->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form1));
        dialogStartNames.clear();
        dialogAnswers.clear();
        messages.clear();
        SaveDialogHook = [this](const QString& startName) {
            dialogStartNames << startName;
            return dialogAnswers.isEmpty() ? QString() : dialogAnswers.takeFirst();
        };
        MessageHook = [this](const QString& caption, const QString& text) { messages << caption << text; };
    }
    void cleanup()
    {
        SaveDialogHook = nullptr;
        delete fx; // also clears MessageHook
        fx = nullptr;
        delete dir;
        dir = nullptr;
    }

    // First in the run, so the dialog has not returned a name yet. Each
    // showing starts with the name returned the time before; a cancel
    // leaves that name as it was.
    void dialogStartsWithTheNameItReturnedLast()
    {
        ShowLogTab();
        dialogAnswers << Path("first") << Path("second.log") << QString() << Path("third");
        for (int click = 0; click < 4; ++click)
            ClickDiskette();
        QCOMPARE(dialogStartNames, QStringList({QString(), Path("first"), Path("second.log"), Path("second.log")}));
        QCOMPARE(Tree(dir->path()), QStringList({"first.txt: " + QString::fromLatin1(InitialReportBytes.toHex(' ')),
                                                 "second.txt: " + QString::fromLatin1(InitialReportBytes.toHex(' ')),
                                                 "third.txt: " + QString::fromLatin1(InitialReportBytes.toHex(' '))}));
        QCOMPARE(messages, QStringList());
    }

    void reportOfTheInitialValues()
    {
        QCOMPARE(Form1->Memo1->toPlainText(), QString());
        ShowLogTab();
        QCOMPARE(MemoLines(), InitialReport);
        // Shown a second time: rebuilt, not added to.
        ShowHeaterTab();
        ShowLogTab();
        QCOMPARE(MemoLines(), InitialReport);
    }

    // The report shows what the up-downs hold when the tab is shown, also a
    // change made while the heater is not connected; a read-back while the
    // tab is up shows at once.
    void reportFollowsTheUpDownsWhenShown()
    {
        Form1->PageControl1->setCurrentWidget(Form1->TabFuel);
        QTest::mouseClick(Form1->UpDown1->UpArrow(), Qt::LeftButton); // not connected: on screen only
        QCOMPARE(Form1->UpDown1->Position(), 71);
        Form1->UpDown2->SetPosition(95);
        ShowLogTab();
        QCOMPARE(MemoLines().at(1), QStringLiteral("Fuel Pump Mode Kindling = 71"));
        QCOMPARE(MemoLines().at(7), QStringLiteral("Time to WORK = 95"));
        QCOMPARE(Form1->Label14->text(), QStringLiteral("Constantly"));

        Form1->UpDown2->SetPosition(60);
        // A read-back while the tab is shown: the memo, and a file saved
        // then, hold what was read, never the values from before.
        fx->Connect(); // reads the heater's values back: UpDown1 50
        QCOMPARE(Form1->UpDown1->Position(), 50);
        QCOMPARE(MemoLines().at(1), QStringLiteral("Fuel Pump Mode Kindling = 50"));
        dialogAnswers << Path("kept");
        ClickDiskette();
        QVERIFY(ReadAll(Path("kept.txt")).contains("Fuel Pump Mode Kindling = 50\r\n"));

        ShowHeaterTab();
        ShowLogTab();
        QCOMPARE(MemoLines().at(1), QStringLiteral("Fuel Pump Mode Kindling = 50"));
    }

    void savedFileHoldsTheReportBytes()
    {
        ShowLogTab();
        dialogAnswers << Path("settings");
        ClickDiskette();
        // CR LF after every line, the last one too; plain ASCII, no BOM.
        QCOMPARE(ReadAll(Path("settings.txt")), InitialReportBytes);
        QCOMPARE(messages, QStringList());
        QCOMPARE(MemoLines(), InitialReport);
    }

    // The extension is forced to ".txt"; a dot in a folder name is no
    // extension.
    void forcedExtension_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("written");
        QTest::newRow("no extension") << "settings" << "settings.txt";
        QTest::newRow("other extension") << "report.log" << "report.txt";
        QTest::newRow("two extensions") << "report.tar.gz" << "report.tar.txt";
        QTest::newRow("trailing dot") << "report." << "report.txt";
        QTest::newRow("already .txt") << "report.txt" << "report.txt";
        QTest::newRow("upper case") << "REPORT.TXT" << "REPORT.txt";
        QTest::newRow("dotted folder") << "my.docs/settings" << "my.docs/settings.txt";
        QTest::newRow("dotted folder, extension") << "my.docs/settings.log" << "my.docs/settings.txt";
    }
    void forcedExtension()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        QVERIFY(QDir(dir->path()).mkpath("my.docs"));
        ShowLogTab();
        dialogAnswers << Path(chosen);
        ClickDiskette();
        QCOMPARE(messages, QStringList());
        QCOMPARE(ReadAll(Path(written)), InitialReportBytes);
        QStringList files = Tree(dir->path()).filter(QStringLiteral(": "));
        QCOMPARE(files.size(), 1);
        QVERIFY2(files.first().startsWith(written + ": "), qPrintable(files.first()));
    }

    void forceTxtExtensionNames_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("written");
        QTest::newRow("settings") << "settings" << "settings.txt";
        QTest::newRow("report.log") << "report.log" << "report.txt";
        QTest::newRow("report.tar.gz") << "report.tar.gz" << "report.tar.txt";
        QTest::newRow("report.") << "report." << "report.txt";
        QTest::newRow("dotted folder") << "/tmp/my.docs/settings" << "/tmp/my.docs/settings.txt";
        QTest::newRow("hidden file") << "/tmp/.settings" << "/tmp/.txt";
    }
    void forceTxtExtensionNames()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        QCOMPARE(ForceTxtExtension(chosen), written);
    }

    // A name without a folder lands in the current folder.
    void relativeNameSavesInTheCurrentFolder()
    {
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir->path()));
        ShowLogTab();
        dialogAnswers << "settings";
        ClickDiskette();
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(ReadAll(Path("settings.txt")), InitialReportBytes);
    }

    // An existing file is replaced whole, without a question.
    void existingFileIsReplaced()
    {
        QVERIFY(WriteAll(Path("settings.txt"), QByteArray(4000, 'x')));
        int modals = 0;
        ModalHook = [&](QDialog*) {
            ++modals;
            return 0;
        };
        ShowLogTab();
        dialogAnswers << Path("settings.txt");
        ClickDiskette();
        QCOMPARE(modals, 0);
        QCOMPARE(messages, QStringList());
        QCOMPARE(ReadAll(Path("settings.txt")), InitialReportBytes);
    }

    void cancelWritesNothing()
    {
        ShowLogTab();
        ClickDiskette(); // the dialog answers with an empty name
        QCOMPARE(dialogStartNames.size(), 1);
        QCOMPARE(Tree(dir->path()), QStringList());
        QCOMPARE(messages, QStringList());
        QCOMPARE(MemoLines(), InitialReport);
    }

    void otherClicksOnThePictureDoNothing()
    {
        ShowLogTab();
        dialogAnswers << Path("settings");
        QTest::mouseClick(Form1->Image2, Qt::RightButton);
        // Pressed on the picture, released outside it.
        QTest::mousePress(Form1->Image2, Qt::LeftButton);
        QTest::mouseRelease(Form1->Image2, Qt::LeftButton, {}, QPoint(-5, -5));
        QCOMPARE(dialogStartNames, QStringList());
        QCOMPARE(Tree(dir->path()), QStringList());
    }

    // A file that cannot be made: the standard error box names the full
    // path and the reason; what was there stays, and so does the memo.
    void unwritableTarget_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only file") << "read-only" << "settings" << "settings.txt" << "writable|ermission";
        QTest::newRow("folder without write access") << "locked-folder" << "locked/settings"
                                                     << "locked/settings.txt" << "ermission denied";
        QTest::newRow("folder is a file") << "parent-file" << "plain/settings" << "plain/settings.txt"
                                          << "Not a directory";
        QTest::newRow("name of a folder") << "folder" << "notes" << "notes.txt" << "directory";
        // The dialog may hand back a name relative to the current folder.
        QTest::newRow("relative name of a folder") << "folder, relative" << "notes" << "notes.txt" << "directory";
        // Names no file can have here.
        const QString longName = QString(300, u'n');
        QTest::newRow("name too long") << "invalid" << longName << longName + ".txt" << "too long";
        QTest::newRow("missing folder") << "invalid" << "gone/settings" << "gone/settings.txt" << "No such file";
    }
    void unwritableTarget()
    {
        QFETCH(QString, kind);
        QFETCH(QString, chosen);
        QFETCH(QString, target);
        QFETCH(QString, reason);
        if ((kind == "read-only" || kind == "locked-folder") && RunningAsRoot())
            QSKIP("permission bits do not stop root");
        if (kind == "read-only") {
            QVERIFY(WriteAll(Path(target), "older contents\r\n"));
            QVERIFY(QFile::setPermissions(Path(target), QFileDevice::ReadOwner));
        } else if (kind == "locked-folder") {
            QVERIFY(QDir(dir->path()).mkdir("locked"));
            QVERIFY(QFile::setPermissions(Path("locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        } else if (kind == "parent-file") {
            QVERIFY(WriteAll(Path("plain"), "a file, not a folder\r\n"));
        } else if (kind == "invalid") {
            // nothing to prepare: the name itself is the fault
        } else { // a folder
            QVERIFY(QDir(dir->path()).mkpath("notes.txt"));
            QVERIFY(WriteAll(Path("notes.txt/inside"), "kept\r\n"));
        }
        const QStringList treeBefore = Tree(dir->path());
        ShowLogTab();
        const QString memo = Form1->Memo1->toPlainText();

        const bool relative = kind.endsWith(QLatin1String("relative"));
        const QString before = QDir::currentPath();
        if (relative)
            QVERIFY(QDir::setCurrent(dir->path()));
        dialogAnswers << (relative ? chosen : Path(chosen)) << Path("afterwards");
        ClickDiskette();
        QDir::setCurrent(before);

        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.at(0), ApplicationTitle);
        const QString text = messages.at(1);
        const QString fullPath = QFileInfo(Path(target)).absoluteFilePath();
        QVERIFY2(text.contains(fullPath), qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression(reason)), qPrintable(text));
        QCOMPARE(Form1->Memo1->toPlainText(), memo);
        if (kind == "locked-folder")
            QFile::setPermissions(Path("locked"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                      | QFileDevice::ExeOwner);
        else if (kind == "read-only")
            QFile::setPermissions(Path(target), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(Tree(dir->path()), treeBefore); // no leftovers either

        // The program goes on: the next save works, and the dialog starts
        // with the name it returned for the failed one.
        messages.clear();
        ClickDiskette();
        QCOMPARE(dialogStartNames.last(), relative ? chosen : Path(chosen));
        QCOMPARE(messages, QStringList());
        QCOMPARE(ReadAll(Path("afterwards.txt")), InitialReportBytes);
    }

    // The real save dialog (no seam): a save dialog for txt files that
    // asks nothing before replacing a file and starts with the name it
    // returned last.
    void realSaveDialogSettings()
    {
        SaveDialogHook = nullptr;
        QStringList seen;
        ModalHook = [&](QDialog* dialog) {
            auto* files = qobject_cast<QFileDialog*>(dialog);
            if (!files)
                return int(QDialog::Rejected);
            seen << QStringLiteral("save=%1").arg(files->acceptMode() == QFileDialog::AcceptSave)
                 << QStringLiteral("ask=%1").arg(!files->testOption(QFileDialog::DontConfirmOverwrite))
                 << "filters=" + files->nameFilters().join(u';') << "suffix=" + files->defaultSuffix()
                 << "start=" + QFileInfo(files->selectedFiles().value(0)).fileName();
            files->selectFile(Path("chosen.txt"));
            return int(QDialog::Accepted);
        };
        ClickDiskette();
        ClickDiskette();
        ModalHook = nullptr;
        // The first start name is whatever an earlier save in this run left.
        QCOMPARE(seen.size(), 10);
        seen.removeAt(4);
        QCOMPARE(seen, QStringList({"save=1", "ask=0", "filters=txt (*.txt)", "suffix=txt",
                                    "save=1", "ask=0", "filters=txt (*.txt)", "suffix=txt", "start=chosen.txt"}));
        QCOMPARE(ReadAll(Path("chosen.txt")), InitialReportBytes);
        QCOMPARE(messages, QStringList());
    }
};

QTEST_MAIN(ReportTest)
#include "ui_report_test.moc"
