// kalvenord for the benchmarks (Linux): started beside the benchmark
// program on a port, with its folders in a scratch folder, and spoken to on
// its socket, one request and its answer line at a time; ended with SIGTERM.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The service's program beside this one; empty when it is not built.
inline QString ServiceBinary()
{
    const QString path = QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/kalvenord")).absoluteFilePath();
    return QFileInfo(path).isExecutable() ? path : QString();
}

// Starts kalvenord on port with the configuration file config, its socket,
// state and XDG folders under scratch, its log thrown away (or appended to
// logPath), and any extra arguments after its own (--web, --broker...). Its
// pid (-1 if it could not be started); the socket is
// scratch/runtime/kalvenor/kalvenord.sock.
inline pid_t LaunchService(const QString& binary, const QString& scratch, const std::string& port, const QString& config,
                           const QStringList& extra = {}, const QString& logPath = {})
{
    const QByteArray log = logPath.isEmpty() ? QByteArray("/dev/null") : logPath.toLocal8Bit();
    const QByteArray configHome = (scratch + QStringLiteral("/config")).toLocal8Bit();
    const QByteArray runtime = (scratch + QStringLiteral("/runtime")).toLocal8Bit();
    const QByteArray state = (scratch + QStringLiteral("/state")).toLocal8Bit();
    const QByteArray socket = runtime + "/kalvenor/kalvenord.sock";
    QDir().mkpath(QString::fromLocal8Bit(configHome));
    QDir().mkpath(QString::fromLocal8Bit(runtime));
    const QByteArray program = binary.toLocal8Bit();
    QByteArrayList arguments = {"kalvenord", "--config", config.toLocal8Bit(), "--port", QByteArray::fromStdString(port),
                                "--socket", socket, "--state-dir", state};
    for (const QString& argument : extra)
        arguments.append(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_CONFIG_HOME", configHome.constData(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
        ::setenv("XDG_STATE_HOME", state.constData(), 1);
        ::unsetenv("KALVENOR_SOCKET");
        const int devnull = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(devnull, 2);
        ::execv(program.constData(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Ends the service started by LaunchService with SIGTERM and waits for it;
// false, with a line on stderr under the benchmark's name, unless it exited
// with 0.
inline bool StopService(pid_t pid, const char* benchmark)
{
    ::kill(pid, SIGTERM);
    int exitStatus = 0;
    ::waitpid(pid, &exitStatus, 0);
    if (WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0)
        return true;
    std::fprintf(stderr, "%s: kalvenord did not end cleanly on SIGTERM\n", benchmark);
    return false;
}

inline QByteArray ServiceSocketPath(const QString& scratch)
{
    return (scratch + QStringLiteral("/runtime/kalvenor/kalvenord.sock")).toLocal8Bit();
}

// A connection to the socket at path; -1 when nothing answers there.
inline int ConnectService(const QByteArray& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::min<std::size_t>(path.size(), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request, its answer line; empty when none came in time.
inline QByteArray Ask(int fd, const QByteArray& request, int timeoutMs = 5000)
{
    using Clock = std::chrono::steady_clock;
    const QByteArray line = request + '\n';
    if (::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL) != line.size())
        return {};
    QByteArray in;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!in.contains('\n') && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        in.append(chunk, n);
    }
    return in.left(in.indexOf('\n'));
}
