#include "service/mqtt/MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "service/Log.h"

namespace {
constexpr int FirstDelaySeconds = 1;
constexpr int LongestDelaySeconds = 30;
// Two services with one client id: each connection takes the other's
// session over. Backing off this long lets one of them keep it for a while.
constexpr int FirstClashDelaySeconds = 5;
constexpr int LongestClashDelaySeconds = 300;
// Without a reason from the broker: this many connections in a row closed
// this soon after they were accepted count as another client taking the
// session over.
constexpr int ShortConnectionsForClash = 2;
constexpr auto ShortConnection = std::chrono::seconds(5);
// No CONNACK this long after the attempt began: the broker is not reached.
constexpr auto ConnectTimeout = std::chrono::seconds(15);

QString Reason(int rc, int error)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(error));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

// A CONNACK's or a DISCONNECT's reason code (MQTT 5, or 3.1.1's 1..5).
QString ReasonCode(int code, bool mqtt5)
{
    return QString::fromUtf8(mqtt5 ? mosquitto_reason_string(code) : mosquitto_connack_string(code));
}

bool RefusedForCredentials(int code, bool mqtt5)
{
    if (mqtt5)
        return code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED;
    return code == 4 || code == 5; // bad user name or password, not authorised
}

void InitLibrary()
{
    static const int once = mosquitto_lib_init();
    (void)once;
}

// The key file's passphrase is never asked for (OpenSSL would ask on the
// terminal): an encrypted key fails to load.
int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

// "" or why the file cannot be read.
QString Unreadable(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    return {};
}

// An errno that tells something: not "none", nor "not yet".
bool Told(int error)
{
    return error != 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINPROGRESS;
}

// Whether the socket's connect has failed, with its error in error (left
// as it is when the socket tells none). libmosquitto's TLS handshake reads a
// failed connect as "try again", for ever.
bool ConnectFailed(int fd, int& error)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLERR)))
        return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        return false; // connected: what follows is libmosquitto's to tell
    int pending = 0;
    length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0)
        error = pending;
    else if (!Told(error))
        error = ENOTCONN;
    return true;
}

bool Mentions(const QStringList& lines, const char* text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [text](const QString& line) { return line.contains(QLatin1String(text), Qt::CaseInsensitive); });
}
} // namespace

MqttClient::MqttClient(MqttSettings settings) : settings_(std::move(settings)) {}

MqttClient::~MqttClient()
{
    Stop();
    if (mosq_)
        mosquitto_destroy(mosq_);
}

