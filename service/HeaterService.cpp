#include "service/HeaterService.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include "service/Log.h"
#include "heater/CommandRules.h"
#include "heater/HeaterReadings.h"
#include "heater/JsonObject.h"
#include "heater/PanelState.h"
#include "heater/Polling.h"
#include "heater/Readings.h"
#include "heater/SettingsTransfer.h"
#include "heater/Transaction.h"
#include "link/PortUnit.h"
#include "protocol/Commands.h"

namespace {
constexpr int PollIntervalMs = 1000;
constexpr int ReopenEveryTicks = 5;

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
    return QStringLiteral("refused %1 from %2: %3").arg(name, origin, refusal);
}
} // namespace

HeaterService::HeaterService(const QString& port, QObject* parent)
    : QObject(parent),
      portOption_(port),
      session_(view_, this, QStringLiteral("Timer2")),
      pollTimer_(QStringLiteral("Timer1"), PollIntervalMs, this)
{
    connect(&pollTimer_, &TTimer::timeout, this, &HeaterService::Tick);
    view_.onConnectionChanged = [this] {
        // A lost heater shows at once, also in the middle of a long
        // sequence; a found one at the end of its tick, with its values.
        if (!Connected)
            CheckState();
    };
}

// The session, ending after this, closes the port.
HeaterService::~HeaterService() = default;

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
    for (const auto& s : SettingTable)
        LastAccepted[s.slot] = s.initial;
    TryOpenPort();
    pollTimer_.SetEnabled(true);
    return true;
}

bool HeaterService::PortIsOpen() const
{
    return PortOpen;
}

void HeaterService::TryOpenPort()
{
    const QString shown = QString::fromStdString(port_);
    std::string reason;
    if (session_.Open(port_, &reason)) {
        LogLine(QStringLiteral("opened %1").arg(shown));
        lastPortProblem_.clear();
        lastPortReason_.clear();
        return;
    }
    const QString problem = QString::fromStdString(reason);
    if (problem != lastPortProblem_)
        LogLine(QStringLiteral("cannot use %1: %2; trying again every %3 s").arg(shown, problem).arg(ReopenEveryTicks));
    lastPortProblem_ = problem;
    lastPortReason_ = QStringLiteral("cannot use %1: %2").arg(shown, problem);
    openCountdown_ = ReopenEveryTicks;
}

void HeaterService::Tick()
{
    if (quitting_)
        return;
    if (!PortOpen) {
        if (!Busy && --openCountdown_ <= 0)
            TryOpenPort();
        // Nothing read: the accounting leaves the time out, the thermostat
        // says it has no answer.
        RunAutomation();
        CheckState();
        return;
    }
    PollTick();
    RunAutomation();
    Drain();
    CheckState();
}

void HeaterService::Automate(const AutomationConfig& config, const QString& stateDir)
{
    automation_ = std::make_unique<Automation>(config);
    // The accounting carries a reading over a restart on the same boot.
    clock_.start();
    automation_->SetClock(QSysInfo::bootUniqueId(), clock_.msecsSinceReference());
    for (const QString& line : automation_->Load(stateDir))
        LogLine(line);
}

void HeaterService::RunAutomation()
{
    if (!automation_)
        return;
    QStringList problems;
    const std::optional<Automation::Order> order = automation_->Tick(clock_.elapsed(), view_.Heater(), problems);
    for (const QString& problem : problems)
        ReportProblem(problem);
    if (order)
        RunOrder(*order);
}

void HeaterService::RunOrder(const Automation::Order& order)
{
    const QString verb = order.start ? QStringLiteral("starts") : QStringLiteral("stops");
    LogLine(QStringLiteral("%1 %2 the heater: %3").arg(order.origin, verb, order.why));
    HeaterRequest request;
    request.kind = order.start ? HeaterRequest::Kind::Start : HeaterRequest::Kind::Stop;
    Submit(request, order.origin, [](const HeaterAnswer&) {});
}

bool HeaterService::SetThermostat(std::optional<ThermostatMode> mode, std::optional<double> target, QString& why)
{
    if (!automation_) {
        why = QStringLiteral("the service runs without automation");
        return false;
    }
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
    const SensorValue value = automation_->SensorSample(payload, clock_.elapsed());
    if (!value.celsius)
        LogVerbose(QStringLiteral("sensor: %1").arg(value.why));
    return value;
}

void HeaterService::CheckState()
{
    const HeaterState now = view_.Heater();
    const QByteArray shown = automation_ ? automation_->ShownKey() : QByteArray();
    if (lastState_ && *lastState_ == now && shown == lastShown_)
        return;
    lastState_ = now;
    lastShown_ = shown;
    emit StateChanged();
}

