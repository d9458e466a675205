// An hour of the service's thermostat holding a target, on the simulator's
// heater and cabin, stepped through on a made-up clock rather than waited
// for: the service's own automation (automation/Automation: the battery guard,
// the thermostat, the run accounting) is fed a reading every second as the
// poll tick feeds it, and what it decides is carried out on the heater
// model at once. Prints a line a minute (the cabin, the mode, the
// thermostat's condition, starts and stops so far) and the accounting for
// the hour.
//
//   bench_thermostat [--minutes N] [--target C] [--ambient C] [--cabin C]
//                    [--hysteresis C] [--min-run MIN] [--min-pause MIN] [--smoke]
#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/BenchOptions.h"
#include "automation/Automation.h"
#include "automation/Durations.h"
#include "protocol/Commands.h"
#include "protocol/Settings.h"
#include "sim/HeaterModel.h"

namespace {

const char* ModeWord(std::uint8_t mode)
{
    switch (mode) {
    case 0: return "stop";
    case 1: return "kindling";
    case 2: return "burning1";
    case 3: return "burning2";
    case 4: return "blowing";
    }
    return "?";
}

HeaterState StateOf(const HeaterModel& model)
{
    HeaterState state;
    state.connected = true;
    state.mode = model.Mode();
    state.voltage = model.Voltage();
    state.temperature = model.Temperature();
    for (std::size_t i = 0; i < SettingCount; ++i)
        state.settings[i] = model.Setting(SettingTable[i].setCode);
    return state;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // --smoke: a short run that must have started the heater.
    const bool smoke = args.contains(QStringLiteral("--smoke"));
    const int minutes = smoke ? 10 : int(Option(args, QStringLiteral("--minutes"), 60));
    const double ambient = Option(args, QStringLiteral("--ambient"), 0);

    AutomationConfig config;
    config.thermostat.initialTarget = Option(args, QStringLiteral("--target"), 20);
    config.thermostat.hysteresis = Option(args, QStringLiteral("--hysteresis"), 1);
    config.thermostat.minRunMs = std::int64_t(Option(args, QStringLiteral("--min-run"), 10) * 60000);
    config.thermostat.minPauseMs = std::int64_t(Option(args, QStringLiteral("--min-pause"), 5) * 60000);

    using Clock = HeaterModel::Clock;
    const Clock::time_point t0{};
    HeaterModel model(t0);
    model.SetThermal(true, t0);
    model.SetAmbient(ambient, t0);
    model.SetCabinTemperature(Option(args, QStringLiteral("--cabin"), ambient), t0);
    // The simulator's phases are short; a real heater kindles for about a
    // minute and blows out for two or three.
    model.SetModeTimings(60000, 120000, 150000, t0);

    Automation automation(config); // no state folder: nothing kept
    automation.SetMode(ThermostatMode::Heat);

    std::printf("thermostat: heat, target %.1f °C ± %.1f, min_run %s, min_pause %s; ambient %.1f °C\n",
                config.thermostat.initialTarget, config.thermostat.hysteresis,
                qPrintable(FormatDuration(config.thermostat.minRunMs)),
                qPrintable(FormatDuration(config.thermostat.minPauseMs)), ambient);
    std::printf("%6s %8s %-9s %-14s %6s %5s\n", "minute", "cabin", "mode", "thermostat", "starts", "stops");
    int starts = 0;
    int stops = 0;
    double low = 1e9;
    double high = -1e9;
    bool settled = false;
    for (int second = 0; second <= minutes * 60; ++second) {
        const Clock::time_point now = t0 + std::chrono::seconds(second);
        model.Advance(now);
        QStringList problems;
        if (const auto order = automation.Tick(std::int64_t(second) * 1000, StateOf(model), {}, problems)) {
            model.Execute(order->start ? Start : Stop, 0, now);
            (order->start ? starts : stops)++;
        }
        // The band it holds, once it has first reached it.
        const double cabin = model.CabinTemperature();
        if (cabin >= config.thermostat.initialTarget - config.thermostat.hysteresis)
            settled = true;
        if (settled) {
            low = std::min(low, cabin);
            high = std::max(high, cabin);
        }
        if (second % 60 == 0)
            std::printf("%6d %6.1f°C %-9s %-14s %6d %5d\n", second / 60, cabin, ModeWord(model.Mode()),
                        qPrintable(ConditionId(automation.Thermo().State().condition)), starts, stops);
    }
    const RunAccounting& a = automation.Accounting();
    if (settled)
        std::printf("\nonce at the band: the cabin stayed within %.1f..%.1f °C\n", low, high);
    else
        std::printf("\nthe cabin did not reach the band\n");
    std::printf("accounting: kindling %.1f min, burning 1 %.1f min, burning 2 %.1f min, blowing %.1f min, "
                "stop %.1f min\n",
                a.Seconds(1) / 60, a.Seconds(2) / 60, a.Seconds(3) / 60, a.Seconds(4) / 60, a.Seconds(0) / 60);
    std::printf("            %d starts (%d failed), %.0f fuel pump strokes, %.3f l at %.3f ml/stroke\n", a.Starts(),
                a.FailedStarts(), a.Strokes(), a.Litres(), a.Config().mlPerStroke);
    return smoke && (starts == 0 || a.Litres() <= 0) ? 1 : 0;
}
