/*
 * Runs the heater's serial link and an optional MQTT client from one event loop. Start chooses the
 * port, prepares the client and starts a timer whose Tick polls the heater, or retries the port
 * while it is closed, then drains the command queue and publishes the state. Broker events are
 * posted to this object's thread, where OnMessage parses and queues a command, and Drain runs it
 * once no transaction is busy. PortOpen, Connected and Busy are shared with the control code, and
 * quitting_ makes the handlers return early once Shutdown has begun.
 */
#include "bridge/HeaterBridge.h"

#include <QCoreApplication>

#include "bridge/Log.h"
#include "bridge/MqttClient.h"
#include "control/Adjustments.h"
#include "control/JsonObject.h"
#include "control/Operator.h"
#include "control/PanelState.h"
#include "control/Polling.h"
#include "control/Readings.h"
#include "control/SettingsTransfer.h"
#include "control/Transaction.h"
#include "link/PortUnit.h"
#include "kalvenor/Version.h"
#include "protocol/Commands.h"

namespace {
constexpr int PollIntervalMs = 1000;
constexpr int StateEveryMs = 60000;
// Counted in poll ticks, yet TryOpenPort logs it as seconds, which holds because a tick is 1000
// ms. A change to the poll interval has to take this message along.
constexpr int ReopenEveryTicks = 5;
} // namespace

HeaterBridge::HeaterBridge(BridgeOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      session_(view_, this, QStringLiteral("Timer2")),
      pollTimer_(QStringLiteral("Timer1"), PollIntervalMs, this)
{
    connect(&pollTimer_, &TTimer::timeout, this, &HeaterBridge::Tick);
    heartbeat_.setInterval(StateEveryMs);
    connect(&heartbeat_, &QTimer::timeout, this, [this] { PublishState(true); });
    view_.onConnectionChanged = [this] {
        // A lost heater shows at once, also in the middle of a long
        // sequence; a found one at the end of its tick, with its values.
        if (!Connected)
            PublishState(false);
    };
}

// The client is stopped while the members still exist, since its callbacks capture this.
HeaterBridge::~HeaterBridge()
{
    // The session, ending after this, closes the port.
    if (mqtt_)
        mqtt_->Stop();
}

// The steps that can fail for good come first, so a false return leaves both timers stopped. A
// port that merely fails to open does not count as a failure: Tick takes over the retries.
bool HeaterBridge::Start(QString& why)
{
    port_ = ChoosePort(options_.port.isEmpty() ? std::nullopt : std::optional(options_.port.toStdString())).port;
    if (port_.empty()) {
        why = QStringLiteral("no serial port: set [heater] port in the configuration, or give --port");
        return false;
    }

    if (options_.MqttEnabled() && !StartMqtt(why))
        return false;

    // The panel's state (the session has set up the rest); the fallbacks
    // take the initial positions.
    ResetPanelState();
    for (const auto& s : SettingTable)
        LastAccepted[s.slot] = s.initial;

    if (mqtt_) {
        if (!mqtt_->Start(why))
            return false;
        LogLine(QStringLiteral("bridging %1 to %2:%3 as %4")
                    .arg(QString::fromStdString(port_), options_.host)
                    .arg(options_.BrokerPort())
                    .arg(options_.Prefix()));
    }
    TryOpenPort();
    pollTimer_.SetEnabled(true);
    heartbeat_.start();
    return true;
}

// Builds the client and its callbacks but does not connect; Start does that after the panel state
// is reset. It fails when the password file cannot be read, before mqtt_ is set.
bool HeaterBridge::StartMqtt(QString& why)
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
    // The broker publishes this will when the connection is lost without a proper disconnect. A
    // proper one does not trigger it, so Shutdown publishes the same word itself.
    settings.willTopic = AvailabilityTopic(options_);
    settings.willPayload = QByteArrayLiteral("offline");
    mqtt_ = std::make_unique<MqttClient>(settings);
    // From the client's thread to this one: queued, never handled there.
    mqtt_->onConnected = [this] { QMetaObject::invokeMethod(this, [this] { OnBrokerConnected(); }, Qt::QueuedConnection); };
    // Topic and payload are captured by copy because the queued call runs after this callback has
    // returned, when the references may be gone.
    mqtt_->onMessage = [this](const QString& topic, const QByteArray& payload, bool retained) {
        QMetaObject::invokeMethod(
            this, [this, topic, payload, retained] { OnMessage(topic, payload, retained); }, Qt::QueuedConnection);
    };

    return true;
}

