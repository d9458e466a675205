// What the heater control tells the window to show, and the little it asks
// of it. The window implements this on its real controls; the command line
// and the tests use MemoryView.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string_view>

#include "protocol/Settings.h"

// The two readings the panel polls besides the mode.
enum class Reading { Voltage, Temperature };

class PanelView {
public:
    virtual ~PanelView() = default;

    // The status line.
    virtual void SetStatusText(const QString& text) = 0;
    // A reading's text and its bar.
    virtual void SetReading(Reading which, const QString& text, int bar) = 0;

    // A setting's up-down. Setting a position from code raises no click; the
    // control keeps it within its range.
    virtual int SettingPosition(const SettingInfo& setting) const = 0;
    virtual void SetSettingPosition(const SettingInfo& setting, int position) = 0;
    // The label beside a setting: the frequency of a fuel pump period, the
    // unit of the run time.
    virtual void SetSettingLabel(const SettingInfo& setting, const QString& text) = 0;

    // The cabin fan mode's two radio buttons. Checking one that was not
    // checked unchecks the other and raises its click (CabinFanClick).
    virtual bool CabinFanChecked(bool above50) const = 0;
    virtual void SetCabinFanChecked(bool above50, bool checked) = 0;

    // An actuator's indicator bar, 0..255.
    virtual void SetIndicator(const ActuatorInfo& actuator, int value) = 0;

    // Locks or unlocks one command control, by its object name.
    virtual void SetControlEnabled(std::string_view control, bool enabled) = 0;

    // The blink: its timer, the product label and the flame picture.
    virtual void SetBlinking(bool on) = 0;
    virtual bool ProductLabelVisible() const = 0;
    virtual void SetProductLabelVisible(bool visible) = 0;
    virtual void SetFlameVisible(bool visible) = 0;

    // The settings report's lines.
    virtual void ShowReport(const QStringList& lines) = 0;

    // The heater's values behind the status line and the readings, for a
    // view that passes them on as numbers (the service); the window
    // shows the texts only.
    virtual void HeaterModeRead(std::uint8_t mode) { (void)mode; }
    virtual void ReadingRead(Reading which, std::uint8_t raw)
    {
        (void)which;
        (void)raw;
    }
};

// The view the routines report to; set by whoever sets up the panel, before
// any routine runs.
void SetPanelView(PanelView* view);
PanelView& View();
