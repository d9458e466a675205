// What kalvenorctl writes: lines on standard output in UTF-8, and JSON
// objects (heater/JsonObject.h) on one line with their keys in the order
// given. Numbers never follow the user's locale.
#pragma once

#include <QString>

#include "heater/JsonObject.h"

// Writes the line and a newline to standard output and flushes it. False
// once standard output cannot be written (a closed pipe, a full disk); from
// then on OutputBroken() is true.
bool PrintLine(const QString& line);
bool OutputBroken();

// A line on standard error: "kalvenorctl: " and the message.
void PrintError(const QString& message);

// With --json a failure is also told on standard output, as one object
// {"error": message, "exit": status}, for whoever reads only that.
void SetJsonFailures(bool on);
// A failure: the message on standard error (and as JSON, see above);
// returns exitCode.
int Fail(const QString& message, int exitCode);

// Flushes and closes standard output. False, after one line on standard
// error, when anything written to it was lost (a full disk, an I/O error).
// A reader that went away (a closed pipe: watch | head) is not a failure.
bool FinishOutput();
