// kalvenorctl: the heater from a shell. The same heater control as the
// panel (heater/), on Qt Core's event loop, with no window and no display:
// the port is chosen and opened as the panel opens one, and every command
// is one of the panel's transactions. When kalvenord serves that port (or
// no port is given at all) the command goes through the service's socket
// instead, with the same output; --direct always takes the port.
//
// SIGINT and SIGTERM end a watch after its current line, with status 0 and
// the port closed; during any other command they end the process at once,
// taking our lock file with them.
#include <QCoreApplication>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/CtlArguments.h"
#include "app/CtlCommands.h"
#include "app/CtlOutput.h"
#include "app/ServiceLink.h"
#include "heater/CloseSignals.h"
#include "heater/HeaterSession.h"
#include "heater/MemoryView.h"
#include "heater/RememberedPort.h"
#include "heater/ServicePaths.h"
#include "kalvenor/Version.h"

namespace {

void InstallStopSignals(QObject* owner)
{
    // Outside a watch a signal ends the process at once.
    DeferCloseSignals(false);
    CatchCloseSignals(owner, StopWatching);
    // A reader that goes away (watch | head) ends the watch, not the process.
    SurviveBrokenPipes();
}

// The port chosen as the session chooses it (--port, $KALVENOR_PORT, the
// panel's remembered port), opened, and the command run on it.
int RunOnPort(const CtlRequest& request, HeaterSession& session)
{
    const PortChoice choice = ChoosePort(request.port);
    if (choice.port.empty())
        return Fail(choice.why
                        + QStringLiteral(": give one with --port or %1 (kalvenorctl ports lists them)")
                              .arg(PortVariableShown()),
                    ExitPortUnusable);
    const QString shown = QStringLiteral("%1 (%2)").arg(QString::fromStdString(choice.port), choice.from);
    if (std::string reason; !session.Open(choice.port, &reason))
        return Fail(QStringLiteral("cannot use %1: %2").arg(shown, QString::fromStdString(reason)), ExitPortUnusable);
    DeferCloseSignals(request.command == CtlCommand::Watch);
    const int status = RunHeaterCommand(request);
    DeferCloseSignals(false);
    session.Close();
    return status;
}

// The sockets where the service is looked for.
QStringList ServiceSockets(const CtlRequest& request)
{
    return ServiceSocketCandidates(request.socket ? std::optional(QString::fromStdString(*request.socket))
                                                  : std::nullopt);
}

// Through the service that serves the port the command would use, or the
// first service when the command has no port of its own; nullopt: on the
// port itself. The sockets are tried in order: a user's own service on one
// port does not hide the system's on another.
std::optional<int> RunThroughService(const CtlRequest& request)
{
    if (request.direct)
        return std::nullopt;
    const PortChoice choice = ChoosePort(request.port);
    QString why;
    QString refused;
    for (const QString& socket : ServiceSockets(request)) {
        ServiceLink link;
        if (!link.Find({socket}, why)) {
            if (link.Refused() && refused.isEmpty())
                refused = why;
            continue;
        }
        if (!choice.port.empty() && !SamePort(QString::fromStdString(choice.port), link.Info().port))
            continue;
        DeferCloseSignals(request.command == CtlCommand::Watch);
        const int status = RunServiceCommand(request, link);
        DeferCloseSignals(false);
        return status;
    }
    // A socket named on the command line is meant: no service there is a
    // failure, not a reason to take the port.
    if (request.socket && !why.isEmpty())
        return Fail(why, ExitPortUnusable);
    // With no port to try on its own, a service that refused this user is
    // the answer: he may not use it.
    if (choice.port.empty() && !refused.isEmpty())
        return Fail(refused, ExitPortUnusable);
    return std::nullopt;
}

// ports, with the ports the services found serve.
int RunPorts(const CtlRequest& request)
{
    std::vector<ServiceInfo> services;
    if (!request.direct)
        for (const QString& socket : ServiceSockets(request)) {
            ServiceLink link;
            if (QString why; link.Find({socket}, why))
                services.push_back(link.Info());
        }
    return RunPortsCommand(request, services);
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
        return Finished(RunPorts(parse.request));

    InstallStopSignals(&app);
    if (const std::optional<int> status = RunThroughService(parse.request))
        return Finished(*status);
    if (ServiceOnly(parse.request.command))
        return Finished(Fail(parse.request.direct
                                 ? QStringLiteral("%1 needs kalvenord; --direct uses the port itself")
                                       .arg(QString::fromUtf8(CtlCommandName(parse.request.command)))
                                 : QStringLiteral("%1 needs kalvenord, and no service was found (or none serves that port)")
                                       .arg(QString::fromUtf8(CtlCommandName(parse.request.command))),
                             ExitPortUnusable));
    MemoryView view;
    HeaterSession session(view);
    return Finished(RunOnPort(parse.request, session));
}
