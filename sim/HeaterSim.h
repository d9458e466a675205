// A stand-in for the heater's controller board, on a pseudo-terminal.
//
// HeaterSim opens a pty pair, answers command frames that arrive on the
// master side the way the controller does, and lets tests (and the heater-sim
// command) inject faults: silence, wrong codes, bad checksums, noise around a
// reply, replies written in pieces or at the real line speed, and an
// unplugged cable. The panel opens SlavePath() (or a symlink made by
// Register) like any serial device.
//
// Every public member is thread-safe. HeaterSim is the front of four parts:
// HeaterModel (what the controller does and answers), Faults (whether and
// how a command is answered), PtyServer (the pair, its serving thread and
// the line pacing) and PortRegistration (the link in the ports folder and
// its lock file). The model, the faults and the frame log are shared with
// the serving thread under one lock.
//
// One rule covers every fault that leaves a command unanswered (silent,
// silent codes, a spent answer limit, a dropped frame, a silent script step):
// the controller is taken not to have heard the command, so it does not act
// on it either. Faults that only spoil the reply (wrong code, bad checksum,
// noise, pieces, delay) leave the command carried out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/SimTypes.h"

class HeaterSim {
public:
    HeaterSim();
    ~HeaterSim(); // closes and unregisters
    HeaterSim(const HeaterSim&) = delete;
    HeaterSim& operator=(const HeaterSim&) = delete;

    // Opens a pty pair (master raw, slave raw and kept open by the simulator
    // itself) and starts the serving thread. True if open (also when it was
    // already). A registration gets its link back, pointing at the new slave.
    bool Open();
    // Stops the serving thread and closes the pair. The model, the faults and
    // the log stay; so does a registration, with its lock, but its link is
    // removed while no pair is open (it would point at a pty that a new
    // terminal may get).
    void Close();
    // The slave device, e.g. /dev/pts/7; "" while no pair is open.
    std::string SlavePath() const;
    // Serve an existing terminal instead of a new pair (see
    // PtyServer::SetDevice); set before Open. SlavePath() is then that path.
    void SetDevice(const std::string& path);

    // The model. Modes: 0 stop, 1 kindling, 2 burning 1, 3 burning 2,
    // 4 blowing. Start goes from stop, blowing or an unknown mode to
    // kindling -> burning 1 -> burning 2; Stop goes from kindling or burning
    // to blowing and then stop. Other modes stay until a command moves them.
    void SetMode(std::uint8_t mode); // restarts the timing of that mode
    std::uint8_t Mode() const;
    // The resting voltage; the reading (Voltage()) sags by SetSag volts
    // while the glow plug is on (kindling, or switched on by 53).
    void SetVoltage(std::uint8_t raw);
    std::uint8_t Voltage() const;
    void SetSag(double volts); // 0 (the default) or more
    // The temperature reading, whole degrees; with the thermal model on,
    // the cabin as it stands now (SetTemperature sets it).
    void SetTemperature(std::uint8_t raw);
    std::uint8_t Temperature() const;
    // The thermal model (off by default): the cabin warms while burning
    // (kindling slowly, burning 2 fastest) and cools toward the ambient
    // temperature otherwise; see HeaterModel. Switched on, the cabin goes on
    // from the present reading (25 unless set), so set it as well for a
    // cabin at the ambient temperature.
    void SetThermal(bool on);
    void SetAmbient(double celsius);             // default 5
    void SetCabinTemperature(double celsius);    // the cabin from now on
    double CabinTemperature() const;             // not rounded
    // The next n starts fail: kindling, then back to stop without burning;
    // negative: every start. 0 (the default): none.
    void SetFailStarts(int n);
    // Heater time (the mode timings, the cabin) runs scale times as fast as
    // real time from now on; the line's timing stays real. Default 1.
    void SetTimeScale(double scale);
    // Settings by their set code: 64, 65, 66 fuel; 69, 70, 71 turbine;
    // 73 time to work; 61 cabin fan mode. Other codes read as 0 and are
    // ignored when set.
    std::uint8_t Setting(std::uint8_t setCode) const;
    void SetSetting(std::uint8_t setCode, std::uint8_t value); // current value, no clamping
    // A set command stores its parameter clamped to this range and replies
    // with what it stored, so the reply can differ from what was sent.
    void SetSettingRange(std::uint8_t setCode, std::uint8_t lo, std::uint8_t hi);
    // The values last made permanent by WriteConfig (the factory values
    // until then).
    std::uint8_t PermanentSetting(std::uint8_t setCode) const;
    // The values RestoreFactory brings back.
    static std::uint8_t FactorySetting(std::uint8_t setCode);
    // 53 plug, 55 water pump, 57 fan, 62 fuel pump, 67 turbine (the off code
    // of each works too).
    bool ActuatorOn(std::uint8_t onCode) const;
    void SetModeTimings(int kindlingMs, int burning1Ms, int blowingMs); // heater time

