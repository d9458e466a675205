/*
 * Runs libmosquitto's network loop on one thread, which connects, serves the connection and tries
 * again after a pause until it is told to stop. Start sets up the handle completely before that
 * thread exists, and Stop joins it before the destructor frees the handle. connected_ decides
 * whether Publish and Subscribe pass anything on, accepted_ tells Run whether the present round
 * got as far as an accepted login, and stopping_ ends the loops and the pause.
 */
#include "bridge/MqttClient.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "bridge/Log.h"

namespace {
constexpr int FirstDelaySeconds = 1;
constexpr int LongestDelaySeconds = 30;

QString Reason(int rc)
{
    // For this code the cause is in errno, so it must be read before another call changes it.
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

void InitLibrary()
{
    // A static local is initialised once, even if several threads come here together.
    static const int once = mosquitto_lib_init();
    (void)once;
}
} // namespace

MqttClient::MqttClient(MqttSettings settings) : settings_(std::move(settings)) {}

MqttClient::~MqttClient()
{
    // Run uses mosq_ until it ends, so the thread must be joined before the handle is destroyed.
    Stop();
    if (mosq_)
        mosquitto_destroy(mosq_);
}

bool MqttClient::Start(QString& why)
{
    InitLibrary();
    const QByteArray id = settings_.clientId.toUtf8();
    // The true asks for a clean session: the broker forgets the subscriptions when the connection
    // ends, so they must be made again at each onConnected. The callbacks get this back as self.
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_) {
        why = QStringLiteral("libmosquitto could not make a client");
        return false;
    }
    // Publish and Subscribe come from another thread than the loop.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);

    // Each step below runs only if the one before succeeded, so why tells of the first failure.
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings_.user.isEmpty()) {
        const QByteArray user = settings_.user.toUtf8();
        const QByteArray password = settings_.password.value_or(QString()).toUtf8();
        // No password (nullptr) and an empty password are different logins, hence the test of the
        // optional itself.
        rc = mosquitto_username_pw_set(mosq_, user.constData(), settings_.password ? password.constData() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && !settings_.caFile.isEmpty()) {
        const QByteArray ca = settings_.caFile.toLocal8Bit();
        rc = mosquitto_tls_set(mosq_, ca.constData(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && !settings_.willTopic.isEmpty()) {
        const QByteArray topic = settings_.willTopic.toUtf8();
        // QoS 1 and retained, so that whoever subscribes after the connection broke also sees it.
        // The will travels in the connect request and so must be set before Run starts.
        rc = mosquitto_will_set(mosq_, topic.constData(), static_cast<int>(settings_.willPayload.size()),
                                settings_.willPayload.constData(), 1, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        why = Reason(rc);
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void MqttClient::Stop()
{
    // Covers a client that never started and a second call after the join.
    if (!thread_.joinable())
        return;
    {
        // Without the lock the flag could be set just after SleepUnlessStopped tested it and
        // before it waits. The wake-up would be lost and the join would last for the rest of the
        // pause, up to 30 s.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Queued behind whatever was published before, so that goes out first.
    mosquitto_disconnect(mosq_);
    wake_.notify_all();
    thread_.join();
    connected_ = false;
}

bool MqttClient::Publish(const QString& topic, const QByteArray& payload, bool retain)
{
    if (!mosq_ || !connected_)
        return false;
    const QByteArray t = topic.toUtf8();
    // True means that libmosquitto took the message, not that the broker has confirmed it.
    return mosquitto_publish(mosq_, nullptr, t.constData(), static_cast<int>(payload.size()), payload.constData(), 1,
                             retain)
        == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Subscribe(const QString& topic)
{
    if (!mosq_ || !connected_)
        return false;
    const QByteArray t = topic.toUtf8();
    return mosquitto_subscribe(mosq_, nullptr, t.constData(), 1) == MOSQ_ERR_SUCCESS;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    if (rc != 0) {
        LogLine(QStringLiteral("the broker refused the connection: %1")
                    .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    // Set before onConnected is called, because Publish and Subscribe refuse while it is false.
    client->connected_ = true;
    client->accepted_ = true;
    LogLine(QStringLiteral("connected to the broker %1:%2").arg(client->settings_.host).arg(client->settings_.port));
    if (client->onConnected)
        client->onConnected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    // The exchange lets either this callback or Run report the loss, whichever comes first, so
    // onDisconnected is called once for a connection.
    const bool was = client->connected_.exchange(false);
    if (was && rc != 0)
        LogLine(QStringLiteral("lost the broker: %1").arg(Reason(rc)));
    if (was && client->onDisconnected)
        client->onDisconnected();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!client->onMessage || !message->topic)
        return;
    // A copy, since libmosquitto frees the message after the callback returns.
    const QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
    client->onMessage(QString::fromUtf8(message->topic), payload, message->retain);
}

bool MqttClient::SleepUnlessStopped(int seconds)
{
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_.load(); });
    return !stopping_;
}

void MqttClient::Run()
{
    const QByteArray host = settings_.host.toUtf8();
    int delay = FirstDelaySeconds;
    QString lastProblem;
    while (!stopping_) {
        accepted_ = false;
        // Only begins the connection; whether the broker accepts it is learnt in OnConnect, called
        // from the loop below.
        int rc = mosquitto_connect_async(mosq_, host.constData(), settings_.port, settings_.keepaliveSeconds);
        if (rc == MOSQ_ERR_SUCCESS) {
            // Until the connection ends; after a stop, until the disconnect
            // (and what was queued before it) has gone out, or two seconds.
            auto stopDeadline = std::chrono::steady_clock::time_point::max();
            for (;;) {
                // Waits at most 200 ms for traffic, so a stop is noticed soon on a quiet
                // connection too.
                rc = mosquitto_loop(mosq_, 200, 1);
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                if (stopping_) {
                    const auto now = std::chrono::steady_clock::now();
                    // max() stands for "no deadline yet". If the stop is first seen at 10.0 s, the
                    // deadline becomes 12.0 s, and later passes leave once it is past or the
                    // connection is down.
                    if (stopDeadline == std::chrono::steady_clock::time_point::max())
                        stopDeadline = now + std::chrono::seconds(2);
                    else if (now > stopDeadline || !connected_)
                        break;
                }
            }
        }
        if (stopping_)
            break;
        if (connected_.exchange(false) && onDisconnected)
            onDisconnected();
        if (accepted_)
            delay = FirstDelaySeconds;
        const QString problem = Reason(rc);
        // Logged when the reason changes, not at each try. An accepted round clears lastProblem,
        // so the same reason is logged again after the next loss.
        if (!accepted_ && problem != lastProblem)
            LogLine(QStringLiteral("cannot reach the broker %1:%2: %3; trying again with back-off up to %4 s")
                        .arg(settings_.host)
                        .arg(settings_.port)
                        .arg(problem)
                        .arg(LongestDelaySeconds));
        lastProblem = accepted_ ? QString() : problem;
        if (!SleepUnlessStopped(delay))
            break;
        // The pauses run 1, 2, 4, 8, 16, 30, 30 s; an accepted connection sets them back to 1
        // above.
        delay = std::min(delay * 2, LongestDelaySeconds);
    }
    connected_ = false;
}
