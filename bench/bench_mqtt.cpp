// kalvenord under a real broker and the simulator answering at the real
// line speed (9600 baud): the time from publishing a set command to its
// frame on the line while the service is otherwise idle (polling once a
// second), the CPU the service uses while passing messages on, and its memory.
//
//   bench_mqtt [--smoke]
//
// Starts Debian's mosquitto on a free port of 127.0.0.1 (a configuration
// of its own in a temporary folder) and build/bin/kalvenord beside this
// program.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/Settings.h"
#include "bench/BenchStats.h"
#include "bench/ProcessStats.h"
#include "bench/ServiceRun.h"
#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

int main(int argc, char* argv[])
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    QCoreApplication app(argc, argv);
    const int commands = smoke ? 5 : 60;
    const int cpuSeconds = smoke ? 3 : 60;

    const QString service = ServiceBinary();
    if (service.isEmpty()) {
        std::fprintf(stderr, "bench_mqtt: %s/kalvenord is not built\n", qPrintable(QCoreApplication::applicationDirPath()));
        return 1;
    }
    QTemporaryDir scratch;
    const QString emptyConf = scratch.path() + QStringLiteral("/kalvenord.conf");
    QFile(emptyConf).open(QIODevice::WriteOnly);

    MosquittoBroker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "bench_mqtt: mosquitto did not start (apt install mosquitto)\n");
        return 1;
    }
    HeaterSim sim;
    sim.SetModeTimings(600000, 600000, 600000);
    sim.SetByteTiming(true);
    if (!sim.Open())
        return 1;

    // The one setting the benchmark writes.
    const SettingInfo& setting = SettingTable[SettingCount - 1];

    const pid_t pid = LaunchService(service, scratch.path(), sim.SlavePath(), emptyConf,
                                    {QStringLiteral("--broker"), QStringLiteral("127.0.0.1:%1").arg(broker.Port())});

    MqttProbe probe(broker.Port());
    const QString prefix = QStringLiteral("kalvenor/heater");
    int status = 0;
    if (!probe.Connect() || !probe.Subscribe(prefix + QStringLiteral("/state"))
        || !WaitFor([&] {
               const auto s = probe.Last(prefix + QStringLiteral("/state"));
               return s && JsonOf(s->payload).value(QStringLiteral("connected")).toBool()
                   && JsonOf(s->payload).value(QStringLiteral("run-time")).isDouble();
           }, 30000, std::chrono::milliseconds(1))) {
        std::fprintf(stderr, "bench_mqtt: the service did not come up\n");
        status = 1;
    }

    std::printf("kalvenord: mosquitto on 127.0.0.1:%d, the simulator at 9600-baud timing\n", broker.Port());
    if (status == 0) {
        // Commands at random points of the poll cycle, each after the
        // previous one's read-back has ended.
        std::mt19937 random(42);
        std::uniform_int_distribution<int> pause(1200, 2200);
        std::vector<double> latencies;
        for (int i = 0; i < commands && status == 0; ++i) {
            const auto value = static_cast<std::uint8_t>(setting.min + 1 + (i % (setting.max - setting.min - 1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            const std::size_t before = sim.Received().size();
            const Clock::time_point sent = Clock::now();
            probe.Publish(prefix + QStringLiteral("/set/") + QString::fromUtf8(setting.name.data(), qsizetype(setting.name.size())),
                          QByteArray::number(value));
            // The simulator's log stamps each frame as it arrives.
            std::optional<Clock::time_point> arrived;
            WaitFor([&] {
                const std::vector<ReceivedCommand> received = sim.Received();
                for (std::size_t k = before; k < received.size(); ++k)
                    if (received[k].code == setting.setCode && received[k].parameter == value)
                        arrived = received[k].time;
                return arrived.has_value();
            }, 5000, std::chrono::milliseconds(1));
            if (!arrived) {
                std::fprintf(stderr, "bench_mqtt: the set frame never came\n");
                status = 1;
                break;
            }
            latencies.push_back(Ms(*arrived - sent));
        }
        if (!latencies.empty()) {
            const Stats s = Summarise(latencies);
            std::printf("set published -> frame on the line: median %.1f ms, p90 %.1f ms, max %.1f ms over %zu commands"
                        " (goal: 20 ms plus one transaction in flight)\n",
                        s.median, s.p90, s.max, latencies.size());
        }

        // Bridging with nothing asked: the poll once a second, the state
        // on changes and every 60 s.
        const double cpu0 = CpuSeconds(pid);
        const Clock::time_point t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(cpuSeconds));
        const double cpu = CpuSeconds(pid) - cpu0;
        const double wall = Ms(Clock::now() - t0) / 1000.0;
        std::printf("CPU while bridging, the heater answering: %.3f %% of a core over %.0f s (goal: 0.5 %%)\n",
                    100.0 * cpu / wall, wall);
        std::printf("memory: RSS %.1f MiB, peak %.1f MiB\n", StatusKb(pid, "VmRSS") / 1024.0,
                    StatusKb(pid, "VmHWM") / 1024.0);
    }

    if (!StopService(pid, "bench_mqtt"))
        status = 1;
    return status;
}
