// kalvenorctl: the heater from a shell. The same heater control as the
// panel (control/), on Qt Core's event loop, with no window and no display:
// the port is chosen and opened as the panel opens one, and every command
// is one of the panel's transactions.
//
// SIGINT and SIGTERM end a watch after its current line, with status 0 and
// the port closed; during any other command they end the process at once,
// taking our lock file with them.
#include <QCoreApplication>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/CtlArguments.h"
#include "app/CtlCommands.h"
#include "app/CtlOutput.h"
#include "control/CloseSignals.h"
#include "control/EventLoop.h"
#include "control/MemoryView.h"
#include "control/PanelView.h"
#include "control/RememberedPort.h"
#include "control/Transaction.h"
#include "link/PortUnit.h"

namespace {

constexpr int ReplyTimeoutMs = 300;

void InstallStopSignals(QObject* owner)
{
    // Outside a watch a signal ends the process at once.
    DeferCloseSignals(false);
    CatchCloseSignals(owner, StopWatching);
    // A reader that goes away (watch | head) ends the watch, not the process.
    SurviveBrokenPipes();
}

// --port, else $KALVENOR_PORT, else the panel's remembered port; "" if none,
// with the reason in why.
std::string ChoosePort(const CtlRequest& request, QString& why)
{
    if (request.port)
        return *request.port;
    if (const char* env = std::getenv("KALVENOR_PORT"); env && *env)
        return env;
    const StoredPort stored = ReadStoredPort();
    if (!stored.port.isEmpty())
        return stored.port.toStdString();
    why = stored.wrongType ? QStringLiteral("no port given, and the port remembered in %1 is not a name")
                                 .arg(PortStorePath())
                           : QStringLiteral("no port given and none remembered");
    return {};
}

int RunOnPort(const CtlRequest& request)
{
    QString why;
    const std::string port = ChoosePort(request, why);
    if (port.empty()) {
        PrintError(why);
        return ExitPortUnusable;
    }
    const QString shown = QString::fromStdString(port);
    if (const std::string reason = WhyCannotOpen(port); !reason.empty()) {
        PrintError(QStringLiteral("cannot use %1: %2").arg(shown, QString::fromStdString(reason)));
        return ExitPortUnusable;
    }
    if (!OpenPort(port)) {
        const std::string reason = WhyCannotOpen(port);
        PrintError(QStringLiteral("cannot use %1: %2")
                       .arg(shown, reason.empty() ? QStringLiteral("it could not be opened")
                                                  : QString::fromStdString(reason)));
        return ExitPortUnusable;
    }
    DeferCloseSignals(request.command == CtlCommand::Watch);
    const int status = RunHeaterCommand(request);
    DeferCloseSignals(false);
    ClosePort();
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    const CtlParse parse = ParseCtlArguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (parse.outcome) {
    case CtlParse::Outcome::Help:
        PrintLine(QString::fromStdString(parse.text).chopped(1));
        return ExitDone;
    case CtlParse::Outcome::UsageError:
        PrintError(QString::fromStdString(parse.text));
        return ExitUsage;
    case CtlParse::Outcome::Run:
        break;
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvenorctl"));
    if (!NeedsPort(parse.request.command))
        return RunPortsCommand(parse.request);

    InstallStopSignals(&app);
    SetReaderCallback(WakeUiThread);
    TTimer replyTimer(QStringLiteral("ReplyTimer"), ReplyTimeoutMs, &app);
    QObject::connect(&replyTimer, &TTimer::timeout, &replyTimer, [] { ReplyTimerTick(); });
    SetReplyTimer(&replyTimer);
    MemoryView view;
    SetPanelView(&view);

    const int status = RunOnPort(parse.request);

    SetPanelView(nullptr);
    SetReplyTimer(nullptr);
    return status;
}
