/*
 * Turns one MQTT command, given as a name and its payload, into the request object that the
 * service's other parts take, or refuses it with a reason in why. The payload's size is checked
 * first, then the name picks a branch, and each branch checks the payload and builds the request
 * through the same small helpers. Nothing is carried out here and no state is kept between calls.
 * The parsers for settings and thermostat values serve only as checks: what goes on is the JSON
 * value itself.
 */
#include "service/mqtt/MqttCommands.h"

#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

#include "heater/HeaterCommands.h"
#include "heater/JsonObject.h"
#include "protocol/Commands.h"

namespace {

// Every command's payload: not empty, and short.
bool SizeFits(const QByteArray& payload, QString& why)
{
    if (payload.isEmpty()) {
        why = QStringLiteral("empty payload");
        return false;
    }
    if (payload.size() > MaxCommandPayload) {
        why = QStringLiteral("payload of %1 bytes (at most %2)").arg(payload.size()).arg(MaxCommandPayload);
        return false;
    }
    return true;
}

// A payload as a request's value: the number it reads as, strictly as
// kalvenorctl reads one (also as Home Assistant may write a whole one,
// "70.0"; not "4e1", "+40" or " 40 "), else its text.
QJsonValue ValueOf(const QByteArray& payload)
{
    // "70" and "70.0" both become the number 70. Anything PlainNumber does not read stays a
    // string, which callers notice by isDouble() or leave to the value parsers to refuse.
    if (const std::optional<double> number =
            PlainNumber(std::string_view(payload.constData(), static_cast<std::size_t>(payload.size()))))
        return *number;
    return QString::fromUtf8(payload);
}

// Sets the reason and gives the empty result in one expression, so that a branch can refuse in its
// return statement.
std::optional<MqttCommand> Refuse(QString& why, const QString& reason)
{
    why = reason;
    return std::nullopt;
}

} // namespace

// The prefix alone decides for timers: "timer-x" counts here too, though ParseMqttCommand refuses
// it for its id.
bool IsAutomationCommand(const QString& name)
{
    return name == u"thermostat-mode" || name == u"thermostat-target" || name == u"refuelled" || name == u"frost"
        || name == u"frost-below" || name.startsWith(QStringLiteral("timer-"));
}

