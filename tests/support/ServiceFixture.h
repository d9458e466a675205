// kalvenord as the service's tests run it: the real binary of this build on
// the simulator's pseudo-terminal, in folders of the test's own, its socket
// in their runtime folder and its state, configuration and log (its
// standard error) beside them.
//
// A test class derives from it besides QObject. Qt Test runs only the test
// class's own slots, so its initTestCase, init and cleanup call FindService,
// OpenFixture and CloseFixture, and keep in sight what the test adds: the
// service's arguments and environment, its configuration, the simulator's
// settings.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"
#include "support/CoreSupport.h"
#include "support/LineClient.h"

class ServiceFixture {
protected:
    // In initTestCase: kalvenord of this build in bin_. False, the case
    // failed with why, when it is not there.
    bool FindService();
    // In initTestCase too, for a test that runs kalvenorctl: kalvenorctl of
    // this build in ctl_. False, the case failed with why, when it is not
    // there.
    bool FindCtl();
    // In init: fresh folders, socket_ in their runtime folder, the simulator
    // open. False when the case failed.
    bool OpenFixture();
    // At the end of cleanup, the service ended: kalvenord's log when the
    // case failed, and the simulator and the folders gone.
    void CloseFixture();

    QString LogPath() const;
    QString StateDir() const;
    QString ConfigPath() const;
    // What the service wrote to standard error so far.
    QString Log() const;
    // Waits a while for the text to show in the log.
    bool LogShows(const QString& text, int timeoutMs = 10000) const;
    // The configuration file (ConfigPath) with this text; false when it
    // cannot be opened.
    bool WriteConfigFile(const QByteArray& text) const;

    // --port, --socket, --state-dir and --config: the simulator's port,
    // this socket, StateDir and ConfigPath; with none given sim_'s and
    // socket_.
    QStringList ServiceArguments() const;
    QStringList ServiceArguments(const HeaterSim& sim, const QString& socket) const;
    // kalvenord started with these arguments and environment (not waited
    // for), standard output dropped, standard error added to logPath.
    std::unique_ptr<QProcess> LaunchService(const QStringList& arguments, const QProcessEnvironment& environment,
                                            const QString& logPath) const;
    // service_ launched with its log at LogPath, in the folders'
    // environment or this one; the case fails when it does not start.
    void RunService(const QStringList& arguments);
    void RunService(const QStringList& arguments, const QProcessEnvironment& environment);
    // The client connected to socket_, the heater answering and its
    // settings read.
    bool WaitReady(LineClient& client, int timeoutMs = 15000) const;
    // service_ ended with SIGTERM: it must exit cleanly with status 0, and
    // no sanitizer may have spoken in its log.
    void StopService();
    // service_ ended, however it ends (SIGKILL after 10 s).
    void EndService();
    // The commands with this code the simulator received, from a position
    // of its log on.
    int Count(std::uint8_t code, std::size_t from = 0) const;

    QString bin_;
    QString ctl_;
    std::unique_ptr<IsolatedFolders> folders_;
    std::unique_ptr<HeaterSim> sim_;
    std::unique_ptr<QProcess> service_;
    QString socket_;
};

// With MQTT: Debian's mosquitto on a free port of 127.0.0.1, started afresh
// for each case (nothing retained is left for the next), and a probe that
// records what the service publishes.
class MqttServiceFixture : public ServiceFixture {
protected:
    // In initTestCase, after FindService: the broker, started once to see
    // that it can be. False when the case failed.
    bool StartBroker();
    // In init: the broker started, OpenFixture, and the probe connected and
    // subscribed to these topics. False when the case failed.
    bool OpenMqttFixture(const QString& topics);
    // In cleanup: the service ended, the probe gone, the broker killed,
    // then CloseFixture.
    void CloseMqttFixture();

    std::unique_ptr<MosquittoBroker> broker_;
    std::unique_ptr<MqttProbe> probe_;
};
