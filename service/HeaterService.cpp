/*
 * Turns a timer tick and the requests of several front ends into one orderly stream of heater
 * transactions. Submit checks a request, puts it in its origin's line and calls Drain, which takes
 * jobs in turn, polls in between when a poll is due, and hands the answer to the job's callback.
 * Tick reopens a closed port or polls, and the automation then may submit orders of its own by the
 * same path. A transaction runs the event loop while it waits, so these methods can be entered
 * again midway: Busy, draining_ and quitting_ keep a second run out.
 */
#include "service/HeaterService.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTimeZone>

#include <algorithm>
#include <climits>

#include "service/Log.h"
#include "service/SystemClock.h"
#include "automation/Durations.h"
#include "heater/CommandRules.h"
#include "heater/Connection.h"
#include "heater/HeaterReadings.h"
#include "heater/JsonObject.h"
#include "heater/NoAnswer.h"
#include "heater/PanelState.h"
#include "heater/Polling.h"
#include "heater/Readings.h"
#include "heater/SettingsTransfer.h"
#include "heater/Transaction.h"
#include "kalvenor/Version.h"
#include "link/PortUnit.h"
#include "protocol/Commands.h"

namespace {
// Sets the timer, the age at which PollDue asks for a poll, and the seconds named in the
// lost-heater warning, which divides it by 1000: keep it a whole number of seconds.
constexpr int PollIntervalMs = 1000;
// Counted in ticks but logged as seconds, which agree only while a tick lasts 1000 ms.
constexpr int ReopenEveryTicks = 5;

// The exit code and the message go into the JSON as well as the fields, so that a front end
// passing on only the JSON still tells the same failure.
HeaterAnswer Failure(const QString& message, int exit)
{
    HeaterAnswer answer;
    answer.exit = exit;
    answer.error = message;
    answer.json = FailureJson(message, exit);
    return answer;
}
// "refused start from MQTT: the heater is burning (...)": the refusal's own
// "refused: " said once.
QString RefusedText(const QString& name, const QString& origin, QString refusal)
{
    const QString said = QStringLiteral("refused: ");
    if (refusal.startsWith(said))
        refusal.remove(0, said.size());
    // The three-string arg fills all the places in one pass, so a "%1" inside an origin or a
    // refusal is not filled in again.
    return QStringLiteral("refused %1 from %2: %3").arg(name, origin, refusal);
}
} // namespace

// session_ is given view_, so view_ must stay declared before it in the class: members are built
// in the order of their declaration. Polling waits for Start to enable the timer.
HeaterService::HeaterService(const QString& port, QObject* parent)
    : QObject(parent),
      portOption_(port),
      session_(view_, this, QStringLiteral("Timer2")),
      pollTimer_(QStringLiteral("Timer1"), PollIntervalMs, this)
{
    // Started here, before anything can ask for it: elapsed() on a QElapsedTimer that was never
    // started has no defined value.
    clock_.start();
    view_.SetClock(&clock_);
    connect(&pollTimer_, &TTimer::timeout, this, &HeaterService::Tick);
}

// The session, ending after this, closes the port.
HeaterService::~HeaterService()
{
    // Both callbacks capture this. diagnostics_ and automation_ are declared after session_ and so
    // are destroyed before it; a callback while the session closes the port would reach members
    // already gone.
    SetConnectionObserver({});
    SetTransactionObserver({});
}

// True means that there is a port to try, not that it is open: a failed TryOpenPort leaves the
// retry to Tick.
bool HeaterService::Start(QString& why)
{
    port_ = ChoosePort(portOption_.isEmpty() ? std::nullopt : std::optional(portOption_.toStdString())).port;
    if (port_.empty()) {
        why = QStringLiteral("no serial port: set [heater] port in the configuration, or give --port");
        return false;
    }
    // The panel's state (the session has set up the rest); the fallbacks
    // take the initial positions.
    ResetPanelState();
    // Indexed by the setting's slot, not by its place in the table. TakeAnswer overwrites an entry
    // once the heater has answered a set.
    for (const auto& s : SettingTable)
        LastAccepted[s.slot] = s.initial;
    diagnostics_.SetPort(QString::fromStdString(port_));
    // Each transaction counts, whichever front end asked for it.
    SetTransactionObserver([this](const TransactionOutcome& outcome) { diagnostics_.Count(outcome); });
    // Both observers are in place before the first TryOpenPort, so that nothing that happens on
    // opening is missed.
    SetConnectionObserver([this](bool connected) { OnConnection(connected); });
    TryOpenPort();
    pollTimer_.SetEnabled(true);
    return true;
}

