// The heater control with no window: a session with a MemoryView, and the
// simulator on a real pseudo-terminal, in folders of the test's own.
#pragma once

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "heater/HeaterSession.h"
#include "heater/MemoryView.h"
#include "panel/Panel.h"
#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "link/UucpLock.h"
#include "protocol/Commands.h"
#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"

// Commands with parameter 0, in order.
inline QStringList Commands(std::initializer_list<std::uint8_t> codes)
{
    QStringList list;
    for (const std::uint8_t code : codes)
        list << CommandText(code, 0);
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

// The panel's control set up as the window sets it up, reporting to a
// MemoryView, with its port open on the simulator. The heater's mode
// timings are long so that a started heater stays put. One per test.
class ControlFixture {
public:
    ControlFixture()
    {
        if (!folders_.IsValid())
            qFatal("no temporary folder");
        // Config and runtime folders (folders_), lock, sysfs and proc
        // folders of our own: nothing of the user's or the system's is read
        // or written.
        for (const char* sub : {"locks", "sys", "proc"})
            QDir().mkpath(Path(sub));
        savedLocks_ = LockFolders;
        savedPorts_ = PortFolders;
        const std::string locks = Local(Path("locks"));
        LockFolders = {{locks}, {locks}};
        PortFolders.sysDir = Local(Path("sys"));
        PortFolders.procDir = Local(Path("proc"));

        sim_.SetModeTimings(60000, 60000, 60000);

        ResetPanelState();
        if (!sim_.Open())
            qFatal("the simulator could not open a pseudo-terminal");
        if (!session_.Open(sim_.SlavePath()))
            qFatal("the control could not open the simulator's port");
        for (const auto& s : SettingTable)
            LastAccepted[s.slot] = s.initial;
    }

    ~ControlFixture()
    {
        // The port closes while the test's lock folders are still in place.
        session_.Close();
        sim_.Close();
        ResetPanelState();
        LockFolders = savedLocks_;
        PortFolders = savedPorts_;
    }

    ControlFixture(const ControlFixture&) = delete;
    ControlFixture& operator=(const ControlFixture&) = delete;

    HeaterSim& Sim() { return sim_; }
    const TTimer& ReplyTimer() const { return *session_.ReplyTimer(); }
    QStringList Sent() const { return SentByName(sim_); }

    MemoryView view;

private:
    QString Path(const char* sub) const { return folders_.Root() + u'/' + QLatin1String(sub); }

    IsolatedFolders folders_;
    LockFolderList savedLocks_;
    ProbeFolders savedPorts_;
    HeaterSim sim_;
    HeaterSession session_{view, nullptr, QStringLiteral("Timer2")};
};
