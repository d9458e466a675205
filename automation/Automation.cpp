/*
 * Decides, tick by tick, whether the heater should be started or stopped, and keeps on disk what
 * that decision needs after a restart. Tick takes in the heater's state, refreshes the battery
 * guard, the accounting and the temperature, lets at most one of three thermostats (main, timer,
 * frost) decide, and returns at most one Order, which the caller has to carry out. Interlock,
 * battery guard and run limit can stop a run whoever began it. Calls between ticks work from the
 * mode and time remembered here, and the wall clock must be set before a Tick that is to use it.
 */
#include "automation/Automation.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "automation/Durations.h"
#include "protocol/Modes.h"
#include "protocol/Scales.h"

namespace {

// Rounded for showing: a count of hours or litres is not more exact.
double Rounded(double value, int decimals)
{
    // Scales up, rounds to a whole number and scales back: 12.3456 with 2 decimals becomes
    // 1234.56, then 1235, then 12.35.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

QJsonValue Maybe(const std::optional<double>& value, int decimals)
{
    // An unknown value is written as JSON null, so a reader can tell it from a real 0.
    return value ? QJsonValue(Rounded(*value, decimals)) : QJsonValue(QJsonValue::Null);
}

std::optional<int> Period(const HeaterState& state, std::size_t index)
{
    return state.settings[index];
}

// Why a reading read at readAtMs is stale at nowMs; empty while it is not.
QString StaleReading(const char* what, std::int64_t nowMs, const std::optional<std::int64_t>& readAtMs)
{
    // No read time at all gives no reason either: a value whose age is unknown counts as not
    // stale. An age of exactly ReadingMaxAgeMs is still accepted.
    if (!readAtMs || nowMs - *readAtMs <= Automation::ReadingMaxAgeMs)
        return QString();
    return QStringLiteral("the heater's %1 is stale: last read %2 ago, more than %3")
        .arg(QLatin1String(what), ElapsedText(nowMs - *readAtMs), ElapsedText(Automation::ReadingMaxAgeMs));
}

} // namespace

// The frost thermostat begins with default frost settings; Load replaces it, and the main one,
// once the kept settings are read. The timer thermostat has nothing to load and is rebuilt for a
// timer's run in Tick.
Automation::Automation(const AutomationConfig& config)
    : config_(config),
      guard_(config.battery),
      interlock_(config.interlock),
      thermostat_(config.thermostat),
      accounting_(config.fuel),
      saved_(config.fuel),
      frost_(FrostThermostatConfig(config.thermostat, FrostSettings{})),
      timerThermostat_(config.thermostat),
      readyBy_([&config] {
          ReadyByConfig c;
          c.hysteresis = config.thermostat.hysteresis;
          // Two minutes on top of the start timeout, turned into minutes: a timeout of 300000 ms
          // gives (300000 + 120000) / 60000 = 7.
          c.retryMarginMin = double(config.thermostat.startTimeoutMs + 2 * 60 * 1000) / 60000.0;
          return c;
      }())
{
    // Tick passes this text on as the reason for a missing temperature until the first sensor
    // message replaces it.
    mqttSample_.why = QStringLiteral("no message from the sensor yet");
}

void Automation::OnSaveProblem(std::function<void(const QString&)> tell)
{
    saveProblem_ = std::move(tell);
}

// Restores the kept state and returns the lines worth telling. With an empty directory nothing is
// read, and the Save methods then write nothing. The thermostats are rebuilt here, so a call after
// ticks have begun would drop their running state.
QStringList Automation::Load(const QString& stateDir)
{
    QStringList lines;
    stateDir_ = stateDir;
    if (stateDir_.isEmpty())
        return lines;
    const LoadedThermostatSettings loaded =
        LoadThermostatSettings(QDir(stateDir_).filePath(ThermostatFileName), config_.thermostat);
    if (!loaded.message.isEmpty())
        lines << loaded.message;
    thermostat_ = Thermostat(config_.thermostat, loaded.settings);
    thermostatFile_.SetPath(QDir(stateDir_).filePath(ThermostatFileName));
    accountingFile_.SetPath(QDir(stateDir_).filePath(AccountingFileName));
    if (const QString line = accounting_.Load(accountingFile_.Path()); !line.isEmpty())
        lines << line;
    // The periodic writes between two of the file: the newer of both.
    QFile file(accountingFile_.Path());
    // A missing or unreadable file leaves no number to compare, and a file without the field reads
    // as 0, so a numbered slot then wins.
    if (file.open(QIODevice::ReadOnly))
        written_ = quint64(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("written")).toDouble());
    if (const std::optional<SlotFile::Slot> slot = SlotFile::Newest(accountingFile_.Path() + AccountingSlots);
        slot && slot->sequence > written_) {
        // Parsed into a copy, so that a slot FromJson rejects leaves the numbers from the main
        // file as they were.
        RunAccounting later = accounting_;
        if (later.FromJson(QJsonDocument::fromJson(slot->data).object()))
            accounting_ = later;
        // The counter moves on even if the slot's content was rejected, so the next save is
        // numbered above both. With 41 in the file and 43 in the slot, the slot is taken and the
        // next save is 44.
        written_ = slot->sequence;
    }
    // AccountingObject shows saved_, so it has to start from what was just loaded.
    saved_ = accounting_;
    if (const QString line = timers_.Load(QDir(stateDir_).filePath(TimersFileName)); !line.isEmpty())
        lines << line;
    if (const QString line = readyBy_.Load(QDir(stateDir_).filePath(WarmUpsFileName)); !line.isEmpty())
        lines << line;
    QString frostLine;
    frostSettings_ = LoadFrostSettings(QDir(stateDir_).filePath(FrostFileName), &frostLine);
    if (!frostLine.isEmpty())
        lines << frostLine;
    frost_ = Thermostat(FrostThermostatConfig(config_.thermostat, frostSettings_),
                        ThermostatSettings{frostSettings_.on ? ThermostatMode::Heat : ThermostatMode::Off,
                                           FrostTarget(frostSettings_)});
    if (const QString line = interlock_.Load(QDir(stateDir_).filePath(InterlockFileName)); !line.isEmpty())
        lines << line;
    return lines;
}

