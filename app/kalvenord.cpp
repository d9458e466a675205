// kalvenord: the heater on MQTT. Owns the serial port, polls the heater
// as the panel does (control/) and bridges it to a broker with Home
// Assistant discovery (bridge/). Runs until SIGINT or SIGTERM, which publish
// offline, close the port and end with status 0.
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <string>
#include <vector>

#include "bridge/BridgeConfig.h"
#include "bridge/HeaterBridge.h"
#include "bridge/Log.h"
#include "control/CloseSignals.h"

namespace {
constexpr int ExitUsage = 2;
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
    case BridgeParse::Outcome::UsageError:
        LogLine(QString::fromStdString(parse.text));
        std::fputs("Try kalvenord --help\n", stderr);
        return ExitUsage;
    case BridgeParse::Outcome::Run:
        break;
    }

    ::mallopt(M_MMAP_THRESHOLD, OwnMappingBytes);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvenord"));
    SetVerboseLog(parse.options.verbose);
    ::signal(SIGPIPE, SIG_IGN);

    HeaterBridge bridge(parse.options);
    // A signal becomes a call on this thread, also in the middle of a
    // transaction's wait.
    DeferCloseSignals(true);
    CatchCloseSignals(&app, [&bridge] { bridge.Shutdown(); });

    QString why;
    if (!bridge.Start(why)) {
        LogLine(why);
        return ExitCannotStart;
    }
    return app.exec();
}
