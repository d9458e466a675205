#include "PortUnit.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/BlockAssembler.h"
#include "link/LineTally.h"
#include "link/PortAccess.h"
#include "link/PortDiscovery.h"
#include "link/PortUnitShared.h"

namespace {

// The device as taken; replaced by the reader when the line goes down
// (fd -1 then) and when the device comes back. The lock keeps SendFrame
// from writing to a descriptor being closed or replaced.
TakenDevice held;
std::mutex portFdLock;
int wakeRead = -1;
int wakeWrite = -1;
std::thread reader;

// How long the reader rests between attempts to open a device that has
// gone away (an unplugged adapter, a hang-up).
constexpr int LineDownPauseMs = 50;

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

// What the reader needs to find the device again, copied at OpenPort so the
// reader shares nothing with the UI thread but the held device.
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

// 9600 baud, 8 data bits, no parity, 1 stop bit, raw: every byte passes
// through untouched, no flow control, modem status ignored, DTR and RTS off.
// Results are deliberately not checked (a pseudo-terminal refuses some).
void ConfigureLine(int fd)
{
    termios tio{};
    ::tcgetattr(fd, &tio);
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
    ::tcsetattr(fd, TCSANOW, &tio);
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);
    // Start with an empty input queue, as a freshly opened port does.
    ::tcflush(fd, TCIFLUSH);
}

void ReaderLoop(Follow follow, int wakeFd, std::function<void()> callback)
{
    BlockAssembler assembler;
    std::uint8_t buffer[512];
    int fd;
    {
        std::lock_guard<std::mutex> lock(portFdLock);
        fd = held.fd;
    }
    for (;;) {
        if (fd < 0) {
            // The device is closed: rest, then look for it again.
            pollfd wake{wakeFd, POLLIN, 0};
            const int r = ::poll(&wake, 1, LineDownPauseMs);
            if (r > 0)
                return;
            if (r < 0)
                continue;
            TakenDevice fresh = Reacquire(follow);
            if (fresh.fd < 0)
                continue;
            ConfigureLine(fresh.fd);
            fd = fresh.fd;
            NoteNode(follow, fresh.rdev);
            {
                std::lock_guard<std::mutex> lock(portFdLock);
                held = std::move(fresh);
                SetSignalLockPath(held.lockFile);
            }
            assembler.Clear();
            continue;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        bool lineDown = false;
        if (r < 0) {
            if (errno != EINTR)
                lineDown = true;
        } else if (fds[1].revents != 0) {
            return;
        } else if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                TallyBytes(static_cast<std::size_t>(n));
                if (assembler.Feed(buffer, static_cast<std::size_t>(n))) {
                    PublishBlock(assembler.Block());
                    if (callback)
                        callback();
                }
            } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                lineDown = true; // end of file or a read error: the line is gone
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            lineDown = true;
        }
        if (lineDown) {
            // Give the device up at once: a hung-up descriptor would keep
            // the device's number (and the node) from coming back.
            std::lock_guard<std::mutex> lock(portFdLock);
            SetSignalLockPath({});
            GiveBackDevice(held);
            fd = -1;
        }
    }
}

} // namespace

bool OpenPort(const std::string& name)
{
    // Never leave a reader running behind a new one.
    ClosePort();
    PortOpen = false;
    HostView host(PortFolders.sysDir, PortFolders.procDir, LockFolders);
    TakenDevice device = TakeDevice(name, host, TakeFor::Use);
    if (device.fd < 0)
        return false;
    ConfigureLine(device.fd);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        GiveBackDevice(device);
        return false;
    }
    Follow follow = MakeFollow(name, device.rdev);
    {
        std::lock_guard<std::mutex> lock(portFdLock);
        held = std::move(device);
        SetSignalLockPath(held.lockFile);
    }
    try {
        if (ReaderStartFails)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        reader = std::thread(ReaderLoop, std::move(follow), pipeFds[0], ReaderCallback());
    } catch (const std::exception&) {
        {
            std::lock_guard<std::mutex> lock(portFdLock);
            SetSignalLockPath({});
            GiveBackDevice(held);
        }
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    PortOpen = true;
    return true;
}

void SendFrame()
{
    if (!PortOpen)
        return;
    std::lock_guard<std::mutex> lock(portFdLock);
    if (held.fd < 0)
        return; // the line is down
    [[maybe_unused]] const ssize_t written = ::write(held.fd, TxFrame.data(), TxFrame.size());
}

void ClosePort()
{
    if (!PortOpen)
        return;
    PortOpen = false;
    const std::uint8_t wake = 1;
    [[maybe_unused]] const ssize_t w = ::write(wakeWrite, &wake, 1);
    if (reader.joinable())
        reader.join();
    ::close(wakeRead);
    ::close(wakeWrite);
    wakeRead = wakeWrite = -1;
    std::lock_guard<std::mutex> lock(portFdLock);
    SetSignalLockPath({});
    GiveBackDevice(held);
}

void RemovePortLockFile() noexcept
{
    const int slot = signalLockSlot.exchange(-1);
    if (slot >= 0)
        ::unlink(signalLockPaths[slot]);
}

bool CanOpenPort(const std::string& name)
{
    HostView host(PortFolders.sysDir, PortFolders.procDir, LockFolders);
    TakenDevice device = TakeDevice(name, host, TakeFor::Probe);
    const bool opened = device.fd >= 0;
    GiveBackDevice(device);
    return opened;
}

std::string WhyCannotOpen(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && IsOpenHere(st.st_rdev))
        return {};
    HostView host(PortFolders.sysDir, PortFolders.procDir, LockFolders);
    TakenDevice device = TakeDevice(path, host, TakeFor::Probe);
    std::string reason = device.fd >= 0 ? std::string() : device.reason;
    GiveBackDevice(device);
    return reason;
}

bool IsOpenHere(dev_t rdev)
{
    std::lock_guard<std::mutex> lock(portFdLock);
    return held.fd >= 0 && held.rdev == rdev;
}
