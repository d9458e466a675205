// What the platform files behind PortUnit.h share: the reply slot's
// publishing and the reader's wake-up callback. Internal to link/.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Hands one block from the line to the reply slot (and counts it for the
// line tally): ReplyReady is cleared,
// and if the block is exactly one valid reply frame its code and value are
// stored and ReplyReady is set (with release ordering).
void PublishBlock(const std::vector<std::uint8_t>& block);

// A copy of the callback set with SetReaderCallback, for a reader starting.
std::function<void()> ReaderCallback();
