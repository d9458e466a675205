// The connection to the broker: libmosquitto, driven on a thread of its own.
// It connects, keeps the connection, and when the broker is away or goes
// away tries again with back-off (1 s, doubling up to 30 s), whatever the
// reason (refused, name not found, TLS, authorisation). The last will is
// set before every connect.
//
// The callbacks run on the client's thread; whoever gets them passes them
// on to its own thread. Publish and Subscribe may be called from any thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

struct mosquitto;
struct mosquitto_message;

struct MqttSettings {
    QString host;
    int port = 1883;
    QString clientId;
    QString user;
    std::optional<QString> password;
    QString caFile;
    QString willTopic;
    QByteArray willPayload;
    int keepaliveSeconds = 30;
};

class MqttClient {
public:
    std::function<void()> onConnected;    // the broker accepted us
    std::function<void()> onDisconnected; // the connection was lost
    std::function<void(const QString& topic, const QByteArray& payload, bool retained)> onMessage;

    explicit MqttClient(MqttSettings settings);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Sets the client up and starts its thread; false (with the reason in
    // why) if libmosquitto refuses the settings.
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
    void Run();
    bool SleepUnlessStopped(int seconds);

    MqttSettings settings_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> accepted_{false}; // a CONNACK came in this round
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};
