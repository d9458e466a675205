// The one open serial port to the heater controller.
//
// OpenPort configures the line (9600 8N1, raw, no flow control, DTR and RTS
// off) and starts a reader thread that assembles incoming bytes into blocks
// (BlockAssembler), validates each block as a reply frame and publishes it in
// the reply slot. SendFrame writes TxFrame. ClosePort stops the reader and
// closes the device. Only the reply slot is shared between the two threads.
//
// Everything except the reply slot belongs to the UI thread.
//
// One link engine for every platform (PortUnit.cpp: the reader, the reply
// slot, the line tally and the reconnecting, with one pause between
// attempts) runs over a small backend per platform (PortBackend.h:
// PortBackendPosix.cpp for device paths on Linux and other POSIX systems,
// PortBackendWin32.cpp for COM ports on Windows). What a platform does
// differently is said below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/Frame.h"

// The reply slot: written by the reader thread (and ReplyReady cleared by the
// transaction before each transmission). ReplyReady is stored with release
// ordering after ReplyCode and ReplyValue; read it with acquire ordering
// before reading them.
extern std::atomic<std::uint8_t> ReplyCode;
extern std::atomic<std::uint8_t> ReplyValue;
extern std::atomic<bool> ReplyReady;

// True from a successful OpenPort to ClosePort.
extern bool PortOpen;

// The frame SendFrame writes; filled once per transaction.
extern CommandFrame TxFrame;

// Opens a port and starts its reader. Sets PortOpen to false first, and to
// true on success. Fails, leaving nothing behind, for a port that cannot be
// taken (see WhyCannotOpen), a line that cannot be set up, and a reader
// thread that cannot be started.
//
// When the line fails (an adapter pulled out, a hang-up), the reader gives
// the device up at once and every 50 ms tries to take it again. A read that
// brings nothing (on Windows: no bytes, or aborted with no line error) is
// followed by the same pause before the next. PortOpen stays true
// meanwhile; SendFrame writes nothing while the device is closed.
//
// Windows: name is COM1 to COM255 (any letter case, also \\.\COM12). The
// port is opened exclusively and overlapped, 9600 8N1, binary, no flow
// control of any kind, DTR and RTS off, the queues purged; a port whose line
// settings (SetCommState) or time-outs (SetCommTimeouts) the system refuses
// is not opened. The reader's overlapped reads return what came once the
// line has been quiet for a few milliseconds, and it hands that to the same
// blocks. After a failure the same name is opened again (on Windows a COM
// name follows its adapter). Fails for a name that is not a COM port, a
// missing port and one another program holds.
//
// POSIX: opens a serial device by path (/dev/ttyUSB0, /dev/serial/by-id/...,
// or a symlink to a pseudo-terminal). Fails for:
// - a missing device, anything that is not a terminal;
// - the system console (<sys>/class/tty/console/active) and the
//   controlling terminal of any process (a login line);
// - a device another program holds: a live UUCP lock file of another
//   process, another holder's exclusive-use flag (TIOCEXCL, which root could
//   open through), a flock on it;
// - a terminal that refuses the line settings (tcsetattr);
// - a reader thread that cannot be started.
// The sysfs and proc folders are PortFolders.sysDir and .procDir (see
// PortDiscovery.h), the lock folders LockFolders (see UucpLock.h).
//
// While the port is open the link holds flock, TIOCEXCL and its own UUCP
// lock file (LCK..<name> in the first writable of LockFolders.write); while
// the line is down it holds none of them. A USB adapter (known from sysfs
// by vendor, product, serial number or USB path, and interface) is taken
// back wherever it is now: under its by-id name, its old name or a new
// ttyUSBn, but never another adapter that got its old name. A device with a
// /dev/serial/by-id name and no USB identity in sysfs is opened by that
// name; anything else by its name.
bool OpenPort(const std::string& name);

// The same, and on failure why, from the step that failed (never empty on
// failure): for a port that cannot be taken the words WhyCannotOpen uses;
// "the line cannot be set to 9600 8N1 (<the system's error>)", "the port's
// time-outs cannot be set (<the system's error>)" or "the reader cannot be
// started (<the system's error>)" for the other steps. why may be null.
bool OpenPort(const std::string& name, std::string* why);

// Starts writing TxFrame; neither waited for nor checked. Nothing happens
// while no port is open.
void SendFrame();

// Stops the reader (without waiting on the controller), closes the device,
// clears the exclusive-use flag it set and removes its lock file.
// Afterwards the reader no longer touches the port or the reply slot.
void ClosePort();

// Removes the link's UUCP lock file and nothing else, using only
// async-signal-safe calls: for a signal handler that ends the process
// without going through ClosePort. Windows keeps no lock files.
void RemovePortLockFile() noexcept;

// Called on the reader thread after every block it has handled (valid or
// not), so that the UI thread can wake up at once. Set it while the port is
// closed; the reader takes a copy when it starts.
void SetReaderCallback(std::function<void()> callback);

// Why a device cannot be opened now, in words for the user ("" if it can).
// The device is taken as OpenPort takes it (the same code, so the same
// words) and given back at once; PortOpen is not touched, no exclusive
// flag set and no lock file written. The reasons:
// "not found", "not a serial device", "system console", "login terminal of
// a session", "in use by process N (name)", "in use by another program",
// "in use by another program (it has exclusive access)", "permission
// denied (add yourself to the dialout group: sudo usermod -aG dialout
// $USER, then log in again)", "no UART behind it", or the system's error
// text. On Windows: "not a COM port name (COM1 to COM255)", "not found",
// "in use by another program" or the system's message. The port this link
// has open counts as one that can be opened
// (OpenPort closes it before opening it again).
std::string WhyCannotOpen(const std::string& path);

// Test seam: while true, OpenPort fails as if the reader thread could not
// be started (it then gives back everything it took and returns false).
extern bool ReaderStartFails;
