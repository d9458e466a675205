/*
 * Builds the JSON texts of the heater's state, the timers, the thermostat and the accounting from
 * values handed in, and keeps nothing between calls. StateJson and ServiceStateJson share
 * Assembled, which adds the automation's objects only when it is given an automation. The others
 * start from the objects Automation makes and reshape them where their readers need another form.
 */
#include "service/StateObject.h"

#include <QDateTime>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "heater/HeaterReadings.h"
#include "heater/JsonObject.h"
#include "heater/Readings.h"

namespace {

QByteArray Compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A number as Qt's JSON writer writes it (13.2).
QString QtNumber(double number)
{
    // A JSON document needs an array or an object at the top, so the number is wrapped and the
    // brackets cut off again: [13.2] is 6 bytes, and the 4 from index 1 are 13.2.
    const QByteArray array = QJsonDocument(QJsonArray{number}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The heater's members; automation: the service's objects join them.
QByteArray Assembled(const HeaterState& reported, bool withActuators, const Automation* automation)
{
    // A value not read yet is null; so is every value while the heater does
    // not answer: what it reported before may no longer hold.
    const HeaterState state = reported.connected ? reported : HeaterState{};
    JsonObject object;
    const auto number = [&object](std::string_view key, const auto& value) {
        // The cast makes a raw byte a number rather than a character; an empty optional becomes
        // null.
        value ? object.Add(key, static_cast<int>(*value)) : object.AddNull(key);
    };
    object.Add("connected", state.connected);
    number("mode", state.mode);
    state.mode ? object.Add("mode_text", ModeName(*state.mode)) : object.AddNull("mode_text");
    // With automation the voltage comes from hundredths, so 1320 is written as 13.2; without it
    // VoltageNumber words the raw value.
    if (!state.voltage)
        object.AddNull("voltage");
    else if (automation)
        object.AddNumber("voltage", QtNumber(ShownVoltageHundredths(*state.voltage) / 100.0));
    else
        object.AddNumber("voltage", VoltageNumber(*state.voltage));
    number("temperature", state.temperature);
    // settings is indexed like SettingTable, the same order in which ServiceView stores them.
    for (std::size_t i = 0; i < SettingCount; ++i)
        number(SettingTable[i].name, state.settings[i]);
    state.cabinFanAbove50 ? object.Add("cabin_fan", CabinFanName(*state.cabinFanAbove50)) : object.AddNull("cabin_fan");
    // Three outcomes: null when not read, else on or off. The first test asks whether there is a
    // value, the inner one what it is.
    if (withActuators)
        for (std::size_t i = 0; i < ActuatorCount; ++i)
            state.actuators[i] ? object.Add(ActuatorTable[i].name, *state.actuators[i] ? "on" : "off")
                               : object.AddNull(ActuatorTable[i].name);
    // AddNumber puts its text in without quotes, which lets a finished object stand as a value
    // instead of as a string.
    if (automation) {
        object.AddNumber("thermostat", QString::fromUtf8(Compact(automation->ThermostatObject())));
        object.AddNumber("battery", QString::fromUtf8(Compact(automation->BatteryObject())));
        object.AddNumber("accounting", QString::fromUtf8(Compact(automation->AccountingObject())));
        object.AddNumber("automatic_start", QString::fromUtf8(Compact(LastAutomaticStartObject(automation->LastStart()))));
        object.AddNumber("frost", QString::fromUtf8(Compact(automation->FrostObject())));
        object.AddNumber("interlock", QString::fromUtf8(Compact(automation->InterlockObject())));
    }
    // Compact, with the keys in alphabetical order, as the state has always
    // been published.
    return object.SortKeys().Compact();
}

} // namespace

QByteArray StateJson(const HeaterState& state, bool withActuators)
{
    return Assembled(state, withActuators, nullptr);
}

QByteArray ServiceStateJson(const HeaterState& state, const Automation* automation)
{
    return Assembled(state, true, automation);
}

// Cuts each timer down to its id and whether it is on, and finds the earliest start among those
// switched on.
QByteArray TimersJson(const Automation& automation)
{
    const QJsonObject timers = automation.TimersObject();
    // Starts as JSON null and is published so when no timer that is on has a start.
    QJsonValue next;
    QJsonArray list;
    for (const QJsonValue& value : timers.value(QStringLiteral("timers")).toArray()) {
        const QJsonObject timer = value.toObject();
        list.append(QJsonObject{{QStringLiteral("id"), timer.value(QStringLiteral("id"))},
                                {QStringLiteral("on"), timer.value(QStringLiteral("on"))}});
        const QString start = timer.value(QStringLiteral("next_start")).toString();
        // Compares times, not text. Starts of 08:00 and then 06:30 on one day take next from null
        // to 08:00 to 06:30; an equal start keeps the first.
        if (timer.value(QStringLiteral("on")).toBool() && !start.isEmpty()
            && (next.isNull() || QDateTime::fromString(start, Qt::ISODate) < QDateTime::fromString(next.toString(), Qt::ISODate)))
            next = start;
    }
    QJsonObject last = timers.value(QStringLiteral("last_start")).toObject();
    // Without a last start the object is empty; the reason is added so that readers find the key
    // either way.
    if (!last.contains(QStringLiteral("reason")))
        last.insert(QStringLiteral("reason"), QString());
    const QJsonObject object{{QStringLiteral("next_start"), next},
                             {QStringLiteral("last_start"), last},
                             {QStringLiteral("frost"), automation.FrostObject()},
                             {QStringLiteral("timers"), list},
                             {QStringLiteral("interlock"), automation.InterlockObject()}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray ThermostatJson(const Automation& automation)
{
    QJsonObject object = automation.ThermostatObject();
    // temperature stays in place beside its copy; if it were missing, inserting the undefined
    // value would add no key.
    object.insert(QStringLiteral("current"), object.value(QStringLiteral("temperature")));
    const BatteryGuard& guard = automation.Guard();
    const std::optional<BatteryGuard::Act>& stop = guard.LastStop();
    const std::optional<BatteryGuard::Act>& refusal = guard.LastRefusal();
    QString last = QStringLiteral("none");
    // The later act is told, and a tie goes to the stop: a stop at 900 and a refusal at 1200 give
    // the refusal, both at 900 the stop.
    if (stop && (!refusal || stop->atMs >= refusal->atMs))
        last = QStringLiteral("stopped the heater: ") + stop->why;
    else if (refusal)
        last = QStringLiteral("refused a start: ") + refusal->why;
    object.insert(QStringLiteral("battery"),
                  QJsonObject{{QStringLiteral("enabled"), guard.Config().enabled},
                              {QStringLiteral("start_allowed"), !guard.StartRefusal().has_value()},
                              {QStringLiteral("stopping"), guard.ShouldStop()},
                              {QStringLiteral("last"), last}});
    return Compact(object);
}

QByteArray AccountingJson(const Automation& automation)
{
    return Compact(automation.AccountingObject());
}
