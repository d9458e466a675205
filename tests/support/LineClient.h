// A test's client of kalvenord's local socket, on a plain unix socket.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A unix socket client that does only what it is told: it writes without
// reading, reads a line at a time, and may leave at any point.
class LineClient {
public:
    LineClient() = default;
    ~LineClient() { Close(); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool Connect(const QString& path)
    {
        Close();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray local = QFile::encodeName(path);
        std::memcpy(address.sun_path, local.constData(), std::min<std::size_t>(local.size(), sizeof address.sun_path - 1));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Close();
            return false;
        }
        return true;
    }

    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        in_.clear();
    }

    bool Connected() const { return fd_ >= 0; }

    // Writes all of it; false when the service has closed the connection.
    bool Write(const QByteArray& bytes, int timeoutMs = 10000)
    {
        qsizetype done = 0;
        QDeadlineTimer deadline(timeoutMs);
        while (done < bytes.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime()))) <= 0)
                return false;
            const ssize_t n = ::send(fd_, bytes.constData() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return false;
            done += std::max<ssize_t>(0, n);
        }
        return true;
    }

    bool Send(const QByteArray& line) { return Write(line + '\n'); }

    // The next line, without its newline; nothing when none came in time or
    // the connection ended.
    std::optional<QByteArray> ReadLine(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            if (const qsizetype at = in_.indexOf('\n'); at >= 0) {
                const QByteArray line = in_.left(at);
                in_.remove(0, at + 1);
                return line;
            }
            if (!Fill(int(std::max<qint64>(0, deadline.remainingTime()))))
                return std::nullopt;
        }
    }

    // Writes a request and reads its answer as an object.
    QJsonObject Ask(const QByteArray& request, int timeoutMs = 10000)
    {
        if (!Send(request))
            return {};
        const std::optional<QByteArray> line = ReadLine(timeoutMs);
        return line ? QJsonDocument::fromJson(*line).object() : QJsonObject();
    }

    // Sends nothing more (shutdown of the writing side), as echo ... |
    // socat does; the answers may still come.
    void EndInput() { ::shutdown(fd_, SHUT_WR); }

    // Reads until the service closes the connection; true if it did in time.
    bool WaitClosed(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime()))) <= 0)
                return false;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
            in_.append(chunk, n);
        }
        return false;
    }

    // What came so far and was not taken as a line.
    const QByteArray& Pending() const { return in_; }

private:
    bool Fill(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        in_.append(chunk, n);
        return true;
    }

    int fd_ = -1;
    QByteArray in_;
};
