// The service's view of the heater control: a MemoryView that also keeps
// each value as the heater reported it (not yet read: none), for the state
// object. The heater's coming and going is the service's own event
// (HeaterService::HeaterConnected), not read from the view.
#pragma once

#include <QElapsedTimer>

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/HeaterState.h"
#include "heater/MemoryView.h"

class ServiceView : public MemoryView {
public:
    void SetSettingPosition(const SettingInfo& setting, int position) override;
    void SetCabinFanChecked(bool above50, bool checked) override;
    void SetIndicator(const ActuatorInfo& actuator, int value) override;
    void HeaterModeRead(std::uint8_t mode) override { heater_.mode = mode; }
    void ReadingRead(Reading which, std::uint8_t raw) override;

    // A cabin fan mode the heater answered to a write: the buttons follow
    // without a click, so nothing is written back.
    void CabinFanAnswered(bool above50);

    // The values as the heater reported them; connected is the panel's.
    HeaterState Heater() const;
    // When the voltage and the temperature were last read, in ms of clock
    // (the service's monotonic clock, given once); none before the first.
    void SetClock(const QElapsedTimer* clock) { clock_ = clock; }
    std::optional<std::int64_t> VoltageReadAtMs() const { return voltageAtMs_; }
    std::optional<std::int64_t> TemperatureReadAtMs() const { return temperatureAtMs_; }

private:
    HeaterState heater_;
    const QElapsedTimer* clock_ = nullptr;
    std::optional<std::int64_t> voltageAtMs_;
    std::optional<std::int64_t> temperatureAtMs_;
};
