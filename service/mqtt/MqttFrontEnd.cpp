#include "service/mqtt/MqttFrontEnd.h"

#include <algorithm>

#include <QPointer>

#include "service/mqtt/MqttCommands.h"
#include "heater/HeaterCommands.h"
#include "service/HeaterService.h"
#include "service/StateObject.h"
#include "service/mqtt/Discovery.h"
#include "service/Log.h"
#include "service/mqtt/MqttClient.h"
#include "kalvenor/Version.h"
#include "protocol/Modes.h"

namespace {
// A command that is dropped (junk, a refusal): one line of them a minute
// for each command name, then a count (MQTT is one client, whoever
// publishes; names it does not know count as one).
QString JunkKind(const QString& name, const QString& why = QString())
{
    return QStringLiteral("MQTT command dropped: ") + (why == u"unknown command" ? QStringLiteral("?") : name);
}
constexpr int StateEveryMs = 60000;
// The link's counts change as a minute goes by: looked at every second.
constexpr int DiagnosticsTickMs = 1000;
constexpr int RediscoveryEveryMs = 10000;
// The accounting's counts change at every reading of a run: sent at most
// this often, and when the run ends.
constexpr int AccountingEveryMs = 60000;

// The line for a message dropped unread for its size: the command's name
// when it came on a command topic, else the topic.
QString DroppedLine(const QString& commands, const QString& topic, qsizetype size)
{
    const QString what = topic.startsWith(commands)
        ? QStringLiteral("the command %1").arg(LogSafe(QStringView(topic).mid(commands.size())))
        : QStringLiteral("a message on %1").arg(LogSafe(topic));
    return QStringLiteral("dropped %1 without reading it: payload of %2 bytes (at most %3 are read)")
        .arg(what)
        .arg(size)
        .arg(MaxMessagePayload);
}
} // namespace

