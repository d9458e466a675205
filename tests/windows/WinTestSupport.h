// What the Windows test programs share: the COM ports tests/windows/run has
// mapped to heater-sims, and those simulators' frame logs.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "link/PortUnit.h"

// The value of an environment variable the driver sets; the test fails
// without it.
inline std::string Given(const char* name)
{
    const QByteArray value = qgetenv(name);
    if (value.isEmpty())
        qFatal("%s is not set: run the Windows tests through tests/windows/run", name);
    return value.toStdString();
}

// A Unix path as wine shows it to Windows programs (drive Z: is /).
inline QString FromUnix(const std::string& path)
{
    return QStringLiteral("Z:") + QString::fromStdString(path);
}

// A simulator's frame log: one line per frame, "<ms> rx|tx <hex> <name>".
class FrameLog {
public:
    explicit FrameLog(const char* variable) : path_(FromUnix(Given(variable))) {}

    // Forget what is there now: Since() starts here.
    void Mark() { start_ = Size(); }

    // The names of the frames the simulator received since the mark.
    QStringList ReceivedSince() const
    {
        QStringList names;
        for (const QStringList& words : RxLinesSince())
            names << words.mid(8).join(QLatin1Char(' '));
        return names;
    }

    // The frames the simulator received since the mark, as logged: the
    // bytes in lower-case hex, then the name.
    QStringList ReceivedFramesSince() const
    {
        QStringList frames;
        for (const QStringList& words : RxLinesSince())
            frames << words.mid(2).join(QLatin1Char(' '));
        return frames;
    }

private:
    QList<QStringList> RxLinesSince() const
    {
        QFile file(path_);
        QList<QStringList> lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        file.seek(start_);
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QStringList words = QString::fromUtf8(line).simplified().split(QLatin1Char(' '));
            if (words.size() >= 9 && words[1] == QLatin1String("rx"))
                lines << words;
        }
        return lines;
    }
    qint64 Size() const { return QFile(path_).size(); }
    QString path_;
    qint64 start_ = 0;
};

// Waits up to ms for the reply slot to fill.
inline bool WaitForReply(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (ReplyReady.load(std::memory_order_acquire))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ReplyReady.load(std::memory_order_acquire);
}
