// The parts of the port link that are the same on every platform. The
// device itself is handled in PortUnitPosix.cpp or PortUnitWin32.cpp.
#include "link/PortUnit.h"

#include "link/LineTally.h"
#include "link/PortUnitShared.h"

std::atomic<std::uint8_t> ReplyCode{0};
std::atomic<std::uint8_t> ReplyValue{0};
std::atomic<bool> ReplyReady{false};
bool PortOpen = false;
CommandFrame TxFrame{};
bool ReaderStartFails = false;

namespace {
std::function<void()> readerCallback;
} // namespace

void PublishBlock(const std::vector<std::uint8_t>& block)
{
    TallyBlock(block.data(), block.size());
    ReplyReady.store(false, std::memory_order_release);
    if (const auto reply = DecodeReply(block.data(), block.size())) {
        ReplyCode.store(reply->code, std::memory_order_relaxed);
        ReplyValue.store(reply->value, std::memory_order_relaxed);
        ReplyReady.store(true, std::memory_order_release);
    }
}

void SetReaderCallback(std::function<void()> callback)
{
    readerCallback = std::move(callback);
}

std::function<void()> ReaderCallback()
{
    return readerCallback;
}

bool OpenPort(const std::string& name, std::string* why)
{
    if (OpenPort(name))
        return true;
    if (why) {
        *why = WhyCannotOpen(name);
        if (why->empty())
            *why = "it could not be opened";
    }
    return false;
}