bool MqttClient::Start(QString& why)
{
    // Named before connecting, and not as libmosquitto's "Invalid function
    // arguments provided".
    const std::pair<const char*, const QString*> files[] = {
        {"CA file", &settings_.caFile}, {"client certificate", &settings_.certFile}, {"client key", &settings_.keyFile}};
    for (const auto& [what, path] : files)
        if (!path->isEmpty())
            if (const QString problem = Unreadable(*path); !problem.isEmpty()) {
                why = QStringLiteral("cannot read the %1 %2: %3").arg(QLatin1String(what), *path, problem);
                return false;
            }

    InitLibrary();
    const QByteArray id = settings_.clientId.toUtf8();
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_) {
        why = QStringLiteral("libmosquitto could not make a client");
        return false;
    }
    // Publish and Subscribe come from another thread than the loop.
    mosquitto_threaded_set(mosq_, true);
    // MQTT 5 tells why the broker ends a connection (another client took
    // the session over).
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
    mosquitto_log_callback_set(mosq_, &MqttClient::OnLog);

    int rc = MOSQ_ERR_SUCCESS;
    if (!settings_.user.isEmpty()) {
        const QByteArray user = settings_.user.toUtf8();
        const QByteArray password = settings_.password.value_or(QString()).toUtf8();
        rc = mosquitto_username_pw_set(mosq_, user.constData(), settings_.password ? password.constData() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && !settings_.caFile.isEmpty()) {
        const QByteArray ca = settings_.caFile.toLocal8Bit();
        const QByteArray cert = settings_.certFile.toLocal8Bit();
        const QByteArray key = settings_.keyFile.toLocal8Bit();
        rc = mosquitto_tls_set(mosq_, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), &NoPassphrase);
        if (rc == MOSQ_ERR_SUCCESS) {
            // The broker's certificate checked, its host name included.
            const QByteArray version = settings_.tlsVersion.toLatin1();
            rc = mosquitto_tls_opts_set(mosq_, 1, version.isEmpty() ? nullptr : version.constData(), nullptr);
        }
    }
    if (rc == MOSQ_ERR_SUCCESS && !settings_.willTopic.isEmpty()) {
        const QByteArray topic = settings_.willTopic.toUtf8();
        rc = mosquitto_will_set(mosq_, topic.constData(), static_cast<int>(settings_.willPayload.size()),
                                settings_.willPayload.constData(), 1, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        why = Reason(rc, errno);
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void MqttClient::Stop()
{
    if (!thread_.joinable())
        return;
    {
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

QString MqttClient::Broker() const
{
    return QStringLiteral("%1:%2").arg(settings_.host).arg(settings_.port);
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    if (rc != 0) {
        // Told by Run, once, when the attempt has ended.
        client->refused_ = rc;
        return;
    }
    client->accepted_ = true;
    client->acceptedAt_ = std::chrono::steady_clock::now();
    client->connected_ = true;
    const QString line = QStringLiteral("connected to the broker %1").arg(client->Broker());
    // While another client takes the session back and forth, only with
    // --verbose.
    client->clashing_ ? LogVerbose(line) : LogWarning(line);
    if (client->onConnected)
        client->onConnected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    // A DISCONNECT's reason code (128 and up), else libmosquitto's error:
    // told by Run when the attempt has ended.
    if (rc >= 128)
        client->disconnectReason_ = rc;
    if (client->mqtt5_ && rc == MQTT_RC_SESSION_TAKEN_OVER)
        client->takenOver_ = true;
    if (client->connected_.exchange(false) && client->onDisconnected)
        client->onDisconnected();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!message->topic)
        return;
    // Nothing subscribed to is longer: an oversized payload is not copied.
    if (message->payloadlen < 0 || message->payloadlen > client->settings_.maxPayload) {
        if (client->onDropped)
            client->onDropped(QString::fromUtf8(message->topic), message->payloadlen);
        return;
    }
    if (!client->onMessage)
        return;
    const QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
    client->onMessage(QString::fromUtf8(message->topic), payload, message->retain);
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text)
{
    // OpenSSL's errors and libmosquitto's own ("host name verification
    // failed"), for the reason of a failed attempt.
    auto* client = static_cast<MqttClient*>(self);
    if (text && (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) && client->tlsErrors_.size() < 16)
        client->tlsErrors_ << QString::fromUtf8(text);
}

QString MqttClient::Failure(int rc, int error, bool& vague) const
{
    const QStringList& e = tlsErrors_;
    const QString broker = Broker();
    const bool tls = !settings_.caFile.isEmpty();
    const bool clientCertificate = !settings_.certFile.isEmpty();
    vague = false;
    if (refused_ != 0) {
        const QString reason = ReasonCode(refused_, mqtt5_);
        if (RefusedForCredentials(refused_, mqtt5_))
            return QStringLiteral("the broker %1 refused the connection: not authorised (%2); check [mqtt] user and "
                                  "the password")
                .arg(broker, reason);
        return QStringLiteral("the broker %1 refused the connection: %2").arg(broker, reason);
    }
    // libmosquitto checks the host name itself ("host name verification
    // failed"); OpenSSL's own check says "hostname mismatch".
    if (Mentions(e, "host name verification failed") || Mentions(e, "hostname mismatch")
        || Mentions(e, "IP address mismatch"))
        return QStringLiteral("the broker %1 has a certificate for another host name (host name mismatch): connect "
                              "to it by a name its certificate is for")
            .arg(broker);
    if (Mentions(e, "certificate verify failed"))
        return QStringLiteral("the broker %1's certificate is not trusted: %2 did not sign it (certificate verify "
                              "failed)")
            .arg(broker, settings_.caFile);
    // The broker's TLS alerts about our certificate.
    if (Mentions(e, "alert certificate required") && !clientCertificate)
        return QStringLiteral("the broker %1 wants a client certificate: set cert_file and key_file (%2)")
            .arg(broker, e.last());
    if (clientCertificate
        && (Mentions(e, "alert certificate required") || Mentions(e, "alert unknown ca")
            || Mentions(e, "alert bad certificate") || Mentions(e, "alert certificate unknown")
            || Mentions(e, "alert certificate expired") || Mentions(e, "alert certificate revoked")))
        return QStringLiteral("the broker %1 did not accept the client certificate %2: %3")
            .arg(broker, settings_.certFile, e.last());
    // A plain port that answers a TLS hello with something else.
    if (Mentions(e, "wrong version number") || Mentions(e, "packet length too long")
        || Mentions(e, "record layer failure"))
        return QStringLiteral("the broker's port %1 does not speak TLS (a plain MQTT port? ca_file makes the "
                              "connection TLS): %2")
            .arg(broker, e.last());
    if (Mentions(e, "client certificate") || Mentions(e, "client key") || Mentions(e, "private key"))
        return QStringLiteral("cannot use the client certificate %1 or key %2: %3")
            .arg(settings_.certFile, settings_.keyFile, e.join(QStringLiteral("; ")));
    // Closed in the handshake without a word (a plain port closes at once;
    // a port that wants a client certificate may close before its alert is
    // read): said once, and not again in place of a clearer reason.
    if (tls
        && (Mentions(e, "unexpected eof") || rc == MOSQ_ERR_CONN_LOST
            || (rc == MOSQ_ERR_ERRNO && (error == ECONNRESET || error == EPIPE)))) {
        vague = true;
        return QStringLiteral("the broker %1 closed the connection during the TLS handshake: is it a plain MQTT "
                              "port (ca_file makes the connection TLS)%2?")
            .arg(broker, clientCertificate ? QStringLiteral(", or did it not accept the client certificate")
                                           : QStringLiteral(", or one that wants a client certificate"));
    }
    if (tls && (rc == MOSQ_ERR_TLS || !e.isEmpty()))
        return QStringLiteral("TLS with the broker %1 failed: %2")
            .arg(broker, e.isEmpty() ? Reason(rc, error) : e.join(QStringLiteral("; ")));
    if (rc == MOSQ_ERR_ERRNO && error == ETIMEDOUT)
        return QStringLiteral("cannot reach the broker %1: no answer within %2 s (timed out)")
            .arg(broker)
            .arg(std::chrono::seconds(ConnectTimeout).count());
    if (rc == MOSQ_ERR_EAI)
        return QStringLiteral("cannot reach the broker %1: the name %2 is not found").arg(broker, settings_.host);
    if (!tls && (rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && error == ECONNRESET)))
        return QStringLiteral("cannot reach the broker %1: it closed the connection before answering (a TLS port? "
                              "set ca_file)")
            .arg(broker);
    return QStringLiteral("cannot reach the broker %1: %2").arg(broker, Reason(rc, error));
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
    int clashDelay = FirstClashDelaySeconds;
    int shortConnections = 0;
    QString lastProblem;
    bool attempted = false;
    bool connectAgain = false;
    while (!stopping_) {
        accepted_ = false;
        refused_ = 0;
        takenOver_ = false;
        disconnectReason_ = 0;
        tlsErrors_.clear();
        errno = 0;
        // The first attempt gives the broker and, in MQTT 5, the maximum
        // packet size: libmosquitto keeps both, and each later attempt is
        // its reconnect. After the change to 3.1.1 the connect is given
        // again, without properties (3.1.1 has none). A connect with
        // properties waits for the TCP connection; the rest is as async.
        int rc = MOSQ_ERR_SUCCESS;
        if (!attempted || connectAgain) {
            mosquitto_property* properties = nullptr;
            if (mqtt5_)
                rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, MaxPacketFromBroker);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_connect_bind_v5(mosq_, host.constData(), settings_.port, settings_.keepaliveSeconds,
                                               nullptr, properties);
            mosquitto_property_free_all(&properties);
            connectAgain = false;
        } else {
            rc = mosquitto_reconnect_async(mosq_);
        }
        attempted = true;
        int error = errno;
        // The first error the system told in this attempt (OpenSSL may read
        // a failed connect's error and go on as if nothing happened).
        int firstError = Told(error) ? error : 0;
        if (rc == MOSQ_ERR_SUCCESS) {
            // Until the connection ends; after a stop, until the disconnect
            // (and what was queued before it) has gone out, or two seconds.
            auto stopDeadline = std::chrono::steady_clock::time_point::max();
            const auto began = std::chrono::steady_clock::now();
            for (;;) {
                errno = 0;
                rc = mosquitto_loop(mosq_, 200, 1);
                error = errno;
                if (firstError == 0 && Told(error))
                    firstError = error;
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                if (!accepted_ && !stopping_) {
                    error = firstError;
                    if (ConnectFailed(mosquitto_socket(mosq_), error)) {
                        rc = MOSQ_ERR_ERRNO;
                        break;
                    }
                    if (std::chrono::steady_clock::now() - began > ConnectTimeout) {
                        rc = MOSQ_ERR_ERRNO;
                        error = ETIMEDOUT;
                        break;
                    }
                }
                if (stopping_) {
                    const auto now = std::chrono::steady_clock::now();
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

        // A broker of MQTT 3.1.1 or older: again at once, with 3.1.1.
        if (mqtt5_ && refused_ == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
            mqtt5_ = false;
            mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            connectAgain = true;
            LogLine(QStringLiteral("the broker %1 does not speak MQTT 5: using MQTT 3.1.1").arg(Broker()));
            continue;
        }

        // Another client with our id takes the session over: MQTT 5 says so
        // (0x8E); else (a broker that just closes the older connection, as
        // mosquitto 2.0.11 does) the broker closing the connection soon after
        // accepting it, twice in a row, or once more while clashing.
        const bool closedSoon = accepted_ && !takenOver_ && disconnectReason_ == 0 && rc == MOSQ_ERR_CONN_LOST
            && std::chrono::steady_clock::now() - acceptedAt_ < ShortConnection;
        shortConnections = closedSoon ? shortConnections + 1 : 0;
        const bool clash = takenOver_ || (closedSoon && (clashing_ || shortConnections >= ShortConnectionsForClash));
        int wait = delay;
        if (clash) {
            wait = clashDelay;
            // Said once, not again for each time it is taken over.
            if (!clashing_)
                LogWarning(QStringLiteral("another client with the id %1 is connected to the broker %2 (%3): is a "
                                       "second kalvenord running with this client id? backing off: again in %4 s, "
                                       "doubling up to %5 min")
                            .arg(settings_.clientId, Broker(),
                                 takenOver_ ? QStringLiteral("it took this connection over")
                                            : QStringLiteral("the broker closed this connection right after "
                                                             "accepting it, %1 times in a row")
                                                  .arg(shortConnections))
                            .arg(clashDelay)
                            .arg(LongestClashDelaySeconds / 60));
            else
                LogVerbose(QStringLiteral("the connection was taken over again; again in %1 s").arg(wait));
            clashDelay = std::min(clashDelay * 2, LongestClashDelaySeconds);
            clashing_ = true;
            lastProblem.clear();
        } else {
            clashing_ = false;
            clashDelay = FirstClashDelaySeconds;
            if (accepted_) {
                LogWarning(QStringLiteral("lost the broker %1: %2")
                            .arg(Broker(), disconnectReason_ != 0 ? ReasonCode(disconnectReason_, mqtt5_)
                                                                  : Reason(rc, error)));
                delay = wait = FirstDelaySeconds;
                lastProblem.clear();
            } else {
                LogVerbose(QStringLiteral("the attempt ended: %1 (%2), errno %3").arg(Reason(rc, error)).arg(rc).arg(error));
                bool vague = false;
                const QString problem = Failure(rc, error, vague);
                // A vague reason after a clear one from the handshake is no
                // change of cause.
                const bool clearBefore = !lastProblem.isEmpty() && !lastProblem.startsWith(QStringLiteral("cannot reach"));
                if (problem != lastProblem && !(vague && clearBefore)) {
                    LogWarning(QStringLiteral("%1; trying again with back-off up to %2 s").arg(problem).arg(LongestDelaySeconds));
                    lastProblem = problem;
                }
            }
        }
        if (!SleepUnlessStopped(wait))
            break;
        if (!clash)
            delay = std::min(delay * 2, LongestDelaySeconds);
    }
    connected_ = false;
}
