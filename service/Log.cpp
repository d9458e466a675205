#include "service/Log.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::atomic<bool> verbose{false};

// Escaped: C0 and C1 controls, DEL, the line and paragraph separators, the
// bidirectional embeddings, overrides and isolates, and the backslash
// itself (so that "\n" in the log was never a newline sent as two
// characters).
bool NeedsEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e)
        || (c >= 0x2066 && c <= 0x2069) || c == u'\\';
}

// The minute of one kind of complaint: when it began, how many more came,
// and the last of them.
struct Spell {
    qint64 beganMs = 0;
    qint64 more = 0;
    LogPriority priority = LogPriority::Warning;
    QString last;
};
std::mutex spellsMutex;
std::map<QString, Spell> spells;

qint64 MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString CountLine(const Spell& spell)
{
    return QStringLiteral("%1 (and %2 more like it in the last minute)").arg(spell.last).arg(spell.more);
}
} // namespace

bool LogToJournal()
{
    // Read once: the stream does not change while the service runs.
    static const bool journal = [] {
        const QByteArray stream = qgetenv("JOURNAL_STREAM");
        struct stat err {};
        if (stream.isEmpty() || ::fstat(STDERR_FILENO, &err) != 0)
            return false;
        return stream == QByteArray::number(quint64(err.st_dev)) + ':' + QByteArray::number(quint64(err.st_ino));
    }();
    return journal;
}

void Log(LogPriority priority, const QString& message)
{
    QByteArray line;
    if (LogToJournal())
        line = '<' + QByteArray::number(int(priority)) + '>';
    line += QByteArrayLiteral("kalvenord: ") + message.toUtf8() + '\n';
    // One write a line, so that lines from two threads do not mix.
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

void LogLine(const QString& message)
{
    Log(LogPriority::Info, message);
}

void LogWarning(const QString& message)
{
    Log(LogPriority::Warning, message);
}

void LogError(const QString& message)
{
    Log(LogPriority::Error, message);
}

void LogVerbose(const QString& message)
{
    if (verbose.load(std::memory_order_relaxed))
        LogLine(message);
}

bool LogRepeated(LogPriority priority, const QString& kind, const QString& message)
{
    const qint64 now = MonotonicMs();
    std::optional<Spell> ended;
    {
        std::lock_guard lock(spellsMutex);
        const auto it = spells.find(kind);
        if (it != spells.end() && now - it->second.beganMs < RepeatedLogWindowMs) {
            ++it->second.more;
            it->second.last = message;
            return false;
        }
        if (it != spells.end() && it->second.more > 0)
            ended = it->second;
        spells[kind] = Spell{now, 0, priority, message};
    }
    if (ended)
        Log(ended->priority, CountLine(*ended));
    Log(priority, message);
    return true;
}

void LogRepeatedCounts(bool force)
{
    const qint64 now = MonotonicMs();
    std::vector<Spell> ended;
    {
        std::lock_guard lock(spellsMutex);
        for (auto it = spells.begin(); it != spells.end();) {
            if (!force && now - it->second.beganMs < RepeatedLogWindowMs) {
                ++it;
                continue;
            }
            if (it->second.more > 0)
                ended.push_back(it->second);
            it = spells.erase(it);
        }
    }
    for (const Spell& spell : ended)
        Log(spell.priority, CountLine(spell));
}

void SetVerboseLog(bool on)
{
    verbose.store(on, std::memory_order_relaxed);
}

QString LogSafe(QStringView text, qsizetype at_most)
{
    const bool cut = text.size() > at_most;
    if (cut)
        text = text.first(at_most);
    QString safe;
    safe.reserve(text.size() + (cut ? 1 : 0));
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (!NeedsEscape(c)) {
            safe += qc;
            continue;
        }
        switch (c) {
        case u'\n': safe += QLatin1String("\\n"); break;
        case u'\r': safe += QLatin1String("\\r"); break;
        case u'\t': safe += QLatin1String("\\t"); break;
        case u'\\': safe += QLatin1String("\\\\"); break;
        default:
            if (c < 0x100)
                safe += QStringLiteral("\\x%1").arg(unsigned(c), 2, 16, QLatin1Char('0'));
            else
                safe += QStringLiteral("\\u%1").arg(unsigned(c), 4, 16, QLatin1Char('0'));
        }
    }
    if (cut)
        safe += QChar(0x2026);
    return safe;
}

QString LogSafe(const QByteArray& bytes, qsizetype at_most)
{
    // No more is decoded than can be shown (a UTF-8 character is at most 4
    // bytes; one more shows that there was more).
    const bool longer = bytes.size() > at_most * 4;
    QString text = QString::fromUtf8(longer ? bytes.left(at_most * 4) : bytes);
    if (longer && text.size() <= at_most)
        text += QChar(0xfffd); // more followed: it is cut
    return LogSafe(QStringView(text), at_most);
}