// The order of steps matters: guard and temperature come first because the thermostats and the
// start check read them, then the timers choose who decides, then the accounting is saved, and
// only then is one order picked by priority. The early returns at the end therefore skip no
// saving.
std::optional<Automation::Order> Automation::Tick(std::int64_t nowMs, const HeaterState& state,
                                                  const ReadingTimes& read, QStringList& problems)
{
    // An empty mode means unknown, not stopped. The branches below test for it separately, so that
    // a lost connection does not look like the end of a run.
    const std::optional<std::uint8_t> mode = state.connected ? state.mode : std::nullopt;
    // Kept for what is asked outside this function: the start check, the interlock calls and
    // SetFrost judge by the mode of the last tick.
    tickMode_ = mode;
    // Sets nowMs_ as well, which the saves and the start check use as the current time, so it has
    // to come before them.
    FeedGuard(nowMs, state, read);
    accounting_.Feed(nowMs, mode, {Period(state, 0), Period(state, 1), Period(state, 2)});

    ThermostatInput input;
    input.nowMs = nowMs;
    input.heaterMode = mode;
    if (config_.thermostat.source == ThermostatConfig::Source::Mqtt) {
        // The sensor's sample is taken with its own time; its age is judged below against
        // sensorMaxAgeMs.
        input.sample = mqttSample_;
    } else if (const QString stale = StaleReading("temperature", nowMs, read.temperatureAtMs);
               state.connected && state.temperature && !stale.isEmpty()) {
        input.sample.why = stale;
    } else if (state.connected && state.temperature) {
        input.sample.celsius = double(*state.temperature);
        // The age was already checked by StaleReading, so the reading is stamped with the present
        // and passes the sensor's age limit.
        input.sample.measuredAtMs = nowMs;
    } else {
        input.sample.why = QStringLiteral("the heater's temperature is not read (no answer)");
    }
    // The limit is inclusive: with a limit of 600000 ms, a sample measured at 100000 is fresh at
    // 700000 and too old at 700001.
    const bool fresh = input.sample.celsius && nowMs - input.sample.measuredAtMs <= config_.thermostat.sensorMaxAgeMs;
    // Has to be set before the timers are updated, since LeadOf plans from it, and before a start,
    // since the warm-up begins from it.
    temperature_ = fresh ? input.sample.celsius : std::nullopt;
    temperatureWhy_.clear();
    // The sample's own reason comes first; the general texts are for a sample without one. An
    // empty temperatureWhy_ means the temperature is usable, and CheckStart relies on that.
    if (!fresh)
        temperatureWhy_ = !input.sample.why.isEmpty() ? input.sample.why
                        : input.sample.celsius        ? QStringLiteral("the temperature is older than sensor_max_age")
                                                      : QStringLiteral("no temperature is known");
    // Only a known mode that is not running ends a manual run. While the mode is unknown the run
    // stays the owner's, so frost protection does not take it over after a short loss of contact.
    if (!IsRunning(mode) && mode)
        manualRun_ = false;
    // Feed hands back a run only when a warm-up is complete; the note is added only if Record
    // accepts it.
    if (const std::optional<WarmUp> run = warmUp_.Feed(nowMs, temperature_, IsRunning(mode))) {
        if (readyBy_.Record(*run))
            notes_ << QStringLiteral("warm-up learnt: %1 min from %2 to the band of %3 °C")
                          .arg(qRound(run->minutes))
                          .arg(run->startC)
                          .arg(run->targetC);
        SaveWarmUps();
    }

    // The timers: a run that is open holds the cabin at its target.
    const bool handedBefore = timers_.HandedOver();
    TimersInput timing;
    timing.now = wallNow_;
    timing.clockTrusted = clockTrusted_;
    timing.clockSynchronised = clockSynchronised_;
    timing.clockWhy = clockWhy_;
    // The timers ask for a lead through this call, so a ready-by timer is planned with the
    // temperature and target of this very tick.
    timing.lead = [this](const TimerEntry& timer) { return TimerLead{LeadOf(timer).ms, LeadOf(timer).why}; };
    const TimersDecision timed = timers_.Update(timing);
    notes_ << timed.lines;
    if (timed.began && manualRun_) {
        // A timer whose window opens during a manual run must not take control of it. This is told
        // to the timers before HandedOver is read below, which then leaves the timer thermostat
        // out.
        timers_.Manual(true);
        notes_ << QStringLiteral("timer %1's run is the owner's: the heater was started by hand").arg(*timed.activeId);
    }
    if (timed.changed)
        SaveTimers();

    ThermostatDecision decision;
    QString origin = QStringLiteral("thermostat");
    const Thermostat* acting = &thermostat_;
    // Picks who decides: an open timer run that was not handed over, else frost protection, else
    // the main thermostat. Updating two of them in one tick could give contradicting orders for
    // the same heater.
    const std::optional<int> running = timers_.HandedOver() ? std::nullopt : timed.activeId;
    if (running) {
        origin = QStringLiteral("timer %1").arg(*running);
        // A new run gets a fresh thermostat with the timer's target, or the main target if the
        // timer has none. The second test covers a run that is open without having begun in this
        // tick, for example after a restart.
        if (timed.began || timerThermostat_.Settings().mode != ThermostatMode::Heat) {
            timerThermostat_ = Thermostat(
                config_.thermostat,
                ThermostatSettings{ThermostatMode::Heat, timed.target.value_or(thermostat_.Settings().target)});
            // Lets the new thermostat see the heater as it is now, so that a heater already
            // running is taken as found.
            timerThermostat_.Observe(nowMs, mode);
            // The new thermostat knows of no earlier stop. It is given those of the other two, so
            // that changing hands does not cut short the pause after a run.
            timerThermostat_.PauseSince(thermostat_.StoppedAtMs());
            timerThermostat_.PauseSince(frost_.StoppedAtMs());
        }
        // The start check is passed as a callback because it belongs to a wish to start: calling
        // it regardless would record refusals for starts nobody wanted.
        decision = timerThermostat_.Update(input, &guard_, [this, origin] { return CheckStart(origin, thermostat_); });
        acting = &timerThermostat_;
        // The main thermostat only watches here, so it knows the heater's mode when control
        // returns to it.
        thermostat_.Observe(nowMs, mode);
    } else {
        // The timer's run is over or handed over. Resetting the thermostat drops its target, so
        // the next run cannot go on with the old one.
        if (timerThermostat_.Settings().mode == ThermostatMode::Heat)
            timerThermostat_ = Thermostat(config_.thermostat);
        // Frost protection gives way to a manual run and to a main thermostat set to heat.
        const bool frostDrives =
            frostSettings_.on && !manualRun_ && thermostat_.Settings().mode != ThermostatMode::Heat;
        if (timed.ended && !handedBefore && !manualRun_ && !frostDrives
            && thermostat_.Settings().mode != ThermostatMode::Heat && IsRunning(mode)) {
            // The end of a timer's run needs its own stop, as nothing else would end it: the main
            // thermostat is not heating and frost protection is not in charge. A run the owner
            // started or took over is left alone; handedBefore was read ahead of the timers'
            // update because that update may close the run.
            thermostat_.Observe(nowMs, mode);
            frost_.Observe(nowMs, mode);
            decision = {ThermostatDecision::Action::Stop,
                        QStringLiteral("timer %1's run has ended; the thermostat is off").arg(timed.endedId)};
            origin = QStringLiteral("timer %1").arg(timed.endedId);
        } else if (frostDrives) {
            origin = QStringLiteral("frost protection");
            decision = frost_.Update(input, &guard_, [this, origin] { return CheckStart(origin, thermostat_); });
            acting = &frost_;
            thermostat_.Observe(nowMs, mode);
        } else {
            decision = thermostat_.Update(input, &guard_,
                                          [this] { return CheckStart(QStringLiteral("thermostat"), timerThermostat_); });
            frost_.Observe(nowMs, mode);
        }
    }
    if (decision.action == ThermostatDecision::Action::Start) {
        lastStart_ = LastAutomaticStart{origin, true, decision.why, wallNow_.toString(Qt::ISODateWithMs)};
        // Forgets the last refusal, so the same reason is told again if it returns after this
        // start.
        lastRefusalSaid_.clear();
        const double target = acting->Settings().target;
        // The warm-up is measured towards the target of the thermostat that acted, which may be
        // the timer's or the frost one, not the main target.
        warmUp_.Started(nowMs, temperature_, target, config_.thermostat.hysteresis);
    }

    // The run limit counts a run from its last START, or from when it was
    // found going: from what was kept, after a restart on the same boot.
    if (IsRunning(mode)) {
        // An already known start is kept, so the count does not begin again at each tick. Without
        // a kept value the run counts from this tick.
        if (!runSinceMs_)
            runSinceMs_ = accounting_.RunSince().value_or(nowMs);
    } else if (mode) {
        // Reached only with a known mode that is not running; an unknown one keeps the count, so a
        // lost connection cannot prolong a run past its limit.
        runSinceMs_.reset();
        maxRunStopSent_ = false;
    }
    // Handed over before the saves below, so that they work with the current value.
    accounting_.SetRunSince(runSinceMs_);

    // Saved at a change of mode (a start, the end of a run) and at the
    // first reading, then periodically: more often while the heater runs.
    const bool changed = mode && mode != lastMode_;
    // Holds the last known mode. Running, then unknown, then running again is therefore no change
    // and forces no extra save.
    lastMode_ = mode ? mode : lastMode_;
    std::int64_t every = IsRunning(lastMode_) ? RunningSaveEveryMs : SaveEveryMs;
    // Only ever shortens the interval: a failing file is tried again after RetryEveryMs at the
    // latest.
    if (accountingFile_.Failing())
        every = std::min(every, RetryEveryMs);
    // A change of mode goes to the main file; the periodic saves pass true and may go to a slot
    // beside it.
    if (changed || !savedAccountingAtMs_)
        SaveAccounting();
    else if (nowMs - *savedAccountingAtMs_ >= every)
        SaveAccounting(true);
    if (thermostatFile_.Failing() && nowMs - thermostatTriedAtMs_ >= RetryEveryMs)
        SaveThermostat();

    // The sent flags keep a stop from being ordered again at each tick while the heater is still
    // shutting down. Each is cleared once its cause is gone, so a later cause can stop the heater
    // again.
    if (!guard_.ShouldStop())
        guardStopSent_ = false;
    // The interlock stops a run at once, whoever started it.
    if (!interlock_.Active() || !IsRunning(mode))
        interlockStopSent_ = false;
    // Comes before the thermostat's decision, so an active interlock prevails over any order that
    // decision would give.
    if (interlock_.Active() && IsRunning(mode) && !interlockStopSent_) {
        interlockStopSent_ = true;
        return InterlockStop();
    }
    if (decision.action == ThermostatDecision::Action::Start) {
        // An automatic start gives the run limit a new beginning, even if a run was already being
        // counted.
        runSinceMs_ = nowMs;
        maxRunStopSent_ = false;
        return Order{true, origin, decision.why};
    }
    if (decision.action == ThermostatDecision::Action::Stop) {
        // A thermostat may stop because of the battery. That stop is reported as the guard's and
        // marked as sent, otherwise the guard's own check would order it a second time at the next
        // tick.
        if (acting->State().condition == ThermostatCondition::BatteryLow) {
            guardStopSent_ = true;
            problems << QStringLiteral("battery guard stopped the heater: %1").arg(guard_.StopReason());
            return Order{false, QStringLiteral("battery guard"), decision.why};
        }
        return Order{false, origin, decision.why};
    }
    // Covers runs that no thermostat ended, such as one started by hand.
    if (guard_.ShouldStop() && IsRunning(mode) && !guardStopSent_) {
        guardStopSent_ = true;
        const QString why = guard_.StopReason();
        problems << QStringLiteral("battery guard stopped the heater: %1").arg(why);
        return Order{false, QStringLiteral("battery guard"), why};
    }
    // The run limit, whoever started the run.
    if (IsRunning(mode) && runSinceMs_ && config_.maxRunMs > 0 && !maxRunStopSent_
        && nowMs - *runSinceMs_ >= config_.maxRunMs) {
        // A maxRunMs of 0 turns the limit off. With 28800000 (8 hours) and a run counted from
        // 1000000, the stop goes out at the first tick at or after 29800000.
        maxRunStopSent_ = true;
        return Order{false, QStringLiteral("run limit"),
                     QStringLiteral("it has run %1 without a new start ([safety] max_run %2)")
                         .arg(ElapsedText(nowMs - *runSinceMs_), FormatDuration(config_.maxRunMs))};
    }
    return std::nullopt;
}

