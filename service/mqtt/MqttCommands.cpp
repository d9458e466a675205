#include "service/mqtt/MqttCommands.h"

#include <cmath>

#include "heater/JsonObject.h"
#include "protocol/Commands.h"

namespace {

// One of two words; nullopt if it is neither.
std::optional<bool> Word(const QByteArray& payload, const char* yes, const char* no)
{
    if (payload == yes)
        return true;
    if (payload == no)
        return false;
    return std::nullopt;
}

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

} // namespace

std::optional<MqttCommand> ParseMqttCommand(const QString& name, const QByteArray& payload, bool exposeActuators,
                                                QString& why)
{
    if (!SizeFits(payload, why))
        return std::nullopt;
    const QString shown = QString::fromUtf8(payload);
    MqttCommand c;
    c.text = name + u' ' + shown;
    using Kind = HeaterRequest::Kind;
    HeaterRequest& r = c.request;
    // One of two words, and the kind each makes.
    const auto words = [&](const char* yes, const char* no, Kind ifYes, Kind ifNo) -> bool {
        const std::optional<bool> word = Word(payload, yes, no);
        if (!word) {
            why = QStringLiteral("'%1' is neither %2 nor %3").arg(shown, QLatin1String(yes), QLatin1String(no));
            return false;
        }
        r.kind = *word ? ifYes : ifNo;
        return true;
    };

    if (name == u"heater")
        return words("start", "stop", Kind::Start, Kind::Stop) ? std::optional(c) : std::nullopt;
    if (name == Utf8(CabinFanSetting.name)) {
        const std::string above = std::string(CabinFanSetting.above50Name);
        const std::string constantly = std::string(CabinFanSetting.constantlyName);
        if (!words(above.c_str(), constantly.c_str(), Kind::Set, Kind::Set))
            return std::nullopt;
        r.value = payload == above.c_str() ? CabinFanAbove50 : CabinFanConstantly;
        return c;
    }
    if (name == u"write-config" || name == u"restore-factory") {
        r.kind = name == u"write-config" ? Kind::WriteConfig : Kind::RestoreFactory;
        if (payload != "PRESS") {
            why = QStringLiteral("'%1' is not PRESS").arg(shown);
            return std::nullopt;
        }
        return c;
    }
    const QByteArray key = name.toUtf8();
    if (const SettingInfo* s = SettingByName(std::string_view(key.constData(), static_cast<std::size_t>(key.size())))) {
        r.kind = Kind::Set;
        r.setting = s;
        // Whole numbers, also as Home Assistant may write them ("70.0").
        bool ok = false;
        const double number = payload.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(number) || number != std::floor(number)) {
            why = QStringLiteral("'%1' is not a whole number").arg(shown);
            return std::nullopt;
        }
        if (number < s->min || number > s->max) {
            why = QStringLiteral("%1 is outside %2..%3").arg(shown.trimmed()).arg(s->min).arg(s->max);
            return std::nullopt;
        }
        r.value = static_cast<int>(number);
        return c;
    }
    if (exposeActuators) {
        if (const ActuatorInfo* a = ActuatorByName(std::string_view(key.constData(), static_cast<std::size_t>(key.size())))) {
            r.actuator = a;
            return words("on", "off", Kind::On, Kind::Off) ? std::optional(c) : std::nullopt;
        }
    } else if (ActuatorByName(std::string_view(key.constData(), static_cast<std::size_t>(key.size())))) {
        why = QStringLiteral("actuator tests are not exposed (expose_actuator_tests in the configuration)");
        return std::nullopt;
    }
    why = QStringLiteral("unknown command");
    return std::nullopt;
}

bool IsAutomationCommand(const QString& name)
{
    return name == u"thermostat-mode" || name == u"thermostat-target" || name == u"refuelled";
}

std::optional<AutomationCommand> ParseAutomationCommand(const QString& name, const QByteArray& payload,
                                                        const ThermostatConfig& config, QString& why)
{
    if (!SizeFits(payload, why))
        return std::nullopt;
    const QString shown = QString::fromUtf8(payload);
    AutomationCommand c;
    c.text = name + u' ' + shown;
    if (name == u"thermostat-mode") {
        const std::optional<ThermostatMode> mode = ThermostatModeByName(shown);
        if (!mode) {
            why = QStringLiteral("'%1' is neither heat nor off").arg(shown);
            return std::nullopt;
        }
        c.kind = AutomationCommand::Kind::Mode;
        c.mode = *mode;
        return c;
    }
    if (name == u"thermostat-target") {
        bool ok = false;
        const double number = payload.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(number)) {
            why = QStringLiteral("'%1' is not a number").arg(shown);
            return std::nullopt;
        }
        if (number < config.minTarget || number > config.maxTarget) {
            why = QStringLiteral("%1 is outside %2..%3").arg(shown.trimmed()).arg(config.minTarget).arg(config.maxTarget);
            return std::nullopt;
        }
        c.kind = AutomationCommand::Kind::Target;
        c.target = number;
        return c;
    }
    if (name == u"refuelled") {
        if (payload != "PRESS") {
            why = QStringLiteral("'%1' is not PRESS").arg(shown);
            return std::nullopt;
        }
        c.kind = AutomationCommand::Kind::Refuelled;
        return c;
    }
    why = QStringLiteral("unknown command");
    return std::nullopt;
}
