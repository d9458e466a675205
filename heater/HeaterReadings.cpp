/*
 * Reads the heater one command at a time, with Ask as the single way to SendCommand. Both readers
 * stop at the first command without an answer and return nothing, while Ask has already filled
 * missed for the caller. A successful settings read also leaves its values in the current view.
 */
#include "heater/HeaterReadings.h"

#include "heater/JsonObject.h"
#include "heater/PanelView.h"
#include "heater/Transaction.h"
#include "protocol/Commands.h"

std::optional<std::uint8_t> Ask(std::uint8_t code, std::uint8_t parameter, Unanswered* missed)
{
    const std::optional<std::uint8_t> answer = SendCommand(code, parameter);
    if (!answer && missed)
        *missed = {code, LineTally()};
    return answer;
}

std::optional<HeaterStatus> ReadHeaterStatus(Unanswered* missed)
{
    HeaterStatus status;
    for (auto [code, value] : {std::pair{ReadMode, &status.mode}, std::pair{ReadVoltage, &status.voltage},
                               std::pair{ReadTemperature, &status.temperature}}) {
        const std::optional<std::uint8_t> answer = Ask(code, 0, missed);
        if (!answer)
            return std::nullopt;
        *value = *answer;
    }
    return status;
}

std::optional<HeaterSettings> ReadHeaterSettings(Unanswered* missed)
{
    // The answer's value is not used; it only has to arrive before the settings are asked for.
    if (!Ask(PreRead, 0, missed))
        return std::nullopt;
    HeaterSettings read;
    for (std::size_t i = 0; i < SettingCount; ++i) {
        const SettingInfo& s = SettingTable[i];
        const std::optional<std::uint8_t> value = Ask(s.readCode, 0, missed);
        if (!value)
            return std::nullopt;
        read.values[i] = *value;
        // Positions set here stay in the view even if a later command goes unanswered and the
        // caller gets nullopt.
        View().SetSettingPosition(s, *value);
    }
    const std::optional<std::uint8_t> fan = Ask(CabinFanSetting.readCode, 0, missed);
    if (!fan)
        return std::nullopt;
    // Anything but 0 counts as above 50.
    read.cabinFanAbove50 = *fan != 0;
    return read;
}

QString CabinFanName(bool above50)
{
    return Utf8(above50 ? CabinFanSetting.above50Name : CabinFanSetting.constantlyName);
}
