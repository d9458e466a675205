/*
 * Runs kalvenorctl's commands and turns their results into text, CSV or JSON lines. A heater
 * command makes one request, on the open port or over a service's socket, and both ways meet in
 * PrintAnswer. A watch likewise has one loop, Watch, which gets its values from a function passed
 * in: ReadStatus asks the port, while WatchThroughService hands over the last state the service
 * sent. The loop runs inside the Qt event loop and shares the stopWatching flag with StopWatching,
 * which ends it from outside. The status returned by Fail is passed up as the command's exit
 * status.
 */
#include "app/CtlCommands.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/CtlOutput.h"
#include "app/ServiceLink.h"
#include "heater/HeaterCommands.h"
#include "heater/HeaterReadings.h"
#include "heater/Readings.h"
#include "link/PortDiscovery.h"

namespace {

// ---- watch ----------------------------------------------------------------

bool stopWatching = false;

// Local time with its offset from UTC: 2024-05-01T06:30:00+02:00, with
// milliseconds when the period is not whole seconds.
QString LocalTime(const QDateTime& now, bool milliseconds)
{
    const int offset = now.offsetFromUtc();
    // The sign is taken off before dividing, as a negative offset would put a minus into both the
    // hours and the minutes. An offset of -12600 seconds gives 210 minutes and so -03:30.
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return now.toString(milliseconds ? QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")
                                     : QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))
        + (offset < 0 ? u'-' : u'+') + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

// The columns match, in number and order, the fields WatchLine joins; a change to one needs the
// same change in the other.
const QString CsvHeader = QStringLiteral("time,mode,mode_text,voltage,temperature");
const QString NoAnswerText = QStringLiteral("no answer");

// What a watch line shows: the status object a status request answers
// ({"mode": 2, "mode_text": "BURNING 1", "voltage": 13.18, "temperature": 25}),
// or none when the heater did not answer. The reading on the port and the
// service's state both become one, and every line is made from it.
using WatchReading = std::optional<QJsonObject>;

// Without a reading the line keeps its shape: the CSV still has five fields, with the error text
// under mode_text and the others empty, while the JSON object has an error in place of the four
// values.
QString WatchLine(const QString& time, const WatchReading& status, bool json)
{
    // These helpers dereference status unchecked, so they may be called only where a reading is
    // present.
    const auto number = [&status](const char* key) { return status->value(QLatin1String(key)).toInt(); };
    // The voltage in hundredths, written as VoltageNumber writes it.
    const auto voltage = [&status] {
        // Rounded, not truncated: a product of doubles can land just under the whole number, and
        // 13.18 has to become 1318, not 1317.
        return FormatHundredths(static_cast<int>(std::lround(status->value(QLatin1String("voltage")).toDouble() * 100)),
                                QChar(u'.'));
    };
    const auto modeText = [&status] { return status->value(QLatin1String("mode_text")).toString(); };
    if (json) {
        JsonObject object;
        object.Add("time", time);
        if (status)
            object.Add("mode", number("mode"))
                .Add("mode_text", modeText())
                .AddNumber("voltage", voltage())
                .Add("temperature", number("temperature"));
        else
            object.Add("error", NoAnswerText);
        return object.Text();
    }
    // No field needs quoting: times, numbers and the fixed mode texts.
    if (!status)
        return QStringList{time, QString(), NoAnswerText, QString(), QString()}.join(u',');
    return QStringList{time, QString::number(number("mode")), modeText(), voltage(),
                       QString::number(number("temperature"))}
        .join(u',');
}

// The status on the open port, as the status request reads it.
WatchReading ReadStatus()
{
    HeaterRequest request;
    request.kind = HeaterRequest::Kind::Status;
    const HeaterAnswer answer = RunHeaterRequest(request);
    // The error text and status are dropped here, so a failed reading costs the watch one "no
    // answer" line and does not end it.
    if (answer.exit != ExitDone)
        return std::nullopt;
    return QJsonDocument::fromJson(answer.json).object();
}

// The status in the service's state object: the heater connected and its
// readings there; else none, as a reading it left unanswered.
WatchReading StatusOfState(const QJsonObject& state)
{
    QJsonObject status;
    // A state with one of the four values missing or null counts as no reading at all; WatchLine
    // would otherwise print the missing number as 0.
    for (const char* key : {"mode", "mode_text", "voltage", "temperature"}) {
        const QJsonValue value = state.value(QLatin1String(key));
        if (value.isNull() || value.isUndefined())
            return std::nullopt;
        status.insert(QLatin1String(key), value);
    }
    // Complete values are not enough: with connected false, or absent, they are not shown as a
    // current reading.
    if (!state.value(QLatin1String("connected")).toBool())
        return std::nullopt;
    return status;
}

// Prints a line a period from now on, from read(); until --count lines,
// StopWatching, or output that is lost. The service going away meanwhile
// (*gone set, then StopWatching) ends it with status 3.
int Watch(const CtlRequest& request, const std::function<WatchReading()>& read, const QString* gone = nullptr)
{
    stopWatching = false;
    // Output that is lost ends the watch at its first line.
    if (!request.json && !PrintLine(CsvHeader))
        return ExitDone;
    // A period of 1500 ms leaves a remainder of 500 and gets milliseconds in its times; 2000 ms
    // leaves none and does not.
    const bool milliseconds = request.intervalMs % 1000 != 0;
    int lines = 0;
    bool reading = false;

    // A tick that comes while a reading is still under way (the heater
    // taking its three attempts) is skipped; the next one reads again.
    auto readOnce = [&] {
        if (reading || stopWatching)
            return;
        reading = true;
        // Taken before read(), so a line carries the time its reading began, not the time a slow
        // answer arrived.
        const QString time = LocalTime(QDateTime::currentDateTime(), milliseconds);
        const WatchReading status = read();
        reading = false;
        // A stop that came during read() does not hold back this line; the flag is looked at again
        // after it.
        PrintLine(WatchLine(time, status, request.json));
        ++lines;
        // Unanswered readings count as lines too. With a count of 3 the third line ends the watch;
        // with 0 the count never does.
        if (OutputBroken() || (request.count > 0 && lines >= request.count))
            stopWatching = true;
        // Covers a stop asked for during read() as well as the two conditions above.
        if (stopWatching)
            QCoreApplication::exit(0);
    };

    QTimer period;
    // Qt's default coarse timer may be off by up to 5 percent of the interval, which is 50 ms at a
    // period of one second.
    period.setTimerType(Qt::PreciseTimer);
    period.setInterval(request.intervalMs);
    QObject::connect(&period, &QTimer::timeout, readOnce);
    period.start();
    // Gives the first line at once instead of after a whole period. It is queued, not called
    // directly, because QCoreApplication::exit has no effect before exec() runs: with a count of 1
    // a direct call would print its line and the loop would then go on.
    QTimer::singleShot(0, &period, readOnce);
    QCoreApplication::exec();
    period.stop();
    // The loop's own result is 0 however it ended, so the text in gone is what tells a lost
    // service from a normal stop.
    if (gone && !gone->isEmpty())
        return Fail(*gone, ExitPortUnusable);
    return ExitDone;
}

// An answer printed as kalvenorctl prints it: the JSON line as it is, or
// its text; a failure through Fail.
int PrintAnswer(const CtlRequest& request, const HeaterAnswer& answer)
{
    // A failed answer carries its text in error, not in json, so it has to be turned away before
    // either form of output below.
    if (answer.exit != ExitDone)
        return Fail(answer.error, answer.exit);
    if (request.json) {
        PrintLine(QString::fromUtf8(answer.json));
        return ExitDone;
    }
    // The text is made from the JSON object, whichever path it came by.
    for (const QString& line : AnswerText(request.heater.kind, QJsonDocument::fromJson(answer.json).object()))
        PrintLine(line);
    return ExitDone;
}

// A request's answer on the service's socket is one line: the answer's
// object, or {"error": message, "exit": status}.
std::optional<HeaterAnswer> AnswerOfLine(const QByteArray& line)
{
    // Malformed text parses to a null document, so it is turned away here together with valid JSON
    // that is not an object. The callers report that differently from an error the service itself
    // names.
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    HeaterAnswer answer;
    // The bytes are kept as received, so JSON output passes on fields this program does not know.
    answer.json = line;
    if (object.contains(QLatin1String("error"))) {
        // An error without a numeric exit falls back to ExitNoAnswer: {"error": "x"} and {"error":
        // "x", "exit": "3"} both end there.
        answer.exit = object.value(QLatin1String("exit")).toInt(ExitNoAnswer);
        answer.error = object.value(QLatin1String("error")).toString();
        // An error must never look like success, since the callers tell the two apart by the exit
        // status alone.
        if (answer.exit == ExitDone)
            answer.exit = ExitNoAnswer;
    }
    return answer;
}

// How long a request may wait for its answer: behind the requests queued
// before it, each a few transactions.
constexpr int ServiceRequestMs = 120000;
// Limits the wait for the watch to be accepted, and then the wait for each line until the first
// state. It is a limit per line, not for the whole start.
constexpr int ServiceWatchStartMs = 5000;

// Subscribes once and then samples. Incoming events only replace latest, and Watch prints that
// copy once a period, so two changes within one period show just the second, and a state that does
// not change is printed again each time.
int WatchThroughService(const CtlRequest& request, ServiceLink& link)
{
    QString why;
    const std::optional<QByteArray> watching = link.Ask(QByteArrayLiteral("{\"request\":\"watch\"}"), ServiceWatchStartMs, why);
    if (!watching)
        return Fail(why, ExitPortUnusable);
    // Whatever lacks a true watching field is a refusal, an error object included, and the line
    // itself goes into the message.
    if (!QJsonDocument::fromJson(*watching).object().value(QLatin1String("watching")).toBool())
        return Fail(QStringLiteral("kalvenord at %1 did not take the watch: %2")
                        .arg(link.Info().socket, QString::fromUtf8(*watching)),
                    ExitPortUnusable);
    // The state comes at once, then at every change.
    WatchReading latest;
    bool stated = false;
    const auto take = [&](const QByteArray& line) {
        // A line that does not parse becomes an empty object, has no event name and is skipped
        // like any other event.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QLatin1String("event")).toString() != QLatin1String("state"))
            return;
        latest = StatusOfState(object.value(QLatin1String("state")).toObject());
        // Set even when the state holds no usable reading: a disconnected heater ends the wait
        // below and shows up as "no answer" lines.
        stated = true;
    };
    // Watch prints its first line as soon as its loop runs. Without this wait that line would say
    // "no answer" merely because no state had come in yet.
    while (!stated) {
        const std::optional<QByteArray> line = link.ReadLine(ServiceWatchStartMs, why);
        if (!line)
            return Fail(why, ExitPortUnusable);
        take(*line);
    }
    QString gone;
    // From here on lines arrive through the event loop that Watch runs. Both handlers refer to
    // this function's locals, which last until Watch returns.
    link.Listen(take, [&gone](const QString& why) {
        gone = why;
        StopWatching();
    });
    return Watch(request, [&latest] { return latest; }, &gone);
}

QString Number(const QJsonValue& value)
{
    // Ten significant digits without trailing zeros: 21.0 prints as 21, and a sum such as
    // 0.30000000000000004 as 0.3. Null, missing and non-numeric values all become "unknown".
    return value.isDouble() ? QString::number(value.toDouble(), 'g', 10) : QStringLiteral("unknown");
}

QStringList ThermostatText(const QJsonObject& t)
{
    return {QStringLiteral("thermostat: %1, target %2 \u00b0C").arg(t.value(QLatin1String("mode")).toString(),
                                                                   Number(t.value(QLatin1String("target")))),
            QStringLiteral("condition: %1 (%2)").arg(t.value(QLatin1String("condition")).toString(),
                                                     t.value(QLatin1String("reason")).toString()),
            QStringLiteral("temperature: %1").arg(t.value(QLatin1String("temperature")).isDouble()
                                                      ? Number(t.value(QLatin1String("temperature"))) + QStringLiteral(" \u00b0C")
                                                      : QStringLiteral("unknown")),
            QStringLiteral("failed starts: %1%2").arg(t.value(QLatin1String("failed_starts")).toInt())
                .arg(t.value(QLatin1String("locked_out")).toBool() ? QStringLiteral(" (locked out)") : QString())};
}

// port: /dev/ttyUSB0
// last minute: 58 answered, 2 unanswered, 0 damaged, 1 retry
// last error: TEXT (at TIME) | last error: none
QStringList DiagnosticsText(const QJsonObject& d)
{
    const int retries = d.value(QLatin1String("retries")).toInt();
    const QJsonValue error = d.value(QLatin1String("last_error"));
    // The error text and its time go into one arg call. Chained calls would search the text
    // already inserted, and a %2 inside an error message would be taken for the next placeholder.
    return {QStringLiteral("port: %1").arg(d.value(QLatin1String("port")).toString()),
            QStringLiteral("last minute: %1 answered, %2 unanswered, %3 damaged, %4 %5")
                .arg(d.value(QLatin1String("answered")).toInt())
                .arg(d.value(QLatin1String("unanswered")).toInt())
                .arg(d.value(QLatin1String("damaged")).toInt())
                .arg(retries)
                .arg(retries == 1 ? QStringLiteral("retry") : QStringLiteral("retries")),
            error.isString() ? QStringLiteral("last error: %1 (at %2)")
                                   .arg(error.toString(), d.value(QLatin1String("last_error_at")).toString())
                             : QStringLiteral("last error: none")};
}

QStringList AccountingText(const QJsonObject& a)
{
    // Hours and litres that are missing read "unknown" through Number, while missing counts of
    // starts read 0 through toInt.
    const QJsonObject hours = a.value(QLatin1String("hours")).toObject();
    QStringList lines{QStringLiteral("run: %1 h (kindling %2 h, burning 1 %3 h, burning 2 %4 h); blowing %5 h")
                          .arg(Number(a.value(QLatin1String("run_hours"))), Number(hours.value(QLatin1String("kindling"))),
                               Number(hours.value(QLatin1String("burning1"))), Number(hours.value(QLatin1String("burning2"))),
                               Number(hours.value(QLatin1String("blowing")))),
                      QStringLiteral("starts: %1, failed starts: %2")
                          .arg(a.value(QLatin1String("starts")).toInt())
                          .arg(a.value(QLatin1String("failed_starts")).toInt()),
                      QStringLiteral("fuel: %1 l in all, %2 l since refuelled")
                          .arg(Number(a.value(QLatin1String("litres"))), Number(a.value(QLatin1String("litres_since_refuel"))))};
    // This line is left out when there is no number to show, unlike the values above, which keep
    // their place.
    if (a.value(QLatin1String("fuel_left")).isDouble())
        lines << QStringLiteral("fuel left: %1 l").arg(Number(a.value(QLatin1String("fuel_left"))));
    return lines;
}

// "06:48", or "Tue 06:48" when it is not today, from an ISO time with
// its offset (the service's local time).
QString ShortTime(const QJsonValue& iso)
{
    const QDateTime at = QDateTime::fromString(iso.toString(), Qt::ISODate);
    // Covers a null or missing time as well, since toString gives an empty string for both.
    if (!at.isValid())
        return QString();
    const QDateTime local = at.toOffsetFromUtc(at.offsetFromUtc());
    // Today is worked out in the offset the time carries, not in this machine's zone. At 22:30 UTC
    // on 1 May it is already 2 May at +02:00, so 2024-05-02T06:48:00+02:00 prints as 06:48.
    const QDate today = QDateTime::currentDateTimeUtc().toOffsetFromUtc(at.offsetFromUtc()).date();
    // Any other day, past or future, is written with its date: Tue 2024-05-07 06:48.
    return local.date() == today ? local.toString(QStringLiteral("HH:mm"))
                                 : local.toString(QStringLiteral("ddd yyyy-MM-dd HH:mm"));
}

QStringList TimerText(const QJsonObject& answer)
{
    QStringList lines;
    // The answer's timers field is an object; the list sits inside it under the same name, beside
    // active, clock and last_start.
    const QJsonObject all = answer.value(QLatin1String("timers")).toObject();
    const QJsonArray list = all.value(QLatin1String("timers")).toArray();
    // An empty list does not end the text: the lines on the clock and the last automatic start
    // still follow.
    if (list.isEmpty())
        lines << QStringLiteral("no timers");
    for (const QJsonValue& value : list) {
        const QJsonObject t = value.toObject();
        // The presence of a date, not its value, separates a timer for one day from one that
        // repeats on its days. The ready_by field chooses between the two forms of time in the
        // same way.
        const QString when = t.contains(QLatin1String("date")) ? QStringLiteral("on ") + t.value(QLatin1String("date")).toString()
                                                                : t.value(QLatin1String("days")).toString();
        const bool ready = t.contains(QLatin1String("ready_by"));
        const QString what = ready ? QStringLiteral("ready by %1 (keep %2)")
                                         .arg(t.value(QLatin1String("ready_by")).toString(), t.value(QLatin1String("keep")).toString())
                                   : QStringLiteral("at %1 for %2")
                                         .arg(t.value(QLatin1String("at")).toString(), t.value(QLatin1String("for")).toString());
        lines << QStringLiteral("timer %1: %2, %3, %4, target %5 \u00b0C")
                     .arg(t.value(QLatin1String("id")).toInt())
                     .arg(t.value(QLatin1String("on")).toBool() ? QStringLiteral("on") : QStringLiteral("off"), when, what,
                          Number(t.value(QLatin1String("target"))));
        const QJsonValue next = t.value(QLatin1String("next_start"));
        // An open run is looked for first, so it shows its end whether or not a next start is
        // known. A missing active reads as -1 and a missing id as 0, so two absent fields do not
        // match each other.
        if (all.value(QLatin1String("active")).toInt(-1) == t.value(QLatin1String("id")).toInt())
            lines << QStringLiteral("  its run is open until %1").arg(ShortTime(t.value(QLatin1String("next_end"))));
        else if (!next.isString())
            lines << QStringLiteral("  no next start");
        else if (ready)
            lines << QStringLiteral("  starts %1: %2").arg(ShortTime(next), t.value(QLatin1String("lead")).toString());
        else
            lines << QStringLiteral("  starts %1").arg(ShortTime(next));
    }
    const QString clock = all.value(QLatin1String("clock")).toString();
    if (clock != QLatin1String("ok"))
        lines << QStringLiteral("timers: ") + clock;
    // The time is cut to 19 characters, which drops the offset: 2024-05-01T06:30:00+02:00 becomes
    // 2024-05-01T06:30:00.
    const QJsonObject last = all.value(QLatin1String("last_start")).toObject();
    if (last.value(QLatin1String("result")).toString() == QLatin1String("none"))
        lines << QStringLiteral("last automatic start: none yet");
    else
        lines << QStringLiteral("last automatic start: %1 by %2 at %3: %4")
                     .arg(last.value(QLatin1String("result")).toString(), last.value(QLatin1String("origin")).toString(),
                          last.value(QLatin1String("time")).toString().left(19), last.value(QLatin1String("reason")).toString());
    return lines;
}

// thermostat, refuelled, accounting, timer, frost, interlock, diagnostics:
// the service's own requests.
int ServiceOnlyCommand(const CtlRequest& request, ServiceLink& link)
{
    QString why;
    const std::optional<QByteArray> line = link.Ask(QByteArray::fromStdString(request.serviceRequest), ServiceRequestMs, why);
    // Three kinds of failure are kept apart from here: no line at all and a line that is no answer
    // both end with ExitPortUnusable, while an error the service reports keeps the service's own
    // status.
    if (!line)
        return Fail(why, ExitPortUnusable);
    const std::optional<HeaterAnswer> answer = AnswerOfLine(*line);
    if (!answer)
        return Fail(QStringLiteral("kalvenord at %1 answered what is no answer: %2")
                        .arg(link.Info().socket, QString::fromUtf8(line->left(200))),
                    ExitPortUnusable);
    if (answer->exit != ExitDone)
        return Fail(answer->error, answer->exit);
    // Comes before the text for each command, so with JSON even the timer changes that print no
    // text give their answer.
    if (request.json) {
        PrintLine(QString::fromUtf8(answer->json));
        return ExitDone;
    }
    const QJsonObject object = QJsonDocument::fromJson(answer->json).object();
    // The listing is recognised by comparing the request's exact text. If the argument parser
    // wrote that object with other spacing or an extra field, the list would no longer be printed.
    if (request.command == CtlCommand::Timer) {
        // add prints the new timer's id, remove, on and off nothing.
        if (object.contains(QLatin1String("added")))
            PrintLine(QString::number(object.value(QLatin1String("added")).toInt()));
        else if (request.serviceRequest == R"({"request":"timer"})")
            for (const QString& text : TimerText(object))
                PrintLine(text);
        return ExitDone;
    }
    if (request.command == CtlCommand::Frost) {
        const QJsonObject f = object.value(QLatin1String("frost")).toObject();
        PrintLine(QStringLiteral("frost: %1, below %2 \u00b0C, rise %3 \u00b0C")
                      .arg(f.value(QLatin1String("on")).toBool() ? QStringLiteral("on") : QStringLiteral("off"),
                           Number(f.value(QLatin1String("below"))), Number(f.value(QLatin1String("rise")))));
        PrintLine(QStringLiteral("condition: %1 (%2)")
                      .arg(f.value(QLatin1String("condition")).toString(), f.value(QLatin1String("reason")).toString()));
        return ExitDone;
    }
    if (request.command == CtlCommand::Interlock) {
        const QJsonObject i = object.value(QLatin1String("interlock")).toObject();
        const QString source = i.value(QLatin1String("source")).toString();
        PrintLine(QStringLiteral("interlock: %1%2")
                      .arg(i.value(QLatin1String("active")).toBool() ? QStringLiteral("on") : QStringLiteral("off"),
                           source.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(source)));
        // An empty or missing topic or reason gives no line, so the text is between one and three
        // lines long.
        if (!i.value(QLatin1String("topic")).toString().isEmpty())
            PrintLine(QStringLiteral("topic: %1").arg(i.value(QLatin1String("topic")).toString()));
        if (!i.value(QLatin1String("reason")).toString().isEmpty())
            PrintLine(QStringLiteral("automatic starts: %1").arg(i.value(QLatin1String("reason")).toString()));
        return ExitDone;
    }
    // The text is chosen by what the answer contains, not by the command. An answer with neither
    // of the first two fields goes to AccountingText, which is how refuelled and accounting share
    // one output.
    const QStringList lines = object.contains(QLatin1String("thermostat"))
        ? ThermostatText(object.value(QLatin1String("thermostat")).toObject())
        : object.contains(QLatin1String("diagnostics"))
        ? DiagnosticsText(object.value(QLatin1String("diagnostics")).toObject())
        : AccountingText(object.value(QLatin1String("accounting")).toObject());
    for (const QString& text : lines)
        PrintLine(text);
    return ExitDone;
}

} // namespace

