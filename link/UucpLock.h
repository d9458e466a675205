// UUCP lock files: how serial programs on Linux (minicom, Qt's serial port,
// screen, many more) mark a port as taken.
//
// The file is LCK..<name> in a lock folder, <name> being the device's path
// under /dev with '/' replaced by '_' (LCK..ttyUSB0, LCK..pts_7). It holds
// the process id of the holder: as text (commonly ten characters, right
// aligned, and a newline) or, in the old binary form, as a 4-byte integer.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Where lock files are looked for and where ours is written (the first
// folder that takes it). Tests point these at folders of their own.
struct LockFolderList {
    std::vector<std::string> read = {"/var/lock", "/run/lock", "/tmp"};
    std::vector<std::string> write = {"/var/lock", "/run/lock"};
};
extern LockFolderList LockFolders;

// "LCK..ttyUSB0" for /dev/ttyUSB0, "LCK..pts_7" for /dev/pts/7; links are
// followed first, so a by-id name or a symlink gives the device's own name.
// "" if the path does not lead anywhere.
std::string UucpLockName(const std::string& devicePath);

// Who holds the lock on a device.
struct LockHolder {
    bool busy = false; // a live process other than this one holds it
    pid_t pid = 0;     // that process; 0 if the file names none (yet)
    std::string file;  // the lock file
};

// Looks for lockName in every read folder. A lock of a process that is
// gone is stale and removed where the folder allows it; a lock of this
// process does not count.
LockHolder FindLockHolder(const std::string& lockName, const LockFolderList& folders);

// Writes our own lock in the first write folder that takes it, atomically
// (written aside, then linked into place). Returns the file written, or ""
// if no folder took it (then the port is used without one) or another
// process holds the device (holder is filled in then).
std::string TakeUucpLock(const std::string& lockName, const LockFolderList& folders, LockHolder& holder);

// Removes a lock file written by TakeUucpLock, if it still names this
// process.
void DropUucpLock(const std::string& file);
