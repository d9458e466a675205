// The service's thermostat holding a target, the real kalvenord on the
// simulator on a pty, the simulator's heater time sped up: by default an
// hour of heater time in two minutes (--scale 30). The thermostat's
// durations are given to the service divided by the same factor, since the
// service keeps its own clock; so are the accounting's hours and litres
// multiplied back. Prints a line every 2 minutes of heater time (the cabin,
// the mode, the thermostat's condition, starts and stops so far), the band
// the cabin stayed in, and the accounting for the hour as the service
// answers it.
//
//   bench_service_thermostat [--minutes N] [--scale X] [--target C] [--smoke]
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/BenchOptions.h"
#include "bench/ProcessStats.h"
#include "bench/ServiceRun.h"
#include "sim/HeaterSim.h"

namespace {
using Clock = std::chrono::steady_clock;

QJsonObject Answer(int fd, const QByteArray& request)
{
    return QJsonDocument::fromJson(Ask(fd, request)).object();
}

// Seconds of service time for minutes of heater time, as a duration the
// configuration takes.
QByteArray Scaled(double minutes, double scale)
{
    return QByteArray::number(std::max(1, int(minutes * 60 / scale + 0.5))) + "s";
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool smoke = args.contains(QStringLiteral("--smoke"));
    const int minutes = smoke ? 10 : int(Option(args, QStringLiteral("--minutes"), 60));
    const double scale = Option(args, QStringLiteral("--scale"), smoke ? 60 : 30);
    const double target = Option(args, QStringLiteral("--target"), 20);
    const double ambient = 0;

    const QString service = ServiceBinary();
    if (service.isEmpty()) {
        std::fprintf(stderr, "bench_service_thermostat: kalvenord is not built\n");
        return 1;
    }
    QTemporaryDir scratch;
    const QString configPath = scratch.path() + QStringLiteral("/kalvenord.conf");
    QFile config(configPath);
    config.open(QIODevice::WriteOnly);
    config.write("[thermostat]\nhysteresis=1\nmin_run=" + Scaled(10, scale) + "\nmin_pause=" + Scaled(5, scale)
                 + "\nstart_timeout=" + Scaled(5, scale) + "\n[fuel]\ntank_litres=10\n");
    config.close();

    HeaterSim sim;
    sim.SetThermal(true);
    sim.SetAmbient(ambient);
    sim.SetCabinTemperature(ambient);
    // A real heater kindles for about a minute and blows out for two or
    // three (heater time).
    sim.SetModeTimings(60000, 120000, 150000);
    sim.SetTimeScale(scale);
    if (!sim.Open())
        return 1;
    const pid_t pid = LaunchService(service, scratch.path(), sim.SlavePath(), configPath);
    const QByteArray socket = ServiceSocketPath(scratch.path());

    int status = 0;
    int fd = -1;
    if (!WaitFor([&] {
            if (fd < 0)
                fd = ConnectService(socket);
            return fd >= 0
                && Answer(fd, R"({"request":"state"})").value("state").toObject().value("connected").toBool();
        }, 30000)) {
        std::fprintf(stderr, "bench_service_thermostat: the service did not come up\n");
        status = 1;
    }
    if (status == 0) {
        const QJsonObject set = Answer(fd, QByteArrayLiteral(R"({"request":"thermostat","mode":"heat","target":)")
                                               + QByteArray::number(target) + "}");
        if (set.value("thermostat").toObject().value("mode").toString() != QStringLiteral("heat")) {
            std::fprintf(stderr, "bench_service_thermostat: the thermostat was not turned on\n");
            status = 1;
        }
    }

    std::printf("kalvenord on the simulator, heater time %.0f times as fast: thermostat heat, target %.1f °C ± 1, "
                "min_run 10min, min_pause 5min (heater time); ambient %.1f °C\n",
                scale, target, ambient);
    std::printf("%6s %8s %-10s %-14s %6s %5s\n", "minute", "cabin", "mode", "thermostat", "starts", "stops");
    int starts = 0;
    int stops = 0;
    int lastMode = 0;
    double low = 1e9;
    double high = -1e9;
    bool settled = false;
    int nextLine = 0;
    const Clock::time_point t0 = Clock::now();
    while (status == 0) {
        const double heaterMinutes = std::chrono::duration<double>(Clock::now() - t0).count() * scale / 60;
        if (heaterMinutes > minutes)
            break;
        const QJsonObject state = Answer(fd, R"({"request":"state"})").value("state").toObject();
        if (state.isEmpty()) {
            std::fprintf(stderr, "bench_service_thermostat: the service stopped answering\n");
            status = 1;
            break;
        }
        const int mode = state.value("mode").toInt();
        if (mode == 1 && lastMode != 1)
            ++starts;
        if (mode == 4 && lastMode != 4)
            ++stops;
        lastMode = mode;
        const double cabin = sim.CabinTemperature();
        if (cabin >= target - 1)
            settled = true;
        if (settled) {
            low = std::min(low, cabin);
            high = std::max(high, cabin);
        }
        if (heaterMinutes >= nextLine) {
            std::printf("%6d %6.1f°C %-10s %-14s %6d %5d\n", nextLine, cabin, qPrintable(state.value("mode_text").toString()),
                        qPrintable(state.value("thermostat").toObject().value("condition").toString()), starts, stops);
            nextLine += 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    if (status == 0) {
        if (settled)
            std::printf("\nonce at the band: the cabin stayed within %.1f..%.1f °C\n", low, high);
        else
            std::printf("\nthe cabin did not reach the band\n");
        const QJsonObject a = Answer(fd, R"({"request":"accounting"})").value("accounting").toObject();
        const QJsonObject hours = a.value("hours").toObject();
        std::printf("the service's accounting (its own clock; × %.0f for heater time):\n", scale);
        std::printf("  kindling %.1f min, burning 1 %.1f min, burning 2 %.1f min, blowing %.1f min, stop %.1f min\n",
                    hours.value("kindling").toDouble() * 60 * scale, hours.value("burning1").toDouble() * 60 * scale,
                    hours.value("burning2").toDouble() * 60 * scale, hours.value("blowing").toDouble() * 60 * scale,
                    hours.value("stop").toDouble() * 60 * scale);
        std::printf("  %d starts (%d failed), %.0f fuel pump strokes, %.3f l at %.3f ml/stroke; "
                    "as the service counted: %.4f l, %.4f l left of 10\n",
                    a.value("starts").toInt(), a.value("failed_starts").toInt(), a.value("strokes").toDouble() * scale,
                    a.value("litres").toDouble() * scale, a.value("ml_per_stroke").toDouble(), a.value("litres").toDouble(),
                    a.value("fuel_left").toDouble());
        if (smoke && (starts == 0 || a.value("litres").toDouble() <= 0)) {
            std::fprintf(stderr, "bench_service_thermostat: the heater was not started, or nothing was counted\n");
            status = 1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    if (!StopService(pid, "bench_service_thermostat"))
        status = 1;
    return status;
}
