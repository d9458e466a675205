// A flood of heater requests on kalvenord's local socket (Linux): clients
// that ask for the settings back to back, each on its own thread and
// connection, until the flood ends. For the tests and the benchmarks.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Clients that ask for the settings back to back, each on its own thread
// and connection, until they are stopped: a flood of heater requests.
class SocketFlood {
public:
    SocketFlood(const QString& socket, int clients)
    {
        const QByteArray path = QFile::encodeName(socket);
        for (int i = 0; i < clients; ++i)
            threads_.emplace_back([this, path] { Run(path); });
    }
    ~SocketFlood()
    {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }
    int Answered() const { return answered_; }

private:
    void Run(const QByteArray& path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), std::min<std::size_t>(path.size(), sizeof address.sun_path - 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return;
        }
        timeval wait{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const char request[] = "{\"request\":\"settings\"}\n";
        while (!stop_) {
            if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) <= 0)
                break;
            // Until its answer's newline (or the end).
            char chunk[4096];
            bool whole = false;
            while (!stop_ && !whole) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    break;
                whole = n > 0 && std::memchr(chunk, '\n', std::size_t(n));
            }
            if (!whole)
                break;
            ++answered_;
        }
        ::close(fd);
    }

    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
};


// The largest gap between two of the poll's readings (mode, voltage,
// temperature) the simulator received from position from on, in ms, the
// times begin and end counting as readings (a poll that never came shows as
// the whole time); and how many readings there were.
template <class Received, class Code>
long long LargestPollGapMs(const Received& all, std::size_t from, std::chrono::steady_clock::time_point begin,
                           std::chrono::steady_clock::time_point end, Code mode, Code voltage, Code temperature,
                           int* polls)
{
    long long gap = 0;
    auto last = begin;
    int count = 0;
    const auto since = [&last](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count();
    };
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].code != mode && all[i].code != voltage && all[i].code != temperature)
            continue;
        ++count;
        gap = std::max<long long>(gap, since(all[i].time));
        last = all[i].time;
    }
    gap = std::max<long long>(gap, since(end));
    if (polls)
        *polls = count;
    return gap;
}
