#include "UucpLock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/SysInfo.h"

LockFolderList LockFolders;

namespace {

// A lock file that names no process yet may be one that is being written
// (not every program writes it aside first): it counts as taken while it
// is this young.
constexpr time_t FreshLockSeconds = 5;

enum class Content { Pid, Empty, Unreadable };

// The process id a lock file holds: the first integer of its text, or the
// old binary form (exactly four bytes that are not all digits).
Content ReadLockPid(const std::string& file, pid_t& pid, time_t& modified)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return Content::Unreadable;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Content::Unreadable;
    }
    modified = st.st_mtime;
    char buffer[64];
    const ssize_t n = ReadOnceAndClose(fd, buffer, sizeof buffer - 1);
    if (n < 0)
        return Content::Unreadable;
    buffer[n] = '\0';
    if (n == 4) {
        bool text = true;
        for (int i = 0; i < 4; ++i)
            if (!(buffer[i] == ' ' || buffer[i] == '\n' || (buffer[i] >= '0' && buffer[i] <= '9')))
                text = false;
        if (!text) {
            std::int32_t binary;
            std::memcpy(&binary, buffer, sizeof binary);
            pid = static_cast<pid_t>(binary);
            return pid > 0 ? Content::Pid : Content::Empty;
        }
    }
    const char* p = buffer;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    if (end == p || value <= 0 || value > 0x7fffffffL)
        return Content::Empty;
    pid = static_cast<pid_t>(value);
    return Content::Pid;
}

// Looks at one lock file. Returns true if it keeps us out; removes it if
// it is stale.
bool Inspect(const std::string& file, LockHolder& holder)
{
    pid_t pid = 0;
    time_t modified = 0;
    switch (ReadLockPid(file, pid, modified)) {
    case Content::Unreadable:
        // Missing (the usual case), or a file we may not read: only a
        // file that is there counts.
        if (::access(file.c_str(), F_OK) != 0)
            return false;
        holder = {true, 0, file};
        return true;
    case Content::Empty:
        if (std::time(nullptr) - modified < FreshLockSeconds) {
            holder = {true, 0, file};
            return true;
        }
        ::unlink(file.c_str());
        return false;
    case Content::Pid:
        if (pid == ::getpid())
            return false;
        if (ProcessAlive(pid)) {
            holder = {true, pid, file};
            return true;
        }
        ::unlink(file.c_str()); // stale: its process is gone
        return false;
    }
    return false;
}

// Writes our lock aside in dir; "" if the folder does not take it.
std::string WriteAside(const std::string& dir)
{
    std::string pattern = JoinPath(dir, "LTMP." + std::to_string(::getpid()) + ".XXXXXX");
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    ::fchmod(fd, 0644);
    if (::close(fd) != 0 || !written) {
        ::unlink(pattern.c_str());
        return {};
    }
    return pattern;
}

} // namespace

std::string UucpLockName(const std::string& devicePath)
{
    std::string name = RealPath(devicePath);
    if (name.empty())
        return {};
    if (name.starts_with("/dev/"))
        name.erase(0, 5);
    else
        while (name.starts_with("/"))
            name.erase(0, 1);
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name.empty() ? std::string() : "LCK.." + name;
}

LockHolder FindLockHolder(const std::string& lockName, const LockFolderList& folders)
{
    LockHolder holder;
    if (lockName.empty())
        return holder;
    for (const std::string& dir : folders.read)
        if (Inspect(JoinPath(dir, lockName), holder))
            return holder;
    return {};
}

std::string TakeUucpLock(const std::string& lockName, const LockFolderList& folders, LockHolder& holder)
{
    holder = {};
    if (lockName.empty())
        return {};
    for (const std::string& dir : folders.write) {
        const std::string aside = WriteAside(dir);
        if (aside.empty())
            continue;
        const std::string file = JoinPath(dir, lockName);
        bool placed = false;
        // Twice: once more after removing a stale lock (or our own
        // leftover) that stood in the way.
        for (int attempt = 0; attempt < 2 && !placed; ++attempt) {
            if (::link(aside.c_str(), file.c_str()) == 0) {
                placed = true;
                break;
            }
            if (errno != EEXIST) {
                // A file system without hard links: create it in place.
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (fd >= 0) {
                    char text[16];
                    const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
                    placed = ::write(fd, text, static_cast<std::size_t>(len)) == len;
                    ::close(fd);
                    if (!placed)
                        ::unlink(file.c_str());
                }
                if (placed || errno != EEXIST)
                    break;
            }
            if (Inspect(file, holder))
                break; // someone else's
            // Stale (already removed) or ours: make way.
            ::unlink(file.c_str());
        }
        ::unlink(aside.c_str());
        if (placed)
            return file;
        if (holder.busy)
            return {};
    }
    return {};
}

void DropUucpLock(const std::string& file)
{
    if (file.empty())
        return;
    pid_t pid = 0;
    time_t modified = 0;
    if (ReadLockPid(file, pid, modified) == Content::Pid && pid == ::getpid())
        ::unlink(file.c_str());
}
