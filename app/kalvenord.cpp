// kalvenord: the heater as a service. Owns the serial port and polls the
// heater as the panel does (bridge/HeaterService); serves it to kalvenorctl
// and other local clients on a unix socket, and, with a broker configured,
// to MQTT with Home Assistant discovery. Runs until SIGINT or SIGTERM, which
// publish offline, close the port and end with status 0.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "bridge/BridgeConfig.h"
#include "bridge/HeaterService.h"
#include "bridge/Log.h"
#include "bridge/MqttFrontEnd.h"
#include "bridge/SocketFrontEnd.h"
#include "bridge/WebAuth.h"
#include "bridge/WebFrontEnd.h"
#include "control/CloseSignals.h"
#include "control/ServicePaths.h"

namespace {
// A usage or configuration error: 2, which the unit does not restart.
constexpr int ExitBadConfiguration = 2;
constexpr int ExitCannotStart = 1;
// Blocks this large or larger are mapped on their own and given back to the
// system when freed: an oversized message, which libmosquitto reads whole
// before it is dropped, leaves no megabytes behind in the heap.
constexpr int OwnMappingBytes = 256 * 1024;
} // namespace

int main(int argc, char* argv[])
{
    const BridgeParse parse = ParseBridgeArguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (parse.outcome) {
    case BridgeParse::Outcome::Help:
    case BridgeParse::Outcome::Version:
        std::fputs(parse.text.c_str(), stdout);
        return 0;
    case BridgeParse::Outcome::HashPassword:
        return HashPasswordCommand();
    case BridgeParse::Outcome::UsageError:
        LogLine(QString::fromStdString(parse.text));
        std::fputs("Try kalvenord --help\n", stderr);
        return ExitBadConfiguration;
    case BridgeParse::Outcome::Run:
        break;
    }
    const BridgeOptions& options = parse.options;

    ::mallopt(M_MMAP_THRESHOLD, OwnMappingBytes);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvenord"));
    SetVerboseLog(options.verbose);
    ::signal(SIGPIPE, SIG_IGN);

    HeaterService service(options.port);
    SocketFrontEnd socket(service, options.socketPath);
    std::unique_ptr<MqttFrontEnd> mqtt;
    if (options.MqttEnabled())
        mqtt = std::make_unique<MqttFrontEnd>(options, service);
    std::unique_ptr<WebFrontEnd> web;
    if (options.web.Enabled())
        web = std::make_unique<WebFrontEnd>(service, options.web, nullptr);

    // A signal becomes a call on this thread, also in the middle of a
    // transaction's wait.
    DeferCloseSignals(true);
    CatchCloseSignals(&app, [&] {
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
        LogLine(why);
        return ExitCannotStart;
    }
    // The state folder: made at start, so that a folder the service may not
    // write is told at start, not when there is something to keep.
    const QString stateDir = ServiceStateDir(options.stateDir);
    if (!QDir().mkpath(stateDir) || !QFileInfo(stateDir).isWritable()) {
        LogLine(QStringLiteral("cannot use the state folder %1").arg(stateDir));
        return ExitCannotStart;
    }
    LogVerbose(QStringLiteral("state in %1").arg(stateDir));
    service.Automate(options.automation, stateDir);

    if (!socket.Start(why) || (mqtt && !mqtt->Start(why)) || (web && !web->Start(why))) {
        LogLine(why);
        return ExitCannotStart;
    }
    return app.exec();
}
