// Turns the bytes that arrive on the serial line into the blocks the reader
// hands to DecodeReply.
//
// Bytes accumulate until a chunk brings a 0x0D (the controller's end of
// frame). Then one block is formed from everything not yet taken, at most 255
// bytes; whatever lies beyond stays and leads the next block, which is formed
// at the next arrival of a 0x0D. A reply that comes in pieces is therefore one
// block, and noise left over in front of a reply makes that block too long to
// be a reply.
//
// Pure code, no I/O: the reader thread feeds it whatever read() returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BlockAssembler {
public:
    static constexpr std::size_t MaxBlock = 255;
    // Bytes held while no 0x0D arrives, like a driver's input queue; bytes
    // arriving when it is full are discarded and counted.
    static constexpr std::size_t Capacity = 4096;

    // Adds a chunk of received bytes. Returns true when the chunk contained a
    // 0x0D, i.e. when a block is now ready in Block().
    bool Feed(const std::uint8_t* data, std::size_t count);

    // The block formed by the last Feed that returned true.
    const std::vector<std::uint8_t>& Block() const { return block_; }

    // Bytes held for later blocks.
    std::size_t Pending() const { return pending_.size(); }
    // Bytes thrown away because the queue was full.
    std::size_t Discarded() const { return discarded_; }

    void Clear();

private:
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> block_;
    std::size_t discarded_ = 0;
};
