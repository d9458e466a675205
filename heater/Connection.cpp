#include "heater/Connection.h"

#include "heater/ControlGroups.h"
#include "heater/PanelState.h"
#include "heater/PanelView.h"

void EnterNoConnection()
{
    Connected = false;
    View().SetStatusText(QStringLiteral("NO CONNECTION WITH HEATER"));
    View().SetBlinking(false);
    View().SetFlameVisible(true);
    View().SetProductLabelVisible(true);
    EnableAllControls();
    Running = false;
}

void EnterConnected()
{
    Connected = true;
    View().SetBlinking(true);
    View().SetFlameVisible(true);
    View().SetProductLabelVisible(true);
}
