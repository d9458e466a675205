// The service's MQTT front end, on the main thread: the broker connection
// (MqttClient, on a thread of its own), the commands that come in on
// <prefix>/set/<name>, made into the service's requests (MqttCommands.h)
// and run through its table of requests (ServiceRequests.h), and what
// goes to the broker: availability, discovery and the state, on every change
// and at least every 60 s, and the service's diagnostics (Diagnostics.h,
// kept by the service).
// With the automation: the thermostat (mode, target, what it does and why,
// the battery guard's last act) on a retained <prefix>/thermostat when it
// changes, the run accounting on a retained <prefix>/accounting at most
// once a minute and when a run ends; thermostat-mode, thermostat-target and
// refuelled go to the automation, not to the heater. With [thermostat]
// source=mqtt the sensor's topic is followed; a retained reading (of
// unknown age) is not taken.
// Home Assistant's "online" brings the discovery configs again, at most
// once every 10 s.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

#include "service/ServiceConfig.h"
#include "service/Diagnostics.h"
#include "service/ServiceRequests.h"
#include "service/mqtt/Throttle.h"

class HeaterService;
class MqttClient;

class MqttFrontEnd : public QObject {
    Q_OBJECT
public:
    MqttFrontEnd(ServiceOptions options, HeaterService& service, QObject* parent = nullptr);
    ~MqttFrontEnd() override;

    // Starts the broker connection; false with the reason when it cannot
    // start at all (password file unreadable, libmosquitto refusing the
    // settings). A broker that is away is tried again with back-off.
    bool Start(QString& why);

    // Publishes offline and disconnects.
    void Stop();

private:
    void OnBrokerConnected();
    void OnMessage(const QString& topic, const QByteArray& payload, bool retained);
    void PublishState(bool force);
    void PublishDiscovery();
    void PublishDiagnostics(bool force);
    void PublishThermostat(bool force);
    void PublishTimers(bool force);
    void PublishAccounting(bool force);

    ServiceOptions options_;
    HeaterService& service_;
    ServiceRequests requests_;
    QTimer heartbeat_;
    std::unique_ptr<MqttClient> mqtt_;
    bool stopped_ = false;
    QByteArray lastState_;
    DiagnosticsSchedule diagnosticsSchedule_;
    QTimer diagnosticsTick_;
    Throttle rediscovery_;
    QByteArray lastThermostat_;
    QByteArray lastTimers_;
    std::vector<int> timerSwitches_; // the timers whose switches are discovered
    QByteArray lastAccounting_;
    QTimer accountingTick_;
    bool heaterRuns_ = false;
};
