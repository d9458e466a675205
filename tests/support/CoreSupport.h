// Shared pieces of the control and window tests that need no widgets:
// isolated folders, waiting on the event loop, the commands the simulator
// received, and a port held the way another program holds it.
#pragma once

class QProcess;

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/HeaterSim.h"

// Points XDG_CONFIG_HOME, XDG_RUNTIME_DIR and XDG_STATE_HOME at fresh folders below a
// temporary folder, so no test ever touches the user's own files.
class IsolatedFolders {
public:
    IsolatedFolders();
    bool IsValid() const { return dir_.isValid(); }
    QString Root() const { return dir_.path(); }
    QString ConfigHome() const { return dir_.path() + QStringLiteral("/config"); }
    QString RuntimeDir() const { return dir_.path() + QStringLiteral("/runtime"); }
    QString StateHome() const { return dir_.path() + QStringLiteral("/state"); }
    // This process's environment for a program the test starts: the three
    // folders these, KALVENOR_PORT and KALVENOR_SOCKET unset.
    QProcessEnvironment Environment() const;

private:
    QTemporaryDir dir_;
};

// A program of this build, in the folder KALVENOR_BIN_DIR names; empty,
// with why, when that is not set or the program is not there.
QString BuiltProgram(const QString& name, QString& why);

// A file's text (a program's log); empty when there is none.
QString FileText(const QString& path);

// Serves the event loop until done() holds or the time is up; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// Ends a program the test started: SIGTERM, then after 10 s SIGKILL; waits
// for it to be gone.
void EndProcess(QProcess& process);

// Serves the event loop for a while.
void Serve(int ms);

// Milliseconds between two frame times.
double MsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);

// A path as the link code takes it, in the file system's encoding.
std::string Local(const QString& path);

// Keeps a device the way another program using it would: open and locked.
class PortHolder {
public:
    explicit PortHolder(const QString& path);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool Holding() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The command controls' names, in the order the window switches them.
extern const QStringList CommandControlNames;

// "ReadMode:0": a command by its name (its number when it has none) and
// its parameter.
QString CommandText(std::uint8_t code, std::uint8_t parameter = 0);

// The commands the simulator received, in order, as "code:parameter"
// ("96:0").
QStringList SentCommands(const HeaterSim& sim);

// The commands the simulator received, in order, as CommandText shows them
// ("ReadMode:0").
QStringList SentByName(const HeaterSim& sim);

// The commands other than reads the simulator received, by name, from a
// position of its log on.
QStringList CommandsSince(const HeaterSim& sim, std::size_t from);

// The bytes the panel wrote to the line, one entry per frame.
std::vector<std::vector<std::uint8_t>> PanelFrames(const HeaterSim& sim);

// A read-back as SentCommands lists it: PreRead, the seven setting reads
// and the cabin fan mode read.
extern const QStringList ReadBackCommands;

// The item `times` times over.
QStringList Repeat(const QString& item, int times);

// The items `times` times over, in order each time.
QStringList Repeat(const QStringList& items, int times);

// Runs a probe once from inside a transaction's wait: as soon as the heater
// has received `count` commands (the test holds its replies back a while).
class WhileWaiting {
public:
    WhileWaiting(const HeaterSim& sim, std::size_t count, std::function<void()> probe);
    bool ran = false;

private:
    QTimer timer_;
};
