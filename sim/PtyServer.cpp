#include "PtyServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "protocol/Frame.h"

namespace {

using Clock = std::chrono::steady_clock;

// One byte on a 9600-baud 8N1 line: 10 bits.
constexpr auto ByteTime = std::chrono::microseconds(1042);
// How long a write may wait for room on the line before the rest is dropped
// (nobody reads the slave side).
constexpr int WriteStallMs = 200;

#ifdef __linux__
// Linux's posix_openpt passes the flags on to open(), so the master can be
// close-on-exec from the start.
constexpr int OpenptCloexec = O_CLOEXEC;
#else
constexpr int OpenptCloexec = 0;
#endif

Clock::duration ByteTimes(std::size_t count)
{
    return std::chrono::duration_cast<Clock::duration>(ByteTime * count);
}

void MakeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcsetattr(fd, TCSANOW, &tio);
}

void SetCloexec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void SetNonblock(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool WakeSignalled(int wakeFd)
{
    pollfd p{wakeFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Waits until deadline unless the wake pipe says to stop; false when it does.
bool PauseUntil(int wakeFd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return !WakeSignalled(wakeFd);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        pollfd p{wakeFd, POLLIN, 0};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r > 0)
            return false;
        if (r < 0 && errno != EINTR)
            return true; // cannot wait here; carry on rather than spin
    }
}

// Waits for d unless the wake pipe says to stop; false when it does.
bool PauseFor(int wakeFd, Clock::duration d)
{
    return PauseUntil(wakeFd, Clock::now() + d);
}

// Writes everything unless the line stays full for WriteStallMs or the wake
// pipe (if any) says to stop. False if not everything was written.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t count, int wakeFd)
{
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n > 0) {
            data += n;
            count -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, WriteStallMs);
            if (r <= 0 || (wakeFd >= 0 && fds[1].revents != 0))
                return false;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Linux keeps a terminal's exclusive mode (TIOCEXCL, which the panel sets)
// until the last descriptor on it closes. Ours never does, so once nobody
// else has the slave open, exclusive mode is cleared: otherwise the panel
// could not open the port again after closing it.
void WatchOpeners([[maybe_unused]] int& notifyFd, [[maybe_unused]] int keepFd, [[maybe_unused]] int& openers)
{
#ifdef __linux__
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(notifyFd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            notifyFd = -1; // broken: stop watching
            return;
        }
        for (ssize_t at = 0; at < n;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                openers = 0;
                ::ioctl(keepFd, TIOCNXCL);
            }
            if (event.mask & IN_OPEN)
                ++openers;
            if (event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                openers = std::max(0, openers - 1);
                if (openers == 0)
                    ::ioctl(keepFd, TIOCNXCL);
            }
            if (event.mask & IN_IGNORED) {
                notifyFd = -1;
                return;
            }
        }
    }
#endif
}

} // namespace

bool PtyServer::Open()
{
    if (server_.joinable())
        return true;
    if (!device_.empty()) {
        const int d = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (d < 0)
            return false;
        if (!::isatty(d)) {
            ::close(d);
            return false;
        }
        MakeRaw(d);
        return Start(d, -1, -1, device_);
    }
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | OpenptCloexec);
    if (m < 0)
        return false;
    SetCloexec(m);
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return false;
    }
    SetNonblock(m);
    MakeRaw(m);
    int k = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (k < 0) {
        ::close(m);
        return false;
    }
    MakeRaw(k);
    int n = -1;
#ifdef __linux__
    n = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (n >= 0 && ::inotify_add_watch(n, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        CloseFd(n);
#endif
    return Start(m, k, n, name);
}

// Takes the descriptors (closing them on failure) and starts serving.
bool PtyServer::Start(int masterFd, int keepFd, int notifyFd, const std::string& name)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        for (int fd : {notifyFd, keepFd, masterFd})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    for (int fd : pipeFds) {
        SetCloexec(fd);
        SetNonblock(fd);
    }
    master_ = masterFd;
    keep_ = keepFd;
    notify_ = notifyFd;
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    slavePath_ = name;
    // The thread gets copies of the descriptors; they stay open until it
    // has been joined.
    try {
        server_ = std::thread(&PtyServer::Serve, this, master_, keep_, notify_, wakeRead_);
    } catch (...) {
        CloseFds();
        return false;
    }
    return true;
}

bool PtyServer::Close()
{
    if (!server_.joinable())
        return false;
    const std::uint8_t wake = 1;
    [[maybe_unused]] const ssize_t w = ::write(wakeWrite_, &wake, 1);
    server_.join();
    CloseFds();
    return true;
}

void PtyServer::CloseFds()
{
    CloseFd(master_);
    CloseFd(keep_);
    CloseFd(notify_);
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
    slavePath_.clear();
}

