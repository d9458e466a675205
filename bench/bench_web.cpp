// kalvenord's web page with the simulator answering at the real line speed
// (9600 baud): the time from the heater's reply on the line to the state
// event that shows it arriving at a browser's event stream, and kalvenord's
// memory with 1 and with 10 event streams open.
//
//   bench_web [--smoke]
//
// Starts build/bin/kalvenord beside this program with --web on a free port
// of 127.0.0.1 (no password: this machine only).
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/BenchStats.h"
#include "bench/ProcessStats.h"
#include "bench/ServiceRun.h"
#include "protocol/Commands.h"
#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"
#include "support/HttpClient.h"

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

int main(int argc, char* argv[])
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    QCoreApplication app(argc, argv);
    const int toggles = smoke ? 4 : 40;

    const QString service = ServiceBinary();
    if (service.isEmpty()) {
        std::fprintf(stderr, "bench_web: %s/kalvenord is not built\n", qPrintable(QCoreApplication::applicationDirPath()));
        return 1;
    }
    QTemporaryDir scratch;
    // The glow plug is switched from the page: its actuator tests exposed.
    const QString confFile = scratch.path() + QStringLiteral("/kalvenord.conf");
    if (QFile conf(confFile); conf.open(QIODevice::WriteOnly))
        conf.write("[heater]\nexpose_actuator_tests=true\n");

    HeaterSim sim;
    sim.SetModeTimings(600000, 600000, 600000);
    sim.SetByteTiming(true);
    if (!sim.Open())
        return 1;

    const int webPort = FreeLocalPort();
    const pid_t pid = LaunchService(service, scratch.path(), sim.SlavePath(), confFile,
                                    {QStringLiteral("--web"), QStringLiteral("127.0.0.1:%1").arg(webPort)});

    int status = 0;
    const HttpClient client(webPort);
    QByteArray cookie, csrf;
    if (!WaitFor([&] { return OpenWebSession(client, cookie, csrf); }, 30000)) {
        std::fprintf(stderr, "bench_web: the service did not come up\n");
        status = 1;
    }
    std::printf("kalvenord: web page on 127.0.0.1:%d, the simulator at 9600-baud timing\n", webPort);

    std::vector<std::unique_ptr<EventStream>> streams;
    if (status == 0) {
        streams.push_back(std::make_unique<EventStream>());
        if (!streams.back()->Open(client, cookie) || !streams.back()->Next()) {
            std::fprintf(stderr, "bench_web: no event stream\n");
            status = 1;
        }
    }
    if (status == 0) {
        // The glow plug on and off through /api/command; the stream's event
        // with the new state is timed against the simulator's reply to the
        // command, as its frame log stamps it.
        std::vector<double> latencies, beyond, answers;
        EventStream& events = *streams.front();
        for (int i = 0; i < toggles && status == 0; ++i) {
            const bool on = i % 2 == 0;
            const std::uint8_t code = on ? PlugOn : PlugOff;
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + (i * 137) % 900));
            const std::size_t before = sim.Received().size();
            const Clock::time_point asked = Clock::now();
            std::thread command([&] {
                const HttpClient poster(webPort);
                poster.Ask("POST", "/api/command",
                           on ? R"({"request":"on","actuator":"plug"})" : R"({"request":"off","actuator":"plug"})",
                           {{"Cookie", cookie}, {"X-CSRF-Token", csrf}, {"Content-Type", "application/json"}});
            });
            std::optional<Clock::time_point> arrived;
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
            while (!arrived && Clock::now() < deadline) {
                const std::optional<EventStream::Event> event = events.Next(100);
                if (event && event->name == "state"
                    && QJsonDocument::fromJson(event->data).object().value(QStringLiteral("plug")).toString()
                        == (on ? "on" : "off"))
                    arrived = Clock::now();
            }
            command.join();
            // The reply: the simulator's first frame written after the
            // command's frame came.
            std::optional<Clock::time_point> received, replied;
            std::size_t replyBytes = 0;
            const std::vector<ReceivedCommand> all = sim.Received();
            for (std::size_t k = before; k < all.size() && !received; ++k)
                if (all[k].code == code)
                    received = all[k].time;
            if (received)
                for (const SimFrame& frame : sim.Log())
                    if (!frame.fromPanel && frame.time >= *received) {
                        replied = frame.time;
                        replyBytes = frame.bytes.size();
                        break;
                    }
            if (!arrived || !replied) {
                std::fprintf(stderr, "bench_web: toggle %d: no %s\n", i, arrived ? "reply" : "event");
                status = 1;
                break;
            }
            latencies.push_back(Ms(*arrived - *replied));
            // 10 bits a byte at 9600 baud.
            beyond.push_back(latencies.back() - double(replyBytes) * 10.0 / 9.6);
            answers.push_back(Ms(*arrived - asked));
        }
        if (!latencies.empty()) {
            const Stats s = Summarise(latencies);
            const Stats a = Summarise(answers);
            std::printf("heater's reply on the line -> state event at the client: median %.1f ms, p90 %.1f ms, max %.1f ms"
                        " over %zu commands (the reply's own bytes at 9600 baud included)\n",
                        s.median, s.p90, s.max, latencies.size());
            const Stats b = Summarise(beyond);
            std::printf("  beyond the reply's own bytes: median %.1f ms, p90 %.1f ms, max %.1f ms\n", b.median, b.p90, b.max);
            std::printf("POST /api/command -> state event at the client: median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                        a.median, a.p90, a.max);
        }
    }
    if (status == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long one = StatusKb(pid, "VmRSS");
        // From other addresses of this machine: one address may open 8.
        for (int i = 1; i < 10; ++i) {
            HttpClient other(webPort);
            other.From(QStringLiteral("127.0.0.%1").arg(2 + i));
            streams.push_back(std::make_unique<EventStream>());
            if (!streams.back()->Open(other, cookie) || !streams.back()->Next()) {
                std::fprintf(stderr, "bench_web: event stream %d did not open\n", i + 1);
                status = 1;
                break;
            }
        }
        // A change goes to every stream.
        sim.SetTemperature(42);
        for (auto& stream : streams)
            WaitFor([&] {
                const std::optional<EventStream::Event> e = stream->Next(100);
                return e && QJsonDocument::fromJson(e->data).object().value(QStringLiteral("temperature")).toInt() == 42;
            }, 5000, std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long ten = StatusKb(pid, "VmRSS");
        if (status == 0)
        std::printf("memory: RSS %.1f MiB with 1 event stream, %.1f MiB with 10 (%.0f KiB a stream); peak %.1f MiB\n",
                    one / 1024.0, ten / 1024.0, (ten - one) / 9.0, StatusKb(pid, "VmHWM") / 1024.0);
    }
    streams.clear();

    if (!StopService(pid, "bench_web"))
        status = 1;
    return status;
}
