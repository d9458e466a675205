/*
 * Builds the settings report from the positions in the view and itself sends the heater nothing.
 */
#include "heater/Report.h"

#include "heater/PanelView.h"
#include "heater/Readings.h"

QStringList SettingsReportLines()
{
    QStringList lines{QString::fromLatin1(ReportTitle.data(), static_cast<qsizetype>(ReportTitle.size()))};
    // No separator goes between caption and number, so a caption must bring its own.
    for (const auto& s : SettingTable)
        lines << QString::fromLatin1(s.caption.data(), static_cast<qsizetype>(s.caption.size()))
                     + QString::number(View().SettingPosition(s));
    return lines;
}

void FillSettingsLog()
{
    ShowSettingLabels();
    View().ShowReport(SettingsReportLines());
}