MqttFrontEnd::MqttFrontEnd(ServiceOptions options, HeaterService& service, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      service_(service),
      requests_(service),
      rediscovery_(RediscoveryEveryMs, [this] { PublishDiscovery(); PublishState(true); }, this)
{
    heartbeat_.setInterval(StateEveryMs);
    connect(&heartbeat_, &QTimer::timeout, this, [this] { PublishState(true); });
    // A heater that went away ended no run: found again, it is not told
    // as one that ended.
    connect(&service_, &HeaterService::HeaterConnected, this, [this](bool connected) {
        if (!connected)
            heaterRuns_ = false;
    });
    connect(&service_, &HeaterService::StateChanged, this, [this] {
        PublishState(false);
        PublishThermostat(false);
        PublishTimers(false);
        // A run that ended: its counts at once.
        const HeaterState state = service_.State();
        const bool runs = state.connected && IsRunning(state.mode);
        const bool ended = heaterRuns_ && !runs;
        heaterRuns_ = runs;
        if (ended)
            PublishAccounting(true);
    });
    accountingTick_.setInterval(AccountingEveryMs);
    connect(&accountingTick_, &QTimer::timeout, this, [this] { PublishAccounting(false); });
    // The service has recorded the problem in its diagnostics.
    connect(&service_, &HeaterService::Problem, this, [this] { PublishDiagnostics(false); });
    diagnosticsTick_.setInterval(DiagnosticsTickMs);
    connect(&diagnosticsTick_, &QTimer::timeout, this, [this] { PublishDiagnostics(false); });
}

MqttFrontEnd::~MqttFrontEnd()
{
    if (mqtt_)
        mqtt_->Stop();
}

bool MqttFrontEnd::Start(QString& why)
{
    MqttSettings settings;
    settings.host = options_.host;
    settings.port = options_.BrokerPort();
    settings.clientId = options_.ClientId();
    settings.user = options_.user;
    if (!options_.passwordFile.isEmpty()) {
        settings.password = ReadPasswordFile(options_.passwordFile, why);
        if (!settings.password)
            return false;
    }
    settings.caFile = options_.caFile;
    settings.certFile = options_.certFile;
    settings.keyFile = options_.keyFile;
    settings.tlsVersion = options_.tlsVersion;
    settings.willTopic = AvailabilityTopic(options_);
    settings.willPayload = QByteArrayLiteral("offline");
    mqtt_ = std::make_unique<MqttClient>(settings);
    // From the client's thread to this one: queued, never handled there.
    mqtt_->onConnected = [this] { QMetaObject::invokeMethod(this, [this] { OnBrokerConnected(); }, Qt::QueuedConnection); };
    mqtt_->onMessage = [this](const QString& topic, const QByteArray& payload, bool retained) {
        QMetaObject::invokeMethod(
            this, [this, topic, payload, retained] { OnMessage(topic, payload, retained); }, Qt::QueuedConnection);
    };
    // Logged from the client's thread: nothing of it is kept.
    mqtt_->onDropped = [commands = options_.Prefix() + QStringLiteral("/set/")](const QString& topic, qsizetype size) {
        LogRepeated(LogPriority::Warning, QStringLiteral("MQTT message too large"), DroppedLine(commands, topic, size));
    };

    if (!mqtt_->Start(why))
        return false;
    LogLine(QStringLiteral("serving %1 on MQTT at %2:%3 as %4")
                .arg(QString::fromStdString(service_.Port()), options_.host)
                .arg(options_.BrokerPort())
                .arg(options_.Prefix()));
    heartbeat_.start();
    diagnosticsTick_.start();
    accountingTick_.start();
    return true;
}

void MqttFrontEnd::OnBrokerConnected()
{
    if (stopped_)
        return;
    mqtt_->Subscribe(options_.Prefix() + QStringLiteral("/set/+"));
    mqtt_->Subscribe(options_.discoveryPrefix + QStringLiteral("/status"));
    const ThermostatConfig& thermostat = options_.automation.thermostat;
    if (service_.Automatic() && thermostat.source == ThermostatConfig::Source::Mqtt)
        mqtt_->Subscribe(thermostat.sensorTopic);
    if (service_.Automatic() && !options_.automation.interlock.topic.isEmpty())
        mqtt_->Subscribe(options_.automation.interlock.topic);
    mqtt_->Publish(AvailabilityTopic(options_), QByteArrayLiteral("online"), true);
    PublishDiscovery();
    PublishState(true);
    PublishDiagnostics(true);
    PublishThermostat(true);
    PublishTimers(true);
    PublishAccounting(true);
}

void MqttFrontEnd::PublishDiscovery()
{
    for (const RetainedMessage& m : DiscoveryMessages(options_, QStringLiteral(KALVENOR_VERSION)))
        mqtt_->Publish(m.topic, m.payload, true);
    LogVerbose(QStringLiteral("published discovery under %1/").arg(options_.discoveryPrefix));
}

void MqttFrontEnd::PublishTimers(bool force)
{
    const Automation* automation = service_.Automatic();
    if (!automation || !mqtt_ || !mqtt_->Connected() || stopped_)
        return;
    // A switch per timer: discovered as timers come, removed as they go.
    std::vector<int> ids;
    for (const TimerEntry& timer : automation->TimerList().List())
        ids.push_back(timer.id);
    if (force || ids != timerSwitches_) {
        std::vector<int> gone;
        for (const int id : timerSwitches_)
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                gone.push_back(id);
        for (const RetainedMessage& m : TimerSwitchMessages(options_, QStringLiteral(KALVENOR_VERSION), ids, gone))
            mqtt_->Publish(m.topic, m.payload, true);
        timerSwitches_ = ids;
    }
    const QByteArray json = TimersJson(*automation);
    if (!force && json == lastTimers_)
        return;
    if (mqtt_->Publish(TimersTopic(options_), json, true))
        lastTimers_ = json;
}

void MqttFrontEnd::PublishDiagnostics(bool force)
{
    if (!mqtt_ || !mqtt_->Connected() || stopped_)
        return;
    if (const std::optional<QByteArray> json = diagnosticsSchedule_.Due(service_.LinkDiagnostics().Json(), force))
        mqtt_->Publish(DiagnosticsTopic(options_), *json, true);
}

void MqttFrontEnd::PublishState(bool force)
{
    if (!mqtt_ || !mqtt_->Connected() || stopped_)
        return;
    const QByteArray state = StateJson(service_.State(), options_.exposeActuatorTests);
    if (!force && state == lastState_)
        return;
    if (mqtt_->Publish(StateTopic(options_), state, true)) {
        lastState_ = state;
        LogVerbose(QStringLiteral("state %1").arg(QString::fromUtf8(state)));
    }
}

void MqttFrontEnd::PublishThermostat(bool force)
{
    const Automation* automation = service_.Automatic();
    if (!automation || !mqtt_ || !mqtt_->Connected() || stopped_)
        return;
    const QByteArray json = ThermostatJson(*automation);
    if (!force && json == lastThermostat_)
        return;
    if (mqtt_->Publish(ThermostatTopic(options_), json, true)) {
        lastThermostat_ = json;
        LogVerbose(QStringLiteral("thermostat %1").arg(QString::fromUtf8(json)));
    }
}

void MqttFrontEnd::PublishAccounting(bool force)
{
    const Automation* automation = service_.Automatic();
    if (!automation || !mqtt_ || !mqtt_->Connected() || stopped_)
        return;
    const QByteArray json = AccountingJson(*automation);
    if (!force && json == lastAccounting_)
        return;
    if (mqtt_->Publish(AccountingTopic(options_), json, true)) {
        lastAccounting_ = json;
        accountingTick_.start(); // the next one a full minute later
        LogVerbose(QStringLiteral("accounting %1").arg(QString::fromUtf8(json)));
    }
}

void MqttFrontEnd::OnMessage(const QString& topic, const QByteArray& payload, bool retained)
{
    if (stopped_)
        return;
    if (topic == options_.discoveryPrefix + QStringLiteral("/status")) {
        // Home Assistant came back: it has forgotten what it had not kept.
        // (Its retained status is what it said before we connected.)
        if (!retained && payload == "online") {
            // Many at once are answered twice at most: now, and once at
            // the end of the 10 s.
            LogVerbose(QStringLiteral("Home Assistant is online again"));
            rediscovery_.Request();
        }
        return;
    }
    const ThermostatConfig& thermostat = options_.automation.thermostat;
    if (thermostat.source == ThermostatConfig::Source::Mqtt && topic == thermostat.sensorTopic) {
        // A retained reading is as old as the broker has kept it: unknown.
        // The thermostat waits for the sensor's next one.
        if (retained) {
            LogVerbose(QStringLiteral("ignored the retained sensor reading '%1' on %2: its age is unknown")
                           .arg(LogSafe(payload.left(MaxCommandPayload), MaxCommandPayload), LogSafe(topic)));
            return;
        }
        const std::optional<SensorValue> value = service_.SensorSample(payload);
        if (value && value->celsius)
            LogVerbose(QStringLiteral("sensor %1 °C").arg(*value->celsius));
        return;
    }
    // The interlock's state, retained or not: an alarm's retained ON holds.
    if (const QString& interlock = options_.automation.interlock.topic; !interlock.isEmpty() && topic == interlock) {
        service_.InterlockMessage(payload);
        return;
    }
    const QString commands = options_.Prefix() + QStringLiteral("/set/");
    if (!topic.startsWith(commands))
        return;
    const QString name = topic.mid(commands.size());
    // Both as a log line may show them: escaped, cut.
    const QString shownName = LogSafe(name);
    const QString shown = LogSafe(payload.left(MaxCommandPayload), MaxCommandPayload);
    if (retained) {
        LogRepeated(LogPriority::Warning, QStringLiteral("MQTT retained command: ") + name,
                    QStringLiteral("ignored the retained command %1 '%2': a command on the broker from before is not "
                                   "carried out")
                        .arg(shownName, shown));
        return;
    }
    const Automation* automation = service_.Automatic();
    if (IsAutomationCommand(name) && !automation) {
        service_.ReportProblem(QStringLiteral("dropped the command %1 '%2': the service runs without automation")
                                   .arg(shownName, shown),
                               JunkKind(name));
        return;
    }
    QString why;
    const std::optional<MqttCommand> command = ParseMqttCommand(
        name, payload, automation ? automation->Config().thermostat : options_.automation.thermostat, why);
    if (!command) {
        service_.ReportProblem(
            QStringLiteral("dropped the command %1 '%2': %3").arg(shownName, shown, LogSafe(why, why.size())), JunkKind(name, why));
        return;
    }
    const bool heater = ServiceRequests::NeedsOf(command->request.word) == ServiceRequests::Needs::Heater;
    if (heater && (!service_.PortIsOpen() || !service_.State().connected)) {
        service_.ReportProblem(
            QStringLiteral("dropped the command %1: the heater is not connected").arg(LogSafe(command->text)),
            QStringLiteral("MQTT command without the heater"));
        return;
    }
    LogVerbose(QStringLiteral("command %1").arg(LogSafe(command->text)));
    // The service logs a refusal or a failure of its own, and says so on
    // its problem signal; the state follows.
    const QPointer<MqttFrontEnd> self(this);
    requests_.Run(command->request, {QStringLiteral("MQTT"), true},
                  [self, heater, name, shownName, shown, refuelled = name == u"refuelled"](const ServiceRequests::Answer& answer) {
                      if (!self)
                          return;
                      if (answer.exit != ExitDone && !answer.reported)
                          self->service_.ReportProblem(QStringLiteral("dropped the command %1 '%2': %3")
                                                           .arg(shownName, shown, LogSafe(answer.why, answer.why.size())),
                                                       JunkKind(name));
                      if (heater)
                          return;
                      if (refuelled)
                          self->PublishAccounting(true);
                      self->PublishThermostat(false);
                  });
}

void MqttFrontEnd::Stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    heartbeat_.stop();
    diagnosticsTick_.stop();
    accountingTick_.stop();
    if (mqtt_) {
        // The counts as they are at the end.
        if (const Automation* automation = service_.Automatic(); automation && mqtt_->Connected())
            mqtt_->Publish(AccountingTopic(options_),
                           AccountingJson(*automation), true);
        mqtt_->Publish(AvailabilityTopic(options_), QByteArrayLiteral("offline"), true);
        mqtt_->Stop();
    }
}
