/*
 * Carries a heater request from JSON to commands, and its answer back to JSON and text.
 * ParseHeaterRequest checks an object and fills a HeaterRequest or gives the reason it cannot;
 * RequestJson writes the same form. RunHeaterRequest sends the commands through Ask,
 * ReadHeaterStatus and ReadHeaterSettings, and returns JSON for success and failure alike.
 * AnswerText turns a successful answer into lines for a reader. Writers and readers share the key
 * constants, so a key has to change for both at once.
 */
#include "heater/HeaterCommands.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "heater/HeaterReadings.h"
#include "heater/JsonObject.h"
#include "heater/NoAnswer.h"
#include "heater/PanelView.h"
#include "heater/Readings.h"
#include "heater/Transaction.h"
#include "protocol/Commands.h"

namespace {

using Kind = HeaterRequest::Kind;

// Every request, in the order the command line's help lists them.
constexpr Kind Kinds[] = {
    Kind::Status, Kind::Settings, Kind::Start, Kind::Stop, Kind::On, Kind::Off, Kind::Set, Kind::WriteConfig,
    Kind::RestoreFactory,
};

// The answers' keys.
constexpr std::string_view ModeKey = "mode", ModeTextKey = "mode_text", VoltageKey = "voltage",
                           TemperatureKey = "temperature", SettingKey = "setting", AskedKey = "asked",
                           ValueKey = "value", CommandKey = "command", DoneKey = "done", ActuatorKey = "actuator",
                           StateKey = "state";
// The requests' keys.
constexpr std::string_view RequestKey = "request";

QString Key(std::string_view key)
{
    return Utf8(key);
}

QString Quoted(const QString& text)
{
    return u'\'' + text + u'\'';
}

// Built from the table, so the messages that list the actuators follow it when one is added.
QString ActuatorNames()
{
    QStringList names;
    for (const auto& a : ActuatorTable)
        names << Utf8(a.name);
    return names.join(QStringLiteral(", "));
}

QString RequestNames()
{
    QStringList names;
    for (Kind kind : Kinds)
        names << HeaterRequestName(kind);
    return names.join(QStringLiteral(", "));
}

// ---- the answers ----------------------------------------------------------

JsonObject StatusObject(const HeaterStatus& status)
{
    JsonObject object;
    object.Add(ModeKey, status.mode)
        .Add(ModeTextKey, ModeName(status.mode))
        .AddNumber(VoltageKey, VoltageNumber(status.voltage))
        .Add(TemperatureKey, status.temperature);
    return object;
}

JsonObject SettingsObject(const HeaterSettings& read)
{
    JsonObject object;
    // The values lie in the table's order, so one index gives both a setting's name and its value.
    for (std::size_t i = 0; i < SettingCount; ++i)
        object.Add(SettingTable[i].name, read.values[i]);
    object.Add(CabinFanSetting.name, CabinFanName(read.cabinFanAbove50));
    return object;
}

// Each request's run: its answer, or nullopt with the command left
// unanswered in *missed.
std::optional<JsonObject> ReadSettings(Unanswered* missed)
{
    const std::optional<HeaterSettings> read = ReadHeaterSettings(missed);
    if (!read)
        return std::nullopt;
    return SettingsObject(*read);
}

// The WRITE CONFIG button's sequence, with the up-downs filled from the
// heater first: every setting, WriteConfig, the read-back.
std::optional<JsonObject> WriteConfigToHeater(Unanswered* missed)
{
    // The values read are not used from the result: they reach the loop below through the
    // up-downs, which SettingPosition reads. Without this read the loop would send whatever the
    // up-downs held before.
    if (!ReadHeaterSettings(missed))
        return std::nullopt;
    // The first setting left unanswered ends the sequence with WriteConfig unsent, although the
    // settings before it have already been sent and answered.
    for (const auto& s : SettingTable)
        if (!Ask(s.setCode, static_cast<std::uint8_t>(View().SettingPosition(s)), missed))
            return std::nullopt;
    if (!Ask(WriteConfig, 0, missed))
        return std::nullopt;
    // The answer reports what the heater holds afterwards, not what was sent to it. If only this
    // read goes unanswered, the request counts as failed even though WriteConfig was answered.
    return ReadSettings(missed);
}

// The RESTORE FACTORY button's sequence: RestoreFactory, the read-back.
std::optional<JsonObject> RestoreFactoryOfHeater(Unanswered* missed)
{
    if (!Ask(RestoreFactory, 0, missed))
        return std::nullopt;
    return ReadSettings(missed);
}

std::optional<JsonObject> SetOne(const HeaterRequest& request, Unanswered* missed)
{
    const SettingInfo* setting = request.setting;
    const std::uint8_t code = setting ? setting->setCode : CabinFanSetting.setCode;
    // The range is not checked again here. ParseSetValue has done that for a parsed request; in a
    // request filled in some other way the cast would keep only the low byte, so 300 would go out
    // as 44.
    const std::optional<std::uint8_t> answer = Ask(code, static_cast<std::uint8_t>(request.value), missed);
    if (!answer)
        return std::nullopt;
    JsonObject object;
    object.Add(SettingKey, Utf8(setting ? setting->name : CabinFanSetting.name));
    // The asked value and the heater's reply are kept apart, so that AnswerText can show when they
    // differ. A setting gives numbers and the cabin fan mode gives words.
    if (setting)
        object.Add(AskedKey, request.value).Add(ValueKey, static_cast<int>(*answer));
    else
        object.Add(AskedKey, CabinFanName(request.value != 0)).Add(ValueKey, CabinFanName(*answer != 0));
    return object;
}

// start, stop, on, off: the one command.
std::optional<JsonObject> SingleCommand(const HeaterRequest& request, Unanswered* missed)
{
    std::uint8_t code = 0;
    JsonObject object;
    if (request.kind == Kind::Start || request.kind == Kind::Stop) {
        code = request.kind == Kind::Start ? Start : Stop;
        object.Add(CommandKey, HeaterRequestName(request.kind)).Add(DoneKey, true);
    } else {
        const bool on = request.kind == Kind::On;
        // RunHeaterRequest turns away On and Off without an actuator, so the pointer is not null
        // here. Another caller would have to check it first.
        code = on ? request.actuator->onCode : request.actuator->offCode;
        object.Add(ActuatorKey, Utf8(request.actuator->name))
            .Add(StateKey, on ? QStringLiteral("on") : QStringLiteral("off"));
    }
    // The object above already says done, on or off, before anything was sent. It is handed out
    // only once the command has been answered.
    if (!Ask(code, 0, missed))
        return std::nullopt;
    return object;
}

std::optional<JsonObject> Run(const HeaterRequest& request, Unanswered* missed)
{
    switch (request.kind) {
    case Kind::Status: {
        const std::optional<HeaterStatus> status = ReadHeaterStatus(missed);
        if (!status)
            return std::nullopt;
        return StatusObject(*status);
    }
    case Kind::Settings:
        return ReadSettings(missed);
    case Kind::Set:
        return SetOne(request, missed);
    case Kind::WriteConfig:
        return WriteConfigToHeater(missed);
    case Kind::RestoreFactory:
        return RestoreFactoryOfHeater(missed);
    // These four need one command and no read-back, so they leave the switch for SingleCommand
    // below.
    case Kind::Start:
    case Kind::Stop:
    case Kind::On:
    case Kind::Off:
        break;
    }
    return SingleCommand(request, missed);
}

HeaterAnswer Failure(const QString& message, int exit)
{
    // The message goes out twice, inside the JSON and as plain text, so a caller can use either
    // form.
    return {exit, FailureJson(message, exit), message};
}

// ---- reading a request ----------------------------------------------------

std::optional<HeaterRequest> Refuse(QString& why, const QString& reason)
{
    // Sets the reason and gives the empty result together, so a parser can refuse in a single
    // return statement.
    why = reason;
    return std::nullopt;
}

// The request is taken by value: ParseSetValue fills in this copy, and it is returned only when
// the name and the value are both accepted.
std::optional<HeaterRequest> ParseSet(HeaterRequest request, const QJsonObject& object, QString& why)
{
    const QJsonValue name = object.value(Key(SettingKey));
    const QJsonValue value = object.value(Key(ValueKey));
    // The value only has to be present at this point. Its type depends on the name, a word for the
    // cabin fan mode and a number for the others, so ParseSetValue judges it.
    if (!name.isString() || value.isUndefined())
        return Refuse(why, SetTakesText());
    switch (ParseSetValue(name.toString(), value, request)) {
    case SetValueProblem::None:
        return request;
    case SetValueProblem::UnknownSetting:
        return Refuse(why, UnknownSettingText(Quoted(name.toString())));
    case SetValueProblem::CabinFanWord:
        return Refuse(why, CabinFanValueText(ShownValue(value)));
    case SetValueProblem::NotWhole:
    case SetValueProblem::OutOfRange:
        break;
    }
    // Both number problems are reported only after the name was found in the table, so
    // SettingNamed does not return null here.
    return Refuse(why, SettingRangeText(*SettingNamed(name.toString()), ShownValue(value)));
}

} // namespace