    // Faults; they take effect for the next frame.
    void SetSilent(bool on);
    void SetWrongCode(bool on);     // replies carry code + 1 (wrapping), valid checksum
    void SetBadChecksum(bool on);   // byte 4 of each reply is wrong
    void SetDropEvery(int n);       // 0 = off; else every nth received frame (from now) gets no answer
    void SetNoiseBefore(std::size_t n); // n random bytes (never 0x0D) written before each reply
    void SetNoiseAfter(std::size_t n);  // n random bytes (never 0x0D) after each reply, same write
    void SetSplit(int pieces, int pauseMs); // reply written in pieces with pauses between
    void SetDelayMs(int ms);        // wait before answering
    void SetByteTiming(bool on);    // 9600-baud pacing: each byte written ~1.04 ms after the last
    void SetAnswerLimit(int n);     // answer only the next n frames, then silent; -1 = unlimited
    void SetSilentCodes(std::set<std::uint8_t> codes); // never answer these codes
    // One-shot behaviours, consumed one per received command frame. A step's
    // action other than Normal takes the place of the silent, wrong-code and
    // bad-checksum faults for that frame; its delay adds to SetDelayMs.
    void PushScript(ScriptStep step);
    // Writes bytes to the line as they are (for reader tests).
    void WriteRaw(const std::vector<std::uint8_t>& bytes);
    // Closes the pair: the panel's side sees a hang-up, and a registered link
    // goes away (its lock file stays, locked). True if a pair was open.
    bool Unplug();
    // Opens a new pair if none is open (SlavePath() may change) and places a
    // registered link again, pointing at it. True if a pair is open afterwards.
    bool Plug();

    // The frame log: everything received (grouped into frames where the
    // bytes form them) and every reply written, oldest first. Each of the
    // two logs keeps the latest LogLimit entries.
    static constexpr std::size_t LogLimit = 100000;
    std::vector<SimFrame> Log() const;
    std::vector<ReceivedCommand> Received() const; // valid command frames, in order
    std::vector<std::uint8_t> ReceivedCodes() const;
    void ClearLog();
    // Waits until Received().size() >= count; false on timeout.
    bool WaitForReceived(std::size_t count, int timeoutMs) const;
    void SetFrameObserver(FrameObserver observer);

    // $XDG_RUNTIME_DIR/kalvenor/ports/heater-sim, with /tmp/runtime-<user>
    // standing in for an unset or empty XDG_RUNTIME_DIR.
    static std::string DefaultLinkPath();
    // Registers a virtual port: creates missing parent folders (mode 0700),
    // creates linkPath + ".lock" (mode 0600) and holds an exclusive flock on
    // it, then makes linkPath a symlink to the slave. The link is live only
    // while that lock is held, so a simulator that dies leaves nothing that
    // looks live. A symlink and lock file a dead simulator left there are
    // replaced; a name another live simulator holds is refused and left
    // alone (PortRegistration::LiveOwner names it), and so is anything but
    // a symlink or a file there. Needs an open pair.
    bool Register(const std::string& linkPath);
    // Removes the link and the lock file Register made, each only while it
    // is still ours, and lets go of the lock.
    void Unregister();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};
