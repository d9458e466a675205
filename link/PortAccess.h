// Taking a serial device for this program, or finding out why it cannot be
// taken: the checks OpenPort, the reader's reopening, the probe and
// discovery share. Internal to link/.
#pragma once

#include <string>
#include <sys/types.h>

#include "link/SysInfo.h"
#include "link/UucpLock.h"

// The reasons a device is refused, as shown to people.
namespace refusal {
inline const std::string NotFound = "not found";
inline const std::string NotSerial = "not a serial device";
inline const std::string Console = "system console";
inline const std::string LoginTerminal = "login terminal of a session";
inline const std::string Exclusive = "in use by another program (it has exclusive access)";
inline const std::string InUse = "in use by another program";
inline const std::string NoUart = "no UART behind it";
// EPERM, where the file's mode would give EACCES: the device is not allowed
// to this process at all, whatever its groups (a systemd unit's
// DevicePolicy= and DeviceAllow=, whose device names are looked up when the
// unit starts).
inline const std::string DevicePolicy =
    "not allowed by this program's device policy (its systemd unit's DeviceAllow=, "
    "fixed when the service started: restart the service)";
// The text for a permission problem; the group is the device's own when it
// is a known serial group (dialout, uucp), dialout otherwise.
std::string PermissionDenied(gid_t deviceGroup);
} // namespace refusal

// What the checks need to know about the system, read once for a batch.
class HostView {
public:
    HostView(std::string sysDir, std::string procDir, LockFolderList locks);
    const std::string& SysDir() const { return sysDir_; }
    const std::string& ProcDir() const { return procDir_; }
    const LockFolderList& Locks() const { return locks_; }
    const ConsoleSet& Consoles() const { return consoles_; }
    // Read on first use (it scans every process).
    const TerminalOwners& Owners();

private:
    std::string sysDir_;
    std::string procDir_;
    LockFolderList locks_;
    ConsoleSet consoles_;
    bool ownersRead_ = false;
    TerminalOwners owners_;
};

// A device taken (fd >= 0) or the reason it was not.
struct TakenDevice {
    int fd = -1;
    dev_t rdev = 0;
    std::string lockFile;      // our UUCP lock, if one was written
    bool exclusiveSet = false; // the exclusive-use flag is ours to clear
    bool noUart = false;       // a legacy serial port with nothing behind it
    std::string reason;        // why not, when fd < 0
};

enum class TakeFor {
    Probe, // open and give back at once: no exclusive flag, no lock file
    Use,   // keep it: exclusive flag and our lock file
};

// Opens a device only if it is a serial device that is nobody else's: not
// the console, not a session's terminal, no live UUCP lock of another
// process, no exclusive flag of another holder, no flock of another open.
TakenDevice TakeDevice(const std::string& path, HostView& host, TakeFor purpose);

// Hands a taken device back: clears the exclusive flag if it is ours,
// closes it and removes our lock file.
void GiveBackDevice(TakenDevice& device);

// True if the port this link has open is the device rdev (PortBackendPosix.cpp).
bool IsOpenHere(dev_t rdev);