// Takes the text only if the number fills all of it: "12" gives 12 and "-5" gives -5, while "12a",
// " 12", "+12" and empty text give nothing. A number too large for an int gives nothing either.
std::optional<int> WholeNumber(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> PlainNumber(std::string_view text)
{
    double value = 0;
    // The fixed format reads no exponent, so "1e3" stops after the 1 and is refused for the rest
    // left over. from_chars also accepts "inf" and "nan", which is why the result is tested for
    // being finite.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Changes the request only when it returns None, and then only its setting and value; the kind is
// left to the caller. The cabin fan mode is looked at first, because it takes one of two words and
// not a number.
SetValueProblem ParseSetValue(const QString& name, const QJsonValue& value, HeaterRequest& request)
{
    if (name == Utf8(CabinFanSetting.name)) {
        const QString word = value.toString();
        if (value.isString() && word == Utf8(CabinFanSetting.constantlyName))
            request.value = CabinFanConstantly;
        else if (value.isString() && word == Utf8(CabinFanSetting.above50Name))
            request.value = CabinFanAbove50;
        else
            return SetValueProblem::CabinFanWord;
        // Null is the mark of the cabin fan mode, which SetOne and RequestJson go by. It has to be
        // written even so, as the request may hold a setting from before.
        request.setting = nullptr;
        return SetValueProblem::None;
    }
    const SettingInfo* setting = SettingNamed(name);
    if (!setting)
        return SetValueProblem::UnknownSetting;
    // A value that is not a number becomes NaN and is refused below. JSON does not tell whole
    // numbers from others, so 12.0 passes as 12 while 12.5 is not whole.
    const double number = value.toDouble(std::nan(""));
    if (!value.isDouble() || !std::isfinite(number) || number != std::floor(number))
        return SetValueProblem::NotWhole;
    // Compared as a double, before the cast to int below, because that cast is undefined for a
    // number an int cannot hold. Both limits are themselves allowed.
    if (number < setting->min || number > setting->max)
        return SetValueProblem::OutOfRange;
    request.setting = setting;
    request.value = static_cast<int>(number);
    return SetValueProblem::None;
}

QString ShownValue(const QJsonValue& value)
{
    if (value.isString())
        return Quoted(value.toString());
    if (value.isUndefined())
        return QStringLiteral("nothing");
    // QJsonDocument writes only arrays and objects, so the value is wrapped in an array and the
    // brackets are cut off again: 12.5 becomes [12.5] and then 12.5, and a null is shown as null.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString HeaterRequestName(HeaterRequest::Kind kind)
{
    return Utf8(HeaterRequestWord(kind));
}

HeaterAnswer RunHeaterRequest(const HeaterRequest& request)
{
    // Checked before anything is sent, since SingleCommand follows the pointer. A Set without a
    // setting is not an error: it means the cabin fan mode.
    if ((request.kind == Kind::On || request.kind == Kind::Off) && !request.actuator)
        return Failure(TakesOneActuatorText(request.kind), ExitUsage);
    Unanswered missed;
    const std::optional<JsonObject> result = Run(request, &missed);
    // An empty result means that a command went unanswered, and missed then names it for the
    // message. In a sequence of commands, the ones before it may have taken effect.
    if (!result)
        return Failure(NoAnswerText(HeaterRequestWord(request.kind), missed.code, CommandAttempts, missed.line),
                       ExitNoAnswer);
    HeaterAnswer answer;
    answer.json = result->Text().toUtf8();
    return answer;
}

QByteArray FailureJson(const QString& message, int exit)
{
    return JsonObject().Add("error", message).Add("exit", exit).Text().toUtf8();
}

QStringList AnswerText(HeaterRequest::Kind kind, const QJsonObject& answer)
{
    // A key that is not in the answer comes out as empty text or as 0, not as an error, so the
    // kind passed in must be the one the answer was made for.
    const auto text = [&answer](std::string_view key) { return answer.value(Key(key)).toString(); };
    const auto number = [&answer](std::string_view key) { return answer.value(Key(key)).toInt(); };
    // A value that is a number or a word.
    const auto either = [&answer](std::string_view key) {
        const QJsonValue value = answer.value(Key(key));
        return value.isString() ? value.toString() : QString::number(value.toInt());
    };
    QStringList lines;
    switch (kind) {
    case Kind::Status: {
        const QString name = text(ModeTextKey);
        // The voltage in hundredths, written as VoltageNumber writes it.
        const int hundredths = static_cast<int>(std::lround(answer.value(Key(VoltageKey)).toDouble() * 100));
        // The hundredths are rounded and not cut, because 19.99 times 100 comes out just under
        // 1999 as a double and a plain cast would give 1998. A mode without a name is shown by its
        // number alone.
        lines << QStringLiteral("mode: ") + QString::number(number(ModeKey)) + (name.isEmpty() ? QString() : u' ' + name)
              << QStringLiteral("voltage: ") + FormatHundredths(hundredths, QChar(u'.')) + QStringLiteral(" V")
              << QStringLiteral("temperature: ") + QString::number(number(TemperatureKey)) + QStringLiteral(" \u00b0C");
        break;
    }
    // Writing the config and restoring the factory settings both answer with the settings read
    // back, so the three share one layout.
    case Kind::Settings:
    case Kind::WriteConfig:
    case Kind::RestoreFactory:
        for (const auto& s : SettingTable)
            lines << Utf8(s.name) + QStringLiteral(": ") + QString::number(number(s.name));
        lines << Utf8(CabinFanSetting.name) + QStringLiteral(": ") + text(CabinFanSetting.name);
        break;
    case Kind::Set: {
        const QString name = text(SettingKey);
        const QString asked = either(AskedKey);
        const QString holds = either(ValueKey);
        // Compared as text, which serves numbers and words alike. Asked for 40 and answered with
        // 35, the line ends in "35 (asked 40, the heater holds 35)"; when the two agree, the value
        // stands alone.
        if (asked == holds)
            lines << name + QStringLiteral(": ") + holds;
        else
            lines << name + QStringLiteral(": ") + holds + QStringLiteral(" (asked ") + asked
                    + QStringLiteral(", the heater holds ") + holds + u')';
        break;
    }
    case Kind::Start:
    case Kind::Stop:
        lines << text(CommandKey) + QStringLiteral(": done");
        break;
    case Kind::On:
    case Kind::Off:
        lines << text(ActuatorKey) + QStringLiteral(": ") + text(StateKey);
        break;
    }
    return lines;
}

// Writes the object that ParseHeaterRequest reads, so a key or word changed in one must change in
// the other.
QByteArray RequestJson(const HeaterRequest& request)
{
    JsonObject object;
    object.Add(RequestKey, HeaterRequestName(request.kind));
    switch (request.kind) {
    case Kind::On:
    case Kind::Off:
        // Without an actuator the key is left out, and ParseHeaterRequest then refuses the object
        // with the list of actuators.
        if (request.actuator)
            object.Add(ActuatorKey, Utf8(request.actuator->name));
        break;
    case Kind::Set:
        if (request.setting)
            object.Add(SettingKey, Utf8(request.setting->name)).Add(ValueKey, request.value);
        else
            object.Add(SettingKey, Utf8(CabinFanSetting.name)).Add(ValueKey, CabinFanName(request.value != 0));
        break;
    default:
        break;
    }
    return object.Compact();
}

std::optional<HeaterRequest> ParseHeaterRequest(const QJsonObject& object, QString& why)
{
    const QJsonValue name = object.value(Key(RequestKey));
    if (name.isUndefined())
        return Refuse(why, QStringLiteral("no request given; the requests are ") + RequestNames());
    HeaterRequest request;
    bool known = false;
    for (Kind kind : Kinds)
        if (name.isString() && name.toString() == HeaterRequestName(kind)) {
            request.kind = kind;
            known = true;
        }
    // A name that is not text, such as 5, matches no request and ends up here as well; ShownValue
    // writes it as 5, without quotes.
    if (!known)
        return Refuse(why, QStringLiteral("unknown request ") + ShownValue(name) + QStringLiteral("; the requests are ")
                               + RequestNames());
    switch (request.kind) {
    case Kind::On:
    case Kind::Off: {
        const QJsonValue actuator = object.value(Key(ActuatorKey));
        if (!actuator.isString())
            return Refuse(why, TakesOneActuatorText(request.kind));
        request.actuator = ActuatorNamed(actuator.toString());
        if (!request.actuator)
            return Refuse(why, UnknownActuatorText(Quoted(actuator.toString())));
        return request;
    }
    case Kind::Set:
        return ParseSet(request, object, why);
    // The remaining kinds take nothing more. Further keys in the object are passed over without a
    // refusal.
    default:
        return request;
    }
}

QString TakesOneActuatorText(HeaterRequest::Kind kind)
{
    return HeaterRequestName(kind) + QStringLiteral(" takes one actuator: ") + ActuatorNames();
}

// The text goes in as it stands, so the caller adds the quotes, as ParseHeaterRequest does with
// Quoted.
QString UnknownActuatorText(const QString& shown)
{
    return QStringLiteral("unknown actuator ") + shown + QStringLiteral("; the actuators are ") + ActuatorNames();
}

QString SetTakesText()
{
    return QStringLiteral("set takes a setting and a value");
}

QString UnknownSettingText(const QString& shown)
{
    return QStringLiteral("unknown setting ") + shown;
}

QString CabinFanValueText(const QString& shown)
{
    return Utf8(CabinFanSetting.name) + QStringLiteral(" is ") + Utf8(CabinFanSetting.constantlyName)
        + QStringLiteral(" or ") + Utf8(CabinFanSetting.above50Name) + QStringLiteral(", not ") + shown;
}

// The limits are filled in before the shown value is appended, so a %1 inside that value is not
// taken for a place to fill. With limits 1 and 5 it reads "takes a whole number from 1 to 5, not
// 'x'".
QString SettingRangeText(const SettingInfo& setting, const QString& shown)
{
    return Utf8(setting.name) + QStringLiteral(" takes a whole number from %1 to %2, not ").arg(setting.min).arg(setting.max)
        + shown;
}

namespace {
template <class Find>
auto ByName(const QString& name, Find find)
{
    // Holds the bytes the view points to, so it has to live until find returns, and find must not
    // keep the view.
    const QByteArray utf8 = name.toUtf8();
    return find(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}
} // namespace

// Null for an unknown name, which ParseSetValue turns into UnknownSetting. The cabin fan mode is
// handled before this lookup.
const SettingInfo* SettingNamed(const QString& name)
{
    return ByName(name, SettingByName);
}

// Null for an unknown name; ParseHeaterRequest tests for it before it accepts the request.
const ActuatorInfo* ActuatorNamed(const QString& name)
{
    return ByName(name, ActuatorByName);
}
