/*
 * Connects the heater service to the MQTT broker: state changes go out as retained messages, and
 * command messages come in, are checked and are submitted to the service. The client's callbacks
 * are queued to this object's thread, so the handlers and the timer share lastState_ and stopped_
 * without a lock. Each new broker connection starts with the subscriptions, then availability,
 * discovery and state. After Stop, calls still in the queue do nothing.
 */
#include "bridge/MqttFrontEnd.h"

#include "bridge/BridgeCommands.h"
#include "bridge/HeaterService.h"
#include "bridge/HeaterState.h"
#include "bridge/Log.h"
#include "bridge/MqttClient.h"
#include "kalvenor/Version.h"

namespace {
constexpr int StateEveryMs = 60000;
} // namespace

MqttFrontEnd::MqttFrontEnd(BridgeOptions options, HeaterService& service, QObject* parent)
    : QObject(parent), options_(std::move(options)), service_(service)
{
    heartbeat_.setInterval(StateEveryMs);
    // Forced, so the state is sent each minute even if nothing changed; the signal below sends
    // only a state that differs from the last. Either may come before Start, which PublishState
    // allows for by testing mqtt_.
    connect(&heartbeat_, &QTimer::timeout, this, [this] { PublishState(true); });
    connect(&service_, &HeaterService::StateChanged, this, [this] { PublishState(false); });
}

MqttFrontEnd::~MqttFrontEnd()
{
    // Joins the client's thread while the members its callbacks use still exist. Qt drops calls
    // still queued for an object when it is destroyed.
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
    // The broker publishes this if the service dies or the network fails, and the entities then
    // show as unavailable.
    settings.willTopic = AvailabilityTopic(options_);
    settings.willPayload = QByteArrayLiteral("offline");
    mqtt_ = std::make_unique<MqttClient>(settings);
    // From the client's thread to this one: queued, never handled there.
    mqtt_->onConnected = [this] { QMetaObject::invokeMethod(this, [this] { OnBrokerConnected(); }, Qt::QueuedConnection); };
    // The inner lambda holds copies of topic and payload, because the references are no longer
    // valid when the queued call runs. Both callbacks must be set before mqtt_->Start, which
    // starts the thread that calls them.
    mqtt_->onMessage = [this](const QString& topic, const QByteArray& payload, bool retained) {
        QMetaObject::invokeMethod(
            this, [this, topic, payload, retained] { OnMessage(topic, payload, retained); }, Qt::QueuedConnection);
    };

    if (!mqtt_->Start(why))
        return false;
    LogLine(QStringLiteral("serving %1 on MQTT at %2:%3 as %4")
                .arg(QString::fromStdString(service_.Port()), options_.host)
                .arg(options_.BrokerPort())
                .arg(options_.Prefix()));
    heartbeat_.start();
    return true;
}

void MqttFrontEnd::OnBrokerConnected()
{
    if (stopped_)
        return;
    mqtt_->Subscribe(options_.Prefix() + QStringLiteral("/set/+"));
    mqtt_->Subscribe(options_.discoveryPrefix + QStringLiteral("/status"));
    // Replaces the retained "offline" that the last will or an earlier Stop left on the broker.
    mqtt_->Publish(AvailabilityTopic(options_), QByteArrayLiteral("online"), true);
    PublishDiscovery();
    // Forced, because lastState_ may equal the present state although this broker, perhaps
    // restarted, no longer holds it.
    PublishState(true);
}

void MqttFrontEnd::PublishDiscovery()
{
    for (const RetainedMessage& m : DiscoveryMessages(options_, QStringLiteral(KALVENOR_VERSION)))
        mqtt_->Publish(m.topic, m.payload, true);
    LogVerbose(QStringLiteral("published discovery under %1/").arg(options_.discoveryPrefix));
}

void MqttFrontEnd::PublishState(bool force)
{
    if (!mqtt_ || !mqtt_->Connected() || stopped_)
        return;
    const QByteArray state = StateJson(service_.State(), options_.exposeActuatorTests);
    if (!force && state == lastState_)
        return;
    // lastState_ changes only after a publish that was taken, so a failed one does not keep the
    // same state from being sent at the next signal.
    if (mqtt_->Publish(StateTopic(options_), state, true)) {
        lastState_ = state;
        LogVerbose(QStringLiteral("state %1").arg(QString::fromUtf8(state)));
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
            LogVerbose(QStringLiteral("Home Assistant is online again"));
            PublishDiscovery();
            PublishState(true);
        }
        return;
    }
    const QString commands = options_.Prefix() + QStringLiteral("/set/");
    if (!topic.startsWith(commands))
        return;
    // With the prefix "a/b", the topic "a/b/set/write-config" gives "write-config".
    const QString name = topic.mid(commands.size());
    // Shortened for the log only; the parser gets the whole payload.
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
    // Tested after parsing, so a malformed command is reported as such even while the heater is
    // away. A command is dropped and not kept, so it cannot take effect at some later time.
    if (!service_.PortIsOpen() || !service_.State().connected) {
        service_.ReportProblem(QStringLiteral("dropped the command %1: the heater is not connected").arg(command->text));
        return;
    }
    LogVerbose(QStringLiteral("command %1").arg(command->text));
    // The service logs a refusal or a failure, and says so on its problem
    // signal; the state follows.
    service_.Submit(command->request, QStringLiteral("MQTT"), [](const HeaterAnswer&) {});
}

void MqttFrontEnd::Stop()
{
    if (stopped_)
        return;
    // Set first, so that a connection or message still in the queue cannot publish "online" or
    // submit a command afterwards.
    stopped_ = true;
    heartbeat_.stop();
    if (mqtt_) {
        // After a clean disconnect the broker discards the last will, so "offline" must be sent
        // explicitly, and before mqtt_->Stop, after which Publish refuses.
        mqtt_->Publish(AvailabilityTopic(options_), QByteArrayLiteral("offline"), true);
        mqtt_->Stop();
    }
}