bool SamePort(const QString& a, const QString& b)
{
    const auto canonical = [](const QString& path) {
        // canonicalFilePath gives an empty string for a path that does not exist. The fallback
        // then compares spelling only: /dev//ttyUSB0 and /dev/ttyUSB0 still match, but a link is
        // not followed.
        const QString resolved = QFileInfo(path).canonicalFilePath();
        return resolved.isEmpty() ? QDir::cleanPath(path) : resolved;
    };
    // Two empty names would compare equal, so they are ruled out first; a service that reports no
    // port matches none.
    return !a.isEmpty() && !b.isEmpty() && canonical(a) == canonical(b);
}

int RunServiceCommand(const CtlRequest& request, ServiceLink& link)
{
    if (request.command == CtlCommand::Watch)
        return WatchThroughService(request, link);
    if (ServiceOnly(request.command))
        return ServiceOnlyCommand(request, link);
    QString why;
    // From the answer on, this is the same path as on the port: PrintAnswer gets a HeaterAnswer
    // either way.
    const std::optional<QByteArray> line = link.Ask(RequestJson(request.heater), ServiceRequestMs, why);
    if (!line)
        return Fail(why, ExitPortUnusable);
    const std::optional<HeaterAnswer> answer = AnswerOfLine(*line);
    if (!answer)
        return Fail(QStringLiteral("kalvenord at %1 answered what is no answer: %2")
                        .arg(link.Info().socket, QString::fromUtf8(line->left(200))),
                    ExitPortUnusable);
    return PrintAnswer(request, *answer);
}

