/*
 * Queues received bytes and cuts at most one block per Feed from the front of the queue.
 */
#include "BlockAssembler.h"

#include <algorithm>

bool BlockAssembler::Feed(const std::uint8_t* data, std::size_t count)
{
    // The whole chunk is searched, including bytes about to be discarded, so a 0x0D arriving at a
    // full queue still releases a block and makes room.
    const bool endSeen = std::find(data, data + count, std::uint8_t{0x0D}) != data + count;
    const std::size_t room = Capacity - std::min(Capacity, pending_.size());
    const std::size_t taken = std::min(room, count);
    pending_.insert(pending_.end(), data, data + taken);
    discarded_ += count - taken;
    if (!endSeen)
        return false;
    const std::size_t n = std::min(MaxBlock, pending_.size());
    block_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

void BlockAssembler::Clear()
{
    pending_.clear();
    block_.clear();
    discarded_ = 0;
}
