/*
 * Turns a line of JSON into a checked request and hands it to the handler that its word selects in
 * one table. Parse refuses bytes that are no known request; Run finds the table entry again, makes
 * sure the automation is there when the entry needs it, and calls the handler through a member
 * pointer. The automation's handlers use service_.Automatic() without a check of their own, so
 * they must be reached through Run. Heater requests are answered from the service queue's
 * callback, the others before Run returns. The object holds just a reference to the service, which
 * must outlive it.
 */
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

// A row of the table. run is a pointer to a member, so the handlers share one signature, even
// those that ignore the request or the asker.
struct ServiceRequests::Entry {
    QString word;
    Needs needs;
    void (ServiceRequests::*run)(const Request&, const Asker&, const Answered&);
};

namespace {

// The compact form has no line breaks, and JSON escapes those inside strings, so an answer stays
// one line for a front end that reads by lines.
QByteArray Compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The bare error line, which Parse hands back when there is no request to answer yet; the default
// exit status suits its malformed input.
QByteArray Failure(const QString& why, int exit = ExitUsage)
{
    return FailureJson(why, exit);
}

// A failure's answer: the error line, and the reason for a front end that
// words it its own way.
ServiceRequests::Answer Failed(const QString& error, int exit, const QString& why)
{
    // reported stays false: the queue never saw this failure, so telling it is left to the front
    // end.
    return {Failure(error, exit), exit, why, false};
}

ServiceRequests::Answer Done(const QByteArray& line)
{
    return {line, ExitDone, QString(), false};
}

} // namespace

// Every request, in the order the list of requests names them: the
// heater's (HeaterCommands.h), then the service's own.
const std::vector<ServiceRequests::Entry>& ServiceRequests::Table()
{
    // Built at the first call, once even with several threads, and not changed afterwards, so the
    // entry pointers that Find gives out stay valid.
    static const std::vector<Entry> table = [] {
        using Kind = HeaterRequest::Kind;
        std::vector<Entry> entries;
        // Walks the kinds by number, so they must follow each other without gaps, with Status
        // first and RestoreFactory last; a kind outside that range would get no entry and be an
        // unknown request.
        for (int k = int(Kind::Status); k <= int(Kind::RestoreFactory); ++k)
            entries.push_back({HeaterRequestName(static_cast<Kind>(k)), Needs::Heater, &ServiceRequests::RunHeater});
        const Entry own[] = {
            {QStringLiteral("service"), Needs::Service, &ServiceRequests::RunService},
            {QStringLiteral("state"), Needs::Service, &ServiceRequests::RunState},
            {QStringLiteral("diagnostics"), Needs::Service, &ServiceRequests::RunDiagnostics},
            {QStringLiteral("watch"), Needs::FrontEnd, &ServiceRequests::RunFrontEnds},
            {QStringLiteral("unwatch"), Needs::FrontEnd, &ServiceRequests::RunFrontEnds},
            {QStringLiteral("thermostat"), Needs::Automation, &ServiceRequests::RunThermostat},
            {QStringLiteral("refuelled"), Needs::Automation, &ServiceRequests::RunAccounting},
            {QStringLiteral("accounting"), Needs::Automation, &ServiceRequests::RunAccounting},
            {QStringLiteral("sensor"), Needs::Automation, &ServiceRequests::RunSensor},
            {QStringLiteral("timer"), Needs::Automation, &ServiceRequests::RunTimer},
            {QStringLiteral("frost"), Needs::Automation, &ServiceRequests::RunFrost},
            {QStringLiteral("interlock"), Needs::Automation, &ServiceRequests::RunInterlock},
        };
        entries.insert(entries.end(), std::begin(own), std::end(own));
        return entries;
    }();
    return table;
}

// Compares exactly, case included, and gives null for an unknown word. The first match wins, so a
// heater request would hide a later entry of the same word.
const ServiceRequests::Entry* ServiceRequests::Find(const QString& word)
{
    for (const Entry& entry : Table())
        if (entry.word == word)
            return &entry;
    return nullptr;
}

QString ServiceRequests::Names()
{
    QStringList names;
    for (const Entry& entry : Table())
        names << entry.word;
    return names.join(QStringLiteral(", "));
}

// Takes the JSON value rather than a string, so that a word of the wrong type can be shown too.
// Both places are filled by one arg call: a %2 inside the client's word is then left alone, where
// a second call would replace it.
QString ServiceRequests::UnknownText(const QJsonValue& word)
{
    return QStringLiteral("unknown request %1; the requests are %2").arg(ShownValue(word), Names());
}

