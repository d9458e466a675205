#include "app/CtlCommands.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <optional>

#include "app/CtlOutput.h"
#include "control/HeaterCommands.h"
#include "control/HeaterReadings.h"
#include "control/Readings.h"
#include "link/PortDiscovery.h"

namespace {

// ---- watch ----------------------------------------------------------------

bool stopWatching = false;

// Local time with its offset from UTC: 2024-05-01T06:30:00+02:00, with
// milliseconds when the period is not whole seconds.
QString LocalTime(const QDateTime& now, bool milliseconds)
{
    const int offset = now.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return now.toString(milliseconds ? QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")
                                     : QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))
        + (offset < 0 ? u'-' : u'+') + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

const QString CsvHeader = QStringLiteral("time,mode,mode_text,voltage,temperature");
const QString NoAnswerText = QStringLiteral("no answer");

QString WatchLine(const QString& time, const std::optional<HeaterStatus>& status, bool json)
{
    if (json) {
        JsonObject object;
        object.Add("time", time);
        if (status)
            object.Add("mode", status->mode)
                .Add("mode_text", ModeName(status->mode))
                .AddNumber("voltage", VoltageNumber(status->voltage))
                .Add("temperature", status->temperature);
        else
            object.Add("error", NoAnswerText);
        return object.Text();
    }
    // No field needs quoting: times, numbers and the fixed mode texts.
    if (!status)
        return QStringList{time, QString(), NoAnswerText, QString(), QString()}.join(u',');
    return QStringList{time, QString::number(status->mode), ModeName(status->mode), VoltageNumber(status->voltage),
                       QString::number(status->temperature)}
        .join(u',');
}

int Watch(const CtlRequest& request)
{
    stopWatching = false;
    // Output that is lost ends the watch at its first line.
    if (!request.json && !PrintLine(CsvHeader))
        return ExitDone;
    const bool milliseconds = request.intervalMs % 1000 != 0;
    int lines = 0;
    bool reading = false;

    // A tick that comes while a reading is still under way (the heater
    // taking its three attempts) is skipped; the next one reads again.
    auto readOnce = [&] {
        if (reading || stopWatching)
            return;
        reading = true;
        const QString time = LocalTime(QDateTime::currentDateTime(), milliseconds);
        const std::optional<HeaterStatus> status = ReadHeaterStatus(nullptr);
        reading = false;
        PrintLine(WatchLine(time, status, request.json));
        ++lines;
        if (OutputBroken() || (request.count > 0 && lines >= request.count))
            stopWatching = true;
        if (stopWatching)
            QCoreApplication::exit(0);
    };

    QTimer period;
    period.setTimerType(Qt::PreciseTimer);
    period.setInterval(request.intervalMs);
    QObject::connect(&period, &QTimer::timeout, readOnce);
    period.start();
    QTimer::singleShot(0, &period, readOnce);
    QCoreApplication::exec();
    period.stop();
    return ExitDone;
}

} // namespace

void StopWatching()
{
    stopWatching = true;
    QCoreApplication::exit(0);
}

int RunPortsCommand(const CtlRequest& request)
{
    const std::vector<PortCandidate> candidates = DiscoverPorts(PortFolders);
    if (request.json) {
        QStringList objects;
        for (const auto& c : candidates)
            objects << JsonObject()
                           .Add("path", Utf8(c.path))
                           .Add("description", Utf8(c.description))
                           .Add("usable", c.Usable())
                           .Add("reason", Utf8(c.refusal))
                           .Text();
        PrintLine(QStringLiteral("[") + objects.join(QStringLiteral(", ")) + u']');
        return ExitDone;
    }
    if (candidates.empty())
        PrintError(QStringLiteral("no serial ports found"));
    for (const auto& c : candidates) {
        QString line = Utf8(c.path);
        if (!c.description.empty())
            line += QStringLiteral(": ") + Utf8(c.description);
        if (!c.Usable())
            line += QStringLiteral(" (cannot be used: ") + Utf8(c.refusal) + u')';
        PrintLine(line);
    }
    return ExitDone;
}

int RunHeaterCommand(const CtlRequest& request)
{
    if (request.command == CtlCommand::Watch)
        return Watch(request);
    const HeaterAnswer answer = RunHeaterRequest(request.heater);
    if (answer.exit != ExitDone)
        return Fail(answer.error, answer.exit);
    if (request.json) {
        PrintLine(QString::fromUtf8(answer.json));
        return ExitDone;
    }
    // The text is made from the JSON object, as for an answer that came
    // from the service.
    for (const QString& line : AnswerText(request.heater.kind, QJsonDocument::fromJson(answer.json).object()))
        PrintLine(line);
    return ExitDone;
}
