// What kalvenord writes to its card: the bytes the service makes the disk
// write (write_bytes of /proc/<pid>/io), over a stretch of time scaled to a
// day, with the history's rows and transactions an hour, in two states:
//
//   idle     the heater stopped and answering, its readings steady;
//   running  the heater burning, its voltage changing every second.
//
// Targets: idle at most 5 MB a day, running at most 25 MB a day, measured
// over at least 10 minutes (the history is written every 10 minutes, the
// accounting every 15 minutes stopped and every 45 s running).
//
//   bench_service_card [--smoke] [--minutes N] [--dir FOLDER]
//
// --minutes: each stretch (10 by default; --smoke: 10 s, which shows that
// it runs, not what a day writes). --dir: where the state folder is made,
// on the disk to be measured (/var/tmp by default: a tmpfs writes nothing
// to a disk). The service's log goes to /dev/shm, so that it is not
// counted.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/BenchOptions.h"
#include "bench/ProcessStats.h"
#include "bench/ServiceRun.h"
#include "sim/HeaterSim.h"

namespace {
using Clock = std::chrono::steady_clock;

// write_bytes of /proc/<pid>/io; -1 when it cannot be read.
long long WriteBytes(pid_t pid)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("write_bytes:"))
            return line.mid(12).trimmed().toLongLong();
    return -1;
}

// The history's transactions in the service's log and the rows they wrote.
struct Written {
    long long rows = 0;
    long long commits = 0;
};

Written HistoryWritten(const QString& logPath)
{
    Written written;
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return written;
    static const QRegularExpression line(QStringLiteral("history: (\\d+) rows written in one transaction"));
    for (auto match = line.globalMatch(QString::fromUtf8(log.readAll())); match.hasNext();) {
        written.rows += match.next().captured(1).toLongLong();
        ++written.commits;
    }
    return written;
}

bool Report(const char* name, pid_t pid, const QString& logPath, double seconds, double targetMb,
            const std::function<void()>& each)
{
    const long long bytes0 = WriteBytes(pid);
    const Written written0 = HistoryWritten(logPath);
    const Clock::time_point t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        each();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long long bytes = WriteBytes(pid) - bytes0;
    const Written written1 = HistoryWritten(logPath);
    if (bytes0 < 0) {
        std::fprintf(stderr, "bench_service_card: cannot read /proc/%d/io\n", int(pid));
        return false;
    }
    const double perDay = double(bytes) * 86400.0 / wall;
    const double perHour = 3600.0 / wall;
    std::printf("%-8s %lld bytes in %.0f s: %.2f MB a day (target %.0f MB%s); history %.0f rows and %.0f commits an "
                "hour\n",
                name, bytes, wall, perDay / 1e6, targetMb, perDay / 1e6 <= targetMb ? "" : ", OVER",
                double(written1.rows - written0.rows) * perHour, double(written1.commits - written0.commits) * perHour);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool smoke = args.contains(QStringLiteral("--smoke"));
    const double seconds = smoke ? 10 : Option(args, QStringLiteral("--minutes"), 10) * 60;
    const qsizetype dirAt = args.indexOf(QStringLiteral("--dir"));
    const QString base = dirAt >= 0 && dirAt + 1 < args.size() ? args[dirAt + 1] : QStringLiteral("/var/tmp");

    const QString service = ServiceBinary();
    if (service.isEmpty()) {
        std::fprintf(stderr, "bench_service_card: kalvenord is not built\n");
        return 1;
    }
    QTemporaryDir scratch(base + QStringLiteral("/bench_service_card-XXXXXX"));
    QTemporaryDir logs(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/bench_service_card-XXXXXX")
                                                  : QDir::tempPath() + QStringLiteral("/bench_service_card-XXXXXX"));
    if (!scratch.isValid() || !logs.isValid()) {
        std::fprintf(stderr, "bench_service_card: cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    const QString conf = scratch.path() + QStringLiteral("/kalvenord.conf");
    QFile(conf).open(QIODevice::WriteOnly);
    const QString logPath = logs.path() + QStringLiteral("/kalvenord.log");

    HeaterSim sim;
    sim.SetTemperature(18);
    sim.SetVoltage(140); // 12.5 V: the battery guard allows a start
    sim.SetTimeScale(20); // to BURNING within seconds
    if (!sim.Open())
        return 1;
    const pid_t pid = LaunchService(service, scratch.path(), sim.SlavePath(), conf, {QStringLiteral("--verbose")}, logPath);
    const QByteArray socket = ServiceSocketPath(scratch.path());
    int probe = -1;
    const auto ask = [&](const QByteArray& request) {
        if (probe < 0)
            probe = ConnectService(socket);
        if (probe < 0)
            return QByteArray();
        const QByteArray answer = Ask(probe, request);
        if (answer.isEmpty()) {
            ::close(probe);
            probe = -1;
        }
        return answer;
    };
    int status = 0;
    if (!WaitFor([&] {
            const QByteArray answer = ask(QByteArrayLiteral(R"({"request":"state"})"));
            return answer.contains("\"connected\":true") && answer.contains("\"run-time\":")
                && !answer.contains("\"run-time\":null");
        }, 30000)) {
        std::fprintf(stderr, "bench_service_card: the service did not come up\n");
        status = 1;
    }
    std::printf("kalvenord's writes to %s, scaled to a day%s\n", qPrintable(base),
                smoke ? " (a smoke run: too short to stand for a day)" : "");
    // What the start writes (the first rows, the files) is not counted.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (status == 0 && !Report("idle", pid, logPath, seconds, 5, [] {}))
        status = 1;
    if (status == 0) {
        ask(QByteArrayLiteral(R"({"request":"start"})"));
        if (!WaitFor([&] { return sim.Mode() == 2 || sim.Mode() == 3; }, 60000)) {
            std::fprintf(stderr, "bench_service_card: the heater did not reach BURNING\n");
            status = 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int tick = 0;
    if (status == 0 && !Report("running", pid, logPath, seconds, 25, [&] { sim.SetVoltage(std::uint8_t(140 + (++tick % 2))); }))
        status = 1;
    if (probe >= 0)
        ::close(probe);
    if (!StopService(pid, "bench_service_card"))
        status = 1;
    return status;
}