// A failure is logged when its reason differs from the last one, so a port that stays away for
// hours gives one line rather than one every 5 s. Success clears the remembered reason, and the
// same failure is then logged again after a later loss.
void HeaterBridge::TryOpenPort()
{
    const QString shown = QString::fromStdString(port_);
    std::string reason;
    if (session_.Open(port_, &reason)) {
        LogLine(QStringLiteral("opened %1").arg(shown));
        lastPortProblem_.clear();
        return;
    }
    const QString problem = QString::fromStdString(reason);
    if (problem != lastPortProblem_)
        LogLine(QStringLiteral("cannot use %1: %2; trying again every %3 s").arg(shown, problem).arg(ReopenEveryTicks));
    lastPortProblem_ = problem;
    openCountdown_ = ReopenEveryTicks;
}

void HeaterBridge::Tick()
{
    if (quitting_)
        return;
    if (!PortOpen) {
        // A failed open sets the count to 5, so the ticks bring it to 4, 3, 2, 1 and 0 and the
        // fifth one tries again. After a successful open it is 0 or less, so a port lost later is
        // retried on the next free tick. Busy is tested first and holds the count.
        if (!Busy && --openCountdown_ <= 0)
            TryOpenPort();
        return;
    }
    PollTick();
    Drain();
    PublishState(false);
}

// Everything is sent again on a new connection, since the broker may have kept neither the
// subscriptions nor the topics. The state is forced because it may equal lastState_ and would
// otherwise be left out.
void HeaterBridge::OnBrokerConnected()
{
    if (quitting_)
        return;
    mqtt_->Subscribe(options_.Prefix() + QStringLiteral("/set/+"));
    mqtt_->Subscribe(options_.discoveryPrefix + QStringLiteral("/status"));
    mqtt_->Publish(AvailabilityTopic(options_), QByteArrayLiteral("online"), true);
    PublishDiscovery();
    PublishState(true);
}

void HeaterBridge::PublishDiscovery()
{
    for (const RetainedMessage& m : DiscoveryMessages(options_, QStringLiteral(KALVENOR_VERSION)))
        mqtt_->Publish(m.topic, m.payload, true);
    LogVerbose(QStringLiteral("published discovery under %1/").arg(options_.discoveryPrefix));
}

void HeaterBridge::PublishState(bool force)
{
    if (!mqtt_ || !mqtt_->Connected() || quitting_)
        return;
    const QByteArray state = StateJson(view_.Heater(), options_.exposeActuatorTests);
    if (!force && state == lastState_)
        return;
    // lastState_ is updated when Publish succeeds, so a state that could not be handed over still
    // differs at the next tick and is sent then.
    if (mqtt_->Publish(StateTopic(options_), state, true)) {
        lastState_ = state;
        LogVerbose(QStringLiteral("state %1").arg(QString::fromUtf8(state)));
    }
}

void HeaterBridge::OnMessage(const QString& topic, const QByteArray& payload, bool retained)
{
    if (quitting_)
        return;
    if (topic == options_.discoveryPrefix + QStringLiteral("/status")) {
        // Home Assistant came back: it has forgotten what it had not kept.
        // (Its retained status is what it said before we connected.)
        if (!retained && payload == "online") {
            LogVerbose(QStringLiteral("Home Assistant is online again"));
            PublishDiscovery();
            PublishState(true);
        }
        return;
    }
    const QString commands = options_.Prefix() + QStringLiteral("/set/");
    if (!topic.startsWith(commands))
        return;
    const QString name = topic.mid(commands.size());
    const QString shown = QString::fromUtf8(payload.left(MaxCommandPayload));
    if (retained) {
        LogLine(QStringLiteral("ignored the retained command %1 '%2': a command on the broker from before is not "
                               "carried out")
                    .arg(name, shown));
        return;
    }
    QString why;
    const std::optional<BridgeCommand> command = ParseBridgeCommand(name, payload, options_.exposeActuatorTests, why);
    if (!command) {
        LogLine(QStringLiteral("dropped the command %1 '%2': %3").arg(name, shown, why));
        return;
    }
    // Tested here to drop it at once, and again in Drain, since the heater may be lost while the
    // command waits.
    if (!PortOpen || !Connected) {
        LogLine(QStringLiteral("dropped the command %1: the heater is not connected").arg(command->text));
        return;
    }
    queue_.push_back(*command);
    Drain();
}

