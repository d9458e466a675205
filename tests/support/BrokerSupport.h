// A real MQTT broker for the service's tests and benchmark: Debian's
// mosquitto on a free port of 127.0.0.1, with a configuration of its own in
// a temporary folder (never the system's), and a libmosquitto client that
// records what it receives.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

struct mosquitto;

// A port on 127.0.0.1 that nothing listens on now.
int FreeLocalPort();

class MosquittoBroker {
public:
    // Picks a free port and writes the configuration; starts nothing.
    MosquittoBroker();
    // Before Start: clients must give this user and password (a password
    // file made with mosquitto_passwd); anonymous ones are refused. False if
    // mosquitto_passwd failed.
    bool RequirePassword(const QString& user, const QString& password);
    // Before Start: one more listener on a free port of 127.0.0.1, speaking
    // TLS with this certificate and key, and asking clients for a
    // certificate signed by clientCa when one is given. Returns its port.
    int AddTlsListener(const QString& certFile, const QString& keyFile, const QString& clientCa = {});
    // What mosquitto has logged so far.
    QString LogText() const;
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts mosquitto on the port and waits until it accepts connections.
    bool Start();
    // SIGKILL, as a crash would: nothing is kept (no persistence).
    void Kill();
    bool Running() const { return pid_ > 0; }
    int Port() const { return port_; }
    QString Folder() const { return dir_.path(); }

private:
    struct TlsListener {
        int port;
        QString cert, key, clientCa;
    };
    void WriteConfig();

    QTemporaryDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool password_ = false;
    std::vector<TlsListener> tls_;
};

struct MqttMessage {
    QString topic;
    QByteArray payload;
    bool retained = false;
    std::chrono::steady_clock::time_point time;
};

// A client that records every message it gets, from libmosquitto's own
// thread; safe to read from the test's.
class MqttProbe {
public:
    explicit MqttProbe(int port);
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // Connects and starts the client's thread; true once the broker
    // accepted it (within a few seconds).
    bool Connect();
    bool Subscribe(const QString& topic);
    // Returns when the broker has the message (QoS 1, acknowledged).
    bool Publish(const QString& topic, const QByteArray& payload, bool retain = false);

    std::vector<MqttMessage> Messages() const;
    std::vector<MqttMessage> On(const QString& topic) const;
    std::optional<MqttMessage> Last(const QString& topic) const;
    void Clear();

private:
    mosquitto* mosq_ = nullptr;
    int port_;
    mutable std::mutex mutex_;
    std::vector<MqttMessage> messages_;
    bool connected_ = false;
    std::vector<int> acked_;
};

// The JSON object of a payload (empty if it is not one).
QJsonObject JsonOf(const QByteArray& payload);
