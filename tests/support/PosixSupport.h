// Shared pieces of the Qt-free core tests: reading what the other side of a
// pseudo-terminal wrote, and processes that are alive or gone.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Up to n bytes read from fd (a pseudo-terminal's master), giving up after
// timeoutMs.
inline std::vector<std::uint8_t> ReadFor(int fd, std::size_t n, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || !(p.revents & POLLIN))
            break;
        std::uint8_t buf[256];
        const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// A child process, killed and reaped when this goes; pid -1 for none.
struct ChildProcess {
    pid_t pid = -1;

    ChildProcess() = default;
    explicit ChildProcess(pid_t p) : pid(p) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    // A process that has ended but is not reaped until this goes (a
    // zombie); pid -1 if it did not become one within a second.
    static ChildProcess Ended()
    {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(0);
        for (int i = 0; pid > 0 && i < 100; ++i) {
            siginfo_t info{};
            if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return ChildProcess(pid);
            ::usleep(10000);
        }
        if (pid > 0)
            ChildProcess reaped(pid); // killed and reaped at once
        return ChildProcess();
    }

    // A process that lives until the test ends it.
    static ChildProcess Living()
    {
        const pid_t pid = ::fork();
        if (pid == 0)
            for (;;)
                ::pause();
        return ChildProcess(pid);
    }
};

// The id of a process that has just ended (and been reaped).
inline pid_t DeadProcess()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

#ifndef TIOCGEXCL
#define TIOCGEXCL _IOR('T', 0x40, int)
#endif

// True if another opener could take the device at path now: it opens, and
// nobody holds a flock on it (what the link takes while it has the port).
inline bool AnotherOpenerCanTake(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// False where a terminal's exclusive-use flag cannot be read (TIOCGEXCL):
// the arm64 tests under qemu-user, whose ioctl table lacks it. Checks of
// the flag itself are left out there; a real kernel always has it.
inline bool ExclusiveFlagReadable()
{
    static const bool readable = [] {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0)
            return true;
        int flag = 0;
        const bool ok = ::ioctl(master, TIOCGEXCL, &flag) == 0;
        ::close(master);
        return ok;
    }();
    return readable;
}
