// The settings report: a title line and one line per setting with the
// position its up-down shows.
#pragma once

#include <QStringList>

// The report's lines from the positions shown now.
QStringList SettingsReportLines();

// Refreshes the setting labels and shows the report afresh.
void FillSettingsLog();
