// Finding the heater and polling it once a second; the two connection
// states and the blinking.
#include <QLabel>

#include "control/PanelState.h"
#include "protocol/Commands.h"
#include "ui/Unit1.h"

void EnterNoConnection()
{
    Connected = false;
    Form1->LabelPechka->setText(QStringLiteral("NO CONNECTION WITH HEATER"));
    Form1->Timer3->SetEnabled(false);
    Form1->Image1->setVisible(true);
    Form1->LabelKalvenor->setVisible(true);
    EnableAllControls();
    Running = false;
}

void EnterConnected()
{
    Connected = true;
    Form1->Timer3->SetEnabled(true);
    Form1->Image1->setVisible(true);
    Form1->LabelKalvenor->setVisible(true);
}

void TForm1::Timer3Timer()
{
    // The controls' own visibility, not whether they are on screen: the
    // HEATER tab may be behind another one, or the window not shown yet.
    LabelKalvenor->setVisible(LabelKalvenor->isHidden());
    if (Running)
        Image1->setVisible(!LabelKalvenor->isHidden());
}

namespace {
// Detects the heater, switches its actuators off and reads everything.
// Once started it runs to the end, whatever its commands bring.
void RunConnectSequence()
{
    if (SendCommand(ReadMode, 0)) {
        const std::uint8_t mode = ReplyValue.load(std::memory_order_relaxed);
        DisableAllControls();
        DispatchPendingEvents();
        Connected = true;
        EnterConnected();
        ShowHeaterMode(mode);
        PollPhase = 0;
    }
    Form1->Image1->setVisible(true);
    for (const std::uint8_t off : {PlugOff, WaterPumpOff, FuelPumpOff, TurbineOff, FanOff})
        SendCommand(off, 0);
    if (SendCommand(ReadVoltage, 0))
        ShowVoltage(ReplyValue.load(std::memory_order_relaxed));
    if (SendCommand(ReadTemperature, 0))
        ShowTemperature(ReplyValue.load(std::memory_order_relaxed));
    ReadAllSettings();
    ShowSettingLabels();
    EnableAllControls();
}
} // namespace

void TForm1::Timer1Timer()
{
    if (!PortOpen || Busy)
        return;
    if (!Connected)
        RunConnectSequence();
    if (Connected) {
        switch (PollPhase) {
        case 0:
            if (SendCommand(ReadMode, 0))
                ShowHeaterMode(ReplyValue.load(std::memory_order_relaxed));
            break;
        case 1:
            if (SendCommand(ReadVoltage, 0))
                ShowVoltage(ReplyValue.load(std::memory_order_relaxed));
            break;
        default:
            if (SendCommand(ReadTemperature, 0))
                ShowTemperature(ReplyValue.load(std::memory_order_relaxed));
            break;
        }
    }
    if (++PollPhase > 2)
        PollPhase = 0;
}
