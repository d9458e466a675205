#include "PortUnit.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <mutex>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "link/BlockAssembler.h"

std::atomic<std::uint8_t> ReplyCode{0};
std::atomic<std::uint8_t> ReplyValue{0};
std::atomic<bool> ReplyReady{false};
bool PortOpen = false;
CommandFrame TxFrame{};

namespace {

// The device; replaced by the reader when an unplugged adapter comes back.
// The lock keeps SendFrame from writing to a descriptor being replaced.
int portFd = -1;
std::mutex portFdLock;
int wakeRead = -1;
int wakeWrite = -1;
std::thread reader;
std::function<void()> readerCallback;

// How long the reader rests before looking at a line that has hung up or
// failed (an unplugged adapter) again.
constexpr int LineDownPauseMs = 50;
// After this many pauses in a row with the line down, the reader tries to
// open the device again by its name: a USB adapter that was pulled and put
// back, or a simulator plugged in again, is a new device behind the same
// name.
constexpr int ReopenAfterPauses = 10;

// Opens the device for exclusive use as a terminal, or returns -1.
int OpenDevice(const std::string& name)
{
    if (name.empty())
        return -1;
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Never write frames into anything but a terminal device.
    if (!::isatty(fd)) {
        ::close(fd);
        return -1;
    }
    // TIOCEXCL keeps other (unprivileged) programs out; the lock also keeps
    // out a second panel, whoever runs it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);
    return fd;
}

// Gives up a device from OpenDevice. The exclusive-use flag belongs to the
// terminal, not to the descriptor: on a pseudo-terminal (the simulator) it
// outlives the close and would keep every unprivileged program out, this one
// included, so it is cleared first.
void CloseDevice(int fd)
{
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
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

void Publish(const std::vector<std::uint8_t>& block)
{
    ReplyReady.store(false, std::memory_order_release);
    if (const auto reply = DecodeReply(block.data(), block.size())) {
        ReplyCode.store(reply->code, std::memory_order_relaxed);
        ReplyValue.store(reply->value, std::memory_order_relaxed);
        ReplyReady.store(true, std::memory_order_release);
    }
}

// The line is down: a pause, then either another look at the same device
// or, once it has been down for a while, the device opened afresh.
// Returns false when ClosePort asked the reader to end.
bool RestAfterLineDown(const std::string& name, int wakeFd, int& fd, int& pauses, BlockAssembler& assembler)
{
    pollfd wake{wakeFd, POLLIN, 0};
    if (::poll(&wake, 1, LineDownPauseMs) > 0)
        return false;
    if (++pauses < ReopenAfterPauses)
        return true;
    pauses = 0;
    // While the old device is still there our own lock keeps this open from
    // succeeding, and we go on with the descriptor we have.
    const int fresh = OpenDevice(name);
    if (fresh < 0)
        return true;
    ConfigureLine(fresh);
    {
        std::lock_guard<std::mutex> lock(portFdLock);
        CloseDevice(portFd);
        portFd = fresh;
    }
    fd = fresh;
    assembler.Clear();
    return true;
}

void ReaderLoop(std::string name, int wakeFd, std::function<void()> callback)
{
    BlockAssembler assembler;
    std::uint8_t buffer[512];
    int fd;
    {
        std::lock_guard<std::mutex> lock(portFdLock);
        fd = portFd;
    }
    bool lineDown = false;
    int pauses = 0;
    for (;;) {
        if (lineDown) {
            if (!RestAfterLineDown(name, wakeFd, fd, pauses, assembler))
                return;
            lineDown = false;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno != EINTR)
                lineDown = true;
            continue;
        }
        if (fds[1].revents != 0)
            return;
        const short ev = fds[0].revents;
        if (ev & POLLIN) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                pauses = 0;
                if (assembler.Feed(buffer, static_cast<std::size_t>(n))) {
                    Publish(assembler.Block());
                    if (callback)
                        callback();
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            lineDown = true; // end of file or a read error: the line is gone
        } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
            lineDown = true;
        }
    }
}

} // namespace

bool OpenPort(const std::string& name)
{
    // Never leave a reader running behind a new one.
    ClosePort();
    PortOpen = false;
    const int fd = OpenDevice(name);
    if (fd < 0)
        return false;
    ConfigureLine(fd);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        CloseDevice(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(portFdLock);
        portFd = fd;
    }
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    reader = std::thread(ReaderLoop, name, wakeRead, readerCallback);
    PortOpen = true;
    return true;
}

void SendFrame()
{
    if (!PortOpen)
        return;
    std::lock_guard<std::mutex> lock(portFdLock);
    [[maybe_unused]] const ssize_t written = ::write(portFd, TxFrame.data(), TxFrame.size());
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
    CloseDevice(portFd);
    wakeRead = wakeWrite = portFd = -1;
}

void SetReaderCallback(std::function<void()> callback)
{
    readerCallback = std::move(callback);
}

bool CanOpenPort(const std::string& name)
{
    const int fd = OpenDevice(name);
    if (fd < 0)
        return false;
    CloseDevice(fd);
    return true;
}
