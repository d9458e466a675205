/*
 * Builds and checks the 6-byte frames. Both encoders go through Build, and ClassifyBlock
 * recomputes the checksum with the same function, so sending and checking agree; DecodeReply
 * passes on only blocks found to be replies.
 */
#include "Frame.h"

std::uint8_t ComputeChecksum(const std::uint8_t* bytes)
{
    // The cast keeps the sum modulo 256: FA 40 6F 4F adds up to 0x1F8 and gives F8.
    const auto sum = static_cast<std::uint8_t>(bytes[0] + bytes[1] + bytes[2] + bytes[3]);
    return sum == FrameEnd ? static_cast<std::uint8_t>(~sum) : sum;
}

namespace {
std::array<std::uint8_t, FrameSize> Build(std::uint8_t start, std::uint8_t code, std::uint8_t value)
{
    std::array<std::uint8_t, FrameSize> frame{};
    frame[0] = start;
    frame[1] = code;
    // The low half of value goes first, then the high half: 70 (0x46) becomes 6F 4F. The set low
    // bits keep both bytes from being 0x0D.
    frame[2] = static_cast<std::uint8_t>((value << 4) | 0x0F);
    frame[3] = static_cast<std::uint8_t>((value & 0xF0) | 0x0F);
    frame[4] = ComputeChecksum(frame.data());
    frame[5] = FrameEnd;
    return frame;
}
} // namespace

CommandFrame EncodeCommand(std::uint8_t code, std::uint8_t parameter)
{
    return Build(CommandStart, code, parameter);
}

ReplyFrame EncodeReply(std::uint8_t code, std::uint8_t value)
{
    return Build(ReplyStart, code, value);
}

BlockKind ClassifyBlock(const std::uint8_t* block, std::size_t count, Reply* reply)
{
    if (count != FrameSize)
        return BlockKind::WrongLength;
    if (block[0] != ReplyStart || block[FrameSize - 1] != FrameEnd)
        return BlockKind::NotAReply;
    if (block[4] != ComputeChecksum(block))
        return BlockKind::BadChecksum;
    // The low nibbles are dropped here, though the checksum covers them: 6F 4F gives back 0x46.
    if (reply)
        *reply = Reply{block[1], static_cast<std::uint8_t>((block[2] >> 4) | (block[3] & 0xF0))};
    return BlockKind::Reply;
}

std::optional<Reply> DecodeReply(const std::uint8_t* buffer, std::size_t count)
{
    Reply reply{};
    if (ClassifyBlock(buffer, count, &reply) != BlockKind::Reply)
        return std::nullopt;
    return reply;
}