// Checks in order from the bytes to the word, so the first thing wrong is what gets told. failure
// is written only when nullopt is returned. Keys other than "request" are not looked at here; they
// are the handler's to check.
std::optional<ServiceRequests::Request> ServiceRequests::Parse(const QByteArray& bytes, QByteArray& failure)
{
    if (bytes.trimmed().isEmpty()) {
        failure = Failure(QStringLiteral("empty line: a request is one JSON object on a line"));
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Must come before the look at the document: after a parse error it is null and would be
    // refused as an array instead.
    if (error.error != QJsonParseError::NoError) {
        failure = Failure(QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
        return std::nullopt;
    }
    // Qt's parser takes an object or an array at the top level, so an array is what is left here;
    // a bare 5 has already failed as not JSON.
    if (!document.isObject()) {
        failure = Failure(QStringLiteral("a request is a JSON object, not an array"));
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue name = object.value(QStringLiteral("request"));
    // Undefined means that the key is missing. {"request": null} has the key, so it passes here
    // and is refused below as an unknown request.
    if (name.isUndefined()) {
        failure = Failure(QStringLiteral("no request given; the requests are ") + Names());
        return std::nullopt;
    }
    const QString word = name.toString();
    // toString gives an empty string for a value that is no string, so the type is tested as well:
    // {"request": 5} is refused and named by its value.
    if (!name.isString() || !Find(word)) {
        failure = Failure(UnknownText(name));
        return std::nullopt;
    }
    // The object still holds the "request" key, which is why the thermostat's handler skips it and
    // the timer's removes it.
    return Request{word, object};
}

// An unknown word gets Service too, so the result does not tell whether a word exists.
ServiceRequests::Needs ServiceRequests::NeedsOf(const QString& word)
{
    const Entry* entry = Find(word);
    return entry ? entry->needs : Needs::Service;
}

bool ServiceRequests::IsWatch(const QString& word)
{
    return word == u"watch";
}

bool ServiceRequests::IsUnwatch(const QString& word)
{
    return word == u"unwatch";
}

QString ServiceRequests::ActuatorTestsNotExposedText()
{
    return QStringLiteral("actuator tests are not exposed (expose_actuator_tests in the configuration)");
}

void ServiceRequests::Run(const Request& request, const Asker& asker, Answered answered)
{
    const Entry* entry = Find(request.word);
    // Request is a plain struct that a caller can fill without Parse, so the word may still be
    // unknown here.
    if (!entry) {
        const QString why = UnknownText(request.word);
        answered(Failed(why, ExitUsage, why));
        return;
    }
    // This check lets the automation's handlers dereference Automatic(). The line names the
    // request, as in "timer: the service runs without automation", while why leaves the prefix out
    // for front ends that word it themselves.
    if (entry->needs == Needs::Automation && !service_.Automatic()) {
        const QString why = QStringLiteral("the service runs without automation");
        answered(Failed(request.word + QStringLiteral(": ") + why, ExitPortUnusable, why));
        return;
    }
    (this->*entry->run)(request, asker, answered);
}

void ServiceRequests::RunService(const Request&, const Asker&, const Answered& answered)
{
    answered(Done(ServiceLine()));
}

void ServiceRequests::RunState(const Request&, const Asker&, const Answered& answered)
{
    answered(Done(StateLine(false)));
}

// The line's diagnostics: the object MQTT publishes on <prefix>/diagnostics.
void ServiceRequests::RunDiagnostics(const Request&, const Asker&, const Answered& answered)
{
    // Joins finished JSON text without parsing it again, so Json() must give one complete value.
    answered(Done(QByteArrayLiteral("{\"diagnostics\": ") + service_.LinkDiagnostics().Json() + '}'));
}

void ServiceRequests::RunFrontEnds(const Request& request, const Asker&, const Answered& answered)
{
    // Each front end's own; one that has no such thing says so.
    const QString why = QStringLiteral("%1 is for the local socket").arg(request.word);
    answered(Failed(why, ExitUsage, why));
}

// A request that does not parse, or a test that is not exposed, is answered at once and never
// reaches the queue. Everything else is answered by the callback given to Submit.
void ServiceRequests::RunHeater(const Request& request, const Asker& asker, const Answered& answered)
{
    QString why;
    const std::optional<HeaterRequest> heater = ParseHeaterRequest(request.object, why);
    if (!heater) {
        answered(Failed(why, ExitUsage, why));
        return;
    }
    const bool test = heater->kind == HeaterRequest::Kind::On || heater->kind == HeaterRequest::Kind::Off;
    // From afar only what the configuration exposes; off too, so that the
    // page and Home Assistant show the same switches.
    if (test && asker.remote && !service_.ActuatorTestsExposed()) {
        // ExitRefused rather than ExitUsage: the request is well formed, but the configuration
        // does not allow it.
        answered(Failed(ActuatorTestsNotExposedText(), ExitRefused, ActuatorTestsNotExposedText()));
        return;
    }
    // answered is captured by copy, because the parameter is a reference to Run's own and the
    // queue may answer after Run has returned. The last argument is true just for a remote
    // switch-on, the case the service ends by itself after the timeout; a local one, or any
    // switch-off, passes false.
    service_.Submit(
        *heater, asker.origin,
        [answered](const HeaterAnswer& answer) {
            // The queue's answer: it has logged and signalled what it
            // refused or what failed.
            answered({answer.json, answer.exit, answer.error, true});
        },
        asker.remote && heater->kind == HeaterRequest::Kind::On);
}

// Gathers the keys into change first and applies them together, so a bad key leaves the thermostat
// as it was, even when a good one came before it.
void ServiceRequests::RunThermostat(const Request& request, const Asker&, const Answered& answered)
{
    const auto fail = [&answered](const QString& why) {
        answered(Failed(QStringLiteral("thermostat: ") + why, ExitUsage, why));
    };
    ThermostatChange change;
    for (auto it = request.object.begin(); it != request.object.end(); ++it) {
        if (it.key() == u"request")
            continue;
        switch (ParseThermostatValue(it.key(), it.value(), nullptr, change)) {
        case ThermostatValueProblem::None:
        case ThermostatValueProblem::OutOfRange: // the thermostat keeps it within its range
            continue;
        case ThermostatValueProblem::ModeWord:
            return fail(QStringLiteral("mode must be 'heat' or 'off', not %1").arg(ShownValue(it.value())));
        case ThermostatValueProblem::NotANumber:
            return fail(QStringLiteral("target must be a number of degrees, not %1").arg(ShownValue(it.value())));
        case ThermostatValueProblem::UnknownKey:
            return fail(QStringLiteral("unknown key '%1'; it takes mode and target").arg(it.key()));
        }
    }
    QString why;
    // With neither mode nor target SetThermostat is not called, and the request just reads the
    // state. The answer below is built after the change and so shows its result.
    if ((change.mode || change.target) && !service_.SetThermostat(change.mode, change.target, why))
        return fail(why);
    answered(Done(Compact(QJsonObject{{QStringLiteral("thermostat"), service_.Automatic()->ThermostatObject()}})));
}

void ServiceRequests::RunSensor(const Request& request, const Asker&, const Answered& answered)
{
    const auto fail = [&answered](const QString& error, const QString& why) {
        answered(Failed(error, ExitUsage, why));
    };
    // A sent value is taken only when the configuration names MQTT as the source; otherwise it is
    // refused before the payload is looked at.
    if (service_.Automatic()->Config().thermostat.source != ThermostatConfig::Source::Mqtt)
        return fail(QStringLiteral("sensor: the thermostat goes by the heater's reading ([thermostat] source=heater)"),
                    QStringLiteral("the thermostat goes by the heater's reading ([thermostat] source=heater)"));
    const QJsonValue payload = request.object.value(QStringLiteral("payload"));
    // The payload must be text even for a plain number: "21.5" goes on to SensorSample, while 21.5
    // without quotes is refused.
    if (!payload.isString())
        return fail(QStringLiteral("sensor takes \"payload\": the sensor's message as text"),
                    QStringLiteral("sensor takes \"payload\": the sensor's message as text"));
    const std::optional<SensorValue> value = service_.SensorSample(payload.toString().toUtf8());
    // Two ways to fail: no value at all, which leaves the reason empty, or a value without a
    // temperature, which brings its own. On success the answer carries the temperature as
    // understood, not the payload.
    if (!value || !value->celsius) {
        const QString why = value ? value->why : QString();
        return fail(QStringLiteral("sensor: ") + why, why);
    }
    answered(Done(Compact(QJsonObject{{QStringLiteral("sensor"), QJsonObject{{QStringLiteral("temperature"), *value->celsius}}}})));
}

// Serves two words: refuelled acts first and then gives the same answer as accounting, which only
// reads.
void ServiceRequests::RunAccounting(const Request& request, const Asker&, const Answered& answered)
{
    if (request.word == u"refuelled")
        service_.Refuelled();
    answered(Done(Compact(QJsonObject{{QStringLiteral("accounting"), service_.Automatic()->AccountingObject()}})));
}

// {"request": "timer"}: the list; "action": "add" with the timer's keys
// (days or date, at and for or ready_by and keep, target), or "remove",
// "on", "off" with "id".
void ServiceRequests::RunTimer(const Request& request, const Asker&, const Answered& answered)
{
    const auto fail = [&answered](const QString& why) {
        answered(Failed(QStringLiteral("timer: ") + why, ExitUsage, why));
    };
    const QJsonValue action = request.object.value(QStringLiteral("action"));
    QJsonObject answer;
    if (action.isString() && action.toString() == u"add") {
        // Works on a copy without the two keys that steer the request, so that what remains is the
        // timer alone.
        QJsonObject timer = request.object;
        timer.remove(QStringLiteral("request"));
        timer.remove(QStringLiteral("action"));
        for (auto it = timer.begin(); it != timer.end(); ++it) {
            static const QStringList keys = {QStringLiteral("days"), QStringLiteral("date"), QStringLiteral("at"),
                                             QStringLiteral("for"), QStringLiteral("ready_by"), QStringLiteral("keep"),
                                             QStringLiteral("target"), QStringLiteral("on")};
            // "id" is not among the keys, so a client cannot choose a timer's number; AddTimer
            // gives it. "on" here is a key of the new timer, not the action of that name.
            if (!keys.contains(it.key()))
                return fail(QStringLiteral("unknown key '%1'; add takes %2").arg(it.key(), keys.join(QStringLiteral(", "))));
        }
        QString why;
        std::optional<TimerEntry> entry = TimerFromObject(timer, &why);
        if (!entry)
            return fail(why);
        const std::optional<int> id = service_.AddTimer(*entry, why);
        if (!id)
            return fail(why);
        answer.insert(QStringLiteral("added"), *id);
    } else if (action.isString()
               && (action.toString() == u"remove" || action.toString() == u"on" || action.toString() == u"off")) {
        const QJsonValue id = request.object.value(QStringLiteral("id"));
        // toInt gives 0 for a number that is not whole, so the comparison finds fractions: 3 gives
        // 3 and passes, 2.5 gives 0 and is refused. The string "3" fails isDouble.
        if (!id.isDouble() || id.toDouble() != double(id.toInt()))
            return fail(QStringLiteral("%1 takes \"id\", a timer's number").arg(action.toString()));
        QString why;
        if (!service_.ChangeTimer(id.toInt(), action.toString(), why))
            return fail(why);
    } else if (!action.isUndefined()) {
        return fail(QStringLiteral("action must be add, remove, on or off, not %1").arg(ShownValue(action)));
    }
    // Read after the change, so each action that succeeds answers with the new list; add has
    // "added" beside it.
    answer.insert(QStringLiteral("timers"), service_.TimersObject());
    answered(Done(Compact(answer)));
}

// {"request": "frost"}: its state; with "on", "below", "rise" set first.
void ServiceRequests::RunFrost(const Request& request, const Asker&, const Answered& answered)
{
    QString why;
    // Called even when the request has no settings, with the whole object, "request" included;
    // SetFrost decides what there is to set.
    if (!service_.SetFrost(request.object, why))
        return answered(Failed(QStringLiteral("frost: ") + why, ExitUsage, why));
    answered(Done(Compact(QJsonObject{{QStringLiteral("frost"), service_.Automatic()->FrostObject()}})));
}

// {"request": "interlock"}: its state; with "active": true|false set first.
void ServiceRequests::RunInterlock(const Request& request, const Asker& asker, const Answered& answered)
{
    const QJsonValue active = request.object.value(QStringLiteral("active"));
    // Without the key nothing is set and the state is just read. A null counts as given and is
    // refused like any other value that is no boolean.
    if (!active.isUndefined()) {
        if (!active.isBool()) {
            const QString why = QStringLiteral("active must be true or false, not %1").arg(ShownValue(active));
            return answered(Failed(QStringLiteral("interlock: ") + why, ExitUsage, why));
        }
        QString why;
        if (!service_.SetInterlock(active.toBool(), asker.origin, why))
            return answered(Failed(QStringLiteral("interlock: ") + why, ExitUsage, why));
    }
    answered(Done(Compact(QJsonObject{{QStringLiteral("interlock"), service_.InterlockObject()}})));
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
    // Without automation the pointer is null, which leaves the automation's objects out of the
    // state.
    return ServiceStateJson(service_.State(), service_.Automatic());
}

QByteArray ServiceRequests::StateLine(bool event) const
{
    return (event ? QByteArrayLiteral("{\"event\": \"state\", \"state\": ") : QByteArrayLiteral("{\"state\": "))
        + StateObject() + '}';
}

QString ServiceRequests::ProblemTime() const
{
    // 0 stands for no problem recorded yet; the present time is used then. The result is UTC with
    // milliseconds: 1000 gives 1970-01-01T00:00:01.000Z.
    const qint64 at = service_.LastProblemAt() ? service_.LastProblemAt() : QDateTime::currentMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(at, Qt::UTC).toString(Qt::ISODateWithMs);
}

// The time is that of the service's last problem, whatever text is passed, so text should be that
// problem's.
QByteArray ServiceRequests::ProblemLine(const QString& text) const
{
    return JsonObject().Add("event", "problem").Add("text", text).Add("time", ProblemTime()).Text().toUtf8();
}

QByteArray ServiceRequests::ProblemObject(const QString& text) const
{
    return JsonObject().Add("text", text).Add("time", ProblemTime()).Text().toUtf8();
}
