// The heater's commands as requests with answers, one unit for every front
// end: kalvenorctl runs them on its own port, the service runs them for its
// clients. A request runs on the open port through the panel's transactions
// (SendCommand: three attempts, the reply timer) and its answer is the one
// JSON object kalvenorctl --json prints; the text kalvenorctl prints without
// --json is made from that object, so the two paths print the same.
//
// On the service's socket a request is one JSON object:
//   {"request":"status"} {"request":"settings"} {"request":"start"} {"request":"stop"}
//   {"request":"on","actuator":"plug"} {"request":"off","actuator":"plug"}
//   {"request":"set","setting":"fuel-kindling","value":70}
//   {"request":"set","setting":"cabin-fan","value":"above-50"}
//   {"request":"write-config"} {"request":"restore-factory"}
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>

#include "protocol/Settings.h"

// The exit statuses, of kalvenorctl and of the answers the service gives.
constexpr int ExitDone = 0;
constexpr int ExitNoAnswer = 1;     // the heater left a command unanswered
constexpr int ExitUsage = 2;
constexpr int ExitPortUnusable = 3;
constexpr int ExitRefused = 4;      // the service refused it: the heater's mode locks it

struct HeaterRequest {
    enum class Kind { Status, Settings, Start, Stop, On, Off, Set, WriteConfig, RestoreFactory };
    Kind kind = Kind::Status;
    const ActuatorInfo* actuator = nullptr; // On, Off
    const SettingInfo* setting = nullptr;   // Set; nullptr: the cabin fan mode
    int value = 0; // Set: the parameter (the cabin fan mode: CabinFanConstantly or CabinFanAbove50)
};

struct HeaterAnswer {
    int exit = ExitDone;
    // The one line kalvenorctl --json prints for it, without a newline: the
    // result object, or {"error": message, "exit": status}.
    QByteArray json;
    // The failure's message (what goes on standard error after
    // "kalvenorctl: "); empty on success.
    QString error;
};

// The request's name as the command line and the socket write it
// ("write-config").
constexpr std::string_view HeaterRequestWord(HeaterRequest::Kind kind)
{
    switch (kind) {
    case HeaterRequest::Kind::Status: return "status";
    case HeaterRequest::Kind::Settings: return "settings";
    case HeaterRequest::Kind::Start: return "start";
    case HeaterRequest::Kind::Stop: return "stop";
    case HeaterRequest::Kind::On: return "on";
    case HeaterRequest::Kind::Off: return "off";
    case HeaterRequest::Kind::Set: return "set";
    case HeaterRequest::Kind::WriteConfig: return "write-config";
    case HeaterRequest::Kind::RestoreFactory: return "restore-factory";
    }
    return {};
}
QString HeaterRequestName(HeaterRequest::Kind kind);

// Runs the request on the open port through the panel's transactions; the
// first command the heater leaves unanswered ends it with ExitNoAnswer and
// the words of NoAnswer.h. A request the parsers would not make (on or off
// without an actuator) ends with ExitUsage and sends nothing.
HeaterAnswer RunHeaterRequest(const HeaterRequest& request);

// The lines kalvenorctl prints without --json for a successful answer's
// object.
QStringList AnswerText(HeaterRequest::Kind kind, const QJsonObject& answer);

// A failure as one object: {"error": message, "exit": status}.
QByteArray FailureJson(const QString& message, int exit);

// The socket's form of a request, compact: {"request":"status"}.
QByteArray RequestJson(const HeaterRequest& request);

// The request an object asks for, or nullopt with the reason in why: no
// request name or an unknown one, an unknown actuator or setting, a value
// missing, of the wrong type, not a whole number or out of the setting's
// range. Keys a request does not use are ignored. The checks and the words
// are those of kalvenorctl's command line.
std::optional<HeaterRequest> ParseHeaterRequest(const QJsonObject& object, QString& why);

// A number as a word of kalvenorctl's command line or an MQTT payload gives
// it, read strictly: a whole number ("40", "-4"), or for PlainNumber one
// with a decimal point too ("21.5"); no '+', exponent ("4e1"), spaces or
// anything else around it. nullopt when the word is not one.
std::optional<int> WholeNumber(std::string_view text);
std::optional<double> PlainNumber(std::string_view text);

// What is wrong with a set request's value; None: it is right.
enum class SetValueProblem { None, UnknownSetting, NotWhole, OutOfRange, CabinFanWord };

// The one check of a set request's setting and value, for every front end:
// the setting by its command-line name, and its value as the request gives
// it, a whole number within the setting's range or, for the cabin fan mode,
// one of its words (constantly, above-50). Puts them into request (its
// setting and value) when they are right. A command line's word or an MQTT
// payload comes as the number it reads as, else as the word itself.
SetValueProblem ParseSetValue(const QString& setting, const QJsonValue& value, HeaterRequest& request);

// A setting or an actuator by its command-line name (protocol/Settings.h's
// tables); nullptr when there is none.
const SettingInfo* SettingNamed(const QString& name);
const ActuatorInfo* ActuatorNamed(const QString& name);

// A request's value as the words of a refusal show it: a string quoted
// ('above 50'), anything else as JSON (70.5, true, null), none as nothing.
QString ShownValue(const QJsonValue& value);

// The words of a request that is not right, shared with kalvenorctl's
// command line; shown is the value as given, already quoted ('70.5') where
// it needs to be.
QString TakesOneActuatorText(HeaterRequest::Kind kind); // on takes one actuator: plug, ...
QString UnknownActuatorText(const QString& shown);     // unknown actuator 'x'; the actuators are ...
QString SetTakesText();                                // set takes a setting and a value
QString UnknownSettingText(const QString& shown);      // unknown setting 'x'
QString CabinFanValueText(const QString& shown);       // cabin-fan is constantly or above-50, not 'x'
QString SettingRangeText(const SettingInfo& setting, const QString& shown); // run-time takes a whole number from 0 to 99, not 'x'