// why is written only on a refusal; after a success it holds whatever the caller had in it.
std::optional<MqttCommand> ParseMqttCommand(const QString& name, const QByteArray& payload,
                                            const ThermostatConfig& thermostat, QString& why)
{
    if (!SizeFits(payload, why))
        return std::nullopt;
    const QString shown = QString::fromUtf8(payload);
    MqttCommand c;
    // The command as text, for example "heater start".
    c.text = name + u' ' + shown;
    // The request of one word and its object's other keys.
    const auto made = [&c](const QString& word, QJsonObject object = {}) {
        // Inserted last, so the word wins over a "request" key already in the object.
        object.insert(QStringLiteral("request"), word);
        c.request = {word, object};
        return std::optional(c);
    };
    // One of two words: which.
    const auto either = [&](const QString& yes, const QString& no) -> std::optional<bool> {
        // Case counts: "On" is neither "ON" nor "on". Callers test the optional before its value,
        // since a contained false is the valid second word; on a refusal why is already set.
        if (shown == yes || shown == no)
            return shown == yes;
        why = QStringLiteral("'%1' is neither %2 nor %3").arg(shown, yes, no);
        return std::nullopt;
    };
    const auto press = [&](const QString& word) {
        if (payload != "PRESS")
            return Refuse(why, QStringLiteral("'%1' is not PRESS").arg(shown));
        return made(word);
    };

    if (name == u"heater") {
        const std::optional<bool> start = either(QStringLiteral("start"), QStringLiteral("stop"));
        if (!start)
            return std::nullopt;
        return made(HeaterRequestName(*start ? HeaterRequest::Kind::Start : HeaterRequest::Kind::Stop));
    }
    // Frost protection's switch and temperature, a timer's switch: the
    // frost and timer requests.
    if (name == u"frost") {
        // Upper case here and for the timers, while the actuators below take "on" and "off".
        const std::optional<bool> on = either(QStringLiteral("ON"), QStringLiteral("OFF"));
        if (!on)
            return std::nullopt;
        return made(QStringLiteral("frost"), QJsonObject{{QStringLiteral("on"), *on}});
    }
    if (name == u"frost-below") {
        const QJsonValue value = ValueOf(payload);
        // Only the type is checked here; the number goes into the request as it came.
        if (!value.isDouble())
            return Refuse(why, QStringLiteral("'%1' is not a number").arg(shown));
        return made(QStringLiteral("frost"), QJsonObject{{QStringLiteral("below"), value}});
    }
    if (name.startsWith(QStringLiteral("timer-"))) {
        bool whole = false;
        // Skips the six characters of "timer-": "timer-12" gives 12. "timer-" leaves an empty
        // text, which toInt refuses, and "timer-0" or "timer--3" fails the test for a positive id.
        const int id = name.mid(6).toInt(&whole);
        if (!whole || id <= 0)
            return Refuse(why, QStringLiteral("'%1' names no timer").arg(name));
        const std::optional<bool> on = either(QStringLiteral("ON"), QStringLiteral("OFF"));
        if (!on)
            return std::nullopt;
        return made(QStringLiteral("timer"), QJsonObject{{QStringLiteral("action"), *on ? QStringLiteral("on") : QStringLiteral("off")},
                                                         {QStringLiteral("id"), id}});
    }
    // These names are the request words themselves.
    if (name == u"write-config" || name == u"restore-factory" || name == u"refuelled")
        return press(name);
    const QString set = HeaterRequestName(HeaterRequest::Kind::Set);
    if (name == Utf8(CabinFanSetting.name) || SettingNamed(name)) {
        HeaterRequest request;
        const QJsonValue value = ValueOf(payload);
        // request is filled only for the check and then dropped.
        switch (ParseSetValue(name, value, request)) {
        case SetValueProblem::None:
            break;
        case SetValueProblem::CabinFanWord:
            return Refuse(why, QStringLiteral("'%1' is neither %2 nor %3")
                                   .arg(shown, Utf8(CabinFanSetting.above50Name), Utf8(CabinFanSetting.constantlyName)));
        case SetValueProblem::UnknownSetting:
        case SetValueProblem::NotWhole:
            return Refuse(why, QStringLiteral("'%1' is not a whole number").arg(shown));
        case SetValueProblem::OutOfRange: {
            const SettingInfo* setting = SettingNamed(name);
            return Refuse(why, QStringLiteral("%1 is outside %2..%3").arg(shown.trimmed()).arg(setting->min).arg(setting->max));
        }
        }
        return made(set, QJsonObject{{QStringLiteral("setting"), name}, {QStringLiteral("value"), value}});
    }
    if (ActuatorNamed(name)) {
        const std::optional<bool> on = either(QStringLiteral("on"), QStringLiteral("off"));
        if (!on)
            return std::nullopt;
        return made(HeaterRequestName(*on ? HeaterRequest::Kind::On : HeaterRequest::Kind::Off),
                    QJsonObject{{QStringLiteral("actuator"), name}});
    }
    if (name == u"thermostat-mode" || name == u"thermostat-target") {
        const bool mode = name == u"thermostat-mode";
        const QString key = mode ? QStringLiteral("mode") : QStringLiteral("target");
        // The mode stays text even if it looks like a number, so "1" is refused as a mode word and
        // not as a number.
        const QJsonValue value = mode ? QJsonValue(shown) : ValueOf(payload);
        ThermostatChange change;
        // The configured limits decide, the same ones the refusal names; change is not used
        // further.
        switch (ParseThermostatValue(key, value, &thermostat, change)) {
        case ThermostatValueProblem::None:
            break;
        case ThermostatValueProblem::ModeWord:
            return Refuse(why, QStringLiteral("'%1' is neither heat nor off").arg(shown));
        case ThermostatValueProblem::NotANumber:
        case ThermostatValueProblem::UnknownKey:
            return Refuse(why, QStringLiteral("'%1' is not a number").arg(shown));
        case ThermostatValueProblem::OutOfRange:
            return Refuse(why, QStringLiteral("%1 is outside %2..%3")
                                   .arg(shown.trimmed())
                                   .arg(thermostat.minTarget)
                                   .arg(thermostat.maxTarget));
        }
        // "thermostat-target" with "21.5" gives the keys target (21.5) and request ("thermostat").
        return made(QStringLiteral("thermostat"), QJsonObject{{key, value}});
    }
    // An unknown name with an empty or too long payload never gets here: the size is refused
    // first.
    return Refuse(why, QStringLiteral("unknown command"));
}
