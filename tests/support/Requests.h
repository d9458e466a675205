// Heater requests for the tests' tables, as the parsers would make them.
#pragma once

#include <QMetaType>

#include <string_view>

#include "heater/HeaterCommands.h"

Q_DECLARE_METATYPE(HeaterRequest)

using Kind = HeaterRequest::Kind;

inline HeaterRequest Plain(Kind kind)
{
    HeaterRequest request;
    request.kind = kind;
    return request;
}

inline HeaterRequest Switch(Kind kind, std::string_view actuator)
{
    HeaterRequest request = Plain(kind);
    request.actuator = ActuatorByName(actuator);
    return request;
}

// A setting by its name; nullptr (the cabin fan mode) for "cabin-fan".
inline HeaterRequest Set(std::string_view setting, int value)
{
    HeaterRequest request = Plain(Kind::Set);
    request.setting = SettingByName(setting);
    request.value = value;
    return request;
}
