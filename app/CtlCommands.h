// kalvenorctl's commands. All but ports run on the open port through the
// panel's transactions (SendCommand: three attempts, the reply timer), so
// the reply timer, the reader's wake-up and a view must be set up first.
#pragma once

#include <QString>

#include <vector>

#include "app/CtlArguments.h"

#include "app/ServiceLink.h"

// ports: needs no open port. A port a service serves is usable through it
// and says so.
int RunPortsCommand(const CtlRequest& request, const std::vector<ServiceInfo>& services);

// Every other command, on the open port. Returns the exit status; a command
// the heater left unanswered is named on standard error.
int RunHeaterCommand(const CtlRequest& request);

// Every other command, through the service that serves the port: the same
// output and exit statuses as on the port. A watch prints its lines from
// the service's state; the service going away ends it with status 3.
int RunServiceCommand(const CtlRequest& request, ServiceLink& link);

// Whether two names are the same port: their canonical paths (symlinks
// resolved) where they exist, else their cleaned texts.
bool SamePort(const QString& a, const QString& b);

// Ends a running watch after the line it is reading (SIGINT, SIGTERM).
void StopWatching();