bool HeaterService::PortIsOpen() const
{
    return PortOpen;
}

// A failure sets the countdown for Tick and keeps the reason in two forms: the bare problem, to
// tell whether it is a new one, and the full sentence, with which requests are refused while the
// port is closed.
void HeaterService::TryOpenPort()
{
    const QString shown = QString::fromStdString(port_);
    std::string reason;
    if (session_.Open(port_, &reason)) {
        LogLine(QStringLiteral("opened %1").arg(shown));
        // Forgetting the old problem lets the same one be logged again if it comes back after a
        // successful open.
        lastPortProblem_.clear();
        lastPortReason_.clear();
        return;
    }
    const QString problem = QString::fromStdString(reason);
    // Logged only when the reason differs from the last one, so a port that stays missing gives
    // one line rather than one per attempt.
    if (problem != lastPortProblem_)
        LogWarning(QStringLiteral("cannot use %1: %2; trying again every %3 s").arg(shown, problem).arg(ReopenEveryTicks));
    lastPortProblem_ = problem;
    lastPortReason_ = QStringLiteral("cannot use %1: %2").arg(shown, problem);
    openCountdown_ = ReopenEveryTicks;
}

// A tick does one of three things: retries a closed port, steps aside for a running request, or
// polls and then drains. CheckState ends the first and the last, so that a change is signalled
// once the values are in.
void HeaterService::Tick()
{
    if (quitting_)
        return;
    LogRepeatedCounts();
    if (!PortOpen) {
        // Set to 5, the countdown reaches 0 on the fifth tick. After a successful open it is
        // already 0 or less, so a port lost later is tried again on the first tick that finds it
        // closed. Ticks while Busy do not count down.
        if (!Busy && --openCountdown_ <= 0)
            TryOpenPort();
        // Nothing read: the accounting leaves the time out, the thermostat
        // says it has no answer.
        RunAutomation();
        CheckState();
        return;
    }
    // While a request runs (its wait runs the event loop), the poll waits
    // for it to end: Drain polls between two requests when one is due.
    if (Busy || draining_)
        return;
    Poll();
    Drain();
    CheckState();
}

// A timer never started counts as due, so the first poll does not wait for an interval to pass.
bool HeaterService::PollDue() const
{
    return PortOpen && (!lastPoll_.isValid() || lastPoll_.elapsed() >= PollIntervalMs);
}

void HeaterService::Poll()
{
    // Restarted before the readings, so the interval runs from start to start. It also keeps
    // PollDue quiet for a Drain entered from RunAutomation below, unless this poll itself took a
    // second or more.
    lastPoll_.start();
    // A heater that has gone silent is asked once a tick, not sent the
    // whole connect sequence: a request waiting behind it is answered as
    // soon as on the port itself.
    if (Connected || Answers())
        PollTick();
    // The connection is settled before the automation runs, so that an order it submits meets the
    // current heaterLost_.
    NoteConnection();
    RunAutomation();
}

ReadingTimes HeaterService::ReadTimes() const
{
    return {view_.VoltageReadAtMs(), view_.TemperatureReadAtMs()};
}

// A heater not yet marked lost passes without any traffic, and PollTick goes on with its own
// sequence. A lost one must first answer a single mode read; if it does, PollTick follows within
// the same poll.
bool HeaterService::Answers()
{
    if (!heaterLost_)
        return true;
    Unanswered missed;
    if (Ask(ReadMode, 0, &missed))
        return true;
    // Kept for Submit, which refuses with this result at once. It is still empty between the poll
    // that first marks the heater lost and the next one, and a request in that gap is queued as
    // usual.
    lastMissed_ = missed;
    return false;
}

