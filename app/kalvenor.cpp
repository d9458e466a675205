// The panel's entry: the application, its style and title, the windows, the
// event loop. SIGINT and SIGTERM close the main window as its close button
// does (timers off, port closed, port stored), also while a dialog is open;
// so does the end of the desktop session.
//
// The command line is read before anything of the window exists: --help and
// --version work without a display, and a panel started without one says so
// in one line instead of aborting.
#include <QApplication>
#include <QCommandLineParser>
#include <QDialog>
#include <QMessageBox>
#include <QSessionManager>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "heater/CloseSignals.h"
#include "heater/HeaterSession.h"
#include "kalvenor/Version.h"
#include "ui/Style.h"
#include "ui/Toolkit.h"
#include "ui/MainWindow.h"
#include "ui/PortDialog.h"
#include "ui/PortStore.h"

namespace {

const QString StyleName = QStringLiteral("Ruby Graphite");

// A close was asked for by a signal; before the event loop runs, the entry
// carries it out once the first showing is over.
bool closeRequested = false;
bool eventLoopRunning = false;

// The message dialog for a missing style: error kind, one Close button.
void ShowStyleNotFound(const QString& name)
{
    const QString caption = QStringLiteral("Error");
    const QString text = QStringLiteral("Style '%1' not found").arg(name);
    if (MessageHook) {
        MessageHook(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Close);
    ShowModal(&box);
}

// Dismisses every modal window, innermost first, so that the loops they run
// return.
void CloseModalWindows()
{
    for (int i = 0; i < 16; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

void OnCloseRequest()
{
    closeRequested = true;
    CloseModalWindows();
    if (eventLoopRunning && Form1)
        Form1->close();
}

constexpr int ExitUsage = 2;
constexpr int NoExit = -1;

// Text on standard output; a write that fails (a full disk) is an error.
int PrintAndExit(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout)
            == static_cast<std::size_t>(bytes.size())
        && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, "kalvenor: cannot write to standard output: %s\n", std::strerror(errno ? errno : EIO));
    return 1;
}

// --help, --version and usage errors, before any window exists; NoExit to
// go on. Qt's own options (-platform, -style, ...) pass through to it.
int ReadCommandLine(int argc, char* argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("kalvenor"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KALVENOR_VERSION));
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("The control panel for a fuel-fired vehicle heater on a serial port. It needs a\n"
                       "display; from a shell, or over SSH, use kalvenorctl."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    for (const char* qtOption : {"platform", "style", "display", "qwindowgeometry", "qwindowtitle", "qwindowicon"}) {
        QCommandLineOption option(QString::fromLatin1(qtOption), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    if (!parser.parse(args)) {
        QString problem = parser.errorText();
        if (problem.endsWith(u'.'))
            problem.chop(1);
        std::fprintf(stderr, "kalvenor: %s (see kalvenor --help)\n", qPrintable(problem));
        return ExitUsage;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all")))
        // Without an application object Qt does not know the program's name.
        return PrintAndExit(parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("kalvenor")));
    if (parser.isSet(version))
        return PrintAndExit(QStringLiteral("kalvenor %1\n").arg(QCoreApplication::applicationVersion()));
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "kalvenor: unexpected argument '%s' (see kalvenor --help)\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return ExitUsage;
    }
    return NoExit;
}

// While the application starts, Qt's messages are held back: if it cannot
// reach a display it ends with a fatal one, and the user gets one line of
// ours instead of its several. Once started, the held ones are printed.
bool starting = true;
QStringList heldMessages;

void StartupMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtFatalMsg && starting) {
        std::fprintf(stderr, "kalvenor: the panel needs a display (none could be opened); "
                             "from a shell, use kalvenorctl\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    heldMessages << message;
}

} // namespace

int main(int argc, char* argv[])
{
    if (const int status = ReadCommandLine(argc, argv); status != NoExit)
        return status;

    const QtMessageHandler qtHandler = qInstallMessageHandler(StartupMessages);
    QApplication app(argc, argv);
    starting = false;
    qInstallMessageHandler(qtHandler);
    for (const QString& message : std::as_const(heldMessages))
        std::fprintf(stderr, "%s\n", qPrintable(message));
    heldMessages.clear();
    QGuiApplication::setDesktopFileName(QStringLiteral("kalvenor"));
    CatchCloseSignals(&app, OnCloseRequest);

    if (!ApplyStyle(StyleName))
        ShowStyleNotFound(StyleName);
    ApplicationTitle = QStringLiteral("Kalvenor");

    // The main window first (its creation handler runs now, and its heater
    // session is set up), then the dialogs, all hidden.
    TForm1 form1;
    CreateDialogs();

    // Ending the session (log-off, shutdown): Windows first asks the
    // programs to save their data, then ends them without the window's
    // close. The port is stored when asked, and the window closes as its
    // close button does if the end comes through the event loop.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [](QSessionManager&) {
        try {
            SavePort();
        } catch (const EToolkitError& e) {
            std::fprintf(stderr, "kalvenor: %s\n", qPrintable(e.Message()));
        }
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] {
        if (Form1 && Form1->isVisible())
            Form1->close();
    });

    ShowMainForm();
    int result = 0;
    if (closeRequested) {
        form1.close();
    } else {
        eventLoopRunning = true;
        result = app.exec();
        eventLoopRunning = false;
    }
    // Whatever was still under way when the loop ended leaves no link open.
    form1.Session().Close();
    return result;
}
