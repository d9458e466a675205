// kalvenorctl's commands. All but ports run on the open port through the
// panel's transactions (SendCommand: three attempts, the reply timer), so
// the reply timer, the reader's wake-up and a view must be set up first.
#pragma once

#include "app/CtlArguments.h"

// ports: needs no open port.
int RunPortsCommand(const CtlRequest& request);

// Every other command, on the open port. Returns the exit status; a command
// the heater left unanswered is named on standard error.
int RunHeaterCommand(const CtlRequest& request);

// Ends a running watch after the line it is reading (SIGINT, SIGTERM).
void StopWatching();
