#include "PortAccess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef TIOCGEXCL
#define TIOCGEXCL _IOR('T', 0x40, int)
#endif

namespace {

// A device whose exclusive-use flag we set but could not clear: the
// descriptor had been hung up when it was closed. On a pseudo-terminal the
// flag outlives that; finding it set on this device is finding our own.
std::mutex strandedLock;
bool strandedSet = false;
dev_t strandedDevice = 0;

bool IsStranded(dev_t rdev)
{
    std::lock_guard<std::mutex> lock(strandedLock);
    return strandedSet && strandedDevice == rdev;
}

void SetStranded(dev_t rdev, bool stranded)
{
    std::lock_guard<std::mutex> lock(strandedLock);
    if (stranded) {
        strandedSet = true;
        strandedDevice = rdev;
    } else if (strandedSet && strandedDevice == rdev) {
        strandedSet = false;
    }
}

// The process holding a flock on the file st describes, from <proc>/locks;
// 0 if none is listed.
pid_t FlockHolder(const struct stat& st, const std::string& procDir)
{
    std::FILE* f = std::fopen(JoinPath(procDir, "locks").c_str(), "re");
    if (!f)
        return 0;
    char line[256];
    pid_t found = 0;
    while (!found && std::fgets(line, sizeof line, f)) {
        if (std::strstr(line, "->")) // a waiter, not a holder
            continue;
        char kind[16];
        long pid = 0;
        unsigned maj = 0;
        unsigned min = 0;
        unsigned long ino = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &maj, &min, &ino) != 5)
            continue;
        if (std::strcmp(kind, "FLOCK") == 0 && ino == st.st_ino && makedev(maj, min) == st.st_dev && pid > 0)
            found = static_cast<pid_t>(pid);
    }
    std::fclose(f);
    return found;
}

std::string ReasonForErrno(int error, gid_t group)
{
    switch (error) {
    case EACCES:
        return refusal::PermissionDenied(group);
    case EPERM:
        return refusal::DevicePolicy;
    case EBUSY:
        return refusal::Exclusive;
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return refusal::NotFound;
    default:
        return std::strerror(error);
    }
}

TakenDevice Refused(std::string reason)
{
    TakenDevice t;
    t.reason = std::move(reason);
    return t;
}

} // namespace

std::string refusal::PermissionDenied(gid_t deviceGroup)
{
    std::string groupName = "dialout";
    group gr{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getgrgid_r(deviceGroup, &gr, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name
        && std::strcmp(found->gr_name, "uucp") == 0)
        groupName = "uucp";
    return "permission denied (add yourself to the " + groupName + " group: sudo usermod -aG " + groupName
           + " $USER, then log in again)";
}

HostView::HostView(std::string sysDir, std::string procDir, LockFolderList locks)
    : sysDir_(std::move(sysDir)), procDir_(std::move(procDir)), locks_(std::move(locks)),
      consoles_(ReadConsoles(sysDir_))
{
}

const TerminalOwners& HostView::Owners()
{
    if (!ownersRead_) {
        owners_ = ReadControllingTerminals(procDir_);
        ownersRead_ = true;
    }
    return owners_;
}

TakenDevice TakeDevice(const std::string& path, HostView& host, TakeFor purpose)
{
    if (path.empty())
        return Refused(refusal::NotFound);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return Refused(ReasonForErrno(errno, 0));
    if (!S_ISCHR(st.st_mode))
        return Refused(refusal::NotSerial);
    const dev_t rdev = st.st_rdev;

    // Decided without opening anything: the console, /dev/tty (the
    // caller's own terminal), /dev/ptmx, session terminals, UUCP locks.
    if (major(rdev) == 5) {
        if (minor(rdev) == 1)
            return Refused(refusal::Console);
        return Refused(minor(rdev) == 0 ? refusal::LoginTerminal : refusal::NotSerial);
    }
    if (host.Consoles().Contains(rdev))
        return Refused(refusal::Console);
    if (host.Owners().contains(rdev))
        return Refused(refusal::LoginTerminal);
    const std::string lockName = UucpLockName(path);
    if (const LockHolder holder = FindLockHolder(lockName, host.Locks()); holder.busy)
        return Refused(holder.pid > 0 ? InUseByProcess(holder.pid, host.ProcDir()) : refusal::InUse);

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        TakenDevice t = Refused(error == EIO ? refusal::NoUart : ReasonForErrno(error, st.st_gid));
        t.noUart = error == EIO;
        return t;
    }
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != rdev) {
        ::close(fd); // replaced between the look and the open
        return Refused(refusal::NotFound);
    }
    // Never write frames into anything but a terminal device.
    if (!::isatty(fd)) {
        ::close(fd);
        return Refused(refusal::NotSerial);
    }

    TakenDevice t;
    t.fd = fd;
    t.rdev = rdev;
    // Another holder's exclusive flag (root opens through it): the port
    // is theirs, and the flag stays as it is.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        if (!IsStranded(rdev)) {
            ::close(fd);
            return Refused(refusal::Exclusive);
        }
        t.exclusiveSet = true; // our own, left over from a hung-up descriptor
    } else {
        SetStranded(rdev, false);
    }
    // The lock keeps out a second copy of this program and others that
    // flock, whoever runs them.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const pid_t holder = FlockHolder(opened, host.ProcDir());
        ::close(fd);
        return Refused(holder > 0 && holder != ::getpid() ? InUseByProcess(holder, host.ProcDir()) : refusal::InUse);
    }
    if (purpose == TakeFor::Probe)
        return t;

    // TIOCEXCL keeps other unprivileged programs out.
    if (!t.exclusiveSet && ::ioctl(fd, TIOCEXCL) == 0)
        t.exclusiveSet = true;
    LockHolder holder;
    t.lockFile = TakeUucpLock(lockName, host.Locks(), holder);
    if (holder.busy) {
        GiveBackDevice(t);
        return Refused(holder.pid > 0 ? InUseByProcess(holder.pid, host.ProcDir()) : refusal::InUse);
    }
    return t;
}

void GiveBackDevice(TakenDevice& device)
{
    if (device.fd >= 0) {
        // The flag belongs to the terminal, not to the descriptor: on a
        // pseudo-terminal it outlives the close and would keep every
        // unprivileged program out, this one included.
        if (device.exclusiveSet)
            SetStranded(device.rdev, ::ioctl(device.fd, TIOCNXCL) != 0);
        ::close(device.fd);
    }
    DropUucpLock(device.lockFile);
    device = TakenDevice{};
}
