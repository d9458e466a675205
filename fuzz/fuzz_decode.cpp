// DecodeReply and ClassifyBlock on arbitrary bytes: they agree, whatever is
// accepted re-encodes to the same six bytes' meaning, and nothing is read
// past count.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly size bytes, so reading past count is caught by ASan.
    std::vector<std::uint8_t> block(data, data + size);
    const auto reply = DecodeReply(block.data(), block.size());
    // DecodeReply accepts exactly what ClassifyBlock calls a reply, and the
    // two agree on what it carries.
    Reply classified{};
    if ((ClassifyBlock(block.data(), block.size(), &classified) == BlockKind::Reply) != reply.has_value())
        std::abort();
    if (!reply)
        return 0;
    if (classified != *reply)
        std::abort();
    if (size != FrameSize || block[0] != ReplyStart || block[5] != FrameEnd)
        std::abort();
    // The value lives in the high nibbles; with the controller's low nibbles
    // the frame re-encodes to the same bytes.
    const auto again = EncodeReply(reply->code, reply->value);
    if (again[1] != block[1] || (again[2] & 0xF0) != (block[2] & 0xF0) || (again[3] & 0xF0) != (block[3] & 0xF0))
        std::abort();
    if ((block[2] & 0x0F) == 0x0F && (block[3] & 0x0F) == 0x0F
        && std::vector<std::uint8_t>(again.begin(), again.end()) != block)
        std::abort();
    if (DecodeReply(again.data(), again.size()) != reply)
        std::abort();
    return 0;
}
