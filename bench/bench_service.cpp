// kalvenord serving its local socket, the simulator answering at the real
// line speed (9600 baud): the CPU the service uses (% of one core, from
// /proc) and its memory, with 0, 1 and 10 clients watching. The heater's
// temperature changes every 2 s, so that watchers get state events. No
// broker: no MQTT.
//
//   bench_service [--smoke]
//
// Starts build/bin/kalvenord beside this program, its socket and state in a
// temporary folder.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/ProcessStats.h"
#include "bench/ServiceRun.h"
#include "sim/HeaterSim.h"

namespace {
using Clock = std::chrono::steady_clock;

// Watchers reading everything they are sent, on a thread of their own.
class Watchers {
public:
    // Each client connects and waits for its answer in turn, before the reading thread starts. One
    // that fails to connect or is not acknowledged is dropped and clears ok_, while the others are
    // still set up, so the caller has to check Ok() before measuring.
    Watchers(const QByteArray& path, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ConnectService(path);
            if (fd < 0 || !Ask(fd, QByteArrayLiteral(R"({"request":"watch"})")).contains("\"watching\": true")) {
                ok_ = false;
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
        // Started last: from here on fds_ is no longer changed, so the thread can read it without
        // a lock.
        thread_ = std::thread([this] { Read(); });
    }
    ~Watchers()
    {
        // The order matters: the thread must have ended before its descriptors are closed, or it
        // would go on polling numbers that may by then belong to something else.
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
    }
    bool Ok() const { return ok_; }
    long Lines() const { return lines_; }

private:
    void Read()
    {
        std::vector<pollfd> polls;
        for (int fd : fds_)
            polls.push_back({fd, POLLIN, 0});
        char chunk[65536];
        while (!stop_) {
            // The run with 0 watchers has nothing to poll; the thread then just looks at stop_
            // every 50 ms.
            if (polls.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // The 50 ms limit bounds how long the destructor waits in join() when no events
            // arrive.
            if (::poll(polls.data(), polls.size(), 50) <= 0)
                continue;
            for (pollfd& p : polls)
                if (p.revents & POLLIN) {
                    const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
                    // Newlines are counted rather than reads, so an event split over two reads
                    // counts once and two events in one read count twice. A failed read returns -1
                    // and adds nothing.
                    for (ssize_t i = 0; i < n; ++i)
                        lines_ += chunk[i] == '\n';
                }
        }
    }

    std::vector<int> fds_;
    std::thread thread_;
    // Both atomics are shared between the threads: the destructor sets stop_, and main reads
    // lines_ while the thread is still counting.
    std::atomic<bool> stop_{false};
    std::atomic<long> lines_{0};
    bool ok_ = true;
};

} // namespace

int main(int argc, char* argv[])
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    QCoreApplication app(argc, argv);
    const int seconds = smoke ? 3 : 20;

    const QString service = ServiceBinary();
    if (service.isEmpty()) {
        std::fprintf(stderr, "bench_service: kalvenord is not built\n");
        return 1;
    }
    QTemporaryDir scratch;
    const QString emptyConf = scratch.path() + QStringLiteral("/kalvenord.conf");
    QFile(emptyConf).open(QIODevice::WriteOnly);
    const QByteArray socket = ServiceSocketPath(scratch.path());

    HeaterSim sim;
    // Ten minutes for each phase, longer than the whole benchmark takes.
    sim.SetModeTimings(600000, 600000, 600000);
    sim.SetByteTiming(true);
    if (!sim.Open())
        return 1;
    const pid_t pid = LaunchService(service, scratch.path(), sim.SlavePath(), emptyConf);

    // Once the service is running, failures are noted here instead of returning, so that the end
    // of main is still reached and the service stopped.
    int status = 0;
    int probe = -1;
    // The socket may not exist at first, so connecting is retried. A connection that gives an
    // empty answer is closed and replaced on the next try. Waiting for a run-time that is present
    // and not null keeps the service's start out of the measurements.
    if (!WaitFor([&] {
            if (probe < 0)
                probe = ConnectService(socket);
            if (probe < 0)
                return false;
            const QByteArray answer = Ask(probe, QByteArrayLiteral(R"({"request":"state"})"));
            if (answer.isEmpty()) {
                ::close(probe);
                probe = -1;
            }
            return answer.contains("\"connected\":true") && answer.contains("\"run-time\":")
                && !answer.contains("\"run-time\":null");
        }, 30000)) {
        std::fprintf(stderr, "bench_service: the service did not come up\n");
        status = 1;
    }

    std::printf("kalvenord on its socket, the simulator at 9600-baud timing, polled once a second; "
                "the temperature changes every 2 s\n");
    for (const int count : {0, 1, 10}) {
        if (status != 0)
            break;
        // Lives for one pass only, so the clients of one count are gone before the next: the last
        // pass has 10 watchers, not 11.
        Watchers watchers(socket, count);
        if (!watchers.Ok()) {
            std::fprintf(stderr, "bench_service: a watcher was not answered\n");
            status = 1;
            break;
        }
        // Taken after the watchers are connected and acknowledged, so their setup is not counted.
        const double cpu0 = CpuSeconds(pid);
        const Clock::time_point t0 = Clock::now();
        for (int s = 0; s < seconds; ++s) {
            // A new value on even seconds: 20 at s = 0, 21 at s = 2, up to 29 at s = 18.
            // Consecutive values differ, so each step is a real change.
            if (s % 2 == 0)
                sim.SetTemperature(static_cast<std::uint8_t>(20 + (s / 2) % 10));
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const double cpu = CpuSeconds(pid) - cpu0;
        // The measured time is the divisor, since the sleeps overrun a little: 0.02 s of CPU over
        // 20 s gives 0.1 %.
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // VmHWM is the peak since the service started, so a later line's peak includes the earlier
        // passes.
        std::printf("%2d watching: CPU %.3f %% of a core over %.0f s, RSS %.1f MiB (peak %.1f MiB), %ld lines to the "
                    "watchers\n",
                    count, 100.0 * cpu / wall, wall, StatusKb(pid, "VmRSS") / 1024.0, StatusKb(pid, "VmHWM") / 1024.0,
                    watchers.Lines());
        // Still answering.
        if (Ask(probe, QByteArrayLiteral(R"({"request":"service"})")).isEmpty()) {
            std::fprintf(stderr, "bench_service: the service stopped answering\n");
            status = 1;
        }
    }
    if (probe >= 0)
        ::close(probe);

    if (!StopService(pid, "bench_service"))
        status = 1;
    return status;
}
