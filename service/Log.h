// kalvenord's log: one line each on standard error, which systemd puts
// in the journal. Safe from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// "kalvenord: " and the message.
void LogLine(const QString& message);
// Only with --verbose.
void LogVerbose(const QString& message);
void SetVerboseLog(bool on);

// The longest topic a log line shows, in characters; a longer one is cut
// and ends in "…".
constexpr qsizetype LoggedTopicLength = 128;

// Text that came from outside (a topic, a payload), as a log line may show
// it: one line that no one can forge. Control characters, the Unicode line
// and paragraph separators and the backslash are escaped (\n, \r, \t, \\,
// \xHH, \uHHHH); a text longer than at most characters is cut there and
// ends in "…".
QString LogSafe(QStringView text, qsizetype at_most = LoggedTopicLength);
// The same for bytes, read as UTF-8 (what is not UTF-8 shows as U+FFFD).
QString LogSafe(const QByteArray& bytes, qsizetype at_most = LoggedTopicLength);
