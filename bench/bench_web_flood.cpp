// The heater's poll while kalvenord's clients flood it, with the simulator
// answering at the real line speed (9600 baud): the largest gap between two
// of the poll's readings while 16 clients ask for the settings back to back
// on the local socket, and while 16 clients post them to the web page's
// /api/command (8 connections at a time from 127.0.0.1, 8 from other
// addresses of this machine). The poll comes first: at most 2 s.
//
//   bench_web_flood [--smoke]
//
// Starts build/bin/kalvenord beside this program with --web on a free port
// of 127.0.0.1 (no password: this machine only).
#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/ProcessStats.h"
#include "bench/ServiceRun.h"
#include "protocol/Commands.h"
#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"
#include "support/HttpClient.h"
#include "support/SocketFlood.h"


int main(int argc, char* argv[])
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    QCoreApplication app(argc, argv);
    const int seconds = smoke ? 3 : 20;

    const QString service = ServiceBinary();
    if (service.isEmpty()) {
        std::fprintf(stderr, "bench_web_flood: %s/kalvenord is not built\n",
                     qPrintable(QCoreApplication::applicationDirPath()));
        return 1;
    }
    QTemporaryDir scratch;
    const QString emptyConf = scratch.path() + QStringLiteral("/kalvenord.conf");
    QFile(emptyConf).open(QIODevice::WriteOnly);

    HeaterSim sim;
    sim.SetModeTimings(600000, 600000, 600000);
    sim.SetByteTiming(true);
    if (!sim.Open())
        return 1;

    const int webPort = FreeLocalPort();
    const pid_t pid = LaunchService(service, scratch.path(), sim.SlavePath(), emptyConf,
                                    {QStringLiteral("--web"), QStringLiteral("127.0.0.1:%1").arg(webPort)});
    const QString socket = scratch.path() + QStringLiteral("/runtime/kalvenor/kalvenord.sock");

    int status = 0;
    const HttpClient client(webPort);
    QByteArray cookie, csrf;
    if (!WaitFor([&] { return OpenWebSession(client, cookie, csrf); }, 30000)) {
        std::fprintf(stderr, "bench_web_flood: the service did not come up\n");
        status = 1;
    }
    std::printf("kalvenord: the simulator at 9600-baud timing, %d s of each flood\n", seconds);

    if (status == 0) {
        const std::size_t from = sim.Received().size();
        const auto begin = std::chrono::steady_clock::now();
        int answered = 0;
        {
            SocketFlood flood(socket, 16);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            answered = flood.Answered();
        }
        const auto end = std::chrono::steady_clock::now();
        int polls = 0;
        const long long gap =
            LargestPollGapMs(sim.Received(), from, begin, end, ReadMode, ReadVoltage, ReadTemperature, &polls);
        std::printf("16 socket clients flooding: %d answers; %d polls, the largest gap without one %lld ms\n", answered,
                    polls, gap);
    }
    if (status == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::size_t from = sim.Received().size();
        const auto begin = std::chrono::steady_clock::now();
        int answered = 0, busy = 0, failed = 0;
        {
            WebFlood flood(webPort, cookie, csrf, 16, 8);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            answered = flood.Answered();
            busy = flood.Busy();
            failed = flood.Failed();
        }
        const auto end = std::chrono::steady_clock::now();
        int polls = 0;
        const long long gap =
            LargestPollGapMs(sim.Received(), from, begin, end, ReadMode, ReadVoltage, ReadTemperature, &polls);
        std::printf("16 web clients posting settings: %d answered, %d busy (503), %d other; %d polls, the largest gap "
                    "without one %lld ms\n",
                    answered, busy, failed, polls, gap);
        std::printf("memory: peak %.1f MiB\n", StatusKb(pid, "VmHWM") / 1024.0);
    }

    if (!StopService(pid, "bench_web_flood"))
        status = 1;
    return status;
}
