#include "bridge/Log.h"

#include <QByteArray>

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> verbose{false};
} // namespace

void LogLine(const QString& message)
{
    const QByteArray line = QByteArrayLiteral("kalvenord: ") + message.toUtf8() + '\n';
    // One write a line, so that lines from two threads do not mix.
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

void LogVerbose(const QString& message)
{
    if (verbose.load(std::memory_order_relaxed))
        LogLine(message);
}

void SetVerboseLog(bool on)
{
    verbose.store(on, std::memory_order_relaxed);
}
