// The one check before every start the owner did not press (the
// thermostat's, a timer's): the heater answers and is stopped, the battery
// guard allows it, no failed-start lock-out holds, the interlock is clear,
// the temperature it acts on is fresh, the fuel left (with a tank) is above
// its reserve, and for a timer the wall clock is believed. A refusal says why; the service shows the last
// automatic start's result and reason. Pure logic.
#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

class BatteryGuard;

struct StartCheckInput {
    QString origin;                         // "thermostat", "timer 2"
    std::optional<std::uint8_t> heaterMode; // nullopt: the heater does not answer
    BatteryGuard* battery = nullptr;        // already fed; may be null
    std::optional<QString> lockOut;         // the failed-start lock-out's reason, if it holds
    std::optional<QString> clockProblem;    // a timer's: why the clock is not believed
    std::optional<QString> interlock;       // the interlock's refusal (active or stale)
    std::optional<QString> temperatureProblem; // why the temperature it acts on is not fresh
    // With [fuel] tank_litres: the fuel left by the estimate and the reserve
    // a start leaves untouched.
    std::optional<double> fuelLeft;
    double fuelReserve = 0;
};

struct StartCheck {
    bool allowed = false;
    bool battery = false; // refused by the battery guard
    QString reason;       // why not, or what was checked
};

// Asks the battery guard (which remembers a refusal for its state).
StartCheck CheckAutomaticStart(const StartCheckInput& input);

// The last automatic start's result, for every front end.
struct LastAutomaticStart {
    QString origin;
    bool started = false;
    QString reason;
    QString at; // local wall clock, ISO 8601
};
QJsonObject LastAutomaticStartObject(const std::optional<LastAutomaticStart>& last);