// heaterLost_ follows the silence itself, saidLost_ only whether a warning went out. A heater
// silent from the start sets the first alone, so its first answer is not logged as a return.
void HeaterService::NoteConnection()
{
    const QString shown = QString::fromStdString(port_);
    if (Connected) {
        if (saidLost_)
            LogLine(QStringLiteral("the heater answers again on %1").arg(shown));
        saidLost_ = false;
        heaterLost_ = false;
        heaterAnswered_ = true;
    } else if (!heaterLost_) {
        // Silent since the port opened, or since it last answered: only the
        // latter is news.
        if (heaterAnswered_) {
            LogWarning(QStringLiteral("the heater on %1 stopped answering (unplugged, or without power); asking again every %2 s")
                        .arg(shown)
                        .arg(PollIntervalMs / 1000));
            saidLost_ = true;
        }
        heaterLost_ = true;
        heaterAnswered_ = false;
    }
}

// Load comes last, when the problem callback, the earliest date and the clock are already set. Its
// lines are warnings and do not keep the automation from running.
void HeaterService::Automate(const AutomationConfig& config, const QString& stateDir)
{
    automation_ = std::make_unique<Automation>(config);
    automation_->OnSaveProblem([](const QString& why) { LogWarning(why); });
    // A wall clock before the build's day is wrong (a board without a
    // real-time clock at boot): the timers wait for a believable one.
    automation_->SetClockNotBefore(QDateTime(QDate::fromString(QStringLiteral(KALVENOR_BUILD_DATE), Qt::ISODate),
                                             QTime(0, 0), QTimeZone::utc()));
    // The accounting carries a reading over a restart on the same boot
    // (the clock started with the service).
    automation_->SetClock(QSysInfo::bootUniqueId(), clock_.msecsSinceReference());
    for (const QString& line : automation_->Load(stateDir))
        LogWarning(line);
}

// Notes and problems are written before the order is run, so the log gives the grounds ahead of
// the start or stop.
void HeaterService::RunAutomation()
{
    if (!automation_)
        return;
    QStringList problems;
    SetWallClock();
    const std::optional<Automation::Order> order = automation_->Tick(clock_.elapsed(), view_.Heater(), ReadTimes(), problems);
    for (const QString& note : automation_->TakeNotes())
        LogLine(note);
    for (const QString& problem : problems)
        ReportProblem(problem);
    if (order)
        RunOrder(*order);
}

// Called before the timers are ticked, added or listed, so that they reckon from the present time.
// Without requireSyncedClock the system's time is passed on with no verdict on it.
void HeaterService::SetWallClock()
{
    if (!automation_->Config().requireSyncedClock) {
        automation_->SetWallClock(QDateTime::currentDateTime());
        return;
    }
    const ClockTrust trust = SystemClockTrust();
    automation_->SetWallClock(QDateTime::currentDateTime(), trust.trusted, trust.why, trust.trusted);
}

void HeaterService::RunOrder(const Automation::Order& order)
{
    const QString verb = order.start ? QStringLiteral("starts") : QStringLiteral("stops");
    LogLine(QStringLiteral("%1 %2 the heater: %3").arg(order.origin, verb, order.why));
    HeaterRequest request;
    request.kind = order.start ? HeaterRequest::Kind::Start : HeaterRequest::Kind::Stop;
    // The callback is empty because nobody waits for the answer: Submit and Drain report refusals
    // and failures themselves. From a tick's poll the order runs before this returns; from a poll
    // inside Drain it is queued, and that loop takes it up.
    Submit(request, order.origin, [](const HeaterAnswer&) {});
}

bool HeaterService::SetThermostat(std::optional<ThermostatMode> mode, std::optional<double> target, QString& why)
{
    if (!automation_) {
        why = QStringLiteral("the service runs without automation");
        return false;
    }
    // The target goes first because it can be refused: a request with a bad target and a new mode
    // then changes neither.
    if (target && !automation_->SetTarget(*target, &why))
        return false;
    if (mode) {
        LogLine(QStringLiteral("thermostat set to %1").arg(ThermostatModeName(*mode)));
        if (const std::optional<Automation::Order> order = automation_->SetMode(*mode))
            RunOrder(*order);
    }
    if (target)
        LogLine(QStringLiteral("thermostat target %1").arg(automation_->Thermo().State().target));
    CheckState();
    return true;
}

