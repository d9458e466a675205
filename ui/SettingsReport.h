// The settings report on the LOG FILE tab and saving it to a file.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Seam for the tests: when set, stands in for the save dialog. It gets the
// name the dialog would start with and returns the chosen name, or an empty
// text when the operator cancels.
extern std::function<QString(const QString& startName)> SaveDialogHook;

// The name a report is saved under: the chosen name with its extension
// forced to ".txt" (a dot in a folder name is not an extension).
QString ForceTxtExtension(const QString& name);

// Writes the lines, each followed by CR LF, one byte per character, no
// byte-order mark. The old file stays whole if anything fails; failures
// raise EToolkitError naming the full path and the system's reason.
void SaveReport(const QString& fileName, const QStringList& lines);
