// The connection to the broker: libmosquitto, driven on a thread of its own.
// It connects with MQTT 5 (3.1.1 when the broker speaks nothing newer),
// keeps the connection, and when the broker is away or goes away tries
// again with back-off (1 s, doubling up to 30 s), whatever the reason. Why a
// connection failed is logged in one line, again only when the reason
// changes: the broker's certificate not trusted, a host name that is not
// the certificate's, TLS against a plain port, the broker refusing us (not
// authorised), the broker not reached. Another client taking our client
// id's session over (two services with one id: MQTT 5's "session taken
// over", or the broker closing the connection right after accepting it,
// twice in a row) is logged once and backed off from for longer: 5 s,
// doubling up to 5 min. The last will is set once, before the first
// connect; libmosquitto sends it with every one.
//
// The thread drives mosquitto_loop itself: the first attempt is
// mosquitto_connect_async, each later one the library's
// mosquitto_reconnect_async (host, port and keep-alive as it kept them).
// libmosquitto's own reconnecting loop (mosquitto_loop_forever, or
// mosquitto_loop_start, with mosquitto_reconnect_delay_set) does not do the
// same: it gives up for good on a TLS error or a broker name not found,
// tries again with a blocking connect whose failure no callback reports (so
// the cause could not be told) and that a stop cannot cut short, backs off
// by squares (1, 4, 9 s ...) rather than doubling.
//
// The callbacks run on the client's thread; whoever gets them passes them
// on to its own thread. Publish and Subscribe may be called from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

struct mosquitto;
struct mosquitto_message;

// The longest payload taken from the broker, on any topic subscribed to; a
// longer one is dropped in libmosquitto's callback, before any copy.
constexpr qsizetype MaxMessagePayload = 256;
// The largest packet the broker may send us, asked in MQTT 5's CONNECT
// (maximum packet size): a longest topic (64 KiB) with such a payload fits.
// The broker drops a larger message for this client, so that libmosquitto
// never reads it. MQTT 3.1.1 has no such thing: there libmosquitto reads a
// whole message of any size before the service drops it.
constexpr std::uint32_t MaxPacketFromBroker = 128 * 1024;

struct MqttSettings {
    QString host;
    int port = 1883;
    QString clientId;
    QString user;
    std::optional<QString> password;
    QString caFile;     // TLS when set
    QString certFile;   // a client certificate, with keyFile
    QString keyFile;
    QString tlsVersion; // the lowest TLS version: "tlsv1.2" (also when empty) or "tlsv1.3"
    QString willTopic;
    QByteArray willPayload;
    int keepaliveSeconds = 30;
    qsizetype maxPayload = MaxMessagePayload;
};

class MqttClient {
public:
    std::function<void()> onConnected;    // the broker accepted us
    std::function<void()> onDisconnected; // the connection was lost
    std::function<void(const QString& topic, const QByteArray& payload, bool retained)> onMessage;
    // A message longer than maxPayload, dropped unread: its topic and size.
    std::function<void(const QString& topic, qsizetype size)> onDropped;

    explicit MqttClient(MqttSettings settings);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Sets the client up and starts its thread; false (with the reason in
    // why) if a TLS file cannot be read or libmosquitto refuses the
    // settings.
    bool Start(QString& why);
    // Disconnects cleanly (what was published before goes out first) and
    // ends the thread, within about two seconds.
    void Stop();

    // False when not connected (nothing is kept for later).
    bool Publish(const QString& topic, const QByteArray& payload, bool retain);
    bool Subscribe(const QString& topic);
    bool Connected() const { return connected_.load(); }

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnLog(mosquitto*, void* self, int level, const char* text);
    void Run();
    bool SleepUnlessStopped(int seconds);
    // Why an attempt that the broker never accepted failed; vague when
    // another attempt may tell more.
    QString Failure(int rc, int error, bool& vague) const;
    QString Broker() const;

    MqttSettings settings_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;

    // The client's thread only (the loop and the callbacks it calls): what
    // the current attempt met.
    bool accepted_ = false;     // a CONNACK accepting us came
    int refused_ = 0;           // a CONNACK refusing us: its reason
    bool takenOver_ = false;    // the broker gave our session to another client
    int disconnectReason_ = 0;  // the broker's DISCONNECT: its reason
    QStringList tlsErrors_;     // libmosquitto's and OpenSSL's errors
    std::chrono::steady_clock::time_point acceptedAt_;
    bool mqtt5_ = true;
    bool clashing_ = false;     // the last connection was taken over
};
