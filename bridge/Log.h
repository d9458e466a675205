// kalvenord's log: one line each on standard error, which systemd puts
// in the journal. Safe from any thread.
#pragma once

#include <QString>

// "kalvenord: " and the message.
void LogLine(const QString& message);
// Only with --verbose.
void LogVerbose(const QString& message);
void SetVerboseLog(bool on);
