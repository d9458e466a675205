// The reader's block assembly fed with arbitrary chunk sequences: no block
// over 255 bytes, a block only when a chunk brought a 0x0D, and no byte lost
// or duplicated between blocks, what is pending and what was discarded.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/BlockAssembler.h"
#include "protocol/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    BlockAssembler assembler;
    std::vector<std::uint8_t> fed;
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    // Each chunk: one length byte, then that many bytes (the last one may be
    // cut short by the input's end). Lengths are scaled so the queue's
    // capacity is reached now and then.
    while (i < size) {
        const std::size_t want = static_cast<std::size_t>(data[i++]) * 3;
        const std::size_t n = std::min(want, size - i);
        const std::uint8_t* chunk = data + i;
        i += n;
        const std::size_t pendingBefore = assembler.Pending();
        const std::size_t discardedBefore = assembler.Discarded();
        bool hasEnd = false;
        for (std::size_t k = 0; k < n; ++k)
            hasEnd |= chunk[k] == FrameEnd;
        const bool formed = assembler.Feed(chunk, n);
        if (formed != hasEnd)
            std::abort();
        const std::size_t taken = n - (assembler.Discarded() - discardedBefore);
        fed.insert(fed.end(), chunk, chunk + taken);
        if (formed) {
            const auto& block = assembler.Block();
            if (block.size() > BlockAssembler::MaxBlock)
                std::abort();
            if (block.size() != std::min<std::size_t>(BlockAssembler::MaxBlock, pendingBefore + taken))
                std::abort();
            out.insert(out.end(), block.begin(), block.end());
            (void)DecodeReply(block.data(), block.size());
        }
        if (assembler.Pending() > BlockAssembler::Capacity)
            std::abort();
    }
    // Every byte taken in is either in a block, in order, or still pending.
    if (out.size() + assembler.Pending() != fed.size())
        std::abort();
    for (std::size_t k = 0; k < out.size(); ++k)
        if (out[k] != fed[k])
            std::abort();
    return 0;
}
