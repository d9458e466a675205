#include "service/ServiceRequests.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "service/HeaterService.h"
#include "service/StateObject.h"
#include "heater/HeaterCommands.h"
#include "heater/JsonObject.h"
#include "kalvenor/Version.h"

namespace {

// The service's own requests; the heater's come from HeaterCommands.
const QString ServiceRequest = QStringLiteral("service");
const QString StateRequest = QStringLiteral("state");
const QString WatchRequest = QStringLiteral("watch");
const QString UnwatchRequest = QStringLiteral("unwatch");
const QString ThermostatRequest = QStringLiteral("thermostat");
const QString RefuelledRequest = QStringLiteral("refuelled");
const QString AccountingRequest = QStringLiteral("accounting");
const QString SensorRequest = QStringLiteral("sensor");

bool IsServiceRequest(const QString& word)
{
    return word == ServiceRequest || word == StateRequest || word == WatchRequest || word == UnwatchRequest
        || word == ThermostatRequest || word == RefuelledRequest || word == AccountingRequest || word == SensorRequest;
}

QByteArray Compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString RequestNames()
{
    QStringList names;
    for (int k = int(HeaterRequest::Kind::Status); k <= int(HeaterRequest::Kind::RestoreFactory); ++k)
        names << HeaterRequestName(static_cast<HeaterRequest::Kind>(k));
    names << ServiceRequest << StateRequest << WatchRequest << UnwatchRequest << ThermostatRequest << RefuelledRequest
          << AccountingRequest << SensorRequest;
    return names.join(QStringLiteral(", "));
}

bool IsHeaterRequest(const QString& name)
{
    for (int k = int(HeaterRequest::Kind::Status); k <= int(HeaterRequest::Kind::RestoreFactory); ++k)
        if (name == HeaterRequestName(static_cast<HeaterRequest::Kind>(k)))
            return true;
    return false;
}

// A value as the client gave it: a string quoted ('boost'), anything else
// as JSON (5, null).
QString Shown(const QJsonValue& value)
{
    if (value.isString())
        return u'\'' + value.toString() + u'\'';
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QByteArray Failure(const QString& why, int exit = ExitUsage)
{
    return FailureJson(why, exit);
}

} // namespace

std::optional<ServiceRequests::Request> ServiceRequests::Parse(const QByteArray& bytes, QByteArray& failure)
{
    if (bytes.trimmed().isEmpty()) {
        failure = Failure(QStringLiteral("empty line: a request is one JSON object on a line"));
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        failure = Failure(QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
        return std::nullopt;
    }
    if (!document.isObject()) {
        failure = Failure(QStringLiteral("a request is a JSON object, not an array"));
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue name = object.value(QStringLiteral("request"));
    if (name.isUndefined()) {
        failure = Failure(QStringLiteral("no request given; the requests are ") + RequestNames());
        return std::nullopt;
    }
    const QString word = name.toString();
    if (!name.isString() || (!IsHeaterRequest(word) && !IsServiceRequest(word))) {
        failure = Failure(QStringLiteral("unknown request %1; the requests are %2").arg(Shown(name), RequestNames()));
        return std::nullopt;
    }
    return Request{word, object};
}

bool ServiceRequests::IsWatch(const QString& word)
{
    return word == WatchRequest;
}

bool ServiceRequests::IsUnwatch(const QString& word)
{
    return word == UnwatchRequest;
}

void ServiceRequests::Run(const Request& request, const QString& origin, Answered answered)
{
    const QString& word = request.word;
    if (word == ServiceRequest) {
        answered(ServiceLine(), ExitDone);
    } else if (word == StateRequest) {
        answered(StateLine(false), ExitDone);
    } else if (word == WatchRequest || word == UnwatchRequest) {
        // Each front end's own; one that has no such thing says so.
        answered(Failure(QStringLiteral("%1 is for the local socket").arg(word)), ExitUsage);
    } else if (word == ThermostatRequest || word == RefuelledRequest || word == AccountingRequest
               || word == SensorRequest) {
        int exit = ExitDone;
        const QByteArray line = AutomationAnswer(word, request.object, exit);
        answered(line, exit);
    } else {
        QString why;
        const std::optional<HeaterRequest> heater = ParseHeaterRequest(request.object, why);
        if (!heater) {
            answered(Failure(why), ExitUsage);
            return;
        }
        service_.Submit(*heater, origin, [answered = std::move(answered)](const HeaterAnswer& answer) {
            answered(answer.json, answer.exit);
        });
    }
}

QByteArray ServiceRequests::ServiceLine() const
{
    return JsonObject()
        .Add("service", "kalvenord")
        .Add("version", KALVENOR_VERSION)
        .Add("port", QString::fromStdString(service_.Port()))
        .Add("port_open", service_.PortIsOpen())
        .Add("connected", service_.State().connected)
        .Text()
        .toUtf8();
}

QByteArray ServiceRequests::StateObject() const
{
    // Actuators are there: the service's clients may switch them.
    QByteArray state = StateJson(service_.State(), true);
    // The service's own objects join the heater's, the keys still in
    // alphabetical order.
    if (const Automation* automation = service_.Automatic()) {
        QJsonObject object = QJsonDocument::fromJson(state).object();
        object.insert(QStringLiteral("thermostat"), automation->ThermostatObject());
        object.insert(QStringLiteral("battery"), automation->BatteryObject());
        object.insert(QStringLiteral("accounting"), automation->AccountingObject());
        state = Compact(object);
    }
    return state;
}

QByteArray ServiceRequests::StateLine(bool event) const
{
    return (event ? QByteArrayLiteral("{\"event\": \"state\", \"state\": ") : QByteArrayLiteral("{\"state\": "))
        + StateObject() + '}';
}

QString ServiceRequests::ProblemTime() const
{
    const qint64 at = service_.LastProblemAt() ? service_.LastProblemAt() : QDateTime::currentMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(at, Qt::UTC).toString(Qt::ISODateWithMs);
}

QByteArray ServiceRequests::ProblemLine(const QString& text) const
{
    return JsonObject().Add("event", "problem").Add("text", text).Add("time", ProblemTime()).Text().toUtf8();
}

QByteArray ServiceRequests::ProblemObject(const QString& text) const
{
    return JsonObject().Add("text", text).Add("time", ProblemTime()).Text().toUtf8();
}

QByteArray ServiceRequests::AutomationAnswer(const QString& word, const QJsonObject& request, int& exit)
{
    const auto fail = [&exit](const QString& why, int status = ExitUsage) {
        exit = status;
        return Failure(why, status);
    };
    exit = ExitDone;
    const Automation* automation = service_.Automatic();
    if (!automation)
        return fail(QStringLiteral("%1: the service runs without automation").arg(word), ExitPortUnusable);
    if (word == ThermostatRequest) {
        std::optional<ThermostatMode> mode;
        std::optional<double> target;
        for (auto it = request.begin(); it != request.end(); ++it) {
            if (it.key() == u"request")
                continue;
            if (it.key() == u"mode") {
                mode = it.value().isString() ? ThermostatModeByName(it.value().toString()) : std::nullopt;
                if (!mode)
                    return fail(QStringLiteral("thermostat: mode must be 'heat' or 'off', not %1").arg(Shown(it.value())));
            } else if (it.key() == u"target") {
                if (!it.value().isDouble())
                    return fail(QStringLiteral("thermostat: target must be a number of degrees, not %1").arg(Shown(it.value())));
                target = it.value().toDouble();
            } else {
                return fail(QStringLiteral("thermostat: unknown key '%1'; it takes mode and target").arg(it.key()));
            }
        }
        QString why;
        if ((mode || target) && !service_.SetThermostat(mode, target, why))
            return fail(QStringLiteral("thermostat: ") + why);
        return Compact(QJsonObject{{QStringLiteral("thermostat"), automation->ThermostatObject()}});
    }
    if (word == SensorRequest) {
        if (automation->Config().thermostat.source != ThermostatConfig::Source::Mqtt)
            return fail(QStringLiteral("sensor: the thermostat goes by the heater's reading ([thermostat] source=heater)"));
        const QJsonValue payload = request.value(QStringLiteral("payload"));
        if (!payload.isString())
            return fail(QStringLiteral("sensor takes \"payload\": the sensor's message as text"));
        const std::optional<SensorValue> value = service_.SensorSample(payload.toString().toUtf8());
        if (!value || !value->celsius)
            return fail(QStringLiteral("sensor: ") + (value ? value->why : QString()));
        return Compact(QJsonObject{{QStringLiteral("sensor"), QJsonObject{{QStringLiteral("temperature"), *value->celsius}}}});
    }
    if (word == RefuelledRequest)
        service_.Refuelled();
    return Compact(QJsonObject{{QStringLiteral("accounting"), automation->AccountingObject()}});
}
