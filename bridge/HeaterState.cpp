/*
 * Turns the heater's last known values into the two kinds of retained message: StateJson writes
 * the state object, and DiscoveryMessages writes the configs that tell Home Assistant how to read
 * it and where to send commands. The two meet only through text: each value template names a key
 * that StateJson writes, and the on, off and option texts must be the same on both sides. The
 * topic functions are shared with MqttFrontEnd, so that publisher, subscriber and configs agree on
 * the topics. Nothing is sent from here.
 */
#include "bridge/HeaterState.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "bridge/BridgeConfig.h"
#include "control/HeaterReadings.h"
#include "control/JsonObject.h"
#include "control/Readings.h"

namespace {

// "fuel-kindling" -> "fuel_kindling": object ids and unique ids.
QString ObjectId(std::string_view name)
{
    return Utf8(name).replace(u'-', u'_');
}

// The report caption without its " = ": "Fuel Pump Mode Kindling".
QString Caption(const SettingInfo& s)
{
    QString caption = Utf8(s.caption).trimmed();
    // The first trim brings the '=' to the very end, where it can be tested. After the chop "Fuel
    // Pump Mode Kindling " still ends in a blank, which the last trim takes off.
    if (caption.endsWith(u'='))
        caption.chop(1);
    return caption.trimmed();
}

// Jinja for a key of the state object; names with '-' need the brackets.
QString ValueOf(const QString& key)
{
    // Jinja would read value_json.fuel-kindling as a subtraction. The key keeps its '-' because
    // StateJson writes the table's name as it stands; only object ids go through ObjectId.
    return QStringLiteral("value_json['%1']").arg(key);
}

// Collects the discovery messages in the order of the calls. Reading or Command makes the part of
// a config that depends on topics, the caller adds what its component needs, and Add completes and
// stores it.
class Discovery {
public:
    Discovery(const BridgeOptions& o, const QString& version) : o_(o)
    {
        // The same device block goes into each config, and Home Assistant groups the entities
        // under one device by its identifiers.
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
        // With id "van" and object "mode" this is "kalvenor_van_mode". Home Assistant recognises
        // an entity by it, so another format would make new entities beside the old ones. The
        // component is not part of it, so object names must differ across components too.
        config.insert(QStringLiteral("unique_id"), QStringLiteral("kalvenor_%1_%2").arg(o_.id, object));
        config.insert(QStringLiteral("device"), device_);
        config.insert(QStringLiteral("availability_topic"), AvailabilityTopic(o_));
        // These two texts must stay equal to what MqttFrontEnd publishes on the availability
        // topic, including its last will.
        config.insert(QStringLiteral("payload_available"), QStringLiteral("online"));
        config.insert(QStringLiteral("payload_not_available"), QStringLiteral("offline"));
        messages.push_back({Topic(component, object), QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }

    // Component and object must be the ones Add was once given, or the empty payload goes to
    // another topic and the old config stays.
    void Remove(const QString& component, const QString& object) { messages.push_back({Topic(component, object), {}}); }

    QJsonObject Reading(const QString& valueTemplate) const
    {
        return QJsonObject{{QStringLiteral("state_topic"), StateTopic(o_)},
                           {QStringLiteral("value_template"), valueTemplate}};
    }

    // A Reading that can also be set. The name keeps its '-', as it becomes the last level of the
    // command topic, from which MqttFrontEnd takes it back.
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

    // Only a reference: the options must outlive this object, as they do within DiscoveryMessages.
    const BridgeOptions& o_;
    QJsonObject device_;
};

} // namespace

QString CommandTopic(const BridgeOptions& options, const QString& name)
{
    // MqttFrontEnd subscribes with "/set/+", and '+' matches a single level, so a name must not
    // contain '/'.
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

// The same state must give the same bytes, since MqttFrontEnd::PublishState compares them with the
// last ones sent to decide whether to publish.
QByteArray StateJson(const HeaterState& state, bool withActuators)
{
    // A value not read yet is null.
    JsonObject object;
    // Tests the optional and not the number in it, so a reading of 0 is sent as 0 and only a
    // missing one as null.
    const auto number = [&object](std::string_view key, const auto& value) {
        value ? object.Add(key, static_cast<int>(*value)) : object.AddNull(key);
    };
    object.Add("connected", state.connected);
    number("mode", state.mode);
    state.mode ? object.Add("mode_text", ModeName(*state.mode)) : object.AddNull("mode_text");
    state.voltage ? object.AddNumber("voltage", VoltageNumber(*state.voltage)) : object.AddNull("voltage");
    number("temperature", state.temperature);
    // Entry i of state.settings belongs to row i of SettingTable; the actuators below pair up with
    // their table in the same way.
    for (std::size_t i = 0; i < SettingCount; ++i)
        number(SettingTable[i].name, state.settings[i]);
    state.cabinFanAbove50 ? object.Add("cabin_fan", CabinFanName(*state.cabinFanAbove50)) : object.AddNull("cabin_fan");
    if (withActuators)
        for (std::size_t i = 0; i < ActuatorCount; ++i)
            state.actuators[i] ? object.Add(ActuatorTable[i].name, *state.actuators[i] ? "on" : "off")
                               : object.AddNull(ActuatorTable[i].name);
    // Compact, with the keys in alphabetical order, as the state has always
    // been published.
    return object.SortKeys().Compact();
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

    // The template spells out ON and OFF because Jinja would render the JSON boolean as True or
    // False, which matches neither payload below.
    QJsonObject connected = d.Reading(QStringLiteral("{{ 'ON' if value_json.connected else 'OFF' }}"));
    connected.insert(QStringLiteral("device_class"), QStringLiteral("connectivity"));
    connected.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
    connected.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
    d.Add(QStringLiteral("binary_sensor"), QStringLiteral("connected"), QStringLiteral("Heater connected"), connected);

    // On while kindling or burning, by the mode the heater reports.
    QJsonObject heater = d.Command(QStringLiteral("heater"),
                                   QStringLiteral("{{ 'None' if value_json.mode is none else "
                                                  "('ON' if value_json.mode in [1, 2, 3] else 'OFF') }}"));
    // Here the command texts differ from the state texts: "start" is sent, while the template
    // yields "ON". Without state_on and state_off Home Assistant would compare the state with
    // "start" and "stop".
    heater.insert(QStringLiteral("payload_on"), QStringLiteral("start"));
    heater.insert(QStringLiteral("payload_off"), QStringLiteral("stop"));
    heater.insert(QStringLiteral("state_on"), QStringLiteral("ON"));
    heater.insert(QStringLiteral("state_off"), QStringLiteral("OFF"));
    d.Add(QStringLiteral("switch"), QStringLiteral("heater"), QStringLiteral("Heater"), heater);

    for (const auto& s : SettingTable) {
        // For "fuel-kindling" the template is {{ value_json['fuel-kindling'] }}, the command topic
        // ends in /set/fuel-kindling, and the object id is fuel_kindling.
        QJsonObject number = d.Command(Utf8(s.name), QStringLiteral("{{ %1 }}").arg(ValueOf(Utf8(s.name))));
        number.insert(QStringLiteral("min"), s.min);
        number.insert(QStringLiteral("max"), s.max);
        number.insert(QStringLiteral("step"), 1);
        number.insert(QStringLiteral("mode"), QStringLiteral("box"));
        number.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
        if (s.kind == SettingKind::RunTime)
            number.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("min"));
        d.Add(QStringLiteral("number"), ObjectId(s.name), Caption(s), number);
    }

    QJsonObject fan = d.Command(Utf8(CabinFanSetting.name), QStringLiteral("{{ value_json.cabin_fan }}"));
    // The options come from the same function that StateJson uses for cabin_fan, so the reported
    // state is one of them to the letter.
    fan.insert(QStringLiteral("options"), QJsonArray{CabinFanName(false), CabinFanName(true)});
    fan.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
    d.Add(QStringLiteral("select"), ObjectId(CabinFanSetting.name), QStringLiteral("Cabin fan"), fan);

    for (const auto& [name, caption] : {std::pair{QStringLiteral("write-config"), QStringLiteral("Write config to heater")},
                                        std::pair{QStringLiteral("restore-factory"), QStringLiteral("Restore factory settings")}}) {
        // A button has no state to read, so its config is built without Command, which would add a
        // state topic and a template.
        QJsonObject button{{QStringLiteral("command_topic"), CommandTopic(options, name)},
                           {QStringLiteral("payload_press"), QStringLiteral("PRESS")},
                           {QStringLiteral("entity_category"), QStringLiteral("config")}};
        d.Add(QStringLiteral("button"), QString(name).replace(u'-', u'_'), caption, button);
    }

    for (const auto& a : ActuatorTable) {
        // Made once for both branches, so that a removal hits the very topic an earlier Add used.
        // The suffix also keeps the unique id apart from that of another entity with the
        // actuator's plain name.
        const QString object = ObjectId(a.name) + QStringLiteral("_test");
        if (!options.exposeActuatorTests) {
            d.Remove(QStringLiteral("switch"), object);
            continue;
        }
        QJsonObject test = d.Command(Utf8(a.name), QStringLiteral("{{ %1 }}").arg(ValueOf(Utf8(a.name))));
        test.insert(QStringLiteral("payload_on"), QStringLiteral("on"));
        test.insert(QStringLiteral("payload_off"), QStringLiteral("off"));
        test.insert(QStringLiteral("state_on"), QStringLiteral("on"));
        test.insert(QStringLiteral("state_off"), QStringLiteral("off"));
        test.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
        QString caption = Utf8(a.name).replace(u'-', u' ');
        // Needs a name that is not empty. A name "a-b" would be shown as "A b test".
        caption[0] = caption[0].toUpper();
        d.Add(QStringLiteral("switch"), object, caption + QStringLiteral(" test"), test);
    }
    // A member is not moved out by a plain return, so without std::move the whole list would be
    // copied.
    return std::move(d.messages);
}
