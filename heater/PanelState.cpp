/*
 * Holds the panel's state as globals; the reset also clears ReplyReady, which belongs to the link.
 */
#include "heater/PanelState.h"

#include "link/PortUnit.h"

bool Connected = false;
bool Busy = false;
bool ReplyTimedOut = false;
bool Running = false;
int PollPhase = 0;
int LastAccepted[8] = {};

void ResetPanelState()
{
    Connected = false;
    Busy = false;
    ReplyTimedOut = false;
    Running = false;
    PollPhase = 0;
    ReplyReady.store(false);
}
