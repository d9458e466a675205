// Round-trip time and CPU use of the transaction engine on Windows, through
// a COM port to a heater-sim (tests/windows/run maps them; under wine).
//
//   bench_transaction.exe [--smoke]      ports from KALVENOR_TEST_PORT and
//                                        KALVENOR_TEST_SILENT_PORT
//
// Prints: the floor (a frame written by the link and its reply seen in the
// reply slot, no transaction), SendCommand against the answering simulator
// and its ratio to the floor, and the process's CPU share while SendCommand
// retries against the silent one, beside its share with the port open
// and nothing asked.
#include <QCoreApplication>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchStats.h"
#include "heater/HeaterSession.h"
#include "heater/MemoryView.h"
#include "panel/Panel.h"
#include "protocol/Commands.h"

namespace {
using Clock = std::chrono::steady_clock;

double CpuSeconds()
{
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto seconds = [](const FILETIME& t) {
        return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

std::string Port(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}
} // namespace

int main(int argc, char* argv[])
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    QCoreApplication app(argc, argv);
    const int trips = smoke ? 100 : 1000;
    const double silentSeconds = smoke ? 1.0 : 6.0;

    MemoryView view;
    HeaterSession session(view);

    const std::string port = Port("KALVENOR_TEST_PORT", "COM5");
    if (!session.Open(port)) {
        std::fprintf(stderr, "cannot open %s\n", port.c_str());
        return 1;
    }
    std::vector<double> us;
    for (int i = 0; i < trips; ++i) {
        ReplyReady.store(false);
        TxFrame = EncodeCommand(ReadMode, 0);
        const auto t0 = Clock::now();
        SendFrame();
        while (!ReplyReady.load(std::memory_order_acquire)) {
            if (Clock::now() - t0 > std::chrono::seconds(2)) {
                std::fprintf(stderr, "no reply on %s\n", port.c_str());
                return 1;
            }
            std::this_thread::yield();
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const Stats floor = Summarise(us);
    std::printf("floor: link round trip on %s over %d trips: median %.1f us, p99 %.1f us\n", port.c_str(), trips,
                floor.median, floor.p99);

    Connected = true;
    us.clear();
    for (int i = 0; i < trips; ++i) {
        const auto t0 = Clock::now();
        if (!SendCommand(ReadMode, 0)) {
            std::fprintf(stderr, "transaction %d failed\n", i);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const Stats tx = Summarise(us);
    std::printf("SendCommand round trip over %d transactions: median %.1f us, p99 %.1f us; "
                "median ratio to the floor %.2f\n",
                trips, tx.median, tx.p99, tx.median / floor.median);
    session.Close();

    const std::string silent = Port("KALVENOR_TEST_SILENT_PORT", "COM6");
    if (!session.Open(silent)) {
        std::fprintf(stderr, "cannot open %s\n", silent.c_str());
        return 1;
    }
    // The baseline: the port open, its reader waiting, nothing asked. Under
    // wine this is wine's own cost of a pending overlapped read; what the
    // transactions add is the difference.
    const double idle0 = CpuSeconds();
    const auto i0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - i0).count() < silentSeconds) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double idleWall = std::chrono::duration<double>(Clock::now() - i0).count();
    const double idle = 100.0 * (CpuSeconds() - idle0) / idleWall;
    std::printf("CPU with the silent port open and nothing asked, for %.1f s: %.2f %% of one core\n", idleWall, idle);

    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    int failed = 0;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < silentSeconds) {
        Connected = true;
        failed += SendCommand(ReadMode, 0) ? 0 : 1;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double busy = 100.0 * (CpuSeconds() - cpu0) / wall;
    std::printf("CPU while retrying against a silent heater for %.1f s (%d failed transactions): "
                "%.2f %% of one core (%.2f %% with the port open and nothing asked)\n",
                wall, failed, busy, idle);
    session.Close();
    return 0;
}
