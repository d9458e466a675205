// The panel's two connection states.
#pragma once

// The no-connection state: "NO CONNECTION WITH HEATER", every command
// control unlocked, blinking stopped, Running cleared. The transaction
// engine enters it when the heater has not answered three times.
void EnterNoConnection();
// The connected state: blinking on.
void EnterConnected();