// Gives the guard a voltage only if the heater is connected and the reading is not stale;
// otherwise the voltage is empty, with the reason for staleness if that was the cause. Besides
// Tick, RefuseStart calls it too, so it must stay free of steps that may run only once per tick.
void Automation::FeedGuard(std::int64_t nowMs, const HeaterState& state, const ReadingTimes& read)
{
    nowMs_ = nowMs;
    const std::optional<std::uint8_t> mode = state.connected ? state.mode : std::nullopt;
    std::optional<double> volts;
    QString stale;
    if (state.connected && state.voltage) {
        stale = StaleReading("voltage", nowMs, read.voltageAtMs);
        // The shown voltage is in hundredths: 1234 is fed as 12.34 V.
        if (stale.isEmpty())
            volts = ShownVoltageHundredths(*state.voltage) / 100.0;
    }
    guard_.Feed(nowMs, volts, mode, stale);
}

// Judges a start by hand; an empty result means it may go ahead. The guard is fed first, so that
// the answer rests on the present voltage and not on that of the last tick. The interlock's
// refusal is given before the battery's.
std::optional<QString> Automation::RefuseStart(std::int64_t nowMs, const HeaterState& state, const ReadingTimes& read)
{
    FeedGuard(nowMs, state, read);
    if (const std::optional<QString> refusal = interlock_.RefuseManual())
        return refusal;
    return guard_.RefuseStart();
}

