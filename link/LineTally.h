// What the line brought back during the current transaction, for telling
// the user why a command went unanswered: nothing at all, replies spoilt on
// the way (wiring, interference, the wrong baud rate), replies to another
// command, or the right reply too late.
//
// The transaction starts a tally with the code it sends; the reader thread
// counts every chunk of bytes and every block it hands on. Counting changes
// nothing about what is published in the reply slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/Frame.h"

struct LineCounts {
    std::size_t bytes = 0;        // bytes received, whether or not a block was formed
    std::size_t blocks = 0;       // blocks formed (each ended by a 0x0D)
    std::size_t wrongLength = 0;  // blocks that are not 6 bytes long
    std::size_t notAReply = 0;    // 6 bytes without the reply's start and end byte
    std::size_t badChecksum = 0;  // 6-byte replies with a wrong checksum
    std::size_t otherCode = 0;    // valid replies to another command
    std::size_t ownCode = 0;      // valid replies to the command sent
    std::uint8_t lastOtherCode = 0; // the command the last of otherCode answered

    std::size_t Damaged() const { return wrongLength + notAReply + badChecksum; }
};

// UI thread: a transaction for code begins; every count starts at 0.
void StartLineTally(std::uint8_t code);

// UI thread: the counts since the last StartLineTally.
LineCounts LineTally();

// Reader thread: a chunk of count bytes was read from the line.
void TallyBytes(std::size_t count) noexcept;
// Reader thread: a block was formed; it is sorted by ClassifyBlock (see
// protocol/Frame.h), a reply by whether it carries the code sent. Gives the
// reply the block is, if it is one, so that the block is sorted once.
std::optional<Reply> TallyBlock(const std::uint8_t* block, std::size_t count) noexcept;
