/*
 * Keeps a temperature within a band around a target by deciding when a heater starts and stops; it
 * sends nothing itself but returns the decision. Update takes the heater's mode and a temperature
 * sample: Follow first turns the mode into a record of attempts, runs, stops and failures, then
 * Decide goes through its checks and returns at most one start or stop. Show copies the outcome
 * into state_, so it has to run after the fields it reads have changed. Time comes from the caller
 * in milliseconds. The remaining functions parse sensor messages and settings, and save and load
 * the mode and target.
 */
#include "automation/Thermostat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "automation/BatteryGuard.h"
#include "automation/Durations.h"
#include "protocol/Modes.h"
#include "automation/StateFile.h"

namespace {

using Action = ThermostatDecision::Action;

// A stop the heater did not follow is asked for again after this.
constexpr std::int64_t StopRepeatMs = 60 * 1000;

// A sensor's plausible range.
constexpr double ColdestReading = -60.0;
constexpr double WarmestReading = 100.0;

// The modes that make a start a success: in Follow, 2 or 3 ends the attempt, while another mode
// but 0 only shows that the heater has left its stop.
bool Burning(std::uint8_t mode)
{
    return mode == 2 || mode == 3;
}

// "21.5 °C"
QString Degrees(double celsius)
{
    QString text = QString::number(celsius, 'f', 2);
    // "21.50" loses one zero; "20.00" loses both and then the point, and with the point gone the
    // loop ends, so the 0 of "20" stays.
    while (text.contains(u'.') && (text.endsWith(u'0') || text.endsWith(u'.')))
        text.chop(1);
    return text + QStringLiteral(" °C");
}

QString Duration(std::int64_t ms)
{
    return ElapsedText(ms);
}

SensorValue Bad(const QString& why)
{
    return {std::nullopt, why};
}

SensorValue Plausible(double value, const QString& what)
{
    // Tested before the range, because NaN compares false with both limits and would pass as
    // plausible. Text such as "nan" does parse as a number, so it can get this far.
    if (!std::isfinite(value))
        return Bad(what + QStringLiteral(" is not a finite number"));
    if (value < ColdestReading || value > WarmestReading)
        return Bad(what + QStringLiteral(" %1 is outside %2..%3 °C, a sensor fault")
                              .arg(value)
                              .arg(ColdestReading)
                              .arg(WarmestReading));
    return {value, QString()};
}

// The payload in a log line: at most 40 characters.
QString Quoted(const QByteArray& payload)
{
    // The 41st byte is there to show that the payload goes on: 60 letters give 41 characters,
    // shown as 40 and "...". simplified also turns line breaks into spaces, which keeps the log
    // line whole.
    QString text = QString::fromUtf8(payload.left(41)).simplified();
    if (text.size() > 40)
        text = text.left(40) + QStringLiteral("...");
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

} // namespace

QString ConditionWords(ThermostatCondition condition)
{
    // There is no default case, so a compiler can warn when a new condition lacks its words; the
    // return below serves only a value outside the enum.
    switch (condition) {
    case ThermostatCondition::Off: return QStringLiteral("off");
    case ThermostatCondition::Idle: return QStringLiteral("idle");
    case ThermostatCondition::Heating: return QStringLiteral("heating");
    case ThermostatCondition::HoldingMinRun: return QStringLiteral("holding the minimum run");
    case ThermostatCondition::HoldingPause: return QStringLiteral("holding the pause");
    case ThermostatCondition::SensorStale: return QStringLiteral("sensor stale");
    case ThermostatCondition::BatteryLow: return QStringLiteral("battery low");
    case ThermostatCondition::LockedOut: return QStringLiteral("locked out after failed starts");
    case ThermostatCondition::HandedOver: return QStringLiteral("handed over");
    }
    return QString();
}

QString ConditionId(ThermostatCondition condition)
{
    switch (condition) {
    case ThermostatCondition::Off: return QStringLiteral("off");
    case ThermostatCondition::Idle: return QStringLiteral("idle");
    case ThermostatCondition::Heating: return QStringLiteral("heating");
    case ThermostatCondition::HoldingMinRun: return QStringLiteral("min_run");
    case ThermostatCondition::HoldingPause: return QStringLiteral("pause");
    case ThermostatCondition::SensorStale: return QStringLiteral("sensor_stale");
    case ThermostatCondition::BatteryLow: return QStringLiteral("battery_low");
    case ThermostatCondition::LockedOut: return QStringLiteral("locked_out");
    case ThermostatCondition::HandedOver: return QStringLiteral("handed_over");
    }
    return QString();
}

QString ThermostatModeName(ThermostatMode mode)
{
    return mode == ThermostatMode::Heat ? QStringLiteral("heat") : QStringLiteral("off");
}

// The inverse of ThermostatModeName, and case-sensitive: "Heat" gives nullopt. Saved settings are
// read back through it, so a word changed in one function must change in the other.
std::optional<ThermostatMode> ThermostatModeByName(const QString& name)
{
    if (name == u"heat")
        return ThermostatMode::Heat;
    if (name == u"off")
        return ThermostatMode::Off;
    return std::nullopt;
}

// Handles one key per call and writes to change only when it returns None, so a refused value
// leaves earlier ones alone. With a null range the target's limits are not checked here. The
// limits themselves are allowed, and a target beyond them is refused, where SetTarget would clamp
// it.
ThermostatValueProblem ParseThermostatValue(const QString& key, const QJsonValue& value, const ThermostatConfig* range,
                                            ThermostatChange& change)
{
    if (key == u"mode") {
        const std::optional<ThermostatMode> mode = value.isString() ? ThermostatModeByName(value.toString()) : std::nullopt;
        if (!mode)
            return ThermostatValueProblem::ModeWord;
        change.mode = mode;
        return ThermostatValueProblem::None;
    }
    if (key == u"target") {
        // A number written as a string, "21", is refused here, although ParseSensorPayload accepts
        // one from a sensor.
        if (!value.isDouble() || !std::isfinite(value.toDouble()))
            return ThermostatValueProblem::NotANumber;
        const double target = value.toDouble();
        if (range && (target < range->minTarget || target > range->maxTarget))
            return ThermostatValueProblem::OutOfRange;
        change.target = target;
        return ThermostatValueProblem::None;
    }
    return ThermostatValueProblem::UnknownKey;
}

PayloadField PayloadKey(const QByteArray& payload, const QString& key, const QString& what)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.trimmed(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {std::nullopt, QStringLiteral("the %1's message %2 is not a JSON object").arg(what, Quoted(payload))};
    QJsonValue value = document.object();
    // Each part of the key goes one object deeper: "a.b" finds 21.5 in {"a":{"b":21.5}}. A name
    // that itself contains a dot cannot be reached. A key that holds null counts as found, and the
    // caller has to judge the value.
    for (const QString& part : key.split(u'.')) {
        if (!value.isObject() || !value.toObject().contains(part))
            return {std::nullopt, QStringLiteral("the %1's message %2 has no key '%3'").arg(what, Quoted(payload), key)};
        value = value.toObject().value(part);
    }
    return {value, QString()};
}

SensorValue ParseSensorPayload(const QByteArray& payload, const QString& key)
{
    const QByteArray text = payload.trimmed();
    if (text.isEmpty())
        return Bad(QStringLiteral("the sensor's message is empty"));
    // Without a key the whole message must be the number; with one, the message must be a JSON
    // object and the value a number or a string holding one.
    if (key.isEmpty()) {
        bool ok = false;
        const double value = text.toDouble(&ok);
        if (!ok)
            return Bad(QStringLiteral("the sensor's message %1 is not a number%2")
                           .arg(Quoted(payload),
                                text.startsWith('{') ? QStringLiteral(" (sensor_json_key names the key of a JSON object)")
                                                     : QString()));
        return Plausible(value, QStringLiteral("the sensor's value"));
    }
    const PayloadField field = PayloadKey(payload, key, QStringLiteral("sensor"));
    if (!field.value)
        return Bad(field.why);
    const QJsonValue value = *field.value;
    if (value.isDouble())
        return Plausible(value.toDouble(), QStringLiteral("the sensor's '%1'").arg(key));
    if (value.isString()) {
        bool ok = false;
        const double number = value.toString().trimmed().toDouble(&ok);
        if (ok)
            return Plausible(number, QStringLiteral("the sensor's '%1'").arg(key));
    }
    return Bad(QStringLiteral("the sensor's '%1' in %2 is not a number").arg(key, Quoted(payload)));
}

Thermostat::Thermostat(const ThermostatConfig& config) : Thermostat(config, ThermostatSettings{ThermostatMode::Off, config.initialTarget}) {}

Thermostat::Thermostat(const ThermostatConfig& config, const ThermostatSettings& settings)
    : config_(config), mode_(settings.mode)
{
    SetTarget(settings.target);
    if (!std::isfinite(target_))
        target_ = std::clamp(config_.initialTarget, config_.minTarget, config_.maxTarget);
    // Even in heat mode the state begins as idle, since no decision is made before the first
    // Update.
    Show(mode_ == ThermostatMode::Heat ? ThermostatCondition::Idle : ThermostatCondition::Off,
         mode_ == ThermostatMode::Heat ? QStringLiteral("waiting for the heater's first reading")
                                       : QStringLiteral("the thermostat is off"));
}

// Clamps and still returns true: with limits of 5 and 30, a target of 40 becomes 30. Only a value
// that is not finite is refused, and target_ then keeps its value. The shown target changes at
// once, the condition at the next Update.
bool Thermostat::SetTarget(double celsius, QString* why)
{
    if (!std::isfinite(celsius)) {
        if (why)
            *why = QStringLiteral("the target must be a number of degrees");
        return false;
    }
    target_ = std::clamp(celsius, config_.minTarget, config_.maxTarget);
    state_.target = target_;
    return true;
}

// An open attempt counts as running, because the heater may still report 0 just after a start;
// without that, Decide could ask for a second start. heaterMode_ is the last mode that was read,
// so a missing answer does not end a run.
bool Thermostat::Runs() const
{
    return IsRunning(heaterMode_) || attempt_.has_value();
}

ThermostatDecision Thermostat::SetMode(ThermostatMode mode)
{
    ThermostatDecision decision;
    if (mode == ThermostatMode::Off) {
        // Stops only a run under a thermostat that was in heat. After HandOver the mode is already
        // off, so setting off again leaves a heater started by hand alone. A stop already asked
        // for is not asked for twice.
        if (mode_ == ThermostatMode::Heat && Runs() && !stopSentAtMs_) {
            decision = {Action::Stop, QStringLiteral("the thermostat was turned off")};
            // There is no clock here, so the time of the last Follow is used. The mark outlives
            // the switch to off: Follow needs it to record when the heater leaves its run, and
            // min_pause then counts from there even if heat is set again soon.
            stopSentAtMs_ = lastNowMs_;
        }
        runSinceMs_.reset();
        attempt_.reset();
        failedStarts_ = 0;
        lockedOut_ = false;
        lockReason_.clear();
        handedOver_ = false;
        mode_ = mode;
        Show(ThermostatCondition::Off, QStringLiteral("the thermostat is off"));
        return decision;
    }
    mode_ = mode;
    handedOver_ = false;
    // Setting heat does not clear a lock-out, only setting off does. The shown state is then left
    // as it is, and the next Decide shows the lock-out.
    if (!lockedOut_)
        Show(ThermostatCondition::Idle, QStringLiteral("turned to heat; deciding at the next reading"));
    return decision;
}

// Gives up control without asking for a stop, whatever the heater is doing. The open attempt is
// dropped so that it cannot later count as a failed start. runSinceMs_ stays, so Follow still
// records the end of a run in progress; started only chooses the wording.
void Thermostat::HandOver(bool started)
{
    mode_ = ThermostatMode::Off;
    handedOver_ = true;
    attempt_.reset();
    stopSentAtMs_.reset();
    Show(ThermostatCondition::HandedOver,
         started ? QStringLiteral("the heater was started by hand; the thermostat is off until it is set to heat")
                 : QStringLiteral("the heater was stopped by hand; the thermostat is off until it is set to heat"));
}

// Updates the record of the heater without making a decision or refreshing state_.
void Thermostat::Observe(std::int64_t nowMs, std::optional<std::uint8_t> heaterMode)
{
    Follow(nowMs, heaterMode);
}

void Thermostat::PauseSince(std::optional<std::int64_t> stoppedAtMs)
{
    // The stop time only moves forward: with 5000 held, 3000 is ignored and 8000 taken, so an
    // older report cannot shorten a pause.
    if (stoppedAtMs && (!stoppedAtMs_ || *stoppedAtMs > *stoppedAtMs_))
        stoppedAtMs_ = stoppedAtMs;
}

// The failure counts as a stop, so min_pause also spaces out repeated tries. With maxFailedStarts
// at 3, the third failure in a row locks; Follow sets the count back to 0 when a start reaches 2
// or 3.
void Thermostat::FailedStart(std::int64_t nowMs, const QString& why)
{
    attempt_.reset();
    runSinceMs_.reset();
    stoppedAtMs_ = nowMs;
    ++failedStarts_;
    if (failedStarts_ >= config_.maxFailedStarts) {
        lockedOut_ = true;
        lockReason_ = QStringLiteral("%1 failed starts in a row, the last one %2; turn the thermostat off and on "
                                     "again to try again")
                          .arg(failedStarts_)
                          .arg(why);
    }
}

void Thermostat::Follow(std::int64_t nowMs, std::optional<std::uint8_t> heaterMode)
{
    lastNowMs_ = nowMs;
    // Only lastNowMs_ moves without an answer. Runs and attempts stay as they were, and
    // start_timeout is not checked until the heater answers again.
    if (!heaterMode)
        return; // not read: nothing is known to have changed
    const std::uint8_t mode = *heaterMode;
    heaterMode_ = heaterMode;
    if (attempt_) {
        if (Burning(mode)) {
            attempt_.reset();
            failedStarts_ = 0;
        } else if (mode != 0) {
            // A 0 read before the heater has left its stop is not a failure yet. Readings of 0, 0,
            // 1, 0 fail at the fourth; an unbroken row of 0 fails only through start_timeout.
            attempt_->leftStop = true;
        } else if (attempt_->leftStop) {
            FailedStart(nowMs, QStringLiteral("went back to STOP without reaching BURNING"));
            return;
        }
        if (attempt_ && nowMs - attempt_->sinceMs >= config_.startTimeoutMs)
            FailedStart(nowMs, QStringLiteral("did not reach BURNING within start_timeout %1")
                                   .arg(FormatDuration(config_.startTimeoutMs)));
        // Must not fall through while an attempt is open: a heater still at 0 would clear
        // runSinceMs_, which Decide set with the start, and begin a pause.
        return;
    }
    if (IsRunning(mode)) {
        // A run the thermostat did not start (found running after a restart,
        // or started by hand): taken as found.
        if (!runSinceMs_ && !stopSentAtMs_)
            runSinceMs_ = nowMs;
    } else {
        // Stamped once, when a run or an awaited stop ends. Stamping at each idle reading would
        // keep moving the pause along, and it would never end.
        if (runSinceMs_ || stopSentAtMs_)
            stoppedAtMs_ = nowMs;
        runSinceMs_.reset();
        stopSentAtMs_.reset();
    }
}

// The action turns to "idle" as soon as a stop has been asked for, even while the heater is still
// running down. The temperature is not set here but in Decide.
void Thermostat::Show(ThermostatCondition condition, const QString& reason)
{
    state_.mode = mode_;
    state_.target = target_;
    state_.condition = condition;
    state_.reason = reason;
    state_.failedStarts = failedStarts_;
    state_.lockedOut = lockedOut_;
    state_.handedOver = handedOver_;
    if (mode_ == ThermostatMode::Off)
        state_.action = QStringLiteral("off");
    else
        state_.action = Runs() && !stopSentAtMs_ ? QStringLiteral("heating") : QStringLiteral("idle");
}

// Dropping the attempt keeps a stopped start from counting as failed. stopSentAtMs_ takes the
// place of runSinceMs_: it makes Follow record the end of the run, and Decide wait for it and
// repeat the stop.
ThermostatDecision Thermostat::Stop(std::int64_t nowMs, const QString& why)
{
    attempt_.reset();
    runSinceMs_.reset();
    stopSentAtMs_ = nowMs;
    return {Action::Stop, why};
}

ThermostatDecision Thermostat::Update(const ThermostatInput& input, BatteryGuard* battery, const StartGate& gate)
{
    const std::int64_t now = input.nowMs;
    // Follow does not report a failed start itself; comparing the count before and after shows
    // that one failed in this very call.
    const int failedBefore = failedStarts_;
    Follow(now, input.heaterMode);
    ThermostatDecision decision;
    // A failed start whose heater is no longer running needs no stop and goes to Decide, which
    // meets the lock-out or the pause.
    if (failedStarts_ > failedBefore && IsRunning(input.heaterMode)) {
        // The start ran out of time while the heater still kindles: stopped.
        const QString why = QStringLiteral("the start did not reach BURNING within start_timeout %1")
                                .arg(FormatDuration(config_.startTimeoutMs));
        decision = Stop(now, why);
        if (lockedOut_)
            Show(ThermostatCondition::LockedOut, lockReason_);
        else
            Show(ThermostatCondition::Idle, QStringLiteral("%1 (%2 failed in a row); stopped the heater")
                                                .arg(why)
                                                .arg(failedStarts_));
    } else {
        decision = Decide(input, battery, gate);
    }
    Show(state_.condition, state_.reason);
    return decision;
}

// The first check that applies decides, so their order is the priority: off, lock-out, no answer,
// a stop under way, a stale temperature, and only then the battery and the band. A new check
// belongs where its priority is, since the ones after it may never be reached.
ThermostatDecision Thermostat::Decide(const ThermostatInput& input, BatteryGuard* battery, const StartGate& gate)
{
    const std::int64_t now = input.nowMs;
    const TemperatureSample& sample = input.sample;

    // The temperature, or why there is none usable.
    QString stale;
    if (!sample.celsius)
        stale = sample.why.isEmpty() ? QStringLiteral("no temperature yet") : sample.why;
    else if (now - sample.measuredAtMs > config_.sensorMaxAgeMs)
        stale = QStringLiteral("the last temperature (%1) is %2 old, more than sensor_max_age %3")
                    .arg(Degrees(*sample.celsius), Duration(now - sample.measuredAtMs),
                         FormatDuration(config_.sensorMaxAgeMs));
    // Set before the first return, so the state shows a usable temperature also when the
    // thermostat is off or locked out.
    state_.temperature = stale.isEmpty() ? sample.celsius : std::nullopt;

    if (mode_ == ThermostatMode::Off) {
        if (handedOver_)
            Show(ThermostatCondition::HandedOver, state_.reason);
        else
            Show(ThermostatCondition::Off, QStringLiteral("the thermostat is off"));
        return {};
    }
    if (lockedOut_) {
        Show(ThermostatCondition::LockedOut, lockReason_);
        return {};
    }
    // Without an answer neither a start nor a stop is returned, even if the temperature is stale
    // as well.
    if (!input.heaterMode) {
        Show(ThermostatCondition::Idle, QStringLiteral("the heater's mode is not known (no answer)"));
        return {};
    }
    const std::uint8_t mode = *input.heaterMode;

    if (stopSentAtMs_) {
        // Asked to stop; the heater has not left its run yet.
        if (now - *stopSentAtMs_ >= StopRepeatMs) {
            // Moving the mark restarts the wait: a stop at 0 s is repeated at 60 s and 120 s if
            // Update comes then. Until the heater leaves its run nothing below is reached, so no
            // start can cross the stop.
            stopSentAtMs_ = now;
            Show(state_.condition, state_.reason);
            return {Action::Stop, QStringLiteral("the heater is still %1 after the stop; stopping again")
                                      .arg(QLatin1String(ModeWord(mode)))};
        }
        Show(state_.condition, state_.reason);
        return {};
    }

    const bool runs = Runs();
    if (!stale.isEmpty()) {
        if (runs) {
            const ThermostatDecision stop = Stop(now, QStringLiteral("sensor stale: ") + stale);
            Show(ThermostatCondition::SensorStale, stale + QStringLiteral("; stopped the heater"));
            return stop;
        }
        Show(ThermostatCondition::SensorStale, stale + QStringLiteral("; not heating without a temperature"));
        return {};
    }
    const double t = *sample.celsius;
    // With a target of 20 and a hysteresis of 0.5, heating starts below 19.5 and stops above 20.5.
    // Both tests are strict, and in between the heater keeps doing what it does, which prevents
    // rapid switching.
    const double low = target_ - config_.hysteresis;
    const double high = target_ + config_.hysteresis;

    if (runs) {
        // Comes before the band, so a low battery stops the heater without regard to min_run, as a
        // stale temperature does above.
        if (battery && battery->ShouldStop()) {
            const QString why = battery->StopReason();
            const ThermostatDecision stop = Stop(now, QStringLiteral("battery low: ") + why);
            Show(ThermostatCondition::BatteryLow, why + QStringLiteral("; stopped the heater"));
            return stop;
        }
        if (t > high) {
            // A run with no known beginning counts as long enough, so it can be stopped at once.
            const std::int64_t ran = runSinceMs_ ? now - *runSinceMs_ : config_.minRunMs;
            if (ran < config_.minRunMs) {
                Show(ThermostatCondition::HoldingMinRun,
                     QStringLiteral("%1 is above %2, but the run is %3 of min_run %4")
                         .arg(Degrees(t), Degrees(high), Duration(ran), FormatDuration(config_.minRunMs)));
                return {};
            }
            const QString why = QStringLiteral("%1 is above %2 (target %3 + %4)")
                                    .arg(Degrees(t), Degrees(high), Degrees(target_), Degrees(config_.hysteresis));
            const ThermostatDecision stop = Stop(now, why);
            Show(ThermostatCondition::Idle, why + QStringLiteral("; stopped the heater"));
            return stop;
        }
        Show(ThermostatCondition::Heating, QStringLiteral("%1, heating to %2").arg(Degrees(t), Degrees(high)));
        return {};
    }

    // After a stop the heater may still report 4; a start waits until that is over, however cold
    // it is.
    if (mode == 4) {
        Show(ThermostatCondition::Idle, QStringLiteral("%1; the heater is blowing out after a stop").arg(Degrees(t)));
        return {};
    }
    if (t >= low) {
        Show(ThermostatCondition::Idle,
             QStringLiteral("%1, not below %2 (target %3 - %4)")
                 .arg(Degrees(t), Degrees(low), Degrees(target_), Degrees(config_.hysteresis)));
        return {};
    }
    // With min_pause at 600000 ms and a stop at 1000000, a start is possible from 1600000 on. If
    // no stop is known there is no pause to wait for.
    if (stoppedAtMs_ && now - *stoppedAtMs_ < config_.minPauseMs) {
        Show(ThermostatCondition::HoldingPause,
             QStringLiteral("%1 is below %2, but the pause is %3 of min_pause %4")
                 .arg(Degrees(t), Degrees(low), Duration(now - *stoppedAtMs_), FormatDuration(config_.minPauseMs)));
        return {};
    }
    // The gate replaces the direct battery question, and its StartCheck says whether the battery
    // was the cause. Both are asked last, when a start is really due, because the guard remembers
    // a refusal for its state.
    if (gate) {
        if (const StartCheck check = gate(); !check.allowed) {
            Show(check.battery ? ThermostatCondition::BatteryLow : ThermostatCondition::Idle,
                 QStringLiteral("%1 is below %2, but the start was %3").arg(Degrees(t), Degrees(low), check.reason));
            return {};
        }
    } else if (battery) {
        if (const std::optional<QString> refusal = battery->RefuseStart()) {
            Show(ThermostatCondition::BatteryLow, QStringLiteral("%1 is below %2, but the start was %3")
                                                      .arg(Degrees(t), Degrees(low), *refusal));
            return {};
        }
    }
    // Recorded before Show, so that the action already reads "heating". A heater not at 0 now
    // counts as having left its stop, so a later 0 is a failure at once. The attempt runs from
    // this decision: a start that is not carried out ends in start_timeout and counts as failed.
    attempt_ = Attempt{now, mode != 0};
    // min_run is measured from the decision to start, so the time to reach burning is part of it.
    runSinceMs_ = now;
    const QString why = QStringLiteral("%1 is below %2 (target %3 - %4)")
                            .arg(Degrees(t), Degrees(low), Degrees(target_), Degrees(config_.hysteresis));
    Show(ThermostatCondition::Heating, why + QStringLiteral("; starting the heater"));
    return {Action::Start, why};
}

QByteArray ThermostatSettingsJson(const ThermostatSettings& settings)
{
    // The two keys must match those LoadThermostatSettings looks up, or the next start sets the
    // file aside.
    QJsonObject object;
    object.insert(QStringLiteral("mode"), ThermostatModeName(settings.mode));
    object.insert(QStringLiteral("target"), settings.target);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool SaveThermostatSettings(const QString& path, const ThermostatSettings& settings, QString* why)
{
    return WriteFileAtomically(path, ThermostatSettingsJson(settings), why);
}

LoadedThermostatSettings LoadThermostatSettings(const QString& path, const ThermostatConfig& config)
{
    LoadedThermostatSettings loaded;
    // Set first, so that each early return below hands back a usable target within the limits.
    loaded.settings.target = std::clamp(config.initialTarget, config.minTarget, config.maxTarget);
    const QString what = QStringLiteral("the thermostat's settings");
    const QString fresh = QStringLiteral("the thermostat starts off, target %1").arg(Degrees(loaded.settings.target));
    StateObject read = ReadStateObject(path, what, fresh);
    loaded.message = read.message;
    if (!read.object)
        return loaded;
    const QJsonValue mode = read.object->value(QStringLiteral("mode"));
    const QJsonValue target = read.object->value(QStringLiteral("target"));
    const std::optional<ThermostatMode> readMode = ThermostatModeByName(mode.toString());
    // Both values are checked before either is taken: a good mode next to a bad target is not
    // used, and the whole file is set aside.
    if (!mode.isString() || !readMode) {
        loaded.message = SetAside(path, what, QStringLiteral("\"mode\" is not \"off\" or \"heat\""), fresh);
        return loaded;
    }
    if (!target.isDouble() || !std::isfinite(target.toDouble())) {
        loaded.message = SetAside(path, what, QStringLiteral("\"target\" is not a number"), fresh);
        return loaded;
    }
    loaded.settings.mode = *readMode;
    // A saved target outside the limits is no damage, as the configuration may have changed: 28
    // saved and a new maximum of 25 give 25.
    loaded.settings.target = std::clamp(target.toDouble(), config.minTarget, config.maxTarget);
    return loaded;
}
