// The battery guard: a heater started on a weak battery can leave the
// vehicle unable to start, and its glow plug draws the most. The guard
// refuses a start below start_min (for every front end and the thermostat,
// with the reason in words) and stops a running heater when the voltage
// stays below stop_below for stop_after; a short dip, such as the one while
// the glow plug heats, is ridden through. Pure logic: the caller gives the
// time (monotonic milliseconds) and the heater's voltage and mode.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

struct BatteryConfig {
    bool enabled = true;
    double startMin = 11.8;        // volts; a start below is refused
    double stopBelow = 11.2;       // volts; a run below for stopAfterMs is stopped
    std::int64_t stopAfterMs = 30000;
};

class BatteryGuard {
public:
    explicit BatteryGuard(const BatteryConfig& config = {}) : config_(config) {}

    const BatteryConfig& Config() const { return config_; }

    // The latest reading: the voltage (nullopt when not read) and the
    // heater's mode (nullopt when not read). stale: why there is no voltage
    // although one was read (it is too old to go by), for the refusal and
    // the state; empty: it was not read.
    void Feed(std::int64_t nowMs, std::optional<double> volts, std::optional<std::uint8_t> mode,
              const QString& stale = QString());

    // Nothing when a start is allowed now; else why not ("refused: the
    // battery is at 11.5 V, below start_min 11.8 V"). Each refusal is
    // remembered for the state, at the time of the last Feed.
    std::optional<QString> RefuseStart();
    // The same without remembering it (for a state or a preview).
    std::optional<QString> StartRefusal() const;

    // Whether the running heater must be stopped now: it runs (modes 1 to
    // 3) and the voltage has stayed below stop_below for stop_after. The
    // first time in a low spell is remembered for the state.
    bool ShouldStop() const { return stopNow_; }
    // Why ShouldStop holds, in words; empty when it does not.
    QString StopReason() const;

    // What the guard did last of each kind, in the caller's milliseconds
    // and in words.
    struct Act {
        std::int64_t atMs = 0;
        QString why;
    };
    const std::optional<Act>& LastStop() const { return lastStop_; }
    const std::optional<Act>& LastRefusal() const { return lastRefusal_; }
    // When it last acted (either), nullopt before it has.
    std::optional<std::int64_t> LastActionAtMs() const;

    // "ok: 12.6 V", "low: 11 V, below stop_below 11.2 V for 12s", "off
    // (enabled=false)", then what it did: "; stopped the heater 5min ago:
    // ...", "; refused a start 10s ago: ...".
    QString StateText(std::int64_t nowMs) const;

    std::optional<double> Volts() const { return volts_; }

private:

    BatteryConfig config_;
    std::int64_t nowMs_ = 0;
    std::optional<double> volts_;
    QString stale_;
    std::optional<std::int64_t> lowSinceMs_; // below stop_below since
    bool stopNow_ = false;
    bool stopNoted_ = false;                 // this low spell's stop is in lastStop_
    std::optional<Act> lastStop_;
    std::optional<Act> lastRefusal_;
};

// "11.5 V": volts with two decimals at most, a point whatever the locale.
QString VoltsText(double volts);
