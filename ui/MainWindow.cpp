/*
 * Builds the main window, routes its signals to the heater control and shows it centred. A click
 * or tick passes through a Guarded lambda into a one-line handler, which picks a setting or
 * actuator record from its table and hands it on; results come back through the view. The
 * constructor must create the controls before connecting them, and closing runs the shutdown
 * handler once.
 */
#include "ui/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>

#include "heater/HeaterSession.h"
#include "panel/Panel.h"
#include "ui/FormView.h"

TForm1* Form1 = nullptr;

namespace {
// The slot must be in the setting table, since the lookup result is dereferenced unchecked; the
// handlers below pass 1 to 7.
const SettingInfo& SettingOf(int slot)
{
    return *SettingBySlot(slot);
}

const ActuatorInfo& ActuatorOf(std::uint8_t code)
{
    return *ActuatorByCode(code);
}
} // namespace

// The order matters: the control pointers are null until CreateControls, the session needs the
// view, and FormClose later stops Timer2 through the pointer taken from the session here.
TForm1::TForm1(QWidget* parent) : QMainWindow(parent), view_(std::make_unique<FormView>(this))
{
    Form1 = this;
    CreateControls();
    session_ = std::make_unique<HeaterSession>(*view_, this, QStringLiteral("Timer2"));
    Timer2 = session_->ReplyTimer();
    ConnectHandlers();
    Guarded([this] { FormCreate(); })();
}

