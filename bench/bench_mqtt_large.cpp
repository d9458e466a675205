// kalvenord's memory when one MQTT message of 200 MB comes on a command
// topic, through Debian's mosquitto on a free port of 127.0.0.1: its
// resident memory before and after, and its peak (VmHWM). The service asks
// the broker for packets of at most 128 KiB (MQTT 5), so none of it should
// reach it: at most 64 MB.
//
//   bench_mqtt_large [--smoke]
//
// --smoke publishes 20 MB.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/ProcessStats.h"
#include "bench/ServiceRun.h"
#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"

int main(int argc, char* argv[])
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    QCoreApplication app(argc, argv);
    const int megabytes = smoke ? 20 : 200;

    const QString service = ServiceBinary();
    if (service.isEmpty()) {
        std::fprintf(stderr, "bench_mqtt_large: %s/kalvenord is not built\n",
                     qPrintable(QCoreApplication::applicationDirPath()));
        return 1;
    }
    QTemporaryDir scratch;
    const QString emptyConf = scratch.path() + QStringLiteral("/kalvenord.conf");
    QFile(emptyConf).open(QIODevice::WriteOnly);

    MosquittoBroker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "bench_mqtt_large: mosquitto did not start (apt install mosquitto)\n");
        return 1;
    }
    HeaterSim sim;
    sim.SetModeTimings(600000, 600000, 600000);
    if (!sim.Open())
        return 1;
    const pid_t pid = LaunchService(service, scratch.path(), sim.SlavePath(), emptyConf,
                                    {QStringLiteral("--broker"), QStringLiteral("127.0.0.1:%1").arg(broker.Port())});
    MqttProbe probe(broker.Port());
    const QString prefix = QStringLiteral("kalvenor/heater");
    int status = 0;
    if (!probe.Connect() || !probe.Subscribe(prefix + QStringLiteral("/state"))
        || !WaitFor([&] {
               const auto s = probe.Last(prefix + QStringLiteral("/state"));
               return s && JsonOf(s->payload).value(QStringLiteral("run-time")).isDouble();
           }, 30000, std::chrono::milliseconds(5))) {
        std::fprintf(stderr, "bench_mqtt_large: the service did not come up\n");
        status = 1;
    }
    if (status == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long before = StatusKb(pid, "VmRSS");
        {
            const QByteArray huge(qsizetype(megabytes) * 1024 * 1024, '1');
            if (!probe.Publish(prefix + QStringLiteral("/set/thermostat-target"), huge))
                status = 1;
        }
        // Time for the broker to pass it on and the service to read it.
        std::this_thread::sleep_for(std::chrono::seconds(smoke ? 2 : 6));
        const long after = StatusKb(pid, "VmRSS");
        const long peak = StatusKb(pid, "VmHWM");
        std::printf("kalvenord under a %d MB publish: RSS %.1f MiB before, %.1f MiB after; peak (VmHWM) %.1f MiB\n",
                    megabytes, before / 1024.0, after / 1024.0, peak / 1024.0);
    }
    if (!StopService(pid, "bench_mqtt_large"))
        status = 1;
    return status;
}
