// The heater control's view on the real main window: each call sets the
// controls of Form1 that show it.
#pragma once

#include "heater/PanelView.h"

class TForm1;
class QWidget;

class FormView : public PanelView {
public:
    // Stores the pointer and nothing more: TForm1 builds this view in its initialiser list, before
    // CreateControls has run, so no control may be touched here.
    explicit FormView(TForm1* form) : form_(form) {}

    void SetStatusText(const QString& text) override;
    void SetReading(Reading which, const QString& text, int bar) override;
    // Falls back to the setting's initial value when no up-down of that name is found.
    int SettingPosition(const SettingInfo& setting) const override;
    void SetSettingPosition(const SettingInfo& setting, int position) override;
    void SetSettingLabel(const SettingInfo& setting, const QString& text) override;
    bool CabinFanChecked(bool above50) const override;
    void SetCabinFanChecked(bool above50, bool checked) override;
    void SetIndicator(const ActuatorInfo& actuator, int value) override;
    void SetControlEnabled(std::string_view control, bool enabled) override;
    void SetBlinking(bool on) override;
    bool ProductLabelVisible() const override;
    void SetProductLabelVisible(bool visible) override;
    void SetFlameVisible(bool visible) override;
    void ShowReport(const QStringList& lines) override;

private:
    // Searches the central widget by object name and gives null when nothing matches, so callers
    // test the result.
    template <class T>
    T* Control(std::string_view name) const;

    // Not owned; the window owns this view.
    TForm1* form_;
};
