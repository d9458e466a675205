// START, STOP, the actuators' ON and OFF buttons and the cabin fan mode.
// An ON button locks the window down to its OFF button and the adjustments
// allowed while running; an OFF button unlocks it.
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "control/PanelState.h"
#include "protocol/Commands.h"
#include "ui/Unit1.h"

namespace {
bool CanCommand()
{
    return PortOpen && Connected;
}

// Locks the window, sends the command; returns whether it was answered.
bool SwitchOn(QPushButton* offButton, std::uint8_t code)
{
    DisableAllControls();
    AllowRunningAdjustments();
    offButton->setEnabled(true);
    return SendCommand(code, 0);
}

void SwitchActuatorOn(QPushButton* offButton, std::uint8_t code, QProgressBar* bar)
{
    if (!CanCommand())
        return;
    bar->setValue(SwitchOn(offButton, code) ? 255 : 0);
}

void SwitchActuatorOff(std::uint8_t code, QProgressBar* bar)
{
    if (!CanCommand())
        return;
    EnableAllControls();
    if (bar)
        bar->setValue(0);
    SendCommand(code, 0);
}
} // namespace

void TForm1::Button1Click()
{
    if (!CanCommand())
        return;
    SwitchOn(Button2, Start);
    Running = true;
}

void TForm1::Button2Click()
{
    if (!CanCommand())
        return;
    SwitchActuatorOff(Stop, nullptr);
    Running = false;
    Image1->setVisible(true);
}

void TForm1::Button3Click() { SwitchActuatorOn(Button4, PlugOn, ProgressBar1); }
void TForm1::Button4Click() { SwitchActuatorOff(PlugOff, ProgressBar1); }
void TForm1::Button10Click() { SwitchActuatorOn(Button9, WaterPumpOn, ProgressBar4); }
void TForm1::Button9Click() { SwitchActuatorOff(WaterPumpOff, ProgressBar4); }
void TForm1::Button16Click() { SwitchActuatorOn(Button15, FuelPumpOn, ProgressBar3); }
void TForm1::Button15Click() { SwitchActuatorOff(FuelPumpOff, ProgressBar3); }
void TForm1::Button7Click() { SwitchActuatorOn(Button8, TurbineOn, ProgressBar5); }
void TForm1::Button8Click() { SwitchActuatorOff(TurbineOff, ProgressBar5); }
void TForm1::Button13Click() { SwitchActuatorOn(Button14, FanOn, ProgressBar6); }
void TForm1::Button14Click() { SwitchActuatorOff(FanOff, ProgressBar6); }

void TForm1::RadioButton1Click()
{
    if (CanCommand() && RadioButton1->isChecked())
        SendCommand(SetCabinFanMode, CabinFanAbove50);
}

void TForm1::RadioButton2Click()
{
    if (CanCommand() && RadioButton2->isChecked())
        SendCommand(SetCabinFanMode, CabinFanConstantly);
}
