/*
 * Builds the retained MQTT messages through which Home Assistant discovers the heater's and the
 * service's entities, and the topic names those messages point at. Both message builders make a
 * local Discovery, which holds the device, origin and availability parts its entities share. Add
 * completes a config and queues it; Remove queues an empty payload for the same kind of topic. The
 * builders then hand the queue to the caller and publish nothing themselves. Values are picked out
 * of the published JSON objects by Jinja templates, so the keys named in a template must match
 * those objects.
 */
#include "service/mqtt/Discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "service/ServiceConfig.h"
#include "heater/HeaterReadings.h"
#include "heater/JsonObject.h"
#include "heater/Readings.h"
#include "protocol/Commands.h"
#include "protocol/Modes.h"

namespace {

// The product name the panel shows on its window and its product label.
const QString HeaterModel = QStringLiteral("Calidor");

// "fuel-kindling" -> "fuel_kindling": object ids and unique ids.
QString ObjectId(std::string_view name)
{
    return Utf8(name).replace(u'-', u'_');
}

// The report caption without its " = ": "Fuel Pump Mode Kindling".
QString Caption(const SettingInfo& s)
{
    // Trimmed twice: first so that the '=' is the last character and can be chopped, then to drop
    // the space that stood before it.
    QString caption = Utf8(s.caption).trimmed();
    if (caption.endsWith(u'='))
        caption.chop(1);
    return caption.trimmed();
}

// Jinja for a key of the state object; names with '-' need the brackets.
QString ValueOf(const QString& key)
{
    // Without the brackets Jinja would read value_json.fuel-kindling as a subtraction,
    // value_json.fuel minus kindling.
    return QStringLiteral("value_json['%1']").arg(key);
}

// What an entity's availability follows: the service alone (its own
// diagnostics, whether the heater answers), or also whether the heater
// answers (everything the heater reports or is told).
enum class Follows { Service, Heater };

// Collects the messages of one builder call, in the order of the Add and Remove calls. It keeps a
// reference to the options, not a copy, so they must outlive it.
class Discovery {
public:
    // Builds once the parts that are the same in every config. Home Assistant groups entities by
    // the device's identifiers, so the configs of one o.id end up under one device, and another id
    // makes another device.
    Discovery(const ServiceOptions& o, const QString& version) : o_(o)
    {
        // The device is the heater; what publishes it is the origin. Nothing
        // the heater reports names its maker or its firmware: the model is
        // the product name the panel shows.
        device_ = QJsonObject{
            {QStringLiteral("identifiers"), QJsonArray{QStringLiteral("kalvenor_") + o.id}},
            {QStringLiteral("name"), QStringLiteral("Kalvenor ") + o.id},
            {QStringLiteral("model"), HeaterModel},
        };
        origin_ = QJsonObject{
            {QStringLiteral("name"), QStringLiteral("kalvenord")},
            {QStringLiteral("sw_version"), version},
        };
        const QJsonObject service{
            {QStringLiteral("topic"), AvailabilityTopic(o)},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
        };
        // The state topic carries a JSON object, not a plain word, so the template turns its
        // connected key into the same two payloads the service's entry uses.
        const QJsonObject heater{
            {QStringLiteral("topic"), StateTopic(o)},
            {QStringLiteral("value_template"), QStringLiteral("{{ 'online' if value_json.connected else 'offline' }}")},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
        };
        serviceOnly_ = QJsonArray{service};
        withHeater_ = QJsonArray{service, heater};
    }