std::optional<int> HeaterService::AddTimer(const TimerEntry& timer, QString& why)
{
    if (!automation_) {
        why = QStringLiteral("the service runs without automation");
        return std::nullopt;
    }
    SetWallClock();
    const std::optional<int> id = automation_->AddTimer(timer, &why);
    if (id) {
        // This object is a copy for the log line, so removing keys from it leaves the timer as it
        // is.
        QJsonObject shown = TimerObject(*automation_->TimerList().Find(*id), std::nullopt);
        shown.remove(QStringLiteral("next_start"));
        shown.remove(QStringLiteral("next_end"));
        LogLine(QStringLiteral("timer %1 added: %2")
                    .arg(*id)
                    .arg(QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact))));
    }
    CheckState();
    return id;
}

bool HeaterService::SetFrost(const QJsonObject& request, QString& why)
{
    if (!automation_) {
        why = QStringLiteral("the service runs without automation");
        return false;
    }
    std::optional<Automation::Order> stop;
    if (!automation_->SetFrost(request, &why, &stop))
        return false;
    // Read back after the change, so the log shows the values in force, also for keys the request
    // left out.
    const QJsonObject frost = automation_->FrostObject();
    if (request.size() > 1)
        LogLine(QStringLiteral("frost protection %1, below %2 °C, rise %3 °C")
                    .arg(frost.value(QStringLiteral("on")).toBool() ? QStringLiteral("on") : QStringLiteral("off"))
                    .arg(frost.value(QStringLiteral("below")).toDouble())
                    .arg(frost.value(QStringLiteral("rise")).toDouble()));
    if (stop)
        RunOrder(*stop);
    CheckState();
    return true;
}

QJsonObject HeaterService::TimersObject()
{
    if (!automation_)
        return {};
    SetWallClock();
    return automation_->TimersObject();
}

bool HeaterService::ChangeTimer(int id, const QString& action, QString& why)
{
    if (!automation_) {
        why = QStringLiteral("the service runs without automation");
        return false;
    }
    // Takes "remove", "on" or "off": whatever is neither of the first two turns the timer off, so
    // the caller must have checked the word.
    const bool done = action == u"remove" ? automation_->RemoveTimer(id, &why)
                                          : automation_->SetTimerOn(id, action == u"on", &why);
    if (done)
        LogLine(QStringLiteral("timer %1 %2").arg(id).arg(action == u"remove" ? QStringLiteral("removed")
                                                                             : QStringLiteral("turned ") + action));
    CheckState();
    return done;
}

void HeaterService::Refuelled()
{
    if (!automation_)
        return;
    automation_->Refuelled();
    LogLine(QStringLiteral("refuelled"));
    CheckState();
}

std::optional<SensorValue> HeaterService::SensorSample(const QByteArray& payload)
{
    if (!automation_)
        return std::nullopt;
    // Stamped with the same monotonic clock that RunAutomation passes to Tick, so the sample's age
    // stays right when the wall clock is set.
    const SensorValue value = automation_->SensorSample(payload, clock_.elapsed());
    if (!value.celsius)
        LogVerbose(QStringLiteral("sensor: %1").arg(value.why));
    return value;
}

bool HeaterService::SetInterlock(bool active, const QString& from, QString& why)
{
    if (!automation_) {
        why = QStringLiteral("the service runs without automation");
        return false;
    }
    // Read before the change: a repeated message with the same state still reaches the automation,
    // but is not logged again.
    const bool was = automation_->InterlockState().Active();
    const std::optional<Automation::Order> stop = automation_->SetInterlock(active, clock_.elapsed(), from);
    if (was != active)
        LogLine(QStringLiteral("interlock %1 from %2").arg(active ? QStringLiteral("active") : QStringLiteral("clear"), from));
    if (stop)
        RunOrder(*stop);
    CheckState();
    return true;
}

