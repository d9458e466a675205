#include "service/StateObject.h"

#include "heater/HeaterReadings.h"
#include "heater/JsonObject.h"
#include "heater/Readings.h"

QByteArray StateJson(const HeaterState& reported, bool withActuators)
{
    // A value not read yet is null; so is every value while the heater does
    // not answer: what it reported before may no longer hold.
    const HeaterState state = reported.connected ? reported : HeaterState{};
    JsonObject object;
    const auto number = [&object](std::string_view key, const auto& value) {
        value ? object.Add(key, static_cast<int>(*value)) : object.AddNull(key);
    };
    object.Add("connected", state.connected);
    number("mode", state.mode);
    state.mode ? object.Add("mode_text", ModeName(*state.mode)) : object.AddNull("mode_text");
    state.voltage ? object.AddNumber("voltage", VoltageNumber(*state.voltage)) : object.AddNull("voltage");
    number("temperature", state.temperature);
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
