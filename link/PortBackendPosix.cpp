// The port link's backend on Linux and other POSIX systems: serial devices
// by path, taken with the checks of PortAccess.h, and found again after the
// line went down wherever a USB adapter now is (see PortUnit.h).
#include "link/PortBackend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "link/PortAccess.h"
#include "link/PortDiscovery.h"

namespace {

// The device as taken; replaced by the reader when the line goes down
// (fd -1 then) and when the device comes back. The lock keeps Write from
// writing to a descriptor being closed or replaced.
TakenDevice held;
std::mutex heldLock;
// A byte written to wakeWrite ends the reader's wait (Interrupt).
int wakeRead = -1;
int wakeWrite = -1;

// Our lock file's path for RemovePortLockFile: two buffers, so that the one
// a signal handler may be reading is never the one being written.
char signalLockPaths[2][PATH_MAX];
std::atomic<int> signalLockSlot{-1};

void SetSignalLockPath(const std::string& file)
{
    if (file.empty() || file.size() >= PATH_MAX) {
        signalLockSlot.store(-1);
        return;
    }
    const int next = signalLockSlot.load() == 0 ? 1 : 0;
    std::memcpy(signalLockPaths[next], file.c_str(), file.size() + 1);
    signalLockSlot.store(next);
}

// What the reader needs to find the device again, noted by Open (the
// folders as they were then); afterwards the reader's alone.
struct Follow {
    std::string name;
    std::string byId;  // the device's /dev/serial/by-id name, if it has one
    UsbIdentity usb;   // the adapter carrying it, if it is on USB
    std::string devDir;
    std::string sysDir;
    std::string procDir;
    LockFolderList locks;
    // The node the name led to, and the name itself when it is a link. A
    // pseudo-terminal whose master has gone gives its number to the next
    // terminal anyone opens (another program's, a user's shell): a pty is
    // taken back only while it is the very node it was (a hang-up that left
    // it in place), or when its link has been placed anew (a simulator
    // plugged back in).
    dev_t rdev = 0;
    timespec nodeChanged{};
    bool nameIsLink = false;
    ino_t linkIno = 0;
    timespec linkChanged{};
};

// Unix98 pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143.
bool IsPtySlave(dev_t rdev)
{
    return major(rdev) >= 136 && major(rdev) <= 143;
}

std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The USB identity of the device a path leads to (rdev), if sysfs knows one.
UsbIdentity IdentityOfDevice(const std::string& path, dev_t rdev, const std::string& sysDir)
{
    SysTty tty;
    if (!FindSysTty(sysDir, rdev, BaseName(path), tty))
        return {};
    return UsbIdentityOf(tty, sysDir);
}

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Remembers the node the name leads to now, and the link itself.
void NoteNode(Follow& f, dev_t rdev)
{
    f.rdev = rdev;
    f.nodeChanged = {};
    f.nameIsLink = false;
    struct stat st{};
    if (::stat(f.name.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
        f.nodeChanged = st.st_ctim;
    struct stat link{};
    if (::lstat(f.name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        f.nameIsLink = true;
        f.linkIno = link.st_ino;
        f.linkChanged = link.st_ctim;
    }
}

// May a pseudo-terminal found at path (st) be taken back?
bool PtyMayBeTakenBack(const Follow& f, const std::string& path, const struct stat& st)
{
    if (st.st_rdev == f.rdev && SameTime(st.st_ctim, f.nodeChanged))
        return true;
    struct stat link{};
    return f.nameIsLink && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
        && (link.st_ino != f.linkIno || !SameTime(link.st_ctim, f.linkChanged));
}

Follow MakeFollow(const std::string& name, dev_t rdev)
{
    Follow f;
    f.name = name;
    f.devDir = PortFolders.devDir;
    f.sysDir = PortFolders.sysDir;
    f.procDir = PortFolders.procDir;
    f.locks = LockFolders;
    // A stable name for the same device: the name itself when it is one.
    const std::string byIdDir = PortFolders.byIdDir;
    if (!byIdDir.empty()) {
        const std::string prefix = byIdDir.back() == '/' ? byIdDir : byIdDir + "/";
        if (name.starts_with(prefix)) {
            f.byId = name;
        } else {
            for (const auto& n : FolderEntries(byIdDir)) {
                struct stat st{};
                const std::string path = JoinPath(byIdDir, n);
                if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
                    f.byId = path;
                    break;
                }
            }
        }
    }
    f.usb = IdentityOfDevice(name, rdev, f.sysDir);
    NoteNode(f, rdev);
    return f;
}

// One attempt to find the device again and take it.
TakenDevice Reacquire(const Follow& f)
{
    // A USB adapter: wherever it is now, under its stable name, its old
    // name or a new one. Otherwise its stable name, when it has one (its
    // old plain name may now be another device's), or else its name.
    std::vector<std::string> paths;
    if (!f.byId.empty())
        paths.push_back(f.byId);
    if (f.usb.Known() || f.byId.empty())
        paths.push_back(f.name);
    if (f.usb.Known())
        for (const SysTty& tty : ReadSysTtys(f.sysDir))
            if (tty.hasDevice && UsbIdentityOf(tty, f.sysDir).SameAdapter(f.usb))
                paths.push_back(JoinPath(f.devDir, tty.name));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (std::find(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i), path)
            != paths.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            continue;
        // A USB adapter is taken back only where it is: another adapter
        // that now has its old name is not it.
        if (f.usb.Known() && !IdentityOfDevice(path, st.st_rdev, f.sysDir).SameAdapter(f.usb))
            continue;
        // The name itself is only a name; a stable name or an adapter's
        // identity say more.
        if (path == f.name && IsPtySlave(st.st_rdev) && !PtyMayBeTakenBack(f, path, st))
            continue;
        HostView host(f.sysDir, f.procDir, f.locks);
        TakenDevice t = TakeDevice(path, host, TakeFor::Use);
        if (t.fd >= 0)
            return t;
    }
    return {};
}

Follow follow;

// 9600 baud, 8 data bits, no parity, 1 stop bit, raw: every byte passes
// through untouched, no flow control, modem status ignored, DTR and RTS off.
// "" or why the line could not be set. The modem lines are not checked (a
// pseudo-terminal has none).
std::string ConfigureLine(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return backend::LineNotSet(std::strerror(errno));
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON
                                          | IXOFF | IXANY | INPCK | IGNPAR);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return backend::LineNotSet(std::strerror(errno));
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);
    // Start with an empty input queue, as a freshly opened port does.
    ::tcflush(fd, TCIFLUSH);
    return {};
}

} // namespace

