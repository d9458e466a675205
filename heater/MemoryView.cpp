#include "heater/MemoryView.h"

#include <algorithm>

#include "heater/SettingsTransfer.h"

MemoryView::MemoryView()
{
    for (const auto& s : SettingTable)
        positions[s.slot] = s.initial;
}

void MemoryView::SetReading(Reading which, const QString& text, int bar)
{
    if (which == Reading::Voltage) {
        voltageText = text;
        voltageBar = bar;
    } else {
        temperatureText = text;
        temperatureBar = bar;
    }
}

int MemoryView::SettingPosition(const SettingInfo& setting) const
{
    const auto it = positions.find(setting.slot);
    return it == positions.end() ? setting.initial : it->second;
}

void MemoryView::SetSettingPosition(const SettingInfo& setting, int position)
{
    positions[setting.slot] = std::clamp(position, setting.min, setting.max);
}

void MemoryView::SetSettingLabel(const SettingInfo& setting, const QString& text)
{
    labels[setting.slot] = text;
}

void MemoryView::SetCabinFanChecked(bool above50, bool checked)
{
    // Two exclusive buttons: unchecking one leaves both unchecked only for
    // the moment before its sibling is checked, which this view need not
    // keep. Becoming checked raises the click, as a radio button does.
    if (!checked)
        return;
    if (CabinFanChecked(above50))
        return;
    cabinFanAbove50 = above50;
    CabinFanClick(above50);
}

void MemoryView::SetIndicator(const ActuatorInfo& actuator, int value)
{
    indicators[std::string(actuator.bar)] = value;
}

void MemoryView::SetControlEnabled(std::string_view control, bool enabled)
{
    if (enabled)
        disabled.erase(std::string(control));
    else
        disabled.insert(std::string(control));
}
