// Frames exchanged with the heater controller: 6 bytes each way.
//
//   command (PC -> controller): FA code p<<4|0F (p&F0)|0F checksum 0D
//   reply   (controller -> PC): FC code v<<4|xF (v&F0)|xF checksum 0D
//
// The checksum is the byte sum of bytes 0..3; a sum of 0x0D is sent as 0xF2 so
// that 0x0D only ever stands in the last position of a frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

constexpr std::uint8_t CommandStart = 0xFA;
constexpr std::uint8_t ReplyStart = 0xFC;
constexpr std::uint8_t FrameEnd = 0x0D;
constexpr std::size_t FrameSize = 6;

using CommandFrame = std::array<std::uint8_t, FrameSize>;
using ReplyFrame = std::array<std::uint8_t, FrameSize>;

struct Reply {
    std::uint8_t code;
    std::uint8_t value;
    bool operator==(const Reply&) const = default;
};

// Checksum over the first four bytes, with the 0x0D -> 0xF2 replacement.
std::uint8_t ComputeChecksum(const std::uint8_t* bytes);

CommandFrame EncodeCommand(std::uint8_t code, std::uint8_t parameter);

// Builds a reply frame carrying value (low nibbles of bytes 2 and 3 set to
// ones, as the controller sends them). The panel never sends one; the
// simulator and the tests do.
ReplyFrame EncodeReply(std::uint8_t code, std::uint8_t value);

// What a block received from the controller is, by the checks a reply must
// pass, in their order: exactly 6 bytes, then 0xFC first and 0x0D last, then
// the right checksum. Whether a reply answers the command sent is the
// transaction's question, not the frame's.
enum class BlockKind {
    Reply,       // a well-formed reply frame
    WrongLength, // not 6 bytes long (nothing else is looked at)
    NotAReply,   // 6 bytes without the reply's start or end byte
    BadChecksum, // a 6-byte reply whose checksum is wrong
};

// Sorts a block by the checks above; for a reply, stores its code and value
// in *reply (if reply is not null). Reads no byte of a block that is not 6
// bytes long.
BlockKind ClassifyBlock(const std::uint8_t* block, std::size_t count, Reply* reply = nullptr);

// The reply a block carries: only a block ClassifyBlock calls a Reply.
std::optional<Reply> DecodeReply(const std::uint8_t* buffer, std::size_t count);