void HeaterService::InterlockMessage(const QByteArray& payload)
{
    if (!automation_)
        return;
    const bool was = automation_->InterlockState().Active();
    QString why;
    std::optional<Automation::Order> stop;
    if (!automation_->InterlockMessage(payload, clock_.elapsed(), &why, &stop))
        LogLine(QStringLiteral("interlock: %1").arg(why));
    else if (was != automation_->InterlockState().Active())
        LogLine(QStringLiteral("interlock %1 from mqtt")
                    .arg(automation_->InterlockState().Active() ? QStringLiteral("active") : QStringLiteral("clear")));
    // Looked at whether or not the payload was understood, so a stop order given along with a
    // complaint is carried out too.
    if (stop)
        RunOrder(*stop);
    CheckState();
}

QJsonObject HeaterService::InterlockObject() const
{
    return automation_ ? automation_->InterlockObject() : QJsonObject();
}

void HeaterService::OnConnection(bool connected)
{
    // A lost heater shows at once, also in the middle of a long sequence; a
    // found one when the state is next looked at (the end of its tick),
    // with its values.
    if (connected) {
        found_ = true;
        return;
    }
    // Cancels a find not yet told. A heater found and lost again within one sequence thus gives
    // neither signal, and front ends see true and false strictly in turn.
    found_ = false;
    if (toldConnected_) {
        toldConnected_ = false;
        emit HeaterConnected(false);
    }
    CheckState();
}

// The one place that emits StateChanged. It compares the heater's state and the automation's key
// with those last shown, so it may be called after any step, changed or not; the first call emits
// regardless.
void HeaterService::CheckState()
{
    if (found_) {
        found_ = false;
        if (!toldConnected_) {
            toldConnected_ = true;
            emit HeaterConnected(true);
        }
    }
    const HeaterState now = view_.Heater();
    const QByteArray shown = automation_ ? automation_->ShownKey() : QByteArray();
    if (lastState_ && *lastState_ == now && shown == lastShown_)
        return;
    // Stored before the signal: a slot that submits a request can bring control back here, and
    // that inner call must find nothing new.
    lastState_ = now;
    lastShown_ = shown;
    emit StateChanged();
}

// The last problem and the diagnostics are updated even when the log holds the line back, so they
// name the latest case while the log and the signal show the first.
void HeaterService::ReportProblem(const QString& text, const QString& kind)
{
    bool told = true;
    if (kind.isEmpty())
        LogWarning(text);
    else
        told = LogRepeated(LogPriority::Warning, kind, text);
    diagnostics_.RecordError(text);
    lastProblem_ = text;
    lastProblemAt_ = QDateTime::currentMSecsSinceEpoch();
    // A flood of one kind reaches the watchers as the log has it: its first.
    if (told)
        emit Problem(text);
}

void HeaterService::SetActuatorTests(bool exposed, std::int64_t timeoutMs)
{
    // The timeout is read when a test's timer is made, so a test already running keeps the
    // interval it began with.
    actuatorTestsExposed_ = exposed;
    actuatorTestTimeoutMs_ = timeoutMs;
}

void HeaterService::EndActuatorTest(const ActuatorInfo& actuator)
{
    // Called from the timer's own signal: it goes once that has returned.
    if (const auto it = actuatorTests_.find(&actuator); it != actuatorTests_.end()) {
        // release() takes the timer out of the map's ownership first. Erasing the entry while it
        // still owned the timer would delete the object whose signal is being handled.
        it->second.release()->deleteLater();
        actuatorTests_.erase(it);
    }
    LogLine(QStringLiteral("switches %1 off: an actuator test from a remote front end ends after %2")
                .arg(Utf8(actuator.name), FormatDuration(actuatorTestTimeoutMs_)));
    HeaterRequest request;
    request.kind = HeaterRequest::Kind::Off;
    // Only the address is kept, in the queue and in the timer's callback, so the actuator must
    // outlive both.
    request.actuator = &actuator;
    Submit(request, QStringLiteral("the actuator test timeout"), [](const HeaterAnswer&) {});
}

