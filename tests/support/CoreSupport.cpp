/*
 * Keeps a test's settings in temporary folders, finds and ends child programs, waits without
 * stalling Qt, and turns what the simulator recorded into lists that a test can compare. The
 * waiting helpers run the calling thread's event loop, so timers and other handlers go on working
 * meanwhile; WhileWaiting relies on that to run its probe in the middle of a wait. Command lists
 * are made of "command:parameter" texts in the order received, with the command shown by name or
 * by number depending on the helper.
 */
#include "support/CoreSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QProcess>

#include "heater/ControlGroups.h"
#include "protocol/Commands.h"

IsolatedFolders::IsolatedFolders()
{
    // Without a folder the environment stays as it was, so callers must check validity before
    // going on, as ControlFixture does.
    if (!dir_.isValid())
        return;
    QDir().mkpath(ConfigHome());
    QDir().mkpath(RuntimeDir());
    // A runtime folder is expected to be open to its owner only (mode 0700).
    QFile::setPermissions(RuntimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", ConfigHome().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", RuntimeDir().toLocal8Bit());
    qputenv("XDG_STATE_HOME", StateHome().toLocal8Bit());
}

QProcessEnvironment IsolatedFolders::Environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A value set in the developer's shell would otherwise reach the child program.
    env.remove(QStringLiteral("KALVENOR_PORT"));
    env.remove(QStringLiteral("KALVENOR_SOCKET"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), ConfigHome());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), RuntimeDir());
    env.insert(QStringLiteral("XDG_STATE_HOME"), StateHome());
    return env;
}

QString BuiltProgram(const QString& name, QString& why)
{
    const QString dir = qEnvironmentVariable("KALVENOR_BIN_DIR");
    if (dir.isEmpty()) {
        why = QStringLiteral("KALVENOR_BIN_DIR is not set");
        return {};
    }
    const QString path = dir + u'/' + name;
    if (!QFileInfo(path).isExecutable()) {
        why = path + QStringLiteral(" is not built");
        return {};
    }
    return path;
}

QString FileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void EndProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
    // Collects the process after a kill; if it already ended, this returns at once.
    process.waitForFinished(5000);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void Serve(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

double MsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string Local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

PortHolder::PortHolder(const QString& path)
{
    // Close-on-exec matters for the lock too: a child that inherited the descriptor would keep it
    // held after our close.
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        // From here -1 covers both a failed open and a lock held elsewhere.
        fd_ = -1;
    }
}

PortHolder::~PortHolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

const QStringList CommandControlNames = [] {
    QStringList names;
    for (const std::string_view name : CommandControls)
        names << QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    return names;
}();

// A code without a name is shown in decimal: 250 with parameter 3 would give "250:3".
QString CommandText(std::uint8_t code, std::uint8_t parameter)
{
    const std::string_view name = CommandName(code);
    const QString shown = name.empty() ? QString::number(code)
                                       : QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    return shown + u':' + QString::number(parameter);
}

namespace {

QStringList Received(const HeaterSim& sim, const std::function<QString(std::uint8_t, std::uint8_t)>& show)
{
    QStringList sent;
    for (const auto& command : sim.Received())
        sent << show(command.code, command.parameter);
    return sent;
}

} // namespace

QStringList SentCommands(const HeaterSim& sim)
{
    return Received(sim, [](std::uint8_t code, std::uint8_t parameter) {
        return QStringLiteral("%1:%2").arg(code).arg(parameter);
    });
}

QStringList SentByName(const HeaterSim& sim)
{
    return Received(sim, &CommandText);
}

// Takes a position in the record, usually its earlier size: with 5 commands and from 3, entries 3
// and 4 are examined. Reads are left out whatever their parameter.
QStringList CommandsSince(const HeaterSim& sim, std::size_t from)
{
    QStringList list;
    const auto all = sim.Received();
    for (std::size_t i = from; i < all.size(); ++i) {
        const std::uint8_t code = all[i].code;
        const bool read = code == ReadMode || code == ReadVoltage || code == ReadTemperature || code == PreRead
            || (code >= ReadFuelKindling && code <= ReadCabinFanMode);
        if (!read)
            list << CommandText(code, all[i].parameter);
    }
    return list;
}

std::vector<std::vector<std::uint8_t>> PanelFrames(const HeaterSim& sim)
{
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& frame : sim.Log())
        if (frame.fromPanel)
            frames.push_back(frame.bytes);
    return frames;
}

// Numeric texts, to be compared with SentCommands rather than SentByName; order counts, and 86 is
// not among them.
const QStringList ReadBackCommands = {"96:0", "80:0", "81:0", "82:0", "83:0", "84:0", "85:0", "87:0", "88:0"};

QStringList Repeat(const QString& item, int times)
{
    // The braces select the list overload; passing the bare string would call this function again
    // without end.
    return Repeat(QStringList{item}, times);
}

QStringList Repeat(const QStringList& items, int times)
{
    QStringList list;
    for (int i = 0; i < times; ++i)
        list << items;
    return list;
}

WhileWaiting::WhileWaiting(const HeaterSim& sim, std::size_t count, std::function<void()> probe)
{
    timer_.setInterval(2);
    // The count is of everything received so far, not since construction. The simulator is held by
    // reference and must outlive the timer.
    QObject::connect(&timer_, &QTimer::timeout, [this, &sim, count, probe] {
        if (sim.Received().size() < count)
            return;
        // Stopped first, so a probe that itself processes events cannot be started twice.
        timer_.stop();
        ran = true;
        probe();
    });
    timer_.start();
}
