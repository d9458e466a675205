// Shared pieces of the window tests: isolated folders, the simulator on a
// real pseudo-terminal, the real main window, its controls by name, and
// waiting helpers.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/HeaterSim.h"

class QDialog;
class TForm1;

// Points XDG_CONFIG_HOME and XDG_RUNTIME_DIR at fresh folders below a
// temporary folder, so no test ever touches the user's own files.
class IsolatedFolders {
public:
    IsolatedFolders();
    bool IsValid() const { return dir_.isValid(); }
    QString Root() const { return dir_.path(); }
    QString ConfigHome() const { return dir_.path() + QStringLiteral("/config"); }
    QString RuntimeDir() const { return dir_.path() + QStringLiteral("/runtime"); }

private:
    QTemporaryDir dir_;
};

// The real main window with the simulator on the other end of its port.
// The heater's mode timings are long so a started heater stays put.
class PanelFixture {
public:
    PanelFixture();
    ~PanelFixture();

    // Creates the window and opens the simulator's port (no start-up probing,
    // no timers running).
    void Start();
    // Runs one poll tick with the heater answering, so the panel is connected,
    // then forgets the frames sent so far.
    void Connect();
    // Closes the port, drops the window, resets the panel's state.
    void Stop();

    HeaterSim& Sim() { return sim_; }
    TForm1* Form() const { return form_.get(); }

    // Codes of the command frames the simulator received, in order.
    std::vector<std::uint8_t> Codes() const { return sim_.ReceivedCodes(); }

private:
    IsolatedFolders folders_;
    HeaterSim sim_;
    std::unique_ptr<TForm1> form_;
};

// Serves the event loop until done() holds or the time is up; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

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

// The real main window and dialogs over a probe folder of port symlinks
// (each to a simulator of its own) in fresh config and runtime folders.
// Every modal window and message is answered and recorded.
class PortScene {
public:
    PortScene();
    ~PortScene();

    QString DevDir() const { return folders_.Root() + QStringLiteral("/dev"); }
    QString ByIdDir() const { return folders_.Root() + QStringLiteral("/by-id"); }
    QString VirtualDir() const { return folders_.Root() + QStringLiteral("/ports"); }
    QString ConfigHome() const { return folders_.ConfigHome(); }

    // A port named like a device node, with a simulator behind it; returns
    // its path as the panel lists it.
    QString AddPort(const QString& name);
    HeaterSim& Sim(int i) { return *sims_.at(static_cast<std::size_t>(i)); }

    // Creates the windows as the entry does (probing only these folders),
    // without showing any.
    void Create();
    TForm1* Form() const { return form_.get(); }

    QStringList modals;   // object names of the modal windows shown
    QStringList messages; // "caption: text" of the message boxes
    std::function<void(QDialog*)> onModal; // runs inside each modal window

private:
    IsolatedFolders folders_;
    std::vector<std::unique_ptr<HeaterSim>> sims_;
    std::unique_ptr<TForm1> form_;
};

// The command controls' names, in the order the window switches them.
extern const QStringList CommandControlNames;

// The main window (Form1).
QWidget* MainForm();

// The main window's control of that name; there must be one.
template <class T = QWidget>
T* Find(const QString& name)
{
    T* found = MainForm()->findChild<T*>(name);
    if (!found)
        qFatal("no control named %s", qPrintable(name));
    return found;
}

// The names of the enabled command controls, in switching order.
QStringList EnabledControls();

// A lock state the control groups never produce, so that any switching shows.
void MixControls();

// Brings the tab holding the control to the front.
void BringToFront(QWidget* control);

// A read-back as SentCommands lists it: PreRead, the seven setting reads
// and the cabin fan mode read.
extern const QStringList ReadBackCommands;

// The commands the simulator received, as "code:parameter".
QStringList SentCommands(const HeaterSim& sim);

// The item `times` times over.
QStringList Repeat(const QString& item, int times);

// Runs a probe once from inside a transaction's wait: as soon as the heater
// has received `count` commands (the test holds its replies back a while).
class WhileWaiting {
public:
    WhileWaiting(const HeaterSim& sim, std::size_t count, std::function<void()> probe);
    bool ran = false;

private:
    QTimer timer_;
};

// The offscreen platform warns each time a window is shown; this drops
// those warnings and passes everything else on.
void QuietOffscreenWarnings();
