// The panel's flags and counters. All of it belongs to the UI thread; the
// reply slot and PortOpen live in the link.
#pragma once

extern bool Connected;     // the controller answers
extern bool Busy;          // a transaction is under way
extern bool ReplyTimedOut; // set by the reply timer
extern bool Running;       // the heater was started from this panel
extern int PollPhase;      // 0 mode, 1 voltage, 2 temperature

// Per up-down (index = the up-down's number, 1..7, the slot in the settings
// table): the value to fall back to when writing that setting fails.
extern int LastAccepted[8];

// Clears the flags and the reply slot, as at program start. LastAccepted is
// left alone: the first showing of the window fills it.
void ResetPanelState();
