// kalvenord: the heater as a service. Owns the serial port and polls the
// heater as the panel does (service/HeaterService); serves it to kalvenorctl
// and other local clients on a unix socket, with a broker configured to MQTT
// with Home Assistant discovery, and with [web] listen to a browser. The
// remote front ends are the build's (app/FrontEnds.h). Runs until SIGINT or
// SIGTERM, which publish offline, close the port and end with status 0.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/FrontEnds.h"
#include "service/ServiceConfig.h"
#include "service/HeaterService.h"
#include "service/History.h"
#include "service/Log.h"
#include "service/PasswordHash.h"
#include "service/socket/SocketFrontEnd.h"
#include "heater/CloseSignals.h"
#include "heater/ServicePaths.h"

namespace {
// A usage or configuration error: 2, which the unit does not restart.
constexpr int ExitBadConfiguration = 2;
constexpr int ExitCannotStart = 1;
// Blocks this large or larger are mapped on their own and given back to the
// system when freed: an oversized message, which libmosquitto reads whole
// before it is dropped, leaves no megabytes behind in the heap.
constexpr int OwnMappingBytes = 256 * 1024;

// A usage or configuration error: logged, with a hint for a person at a
// terminal (the journal gets the error alone).
int BadConfiguration(const QString& problem)
{
    LogError(problem);
    if (::isatty(STDERR_FILENO) == 1)
        std::fputs("Try kalvenord --help\n", stderr);
    return ExitBadConfiguration;
}
} // namespace

int main(int argc, char* argv[])
{
    const ServiceParse parse = ParseServiceArguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (parse.outcome) {
    case ServiceParse::Outcome::Help:
    case ServiceParse::Outcome::Version:
        std::fputs(parse.text.c_str(), stdout);
        return 0;
    case ServiceParse::Outcome::HashPassword:
        return HashPasswordCommand();
    case ServiceParse::Outcome::UsageError:
        return BadConfiguration(QString::fromStdString(parse.text));
    case ServiceParse::Outcome::Run:
        break;
    }
    const ServiceOptions& options = parse.options;
    for (const QString& missing : {MqttFrontEndMissing(options), WebFrontEndMissing(options)})
        if (!missing.isEmpty())
            return BadConfiguration(missing);

    ::mallopt(M_MMAP_THRESHOLD, OwnMappingBytes);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvenord"));
    SetVerboseLog(options.verbose);
    ::signal(SIGPIPE, SIG_IGN);

    HeaterService service(options.port);
    service.SetActuatorTests(options.exposeActuatorTests, options.actuatorTestTimeoutMs);
    SocketFrontEnd socket(service, options.socketPath);
    const std::unique_ptr<RemoteFrontEnd> mqtt = MakeMqttFrontEnd(options, service);
    // The readings' history, opened in the state folder below; the web
    // page, made once it is open, reads it (and is destroyed first).
    History history;
    std::unique_ptr<RemoteFrontEnd> web;

    // A signal becomes a call on this thread, also in the middle of a
    // transaction's wait.
    DeferCloseSignals(true);
    CatchCloseSignals(&app, [&] {
        // The rows held in memory, before anything else can go wrong.
        history.Flush();
        if (mqtt)
            mqtt->Stop();
        if (web)
            web->Stop();
        // What waits is answered with an error, then the socket's clients
        // are let go.
        service.Shutdown();
        socket.Stop();
        LogLine(QStringLiteral("stopped"));
        QCoreApplication::exit(0);
    });

    QString why;
    if (!service.Start(why)) {
        LogError(why);
        return ExitCannotStart;
    }
    // The state folder: made at start, so that a folder the service may not
    // write is told at start, not when there is something to keep.
    const QString stateDir = ServiceStateDir(options.stateDir);
    if (!QDir().mkpath(stateDir) || !QFileInfo(stateDir).isWritable()) {
        LogError(QStringLiteral("cannot use the state folder %1").arg(stateDir));
        return ExitCannotStart;
    }
    LogVerbose(QStringLiteral("state in %1").arg(stateDir));
    service.Automate(options.automation, stateDir);

    // The readings' history: on every change, and at least every 10 s
    // while nothing changes (the timer asks each second, so a quiet row is
    // never much later than that), held in memory and written every few
    // minutes, at a change of mode and at the end. Without it the service
    // goes on.
    if (!history.Open(stateDir, why))
        LogWarning(QStringLiteral("no history: %1").arg(why));
    history.HoldFor(History::HoldMs);
    QElapsedTimer historyClock;
    historyClock.start();
    const auto record = [&] {
        if (history.IsOpen())
            history.Record(PointOf(service.State(), QDateTime::currentMSecsSinceEpoch()), historyClock.elapsed());
    };
    QObject::connect(&service, &HeaterService::StateChanged, &app, record);
    QTimer historyTimer;
    QObject::connect(&historyTimer, &QTimer::timeout, &app, record);
    historyTimer.start(1000);

    web = MakeWebFrontEnd(options, service, history.IsOpen() ? &history : nullptr);

    if (!socket.Start(why) || (mqtt && !mqtt->Start(why)) || (web && !web->Start(why))) {
        LogError(why);
        return ExitCannotStart;
    }
    return app.exec();
}
