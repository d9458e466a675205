// A virtual port in the ports folder: the symlink NAME that points at the
// simulator's pty slave, and the lock file NAME.lock beside it.
//
// A link is live only while some process holds an exclusive flock on its
// NAME.lock. The registration creates and locks the lock file before it
// places the link, and removes the link before the lock file, so a reader
// that finds the link with its lock held knows its owner is alive. When the
// owner dies, however hard, the kernel drops the lock: the link and the lock
// file left behind are then recognisably stale. The lock descriptor is
// close-on-exec, so no child keeps a dead owner's port alive.
//
// Not thread-safe; HeaterSim calls it under its lock.
#pragma once

#include <string>

class PortRegistration {
public:
    PortRegistration() = default;
    ~PortRegistration() { Unregister(); }
    PortRegistration(const PortRegistration&) = delete;
    PortRegistration& operator=(const PortRegistration&) = delete;

    static std::string LockPathFor(const std::string& linkPath) { return linkPath + ".lock"; }

    // Makes missing parent folders (mode 0700; existing folders are left as
    // they are), creates NAME.lock (mode 0600, holding our process id for
    // people to read), locks it and makes linkPath a symlink to target. A
    // symlink or lock file left there by an owner that is gone is replaced.
    // A name whose lock file is held by another registration (another live
    // simulator) is refused, and nothing of its owner's is touched; so is
    // anything but a symlink or a file at either path. A registration at
    // another path is given up first (a different one is removed as
    // Unregister would).
    bool Register(const std::string& linkPath, const std::string& target);

    // The process id written in linkPath's lock file when another
    // registration holds that lock now (0 if the file names none), or -1
    // when no one holds it.
    static long LiveOwner(const std::string& linkPath);
    bool Registered() const { return lockFd_ >= 0; }
    const std::string& LinkPath() const { return linkPath_; }

    // The port unplugged: removes the link, keeps the lock file and the lock.
    void Withdraw();
    // The port back: places the link again, at target. If someone else has
    // taken the name meanwhile (the lock file or a link there is not ours),
    // the registration is given up and false returned.
    bool Place(const std::string& target);

    // Removes the link and the lock file, each only while it is still ours,
    // and lets go of the lock.
    void Unregister();

private:
    bool LockIsOurs() const;
    void Release(bool removeFiles);

    std::string linkPath_;   // "" = not registered
    std::string linkTarget_; // what our link points at; "" while withdrawn
    int lockFd_ = -1;
};