void Automation::HandOver(bool started)
{
    thermostat_.HandOver(started);
    SaveThermostat();
}

// Only a stop is returned at once. Turning the thermostat on yields no order here; a start comes
// from a later Tick, after its checks.
std::optional<Automation::Order> Automation::SetMode(ThermostatMode mode)
{
    const ThermostatDecision decision = thermostat_.SetMode(mode);
    SaveThermostat();
    if (decision.action == ThermostatDecision::Action::Stop)
        return Order{false, QStringLiteral("thermostat"), decision.why};
    return std::nullopt;
}

// A refused target leaves the file untouched, with the reason in why.
bool Automation::SetTarget(double celsius, QString* why)
{
    if (!thermostat_.SetTarget(celsius, why))
        return false;
    SaveThermostat();
    return true;
}

void Automation::Refuelled()
{
    accounting_.Refuelled();
    SaveAccounting();
}

// The whole sample is replaced, so a payload without a usable number also displaces the previous
// temperature. The time is that of arrival as given by the caller.
SensorValue Automation::SensorSample(const QByteArray& payload, std::int64_t nowMs)
{
    const SensorValue value = ParseSensorPayload(payload, config_.thermostat.sensorJsonKey);
    mqttSample_.celsius = value.celsius;
    mqttSample_.measuredAtMs = nowMs;
    mqttSample_.why = value.why;
    return value;
}

