// The interlock: a carbon monoxide alarm or a window switch that forbids
// the heater. Set by an MQTT topic ([safety] interlock_topic) or the
// socket's interlock request. While active the heater is stopped, no
// automatic start happens and a manual START is refused; a configured
// topic whose messages stop (older than interlock_max_age) blocks
// automatic starts as a stale sensor does. Whether it is active, and who
// set it, is kept in the state folder (interlock.json), so that a restart
// or a power cut does not clear it. The logic is pure: the caller gives
// its monotonic milliseconds.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

struct InterlockConfig {
    QString topic;   // [safety] interlock_topic; empty: none configured
    QString jsonKey; // [safety] interlock_json_key, as sensor_json_key
    std::int64_t maxAgeMs = 10LL * 60 * 1000; // [safety] interlock_max_age
};

// An interlock message: ON/OFF, true/false, 1/0 (any case), or with key
// the value at that key of a JSON object (a boolean, 0/1, or one of those
// words). Nullopt with why when it is none of them.
std::optional<bool> ParseInterlockPayload(const QByteArray& payload, const QString& key, QString* why);

class Interlock {
public:
    explicit Interlock(const InterlockConfig& config = {}) : config_(config) {}

    // A message on the topic at nowMs; false with why when unparsable (the
    // last state is kept, the message still counts as heard).
    bool Message(const QByteArray& payload, std::int64_t nowMs, QString* why);
    // The socket's request.
    void Set(bool active, std::int64_t nowMs, const QString& from);

    // Active: the heater is to be stopped, every start refused.
    bool Active() const { return active_; }
    // Why a manual START is refused (only while active).
    std::optional<QString> RefuseManual() const;
    // Why an automatic start is refused: active, or a configured topic
    // unheard for longer than its max age.
    std::optional<QString> RefuseAutomatic(std::int64_t nowMs) const;
    // {"active": bool, "source": "mqtt"|"socket"|null, "topic": ..., "stale": bool, "reason": ...}
    QJsonObject Object(std::int64_t nowMs) const;
    const InterlockConfig& Config() const { return config_; }

    // What is kept: {"active": bool, "source": "socket"}.
    QByteArray Kept() const;
    // What was kept at path; the line for the log: that it is active still,
    // or that the file was damaged (set aside, the interlock clear), else
    // empty. What the topic says later overrides it.
    QString Load(const QString& path);

private:
    InterlockConfig config_;
    bool active_ = false;
    QString source_;
    std::optional<std::int64_t> heardAtMs_;
};

inline const QString InterlockFileName = QStringLiteral("interlock.json");
