// The wall time of one `kalvenorctl status`, the whole process from start
// to end, through kalvenord and on the port itself (--direct, against the
// same simulator with the service stopped).
//
//   bench_ctl_service [--smoke] [RUNS]
//
// Uses build/bin/kalvenorctl and kalvenord beside this program, the
// simulator on a pseudo-terminal in this process and folders of its own.
// RUNS: the runs of each kind (default 50; --smoke: 5).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "bench/BenchStats.h"
#include "sim/HeaterSim.h"

namespace {

// The service and every timed kalvenorctl run share this environment. The caller's KALVENOR_PORT
// and KALVENOR_SOCKET are taken out so that they cannot steer a run to another heater or service,
// and the XDG folders point into the scratch folder.
QProcessEnvironment Environment(const QTemporaryDir& dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KALVENOR_PORT"));
    env.remove(QStringLiteral("KALVENOR_SOCKET"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path() + QStringLiteral("/runtime"));
    return env;
}

// Runs of kalvenorctl, in milliseconds each; empty when one failed.
std::vector<double> Time(const QString& ctl, const QStringList& args, const QProcessEnvironment& env, int runs)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QProcess process;
        process.setProcessEnvironment(env);
        // Started before the process is, so launching and loading the program count as well as the
        // command itself.
        QElapsedTimer timer;
        timer.start();
        process.start(ctl, args);
        if (!process.waitForFinished(30000) || process.exitCode() != 0) {
            std::fprintf(stderr, "bench_ctl_service: kalvenorctl %s failed: %s\n", qPrintable(args.join(u' ')),
                         process.readAllStandardError().constData());
            // One failed run discards the whole series; runs is at least 1, so an empty result can
            // only mean failure.
            return {};
        }
        ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    return ms;
}

// The 0.0 start value keeps the sum in double; an int 0 would cut off the fraction at each
// addition. ms must not be empty.
double Mean(const std::vector<double>& ms)
{
    return std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
}

// True once the service answers on its socket with the heater connected.
bool Serving(const QString& socketPath)
{
    // Refused connections cost only the 100 ms pause, so 150 tries give the service about 15 s to
    // come up; slow connections or answers stretch that.
    for (int i = 0; i < 150; ++i) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(200)) {
            socket.write("{\"request\":\"service\"}\n");
            QByteArray got;
            // An answer is one line and may arrive in pieces, so reading goes on to the newline;
            // the 2 s limit applies to each wait, not to the whole answer.
            while (!got.contains('\n') && socket.waitForReadyRead(2000))
                got += socket.readAll();
            // The answer is matched as text, hence both spacings. A service that answers before
            // its heater is connected is asked again.
            if (got.contains("\"connected\": true") || got.contains("\"connected\":true"))
                return true;
        }
        QThread::msleep(100);
    }
    return false;
}

void Print(const char* name, const std::vector<double>& ms)
{
    // Needs at least one timing. Up to 100 runs the p99 is simply the slowest: 50 runs give index
    // 50 * 99 / 100 = 49, the last.
    const Stats stats = Summarise(ms);
    std::printf("%-28s mean %7.2f ms  median %7.2f ms  p99 %7.2f ms  (%zu runs)\n", name, Mean(ms), stats.median,
                stats.p99, ms.size());
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int runs = 50;
    // The last argument wins: "--smoke 20" makes 20 runs, "20 --smoke" makes 5. Text that is not a
    // number reads as 0 and is raised to 1.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            runs = 5;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    const QString bin = QCoreApplication::applicationDirPath();
    const QString ctl = QFileInfo(bin + QStringLiteral("/kalvenorctl")).absoluteFilePath();
    const QString daemon = QFileInfo(bin + QStringLiteral("/kalvenord")).absoluteFilePath();
    if (!QFileInfo(ctl).isExecutable() || !QFileInfo(daemon).isExecutable()) {
        std::fprintf(stderr, "bench_ctl_service: build kalvenorctl and kalvenord first\n");
        return 1;
    }
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + QStringLiteral("/config"));
    QDir().mkpath(dir.path() + QStringLiteral("/runtime"));
    // A runtime folder is expected to be open to its owner alone, mode 0700.
    QFile::setPermissions(dir.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString config = dir.path() + QStringLiteral("/kalvenord.conf");
    // Opening for writing creates the empty file that --config names; the temporary QFile closes
    // it at once.
    QFile(config).open(QIODevice::WriteOnly);
    const QString socketPath = dir.path() + QStringLiteral("/runtime/kalvenor/kalvenord.sock");
    const QProcessEnvironment env = Environment(dir);

    HeaterSim sim;
    if (!sim.Open()) {
        std::fprintf(stderr, "bench_ctl_service: no pseudo-terminal\n");
        return 1;
    }
    const QString port = QString::fromStdString(sim.SlavePath());

    QProcess service;
    service.setProcessEnvironment(env);
    service.start(daemon, {QStringLiteral("--port"), port, QStringLiteral("--socket"), socketPath, QStringLiteral("--state-dir"),
                           dir.path() + QStringLiteral("/state"), QStringLiteral("--config"), config});
    // Timing starts only once the heater is connected, so start-up does not leak into the first
    // runs.
    if (!service.waitForStarted(5000) || !Serving(socketPath)) {
        std::fprintf(stderr, "bench_ctl_service: kalvenord did not serve the simulator:\n%s",
                     service.readAllStandardError().constData());
        return 1;
    }
    // The port must be the one the service holds: kalvenorctl passes over a service on another
    // port and opens the port itself, which would make both series direct.
    const std::vector<double> served = Time(ctl, {QStringLiteral("--port"), port, QStringLiteral("status")}, env, runs);
    // SIGTERM makes kalvenord close the port, and the wait lets that happen before the direct runs
    // open it.
    service.terminate();
    service.waitForFinished(10000);
    const std::vector<double> direct
        = Time(ctl, {QStringLiteral("--direct"), QStringLiteral("--port"), port, QStringLiteral("status")}, env, runs);
    // Time has already reported the failure; going on would index and divide by an empty series.
    if (served.empty() || direct.empty())
        return 1;

    std::printf("kalvenorctl status, the whole process, %d runs each:\n", runs);
    Print("through kalvenord", served);
    Print("--direct (service stopped)", direct);
    // Below 1 the service is the faster way: means of 30 ms and 40 ms give 0.75.
    std::printf("ratio (through / direct): %.2f\n", Mean(served) / Mean(direct));
    return 0;
}
