/*
 * Switches the panel between its connected and unconnected states and tells one observer when the
 * Connected flag really changes.
 */
#include "heater/Connection.h"

#include "heater/ControlGroups.h"
#include "heater/PanelState.h"
#include "heater/PanelView.h"

namespace {
std::function<void(bool)> observer;

void Tell(bool was)
{
    if (observer && was != Connected)
        observer(Connected);
}
} // namespace

void SetConnectionObserver(std::function<void(bool connected)> o)
{
    observer = std::move(o);
}

void EnterNoConnection()
{
    // Taken before the flag is set, as Tell compares the two.
    const bool was = Connected;
    Connected = false;
    View().SetStatusText(QStringLiteral("NO CONNECTION WITH HEATER"));
    View().SetBlinking(false);
    View().SetFlameVisible(true);
    View().SetProductLabelVisible(true);
    EnableAllControls();
    Running = false;
    // Comes last, so the observer finds the controls and Running already in the new state.
    Tell(was);
}

void EnterConnected()
{
    const bool was = Connected;
    Connected = true;
    View().SetBlinking(true);
    View().SetFlameVisible(true);
    View().SetProductLabelVisible(true);
    Tell(was);
}
