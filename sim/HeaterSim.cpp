#include "HeaterSim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "link/PortDiscovery.h"
#include "protocol/Commands.h"
#include "protocol/Frame.h"

namespace {

using Clock = std::chrono::steady_clock;

// The settings the controller keeps, by set code, with their read codes,
// factory values and the range a set command is clamped to.
struct SettingInfo {
    std::uint8_t setCode;
    std::uint8_t readCode;
    std::uint8_t factory;
    std::uint8_t lo;
    std::uint8_t hi;
};

constexpr SettingInfo Settings[] = {
    {SetFuelKindling, ReadFuelKindling, 50, 10, 100},
    {SetFuelBurning1, ReadFuelBurning1, 45, 10, 100},
    {SetFuelBurning2, ReadFuelBurning2, 40, 10, 100},
    {SetTurbineKindling, ReadTurbineKindling, 3, 0, 10},
    {SetTurbineBurning1, ReadTurbineBurning1, 4, 0, 10},
    {SetTurbineBurning2, ReadTurbineBurning2, 6, 0, 10},
    {SetTimeToWork, ReadTimeToWork, 30, 0, 99},
    {SetCabinFanMode, ReadCabinFanMode, 0, 0, 255},
};
constexpr std::size_t SettingCount = std::size(Settings);

int SettingBySetCode(std::uint8_t code)
{
    for (std::size_t i = 0; i < SettingCount; ++i)
        if (Settings[i].setCode == code)
            return static_cast<int>(i);
    return -1;
}

int SettingByReadCode(std::uint8_t code)
{
    for (std::size_t i = 0; i < SettingCount; ++i)
        if (Settings[i].readCode == code)
            return static_cast<int>(i);
    return -1;
}

// Actuators by their on code; the off code is the on code + 1.
constexpr std::uint8_t ActuatorCodes[] = {PlugOn, WaterPumpOn, FanOn, FuelPumpOn, TurbineOn};
constexpr std::size_t ActuatorCount = std::size(ActuatorCodes);

int ActuatorIndex(std::uint8_t code)
{
    for (std::size_t i = 0; i < ActuatorCount; ++i)
        if (ActuatorCodes[i] == code || ActuatorCodes[i] + 1 == code)
            return static_cast<int>(i);
    return -1;
}

constexpr int DefaultPhaseMs = 3000;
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
// pipe says to stop. False if not everything was written.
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
                ::chmod(part.c_str(), 0700);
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

// Points linkPath at target by way of a temporary link and a rename, so the
// link is never missing while it is replaced. Refuses to replace anything
// but a symlink.
bool PlaceLink(const std::string& linkPath, const std::string& target)
{
    struct stat st{};
    if (::lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        return false;
    static std::atomic<unsigned> serial{0};
    const std::string temporary = linkPath + ".new-" + std::to_string(::getpid()) + "-"
        + std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0)
        return false;
    if (::rename(temporary.c_str(), linkPath.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

struct HeaterSim::Impl {
    // --- the pty pair and the serving thread; only the controlling side
    // touches these, under lifeMu. The serving thread gets copies of the
    // descriptors, which stay open until it has been joined.
    mutable std::mutex lifeMu;
    int master = -1;
    int keep = -1;   // our own descriptor on the slave
    int notify = -1; // watches who opens and closes the slave
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread server;
    std::string slavePath;
    std::string linkPath;   // where Register made a link ("" = none)
    std::string linkTarget; // what that link points at

    // --- everything shared with the serving thread, under mu.
    mutable std::mutex mu;
    mutable std::condition_variable receivedChanged;

    std::uint8_t mode = 0;
    Clock::time_point modeSince = Clock::now();
    int kindlingMs = DefaultPhaseMs;
    int burning1Ms = DefaultPhaseMs;
    int blowingMs = DefaultPhaseMs;
    std::uint8_t voltage = 148;
    std::uint8_t temperature = 25;
    std::array<std::uint8_t, SettingCount> current{};
    std::array<std::uint8_t, SettingCount> permanent{};
    std::array<std::uint8_t, SettingCount> lo{};
    std::array<std::uint8_t, SettingCount> hi{};
    std::array<bool, ActuatorCount> actuators{};

    bool silent = false;
    bool wrongCode = false;
    bool badChecksum = false;
    int dropEvery = 0;
    std::uint64_t dropCounter = 0;
    std::size_t noiseBefore = 0;
    std::size_t noiseAfter = 0;
    int splitPieces = 1;
    int splitPauseMs = 0;
    int delayMs = 0;
    bool byteTiming = false;
    int answerLimit = -1;
    std::set<std::uint8_t> silentCodes;
    std::deque<ScriptStep> script;

    std::deque<SimFrame> log;
    std::deque<ReceivedCommand> received;
    std::size_t receivedCount = 0; // since the last ClearLog, not trimmed
    FrameObserver observer;

    Impl()
    {
        for (std::size_t i = 0; i < SettingCount; ++i) {
            current[i] = permanent[i] = Settings[i].factory;
            lo[i] = Settings[i].lo;
            hi[i] = Settings[i].hi;
        }
    }

    // Moves the mode on for the time that has passed (under mu).
    void Advance(Clock::time_point now)
    {
        for (;;) {
            int phaseMs = 0;
            std::uint8_t next = 0;
            switch (mode) {
            case 1: phaseMs = kindlingMs; next = 2; break;
            case 2: phaseMs = burning1Ms; next = 3; break;
            case 4: phaseMs = blowingMs; next = 0; break;
            default: return;
            }
            const auto end = modeSince + std::chrono::milliseconds(std::max(0, phaseMs));
            if (now < end)
                return;
            mode = next;
            modeSince = end;
        }
    }

    // Carries out a command and returns the value to reply with (under mu).
    std::uint8_t Execute(std::uint8_t code, std::uint8_t parameter)
    {
        const auto now = Clock::now();
        Advance(now);
        switch (code) {
        case Start:
            if (mode == 0 || mode >= 4) {
                mode = 1;
                modeSince = now;
            }
            return 0;
        case Stop:
            if (mode >= 1 && mode <= 3) {
                mode = 4;
                modeSince = now;
            }
            return 0;
        case ReadMode: return mode;
        case ReadVoltage: return voltage;
        case ReadTemperature: return temperature;
        case WriteConfig: permanent = current; return 0;
        case RestoreFactory:
            for (std::size_t i = 0; i < SettingCount; ++i)
                current[i] = Settings[i].factory;
            return 0;
        default: break;
        }
        if (const int i = SettingBySetCode(code); i >= 0) {
            const auto k = static_cast<std::size_t>(i);
            current[k] = std::clamp(parameter, lo[k], hi[k]);
            return current[k];
        }
        if (const int i = SettingByReadCode(code); i >= 0)
            return current[static_cast<std::size_t>(i)];
        if (const int i = ActuatorIndex(code); i >= 0) {
            actuators[static_cast<std::size_t>(i)] = code == ActuatorCodes[i];
            return 0;
        }
        return 0; // PreRead and anything else
    }

    // Appends to the log and tells the observer (takes mu).
    void Record(SimFrame frame, FrameKind kind, std::uint8_t code)
    {
        FrameObserver notifyObserver;
        {
            std::lock_guard lock(mu);
            log.push_back(frame);
            while (log.size() > LogLimit)
                log.pop_front();
            notifyObserver = observer;
        }
        if (notifyObserver)
            notifyObserver(frame, kind, code);
    }

    // How one received command is to be answered.
    struct Answer {
        bool send = false;
        std::vector<std::uint8_t> bytes;
        int delayMs = 0;
        int pieces = 1;
        int pauseMs = 0;
        bool byteTiming = false;
    };

    Answer Decide(std::uint8_t code, std::uint8_t parameter, std::mt19937& random)
    {
        Answer answer;
        std::lock_guard lock(mu);
        received.push_back({Clock::now(), code, parameter});
        while (received.size() > LogLimit)
            received.pop_front();
        ++receivedCount;
        receivedChanged.notify_all();

        ScriptStep step;
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        }
        ++dropCounter;
        bool quiet = silentCodes.count(code) != 0 || (dropEvery > 0 && dropCounter % static_cast<std::uint64_t>(dropEvery) == 0);
        if (step.action != FrameAction::Normal)
            quiet = quiet || step.action == FrameAction::Silent;
        else
            quiet = quiet || silent;
        if (!quiet && answerLimit == 0)
            quiet = true;
        if (quiet)
            return answer;
        if (answerLimit > 0)
            --answerLimit;

        const std::uint8_t value = Execute(code, parameter);
        bool corruptCode = wrongCode;
        bool corruptSum = badChecksum;
        if (step.action != FrameAction::Normal) {
            corruptCode = step.action == FrameAction::WrongCode;
            corruptSum = step.action == FrameAction::BadChecksum;
        }
        ReplyFrame frame = EncodeReply(corruptCode ? static_cast<std::uint8_t>(code + 1) : code, value);
        if (corruptSum) {
            const std::uint8_t good = frame[4];
            frame[4] = static_cast<std::uint8_t>(good + 1);
            if (frame[4] == FrameEnd)
                frame[4] = static_cast<std::uint8_t>(good + 2);
        }
        std::uniform_int_distribution<int> noise(0, 254);
        const auto noiseByte = [&] {
            const int b = noise(random);
            return static_cast<std::uint8_t>(b >= FrameEnd ? b + 1 : b); // never 0x0D
        };
        for (std::size_t i = 0; i < noiseBefore; ++i)
            answer.bytes.push_back(noiseByte());
        answer.bytes.insert(answer.bytes.end(), frame.begin(), frame.end());
        for (std::size_t i = 0; i < noiseAfter; ++i)
            answer.bytes.push_back(noiseByte());
        answer.send = true;
        answer.delayMs = std::max(0, delayMs) + std::max(0, step.delayMs);
        answer.pieces = splitPieces;
        answer.pauseMs = splitPauseMs;
        answer.byteTiming = byteTiming;
        return answer;
    }

    // Answers one command frame; false when the thread is to stop.
    bool HandleCommand(int masterFd, int wakeFd, std::uint8_t code, std::uint8_t parameter, std::mt19937& random)
    {
        Answer answer = Decide(code, parameter, random);
        if (!answer.send)
            return true;
        // The pseudo-terminal hands over the command at once; on a real line
        // its six bytes take their time to arrive before the controller can
        // answer. Byte times run on one schedule from here, so the pauses'
        // own overshoot does not add up.
        Clock::time_point lineClock = Clock::now() + std::chrono::duration_cast<Clock::duration>(ByteTime * FrameSize);
        if (answer.byteTiming && !PauseUntil(wakeFd, lineClock))
            return false;
        if (answer.delayMs > 0 && !PauseFor(wakeFd, std::chrono::milliseconds(answer.delayMs)))
            return false;
        Record({Clock::now(), false, answer.bytes}, FrameKind::Reply, code);

        const std::size_t total = answer.bytes.size();
        const std::size_t pieces = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, answer.pieces)), 1, total);
        std::size_t done = 0;
        for (std::size_t piece = 0; piece < pieces; ++piece) {
            const std::size_t end = total * (piece + 1) / pieces;
            if (piece > 0 && answer.pauseMs > 0 && !PauseFor(wakeFd, std::chrono::milliseconds(answer.pauseMs)))
                return false;
            if (answer.byteTiming) {
                for (; done < end; ++done) {
                    lineClock = std::max<Clock::time_point>(lineClock + std::chrono::duration_cast<Clock::duration>(ByteTime), Clock::now());
                    if (!PauseUntil(wakeFd, lineClock))
                        return false;
                    if (!WriteAll(masterFd, &answer.bytes[done], 1, wakeFd))
                        return !WakeSignalled(wakeFd);
                }
            } else {
                if (!WriteAll(masterFd, &answer.bytes[done], end - done, wakeFd))
                    return !WakeSignalled(wakeFd);
                done = end;
            }
        }
        return true;
    }

