// The heater control with no window: a MemoryView, the reply timer, and the
// simulator on a real pseudo-terminal, in folders of the test's own.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "control/Panel.h"
#include "control/MemoryView.h"
#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "link/UucpLock.h"
#include "protocol/Commands.h"
#include "sim/HeaterSim.h"

// "ReadMode:0": a command as the tests compare them.
inline QString CommandText(std::uint8_t code, std::uint8_t parameter)
{
    const std::string_view name = CommandName(code);
    const QString shown = name.empty() ? QString::number(code)
                                       : QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    return shown + u':' + QString::number(parameter);
}

// Commands with parameter 0, in order.
inline QStringList Commands(std::initializer_list<std::uint8_t> codes)
{
    QStringList list;
    for (const std::uint8_t code : codes)
        list << CommandText(code, 0);
    return list;
}

// The commands the simulator received, in order.
inline QStringList SentCommands(const HeaterSim& sim)
{
    QStringList list;
    for (const auto& c : sim.Received())
        list << CommandText(c.code, c.parameter);
    return list;
}

// A set of control names as a list, in name order.
inline QStringList ControlList(const std::set<std::string>& names)
{
    QStringList list;
    for (const std::string& n : names)
        list << QString::fromStdString(n);
    return list;
}

// The command controls the view has locked now, in name order.
inline QStringList Locked(const MemoryView& view)
{
    return ControlList(view.disabled);
}

// Every command control but these, in name order.
inline QStringList AllBut(std::initializer_list<std::string_view> names = {})
{
    std::set<std::string> set;
    for (const std::string_view n : CommandControls)
        set.emplace(n);
    for (const std::string_view n : names)
        set.erase(std::string(n));
    return ControlList(set);
}

// Serves the event loop until done() holds or the time is up; returns done().
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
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

// Serves the event loop for a while.
inline void Serve(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

// The panel's control set up as the window sets it up, reporting to a
// MemoryView, with its port open on the simulator. The heater's mode
// timings are long so that a started heater stays put. One per test.
class ControlFixture {
public:
    ControlFixture() : replyTimer_(QStringLiteral("Timer2"), 300, nullptr)
    {
        if (!dir_.isValid())
            qFatal("no temporary folder");
        // Config, runtime, lock, sysfs and proc folders of our own: nothing
        // of the user's or the system's is read or written.
        for (const char* sub : {"config", "runtime", "locks", "sys", "proc"})
            QDir().mkpath(Path(sub));
        QFile::setPermissions(Path("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(Path("config")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Path("runtime")));
        savedLocks_ = LockFolders;
        savedPorts_ = PortFolders;
        const std::string locks = QFile::encodeName(Path("locks")).toStdString();
        LockFolders = {{locks}, {locks}};
        PortFolders.sysDir = QFile::encodeName(Path("sys")).toStdString();
        PortFolders.procDir = QFile::encodeName(Path("proc")).toStdString();

        sim_.SetModeTimings(60000, 60000, 60000);

        ResetPanelState();
        SetPanelView(&view);
        QObject::connect(&replyTimer_, &TTimer::timeout, &ReplyTimerTick);
        SetReplyTimer(&replyTimer_);
        SetReaderCallback(WakeUiThread);
        if (!sim_.Open())
            qFatal("the simulator could not open a pseudo-terminal");
        if (!OpenPort(sim_.SlavePath()))
            qFatal("the control could not open the simulator's port");
        for (const auto& s : SettingTable)
            LastAccepted[s.slot] = s.initial;
    }

    ~ControlFixture()
    {
        ClosePort();
        replyTimer_.SetEnabled(false);
        SetReplyTimer(nullptr);
        SetPanelView(nullptr);
        sim_.Close();
        ResetPanelState();
        LockFolders = savedLocks_;
        PortFolders = savedPorts_;
    }

    ControlFixture(const ControlFixture&) = delete;
    ControlFixture& operator=(const ControlFixture&) = delete;

    HeaterSim& Sim() { return sim_; }
    const TTimer& ReplyTimer() const { return replyTimer_; }
    QStringList Sent() const { return SentCommands(sim_); }

    MemoryView view;

private:
    QString Path(const char* sub) const { return dir_.path() + u'/' + QLatin1String(sub); }

    QTemporaryDir dir_;
    LockFolderList savedLocks_;
    ProbeFolders savedPorts_;
    TTimer replyTimer_;
    HeaterSim sim_;
};