std::optional<Automation::Order> Automation::InterlockStop() const
{
    return Order{false, QStringLiteral("interlock"),
                 QStringLiteral("the interlock is active (%1)").arg(interlock_.Object(nowMs_).value(QStringLiteral("source")).toString())};
}

// Takes an interlock message and, if stop is given, returns through it the order to stop a running
// heater without waiting for the next tick.
bool Automation::InterlockMessage(const QByteArray& payload, std::int64_t nowMs, QString* why, std::optional<Order>* stop)
{
    // The time may not run backwards: a message stamped earlier than the last tick leaves nowMs_
    // as it was.
    nowMs_ = std::max(nowMs_, nowMs);
    // Compared after the message, so the file is written only if the part to be kept has changed,
    // not at each repeated message.
    const QByteArray kept = interlock_.Kept();
    const bool ok = interlock_.Message(payload, nowMs, why);
    if (interlock_.Kept() != kept)
        SaveInterlock();
    // With no stop pointer the flag stays unset, and the next Tick sends the order instead.
    // Setting it without handing over the order would lose the stop.
    if (stop && interlock_.Active() && IsRunning(tickMode_) && !interlockStopSent_) {
        interlockStopSent_ = true;
        *stop = InterlockStop();
    }
    return ok;
}

// The same steps as for a message, for a direct switch; here the order to stop is the return
// value.
std::optional<Automation::Order> Automation::SetInterlock(bool active, std::int64_t nowMs, const QString& from)
{
    nowMs_ = std::max(nowMs_, nowMs);
    const QByteArray kept = interlock_.Kept();
    interlock_.Set(active, nowMs, from);
    if (interlock_.Kept() != kept)
        SaveInterlock();
    if (active && IsRunning(tickMode_) && !interlockStopSent_) {
        interlockStopSent_ = true;
        return InterlockStop();
    }
    return std::nullopt;
}

void Automation::SaveAll()
{
    SaveThermostat();
    SaveAccounting();
    SaveTimers();
}

// Gathers what could forbid an automatic start and records a refusal. The caller names in other a
// second thermostat whose lock-out counts beside the main one's. It reads tickMode_, nowMs_ and
// temperatureWhy_, so Tick must have set them already.
StartCheck Automation::CheckStart(const QString& origin, const Thermostat& other)
{
    StartCheckInput in;
    in.origin = origin;
    in.heaterMode = tickMode_;
    if (!thermostat_.State().lockedOut && !other.State().lockedOut)
        in.lockOut = std::nullopt;
    else
        in.lockOut = QStringLiteral("the thermostat is locked out after failed starts");
    in.battery = &guard_;
    in.interlock = interlock_.RefuseAutomatic(nowMs_);
    if (!temperatureWhy_.isEmpty())
        in.temperatureProblem = temperatureWhy_;
    // Without a tank size there is no amount left to judge by, so the field stays empty.
    if (config_.fuel.tankLitres)
        in.fuelLeft = accounting_.FuelLeft();
    in.fuelReserve = config_.fuel.reserveLitres;
    StartCheck check = CheckAutomaticStart(in);
    // Frost protection has to pass a further check, on its own battery margin and fuel reserve,
    // and only if the common check allowed the start.
    if (check.allowed && origin == u"frost protection") {
        if (const std::optional<QString> refusal = FrostReserveRefusal(config_.frost, guard_.Config().startMin,
                                                                       guard_.Volts(), accounting_.FuelLeft())) {
            check.allowed = false;
            check.reason = *refusal;
        }
    }
    if (!check.allowed) {
        // Told and shown once while the same reason holds.
        const QString said = origin + check.reason;
        // Origin and reason are compared together: the same reason under another origin is told
        // anew, and so is a reason that returns after a different one.
        if (said != lastRefusalSaid_) {
            lastStart_ = LastAutomaticStart{origin, false, check.reason, wallNow_.toString(Qt::ISODateWithMs)};
            notes_ << QStringLiteral("%1's start %2").arg(origin, check.reason);
        }
        lastRefusalSaid_ = said;
    }
    return check;
}

// The clock is held as given until the next call; timers, notes of starts and the saved timers use
// this time and do not ask the system.
void Automation::SetWallClock(const QDateTime& local, bool trusted, const QString& why, bool synchronised)
{
    wallNow_ = local;
    clockTrusted_ = trusted;
    clockWhy_ = why;
    clockSynchronised_ = synchronised;
}

QStringList Automation::TakeNotes()
{
    QStringList notes;
    // Swapping with an empty list hands each note out once and leaves the list ready for the next
    // ones.
    notes.swap(notes_);
    return notes;
}

