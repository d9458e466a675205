#include "PortRegistration.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Readlink(const std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Creates every missing folder on the way to (and including) dir, 0700.
bool MakeFolders(const std::string& dir)
{
    if (dir.empty())
        return true;
    std::size_t pos = 0;
    for (;;) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (!part.empty()) {
            if (::mkdir(part.c_str(), 0700) == 0) {
                ::chmod(part.c_str(), 0700); // whatever the umask
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (pos == std::string::npos)
            break;
    }
    struct stat st{};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name beside path for something about to be renamed into its place.
std::string TemporaryBeside(const std::string& path)
{
    static std::atomic<unsigned> serial{0};
    return path + ".new-" + std::to_string(::getpid()) + "-"
        + std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
}

// True if nothing is at path or what is there is of the given type.
bool FreeOr(const std::string& path, mode_t type)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    return (st.st_mode & S_IFMT) == type;
}

// Points linkPath at target by way of a temporary link and a rename, so the
// link is never missing while it is replaced. Refuses to replace anything
// but a symlink.
bool PlaceLink(const std::string& linkPath, const std::string& target)
{
    if (!FreeOr(linkPath, S_IFLNK))
        return false;
    const std::string temporary = TemporaryBeside(linkPath);
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0)
        return false;
    if (::rename(temporary.c_str(), linkPath.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Creates a new lock file, locks it and only then renames it to lockPath, so
// whatever is found at lockPath is either locked by a live owner or stale,
// never a file someone is still about to lock. The locked descriptor, or -1.
int PlaceLock(const std::string& lockPath)
{
    if (!FreeOr(lockPath, S_IFREG))
        return -1;
    const std::string temporary = TemporaryBeside(lockPath);
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool ready = ::fchmod(fd, 0600) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0
        && ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    if (!ready || ::rename(temporary.c_str(), lockPath.c_str()) != 0) {
        ::unlink(temporary.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SameFile(int fd, const std::string& path)
{
    struct stat held{};
    struct stat there{};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev
        && held.st_ino == there.st_ino;
}

// Whether some open file description holds a lock on the file at path.
bool LockedByAnyone(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // lets go of the shared lock, if it was taken
    return held;
}

} // namespace

long PortRegistration::LiveOwner(const std::string& linkPath)
{
    const std::string lockPath = LockPathFor(linkPath);
    if (!LockedByAnyone(lockPath))
        return -1;
    long pid = 0;
    if (const int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
        char text[32] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0)
            pid = std::strtol(text, nullptr, 10);
    }
    return pid > 0 ? pid : 0;
}

bool PortRegistration::LockIsOurs() const
{
    return lockFd_ >= 0 && SameFile(lockFd_, LockPathFor(linkPath_));
}

void PortRegistration::Release(bool removeFiles)
{
    if (linkPath_.empty())
        return;
    if (removeFiles) {
        // The link first: a link is never left behind with its lock held.
        if (!linkTarget_.empty() && Readlink(linkPath_) == linkTarget_)
            ::unlink(linkPath_.c_str());
        if (LockIsOurs())
            ::unlink(LockPathFor(linkPath_).c_str());
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);
    lockFd_ = -1;
    linkPath_.clear();
    linkTarget_.clear();
}

bool PortRegistration::Register(const std::string& linkPath, const std::string& target)
{
    if (linkPath.empty() || target.empty())
        return false;
    const auto slash = linkPath.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(linkPath.substr(0, slash)))
        return false;
    const std::string lockPath = LockPathFor(linkPath);
    if (!FreeOr(linkPath, S_IFLNK))
        return false;
    // Another live simulator serves this name: it stays its own.
    if (!(linkPath == linkPath_ && LockIsOurs()) && LockedByAnyone(lockPath))
        return false;
    const int fd = PlaceLock(lockPath);
    if (fd < 0)
        return false;
    const bool samePath = linkPath == linkPath_;
    if (!PlaceLink(linkPath, target)) {
        if (SameFile(fd, lockPath))
            ::unlink(lockPath.c_str());
        ::close(fd);
        if (samePath) // our old lock file is gone already
            Release(true);
        return false;
    }
    // At the same path the new link and lock file have replaced the old
    // ones, which must not be removed now.
    Release(!samePath);
    linkPath_ = linkPath;
    linkTarget_ = target;
    lockFd_ = fd;
    return true;
}

void PortRegistration::Withdraw()
{
    if (linkPath_.empty() || linkTarget_.empty())
        return;
    if (Readlink(linkPath_) == linkTarget_)
        ::unlink(linkPath_.c_str());
    linkTarget_.clear();
}

bool PortRegistration::Place(const std::string& target)
{
    if (linkPath_.empty() || target.empty())
        return false;
    struct stat st{};
    const bool present = ::lstat(linkPath_.c_str(), &st) == 0;
    const bool linkOurs = !present || (!linkTarget_.empty() && Readlink(linkPath_) == linkTarget_);
    if (!LockIsOurs() || !linkOurs) {
        // Taken over: whatever is there now is someone else's, except a lock
        // file of ours, which would make their link look alive on our lock.
        linkTarget_.clear();
        Release(true);
        return false;
    }
    if (!PlaceLink(linkPath_, target))
        return false;
    linkTarget_ = target;
    return true;
}

void PortRegistration::Unregister()
{
    Release(true);
}
