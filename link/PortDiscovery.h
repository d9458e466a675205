// Finding the serial ports the panel could use.
//
// The candidates, in the order they are offered:
// 1. the device families ttyS, ttyUSB, ttyACM, ttyAMA and rfcomm, family by
//    family, each in numeric order;
// 2. every other tty that sysfs backs with a real device
//    (<sys>/class/tty/<name>/device: vendor drivers' ttyXRUSB0,
//    ttyCH341USB0, ...), by name (numbers compared as numbers);
//    a device with a stable name under /dev/serial/by-id is listed by that
//    name; a USB adapter without a serial number by its name under
//    /dev/serial/by-path (the by-id folder's sibling) instead, since its
//    by-id name is shared with any twin of it;
// 3. the virtual ports: the symlinks that simulators register in the
//    user's runtime folder under kalvenor/ports, by name. A link NAME counts
//    only while some process holds an exclusive flock on the regular file
//    NAME.lock beside it, and only if the folder belongs to the user and is
//    closed to everyone else (mode 0700); files named *.lock are never
//    candidates.
// Legacy ttyS ports with no UART behind them (sysfs type 0, or an open that
// fails with EIO) are left out. Without <sys>/class/tty (not Linux) only the
// families are looked for.
//
// On Windows (PortDiscoveryWin32.cpp) the candidates are the COM ports the
// system lists under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, by number (COM2
// before COM10), each described by SetupAPI: friendly name, manufacturer and
// USB vendor:product. The folders below are not used there.
//
// A candidate is usable only if it opens now exactly as OpenPort opens a
// port; otherwise it carries the reason (see WhyCannotOpen in PortUnit.h).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "link/PortUnit.h"

// Where the candidates are looked for. Tests point these at folders of
// their own. OpenPort and WhyCannotOpen take the sysfs and proc folders
// from PortFolders.
struct ProbeFolders {
    std::string devDir = "/dev";
    std::string byIdDir = "/dev/serial/by-id";
    std::string virtualDir; // empty = DefaultVirtualPortDir()
    std::string sysDir = "/sys";
    std::string procDir = "/proc";
};

// The folders the panel probes (and the link checks against).
extern ProbeFolders PortFolders;

// $XDG_RUNTIME_DIR/kalvenor/ports, with /tmp/runtime-<user> standing in for
// an unset or empty XDG_RUNTIME_DIR (the folder heater-sim registers in).
std::string DefaultVirtualPortDir();

// The names worth probing, in the order they are offered. Nothing is opened.
std::vector<std::string> CandidatePorts(const ProbeFolders& folders);

// One port found, usable or not.
struct PortCandidate {
    std::string path;        // what OpenPort takes (a by-id name where there is one)
    std::string description; // what the system says it is; may be empty
    std::string refusal;     // why it cannot be opened now; empty if it can
    bool Usable() const { return refusal.empty(); }
};

// Every candidate, in the order they are offered, each probed now. The port
// this link has open is listed as usable (OpenPort closes and reopens it).
std::vector<PortCandidate> DiscoverPorts(const ProbeFolders& folders);

// Prints "<path>: <reason>" for each refused candidate to out, each path
// with a given reason once per process.
void ReportRefusalsOnce(const std::vector<PortCandidate>& candidates, std::FILE* out = stderr);
