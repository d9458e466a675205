// What the running system says about its terminals: the kernel console,
// the controlling terminals of sessions, the process names, and what sysfs
// knows about each tty (the device behind it, its USB identity, its driver).
//
// Everything is read from the folders passed in (normally /sys and /proc),
// so tests can stage a system of their own. Nothing here opens a device.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// The devices of the kernel console: the names listed in
// <sys>/class/tty/console/active, each mapped to a device number through its
// sysfs "dev" file and through /dev/<name>.
struct ConsoleSet {
    std::vector<dev_t> devices;
    // "tty0" is listed: the console follows the foreground virtual
    // terminal, so every virtual terminal is the console.
    bool virtualTerminals = false;
    bool Contains(dev_t rdev) const;
};
ConsoleSet ReadConsoles(const std::string& sysDir);

// The controlling terminal of every process under procDir (tty_nr of
// <proc>/<pid>/stat), with one process that has it.
using TerminalOwners = std::map<dev_t, pid_t>;
TerminalOwners ReadControllingTerminals(const std::string& procDir);

// The short name of a process (<proc>/<pid>/comm); "" if unknown.
std::string ProcessName(pid_t pid, const std::string& procDir);

// True if a process with this id exists (this one included) and has not
// ended: one that has ended and waits for its parent to reap it (a zombie,
// /proc/<pid>/stat) holds no port and counts as gone.
bool ProcessAlive(pid_t pid);

// "in use by process 123 (minicom)", or without the name when unknown.
std::string InUseByProcess(pid_t pid, const std::string& procDir);

// One entry of <sys>/class/tty.
struct SysTty {
    std::string name;
    bool hasRdev = false; // a readable "dev" file
    dev_t rdev = 0;
    bool hasDevice = false;  // a "device" link: real hardware (or a driver's port) behind it
    std::string deviceDir;   // where "device" leads, links followed
    int type = -1;           // the "type" file of a serial port (0: no UART); -1 without one
};

// The ttys sysfs lists, by name; empty when <sys>/class/tty cannot be read
// (not Linux, no sysfs).
std::vector<SysTty> ReadSysTtys(const std::string& sysDir);
// One tty by name; false if sysfs has no such entry.
bool ReadSysTty(const std::string& sysDir, const std::string& name, SysTty& tty);
// The tty behind a device number: the entry whose "dev" file matches,
// nameHint (a device name such as ttyUSB0) tried first.
bool FindSysTty(const std::string& sysDir, dev_t rdev, const std::string& nameHint, SysTty& tty);

// What identifies a USB serial adapter across unplugging and renumbering.
struct UsbIdentity {
    std::string vendor;    // idVendor, e.g. 0403
    std::string product;   // idProduct, e.g. 6001
    std::string serial;    // the adapter's serial number; often absent
    std::string usbPath;   // where it is plugged in, e.g. 1-1.2
    std::string interface; // the interface on the device, e.g. ":1.0"
    std::string port;      // the port on that interface (usb-serial port_number)
    bool Known() const { return !vendor.empty(); }
    // Same adapter: same kind, same interface and port, and the same serial
    // number, or without one, the same place on the bus.
    bool SameAdapter(const UsbIdentity& other) const;
};

// The USB identity of a tty, from the USB device folder above its device;
// empty (Known() false) for anything that is not on USB.
UsbIdentity UsbIdentityOf(const SysTty& tty, const std::string& sysDir);

// What sysfs says about a tty, for people: manufacturer and product, serial
// number, USB vendor:product and driver, e.g.
// "FTDI FT232R USB UART (serial A50285BI, 0403:6001, ftdi_sio)".
// "" when nothing is known.
std::string DescribeTty(const SysTty& tty, const std::string& sysDir);

// A path joined to a name with one slash.
std::string JoinPath(const std::string& dir, const std::string& name);

// Small helpers the link's sources share.

// The names in a folder ("." and ".." left out), sorted; none if it cannot
// be read (or dir is empty).
std::vector<std::string> FolderEntries(const std::string& dir);

// A path with every link followed and made absolute; "" if it cannot be
// resolved.
std::string RealPath(const std::string& path);

// One read of up to size bytes from an open descriptor (tried again when a
// signal interrupts it), then the descriptor closed; the count read, or -1.
ssize_t ReadOnceAndClose(int fd, char* buffer, std::size_t size);