// done is called once on each path: here for a refusal, by Drain after the run, or by Shutdown. As
// Drain is called at the end, it may run before Submit returns, so a caller must have its state
// ready beforehand.
void HeaterService::Submit(const HeaterRequest& request, const QString& origin, Done done, bool timed)
{
    const QString name = HeaterRequestName(request.kind);
    if (quitting_) {
        done(Failure(name + QStringLiteral(": the service is stopping"), ExitPortUnusable));
        return;
    }
    if (!PortOpen) {
        const QString why = lastPortReason_.isEmpty() ? QStringLiteral("the port is not open") : lastPortReason_;
        ReportProblem(QStringLiteral("dropped %1 from %2: %3").arg(name, origin, why),
                      QStringLiteral("port closed for ") + origin);
        done(Failure(why, ExitPortUnusable));
        return;
    }
    // A heater the service has found silent: the answer its last read got,
    // at once, rather than after a transaction of its own.
    if (heaterLost_ && !Connected && lastMissed_) {
        const QString why = NoAnswerText(HeaterRequestWord(request.kind), lastMissed_->code, CommandAttempts,
                                         lastMissed_->line);
        ReportProblem(QStringLiteral("%1 from %2 failed: %3").arg(name, origin, why));
        done(Failure(why, ExitNoAnswer));
        return;
    }
    if (const std::optional<QString> refusal = RefusalInMode(request, view_.Heater().mode)) {
        ReportProblem(RefusedText(name, origin, *refusal), QStringLiteral("refused %1 from %2").arg(name, origin));
        done(Failure(name + QStringLiteral(": ") + *refusal, ExitRefused));
        return;
    }
    const bool manual = !Automation::IsAutomaticOrigin(origin);
    if (automation_ && request.kind == HeaterRequest::Kind::Start) {
        if (const std::optional<QString> refusal =
                automation_->RefuseStart(clock_.elapsed(), view_.Heater(), ReadTimes())) {
            ReportProblem(RefusedText(name, origin, *refusal), QStringLiteral("refused %1 from %2").arg(name, origin));
            done(Failure(name + QStringLiteral(": ") + *refusal, ExitRefused));
            return;
        }
    }
    // Good only until Drain, which takes lines out of the queue; do not use the pointer after that
    // call.
    Line* line = LineOf(origin);
    // With 64 waiting, the next client request is turned away, but the automation's orders still
    // get in: a stop must not be lost to a crowd of clients. The running request does not count,
    // as NextJob has already taken it off.
    if (manual && waiting_ >= MaxQueuedRequests) {
        ReportProblem(QStringLiteral("dropped %1 from %2: %3 requests are waiting already")
                          .arg(name, origin)
                          .arg(waiting_),
                      QStringLiteral("busy"));
        done(Failure(name + QStringLiteral(": the service is busy, try again"), ExitPortUnusable));
        return;
    }
    if (manual && line && line->jobs.size() >= MaxQueuedPerClient) {
        ReportProblem(QStringLiteral("dropped %1 from %2: %3 of its requests are waiting already")
                          .arg(name, origin)
                          .arg(line->jobs.size()),
                      QStringLiteral("busy from ") + origin);
        done(Failure(name + QStringLiteral(": too many requests from this client are waiting, try again"),
                     ExitPortUnusable));
        return;
    }
    LogVerbose(QStringLiteral("%1 from %2").arg(name, origin));
    // Placed after the checks, so that a refused or dropped start does not change what the
    // automation believes the user wants.
    if (automation_ && manual
        && (request.kind == HeaterRequest::Kind::Start || request.kind == HeaterRequest::Kind::Stop)) {
        automation_->Manual(request.kind == HeaterRequest::Kind::Start);
        // Only a thermostat that heats has something to hand over.
        if (automation_->Thermo().Settings().mode == ThermostatMode::Heat) {
            automation_->HandOver(request.kind == HeaterRequest::Kind::Start);
            LogLine(QStringLiteral("thermostat handed over: %1 from %2").arg(name, origin));
        }
    }
    // Only a new line is put in front. When the origin already has one, the request joins it and
    // keeps that line's place.
    if (!line) {
        // The service's own orders go ahead of every client's.
        if (manual)
            lines_.push_back({origin, {}});
        else
            lines_.push_front({origin, {}});
        line = manual ? &lines_.back() : &lines_.front();
    }
    line->jobs.push_back({request, origin, std::move(done), timed});
    ++waiting_;
    Drain();
}