// Tells of a start or stop by hand. The flag keeps frost protection and the end of a timer's run
// from acting on the owner's run; Tick clears it when the heater is known to have stopped.
void Automation::Manual(bool started)
{
    manualRun_ = started;
    if (started) {
        // A new START: the run limit counts from here.
        runSinceMs_ = nowMs_;
        maxRunStopSent_ = false;
    }
    const bool had = timers_.HandedOver();
    timers_.Manual(started);
    // A start is saved only if it changed the hand-over; a stop is saved in either case.
    if (!started || had != timers_.HandedOver())
        SaveTimers();
}

// These names have to match the origins that Tick and SetFrost put into their orders. A new origin
// missing here would be taken for a manual one; timers are matched by prefix, so "timer 3" counts.
bool Automation::IsAutomaticOrigin(const QString& origin)
{
    return origin == u"thermostat" || origin == u"battery guard" || origin == u"frost protection" || origin == u"run limit"
        || origin == u"interlock"
        || origin.startsWith(QStringLiteral("timer "));
}

// The value as of the last Tick; its age is not checked again here.
std::optional<double> Automation::FreshTemperature() const
{
    return temperature_;
}

// A timer without a target of its own is planned for the main thermostat's, the same fallback that
// Tick uses for its run.
LeadPlan Automation::LeadOf(const TimerEntry& timer) const
{
    return readyBy_.Plan(temperature_, timer.target.value_or(thermostat_.Settings().target));
}

std::optional<int> Automation::AddTimer(const TimerEntry& timer, QString* why)
{
    // The zone comes from the wall clock that was set, so timers follow the same local time as
    // Tick; the system's zone serves only until a valid clock is there.
    const QTimeZone zone = wallNow_.isValid() ? wallNow_.timeZone() : QTimeZone::systemTimeZone();
    const std::optional<int> id = timers_.Add(timer, zone, why);
    if (id)
        SaveTimers();
    return id;
}

bool Automation::RemoveTimer(int id, QString* why)
{
    if (!timers_.Remove(id, why))
        return false;
    SaveTimers();
    return true;
}

bool Automation::SetTimerOn(int id, bool on, QString* why)
{
    if (!timers_.SetOn(id, on, why))
        return false;
    SaveTimers();
    return true;
}

// Builds the timers' view without moving them on: the windows are worked out from the held clock
// and the present lead, and no run is opened or closed.
QJsonObject Automation::TimersObject() const
{
    TimersInput timing;
    timing.now = wallNow_;
    timing.clockTrusted = clockTrusted_;
    timing.clockSynchronised = clockSynchronised_;
    timing.clockWhy = clockWhy_;
    const LeadFor lead = [this](const TimerEntry& timer) { return TimerLead{LeadOf(timer).ms, LeadOf(timer).why}; };
    QJsonArray list;
    std::optional<int> active;
    for (const TimerEntry& timer : timers_.List()) {
        const std::optional<TimerWindow> next = timers_.Next(timer, wallNow_, lead);
        QJsonObject o = TimerObject(timer, next);
        o.insert(QStringLiteral("target"), timer.target.value_or(thermostat_.Settings().target));
        if (timer.readyBy) {
            const LeadPlan plan = LeadOf(timer);
            o.insert(QStringLiteral("lead_minutes"), double(plan.ms / 60000));
            o.insert(QStringLiteral("lead"), plan.why);
            o.insert(QStringLiteral("learnt"), plan.learnt);
        }
        // The end is not part of the window: from 06:00 to 07:00, 06:00 is inside and 07:00 is
        // not. If windows overlap, the last timer in the list is shown.
        if (next && wallNow_.isValid() && next->start <= wallNow_ && wallNow_ < next->end)
            active = timer.id;
        list.append(o);
    }
    QJsonObject o;
    o.insert(QStringLiteral("timers"), list);
    // A run handed over to the owner is shown as no active timer, as Tick then does not let the
    // timer decide either.
    o.insert(QStringLiteral("active"), active && !timers_.HandedOver() ? QJsonValue(*active) : QJsonValue(QJsonValue::Null));
    const std::optional<QString> clock = timers_.ClockProblem(timing);
    o.insert(QStringLiteral("clock"), clock ? QStringLiteral("waiting for the clock: ") + *clock : QStringLiteral("ok"));
    o.insert(QStringLiteral("last_start"), LastAutomaticStartObject(lastStart_));
    o.insert(QStringLiteral("warmups_learnt"), int(readyBy_.Runs().size()));
    return o;
}

