// Finding the serial ports the panel could use.
//
// The candidates are the serial device nodes (/dev/ttyS*, /dev/ttyUSB*,
// /dev/ttyACM*, /dev/ttyAMA*, /dev/rfcomm*, each family in numeric order,
// a device with a stable name under /dev/serial/by-id listed by that name)
// followed by the virtual ports: the symlinks that simulators register in
// the user's runtime folder under kalvenor/ports, by name. A candidate is
// offered only if it opens now exactly as OpenPort opens a port.
#pragma once

#include <string>
#include <vector>

// Where the candidates are looked for. Tests point these at folders of
// their own.
struct ProbeFolders {
    std::string devDir = "/dev";
    std::string byIdDir = "/dev/serial/by-id";
    std::string virtualDir; // empty = DefaultVirtualPortDir()
};

// The folders the first showing of the main window probes.
extern ProbeFolders PortFolders;

// $XDG_RUNTIME_DIR/kalvenor/ports, with /tmp/runtime-<user> standing in for
// an unset or empty XDG_RUNTIME_DIR (the folder heater-sim registers in).
std::string DefaultVirtualPortDir();

// The names worth probing, in the order they are offered. Nothing is opened.
std::vector<std::string> CandidatePorts(const ProbeFolders& folders);

// True if the port could be opened now (and it has been closed again).
bool ProbePort(const std::string& name);