TForm1::~TForm1()
{
    // The session ends first: the port closed, the view taken back.
    session_.reset();
    // A window constructed later has taken Form1 over, and its pointer must survive this one's
    // end.
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::ConnectHandlers()
{
    const std::pair<QPushButton*, void (TForm1::*)()> buttons[] = {
        {Button1, &TForm1::Button1Click},   {Button2, &TForm1::Button2Click},   {Button3, &TForm1::Button3Click},
        {Button4, &TForm1::Button4Click},   {Button7, &TForm1::Button7Click},   {Button8, &TForm1::Button8Click},
        {Button9, &TForm1::Button9Click},   {Button10, &TForm1::Button10Click}, {Button13, &TForm1::Button13Click},
        {Button14, &TForm1::Button14Click}, {Button15, &TForm1::Button15Click}, {Button16, &TForm1::Button16Click},
        {Button11, &TForm1::Button11Click}, {Button12, &TForm1::Button12Click},
    };
    // The init-capture copies the member pointer into the lambda, because the table is a local
    // that is gone by the time a click arrives.
    for (const auto& [button, handler] : buttons)
        connect(button, &QPushButton::clicked, this, Guarded([this, handler = handler] { (this->*handler)(); }));

    const std::pair<UpDown*, void (TForm1::*)(UDBtn)> upDowns[] = {
        {UpDown1, &TForm1::UpDown1Click}, {UpDown2, &TForm1::UpDown2Click}, {UpDown3, &TForm1::UpDown3Click},
        {UpDown4, &TForm1::UpDown4Click}, {UpDown5, &TForm1::UpDown5Click}, {UpDown6, &TForm1::UpDown6Click},
        {UpDown7, &TForm1::UpDown7Click},
    };
    for (const auto& [upDown, handler] : upDowns)
        connect(upDown, &UpDown::Click, this,
                Guarded([this, handler = handler](UDBtn button) { (this->*handler)(button); }));

    OnRadioClick(RadioButton1, [this] { RadioButton1Click(); });
    OnRadioClick(RadioButton2, [this] { RadioButton2Click(); });

    connect(Timer1, &TTimer::timeout, this, Guarded([this] { Timer1Timer(); }));
    connect(Timer3, &TTimer::timeout, this, Guarded([this] { Timer3Timer(); }));
    connect(Config1, &QAction::triggered, this, Guarded([this] { Config1Click(); }));
    // The signal comes for every tab change, so the handler filters for TabSheet4. Comparing
    // widgets instead of the index keeps this right if tabs are reordered.
    connect(PageControl1, &QTabWidget::currentChanged, this, Guarded([this](int) {
                if (PageControl1->currentWidget() == TabSheet4)
                    TabSheet4Show();
            }));
    connect(Image2, &TImage::Click, this, Guarded([this] { Image2Click(); }));
}

// Timers.
void TForm1::Timer1Timer() { PollTick(); }
void TForm1::Timer3Timer() { BlinkTick(); }
// Timer2's tick: the session wires Timer2 to ReplyTimerTick itself.
void TForm1::Timer2Timer() { ReplyTimerTick(); }

// START and STOP, the actuators' ON and OFF buttons, the cabin fan mode.
void TForm1::Button1Click() { StartHeater(); }
void TForm1::Button2Click() { StopHeater(); }
void TForm1::Button3Click() { SwitchActuatorOn(ActuatorOf(PlugOn)); }
void TForm1::Button4Click() { SwitchActuatorOff(ActuatorOf(PlugOff)); }
// Numbering is no guide to on and off: Button10 and Button16 switch on while Button9 and Button15
// switch off, the reverse of Button3 and Button4.
void TForm1::Button10Click() { SwitchActuatorOn(ActuatorOf(WaterPumpOn)); }
void TForm1::Button9Click() { SwitchActuatorOff(ActuatorOf(WaterPumpOff)); }
void TForm1::Button16Click() { SwitchActuatorOn(ActuatorOf(FuelPumpOn)); }
void TForm1::Button15Click() { SwitchActuatorOff(ActuatorOf(FuelPumpOff)); }
void TForm1::Button7Click() { SwitchActuatorOn(ActuatorOf(TurbineOn)); }
void TForm1::Button8Click() { SwitchActuatorOff(ActuatorOf(TurbineOff)); }
void TForm1::Button13Click() { SwitchActuatorOn(ActuatorOf(FanOn)); }
void TForm1::Button14Click() { SwitchActuatorOff(ActuatorOf(FanOff)); }
// True stands for RadioButton1, the same mapping FormView uses for its above50 argument.
void TForm1::RadioButton1Click() { CabinFanClick(true); }
void TForm1::RadioButton2Click() { CabinFanClick(false); }

// The settings, one at a time, and the whole configuration.
void TForm1::UpDown1Click(UDBtn) { AdjustSetting(SettingOf(1)); }
void TForm1::UpDown4Click(UDBtn) { AdjustSetting(SettingOf(4)); }
void TForm1::UpDown5Click(UDBtn) { AdjustSetting(SettingOf(5)); }
void TForm1::UpDown7Click(UDBtn) { AdjustSetting(SettingOf(7)); }
void TForm1::UpDown3Click(UDBtn) { AdjustSetting(SettingOf(3)); }
void TForm1::UpDown6Click(UDBtn) { AdjustSetting(SettingOf(6)); }
void TForm1::UpDown2Click(UDBtn) { AdjustSetting(SettingOf(2)); }
void TForm1::Button11Click() { WriteConfigToHeater(); }
void TForm1::Button12Click() { RestoreFactorySettings(); }

void TForm1::closeEvent(QCloseEvent* event)
{
    // The flag is set before FormClose runs because FormClose dispatches pending events, and a
    // second close arriving there would otherwise start the shutdown again.
    if (!closed_) {
        closed_ = true;
        Guarded([this] { FormClose(); })();
    }
    event->accept();
}

// Form1 and the dialogs must exist by now, as FormShow fills Form2's port list and may show Form3
// or Form4 modally.
void ShowMainForm()
{
    // The first showing probes the ports and opens the remembered one
    // before the window appears on the screen.
    Guarded([] { Form1->FormShow(); })();
    // Centred on the screen, then shown.
    Form1->adjustSize();
    if (const QScreen* screen = Form1->screen()) {
        // With an available area of 1920 x 1040 at the origin, the centre is (959, 519), so a 600
        // x 400 frame goes to (660, 320).
        QRect frame = Form1->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        Form1->move(frame.topLeft());
    }
    Form1->show();
}
