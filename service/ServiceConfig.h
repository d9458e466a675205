// kalvenord's options: an ini file (QSettings) and the command line,
// which wins. Everything is checked before anything is opened.
#pragma once

#include <QString>

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

#include "service/WebOptions.h"
#include "automation/AutomationConfig.h"

// The configuration file the package installs.
inline const QString DefaultServiceConfig = QStringLiteral("/etc/kalvenor/kalvenord.conf");
// The broker's password as a systemd credential (LoadCredential=): used when
// the configuration sets a user and no password_file.
inline const QString PasswordCredential = QStringLiteral("mqtt-password");

struct ServiceOptions {
    // [mqtt]
    QString host;                // empty: no MQTT front end
    int brokerPort = 0;          // 0: 8883 with a CA file, else 1883
    QString user;
    QString passwordFile;        // the password is read from here, never given
                                 // (default: the credential mqtt-password under systemd)
    QString caFile;              // TLS when set
    QString certFile;            // a client certificate and its key, both or neither
    QString keyFile;
    QString tlsVersion;          // the lowest TLS version: tlsv1.2 (when empty) or tlsv1.3
    QString clientId;            // default kalvenor-<id>
    QString id = QStringLiteral("heater");
    QString topicPrefix;         // default kalvenor/<id>
    QString discoveryPrefix = QStringLiteral("homeassistant");
    // [heater]
    QString port;                // the serial port; empty: $KALVENOR_PORT, then the panel's
    bool exposeActuatorTests = false;
    // An actuator test a remote front end (MQTT, the web page) switched on
    // is switched off again after this long.
    std::int64_t actuatorTestTimeoutMs = 60000;

    // The service
    QString socketPath;          // empty: $KALVENOR_SOCKET, then the default (ServiceSocketPath)
    QString stateDir;            // empty: the default (ServiceStateDir)
    AutomationConfig automation; // [thermostat], [battery], [fuel]
    WebOptions web;              // [web], --web

    bool verbose = false;
    QString configFile;          // the file read, if any

    bool MqttEnabled() const { return !host.isEmpty(); }
    int BrokerPort() const { return brokerPort > 0 ? brokerPort : (caFile.isEmpty() ? 1883 : 8883); }
    QString ClientId() const { return clientId.isEmpty() ? QStringLiteral("kalvenor-") + id : clientId; }
    QString Prefix() const { return topicPrefix.isEmpty() ? QStringLiteral("kalvenor/") + id : topicPrefix; }
};

struct ServiceParse {
    enum class Outcome { Run, Help, Version, HashPassword, UsageError };
    Outcome outcome = Outcome::Run;
    ServiceOptions options;
    std::string text; // the help text, the version line, or the one-line problem
};

// The arguments after the program's name. Reads --config FILE, or the
// default file when it exists; a --config file that cannot be read, a
// key's value of the wrong form (a topic prefix that is no plain topic, a
// TLS version other than tlsv1.2 or tlsv1.3), keys that go together but are
// not (password_file without user, cert_file without key_file, TLS keys
// without ca_file), a TLS file that cannot be read, or a bad option is a
// usage error. So is a [web] listen address other than this machine's
// own (loopback) without a password_hash. Under systemd, $CREDENTIALS_DIRECTORY/mqtt-password is the
// password file when the configuration names none.
ServiceParse ParseServiceArguments(const std::vector<std::string>& args);

std::string ServiceUsage();

// The first line of the password file, without its line end; nullopt with
// the reason in why when it cannot be read.
std::optional<QString> ReadPasswordFile(const QString& path, QString& why);
