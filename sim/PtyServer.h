// The simulator's end of the line: a pseudo-terminal pair and the thread
// that serves it.
//
// The master side is read on a serving thread, the bytes are taken apart
// into frames, and each command frame is handed to a LineHandler, which
// says what to write back and how: after a delay, in pieces with pauses, or
// byte by byte at the pace of a 9600-baud line. The slave side is raw, and
// the server keeps a descriptor of its own on it so the pair outlives the
// panel closing and reopening the port.
//
// Not thread-safe itself: one owner opens, closes and writes (HeaterSim
// does so under its lock). The handler is called on the serving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimTypes.h"

// How a command is to be answered.
struct LineReply {
    bool send = false; // false: nothing is written
    std::vector<std::uint8_t> bytes;
    int delayMs = 0;         // before the first byte
    int pieces = 1;          // written in this many pieces ...
    int pauseMs = 0;         // ... this far apart
    bool byteTiming = false; // each byte one 9600-baud byte time after the last
};

class LineHandler {
public:
    virtual ~LineHandler() = default;
    // A log entry: bytes from the panel as they are taken apart, and each
    // reply just before it is written. On the serving thread.
    virtual void Record(const SimFrame& frame, FrameKind kind, std::uint8_t code) = 0;
    // A valid command frame arrived (it has been recorded already).
    virtual LineReply Answer(std::uint8_t code, std::uint8_t parameter) = 0;
};

class PtyServer {
public:
    explicit PtyServer(LineHandler& handler) : handler_(handler) {}
    ~PtyServer() { Close(); }
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Opens a new pair and starts serving it; true if open (also when it
    // was already). With a device set, opens and serves that instead.
    bool Open();
    // A terminal that already exists to be served instead of a new pair
    // (the host end of an emulated serial adapter, say): raw, read and
    // written as the master of a pair is. Set while closed; "" for a pair.
    void SetDevice(const std::string& path) { device_ = path; }
    // Stops the serving thread promptly, even in the middle of a delayed
    // or paced reply, and closes the pair: the panel's side sees a hang-up.
    // True if a pair was open.
    bool Close();
    bool IsOpen() const { return server_.joinable(); }
    // The slave device, e.g. /dev/pts/7; "" while closed.
    const std::string& SlavePath() const { return slavePath_; }
    // Writes bytes to the line as they are; nothing while closed.
    void Write(const std::vector<std::uint8_t>& bytes);

private:
    void Serve(int masterFd, int keepFd, int notifyFd, int wakeFd);
    bool Consume(std::vector<std::uint8_t>& rx, int masterFd, int wakeFd);
    bool Reply(const LineReply& reply, std::uint8_t code, int masterFd, int wakeFd);
    void CloseFds();
    bool Start(int masterFd, int keepFd, int notifyFd, const std::string& name);

    LineHandler& handler_;
    int master_ = -1;
    int keep_ = -1;   // our own descriptor on the slave
    int notify_ = -1; // watches who opens and closes the slave
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread server_;
    std::string slavePath_;
    std::string device_;
};
