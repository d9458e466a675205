// A week of departures with a ready-by timer, on the simulator's heater and
// cabin (sim/HeaterModel's thermal model, the one heater-sim runs with
// --thermal and --ambient), stepped through a second at a time on a made-up
// clock rather than waited for: the service's own automation
// (automation/Automation) is fed a reading every second with the wall clock,
// and what it decides is carried out on the heater model at once. Three
// departures a day (07:00, 12:30, 18:00) at ambient temperatures from 0 to
// 15 °C, the cabin at the ambient temperature before each. Each departure
// is run twice: with the lead learnt from the runs before it (one
// automation kept for the week), and with the default table (a fresh
// automation each time, nothing learnt). Prints, side by side, how many
// minutes before (+) or after (-) the departure the cabin reached the
// target's lower band, then the median and the worst of each.
//
//   bench_thermostat_readyby [--target C] [--days N] [--smoke]
#include <QCoreApplication>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "bench/BenchOptions.h"
#include "automation/Automation.h"
#include "protocol/Commands.h"
#include "protocol/Settings.h"
#include "sim/HeaterModel.h"

namespace {

using Clock = HeaterModel::Clock;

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

struct Outcome {
    double leadMin = 0;                 // the start before the departure
    std::optional<double> earlyMin;     // reached the band this long before the departure (negative: after)
};

// The three ready-by timers of the week.
void AddTimers(Automation& automation)
{
    for (const char* at : {"07:00", "12:30", "18:00"}) {
        QString why;
        TimerEntry timer;
        timer.days = 0x7f;
        timer.readyBy = true;
        timer.time = QTime::fromString(QString::fromLatin1(at), QStringLiteral("HH:mm"));
        if (!automation.AddTimer(timer, &why))
            std::fprintf(stderr, "%s\n", qPrintable(why));
    }
}

// One departure: the cabin at ambient, from 130 min before it to its keep.
Outcome Depart(Automation& automation, HeaterModel& model, Clock::time_point& now, std::int64_t& ms,
               const QDateTime& departure, double ambient, double band)
{
    model.SetMode(HeaterModel::ModeStop, now);
    model.SetAmbient(ambient, now);
    model.SetCabinTemperature(ambient, now);
    Outcome outcome;
    std::optional<QDateTime> startedAt;
    const QDateTime from = departure.addSecs(-130 * 60);
    const QDateTime to = departure.addSecs(15 * 60);
    for (QDateTime wall = from; wall <= to; wall = wall.addSecs(1)) {
        now += std::chrono::seconds(1);
        ms += 1000;
        model.Advance(now);
        automation.SetWallClock(wall);
        QStringList problems;
        if (const auto order = automation.Tick(ms, StateOf(model), {ms, ms}, problems)) {
            model.Execute(order->start ? Start : Stop, 0, now);
            if (order->start && !startedAt)
                startedAt = wall;
        }
        if (startedAt && !outcome.earlyMin && model.CabinTemperature() >= band)
            outcome.earlyMin = double(wall.secsTo(departure)) / 60.0;
    }
    automation.TakeNotes();
    outcome.leadMin = startedAt ? double(startedAt->secsTo(departure)) / 60.0 : 0;
    return outcome;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool smoke = args.contains(QStringLiteral("--smoke"));
    const int days = smoke ? 1 : int(Option(args, QStringLiteral("--days"), 7));
    AutomationConfig config;
    config.thermostat.initialTarget = Option(args, QStringLiteral("--target"), 20);
    const double band = config.thermostat.initialTarget - config.thermostat.hysteresis;
    static constexpr double Ambients[] = {0, 8, 15, 3, 12, 5, 10, 1, 14, 7, 2, 11, 6, 13, 4, 9};

    const Clock::time_point t0{};
    HeaterModel learntModel(t0);
    HeaterModel defaultModel(t0);
    for (HeaterModel* model : {&learntModel, &defaultModel}) {
        model->SetThermal(true, t0);
        // A real heater kindles for about a minute and blows out for two or three.
        model->SetModeTimings(60000, 120000, 150000, t0);
    }
    Clock::time_point learntNow = t0;
    Clock::time_point defaultNow = t0;
    std::int64_t learntMs = 0;
    std::int64_t defaultMs = 0;
    Automation learnt(config);
    AddTimers(learnt);

    std::printf("ready by, target %.1f °C (band from %.1f °C); minutes the band was reached before (+) or after "
                "(-) the departure\n",
                config.thermostat.initialTarget, band);
    std::printf("%-22s %8s | %8s %8s | %8s %8s\n", "departure", "ambient", "learnt", "lead", "default", "lead");
    std::vector<double> learntEarly;
    std::vector<double> defaultEarly;
    int learntMissed = 0;
    int defaultMissed = 0;
    int i = 0;
    const QDate monday(2027, 1, 4);
    for (int d = 0; d < days; ++d) {
        for (const QTime at : {QTime(7, 0), QTime(12, 30), QTime(18, 0)}) {
            const QDateTime departure(monday.addDays(d), at, QTimeZone::utc());
            const double ambient = Ambients[i++ % std::size(Ambients)];
            const Outcome a = Depart(learnt, learntModel, learntNow, learntMs, departure, ambient, band);
            Automation fresh(config);
            AddTimers(fresh);
            const Outcome b = Depart(fresh, defaultModel, defaultNow, defaultMs, departure, ambient, band);
            const auto shown = [](const Outcome& o) {
                return o.earlyMin ? QString::asprintf("%+8.1f", *o.earlyMin) : QStringLiteral("  missed");
            };
            std::printf("%-22s %6.0f°C | %s %8.1f | %s %8.1f\n",
                        qPrintable(departure.toString(QStringLiteral("ddd yyyy-MM-dd HH:mm"))), ambient,
                        qPrintable(shown(a)), a.leadMin, qPrintable(shown(b)), b.leadMin);
            if (a.earlyMin)
                learntEarly.push_back(*a.earlyMin);
            else
                ++learntMissed;
            if (b.earlyMin)
                defaultEarly.push_back(*b.earlyMin);
            else
                ++defaultMissed;
        }
    }
    const auto worst = [](const std::vector<double>& v) {
        // The latest if any was late, else the earliest.
        if (v.empty())
            return 0.0;
        const double least = *std::min_element(v.begin(), v.end());
        return least < 0 ? least : *std::max_element(v.begin(), v.end());
    };
    std::printf("\n%-31s | %8s          | %8s\n", "", "learnt", "default");
    std::printf("%-31s | %+8.1f          | %+8.1f\n", "median (min before departure)", Median(learntEarly),
                Median(defaultEarly));
    std::printf("%-31s | %+8.1f          | %+8.1f\n", "worst (latest, else earliest)", worst(learntEarly),
                worst(defaultEarly));
    std::printf("%-31s | %8d          | %8d\n", "band not reached by departure+keep", learntMissed, defaultMissed);
    std::printf("warm-ups learnt at the end: %d\n", learnt.TimersObject().value(QStringLiteral("warmups_learnt")).toInt());
    return smoke && learntEarly.empty() ? 1 : 0;
}
