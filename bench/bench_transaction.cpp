// Round-trip time and CPU use of the transaction engine, against the floor
// of a bare pseudo-terminal round trip.
//
//   bench_transaction [--smoke]
//
// Prints: the floor (6 bytes out, a peer thread answers 6 bytes, read back),
// SendCommand against an immediately answering simulator and its ratio to
// the floor, and the process's CPU share while SendCommand retries against a
// silent simulator.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/BenchStats.h"
#include "heater/HeaterSession.h"
#include "panel/Panel.h"
#include "protocol/Commands.h"
#include "sim/HeaterSim.h"
#include "ui/Toolkit.h"
#include "ui/MainWindow.h"

namespace {
using Clock = std::chrono::steady_clock;

// Gathers count bytes however the terminal splits them: if 4 of 6 arrive first, the next read asks
// for 2 and stores them at buffer + 4. The 1000 ms limit applies to each wait, not to the whole
// frame. A timeout, an error or an end of file gives false, and the buffer may then be partly
// filled.
bool ReadExactly(int fd, std::uint8_t* buffer, std::size_t count)
{
    std::size_t got = 0;
    while (got < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// 6 bytes over a raw pty pair and 6 back from a peer thread.
Stats MeasureFloor(int trips)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios tio{};
    // Raw mode keeps the line discipline out of the way: in canonical mode a read would wait for a
    // newline, and echo would send bytes back to their writer.
    for (int fd : {master, slave}) {
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    // The peer plays the heater on the master side, answering with the command byte it received,
    // frame[1].
    std::thread peer([&] {
        std::uint8_t frame[6];
        for (int i = 0; i < trips; ++i) {
            if (!ReadExactly(master, frame, 6))
                return;
            const auto reply = EncodeReply(frame[1], 0);
            [[maybe_unused]] auto w = ::write(master, reply.data(), reply.size());
        }
    });
    std::vector<double> us;
    const auto frame = EncodeCommand(ReadMode, 0);
    std::uint8_t reply[6];
    for (int i = 0; i < trips; ++i) {
        const auto t0 = Clock::now();
        [[maybe_unused]] auto w = ::write(slave, frame.data(), frame.size());
        // A lost reply ends the run with fewer samples. The peer then gives up when its own wait
        // of 1000 ms runs out, so the join below still returns.
        if (!ReadExactly(slave, reply, 6))
            break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Joined before the descriptors are closed, because the peer uses master and captures locals
    // by reference.
    peer.join();
    ::close(slave);
    ::close(master);
    return Summarise(us);
}

// User plus system time of all threads in the process, in seconds: 1 s 250000 us user and 0 s
// 500000 us system give 1.75.
double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
} // namespace

int main(int argc, char* argv[])
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    // Must precede the QApplication, which picks its platform plugin when constructed; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int trips = smoke ? 100 : 2000;
    const double silentSeconds = smoke ? 1.0 : 6.0;

    const Stats floor = MeasureFloor(trips);
    std::printf("floor: bare pty round trip over %d trips: median %.1f us, p99 %.1f us\n", trips, floor.median,
                floor.p99);

    HeaterSim sim;
    if (!sim.Open()) {
        std::fprintf(stderr, "cannot open a pseudo-terminal\n");
        return 1;
    }
    TForm1 form; // with its heater session
    if (!form.Session().Open(sim.SlavePath())) {
        std::fprintf(stderr, "cannot open the simulator's port\n");
        return 1;
    }
    Connected = true;

    std::vector<double> us;
    for (int i = 0; i < trips; ++i) {
        const auto t0 = Clock::now();
        if (!SendCommand(ReadMode, 0)) {
            std::fprintf(stderr, "transaction %d failed\n", i);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const Stats tx = Summarise(us);
    // Medians, so that a few slow trips hardly move the ratio: 150 us against a floor of 100 us
    // gives 1.50, just within the goal.
    const double ratio = tx.median / floor.median;
    std::printf("SendCommand round trip over %d transactions: median %.1f us, p99 %.1f us; "
                "median ratio to the floor %.2f (goal <= 1.5)\n",
                trips, tx.median, tx.p99, ratio);

    sim.SetSilent(true);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    int failed = 0;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < silentSeconds) {
        // Set before each call, so that each attempt starts alike whatever the last failure left
        // behind.
        Connected = true;
        failed += SendCommand(ReadMode, 0) ? 0 : 1;
    }
    // The loop checks the time only between calls, so the last one can overrun silentSeconds; the
    // share is taken over the time that really passed. 0.03 s of CPU in 6 s is 0.5 %.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double share = 100.0 * (CpuSeconds() - cpu0) / wall;
    std::printf("CPU while retrying against a silent heater for %.1f s (%d failed transactions): "
                "%.2f %% of one core (goal <= 1 %%)\n",
                wall, failed, share);
    form.Session().Close();
    // The goals are only printed: missing one does not change the exit status.
    return 0;
}
