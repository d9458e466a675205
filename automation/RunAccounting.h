// What the heater has run: the time in each mode, the starts and the failed
// starts (a run that went back to STOP without reaching BURNING), and an
// estimate of the fuel burnt. The fuel pump makes one stroke per period of
// its mode's setting (hundredths of a second per stroke: fuel-kindling,
// fuel-burning1, fuel-burning2; none in STOP and BLOWING), each stroke
// doses ml_per_stroke:
//
//   litres = Σ (seconds in mode × 100 / period) × ml_per_stroke / 1000
//
// With tank_litres set it estimates the fuel left; Refuelled() fills the
// tank again. Pure logic fed by the caller (monotonic milliseconds); kept in
// the state folder as JSON, written atomically.
//
// The file also keeps the last reading (its mode, when on the monotonic
// clock, on which boot): a service that starts again on the same boot and
// finds the heater in that mode counts the time since as the file's mode
// (a restart loses no run time), and one that finds a run going where the
// file says STOP counts the start it did not see.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

struct FuelConfig {
    // A dosing pump of the 2 kW diesel air heaters delivers about 22 ml per
    // 1000 strokes.
    double mlPerStroke = 0.022;
    std::optional<double> tankLitres; // none: the fuel left is not estimated
    // [fuel] reserve: with a tank, no automatic start with this much or less left.
    double reserveLitres = 0;
};

// The fuel pump periods as the heater holds them, in hundredths of a second
// per stroke; nullopt (or 0) when not read.
struct FuelPeriods {
    std::optional<int> kindling;
    std::optional<int> burning1;
    std::optional<int> burning2;
};

class RunAccounting {
public:
    // The modes counted: 0 STOP .. 4 BLOWING, and any other mode together.
    static constexpr int ModeSlots = 6;
    static constexpr int OtherModes = 5;

    // A reading more than this after the last is a gap (the service was not
    // running, or the heater did not answer): the time in between is not
    // counted.
    static constexpr std::int64_t LongestGapMs = 5 * 60 * 1000;

    explicit RunAccounting(const FuelConfig& config = {}) : config_(config) {}

    const FuelConfig& Config() const { return config_; }
    void SetConfig(const FuelConfig& config) { config_ = config; }

    // The caller's clock: its milliseconds are originMs on the system's
    // monotonic clock of the boot named boot (empty: unknown; no reading is
    // carried over a restart). Set before Load.
    void SetClock(const QByteArray& boot, std::int64_t originMs)
    {
        boot_ = boot;
        originMs_ = originMs;
    }

    // A reading: the time since the last one is counted to the last one's
    // mode, with its periods. mode nullopt: not read (the time is not
    // counted, and what follows starts no start).
    void Feed(std::int64_t nowMs, std::optional<std::uint8_t> mode, const FuelPeriods& periods);

    // Seconds and hours in a mode (0..4; any other mode in OtherModes).
    double Seconds(int mode) const;
    double Hours(int mode) const { return Seconds(mode) / 3600.0; }
    int Starts() const { return starts_; }
    int FailedStarts() const { return failedStarts_; }
    double Strokes() const { return strokes_; }
    // Fuel burnt in all, in litres.
    double Litres() const;
    // Since the last Refuelled(), in litres.
    double LitresSinceRefuel() const;
    // tank_litres less what was burnt since the tank was filled, not below
    // zero; nullopt without tank_litres.
    std::optional<double> FuelLeft() const;
    // The tank was filled: the fuel left is tank_litres again.
    void Refuelled();

    // Since when the run limit counts the run going on (the caller's
    // milliseconds; the service's [safety] max_run), kept with the last
    // reading: after a restart on the same boot that finds the heater
    // still running, RunSince is what was kept, so that the limit goes on
    // counting instead of starting anew; else nullopt.
    void SetRunSince(std::optional<std::int64_t> ms) { runSince_ = ms; }
    std::optional<std::int64_t> RunSince() const { return runSince_; }

    // {"version": 1, "seconds": {"stop": .., "kindling": .., "burning1": ..,
    //  "burning2": .., "blowing": .., "other": ..}, "starts": n,
    //  "failed_starts": n, "strokes": x, "strokes_since_refuel": x,
    //  "last": {"mode": m, "at": ms, "boot": id, "in_start": b,
    //           "reached_burning": b, "periods": [k, b1, b2], "run_since": ms}}
    // ("last": the last reading, when there was one; at on the monotonic
    // clock of boot).
    QJsonObject ToJson() const;
    // The counts from ToJson's object; false with why when a member is
    // missing or not a count (negative, not a number). Nothing is changed
    // then. A "last" that cannot be used is left out.
    bool FromJson(const QJsonObject& object, QString* why = nullptr);

    // Written atomically (QSaveFile); false with why.
    bool Save(const QString& path, QString* why = nullptr) const;
    // Reads path into this. Never fails: a missing file leaves the counts at
    // zero; a damaged one is set aside (<path>.damaged-<time>) and counting
    // starts anew. Returns the line for the log, empty when the file was
    // read or did not exist.
    QString Load(const QString& path);

private:
    void RestoreLast(const QJsonObject& last);

    FuelConfig config_;
    std::array<double, ModeSlots> seconds_{};
    int starts_ = 0;
    int failedStarts_ = 0;
    double strokes_ = 0;
    double strokesSinceRefuel_ = 0;

    // The last reading.
    std::optional<std::int64_t> lastMs_;
    std::optional<std::uint8_t> lastMode_;
    FuelPeriods lastPeriods_;
    bool reachedBurning_ = false; // in the run since the last start
    bool inStart_ = false;        // a start was counted and the run has not ended
    // The last reading came from the file: kept until the first reading.
    bool restored_ = false;
    std::optional<std::int64_t> runSince_;

    QByteArray boot_;
    std::int64_t originMs_ = 0;
};

// The accounting file in the state folder.
inline const QString AccountingFileName = QStringLiteral("accounting.json");