bool Automation::SetFrost(const QJsonObject& request, QString* why, std::optional<Order>* stop)
{
    // Worked on as a copy, so a refused request leaves the settings in force unchanged.
    FrostSettings next = frostSettings_;
    if (!ApplyFrostRequest(request, next, why))
        return false;
    // Returning here also keeps the frost thermostat as it is; rebuilding it for an unchanged
    // request would throw away its state.
    if (next.on == frostSettings_.on && next.below == frostSettings_.below && next.rise == frostSettings_.rise)
        return true; // nothing changed (or only asked)
    const bool wasOn = frostSettings_.on;
    frostSettings_ = next;
    SaveFrost();
    if (wasOn && !next.on) {
        // The old thermostat has to be asked before it is replaced below, since only it knows
        // whether the present run is its own and needs a stop.
        const ThermostatDecision off = frost_.SetMode(ThermostatMode::Off);
        if (off.action == ThermostatDecision::Action::Stop && stop)
            *stop = Order{false, QStringLiteral("frost protection"), QStringLiteral("frost protection was turned off")};
    }
    // The band anew; a run is taken as found at the next tick, the pause
    // after the last one kept.
    const std::optional<std::int64_t> stoppedAtMs = frost_.StoppedAtMs();
    frost_ = Thermostat(FrostThermostatConfig(config_.thermostat, next),
                        ThermostatSettings{next.on ? ThermostatMode::Heat : ThermostatMode::Off, FrostTarget(next)});
    frost_.PauseSince(stoppedAtMs);
    // The main thermostat's last stop is passed on too, so the new frost thermostat takes account
    // of a run that was not its own.
    frost_.PauseSince(thermostat_.StoppedAtMs());
    // With a known mode the new thermostat sees the heater right away; otherwise the next tick
    // shows it.
    if (tickMode_)
        frost_.Observe(nowMs_, tickMode_);
    return true;
}

QJsonObject Automation::FrostObject() const
{
    const ThermostatState& s = frost_.State();
    QJsonObject o;
    o.insert(QStringLiteral("on"), frostSettings_.on);
    o.insert(QStringLiteral("below"), frostSettings_.below);
    o.insert(QStringLiteral("rise"), frostSettings_.rise);
    // While frost protection is off, condition and reason are fixed texts, so the idle
    // thermostat's state does not show through.
    o.insert(QStringLiteral("condition"), frostSettings_.on ? ConditionId(s.condition) : QStringLiteral("off"));
    o.insert(QStringLiteral("reason"), frostSettings_.on ? s.reason : QStringLiteral("frost protection is off"));
    o.insert(QStringLiteral("battery_margin"), config_.frost.batteryMargin);
    o.insert(QStringLiteral("fuel_reserve"),
             config_.frost.fuelReserve ? QJsonValue(*config_.frost.fuelReserve) : QJsonValue(QJsonValue::Null));
    return o;
}

void Automation::SaveFrost()
{
    if (stateDir_.isEmpty())
        return;
    QString why;
    // A failed write is only reported, if anyone listens; the new settings stay in force in
    // memory.
    if (!SaveFrostSettings(QDir(stateDir_).filePath(FrostFileName), frostSettings_, &why) && saveProblem_)
        saveProblem_(why);
}

void Automation::SaveInterlock()
{
    if (stateDir_.isEmpty())
        return;
    QString why;
    if (!WriteFileAtomically(QDir(stateDir_).filePath(InterlockFileName), interlock_.Kept(), &why) && saveProblem_)
        saveProblem_(why);
}

void Automation::SaveTimers()
{
    if (stateDir_.isEmpty())
        return;
    QString why;
    // The wall clock is handed over with the file, so the caller should have set it before timers
    // are changed.
    if (!timers_.Save(QDir(stateDir_).filePath(TimersFileName), wallNow_, &why) && saveProblem_)
        saveProblem_(why);
}

void Automation::SaveWarmUps()
{
    if (stateDir_.isEmpty())
        return;
    QString why;
    if (!readyBy_.Save(QDir(stateDir_).filePath(WarmUpsFileName), &why) && saveProblem_)
        saveProblem_(why);
}

// A file that cannot be written is told once, and once more when it is
// written again; what is in memory goes on.
void Automation::SaveThermostat()
{
    if (stateDir_.isEmpty())
        return;
    // Noted before the write, so the wait for the next try counts from this attempt even if it
    // fails.
    thermostatTriedAtMs_ = nowMs_;
    const QString why = thermostatFile_.Write(ThermostatSettingsJson(thermostat_.Settings()));
    if (!why.isEmpty() && saveProblem_)
        saveProblem_(why);
}

// Saves the accounting to its slots if inPlace, otherwise to the main file. Both carry one rising
// number, which is how Load finds the newer.
void Automation::SaveAccounting(bool inPlace)
{
    // Counts as a save even if nothing is written or the write fails; otherwise the periodic check
    // in Tick would come back here at each tick.
    savedAccountingAtMs_ = nowMs_;
    if (stateDir_.isEmpty()) {
        // With no file to wait for, the shown numbers simply follow the ones in memory.
        saved_ = accounting_;
        return;
    }
    // Nothing new (the heater not read): nothing to write.
    QJsonObject object = accounting_.ToJson();
    // Made before the number is added: with the number inside, no two texts would be equal and the
    // comparison below would never skip a write.
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (json == writtenAccounting_ && !accountingFile_.Failing())
        return;
    // While the file cannot be written, each try is at the file.
    inPlace = inPlace && !accountingFile_.Failing();
    // Numbered, so that Load takes the newer of the file and its slots.
    object.insert(QStringLiteral("written"), double(++written_));
    const QJsonDocument document(object);
    const QString why = inPlace ? accountingFile_.WriteSlot(AccountingSlots, written_, document.toJson(QJsonDocument::Compact))
                                : accountingFile_.Write(document.toJson(QJsonDocument::Indented));
    // Only a write that succeeded moves the shown and compared copies on. After a failure the next
    // try still sees something to write, and the shown numbers stay at those last kept.
    if (accountingFile_.Written()) {
        writtenAccounting_ = json;
        saved_ = accounting_;
    }
    if (!why.isEmpty() && saveProblem_)
        saveProblem_(why);
}