void PtyServer::Write(const std::vector<std::uint8_t>& bytes)
{
    if (master_ >= 0 && !bytes.empty())
        WriteAll(master_, bytes.data(), bytes.size(), -1);
}

void PtyServer::Serve(int masterFd, int keepFd, int notifyFd, int wakeFd)
{
    std::vector<std::uint8_t> rx;
    std::uint8_t buffer[512];
    bool lineUp = true;
    int openers = 0;
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wakeFd, POLLIN, 0};
        const nfds_t notifyAt = notifyFd >= 0 ? count : 0;
        if (notifyFd >= 0)
            fds[count++] = {notifyFd, POLLIN, 0};
        const nfds_t masterAt = lineUp ? count : 0;
        if (lineUp)
            fds[count++] = {masterFd, POLLIN, 0};
        const int r = ::poll(fds, count, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        if (notifyAt != 0 && fds[notifyAt].revents != 0)
            WatchOpeners(notifyFd, keepFd, openers);
        if (masterAt == 0)
            continue;
        const short ev = fds[masterAt].revents;
        if (ev & POLLIN) {
            const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
            if (n > 0) {
                rx.insert(rx.end(), buffer, buffer + n);
                if (!Consume(rx, masterFd, wakeFd))
                    return;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            lineUp = false; // the pair is broken; only a wake-up ends this
        } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
            lineUp = false;
        }
    }
}

// Takes whole frames off the front of rx and deals with them; bytes that
// cannot start a valid frame are recorded as invalid. A frame start that has
// not all arrived yet stays in rx. False when the thread is to stop.
bool PtyServer::Consume(std::vector<std::uint8_t>& rx, int masterFd, int wakeFd)
{
    std::vector<std::uint8_t> junk;
    const auto flushJunk = [&] {
        if (!junk.empty()) {
            handler_.Record({Clock::now(), true, junk}, FrameKind::Invalid, 0);
            junk.clear();
        }
    };
    std::size_t pos = 0;
    bool keepGoing = true;
    while (keepGoing) {
        while (pos < rx.size() && rx[pos] != CommandStart && rx[pos] != ReplyStart)
            junk.push_back(rx[pos++]);
        if (rx.size() - pos < FrameSize)
            break;
        const std::uint8_t* f = rx.data() + pos;
        if (f[5] != FrameEnd || f[4] != ComputeChecksum(f)) {
            junk.push_back(rx[pos++]);
            continue;
        }
        flushJunk();
        const std::vector<std::uint8_t> frame(f, f + FrameSize);
        pos += FrameSize;
        const std::uint8_t code = frame[1];
        if (frame[0] == CommandStart) {
            handler_.Record({Clock::now(), true, frame}, FrameKind::Command, code);
            const auto parameter = static_cast<std::uint8_t>((frame[2] >> 4) | (frame[3] & 0xF0));
            const LineReply reply = handler_.Answer(code, parameter);
            keepGoing = !reply.send || Reply(reply, code, masterFd, wakeFd);
        } else {
            handler_.Record({Clock::now(), true, frame}, FrameKind::Echo, code);
        }
    }
    flushJunk();
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(pos));
    return keepGoing;
}

// Writes one reply with its pacing; false when the thread is to stop.
bool PtyServer::Reply(const LineReply& reply, std::uint8_t code, int masterFd, int wakeFd)
{
    // The pseudo-terminal hands over the command at once; on a real line its
    // six bytes take their time to arrive before the controller can answer.
    // Byte times run on one schedule from here, so the pauses' own overshoot
    // does not add up.
    Clock::time_point lineClock = Clock::now() + ByteTimes(FrameSize);
    if (reply.byteTiming && !PauseUntil(wakeFd, lineClock))
        return false;
    if (reply.delayMs > 0 && !PauseFor(wakeFd, std::chrono::milliseconds(reply.delayMs)))
        return false;
    handler_.Record({Clock::now(), false, reply.bytes}, FrameKind::Reply, code);

    const std::size_t total = reply.bytes.size();
    if (total == 0)
        return true;
    const std::size_t pieces = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, reply.pieces)), 1, total);
    std::size_t done = 0;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        const std::size_t end = total * (piece + 1) / pieces;
        if (piece > 0 && reply.pauseMs > 0 && !PauseFor(wakeFd, std::chrono::milliseconds(reply.pauseMs)))
            return false;
        if (reply.byteTiming) {
            for (; done < end; ++done) {
                lineClock = std::max<Clock::time_point>(lineClock + ByteTimes(1), Clock::now());
                if (!PauseUntil(wakeFd, lineClock))
                    return false;
                if (!WriteAll(masterFd, &reply.bytes[done], 1, wakeFd))
                    return !WakeSignalled(wakeFd);
            }
        } else {
            if (!WriteAll(masterFd, &reply.bytes[done], end - done, wakeFd))
                return !WakeSignalled(wakeFd);
            done = end;
        }
    }
    return true;
}
