// kalvenorctl's command line: the commands, their options and help texts.
// Everything is checked here, against the settings and actuator tables,
// before the port is opened, so a usage error sends nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heater/HeaterCommands.h" // the exit statuses, the heater's requests
#include "protocol/Settings.h"

enum class CtlCommand {
    Ports,
    Status,
    Settings,
    Start,
    Stop,
    On,
    Off,
    Set,
    WriteConfig,
    RestoreFactory,
    Watch,
    Thermostat,
    Refuelled,
    Accounting,
    Timer,
    Frost,
    Interlock,
    Diagnostics,
};

// What one run was asked to do.
struct CtlRequest {
    CtlCommand command = CtlCommand::Status;
    bool json = false;
    std::optional<std::string> port; // --port
    // --direct: the port itself, never through a service.
    bool direct = false;
    // --socket: the one socket where the service is looked for.
    std::optional<std::string> socket;

    // Every command but ports and watch: the request it runs (its kind, and
    // the actuator, setting and value of on, off and set).
    HeaterRequest heater;

    // thermostat, refuelled, accounting, timer, frost, interlock, diagnostics:
    // the service's own request, one JSON object
    // ({"request":"thermostat","mode":"heat"}).
    std::string serviceRequest;

    // watch: the period, and the number of lines (0: until stopped).
    int intervalMs = 1000;
    int count = 0;
};

struct CtlParse {
    enum class Outcome { Run, Help, Version, UsageError };
    Outcome outcome = Outcome::Run;
    CtlRequest request;
    // Help: the text to print; UsageError: the one-line message (without the
    // program's name in front).
    std::string text;
};

// The arguments after the program's name.
CtlParse ParseCtlArguments(const std::vector<std::string>& args);

// The general usage, as --help prints it.
std::string CtlUsage();

// The command's name on the command line ("status").
std::string_view CtlCommandName(CtlCommand command);

// A bash completion script for kalvenorctl: its commands, options, setting
// and actuator names from the tables, --port from `kalvenorctl ports` and
// --socket from the files.
std::string CtlBashCompletion();

// Whether the command talks to the heater (all but ports).
bool NeedsPort(CtlCommand command);
// Whether only the service runs it (thermostat, refuelled, accounting, timer,
// frost, interlock, diagnostics).
bool ServiceOnly(CtlCommand command);