HeaterService::Line* HeaterService::LineOf(const QString& origin)
{
    for (Line& line : lines_)
        if (line.origin == origin)
            return &line;
    return nullptr;
}

// The first request of the client whose turn it is; that client goes to
// the end of the line when it has more.
std::optional<HeaterService::Job> HeaterService::NextJob()
{
    if (lines_.empty())
        return std::nullopt;
    // A line in the queue has at least one job, which is why front() needs no check: Submit fills
    // a new line at once, and an emptied one is not put back. With A1 and A2 waiting from one
    // client and B1 from another, the order is A1, B1, A2.
    Line line = std::move(lines_.front());
    lines_.pop_front();
    Job job = std::move(line.jobs.front());
    line.jobs.pop_front();
    --waiting_;
    if (!line.jobs.empty())
        lines_.push_back(std::move(line));
    return job;
}

void HeaterService::Drain()
{
    // Between transactions only: a request that comes during one (its wait
    // runs the event loop) waits for it, and runs as soon as it has ended;
    // Tick drains after each poll. A poll that is due runs first.
    if (draining_ || Busy || quitting_)
        return;
    // A callback or an automation order inside the loop can call Submit, and so Drain, again. That
    // inner call returns at once and its job is found by the next round, which keeps transactions
    // from nesting.
    draining_ = true;
    while (waiting_ > 0 && !quitting_) {
        // Going back to the loop's head checks waiting_ and quitting_ afresh, since the poll may
        // have queued an order or let a shutdown in.
        if (PollDue()) {
            Poll();
            CheckState();
            continue;
        }
        std::optional<Job> next = NextJob();
        if (!next)
            break;
        Job job = std::move(*next);
        // The port may have closed after Submit let the job in; the job is still answered, not
        // left without its callback.
        if (!PortOpen) {
            job.done(Failure(lastPortReason_.isEmpty() ? QStringLiteral("the port is not open") : lastPortReason_,
                             ExitPortUnusable));
            continue;
        }
        // The mode may have changed while it waited.
        if (const std::optional<QString> refusal = RefusalInMode(job.request, view_.Heater().mode)) {
            const QString name = HeaterRequestName(job.request.kind);
            ReportProblem(RefusedText(name, job.origin, *refusal), QStringLiteral("refused %1 from %2").arg(name, job.origin));
            job.done(Failure(name + QStringLiteral(": ") + *refusal, ExitRefused));
            continue;
        }
        // So may the battery, for a start that waited.
        if (automation_ && job.request.kind == HeaterRequest::Kind::Start) {
            if (const std::optional<QString> refusal =
                    automation_->RefuseStart(clock_.elapsed(), view_.Heater(), ReadTimes())) {
                const QString name = HeaterRequestName(job.request.kind);
                ReportProblem(RefusedText(name, job.origin, *refusal), QStringLiteral("refused %1 from %2").arg(name, job.origin));
                job.done(Failure(name + QStringLiteral(": ") + *refusal, ExitRefused));
                continue;
            }
        }
        const HeaterAnswer answer = RunHeaterRequest(job.request);
        if (answer.exit != ExitDone)
            ReportProblem(QStringLiteral("%1 from %2 failed: %3")
                              .arg(HeaterRequestName(job.request.kind), job.origin, answer.error));
        else
            TakeAnswer(job.request, answer);
        if (answer.exit == ExitDone)
            TimeActuatorTest(job);
        ReadBack(job.request);
        job.done(answer);
        CheckState();
    }
    draining_ = false;
}

// Called only after a successful answer, so the time starts when the actuator is really on, not
// when the request was queued.
void HeaterService::TimeActuatorTest(const Job& job)
{
    const ActuatorInfo* actuator = job.request.actuator;
    if (job.request.kind == HeaterRequest::Kind::Off) {
        // Off, from whoever: nothing left to end.
        actuatorTests_.erase(actuator);
        return;
    }
    if (job.request.kind != HeaterRequest::Kind::On || !job.timed)
        return;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    // setInterval takes an int, so a longer timeout is held at INT_MAX, about 24.8 days; 60000
    // passes unchanged.
    timer->setInterval(static_cast<int>(std::min<std::int64_t>(actuatorTestTimeoutMs_, INT_MAX)));
    connect(timer.get(), &QTimer::timeout, this, [this, actuator] { EndActuatorTest(*actuator); });
    timer->start();
    // Replacing an entry deletes the older timer, so repeating a timed test starts its full time
    // anew.
    actuatorTests_[actuator] = std::move(timer);
}