    // An entity of a component with the keys every one has. A null name
    // makes the entity the device itself (its name is the device's).
    void Add(const QString& component, const QString& object, const QJsonValue& name, QJsonObject config,
             Follows follows = Follows::Heater)
    {
        // config is the caller's object by value, so these inserts leave the original alone. They
        // replace a key of the same name that the caller has set.
        config.insert(QStringLiteral("name"), name);
        // With the id "van" the object "voltage" becomes kalvenor_van_voltage. Home Assistant
        // remembers an entity by this id, so changing either part makes a new entity and leaves
        // the old one's name and history behind. Both markers are filled in one call, so a percent
        // sign in the id is not taken for a marker.
        config.insert(QStringLiteral("unique_id"), QStringLiteral("kalvenor_%1_%2").arg(o_.id, object));
        config.insert(QStringLiteral("device"), device_);
        config.insert(QStringLiteral("origin"), origin_);
        // Unavailable when the service is away, and a heater's entity also
        // while the heater does not answer (its values are null then).
        if (follows == Follows::Heater) {
            config.insert(QStringLiteral("availability"), withHeater_);
            // Both topics must say online. Home Assistant's default, "latest", would let whichever
            // topic spoke last decide, and a retained state could then hide that the service is
            // offline.
            config.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
        } else {
            config.insert(QStringLiteral("availability"), serviceOnly_);
        }
        messages.push_back({Topic(component, object), QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }

    // An empty retained payload clears the topic at the broker and makes Home Assistant drop the
    // entity. Component and object must be the ones Add was given, or the old config stays.
    void Remove(const QString& component, const QString& object) { messages.push_back({Topic(component, object), {}}); }

    // The start of a config whose value comes from the state topic; the caller inserts what its
    // component needs before passing it to Add.
    QJsonObject Reading(const QString& valueTemplate) const
    {
        return QJsonObject{{QStringLiteral("state_topic"), StateTopic(o_)},
                           {QStringLiteral("value_template"), valueTemplate}};
    }

    QJsonObject Diagnostic(const QString& valueTemplate) const
    {
        return QJsonObject{{QStringLiteral("state_topic"), DiagnosticsTopic(o_)},
                           {QStringLiteral("value_template"), valueTemplate},
                           {QStringLiteral("entity_category"), QStringLiteral("diagnostic")}};
    }

    QJsonObject Command(const QString& name, const QString& valueTemplate) const
    {
        // Built on Reading, so the entity shows what the state topic reports back and not merely
        // the last command sent.
        QJsonObject config = Reading(valueTemplate);
        config.insert(QStringLiteral("command_topic"), CommandTopic(o_, name));
        return config;
    }

    std::vector<RetainedMessage> messages;

private:
    QString Topic(const QString& component, const QString& object) const
    {
        // The form Home Assistant listens for: with the prefix "homeassistant" and the id "van", a
        // voltage sensor goes to homeassistant/sensor/van/voltage/config.
        return QStringLiteral("%1/%2/%3/%4/config").arg(o_.discoveryPrefix, component, o_.id, object);
    }

    const ServiceOptions& o_;
    QJsonObject device_;
    QJsonObject origin_;
    QJsonArray serviceOnly_;
    QJsonArray withHeater_;
};

} // namespace

// The name goes in unchanged: a setting "fuel-kindling" is commanded at .../set/fuel-kindling,
// with its hyphen, while its object id has an underscore.
QString CommandTopic(const ServiceOptions& options, const QString& name)
{
    return options.Prefix() + QStringLiteral("/set/") + name;
}

// The configs use this topic in three roles: for values, for the attributes of some numbers, and
// for the heater's half of the availability.
QString StateTopic(const ServiceOptions& options)
{
    return options.Prefix() + QStringLiteral("/state");
}

QString ThermostatTopic(const ServiceOptions& options)
{
    return options.Prefix() + QStringLiteral("/thermostat");
}

QString TimersTopic(const ServiceOptions& options)
{
    return options.Prefix() + QStringLiteral("/timers");
}

QString AccountingTopic(const ServiceOptions& options)
{
    return options.Prefix() + QStringLiteral("/accounting");
}

QString AvailabilityTopic(const ServiceOptions& options)
{
    return options.Prefix() + QStringLiteral("/availability");
}

QString DiagnosticsTopic(const ServiceOptions& options)
{
    return options.Prefix() + QStringLiteral("/diagnostics");
}

// Makes the switches of the timers alone; DiscoveryMessages has none of them. Removals are queued
// first, so an id in both lists ends up present, its config following the empty payload.
std::vector<RetainedMessage> TimerSwitchMessages(const ServiceOptions& options, const QString& version,
                                                 const std::vector<int>& ids, const std::vector<int>& gone)
{
    Discovery d(options, version);
    for (const int id : gone)
        d.Remove(QStringLiteral("switch"), QStringLiteral("timer_%1").arg(id));
    for (const int id : ids) {
        // The template finds this timer in the shared list. With timers [{id 1, on true}, {id 2,
        // on false}] and id 2, selectattr keeps the second, map leaves false, and the result is
        // OFF. An id that is not in the list leaves first without a value, which counts as false,
        // so that is OFF too.
        const QJsonObject timer{
            {QStringLiteral("command_topic"), CommandTopic(options, QStringLiteral("timer-%1").arg(id))},
            {QStringLiteral("state_topic"), TimersTopic(options)},
            {QStringLiteral("value_template"),
             QStringLiteral("{{ 'ON' if (value_json.timers | selectattr('id', 'eq', %1) | map(attribute='on') | first) "
                            "else 'OFF' }}")
                 .arg(id)},
            {QStringLiteral("payload_on"), QStringLiteral("ON")},
            {QStringLiteral("payload_off"), QStringLiteral("OFF")}};
        // Timers belong to the service, so they can be switched while the heater does not answer.
        d.Add(QStringLiteral("switch"), QStringLiteral("timer_%1").arg(id), QStringLiteral("Timer %1").arg(id), timer,
              Follows::Service);
    }
    // messages is a member and not a local variable, so a plain return would copy the vector. The
    // move empties d, which must not be used afterwards.
    return std::move(d.messages);
}

QStringList ModeOptions()
{
    QStringList options;
    // The mode number is the index into ModeTexts, so the options keep the table's order. The
    // table must stay below 256 entries, or the eight-bit counter would wrap before reaching the
    // end.
    for (std::uint8_t mode = 0; mode < std::size(ModeTexts); ++mode)
        options << ModeName(mode);
    return options;
}

// Makes the full set of entities except the timers' switches. What the options turn off is queued
// as a removal rather than left out, because a config retained from an earlier run would otherwise
// keep the entity alive.
std::vector<RetainedMessage> DiscoveryMessages(const ServiceOptions& options, const QString& version)
{
    Discovery d(options, version);
    const QString sensor = QStringLiteral("sensor");

    // One of the mode texts, or unknown for a mode without one.
    const QStringList modes = ModeOptions();
    // The JSON array with its double quotes swapped for single ones is also a Jinja list:
    // ["a","b"] becomes ['a','b']. A mode text must therefore hold no quote of either kind. None
    // makes the sensor unknown.
    QJsonObject mode = d.Reading(QStringLiteral("{{ value_json.mode_text if value_json.mode_text in %1 else None }}")
                                     .arg(QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(modes))
                                                                .toJson(QJsonDocument::Compact))
                                              .replace(u'"', u'\'')));
    mode.insert(QStringLiteral("device_class"), QStringLiteral("enum"));
    // The same list as in the template: Home Assistant refuses a state of an enum sensor that is
    // not among its options.
    mode.insert(QStringLiteral("options"), QJsonArray::fromStringList(modes));
    d.Add(sensor, QStringLiteral("mode"), QStringLiteral("Mode"), mode);
    QJsonObject voltage = d.Reading(QStringLiteral("{{ value_json.voltage }}"));
    voltage.insert(QStringLiteral("device_class"), QStringLiteral("voltage"));
    voltage.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("V"));
    voltage.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
    // Keeps the second decimal on display, so 13.2 is shown as 13.20.
    voltage.insert(QStringLiteral("suggested_display_precision"), 2);
    d.Add(sensor, QStringLiteral("voltage"), QStringLiteral("Voltage"), voltage);
    QJsonObject temperature = d.Reading(QStringLiteral("{{ value_json.temperature }}"));
    temperature.insert(QStringLiteral("device_class"), QStringLiteral("temperature"));
    temperature.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("\u00b0C"));
    temperature.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
    d.Add(sensor, QStringLiteral("temperature"), QStringLiteral("Temperature"), temperature);

    // Whether the heater answers: available whenever the service is.
    QJsonObject connected = d.Reading(QStringLiteral("{{ 'ON' if value_json.connected else 'OFF' }}"));
    connected.insert(QStringLiteral("device_class"), QStringLiteral("connectivity"));
    connected.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
    connected.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
    connected.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
    d.Add(QStringLiteral("binary_sensor"), QStringLiteral("connected"), QStringLiteral("Heater connected"), connected,
          Follows::Service);

    // On while kindling or burning, by the mode the heater reports. The
    // device's main entity: it has the device's name.
    QStringList running;
    // Gives the inside of a Jinja list: running modes 2 and 3 would become "2, 3", and the
    // template tests for membership in [2, 3].
    for (const std::uint8_t mode : RunningModes)
        running << QString::number(mode);
    // A null mode gives the payload None, which Home Assistant shows as unknown. Without that
    // branch a heater whose mode has not been read yet would appear to be off.
    QJsonObject heater = d.Command(QStringLiteral("heater"),
                                   QStringLiteral("{{ 'None' if value_json.mode is none else "
                                                  "('ON' if value_json.mode in [%1] else 'OFF') }}")
                                       .arg(running.join(QStringLiteral(", "))));
    // What is sent differs from what is read back: the commands are start and stop, the template
    // gives ON and OFF. Without state_on and state_off Home Assistant would compare the state with
    // the command payloads and find no match.
    heater.insert(QStringLiteral("payload_on"), QStringLiteral("start"));
    heater.insert(QStringLiteral("payload_off"), QStringLiteral("stop"));
    heater.insert(QStringLiteral("state_on"), QStringLiteral("ON"));
    heater.insert(QStringLiteral("state_off"), QStringLiteral("OFF"));
    d.Add(QStringLiteral("switch"), QStringLiteral("heater"), QJsonValue::Null, heater);

    // One number for each setting. Its name with hyphens is both the key in the state object and
    // the end of the command topic; only the discovery topic and the unique id take the form with
    // underscores.
    for (const auto& s : SettingTable) {
        const QString value = ValueOf(Utf8(s.name));
        QJsonObject number = d.Command(Utf8(s.name), QStringLiteral("{{ %1 }}").arg(value));
        // The range in the heater's own units, which is right for a setting shown as it is sent; a
        // scaled setting has to replace it below.
        number.insert(QStringLiteral("min"), s.min);
        number.insert(QStringLiteral("max"), s.max);
        number.insert(QStringLiteral("step"), 1);
        number.insert(QStringLiteral("mode"), QStringLiteral("box"));
        number.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
        // insert overwrites an existing key, so a case can replace the template, range and step
        // set above as well as add keys of its own.
        switch (s.kind) {
        case SettingKind::FuelPeriod:
            // Shown in milliseconds, sent in the heater's hundredths of a
            // second; the pulse frequency the panel shows goes with it.
            number.insert(QStringLiteral("value_template"),
                          QStringLiteral("{{ %1 * %2 if %1 is not none else None }}").arg(value).arg(FuelPeriodStepMs));
            // The inverse of the value template. With a step of 10 ms a raw 25 is shown as 250,
            // and 250 is sent as 25. Rounding and int make it a whole number, as the division
            // alone would give 25.0.
            number.insert(QStringLiteral("command_template"),
                          QStringLiteral("{{ (value / %1) | round | int }}").arg(FuelPeriodStepMs));
            // Home Assistant applies the range and step to the value shown, so they are scaled as
            // well; one step in milliseconds is then one raw unit.
            number.insert(QStringLiteral("min"), s.min * FuelPeriodStepMs);
            number.insert(QStringLiteral("max"), s.max * FuelPeriodStepMs);
            number.insert(QStringLiteral("step"), FuelPeriodStepMs);
            number.insert(QStringLiteral("device_class"), QStringLiteral("duration"));
            number.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("ms"));
            number.insert(QStringLiteral("json_attributes_topic"), StateTopic(options));
            // A period of 25 hundredths of a second gives 100 / 25 = 4 Hz. The test on the value
            // covers both null and zero, so nothing is divided by zero.
            number.insert(QStringLiteral("json_attributes_template"),
                          QStringLiteral("{{ {'frequency_hz': ((100 / %1) | round(2)) if %1 else None} | tojson }}")
                              .arg(value));
            break;
        case SettingKind::RunTime:
            // Above the threshold the heater runs constantly.
            number.insert(QStringLiteral("device_class"), QStringLiteral("duration"));
            number.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("min"));
            number.insert(QStringLiteral("json_attributes_topic"), StateTopic(options));
            // The comparison is strict: with a threshold of 60, 60 gives false and 61 gives true.
            // The null test comes first because Jinja cannot compare none with a number.
            number.insert(QStringLiteral("json_attributes_template"),
                          QStringLiteral("{{ {'constantly_above': %2, 'constantly': "
                                         "(%1 is not none and %1 > %2)} | tojson }}")
                              .arg(value)
                              .arg(RunTimeConstantlyAbove));
            break;
        // A level has no unit and no scaling, so the common keys are enough.
        case SettingKind::TurbineLevel:
            break;
        }
        QString caption = Caption(s);
        if (s.kind == SettingKind::RunTime)
            caption += QStringLiteral(" (above %1: constantly)").arg(RunTimeConstantlyAbove);
        d.Add(QStringLiteral("number"), ObjectId(s.name), caption, number);
    }

    // The chosen option is sent as its own text, as there is no command template. The options must
    // be the very words the state object uses for cabin_fan, or the current choice would not be
    // recognised.
    QJsonObject fan = d.Command(Utf8(CabinFanSetting.name), QStringLiteral("{{ value_json.cabin_fan }}"));
    fan.insert(QStringLiteral("options"), QJsonArray{CabinFanName(false), CabinFanName(true)});
    fan.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
    d.Add(QStringLiteral("select"), ObjectId(CabinFanSetting.name), QStringLiteral("Cabin fan"), fan);

    for (const auto& [name, caption] : {std::pair{QStringLiteral("write-config"), QStringLiteral("Write config to heater")},
                                        std::pair{QStringLiteral("restore-factory"), QStringLiteral("Restore factory settings")}}) {
        // A button has no state to show, so it starts from a bare command topic and not from
        // Command. It still follows the heater's availability by default, and cannot be pressed
        // while the heater is away.
        QJsonObject button{{QStringLiteral("command_topic"), CommandTopic(options, name)},
                           {QStringLiteral("payload_press"), QStringLiteral("PRESS")},
                           {QStringLiteral("entity_category"), QStringLiteral("config")}};
        // The loop's name is const, so the replacement works on a copy; the command topic above
        // keeps the hyphens.
        d.Add(QStringLiteral("button"), QString(name).replace(u'-', u'_'), caption, button);
    }

    for (const auto& a : ActuatorTable) {
        const QString object = ObjectId(a.name) + QStringLiteral("_test");
        if (!options.exposeActuatorTests) {
            // Removed rather than skipped: a switch announced while the tests were exposed would
            // otherwise stay in Home Assistant through its retained config.
            d.Remove(QStringLiteral("switch"), object);
            continue;
        }
        // The state object has the actuators' keys only when it is made with them, so these
        // switches depend on the state being published that way whenever the tests are exposed.
        QJsonObject test = d.Command(Utf8(a.name), QStringLiteral("{{ %1 }}").arg(ValueOf(Utf8(a.name))));
        test.insert(QStringLiteral("payload_on"), QStringLiteral("on"));
        test.insert(QStringLiteral("payload_off"), QStringLiteral("off"));
        test.insert(QStringLiteral("state_on"), QStringLiteral("on"));
        test.insert(QStringLiteral("state_off"), QStringLiteral("off"));
        test.insert(QStringLiteral("entity_category"), QStringLiteral("config"));
        QString caption = Utf8(a.name).replace(u'-', u' ');
        // Only the first letter is raised: a name like "fuel-pump" would be captioned "Fuel pump
        // test". The name must not be empty.
        caption[0] = caption[0].toUpper();
        d.Add(QStringLiteral("switch"), object, caption + QStringLiteral(" test"), test);
    }

    // The thermostat: its mode and target are the service's, the
    // temperature is the configured source's. Home Assistant keeps a state
    // of at most 255 characters: the reasons are cut there.
    const QString thermostatTopic = ThermostatTopic(options);
    // The limits and step of the target come from the thermostat's own configuration, so the
    // control in Home Assistant offers the configured range.
    const ThermostatConfig& t = options.automation.thermostat;
    // One topic carries mode, target, current temperature and action, and a template picks each
    // out. The commands need two topics, since mode and target are set separately.
    const QJsonObject climate{
        {QStringLiteral("modes"), QJsonArray{QStringLiteral("off"), QStringLiteral("heat")}},
        {QStringLiteral("mode_command_topic"), CommandTopic(options, QStringLiteral("thermostat-mode"))},
        {QStringLiteral("mode_state_topic"), thermostatTopic},
        {QStringLiteral("mode_state_template"), QStringLiteral("{{ value_json.mode }}")},
        {QStringLiteral("temperature_command_topic"), CommandTopic(options, QStringLiteral("thermostat-target"))},
        {QStringLiteral("temperature_state_topic"), thermostatTopic},
        {QStringLiteral("temperature_state_template"), QStringLiteral("{{ value_json.target }}")},
        {QStringLiteral("current_temperature_topic"), thermostatTopic},
        {QStringLiteral("current_temperature_template"), QStringLiteral("{{ value_json.current }}")},
        {QStringLiteral("action_topic"), thermostatTopic},
        {QStringLiteral("action_template"), QStringLiteral("{{ value_json.action }}")},
        {QStringLiteral("min_temp"), t.minTarget},
        {QStringLiteral("max_temp"), t.maxTarget},
        {QStringLiteral("temp_step"), t.targetStep},
        {QStringLiteral("temperature_unit"), QStringLiteral("C")},
        {QStringLiteral("precision"), 0.1},
        {QStringLiteral("json_attributes_topic"), thermostatTopic},
        {QStringLiteral("json_attributes_template"),
         QStringLiteral("{{ {'condition': value_json.condition, 'locked_out': value_json.locked_out, "
                        "'handed_over': value_json.handed_over, 'source': value_json.source} | tojson }}")},
    };
    d.Add(QStringLiteral("climate"), QStringLiteral("thermostat"), QStringLiteral("Thermostat"), climate, Follows::Service);
    const QJsonObject reason{{QStringLiteral("state_topic"), thermostatTopic},
                             {QStringLiteral("value_template"), QStringLiteral("{{ value_json.reason[:255] }}")}};
    d.Add(sensor, QStringLiteral("thermostat_reason"), QStringLiteral("Thermostat reason"), reason, Follows::Service);
    // The guard's object is nested in the thermostat's, hence value_json.battery. Its last act is
    // text even when nothing has happened ("none"), so the slice has a string to cut.
    const QJsonObject battery{
        {QStringLiteral("state_topic"), thermostatTopic},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.battery.last[:255] }}")},
        {QStringLiteral("json_attributes_topic"), thermostatTopic},
        {QStringLiteral("json_attributes_template"),
         QStringLiteral("{{ {'start_allowed': value_json.battery.start_allowed, 'stopping': "
                        "value_json.battery.stopping} | tojson }}")},
    };
    d.Add(sensor, QStringLiteral("battery_guard"), QStringLiteral("Battery guard"), battery, Follows::Service);

    // The timers: the next start (a timestamp), the last automatic start's
    // result with its reason, frost protection's switch and temperature.
    const QString timersTopic = TimersTopic(options);
    // A timestamp sensor takes ISO 8601 with an offset, the form next_start has. With no timer on
    // it is null, and None makes the sensor unknown.
    const QJsonObject nextStart{{QStringLiteral("state_topic"), timersTopic},
                                {QStringLiteral("device_class"), QStringLiteral("timestamp")},
                                {QStringLiteral("value_template"), QStringLiteral("{{ value_json.next_start or None }}")}};
    d.Add(sensor, QStringLiteral("next_start"), QStringLiteral("Next start"), nextStart, Follows::Service);
    // The state is the short result; reason, origin and time go along as attributes and change
    // with it, all from the same last_start object.
    const QJsonObject lastStart{
        {QStringLiteral("state_topic"), timersTopic},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.last_start.result }}")},
        {QStringLiteral("json_attributes_topic"), timersTopic},
        {QStringLiteral("json_attributes_template"),
         QStringLiteral("{{ {'reason': value_json.last_start.reason[:255], 'origin': value_json.last_start.origin, "
                        "'time': value_json.last_start.time} | tojson }}")},
    };
    d.Add(sensor, QStringLiteral("last_automatic_start"), QStringLiteral("Last automatic start"), lastStart,
          Follows::Service);
    const QJsonObject lastReason{{QStringLiteral("state_topic"), timersTopic},
                                 {QStringLiteral("value_template"), QStringLiteral("{{ value_json.last_start.reason[:255] }}")}};
    d.Add(sensor, QStringLiteral("last_automatic_start_reason"), QStringLiteral("Last automatic start reason"),
          lastReason, Follows::Service);
    // The switch and the temperature below have a command topic each but read the same frost
    // object, so one timers message updates both.
    const QJsonObject frost{{QStringLiteral("command_topic"), CommandTopic(options, QStringLiteral("frost"))},
                            {QStringLiteral("state_topic"), timersTopic},
                            {QStringLiteral("value_template"),
                             QStringLiteral("{{ 'ON' if value_json.frost.on else 'OFF' }}")},
                            {QStringLiteral("payload_on"), QStringLiteral("ON")},
                            {QStringLiteral("payload_off"), QStringLiteral("OFF")}};
    d.Add(QStringLiteral("switch"), QStringLiteral("frost_protection"), QStringLiteral("Frost protection"), frost,
          Follows::Service);
    // Unlike the thermostat's limits, this range is written here and does not follow the
    // configuration. The value is sent and shown in degrees, without scaling.
    const QJsonObject frostBelow{{QStringLiteral("command_topic"), CommandTopic(options, QStringLiteral("frost-below"))},
                                 {QStringLiteral("state_topic"), timersTopic},
                                 {QStringLiteral("value_template"), QStringLiteral("{{ value_json.frost.below }}")},
                                 {QStringLiteral("min"), -20},
                                 {QStringLiteral("max"), 15},
                                 {QStringLiteral("step"), 0.5},
                                 {QStringLiteral("mode"), QStringLiteral("box")},
                                 {QStringLiteral("device_class"), QStringLiteral("temperature")},
                                 {QStringLiteral("unit_of_measurement"), QStringLiteral("°C")}};
    d.Add(QStringLiteral("number"), QStringLiteral("frost_below"), QStringLiteral("Frost protection below"), frostBelow,
          Follows::Service);

    // The run accounting: counts that only grow (the statistics take them
    // as totals), and the fuel left when the tank's size is known.
    const QString accountingTopic = AccountingTopic(options);
    // Home Assistant takes a fall in a total_increasing value for a reset and counts on from
    // there, so these values must not dip in between. Captures by reference and adds straight to
    // d.
    const auto total = [&](const QString& object, const QString& caption, const QString& valueTemplate,
                           const QString& unit, const QString& deviceClass) {
        QJsonObject config{{QStringLiteral("state_topic"), accountingTopic},
                           {QStringLiteral("value_template"), valueTemplate},
                           {QStringLiteral("state_class"), QStringLiteral("total_increasing")}};
        // A plain count has neither unit nor device class. The keys are then left out, as an empty
        // string would not be a valid value for them.
        if (!unit.isEmpty())
            config.insert(QStringLiteral("unit_of_measurement"), unit);
        if (!deviceClass.isEmpty())
            config.insert(QStringLiteral("device_class"), deviceClass);
        d.Add(sensor, object, caption, config, Follows::Service);
    };
    const QString hours = QStringLiteral("h");
    const QString duration = QStringLiteral("duration");
    for (const auto& [mode, caption] : {std::pair{QStringLiteral("kindling"), QStringLiteral("Hours kindling")},
                                        std::pair{QStringLiteral("burning1"), QStringLiteral("Hours burning 1")},
                                        std::pair{QStringLiteral("burning2"), QStringLiteral("Hours burning 2")},
                                        std::pair{QStringLiteral("blowing"), QStringLiteral("Hours blowing")}})
        total(QStringLiteral("hours_") + mode, caption, QStringLiteral("{{ value_json.hours.%1 }}").arg(mode), hours,
              duration);
    // Read from its own key; the hours by mode above are not summed here.
    total(QStringLiteral("run_hours"), QStringLiteral("Run hours"), QStringLiteral("{{ value_json.run_hours }}"), hours,
          duration);
    total(QStringLiteral("starts"), QStringLiteral("Starts"), QStringLiteral("{{ value_json.starts }}"), {}, {});
    total(QStringLiteral("failed_starts"), QStringLiteral("Failed starts"), QStringLiteral("{{ value_json.failed_starts }}"),
          {}, {});
    total(QStringLiteral("fuel_used"), QStringLiteral("Fuel used"), QStringLiteral("{{ value_json.litres }}"),
          QStringLiteral("L"), QStringLiteral("volume"));
    // fuel_left exists only with a tank size. When the size is taken out of the configuration, the
    // else branch clears the sensor announced before.
    if (options.automation.fuel.tankLitres) {
        // The level falls with use and rises on refuelling, so it is a measurement; as an
        // increasing total each fall would be taken for a reset.
        const QJsonObject left{{QStringLiteral("state_topic"), accountingTopic},
                               {QStringLiteral("value_template"), QStringLiteral("{{ value_json.fuel_left }}")},
                               {QStringLiteral("state_class"), QStringLiteral("measurement")},
                               {QStringLiteral("unit_of_measurement"), QStringLiteral("L")},
                               {QStringLiteral("device_class"), QStringLiteral("volume_storage")},
                               {QStringLiteral("suggested_display_precision"), 1}};
        d.Add(sensor, QStringLiteral("fuel_left"), QStringLiteral("Fuel left"), left, Follows::Service);
    } else {
        d.Remove(sensor, QStringLiteral("fuel_left"));
    }
    const QJsonObject refuelled{{QStringLiteral("command_topic"), CommandTopic(options, QStringLiteral("refuelled"))},
                                {QStringLiteral("payload_press"), QStringLiteral("PRESS")}};
    // Refuelling concerns the service's accounting, so this button stays available while the
    // heater is silent, unlike the two that command the heater.
    d.Add(QStringLiteral("button"), QStringLiteral("refuelled"), QStringLiteral("Refuelled"), refuelled, Follows::Service);

    // The service's own: the line over the last minute, the last error and
    // the port.
    for (const auto& [key, caption] : {std::pair{QStringLiteral("answered"), QStringLiteral("Answers in the last minute")},
                                       std::pair{QStringLiteral("unanswered"), QStringLiteral("Unanswered in the last minute")},
                                       std::pair{QStringLiteral("retries"), QStringLiteral("Retries in the last minute")},
                                       std::pair{QStringLiteral("damaged"), QStringLiteral("Damaged blocks in the last minute")}}) {
        // The key serves twice: "answered" reads value_json.answered and becomes the object
        // link_answered.
        QJsonObject count = d.Diagnostic(QStringLiteral("{{ value_json.%1 }}").arg(key));
        // Counts over a sliding minute rise and fall, so they are not totals.
        count.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
        d.Add(sensor, QStringLiteral("link_") + key, caption, count, Follows::Service);
    }
    QJsonObject error = d.Diagnostic(QStringLiteral("{{ value_json.last_error }}"));
    // The time of the error is an attribute from the same diagnostics message, so text and time
    // stay together.
    error.insert(QStringLiteral("json_attributes_topic"), DiagnosticsTopic(options));
    error.insert(QStringLiteral("json_attributes_template"), QStringLiteral("{{ {'at': value_json.last_error_at} | tojson }}"));
    d.Add(sensor, QStringLiteral("last_error"), QStringLiteral("Last error"), error, Follows::Service);
    d.Add(sensor, QStringLiteral("serial_port"), QStringLiteral("Serial port"),
          d.Diagnostic(QStringLiteral("{{ value_json.port }}")), Follows::Service);
    return std::move(d.messages);
}
