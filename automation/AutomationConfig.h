// The service's configuration of the thermostat, the battery guard and the
// fuel estimate and frost protection's reserve: the ini groups [thermostat],
// [battery], [fuel], [frost], [schedule] and [safety], read by
// ReadAutomationConfig (service/AutomationSettings.h).
//
//   [thermostat] source=heater|mqtt, sensor_topic, sensor_json_key,
//                sensor_max_age, hysteresis, min_run, min_pause,
//                start_timeout, max_failed_starts, min, max, step, target
//   [battery]    enabled, start_min, stop_below, stop_after
//   [fuel]       ml_per_stroke, tank_litres, reserve
//   [frost]      battery_margin, fuel_reserve
//   [schedule]   require_synced_clock
//   [safety]     max_run, interlock_topic, interlock_json_key,
//                interlock_max_age
//
// Durations take a unit (30s, 10min, 2h); temperatures are in °C, voltages
// in volts. A missing key keeps its default.
#pragma once

#include <QString>

#include "automation/BatteryGuard.h"
#include "automation/Frost.h"
#include "automation/Interlock.h"
#include "automation/RunAccounting.h"
#include "automation/Thermostat.h"

struct AutomationConfig {
    ThermostatConfig thermostat;
    BatteryConfig battery;
    FuelConfig fuel;
    FrostConfig frost;
    // [schedule] require_synced_clock: timers wait for a synchronised clock.
    bool requireSyncedClock = true;
    // [safety] max_run: a run this long without a new START is stopped;
    // 0: no limit.
    std::int64_t maxRunMs = 12LL * 60 * 60 * 1000;
    // [safety] interlock_*: the interlock's topic, its key and its max age.
    InterlockConfig interlock;
};
