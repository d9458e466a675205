/*
 * Holds one on/off block on starting the heater, set by messages on a topic or by a direct
 * request, whichever came last. An active interlock refuses manual and automatic starts alike; a
 * configured topic that is silent or stale refuses the automatic ones only. The flag and its
 * source are kept across restarts, but the time of the last message is not, so after a restart
 * automatic starts wait until the topic is heard again.
 */
#include "automation/Interlock.h"

#include <QJsonDocument>
#include <QJsonValue>

#include "automation/Durations.h"
#include "automation/StateFile.h"
#include "automation/Thermostat.h"

namespace {

// Case and surrounding spaces do not matter; any other word gives nullopt, so that it is never
// taken for off.
std::optional<bool> Word(const QString& text)
{
    const QString word = text.trimmed().toLower();
    if (word == u"on" || word == u"true" || word == u"1")
        return true;
    if (word == u"off" || word == u"false" || word == u"0")
        return false;
    return std::nullopt;
}

} // namespace

// Without a key the whole payload is the word; with one, the payload is searched for that key's
// value. A payload that cannot be read gives nullopt, with the reason in why when the caller
// passed one.
std::optional<bool> ParseInterlockPayload(const QByteArray& payload, const QString& key, QString* why)
{
    const auto bad = [&](const QString& reason) -> std::optional<bool> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (key.isEmpty()) {
        if (const std::optional<bool> on = Word(QString::fromUtf8(payload)))
            return on;
        return bad(QStringLiteral("the interlock's message '%1' is not ON/OFF, true/false or 1/0")
                       .arg(QString::fromUtf8(payload.left(80))));
    }
    const PayloadField field = PayloadKey(payload, key, QStringLiteral("interlock"));
    if (!field.value)
        return bad(field.why);
    const QJsonValue value = *field.value;
    if (value.isBool())
        return value.toBool();
    // Only exactly 0 and 1 count as numbers; 2 falls through to the refusal at the end.
    if (value.isDouble() && (value.toDouble() == 0 || value.toDouble() == 1))
        return value.toDouble() == 1;
    if (value.isString())
        if (const std::optional<bool> on = Word(value.toString()))
            return on;
    return bad(QStringLiteral("the interlock's '%1' is not ON/OFF, true/false or 1/0").arg(key));
}

bool Interlock::Message(const QByteArray& payload, std::int64_t nowMs, QString* why)
{
    heardAtMs_ = nowMs;
    const std::optional<bool> on = ParseInterlockPayload(payload, config_.jsonKey, why);
    // A message that cannot be parsed leaves the flag and its source as they were, so an active
    // interlock is not cleared by it.
    if (!on)
        return false;
    active_ = *on;
    source_ = QStringLiteral("mqtt");
    return true;
}

// The time is ignored and heardAtMs_ left alone: a request says nothing about whether the topic is
// alive. Clearing the flag here still leaves automatic starts refused while a configured topic is
// silent or stale.
void Interlock::Set(bool active, std::int64_t, const QString& from)
{
    active_ = active;
    source_ = from;
}

std::optional<QString> Interlock::RefuseManual() const
{
    if (!active_)
        return std::nullopt;
    return QStringLiteral("refused: the interlock is active (%1)").arg(source_);
}

// The order matters: an active interlock comes first, and without a topic there is nothing that
// could go stale. An age equal to maxAgeMs still passes: with 60000 and a message at 1000, 61000
// is allowed and 61001 refused.
std::optional<QString> Interlock::RefuseAutomatic(std::int64_t nowMs) const
{
    if (active_)
        return RefuseManual();
    if (config_.topic.isEmpty())
        return std::nullopt;
    if (!heardAtMs_)
        return QStringLiteral("refused: the interlock (%1) has sent nothing yet").arg(config_.topic);
    if (nowMs - *heardAtMs_ > config_.maxAgeMs)
        return QStringLiteral("refused: the interlock (%1) is stale: last heard %2 ago, more than %3")
            .arg(config_.topic, ElapsedText(nowMs - *heardAtMs_), FormatDuration(config_.maxAgeMs));
    return std::nullopt;
}

QJsonObject Interlock::Object(std::int64_t nowMs) const
{
    QJsonObject o;
    o.insert(QStringLiteral("active"), active_);
    o.insert(QStringLiteral("source"), source_.isEmpty() ? QJsonValue() : QJsonValue(source_));
    o.insert(QStringLiteral("topic"), config_.topic.isEmpty() ? QJsonValue() : QJsonValue(config_.topic));
    // The flag and the reason come from one call, so they cannot disagree.
    const std::optional<QString> refusal = RefuseAutomatic(nowMs);
    o.insert(QStringLiteral("blocks_automatic_starts"), refusal.has_value());
    o.insert(QStringLiteral("reason"), refusal ? QJsonValue(*refusal) : QJsonValue());
    return o;
}

QByteArray Interlock::Kept() const
{
    return QJsonDocument(QJsonObject{{QStringLiteral("active"), active_},
                                     {QStringLiteral("source"), source_.isEmpty() ? QJsonValue() : QJsonValue(source_)}})
        .toJson(QJsonDocument::Indented);
}

QString Interlock::Load(const QString& path)
{
    const QString what = QStringLiteral("the interlock's state");
    const QString fresh = QStringLiteral("the interlock starts clear");
    const StateObject read = ReadStateObject(path, what, fresh);
    if (!read.object)
        return read.message;
    const QJsonValue active = read.object->value(QStringLiteral("active"));
    const QJsonValue source = read.object->value(QStringLiteral("source"));
    // Checked before anything is assigned, so a damaged file leaves the members untouched. A null
    // or absent source is accepted because Kept writes null for an empty one; toString turns it
    // back into an empty string.
    if (!active.isBool() || !(source.isString() || source.isNull() || source.isUndefined()))
        return SetAside(path, what, QStringLiteral("no boolean \"active\" with its \"source\""), fresh);
    active_ = active.toBool();
    source_ = source.toString();
    // A clear interlock is nothing to report; an active one is, since it goes on refusing starts
    // after the restart.
    if (!active_)
        return QString();
    return QStringLiteral("the interlock is active (%1), as it was when the service stopped: the heater stays "
                          "stopped until it is cleared")
        .arg(source_);
}