void HeaterService::ReportProblem(const QString& text)
{
    LogLine(text);
    lastProblem_ = text;
    lastProblemAt_ = QDateTime::currentMSecsSinceEpoch();
    emit Problem(text);
}

void HeaterService::Submit(const HeaterRequest& request, const QString& origin, Done done)
{
    const QString name = HeaterRequestName(request.kind);
    if (quitting_) {
        done(Failure(name + QStringLiteral(": the service is stopping"), ExitPortUnusable));
        return;
    }
    if (!PortOpen) {
        const QString why = lastPortReason_.isEmpty() ? QStringLiteral("the port is not open") : lastPortReason_;
        ReportProblem(QStringLiteral("dropped %1 from %2: %3").arg(name, origin, why));
        done(Failure(why, ExitPortUnusable));
        return;
    }
    if (const std::optional<QString> refusal = RefusalInMode(request, view_.Heater().mode)) {
        ReportProblem(RefusedText(name, origin, *refusal));
        done(Failure(name + QStringLiteral(": ") + *refusal, ExitRefused));
        return;
    }
    const bool manual = origin != u"thermostat" && origin != u"battery guard";
    if (automation_ && request.kind == HeaterRequest::Kind::Start) {
        if (const std::optional<QString> refusal = automation_->RefuseStart(clock_.elapsed(), view_.Heater())) {
            ReportProblem(RefusedText(name, origin, *refusal));
            done(Failure(name + QStringLiteral(": ") + *refusal, ExitRefused));
            return;
        }
    }
    if (queue_.size() >= MaxQueuedRequests) {
        ReportProblem(QStringLiteral("dropped %1 from %2: %3 requests are waiting already")
                          .arg(name, origin)
                          .arg(queue_.size()));
        done(Failure(name + QStringLiteral(": the service is busy, try again"), ExitPortUnusable));
        return;
    }
    LogVerbose(QStringLiteral("%1 from %2").arg(name, origin));
    if (automation_ && manual
        && (request.kind == HeaterRequest::Kind::Start || request.kind == HeaterRequest::Kind::Stop)) {
        // Only a thermostat that heats has something to hand over.
        if (automation_->Thermo().Settings().mode == ThermostatMode::Heat) {
            automation_->HandOver(request.kind == HeaterRequest::Kind::Start);
            LogLine(QStringLiteral("thermostat handed over: %1 from %2").arg(name, origin));
        }
    }
    queue_.push_back({request, origin, std::move(done)});
    Drain();
}

void HeaterService::Drain()
{
    // Between transactions only: a request that comes during one (its wait
    // runs the event loop) waits for it, and runs as soon as it has ended;
    // Tick drains after each poll.
    if (draining_ || Busy || quitting_)
        return;
    draining_ = true;
    while (!queue_.empty() && !quitting_) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        if (!PortOpen) {
            job.done(Failure(lastPortReason_.isEmpty() ? QStringLiteral("the port is not open") : lastPortReason_,
                             ExitPortUnusable));
            continue;
        }
        // The mode may have changed while it waited.
        if (const std::optional<QString> refusal = RefusalInMode(job.request, view_.Heater().mode)) {
            const QString name = HeaterRequestName(job.request.kind);
            ReportProblem(RefusedText(name, job.origin, *refusal));
            job.done(Failure(name + QStringLiteral(": ") + *refusal, ExitRefused));
            continue;
        }
        const HeaterAnswer answer = RunHeaterRequest(job.request);
        if (answer.exit != ExitDone)
            ReportProblem(QStringLiteral("%1 from %2 failed: %3")
                              .arg(HeaterRequestName(job.request.kind), job.origin, answer.error));
        else
            TakeAnswer(job.request, answer);
        ReadBack(job.request);
        job.done(answer);
        CheckState();
    }
    draining_ = false;
}

void HeaterService::TakeAnswer(const HeaterRequest& request, const HeaterAnswer& answer)
{
    if (request.kind == HeaterRequest::Kind::On || request.kind == HeaterRequest::Kind::Off)
        view_.SetIndicator(*request.actuator, request.kind == HeaterRequest::Kind::On ? 255 : 0);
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
    if (request.setting) {
        const int held = value.toInt();
        view_.SetSettingPosition(*request.setting, held);
        LastAccepted[request.setting->slot] = view_.SettingPosition(*request.setting);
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
    if (!PortOpen || !Connected)
        return;
    switch (request.kind) {
    case HeaterRequest::Kind::Start:
    case HeaterRequest::Kind::Stop:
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
    quitting_ = true;
    pollTimer_.SetEnabled(false);
    if (automation_)
        automation_->SaveAll();
    while (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        job.done(Failure(HeaterRequestName(job.request.kind) + QStringLiteral(": the service is stopping"),
                         ExitPortUnusable));
    }
    // A transaction waiting now ends at once: the port is closed.
    session_.Close();
}