QJsonObject Automation::ThermostatObject() const
{
    const ThermostatState& s = thermostat_.State();
    QJsonObject o;
    o.insert(QStringLiteral("mode"), ThermostatModeName(s.mode));
    o.insert(QStringLiteral("target"), s.target);
    o.insert(QStringLiteral("condition"), ConditionId(s.condition));
    o.insert(QStringLiteral("reason"), s.reason);
    o.insert(QStringLiteral("action"), s.action);
    o.insert(QStringLiteral("temperature"), Maybe(s.temperature, 1));
    o.insert(QStringLiteral("failed_starts"), s.failedStarts);
    o.insert(QStringLiteral("locked_out"), s.lockedOut);
    o.insert(QStringLiteral("handed_over"), s.handedOver);
    o.insert(QStringLiteral("source"),
             config_.thermostat.source == ThermostatConfig::Source::Mqtt ? QStringLiteral("mqtt") : QStringLiteral("heater"));
    return o;
}

QJsonObject Automation::BatteryObject() const
{
    QJsonObject o;
    o.insert(QStringLiteral("enabled"), guard_.Config().enabled);
    o.insert(QStringLiteral("volts"), Maybe(guard_.Volts(), 2));
    o.insert(QStringLiteral("start_min"), guard_.Config().startMin);
    o.insert(QStringLiteral("stop_below"), guard_.Config().stopBelow);
    const std::optional<QString> refusal = guard_.StartRefusal();
    o.insert(QStringLiteral("start_allowed"), !refusal.has_value());
    o.insert(QStringLiteral("stopping"), guard_.ShouldStop());
    o.insert(QStringLiteral("text"), guard_.StateText(nowMs_));
    return o;
}

// Shows saved_, not the live counters, so the numbers change with the saves and not with each
// tick.
QJsonObject Automation::AccountingObject() const
{
    const RunAccounting& a = saved_;
    QJsonObject hours;
    // The position is the mode slot, so the order must follow the slots of RunAccounting and there
    // must be a name for each of ModeSlots.
    const char* names[] = {"stop", "kindling", "burning1", "burning2", "blowing", "other"};
    for (int m = 0; m < RunAccounting::ModeSlots; ++m)
        hours.insert(QLatin1String(names[m]), Rounded(a.Hours(m), 4));
    QJsonObject o;
    o.insert(QStringLiteral("hours"), hours);
    // Kindling and the two burning stages; blowing is not counted as running. They are added
    // before rounding: 0.5 + 2 + 1.25 gives 3.75.
    o.insert(QStringLiteral("run_hours"), Rounded(a.Hours(1) + a.Hours(2) + a.Hours(3), 4));
    o.insert(QStringLiteral("starts"), a.Starts());
    o.insert(QStringLiteral("failed_starts"), a.FailedStarts());
    o.insert(QStringLiteral("strokes"), Rounded(a.Strokes(), 1));
    o.insert(QStringLiteral("litres"), Rounded(a.Litres(), 4));
    o.insert(QStringLiteral("litres_since_refuel"), Rounded(a.LitresSinceRefuel(), 4));
    o.insert(QStringLiteral("fuel_left"), Maybe(a.FuelLeft(), 3));
    o.insert(QStringLiteral("ml_per_stroke"), a.Config().mlPerStroke);
    return o;
}

// What the interlock shows, without its reason's running "last heard ... ago".
QJsonObject Automation::InterlockKey() const
{
    const QJsonObject o = InterlockObject();
    return QJsonObject{{QStringLiteral("active"), o.value(QStringLiteral("active"))},
                       {QStringLiteral("source"), o.value(QStringLiteral("source"))},
                       {QStringLiteral("blocks"), o.value(QStringLiteral("blocks_automatic_starts"))}};
}

// A compact text of the shown state that can be compared with an earlier one to see whether
// something changed. Voltage and the guard's state text are left out, as they would alter it with
// small movements; the thermostat's temperature is in it, rounded to one decimal, so 20.96 and
// 21.04 both count as 21.
QByteArray Automation::ShownKey() const
{
    QJsonObject battery;
    battery.insert(QStringLiteral("allowed"), !guard_.StartRefusal().has_value());
    battery.insert(QStringLiteral("stopping"), guard_.ShouldStop());
    // The time of the guard's last action makes two actions with otherwise equal fields differ; -1
    // stands for none yet.
    battery.insert(QStringLiteral("acted"), guard_.LastActionAtMs() ? double(*guard_.LastActionAtMs()) : -1.0);
    const QJsonObject both{{QStringLiteral("t"), ThermostatObject()},
                           {QStringLiteral("b"), battery},
                           {QStringLiteral("s"), LastAutomaticStartObject(lastStart_)},
                           {QStringLiteral("f"), FrostObject()},
                           {QStringLiteral("i"), InterlockKey()}};
    QByteArray key = QJsonDocument(both).toJson(QJsonDocument::Compact);
    // The timers, each with on or off.
    for (const TimerEntry& timer : timers_.List())
        key += QByteArray::number(timer.id) + (timer.on ? '+' : '-');
    // The sign also separates the ids: timer 3 on and timer 5 off add "3+5-".
    return key;
}