void HeaterBridge::Drain()
{
    // Between transactions only: a command that comes during one waits for
    // it, and runs as soon as it has ended (Tick drains after each poll).
    if (draining_ || Busy || quitting_)
        return;
    // Execute can wait in the event loop, where OnMessage may call Drain again. The nested call
    // returns at this flag and leaves its command in the queue for the loop below, which keeps the
    // commands in order of arrival.
    draining_ = true;
    while (!queue_.empty() && !quitting_) {
        const BridgeCommand command = queue_.front();
        queue_.pop_front();
        if (!PortOpen || !Connected) {
            LogLine(QStringLiteral("dropped the command %1: the heater is not connected").arg(command.text));
            continue;
        }
        Execute(command);
        PublishState(false);
    }
    draining_ = false;
}

void HeaterBridge::Execute(const BridgeCommand& c)
{
    LogVerbose(QStringLiteral("command %1").arg(c.text));
    switch (c.kind) {
    case BridgeCommand::Kind::Heater:
        c.on ? StartHeater() : StopHeater();
        // The switch follows the mode at once, not at the next mode poll.
        if (Connected)
            if (const auto mode = SendCommand(ReadMode, 0))
                ShowHeaterMode(*mode);
        break;
    case BridgeCommand::Kind::Setting:
        if (const auto answered = SendCommand(c.setting->setCode, static_cast<std::uint8_t>(c.value))) {
            // The answer is what counts; it may differ from what was asked.
            const int answer = *answered;
            view_.SetSettingPosition(*c.setting, answer);
            // The fallback takes the position as the view holds it, not the raw answer.
            LastAccepted[c.setting->slot] = view_.SettingPosition(*c.setting);
            if (answer != c.value)
                LogLine(QStringLiteral("%1: asked %2, the heater holds %3")
                            .arg(Utf8(c.setting->name))
                            .arg(c.value)
                            .arg(answer));
        }
        // Done also when the set got no answer, so the state shows what the heater holds.
        if (Connected)
            ReadAllSettings();
        break;
    case BridgeCommand::Kind::CabinFan:
        if (const auto fan = SendCommand(CabinFanSetting.setCode, c.on ? CabinFanAbove50 : CabinFanConstantly))
            view_.CabinFanAnswered(*fan != 0);
        if (Connected)
            ReadAllSettings();
        break;
    case BridgeCommand::Kind::WriteConfig:
        WriteConfigToHeater(); // the read-back included
        break;
    case BridgeCommand::Kind::RestoreFactory:
        RestoreFactorySettings(); // the read-back included
        break;
    case BridgeCommand::Kind::Actuator:
        c.on ? SwitchActuatorOn(*c.actuator) : SwitchActuatorOff(*c.actuator);
        break;
    }
}

void HeaterBridge::Shutdown()
{
    if (quitting_)
        return;
    // Set first: Drain, Tick and the broker handlers test it, so nothing new is started while the
    // rest is taken down.
    quitting_ = true;
    pollTimer_.SetEnabled(false);
    heartbeat_.stop();
    queue_.clear();
    if (mqtt_) {
        mqtt_->Publish(AvailabilityTopic(options_), QByteArrayLiteral("offline"), true);
        mqtt_->Stop();
    }
    // A transaction waiting now ends at once: the port is closed.
    session_.Close();
    LogLine(QStringLiteral("stopped"));
    QCoreApplication::exit(0);
}
