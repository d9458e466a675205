// The readings' history (service/History) over 30 days, on a made-up clock:
// a reading every second as kalvenord's timer and poll give it (a heater
// that runs an hour every six, its temperature and voltage moving while
// it does, and ten minutes a day not connected), stored by the history's
// own rule (a row on a change, and at least every 10 s). Prints the rows
// and the file's size, the rate of readings and of stored rows, the time
// of Range over the last hour, day, week and 30 days (median of several
// runs) and of the hourly prune.
//
//   bench_history [--days N] [--runs N] [--dir DIR] [--smoke]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchStats.h"
#include "service/History.h"

namespace {

constexpr qint64 Second = 1000;
constexpr qint64 Minute = 60 * Second;
constexpr qint64 Hour = 60 * Minute;
constexpr qint64 Day = 24 * Hour;

// The heater's reading at second s of the run.
class Heater {
public:
    HistoryPoint At(qint64 start, qint64 s)
    {
        HistoryPoint point;
        point.t = start + s * Second;
        // Ten minutes a day the heater does not answer.
        if (s % 86400 >= 3 * 3600 && s % 86400 < 3 * 3600 + 600)
            return point;
        // An hour's run every six hours: kindling a minute, burning, blowing
        // out two minutes.
        const qint64 inCycle = s % (6 * 3600);
        int mode = 0;
        if (inCycle < 60)
            mode = 1;
        else if (inCycle < 58 * 60)
            mode = inCycle < 10 * 60 ? 2 : 3;
        else if (inCycle < 60 * 60)
            mode = 4;
        // Up a degree every two minutes while it burns, down one every five
        // minutes after.
        if (s % 120 == 0 && mode >= 2 && temperature_ < 60)
            ++temperature_;
        else if (s % 300 == 0 && mode == 0 && temperature_ > 8)
            --temperature_;
        // The battery: lower while it runs, a hundredth up and down now and then.
        const int hundredths = (mode == 0 ? 1262 : 1231) + ((s / 37) % 3 == 0 ? 1 : 0);
        point.temperature = temperature_;
        point.voltage = hundredths / 100.0;
        point.mode = mode;
        return point;
    }

private:
    int temperature_ = 12;
};

double Ms(qint64 ns)
{
    return double(ns) / 1e6;
}

// This thread's processor time, in ms: the figure a loaded machine
// disturbs least.
double CpuMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

qint64 FileSize(const QString& path)
{
    return QFileInfo(path).size();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // --smoke: a day, which must give its rows and thin them.
    const bool smoke = args.contains(QStringLiteral("--smoke"));
    const int days = smoke ? 1 : int(Option(args, QStringLiteral("--days"), 30));
    const int runs = std::max(1, int(Option(args, QStringLiteral("--runs"), smoke ? 3 : 9)));
    QTemporaryDir temporary;
    const qsizetype dirAt = args.indexOf(QStringLiteral("--dir"));
    const QString dir = dirAt >= 0 && dirAt + 1 < args.size() ? args[dirAt + 1] : temporary.path();
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(History::FileName);
    if (dirAt >= 0)
        QFile::remove(path);

    auto history = std::make_unique<History>();
    QString why;
    if (!history->Open(dir, why)) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(why));
        return 1;
    }
    std::printf("history: %s, %d days, a reading a second\n", qPrintable(path), days);

    // Filling: every reading goes through Record, as in kalvenord.
    const qint64 start = 1767225600000; // 2026-01-01T00:00:00Z
    const qint64 seconds = qint64(days) * 86400;
    Heater heater;
    QElapsedTimer clock;
    clock.start();
    for (qint64 s = 0; s < seconds; ++s)
        history->Record(heater.At(start, s));
    const qint64 fillNs = clock.nsecsElapsed();
    const qint64 end = start + (seconds - 1) * Second;
    const std::size_t rows = history->Range(start, end, std::numeric_limits<int>::max()).size();
    std::printf("filled: %zu rows from %lld readings in %.0f ms: %.0f rows/s stored, %.0f readings/s\n", rows,
                static_cast<long long>(seconds), Ms(fillNs), double(rows) / (double(fillNs) / 1e9),
                double(seconds) / (double(fillNs) / 1e9));
    std::printf("file while open: %.2f MB (+ write-ahead log %.2f MB)\n", double(FileSize(path)) / 1e6,
                double(FileSize(path + QStringLiteral("-wal"))) / 1e6);
    // Closed, the log is checkpointed into the file.
    history = std::make_unique<History>();
    const qint64 closedSize = FileSize(path);
    clock.restart();
    if (!history->Open(dir, why)) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(why));
        return 1;
    }
    std::printf("file closed: %.2f MB (%.0f bytes a row); opening it (quick_check): %.1f ms\n", double(closedSize) / 1e6,
                double(closedSize) / double(std::max<std::size_t>(rows, 1)), Ms(clock.nsecsElapsed()));

    // Range over the last hour, day, week and the whole history.
    struct Span {
        const char* name;
        qint64 ms;
    };
    bool ok = rows >= std::size_t(seconds / 10);
    std::printf("\n%-8s %8s %7s %10s %10s %10s\n", "range", "rows", "points", "median ms", "max ms", "cpu ms");
    for (const Span span : {Span{"hour", Hour}, Span{"day", Day}, Span{"week", 7 * Day}, Span{"30 days", 30 * Day}}) {
        if (span.ms > qint64(days) * Day && span.ms != Hour)
            continue;
        const qint64 from = end - span.ms + 1;
        std::vector<double> times;
        std::vector<double> cpu;
        std::size_t points = 0;
        for (int run = 0; run < runs; ++run) {
            const double cpuBefore = CpuMs();
            clock.restart();
            points = history->Range(from, end).size();
            times.push_back(Ms(clock.nsecsElapsed()));
            cpu.push_back(CpuMs() - cpuBefore);
        }
        const std::size_t inRange = history->Range(from, end, std::numeric_limits<int>::max()).size();
        std::printf("%-8s %8zu %7zu %10.2f %10.2f %10.2f\n", span.name, inRange, points, Summarise(times).median,
                    *std::max_element(times.begin(), times.end()), Summarise(cpu).median);
        ok = ok && points > 0 && points <= std::size_t(History::MaxPoints);
    }

    // The hourly prune, as it runs once the history is full: an hour more
    // of readings, then what has fallen out of the 30 days goes.
    std::vector<double> prunes;
    int pruned = 0;
    qint64 s = seconds;
    for (int run = 0; run < runs; ++run) {
        for (const qint64 until = s + 3600; s < until; ++s)
            history->Record(heater.At(start, s));
        const qint64 now = start + s * Second;
        // Kept for 30 days: here the history is days long, so the prune
        // cuts the same hour off its start as a full one would.
        const qint64 before = now - std::min(History::KeepMs, qint64(days) * Day);
        clock.restart();
        const int n = history->Prune(before);
        prunes.push_back(Ms(clock.nsecsElapsed()));
        pruned += std::max(n, 0);
        ok = ok && n > 0;
    }
    std::printf("\nhourly prune: median %.2f ms, max %.2f ms (%d rows deleted in %d prunes)\n",
                Summarise(prunes).median, *std::max_element(prunes.begin(), prunes.end()), pruned, runs);
    if (!ok)
        std::printf("FAILED: too few rows, no points, too many points or nothing pruned\n");
    return ok ? 0 : 1;
}
