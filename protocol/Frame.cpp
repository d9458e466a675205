#include "Frame.h"

std::uint8_t ComputeChecksum(const std::uint8_t* bytes)
{
    const auto sum = static_cast<std::uint8_t>(bytes[0] + bytes[1] + bytes[2] + bytes[3]);
    return sum == FrameEnd ? static_cast<std::uint8_t>(~sum) : sum;
}

namespace {
std::array<std::uint8_t, FrameSize> Build(std::uint8_t start, std::uint8_t code, std::uint8_t value)
{
    std::array<std::uint8_t, FrameSize> frame{};
    frame[0] = start;
    frame[1] = code;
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

std::optional<Reply> DecodeReply(const std::uint8_t* buffer, std::size_t count)
{
    if (count != FrameSize)
        return std::nullopt;
    if (buffer[0] != ReplyStart)
        return std::nullopt;
    if (buffer[5] != FrameEnd)
        return std::nullopt;
    if (buffer[4] != ComputeChecksum(buffer))
        return std::nullopt;
    const auto value = static_cast<std::uint8_t>((buffer[2] >> 4) | (buffer[3] & 0xF0));
    return Reply{buffer[1], value};
}