void StopWatching()
{
    // Both steps are needed. The flag keeps a later tick from starting another reading, and exit
    // ends a loop that is idle between ticks; with a period of a minute the flag alone would not
    // end it, as a tick that finds it set just returns.
    stopWatching = true;
    QCoreApplication::exit(0);
}

int RunPortsCommand(const CtlRequest& request, const std::vector<ServiceInfo>& services)
{
    const std::vector<PortCandidate> candidates = DiscoverPorts(PortFolders);
    // The port a service serves: usable, through the service.
    const auto servedBy = [&services](const PortCandidate& c) {
        // The first service that matches names the port, and an empty string stands for none.
        for (const ServiceInfo& service : services)
            if (SamePort(Utf8(c.path), service.port))
                return service.name;
        return QString();
    };
    if (request.json) {
        QStringList objects;
        for (const auto& c : candidates) {
            const QString served = servedBy(c);
            JsonObject object;
            // A service outranks the port's own refusal: the port becomes usable and its reason is
            // emptied, so the two fields do not contradict each other.
            object.Add("path", Utf8(c.path))
                .Add("description", Utf8(c.description))
                .Add("usable", c.Usable() || !served.isEmpty())
                .Add("reason", served.isEmpty() ? Utf8(c.refusal) : QString());
            if (!served.isEmpty())
                object.Add("served_by", served);
            objects << object.Text();
        }
        // Without ports this is still a valid array, [], and nothing goes to standard error.
        PrintLine(QStringLiteral("[") + objects.join(QStringLiteral(", ")) + u']');
        return ExitDone;
    }
    // Having no ports is not a failure: the note goes to standard error, standard output stays
    // empty and the status is ExitDone.
    if (candidates.empty())
        PrintError(QStringLiteral("no serial ports found"));
    for (const auto& c : candidates) {
        const QString served = servedBy(c);
        QString line = Utf8(c.path);
        if (!c.description.empty())
            line += QStringLiteral(": ") + Utf8(c.description);
        if (!served.isEmpty())
            line += QStringLiteral(" (served by ") + served + u')';
        else if (!c.Usable())
            line += QStringLiteral(" (cannot be used: ") + Utf8(c.refusal) + u')';
        PrintLine(line);
    }
    return ExitDone;
}

int RunHeaterCommand(const CtlRequest& request)
{
    // A watch asks the port anew each period through ReadStatus; any other command makes its one
    // request and prints the answer.
    if (request.command == CtlCommand::Watch)
        return Watch(request, ReadStatus);
    return PrintAnswer(request, RunHeaterRequest(request.heater));
}