    // Takes whole frames off the front of rx and deals with them; bytes that
    // cannot start a valid frame are logged as invalid. A frame start that
    // has not all arrived yet stays in rx. False when the thread is to stop.
    bool Consume(std::vector<std::uint8_t>& rx, int masterFd, int wakeFd, std::mt19937& random)
    {
        std::vector<std::uint8_t> junk;
        const auto flushJunk = [&] {
            if (!junk.empty()) {
                Record({Clock::now(), true, junk}, FrameKind::Invalid, 0);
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
                Record({Clock::now(), true, frame}, FrameKind::Command, code);
                const auto parameter = static_cast<std::uint8_t>((frame[2] >> 4) | (frame[3] & 0xF0));
                keepGoing = HandleCommand(masterFd, wakeFd, code, parameter, random);
            } else {
                Record({Clock::now(), true, frame}, FrameKind::Echo, code);
            }
        }
        flushJunk();
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(pos));
        return keepGoing;
    }

    // Linux keeps a terminal's exclusive mode (TIOCEXCL, which the panel sets)
    // until the last descriptor on it closes. Ours never does, so once nobody
    // else has the slave open, exclusive mode is cleared: otherwise the
    // panel could not open the port again after closing it.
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

    void Serve(int masterFd, int keepFd, int notifyFd, int wakeFd)
    {
        std::mt19937 random(std::random_device{}());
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
                    if (!Consume(rx, masterFd, wakeFd, random))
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

    // --- pair management, under lifeMu.

    bool OpenPairLocked()
    {
        if (server.joinable())
            return true;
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
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            ::close(k);
            ::close(m);
            return false;
        }
        for (int fd : pipeFds) {
            SetCloexec(fd);
            SetNonblock(fd);
        }
        int n = -1;
#ifdef __linux__
        n = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (n >= 0 && ::inotify_add_watch(n, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
            CloseFd(n);
#endif
        master = m;
        keep = k;
        notify = n;
        wakeRead = pipeFds[0];
        wakeWrite = pipeFds[1];
        slavePath = name;
        try {
            server = std::thread(&Impl::Serve, this, master, keep, notify, wakeRead);
        } catch (...) {
            ClosePairFds();
            return false;
        }
        if (!linkPath.empty())
            RepointLinkLocked();
        return true;
    }

    void ClosePairFds()
    {
        CloseFd(master);
        CloseFd(keep);
        CloseFd(notify);
        CloseFd(wakeRead);
        CloseFd(wakeWrite);
        slavePath.clear();
    }

    bool ClosePairLocked()
    {
        if (!server.joinable())
            return false;
        const std::uint8_t wake = 1;
        [[maybe_unused]] const ssize_t w = ::write(wakeWrite, &wake, 1);
        server.join();
        ClosePairFds();
        return true;
    }

    // Points the registered link at the current slave, unless something else
    // has taken the link's place meanwhile (then the registration is given up).
    void RepointLinkLocked()
    {
        const std::string now = Readlink(linkPath);
        struct stat st{};
        const bool present = ::lstat(linkPath.c_str(), &st) == 0;
        if (present && now != linkTarget) {
            linkPath.clear();
            linkTarget.clear();
            return;
        }
        if (PlaceLink(linkPath, slavePath))
            linkTarget = slavePath;
    }
};

HeaterSim::HeaterSim() : d_(std::make_unique<Impl>()) {}

HeaterSim::~HeaterSim()
{
    Close();
    Unregister();
}

bool HeaterSim::Open()
{
    std::lock_guard lock(d_->lifeMu);
    return d_->OpenPairLocked();
}

void HeaterSim::Close()
{
    std::lock_guard lock(d_->lifeMu);
    d_->ClosePairLocked();
}

std::string HeaterSim::SlavePath() const
{
    std::lock_guard lock(d_->lifeMu);
    return d_->slavePath;
}

void HeaterSim::SetMode(std::uint8_t mode)
{
    std::lock_guard lock(d_->mu);
    d_->mode = mode;
    d_->modeSince = Clock::now();
}

std::uint8_t HeaterSim::Mode() const
{
    std::lock_guard lock(d_->mu);
    d_->Advance(Clock::now());
    return d_->mode;
}

void HeaterSim::SetVoltage(std::uint8_t raw)
{
    std::lock_guard lock(d_->mu);
    d_->voltage = raw;
}

std::uint8_t HeaterSim::Voltage() const
{
    std::lock_guard lock(d_->mu);
    return d_->voltage;
}

void HeaterSim::SetTemperature(std::uint8_t raw)
{
    std::lock_guard lock(d_->mu);
    d_->temperature = raw;
}

std::uint8_t HeaterSim::Temperature() const
{
    std::lock_guard lock(d_->mu);
    return d_->temperature;
}

std::uint8_t HeaterSim::Setting(std::uint8_t setCode) const
{
    const int i = SettingBySetCode(setCode);
    if (i < 0)
        return 0;
    std::lock_guard lock(d_->mu);
    return d_->current[static_cast<std::size_t>(i)];
}

void HeaterSim::SetSetting(std::uint8_t setCode, std::uint8_t value)
{
    const int i = SettingBySetCode(setCode);
    if (i < 0)
        return;
    std::lock_guard lock(d_->mu);
    d_->current[static_cast<std::size_t>(i)] = value;
}

void HeaterSim::SetSettingRange(std::uint8_t setCode, std::uint8_t lo, std::uint8_t hi)
{
    const int i = SettingBySetCode(setCode);
    if (i < 0)
        return;
    if (lo > hi)
        std::swap(lo, hi);
    std::lock_guard lock(d_->mu);
    d_->lo[static_cast<std::size_t>(i)] = lo;
    d_->hi[static_cast<std::size_t>(i)] = hi;
}

std::uint8_t HeaterSim::PermanentSetting(std::uint8_t setCode) const
{
    const int i = SettingBySetCode(setCode);
    if (i < 0)
        return 0;
    std::lock_guard lock(d_->mu);
    return d_->permanent[static_cast<std::size_t>(i)];
}

std::uint8_t HeaterSim::FactorySetting(std::uint8_t setCode)
{
    const int i = SettingBySetCode(setCode);
    return i < 0 ? 0 : Settings[i].factory;
}

bool HeaterSim::ActuatorOn(std::uint8_t onCode) const
{
    const int i = ActuatorIndex(onCode);
    if (i < 0)
        return false;
    std::lock_guard lock(d_->mu);
    return d_->actuators[static_cast<std::size_t>(i)];
}

void HeaterSim::SetModeTimings(int kindlingMs, int burning1Ms, int blowingMs)
{
    std::lock_guard lock(d_->mu);
    d_->Advance(Clock::now()); // what has run out already stays run out
    d_->kindlingMs = kindlingMs;
    d_->burning1Ms = burning1Ms;
    d_->blowingMs = blowingMs;
}

void HeaterSim::SetSilent(bool on)
{
    std::lock_guard lock(d_->mu);
    d_->silent = on;
}

void HeaterSim::SetWrongCode(bool on)
{
    std::lock_guard lock(d_->mu);
    d_->wrongCode = on;
}

void HeaterSim::SetBadChecksum(bool on)
{
    std::lock_guard lock(d_->mu);
    d_->badChecksum = on;
}

void HeaterSim::SetDropEvery(int n)
{
    std::lock_guard lock(d_->mu);
    d_->dropEvery = std::max(0, n);
    d_->dropCounter = 0;
}

void HeaterSim::SetNoiseBefore(std::size_t n)
{
    std::lock_guard lock(d_->mu);
    d_->noiseBefore = n;
}

void HeaterSim::SetNoiseAfter(std::size_t n)
{
    std::lock_guard lock(d_->mu);
    d_->noiseAfter = n;
}

void HeaterSim::SetSplit(int pieces, int pauseMs)
{
    std::lock_guard lock(d_->mu);
    d_->splitPieces = std::max(1, pieces);
    d_->splitPauseMs = std::max(0, pauseMs);
}

void HeaterSim::SetDelayMs(int ms)
{
    std::lock_guard lock(d_->mu);
    d_->delayMs = std::max(0, ms);
}

void HeaterSim::SetByteTiming(bool on)
{
    std::lock_guard lock(d_->mu);
    d_->byteTiming = on;
}

void HeaterSim::SetAnswerLimit(int n)
{
    std::lock_guard lock(d_->mu);
    d_->answerLimit = n < 0 ? -1 : n;
}

void HeaterSim::SetSilentCodes(std::set<std::uint8_t> codes)
{
    std::lock_guard lock(d_->mu);
    d_->silentCodes = std::move(codes);
}

void HeaterSim::PushScript(ScriptStep step)
{
    std::lock_guard lock(d_->mu);
    d_->script.push_back(step);
}

void HeaterSim::WriteRaw(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.empty() || SlavePath().empty())
        return;
    // Logged outside lifeMu so that the observer may call SlavePath().
    d_->Record({Clock::now(), false, bytes}, FrameKind::Raw, 0);
    std::lock_guard lock(d_->lifeMu);
    if (d_->master >= 0)
        WriteAll(d_->master, bytes.data(), bytes.size(), -1);
}

