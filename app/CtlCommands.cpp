#include "app/CtlCommands.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <optional>

#include "app/CtlFailure.h"
#include "app/CtlOutput.h"
#include "control/HeaterReadings.h"
#include "control/PanelView.h"
#include "control/Readings.h"
#include "control/Transaction.h"
#include "link/PortDiscovery.h"
#include "protocol/Commands.h"
#include "protocol/Settings.h"

namespace {

// The command the heater left unanswered in this run (every command but
// watch ends at the first), and what the line brought back meanwhile.
Unanswered missed;
// The kalvenorctl command running ("status").
CtlCommand running = CtlCommand::Status;

int NoAnswer()
{
    return Fail(NoAnswerText(CtlCommandName(running), missed.code, CommandAttempts, missed.line), ExitNoAnswer);
}

// ---- status ---------------------------------------------------------------

void PrintStatus(const HeaterStatus& status, bool json)
{
    if (json) {
        PrintLine(JsonObject()
                      .Add("mode", status.mode)
                      .Add("mode_text", ModeName(status.mode))
                      .AddNumber("voltage", VoltageNumber(status.voltage))
                      .Add("temperature", status.temperature)
                      .Text());
        return;
    }
    const QString name = ModeName(status.mode);
    PrintLine(QStringLiteral("mode: ") + QString::number(status.mode) + (name.isEmpty() ? QString() : u' ' + name));
    PrintLine(QStringLiteral("voltage: ") + VoltageNumber(status.voltage) + QStringLiteral(" V"));
    PrintLine(QStringLiteral("temperature: ") + QString::number(status.temperature) + QStringLiteral(" \u00b0C"));
}

// ---- settings -------------------------------------------------------------

void PrintSettings(const HeaterSettings& read, bool json)
{
    if (json) {
        JsonObject object;
        for (std::size_t i = 0; i < SettingCount; ++i)
            object.Add(SettingTable[i].name, read.values[i]);
        object.Add(CabinFanSetting.name, CabinFanName(read.cabinFanAbove50));
        PrintLine(object.Text());
        return;
    }
    for (std::size_t i = 0; i < SettingCount; ++i)
        PrintLine(Utf8(SettingTable[i].name) + QStringLiteral(": ") + QString::number(read.values[i]));
    PrintLine(Utf8(CabinFanSetting.name) + QStringLiteral(": ") + CabinFanName(read.cabinFanAbove50));
}

int ShowSettings(const CtlRequest& request)
{
    const std::optional<HeaterSettings> read = ReadHeaterSettings(&missed);
    if (!read)
        return NoAnswer();
    PrintSettings(*read, request.json);
    return ExitDone;
}

// The WRITE CONFIG button's sequence, with the up-downs filled from the
// heater first: every setting, WriteConfig, the read-back.
int WriteConfigCommand(const CtlRequest& request)
{
    if (!ReadHeaterSettings(&missed))
        return NoAnswer();
    for (const auto& s : SettingTable)
        if (!Ask(s.setCode, static_cast<std::uint8_t>(View().SettingPosition(s)), &missed))
            return NoAnswer();
    if (!Ask(WriteConfig, 0, &missed))
        return NoAnswer();
    const std::optional<HeaterSettings> read = ReadHeaterSettings(&missed);
    if (!read)
        return NoAnswer();
    PrintSettings(*read, request.json);
    return ExitDone;
}

// The RESTORE FACTORY button's sequence: RestoreFactory, the read-back.
int RestoreFactoryCommand(const CtlRequest& request)
{
    if (!Ask(RestoreFactory, 0, &missed))
        return NoAnswer();
    const std::optional<HeaterSettings> read = ReadHeaterSettings(&missed);
    if (!read)
        return NoAnswer();
    PrintSettings(*read, request.json);
    return ExitDone;
}

int SetCommand(const CtlRequest& request)
{
    const SettingInfo* setting = request.setting;
    const std::uint8_t code = setting ? setting->setCode : CabinFanSetting.setCode;
    const std::optional<std::uint8_t> answered = Ask(code, static_cast<std::uint8_t>(request.value), &missed);
    if (!answered)
        return NoAnswer();
    const std::uint8_t answer = *answered;

    const QString name = Utf8(setting ? setting->name : CabinFanSetting.name);
    QString asked, holds;
    if (setting) {
        asked = QString::number(request.value);
        holds = QString::number(answer);
    } else {
        asked = CabinFanName(request.value != 0);
        holds = CabinFanName(answer != 0);
    }
    if (request.json) {
        JsonObject object;
        object.Add("setting", name);
        if (setting)
            object.Add("asked", request.value).Add("value", static_cast<int>(answer));
        else
            object.Add("asked", asked).Add("value", holds);
        PrintLine(object.Text());
    } else if (asked == holds) {
        PrintLine(name + QStringLiteral(": ") + holds);
    } else {
        PrintLine(name + QStringLiteral(": ") + holds + QStringLiteral(" (asked ") + asked
                  + QStringLiteral(", the heater holds ") + holds + u')');
    }
    return ExitDone;
}

// start, stop, on, off: the one command.
int SingleCommand(const CtlRequest& request)
{
    std::uint8_t code = 0;
    QString text;
    JsonObject json;
    switch (request.command) {
    case CtlCommand::Start:
    case CtlCommand::Stop: {
        const bool start = request.command == CtlCommand::Start;
        code = start ? Start : Stop;
        const QString name = start ? QStringLiteral("start") : QStringLiteral("stop");
        text = name + QStringLiteral(": done");
        json.Add("command", name).Add("done", true);
        break;
    }
    default: {
        const bool on = request.command == CtlCommand::On;
        code = on ? request.actuator->onCode : request.actuator->offCode;
        const QString state = on ? QStringLiteral("on") : QStringLiteral("off");
        text = Utf8(request.actuator->name) + QStringLiteral(": ") + state;
        json.Add("actuator", Utf8(request.actuator->name)).Add("state", state);
        break;
    }
    }
    if (!Ask(code, 0, &missed))
        return NoAnswer();
    PrintLine(request.json ? json.Text() : text);
    return ExitDone;
}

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
        const std::optional<HeaterStatus> status = ReadHeaterStatus(&missed);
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
    missed = {};
    running = request.command;
    switch (request.command) {
    case CtlCommand::Status: {
        const std::optional<HeaterStatus> status = ReadHeaterStatus(&missed);
        if (!status)
            return NoAnswer();
        PrintStatus(*status, request.json);
        return ExitDone;
    }
    case CtlCommand::Settings:
        return ShowSettings(request);
    case CtlCommand::Set:
        return SetCommand(request);
    case CtlCommand::WriteConfig:
        return WriteConfigCommand(request);
    case CtlCommand::RestoreFactory:
        return RestoreFactoryCommand(request);
    case CtlCommand::Watch:
        return Watch(request);
    case CtlCommand::Start:
    case CtlCommand::Stop:
    case CtlCommand::On:
    case CtlCommand::Off:
        return SingleCommand(request);
    case CtlCommand::Ports:
        break;
    }
    return RunPortsCommand(request);
}