std::string backend::Open(const std::string& name)
{
    HostView host(PortFolders.sysDir, PortFolders.procDir, LockFolders);
    TakenDevice device = TakeDevice(name, host, TakeFor::Use);
    if (device.fd < 0)
        return device.reason;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        GiveBackDevice(device);
        return std::strerror(error);
    }
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    follow = MakeFollow(name, device.rdev);
    std::lock_guard<std::mutex> lock(heldLock);
    held = std::move(device);
    SetSignalLockPath(held.lockFile);
    return {};
}

std::string backend::Configure()
{
    return ConfigureLine(held.fd);
}

backend::ReadResult backend::Read(std::uint8_t* buffer, std::size_t size)
{
    pollfd fds[2] = {{held.fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0)
        return {errno == EINTR ? ReadOutcome::Again : ReadOutcome::LineDown};
    if (fds[1].revents != 0)
        return {ReadOutcome::Stopped};
    if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(held.fd, buffer, size);
        if (n > 0)
            return {ReadOutcome::Bytes, static_cast<std::size_t>(n)};
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return {ReadOutcome::Again};
        return {ReadOutcome::LineDown}; // end of file or a read error: the line is gone
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
        return {ReadOutcome::LineDown};
    return {ReadOutcome::Again};
}

void backend::Interrupt()
{
    if (wakeWrite < 0)
        return;
    const std::uint8_t wake = 1;
    [[maybe_unused]] const ssize_t w = ::write(wakeWrite, &wake, 1);
}

void backend::Drop()
{
    std::lock_guard<std::mutex> lock(heldLock);
    SetSignalLockPath({});
    GiveBackDevice(held);
}

bool backend::Reopen()
{
    TakenDevice fresh = Reacquire(follow);
    if (fresh.fd < 0)
        return false;
    if (!ConfigureLine(fresh.fd).empty()) {
        GiveBackDevice(fresh);
        return false;
    }
    NoteNode(follow, fresh.rdev);
    std::lock_guard<std::mutex> lock(heldLock);
    held = std::move(fresh);
    SetSignalLockPath(held.lockFile);
    return true;
}

void backend::Write(const std::uint8_t* data, std::size_t count)
{
    std::lock_guard<std::mutex> lock(heldLock);
    if (held.fd < 0)
        return; // the line is down
    [[maybe_unused]] const ssize_t written = ::write(held.fd, data, count);
}

void backend::Close()
{
    for (int* fd : {&wakeRead, &wakeWrite}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    std::lock_guard<std::mutex> lock(heldLock);
    SetSignalLockPath({});
    GiveBackDevice(held);
}

std::string backend::Probe(const std::string& name)
{
    HostView host(PortFolders.sysDir, PortFolders.procDir, LockFolders);
    TakenDevice device = TakeDevice(name, host, TakeFor::Probe);
    std::string reason = device.fd >= 0 ? std::string() : device.reason;
    GiveBackDevice(device);
    return reason;
}

bool backend::Holds(const std::string& name)
{
    struct stat st{};
    return ::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && IsOpenHere(st.st_rdev);
}

void backend::RemoveLockFile() noexcept
{
    const int slot = signalLockSlot.exchange(-1);
    if (slot >= 0)
        ::unlink(signalLockPaths[slot]);
}

bool IsOpenHere(dev_t rdev)
{
    std::lock_guard<std::mutex> lock(heldLock);
    return held.fd >= 0 && held.rdev == rdev;
}
