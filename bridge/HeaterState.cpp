#include "bridge/HeaterState.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "bridge/BridgeConfig.h"
#include "control/Readings.h"

namespace {

QString Text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "fuel-kindling" -> "fuel_kindling": object ids and unique ids.
QString ObjectId(std::string_view name)
{
    return Text(name).replace(u'-', u'_');
}

// The report caption without its " = ": "Fuel Pump Mode Kindling".
QString Caption(const SettingInfo& s)
{
    QString caption = Text(s.caption).trimmed();
    if (caption.endsWith(u'='))
        caption.chop(1);
    return caption.trimmed();
}

QString CabinFanName(bool above50)
{
    return Text(above50 ? CabinFanSetting.above50Name : CabinFanSetting.constantlyName);
}

// Jinja for a key of the state object; names with '-' need the brackets.
QString ValueOf(const QString& key)
{
    return QStringLiteral("value_json['%1']").arg(key);
}

class Discovery {
public:
    Discovery(const BridgeOptions& o, const QString& version) : o_(o)
    {
        device_ = QJsonObject{
            {QStringLiteral("identifiers"), QJsonArray{QStringLiteral("kalvenor_") + o.id}},
            {QStringLiteral("name"), QStringLiteral("Kalvenor ") + o.id},
            {QStringLiteral("model"), QStringLiteral("Fuel-fired heater controller (serial)")},
            {QStringLiteral("sw_version"), version},
        };
    }

    // An entity of a component with the keys every one has.
    void Add(const QString& component, const QString& object, const QString& name, QJsonObject config)
    {
        config.insert(QStringLiteral("name"), name);
        config.insert(QStringLiteral("unique_id"), QStringLiteral("kalvenor_%1_%2").arg(o_.id, object));
        config.insert(QStringLiteral("device"), device_);
        config.insert(QStringLiteral("availability_topic"), AvailabilityTopic(o_));
        config.insert(QStringLiteral("payload_available"), QStringLiteral("online"));
        config.insert(QStringLiteral("payload_not_available"), QStringLiteral("offline"));
        messages.push_back({Topic(component, object), QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }

    void Remove(const QString& component, const QString& object) { messages.push_back({Topic(component, object), {}}); }

    QJsonObject Reading(const QString& valueTemplate) const
    {
        return QJsonObject{{QStringLiteral("state_topic"), StateTopic(o_)},
                           {QStringLiteral("value_template"), valueTemplate}};
    }

    QJsonObject Command(const QString& name, const QString& valueTemplate) const
    {
        QJsonObject config = Reading(valueTemplate);
        config.insert(QStringLiteral("command_topic"), CommandTopic(o_, name));
        return config;
    }

    std::vector<RetainedMessage> messages;

private:
    QString Topic(const QString& component, const QString& object) const
    {
        return QStringLiteral("%1/%2/%3/%4/config").arg(o_.discoveryPrefix, component, o_.id, object);
    }

    const BridgeOptions& o_;
    QJsonObject device_;
};

} // namespace

QString CommandTopic(const BridgeOptions& options, const QString& name)
{
    return options.Prefix() + QStringLiteral("/set/") + name;
}

QString StateTopic(const BridgeOptions& options)
{
    return options.Prefix() + QStringLiteral("/state");
}

QString AvailabilityTopic(const BridgeOptions& options)
{
    return options.Prefix() + QStringLiteral("/availability");
}

QByteArray StateJson(const HeaterState& state, bool withActuators)
{
    const auto optional = [](const auto& value) { return value ? QJsonValue(static_cast<int>(*value)) : QJsonValue(); };
    QJsonObject object;
    object.insert(QStringLiteral("connected"), state.connected);
    object.insert(QStringLiteral("mode"), optional(state.mode));
    object.insert(QStringLiteral("mode_text"), state.mode ? QJsonValue(ModeName(*state.mode)) : QJsonValue());
    object.insert(QStringLiteral("voltage"),
                  state.voltage ? QJsonValue(ShownVoltageHundredths(*state.voltage) / 100.0) : QJsonValue());
    object.insert(QStringLiteral("temperature"), optional(state.temperature));
    for (std::size_t i = 0; i < SettingCount; ++i)
        object.insert(Text(SettingTable[i].name), optional(state.settings[i]));
    object.insert(QStringLiteral("cabin_fan"),
                  state.cabinFanAbove50 ? QJsonValue(CabinFanName(*state.cabinFanAbove50)) : QJsonValue());
    if (withActuators)
        for (std::size_t i = 0; i < ActuatorCount; ++i)
            object.insert(Text(ActuatorTable[i].name), state.actuators[i]
                              ? QJsonValue(*state.actuators[i] ? QStringLiteral("on") : QStringLiteral("off"))
                              : QJsonValue());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::vector<RetainedMessage> DiscoveryMessages(const BridgeOptions& options, const QString& version)
{
    Discovery d(options, version);
    const QString sensor = QStringLiteral("sensor");

    d.Add(sensor, QStringLiteral("mode"), QStringLiteral("Mode"), d.Reading(QStringLiteral("{{ value_json.mode_text }}")));
    QJsonObject voltage = d.Reading(QStringLiteral("{{ value_json.voltage }}"));
    voltage.insert(QStringLiteral("device_class"), QStringLiteral("voltage"));
    voltage.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("V"));
    voltage.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
    d.Add(sensor, QStringLiteral("voltage"), QStringLiteral("Voltage"), voltage);
    QJsonObject temperature = d.Reading(QStringLiteral("{{ value_json.temperature }}"));
    temperature.insert(QStringLiteral("device_class"), QStringLiteral("temperature"));
    temperature.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("\u00b0C"));
    temperature.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
    d.Add(sensor, QStringLiteral("temperature"), QStringLiteral("Temperature"), temperature);

