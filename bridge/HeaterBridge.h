// The bridge on the main thread, which owns the port: the panel's poll tick
// once a second (the connect sequence while the heater is silent, then one
// reading a tick), the commands from the broker, queued and run one
// transaction at a time between the ticks, and what goes to the broker:
// availability, discovery and the state, on every change and at least every
// 60 s.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <string>

#include "bridge/BridgeCommands.h"
#include "bridge/BridgeConfig.h"
#include "bridge/BridgeView.h"
#include "control/EventLoop.h"
#include "control/HeaterSession.h"

class MqttClient;

class HeaterBridge : public QObject {
    Q_OBJECT
public:
    explicit HeaterBridge(BridgeOptions options, QObject* parent = nullptr);
    ~HeaterBridge() override;

    // Chooses the port, starts the broker connection and polling; false with
    // the reason when it cannot start at all (no port named, password file
    // unreadable, libmosquitto refusing the settings). A port that cannot
    // be opened yet is tried again every 5 s.
    bool Start(QString& why);

    // SIGINT, SIGTERM: offline is published, the port closed (its lock file
    // removed) and the event loop told to end with status 0.
    void Shutdown();

private:
    void OnBrokerConnected();
    void OnMessage(const QString& topic, const QByteArray& payload, bool retained);
    void Tick();
    void Drain();
    void Execute(const BridgeCommand& command);
    void PublishState(bool force);
    void PublishDiscovery();
    void TryOpenPort();
    bool StartMqtt(QString& why);

    BridgeOptions options_;
    std::string port_;
    BridgeView view_;
    HeaterSession session_;
    TTimer pollTimer_;
    QTimer heartbeat_;
    std::unique_ptr<MqttClient> mqtt_;
    std::deque<BridgeCommand> queue_;
    bool draining_ = false;
    bool quitting_ = false;
    QByteArray lastState_;
    int openCountdown_ = 0;
    QString lastPortProblem_;
};
