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

// A received block is a reply only if it is exactly 6 bytes, starts with 0xFC,
// ends with 0x0D and carries the right checksum (checked in that order).
std::optional<Reply> DecodeReply(const std::uint8_t* buffer, std::size_t count);
