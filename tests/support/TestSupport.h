// Shared pieces of the window tests: isolated folders, the simulator on a
// real pseudo-terminal, the real main window, and waiting helpers.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/HeaterSim.h"

class TForm1;

// Points XDG_CONFIG_HOME and XDG_RUNTIME_DIR at fresh folders below a
// temporary folder, so no test ever touches the user's own files.
class IsolatedFolders {
public:
    IsolatedFolders();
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

// Clears the panel's flags and the reply slot, as at program start.
void ResetPanelState();
