// The link engine, the same on every platform: opening a port (and why it
// could not be opened), the reader thread with its block assembly, the
// reply slot, the line tally and the reconnecting after the line went
// down. The device itself is handled by the platform's backend (see
// PortBackend.h).
#include "link/PortUnit.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "link/BlockAssembler.h"
#include "link/LineTally.h"
#include "link/PortBackend.h"

std::atomic<std::uint8_t> ReplyCode{0};
std::atomic<std::uint8_t> ReplyValue{0};
std::atomic<bool> ReplyReady{false};
bool PortOpen = false;
CommandFrame TxFrame{};
bool ReaderStartFails = false;

namespace {

// How long the reader rests before trying again: between attempts to open
// a device that has gone away (an unplugged adapter, a hang-up), and after
// a read that brought nothing.
constexpr std::chrono::milliseconds LinePause{50};

std::function<void()> readerCallback;
std::thread reader;

// Set by ClosePort; the reader's rests end at once when it is.
std::mutex stopLock;
std::condition_variable stopWake;
bool stopRequested = false;

// Rests for LinePause; true if the reader is to stop.
bool Rest()
{
    std::unique_lock<std::mutex> lock(stopLock);
    return stopWake.wait_for(lock, LinePause, [] { return stopRequested; });
}

// Hands one block to the line tally and the reply slot: ReplyReady is
// cleared, and if the block is exactly one valid reply frame its code and
// value are stored and ReplyReady is set (with release ordering).
void PublishBlock(const std::vector<std::uint8_t>& block)
{
    const std::optional<Reply> reply = TallyBlock(block.data(), block.size());
    ReplyReady.store(false, std::memory_order_release);
    if (reply) {
        ReplyCode.store(reply->code, std::memory_order_relaxed);
        ReplyValue.store(reply->value, std::memory_order_relaxed);
        ReplyReady.store(true, std::memory_order_release);
    }
}

void ReaderLoop(std::function<void()> callback)
{
    using backend::ReadOutcome;
    BlockAssembler assembler;
    std::uint8_t buffer[512];
    bool lineUp = true;
    for (;;) {
        if (!lineUp) {
            // The device is gone: rest, then look for it again.
            if (Rest())
                return;
            if (backend::Reopen()) {
                lineUp = true;
                assembler.Clear();
            }
            continue;
        }
        const backend::ReadResult got = backend::Read(buffer, sizeof buffer);
        switch (got.outcome) {
        case ReadOutcome::Stopped:
            return;
        case ReadOutcome::Again:
            break;
        case ReadOutcome::Idle:
            if (Rest())
                return;
            break;
        case ReadOutcome::LineDown:
            backend::Drop();
            lineUp = false;
            break;
        case ReadOutcome::Bytes:
            TallyBytes(got.count);
            if (assembler.Feed(buffer, got.count)) {
                PublishBlock(assembler.Block());
                if (callback)
                    callback();
            }
            break;
        }
    }
}

// Starts the reader over the configured device: "" or why not.
std::string StartReader()
{
    {
        std::lock_guard<std::mutex> lock(stopLock);
        stopRequested = false;
    }
    try {
        if (ReaderStartFails)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        reader = std::thread(ReaderLoop, readerCallback);
    } catch (const std::exception& e) {
        return std::string("the reader cannot be started (") + e.what() + ")";
    }
    return {};
}

} // namespace

bool OpenPort(const std::string& name)
{
    return OpenPort(name, nullptr);
}

bool OpenPort(const std::string& name, std::string* why)
{
    // Never leave a reader running behind a new one.
    ClosePort();
    PortOpen = false;
    std::string reason = backend::Open(name);
    if (reason.empty()) {
        reason = backend::Configure();
        if (reason.empty())
            reason = StartReader();
        if (!reason.empty())
            backend::Close();
    }
    if (!reason.empty()) {
        if (why)
            *why = std::move(reason);
        return false;
    }
    PortOpen = true;
    return true;
}

void SendFrame()
{
    if (!PortOpen)
        return;
    backend::Write(TxFrame.data(), TxFrame.size());
}

void ClosePort()
{
    if (!PortOpen)
        return;
    PortOpen = false;
    {
        std::lock_guard<std::mutex> lock(stopLock);
        stopRequested = true;
    }
    stopWake.notify_all();
    backend::Interrupt();
    if (reader.joinable())
        reader.join();
    backend::Close();
}

void RemovePortLockFile() noexcept
{
    backend::RemoveLockFile();
}

void SetReaderCallback(std::function<void()> callback)
{
    readerCallback = std::move(callback);
}

std::string WhyCannotOpen(const std::string& name)
{
    if (backend::Holds(name))
        return {};
    return backend::Probe(name);
}
