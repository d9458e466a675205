// A view with no window: it keeps what the panel would show, for the command
// line and for tests of the heater control on their own.
#pragma once

#include <map>
#include <set>
#include <string>

#include "heater/PanelView.h"

class MemoryView : public PanelView {
public:
    MemoryView();

    void SetStatusText(const QString& text) override { status = text; }
    void SetReading(Reading which, const QString& text, int bar) override;
    int SettingPosition(const SettingInfo& setting) const override;
    void SetSettingPosition(const SettingInfo& setting, int position) override;
    void SetSettingLabel(const SettingInfo& setting, const QString& text) override;
    bool CabinFanChecked(bool above50) const override { return above50 ? cabinFanAbove50 : !cabinFanAbove50; }
    void SetCabinFanChecked(bool above50, bool checked) override;
    void SetIndicator(const ActuatorInfo& actuator, int value) override;
    void SetControlEnabled(std::string_view control, bool enabled) override;
    void SetBlinking(bool on) override { blinking = on; }
    bool ProductLabelVisible() const override { return productLabelVisible; }
    void SetProductLabelVisible(bool visible) override { productLabelVisible = visible; }
    void SetFlameVisible(bool visible) override { flameVisible = visible; }
    void ShowReport(const QStringList& lines) override { report = lines; }

    QString status;
    QString voltageText, temperatureText;
    int voltageBar = 0, temperatureBar = 0;
    std::map<int, int> positions;       // by settings slot
    std::map<int, QString> labels;      // by settings slot
    bool cabinFanAbove50 = false;       // the constantly button starts checked
    std::map<std::string, int> indicators; // by bar name
    std::set<std::string> disabled;     // command controls now locked
    bool blinking = false;
    bool productLabelVisible = true;
    bool flameVisible = true;
    QStringList report;
};
