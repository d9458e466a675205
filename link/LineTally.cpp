/*
 * Keeps the counts in atomics shared by the UI thread, which resets and reads them, and the reader
 * thread, which adds to them. StartLineTally sets the expected code and zeroes the counts,
 * TallyBytes and TallyBlock add to them, and LineTally copies them out. Every access is relaxed:
 * no increment is torn, but a snapshot taken while the reader is counting may combine slightly
 * different moments.
 */
#include "LineTally.h"

#include <atomic>

#include "protocol/Frame.h"

namespace {

std::atomic<std::uint8_t> expected{0};
std::atomic<std::size_t> bytes{0};
std::atomic<std::size_t> blocks{0};
std::atomic<std::size_t> wrongLength{0};
std::atomic<std::size_t> notAReply{0};
std::atomic<std::size_t> badChecksum{0};
std::atomic<std::size_t> otherCode{0};
std::atomic<std::size_t> ownCode{0};
std::atomic<std::uint8_t> lastOtherCode{0};

void Add(std::atomic<std::size_t>& counter, std::size_t n = 1)
{
    counter.fetch_add(n, std::memory_order_relaxed);
}

} // namespace

void StartLineTally(std::uint8_t code)
{
    expected.store(code, std::memory_order_relaxed);
    for (auto* counter : {&bytes, &blocks, &wrongLength, &notAReply, &badChecksum, &otherCode, &ownCode})
        counter->store(0, std::memory_order_relaxed);
    lastOtherCode.store(0, std::memory_order_relaxed);
}

LineCounts LineTally()
{
    LineCounts c;
    c.bytes = bytes.load(std::memory_order_relaxed);
    c.blocks = blocks.load(std::memory_order_relaxed);
    c.wrongLength = wrongLength.load(std::memory_order_relaxed);
    c.notAReply = notAReply.load(std::memory_order_relaxed);
    c.badChecksum = badChecksum.load(std::memory_order_relaxed);
    c.otherCode = otherCode.load(std::memory_order_relaxed);
    c.ownCode = ownCode.load(std::memory_order_relaxed);
    c.lastOtherCode = lastOtherCode.load(std::memory_order_relaxed);
    return c;
}

void TallyBytes(std::size_t count) noexcept
{
    Add(bytes, count);
}

std::optional<Reply> TallyBlock(const std::uint8_t* block, std::size_t count) noexcept
{
    Add(blocks);
    Reply reply{};
    // Each path below raises one sorting counter, so with the reader at rest the five of them add
    // up to blocks.
    switch (ClassifyBlock(block, count, &reply)) {
    case BlockKind::WrongLength:
        Add(wrongLength);
        return std::nullopt;
    case BlockKind::NotAReply:
        Add(notAReply);
        return std::nullopt;
    case BlockKind::BadChecksum:
        Add(badChecksum);
        return std::nullopt;
    case BlockKind::Reply:
        break;
    }
    if (reply.code == expected.load(std::memory_order_relaxed)) {
        Add(ownCode);
    } else {
        lastOtherCode.store(reply.code, std::memory_order_relaxed);
        Add(otherCode);
    }
    // Returned whichever code it carries: the expected code steers only the counts.
    return reply;
}