    QJsonObject connected = d.Reading(QStringLiteral("{{ 'ON' if value_json.connected else 'OFF' }}"));
    connected.insert(QStringLiteral("device_class"), QStringLiteral("connectivity"));
    connected.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
    connected.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
    d.Add(QStringLiteral("binary_sensor"), QStringLiteral("connected"), QStringLiteral("Heater connected"), connected);

    // On while kindling or burning, by the mode the heater reports.
    QJsonObject heater = d.Command(QStringLiteral("heater"),
                                   QStringLiteral("{{ 'None' if value_json.mode is none else "
                                                  "('ON' if value_json.mode in [1, 2, 3] else 'OFF') }}"));
    heater.insert(QStringLiteral("payload_on"), QStringLiteral("start"));
    heater.insert(QStringLiteral("payload_off"), QStringLiteral("stop"));
    heater.insert(QStringLiteral("state_on"), QStringLiteral("ON"));
    heater.insert(QStringLiteral("state_off"), QStringLiteral("OFF"));
    d.Add(QStringLiteral("switch"), QStringLiteral("heater"), QStringLiteral("Heater"), heater);

    for (const auto& s : SettingTable) {
        QJsonObject number = d.Command(Text(s.name), QStringLiteral("{{ %1 }}").arg(ValueOf(Text(s.name))));
        number.insert(QStringLiteral("min"), s.min);
        number.insert(QStringLiteral("max"), s.max);
        number.insert(QStringLiteral("step"), 1);
        number.insert(QStringLiteral("mode"), QStringLiteral("box"));
        number.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
        if (s.kind == SettingKind::RunTime)
            number.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("min"));
        d.Add(QStringLiteral("number"), ObjectId(s.name), Caption(s), number);
    }

    QJsonObject fan = d.Command(Text(CabinFanSetting.name), QStringLiteral("{{ value_json.cabin_fan }}"));
    fan.insert(QStringLiteral("options"), QJsonArray{CabinFanName(false), CabinFanName(true)});
    fan.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
    d.Add(QStringLiteral("select"), ObjectId(CabinFanSetting.name), QStringLiteral("Cabin fan"), fan);

    for (const auto& [name, caption] : {std::pair{QStringLiteral("write-config"), QStringLiteral("Write config to heater")},
                                        std::pair{QStringLiteral("restore-factory"), QStringLiteral("Restore factory settings")}}) {
        QJsonObject button{{QStringLiteral("command_topic"), CommandTopic(options, name)},
                           {QStringLiteral("payload_press"), QStringLiteral("PRESS")},
                           {QStringLiteral("entity_category"), QStringLiteral("config")}};
        d.Add(QStringLiteral("button"), QString(name).replace(u'-', u'_'), caption, button);
    }

    for (const auto& a : ActuatorTable) {
        const QString object = ObjectId(a.name) + QStringLiteral("_test");
        if (!options.exposeActuatorTests) {
            d.Remove(QStringLiteral("switch"), object);
            continue;
        }
        QJsonObject test = d.Command(Text(a.name), QStringLiteral("{{ %1 }}").arg(ValueOf(Text(a.name))));
        test.insert(QStringLiteral("payload_on"), QStringLiteral("on"));
        test.insert(QStringLiteral("payload_off"), QStringLiteral("off"));
        test.insert(QStringLiteral("state_on"), QStringLiteral("on"));
        test.insert(QStringLiteral("state_off"), QStringLiteral("off"));
        test.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
        QString caption = Text(a.name).replace(u'-', u' ');
        caption[0] = caption[0].toUpper();
        d.Add(QStringLiteral("switch"), object, caption + QStringLiteral(" test"), test);
    }
    return std::move(d.messages);
}
