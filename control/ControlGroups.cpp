// Locking and unlocking the window's command controls.
#include <QPushButton>

#include "control/PanelState.h"
#include "ui/Unit1.h"

namespace {
// The command controls, in the order they are switched.
void SetCommandControls(bool enabled)
{
    QWidget* const controls[] = {
        Form1->Button1,  Form1->Button2,  Form1->Button3,  Form1->Button4,  Form1->Button9,  Form1->Button10,
        Form1->Button15, Form1->Button16, Form1->Button7,  Form1->Button8,  Form1->Button13, Form1->Button14,
        Form1->Button11, Form1->Button12, Form1->UpDown1,  Form1->UpDown4,  Form1->UpDown5,  Form1->UpDown7,
        Form1->UpDown3,  Form1->UpDown6,  Form1->UpDown2,
    };
    for (QWidget* control : controls)
        control->setEnabled(enabled);
}
} // namespace

void EnableAllControls()
{
    SetCommandControls(true);
}

void DisableAllControls()
{
    SetCommandControls(false);
}

void AllowRunningAdjustments()
{
    Form1->UpDown1->setEnabled(true);
    Form1->UpDown4->setEnabled(true);
    Form1->UpDown5->setEnabled(true);
    Form1->UpDown7->setEnabled(false);
    Form1->UpDown3->setEnabled(true);
    Form1->UpDown6->setEnabled(true);
}
