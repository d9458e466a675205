// Shared pieces of the window tests: the simulator on a real
// pseudo-terminal behind the real main window, and its controls by name.
// The pieces that need no widgets come from CoreSupport.h.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"

class QDialog;
class TForm1;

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

// The offscreen platform warns each time a window is shown; this drops
// those warnings and passes everything else on.
void QuietOffscreenWarnings();
