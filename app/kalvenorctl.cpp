// kalvenorctl: the heater from a shell. The same heater control as the
// panel (control/), on Qt Core's event loop, with no window and no display:
// the port is chosen and opened as the panel opens one, and every command
// is one of the panel's transactions.
//
// SIGINT and SIGTERM end a watch after its current line, with status 0 and
// the port closed; during any other command they end the process at once,
// taking our lock file with them.
#include <QCoreApplication>

#include <algorithm>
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
#include "kalvenor/Version.h"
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
// with the reason in why. from says where the port came from.
std::string ChoosePort(const CtlRequest& request, QString& why, QString& from)
{
    if (request.port) {
        from = QStringLiteral("--port");
        return *request.port;
    }
    if (const char* env = std::getenv("KALVENOR_PORT"); env && *env) {
        from = PortVariableShown();
        return env;
    }
    const StoredPort stored = ReadStoredPort();
    if (!stored.port.isEmpty()) {
        from = QStringLiteral("remembered in %1").arg(PortStorePath());
        return stored.port.toStdString();
    }
    why = stored.wrongType ? QStringLiteral("no port given, and the port remembered in %1 is not a name")
                                 .arg(PortStorePath())
                           : QStringLiteral("no port given and none remembered");
    why += QStringLiteral(": give one with --port or %1 (kalvenorctl ports lists them)").arg(PortVariableShown());
    return {};
}

int RunOnPort(const CtlRequest& request)
{
    QString why;
    QString from;
    const std::string port = ChoosePort(request, why, from);
    if (port.empty())
        return Fail(why, ExitPortUnusable);
    const QString shown = QStringLiteral("%1 (%2)").arg(QString::fromStdString(port), from);
    if (const std::string reason = WhyCannotOpen(port); !reason.empty())
        return Fail(QStringLiteral("cannot use %1: %2").arg(shown, QString::fromStdString(reason)), ExitPortUnusable);
    if (!OpenPort(port)) {
        const std::string reason = WhyCannotOpen(port);
        return Fail(QStringLiteral("cannot use %1: %2")
                        .arg(shown, reason.empty() ? QStringLiteral("it could not be opened")
                                                   : QString::fromStdString(reason)),
                    ExitPortUnusable);
    }
    DeferCloseSignals(request.command == CtlCommand::Watch);
    const int status = RunHeaterCommand(request);
    DeferCloseSignals(false);
    ClosePort();
    return status;
}

// The command's status, or 1 when its output was lost.
int Finished(int status)
{
    return FinishOutput() ? status : ExitNoAnswer;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const CtlParse parse = ParseCtlArguments(args);
    SetJsonFailures(parse.request.json || std::find(args.begin(), args.end(), "--json") != args.end());
    switch (parse.outcome) {
    case CtlParse::Outcome::Help:
        PrintLine(QString::fromStdString(parse.text).chopped(1));
        return Finished(ExitDone);
    case CtlParse::Outcome::Version:
        PrintLine(QStringLiteral("kalvenorctl " KALVENOR_VERSION));
        return Finished(ExitDone);
    case CtlParse::Outcome::UsageError:
        return Finished(Fail(QString::fromStdString(parse.text), ExitUsage));
    case CtlParse::Outcome::Run:
        break;
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvenorctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KALVENOR_VERSION));
    if (!NeedsPort(parse.request.command))
        return Finished(RunPortsCommand(parse.request));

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
    return Finished(status);
}