bool HeaterSim::Unplug()
{
    std::lock_guard lock(d_->lifeMu);
    return d_->ClosePairLocked();
}

bool HeaterSim::Plug()
{
    std::lock_guard lock(d_->lifeMu);
    return d_->OpenPairLocked();
}

std::vector<SimFrame> HeaterSim::Log() const
{
    std::lock_guard lock(d_->mu);
    return {d_->log.begin(), d_->log.end()};
}

std::vector<ReceivedCommand> HeaterSim::Received() const
{
    std::lock_guard lock(d_->mu);
    return {d_->received.begin(), d_->received.end()};
}

std::vector<std::uint8_t> HeaterSim::ReceivedCodes() const
{
    std::lock_guard lock(d_->mu);
    std::vector<std::uint8_t> codes;
    codes.reserve(d_->received.size());
    for (const auto& r : d_->received)
        codes.push_back(r.code);
    return codes;
}

void HeaterSim::ClearLog()
{
    std::lock_guard lock(d_->mu);
    d_->log.clear();
    d_->received.clear();
    d_->receivedCount = 0;
}

bool HeaterSim::WaitForReceived(std::size_t count, int timeoutMs) const
{
    std::unique_lock lock(d_->mu);
    return d_->receivedChanged.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                                        [&] { return d_->receivedCount >= count; });
}

void HeaterSim::SetFrameObserver(FrameObserver observer)
{
    std::lock_guard lock(d_->mu);
    d_->observer = std::move(observer);
}

std::string HeaterSim::DefaultLinkPath()
{
    return DefaultVirtualPortDir() + "/heater-sim";
}

bool HeaterSim::Register(const std::string& linkPath)
{
    std::lock_guard lock(d_->lifeMu);
    if (linkPath.empty() || d_->slavePath.empty())
        return false;
    const auto slash = linkPath.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(linkPath.substr(0, slash)))
        return false;
    if (!PlaceLink(linkPath, d_->slavePath))
        return false;
    if (!d_->linkPath.empty() && d_->linkPath != linkPath && Readlink(d_->linkPath) == d_->linkTarget)
        ::unlink(d_->linkPath.c_str());
    d_->linkPath = linkPath;
    d_->linkTarget = d_->slavePath;
    return true;
}

void HeaterSim::Unregister()
{
    std::lock_guard lock(d_->lifeMu);
    if (d_->linkPath.empty())
        return;
    if (Readlink(d_->linkPath) == d_->linkTarget)
        ::unlink(d_->linkPath.c_str());
    d_->linkPath.clear();
    d_->linkTarget.clear();
}
