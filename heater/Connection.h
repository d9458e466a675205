// The panel's two connection states.
#pragma once

#include <functional>

// The no-connection state: "NO CONNECTION WITH HEATER", every command
// control unlocked, blinking stopped, Running cleared. The transaction
// engine enters it when the heater has not answered three times.
void EnterNoConnection();
// The connected state: blinking on.
void EnterConnected();

// Who is told when the heater comes or goes: the Connected flag turning on
// (EnterConnected, once the connect sequence has its first answer) or off
// (EnterNoConnection, the heater silent three times), told after the state
// is entered, on the UI thread. Entering the state the panel is in already
// is not told; none: nobody. The service listens; the window needs none.
void SetConnectionObserver(std::function<void(bool connected)> observer);
