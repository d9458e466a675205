// What the service benchmarks read of a process they started (Linux):
// its CPU time and a memory figure, from /proc; and a wait for a condition.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstring>
#include <functional>
#include <sys/types.h>
#include <thread>

// CPU time of a process, all its threads, in seconds: the scheduler's
// nanoseconds (/proc/<pid>/task/*/schedstat), finer than clock ticks.
inline double CpuSeconds(pid_t pid)
{
    double total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            total += stat.readAll().split(' ').first().toDouble() / 1e9;
    }
    return total;
}

// A line of /proc/<pid>/status in kB ("VmRSS").
inline long StatusKb(pid_t pid, const char* key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(key) + ':'))
            return line.mid(static_cast<qsizetype>(std::strlen(key)) + 1).trimmed().split(' ').first().toLong();
    return 0;
}

// Until done, looking every step; false when timeoutMs passed first.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs,
                    std::chrono::milliseconds step = std::chrono::milliseconds(100))
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}
