// kalvenord's log: one line each on standard error, which systemd puts
// in the journal. When standard error is the journal ($JOURNAL_STREAM
// names it), each line begins with its priority as sd-daemon(3) writes it:
// <3> an error, <4> a warning, <6> information. Elsewhere plain lines.
// Safe from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// The priorities of syslog(3) that the log uses.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// "kalvenord: " and the message, after the priority's prefix in the journal.
void Log(LogPriority priority, const QString& message);
// What the service does: information.
void LogLine(const QString& message);
// Something the service goes on without, or does not do: a warning.
void LogWarning(const QString& message);
// What ends the service, or what it cannot do at all: an error.
void LogError(const QString& message);
// Information, only with --verbose.
void LogVerbose(const QString& message);
void SetVerboseLog(bool on);

// A complaint that may come in a flood (a junk command, a refused request):
// the first of its kind is logged, the others of the next minute only
// counted; the count is logged as that minute ends, with the last of them
// ("... (and 19999 more like it in the last minute)"). kind: what makes two
// complaints alike (the front end, the client, what was wrong). True when
// this one was logged, false when it was only counted.
bool LogRepeated(LogPriority priority, const QString& kind, const QString& message);
// Logs the counts of the minutes that have ended (all with force, at the
// end); the service calls it once a second.
void LogRepeatedCounts(bool force = false);
// How long a kind's complaints are counted after its first one.
constexpr qint64 RepeatedLogWindowMs = 60 * 1000;

// Whether standard error is the journal: $JOURNAL_STREAM is its device
// and inode ("DEV:INODE"), as systemd sets it, and not only inherited.
bool LogToJournal();

// The longest topic a log line shows, in characters; a longer one is cut
// and ends in "…".
constexpr qsizetype LoggedTopicLength = 128;

// Text that came from outside (a topic, a payload), as a log line may show
// it: one line that no one can forge. Control characters, the Unicode line
// and paragraph separators, the bidirectional controls (U+202A to U+202E,
// U+2066 to U+2069, which could reorder what a terminal shows) and the
// backslash are escaped (\n, \r, \t, \\, \xHH, \uHHHH); a text longer than at most characters is cut there and
// ends in "…".
QString LogSafe(QStringView text, qsizetype at_most = LoggedTopicLength);
// The same for bytes, read as UTF-8 (what is not UTF-8 shows as U+FFFD).
QString LogSafe(const QByteArray& bytes, qsizetype at_most = LoggedTopicLength);