void HeaterService::TakeAnswer(const HeaterRequest& request, const HeaterAnswer& answer)
{
    if (request.kind == HeaterRequest::Kind::On || request.kind == HeaterRequest::Kind::Off)
        view_.SetIndicator(*request.actuator, request.kind == HeaterRequest::Kind::On ? 255 : 0);
    // An answer that is not a JSON object gives an empty one here; the lookups below then find no
    // string and no value instead of failing.
    const QJsonObject object = QJsonDocument::fromJson(answer.json).object();
    // A read of the settings (also write-config's and restore-factory's
    // read-back): the cabin fan mode as the heater answered it. The
    // settings' positions came through the view as they were read.
    const QJsonValue fan = object.value(Utf8(CabinFanSetting.name));
    if (request.kind != HeaterRequest::Kind::Set && fan.isString())
        view_.CabinFanAnswered(fan.toString() == CabinFanName(true));
    if (request.kind != HeaterRequest::Kind::Set)
        return;
    const QJsonValue value = object.value(QStringLiteral("value"));
    // Without a setting, a set request is for the cabin fan mode, whose answer is a name rather
    // than a number.
    if (request.setting) {
        const int held = value.toInt();
        view_.SetSettingPosition(*request.setting, held);
        // Taken from the view, so the fallback and the shown position cannot differ.
        LastAccepted[request.setting->slot] = view_.SettingPosition(*request.setting);
        // Asked 5 and answered 4, the view and the fallback take 4 and a problem is reported, yet
        // the request still counts as done.
        if (held != request.value)
            ReportProblem(QStringLiteral("%1: asked %2, the heater holds %3 (it answered another value)")
                              .arg(Utf8(request.setting->name))
                              .arg(request.value)
                              .arg(held));
    } else {
        const bool above50 = value.toString() == CabinFanName(true);
        view_.CabinFanAnswered(above50);
        if (above50 != (request.value == CabinFanAbove50))
            ReportProblem(QStringLiteral("%1: asked %2, the heater holds %3 (it answered another value)")
                              .arg(Utf8(CabinFanSetting.name), CabinFanName(request.value == CabinFanAbove50),
                                   CabinFanName(above50)));
    }
}

// What the panel would show after the request, read back at once rather
// than at the next poll.
void HeaterService::ReadBack(const HeaterRequest& request)
{
    // A heater lost during the request is not asked again, which would only delay the answer by
    // another wait.
    if (!PortOpen || !Connected)
        return;
    switch (request.kind) {
    case HeaterRequest::Kind::Start:
    case HeaterRequest::Kind::Stop:
        // No answer leaves the shown mode as it was; the request's own result is not touched.
        if (const auto mode = SendCommand(ReadMode, 0))
            ShowHeaterMode(*mode);
        break;
    case HeaterRequest::Kind::Set:
        ReadAllSettings();
        break;
    default:
        break;
    }
}

void HeaterService::Shutdown()
{
    if (quitting_)
        return;
    // Set before anything else, so that a callback below which submits again is refused at once
    // and cannot refill the queue being emptied.
    quitting_ = true;
    pollTimer_.SetEnabled(false);
    LogRepeatedCounts(true);
    if (automation_)
        automation_->SaveAll();
    // The request now running is not in the queue: if there is one, Drain further up the stack
    // gives it its answer when its transaction ends.
    while (std::optional<Job> next = NextJob()) {
        Job job = std::move(*next);
        job.done(Failure(HeaterRequestName(job.request.kind) + QStringLiteral(": the service is stopping"),
                         ExitPortUnusable));
    }
    // A transaction waiting now ends at once: the port is closed.
    session_.Close();
}
