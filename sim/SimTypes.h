// The records and fault steps that HeaterSim's interface shares with the
// parts it is made of (the line server, the fault decisions).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

struct SimFrame {
    std::chrono::steady_clock::time_point time;
    bool fromPanel;
    std::vector<std::uint8_t> bytes;
};

struct ReceivedCommand {
    std::chrono::steady_clock::time_point time;
    std::uint8_t code;
    std::uint8_t parameter;
};

enum class FrameAction { Normal, Silent, WrongCode, BadChecksum };

struct ScriptStep {
    FrameAction action = FrameAction::Normal;
    int delayMs = 0;
};

// What a log entry is, as reported to a frame observer.
enum class FrameKind {
    Command, // a valid command frame from the panel
    Echo,    // a valid frame starting 0xFC from the panel's side (ignored)
    Invalid, // bytes from the panel that form no valid frame (ignored)
    Reply,   // a reply written, with any noise around it
    Raw,     // bytes written by WriteRaw
};

// Called for every log entry as it is made: on the serving thread, and for
// WriteRaw on the caller's thread. code is the command the entry belongs to
// (Command, Echo and Reply entries; the code answered, not the one a
// wrong-code reply carries), 0 otherwise. Must not block for long, and must
// not call Open, Close, Plug or Unplug.
using FrameObserver = std::function<void(const SimFrame& frame, FrameKind kind, std::uint8_t code)>;
