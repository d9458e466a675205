/*
 * Keeps what the heater reported in heater_ and passes settings, fan buttons and indicators on to
 * MemoryView, so that both change together.
 */
#include "service/ServiceView.h"

#include "heater/PanelState.h"

namespace {
template <class Table, class Entry>
std::size_t IndexIn(const Table& table, const Entry& entry)
{
    // entry must be a reference into the table itself; for a copy the pointer difference means
    // nothing.
    return static_cast<std::size_t>(&entry - &table[0]);
}
} // namespace

void ServiceView::SetSettingPosition(const SettingInfo& setting, int position)
{
    // Positions come from the heater's answers only: the service moves no
    // up-down by itself.
    heater_.settings[IndexIn(SettingTable, setting)] = position;
    MemoryView::SetSettingPosition(setting, position);
}

void ServiceView::SetCabinFanChecked(bool above50, bool checked)
{
    // Only the button being checked names the mode; one being unchecked would record the mode just
    // left.
    if (checked)
        heater_.cabinFanAbove50 = above50;
    MemoryView::SetCabinFanChecked(above50, checked);
}

void ServiceView::CabinFanAnswered(bool above50)
{
    heater_.cabinFanAbove50 = above50;
    cabinFanAbove50 = above50;
}

void ServiceView::SetIndicator(const ActuatorInfo& actuator, int value)
{
    heater_.actuators[IndexIn(ActuatorTable, actuator)] = value != 0;
    MemoryView::SetIndicator(actuator, value);
}

void ServiceView::ReadingRead(Reading which, std::uint8_t raw)
{
    (which == Reading::Voltage ? heater_.voltage : heater_.temperature) = raw;
    // Before SetClock a reading is kept without its time.
    if (clock_)
        (which == Reading::Voltage ? voltageAtMs_ : temperatureAtMs_) = clock_->elapsed();
}

HeaterState ServiceView::Heater() const
{
    HeaterState state = heater_;
    state.connected = Connected;
    return state;
}
