/*
 * Writes lines to standard output and errors to standard error, and remembers the first write that
 * failed. After it PrintLine drops further lines, OutputBroken lets a watch end, and FinishOutput
 * decides whether it counts as an error. FinishOutput closes stdout, so it has to come last.
 */
#include "app/CtlOutput.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "heater/HeaterCommands.h"

namespace {
bool broken = false;
int brokenBy = 0; // errno of the first write that failed
bool jsonFailures = false;

void NoteWriteFailure()
{
    if (!broken)
        brokenBy = errno;
    broken = true;
}
} // namespace

bool PrintLine(const QString& line)
{
    if (broken)
        return false;
    const QByteArray bytes = line.toUtf8() + '\n';
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout)
            != static_cast<std::size_t>(bytes.size())
        || std::fflush(stdout) != 0)
        NoteWriteFailure();
    return !broken;
}

void SetJsonFailures(bool on)
{
    jsonFailures = on;
}

int Fail(const QString& message, int exitCode)
{
    PrintError(message);
    // With this on, standard output gets the failure as an object too, beside the message on
    // standard error.
    if (jsonFailures)
        PrintLine(QString::fromUtf8(FailureJson(message, exitCode)));
    return exitCode;
}

bool FinishOutput()
{
    errno = 0;
    if (!broken && std::fflush(stdout) != 0)
        NoteWriteFailure();
    errno = 0;
    if (std::fclose(stdout) != 0 && !broken)
        NoteWriteFailure();
    // EPIPE means the reader has gone, as when piping into head, and counts as success.
    if (!broken || brokenBy == EPIPE)
        return true;
    PrintError(QStringLiteral("cannot write to standard output: ")
               + QString::fromLocal8Bit(std::strerror(brokenBy ? brokenBy : EIO)));
    return false;
}

bool OutputBroken()
{
    return broken;
}

void PrintError(const QString& message)
{
    const QByteArray bytes = QByteArrayLiteral("kalvenorctl: ") + message.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}
