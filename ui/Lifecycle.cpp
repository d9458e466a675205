// Start-up and shutdown of the main window, and the port dialog flow.
// (Placeholder: port discovery, the remembered port and the dialogs come next.)
#include "control/PanelState.h"
#include "ui/Unit1.h"

void TForm1::FormCreate()
{
    Connected = false;
    PortOpen = false;
    PollPhase = 0;
}

void TForm1::FormShow()
{
    ShowSettingLabels();
}

void TForm1::FormClose()
{
    Timer1->SetEnabled(false);
    Timer2->SetEnabled(false);
    Timer3->SetEnabled(false);
    ClosePort();
}

void TForm1::Config1Click()
{
}
