// The primitives a platform gives the port link, for one device at a time:
// open it, set its line, read what arrives until told to stop, write,
// close. One header, a file per platform chosen by CMake:
// PortBackendPosix.cpp (device paths, with the checks of PortAccess.h) and
// PortBackendWin32.cpp (COM ports). The link engine (PortUnit.cpp) runs the
// reader, the block assembly, the reply slot, the line tally and the
// reconnecting over them, the same on every platform.
//
// A failure is told by the call that failed, in the words WhyCannotOpen
// uses (see PortUnit.h); nothing is opened a second time to find out why.
//
// Threads: Open, Configure and Close run on the UI thread while no reader
// runs. While one runs, the reader alone calls Read, Drop and Reopen;
// Write (UI thread) and Interrupt (any thread) may come at any time: the
// backend keeps the device from being closed or replaced under a write.
// Internal to link/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace backend {

// Takes the device called name for the link: exclusively (on POSIX also
// with the exclusive-use flag, a flock and our UUCP lock file), and notes
// what is needed to find the same device again after the line went down.
// "" when the device is held, else why not; nothing is held then.
std::string Open(const std::string& name);

// Sets the held device's line: 9600 baud, 8 data bits, no parity, 1 stop
// bit, every byte passed through untouched, no flow control of any kind,
// DTR and RTS off, received input thrown away. "" on success, else why not
// (the device is still held: Close gives it back).
std::string Configure();

// What a Read brought.
enum class ReadOutcome {
    Bytes,    // count bytes are in the buffer
    Again,    // nothing, for a reason that has passed (a signal, a line
              // error now cleared): read again at once
    Idle,     // nothing came: rest before reading again
    LineDown, // the device has gone (an adapter pulled out, a hang-up)
    Stopped,  // Interrupt was called
};
struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Again;
    std::size_t count = 0;
};

// Waits for bytes from the held device (as many as have come, at most
// size), for the line to go down, or for Interrupt.
ReadResult Read(std::uint8_t* buffer, std::size_t size);

// Makes the Read under way, and any later one, return Stopped, until the
// next Open.
void Interrupt();

// The line went down: gives the device back at once (a hung-up descriptor
// would keep the device's number and node from coming back). Write does
// nothing until Reopen has taken it again.
void Drop();

// One attempt to find the dropped device again, take it as Open does and
// configure it (see PortUnit.h for where a device is looked for). True if
// it is held again.
bool Reopen();

// Starts writing count bytes to the held device; neither waited for nor
// checked. Nothing happens while the device is dropped or closed.
void Write(const std::uint8_t* data, std::size_t count);

// Gives everything back: the device, the exclusive-use flag and lock file
// it set, and what Interrupt uses. Nothing happens when nothing is held.
void Close();

// Opens name exactly as Open does and gives it back at once, setting no
// exclusive-use flag and writing no lock file: "" if it opened, else why
// not, in the same words.
std::string Probe(const std::string& name);

// True if name is the port the link has open. On POSIX only while the
// device is held (not while the line is down): a name is a path there, and
// the device behind it may be another by then.
bool Holds(const std::string& name);

// Removes our lock file, if there is one, with async-signal-safe calls
// only (see RemovePortLockFile).
void RemoveLockFile() noexcept;

// The reasons a line cannot be set up, on every platform; systemText is
// the system's error.
inline std::string LineNotSet(const std::string& systemText)
{
    return "the line cannot be set to 9600 8N1 (" + systemText + ")";
}
inline std::string TimeoutsNotSet(const std::string& systemText)
{
    return "the port's time-outs cannot be set (" + systemText + ")";
}

} // namespace backend
