// Assembling received chunks into blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "link/BlockAssembler.h"
#include "link/LineTally.h"
#include "protocol/Frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks how received chunks become blocks and how those blocks are counted. Chunks go through
// Feed into a queue; a 0x0D in the newly fed chunk cuts one block of at most 255 bytes from the
// front, and the rest stays pending for later. Fixed scenarios pin the exact blocks, a full queue
// pins what is discarded, and random data checks that input and output balance. The last test
// passes finished blocks to the line tally, whose counts are shared state that StartLineTally
// resets.
const Bytes Reply64 = {0xFC, 0x40, 0x6F, 0x4F, 0xFA, 0x0D}; // (64, 70)

// Gives n repeatable bytes without a 0x0D, so that a test alone decides where a block ends.
// Stepping by 7 does reach that value: with seed 1, index 148 gives 1 + 1036 = 1037, which is 13
// modulo 256 and becomes 0x0E.
Bytes Noise(std::size_t n, std::uint8_t seed = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<std::uint8_t>(seed + i * 7);
        b[i] = x == 0x0D ? 0x0E : x;
    }
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns whether this chunk completed a block; Block is meaningful to the tests only after true.
bool Feed(BlockAssembler& a, const Bytes& chunk)
{
    return a.Feed(chunk.data(), chunk.size());
}

// One chunk and the state expected right after it. Steps of a scenario share one assembler, so
// pending carries over from step to step.
struct Step {
    Bytes chunk;
    bool blockReady;
    Bytes block;          // checked when blockReady
    std::size_t pending;
    bool isReply;         // DecodeReply accepts the block
};

struct Scenario {
    const char* what;
    std::vector<Step> steps;
};

TEST(BlockAssembler, Scenarios)
{
    const Bytes noise300 = Cat({Noise(299), {0x0D}});
    const Bytes noise600 = Cat({Noise(599), {0x0D}});
    const Bytes front = {0x00, 0x11, 0xFC};

    // A 0x0D left in the queue does not trigger a block later. In the last scenario 600 bytes give
    // 255 and leave 345; a lone 0x0D makes 346, gives 255 and leaves 91; 0x00 then yields nothing
    // although two 0x0D are queued; the next 0x0D takes all 93.
    const Scenario scenarios[] = {
        {"reply in one chunk", {{Reply64, true, Reply64, 0, true}}},
        {"reply in pieces",
         {{{0xFC, 0x40}, false, {}, 2, false},
          {{0x6F, 0x4F, 0xFA}, false, {}, 5, false},
          {{0x0D}, true, Reply64, 0, true}}},
        {"reply byte by byte",
         {{{0xFC}, false, {}, 1, false},
          {{0x40}, false, {}, 2, false},
          {{0x6F}, false, {}, 3, false},
          {{0x4F}, false, {}, 4, false},
          {{0xFA}, false, {}, 5, false},
          {{0x0D}, true, Reply64, 0, true}}},
        {"noise before a reply makes one longer block",
         {{front, false, {}, 3, false}, {Reply64, true, Cat({front, Reply64}), 0, false}}},
        {"two replies in one chunk are one block",
         {{Cat({Reply64, Reply64}), true, Cat({Reply64, Reply64}), 0, false}}},
        {"bytes after the 0x0D in the same chunk go into the block",
         {{Cat({Reply64, {0xFC, 0x40}}), true, Cat({Reply64, {0xFC, 0x40}}), 0, false}}},
        {"an empty chunk changes nothing",
         {{{0xFC, 0x40}, false, {}, 2, false}, {{}, false, {}, 2, false}}},
        {"300 bytes with one 0x0D, then a reply",
         {{noise300, true, Bytes(noise300.begin(), noise300.begin() + 255), 45, false},
          {Reply64, true, Cat({Bytes(noise300.begin() + 255, noise300.end()), Reply64}), 0, false},
          {Reply64, true, Reply64, 0, true}}},
        {"one block per chunk, however much is pending",
         {{noise600, true, Bytes(noise600.begin(), noise600.begin() + 255), 345, false},
          {{0x0D}, true, Bytes(noise600.begin() + 255, noise600.begin() + 510), 91, false},
          {{0x00}, false, {}, 92, false},
          {{0x0D}, true, Cat({Bytes(noise600.begin() + 510, noise600.end()), {0x0D, 0x00, 0x0D}}), 0, false}}},
    };

    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        BlockAssembler a;
        int stepNo = 0;
        for (const auto& step : s.steps) {
            SCOPED_TRACE("step " + std::to_string(stepNo++));
            // Fatal on a mismatch, since the checks below would otherwise read a block that this
            // step did not produce.
            ASSERT_EQ(Feed(a, step.chunk), step.blockReady);
            if (step.blockReady) {
                EXPECT_EQ(a.Block(), step.block);
                EXPECT_EQ(DecodeReply(a.Block().data(), a.Block().size()).has_value(), step.isReply);
            }
            EXPECT_EQ(a.Pending(), step.pending);
            EXPECT_EQ(a.Discarded(), 0u);
        }
    }
}

TEST(BlockAssembler, FullQueueDiscardsAndCounts)
{
    const auto cap = BlockAssembler::Capacity;
    BlockAssembler a;

    // Fill up to three bytes short of the limit; a 10-byte chunk then keeps
    // its first three bytes only.
    const Bytes fill = Noise(cap - 3);
    // Even an almost full queue yields no block without a 0x0D.
    ASSERT_FALSE(Feed(a, fill));
    EXPECT_EQ(a.Pending(), cap - 3);
    const Bytes ten = Noise(10, 100);
    ASSERT_FALSE(Feed(a, ten));
    EXPECT_EQ(a.Pending(), cap);
    EXPECT_EQ(a.Discarded(), 7u);

    // A reply arriving now is thrown away whole, yet its 0x0D still forms a
    // block from the queue, which then has room again.
    ASSERT_TRUE(Feed(a, Reply64));
    // 7 from the ten-byte chunk plus the 6 of this reply: the count runs on until Clear.
    EXPECT_EQ(a.Discarded(), 13u);
    EXPECT_EQ(a.Block(), Bytes(fill.begin(), fill.begin() + 255));
    EXPECT_EQ(a.Pending(), cap - 255);

    // Cutting the block made room, so these two bytes are kept and the count stands still.
    ASSERT_FALSE(Feed(a, {0x01, 0x02}));
    EXPECT_EQ(a.Pending(), cap - 253);
    EXPECT_EQ(a.Discarded(), 13u);

    a.Clear();
    EXPECT_EQ(a.Pending(), 0u);
    EXPECT_EQ(a.Discarded(), 0u);
    // The block equals the reply alone, which shows that Clear left no old bytes in front of it.
    ASSERT_TRUE(Feed(a, Reply64));
    EXPECT_EQ(a.Block(), Reply64);
}

// Feeds random data in random chunks, then single 0x0D chunks until nothing
// is pending. The blocks, laid end to end, must be the input without the
// discarded bytes, which are always the tail of the chunk that overflowed.
void CheckConservation(std::uint32_t seed, int chunks, int maxChunk, int crPerMille)
{
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(0, maxChunk);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> perMille(0, 999);

    BlockAssembler a;
    Bytes kept;   // input minus what was discarded
    Bytes output; // all blocks in order
    std::size_t input = 0;

    // An ASSERT in here leaves only the lambda, so callers must check HasFatalFailure after each
    // call.
    auto feed = [&](const Bytes& chunk) {
        const std::size_t pendingBefore = a.Pending();
        const std::size_t discardedBefore = a.Discarded();
        const bool hasEnd = std::find(chunk.begin(), chunk.end(), 0x0D) != chunk.end();
        const bool ready = Feed(a, chunk);
        ASSERT_EQ(ready, hasEnd);
        const std::size_t dropped = a.Discarded() - discardedBefore;
        ASSERT_LE(dropped, chunk.size());
        kept.insert(kept.end(), chunk.begin(), chunk.end() - static_cast<std::ptrdiff_t>(dropped));
        input += chunk.size();
        // Bytes queued once the chunk is in and before a block is cut. With 100 pending and a
        // chunk of 200 it is 300: a 0x0D then gives a block of 255 and leaves 45.
        const std::size_t held = pendingBefore + chunk.size() - dropped;
        if (ready) {
            ASSERT_EQ(a.Block().size(), std::min<std::size_t>(255, held));
            output.insert(output.end(), a.Block().begin(), a.Block().end());
            ASSERT_EQ(a.Pending(), held - a.Block().size());
        } else {
            ASSERT_EQ(a.Pending(), held);
        }
        ASSERT_LE(a.Pending(), BlockAssembler::Capacity);
        if (dropped > 0) {
            // Bytes may be dropped only when the queue is filled to the last place, measured
            // before the block frees any room.
            ASSERT_EQ(pendingBefore + chunk.size() - dropped, BlockAssembler::Capacity);
        }
    };

    for (int i = 0; i < chunks; ++i) {
        Bytes chunk(static_cast<std::size_t>(size(rng)));
        for (auto& b : chunk) {
            const int x = byte(rng);
            // A random 0x0D is turned into 0x0C, so crPerMille alone sets how often ends occur; at
            // 0 there are none.
            b = perMille(rng) < crPerMille ? 0x0D : static_cast<std::uint8_t>(x == 0x0D ? 0x0C : x);
        }
        feed(chunk);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // Each pass adds at most one byte and removes up to 255, so the loop ends. If the queue is
    // full, the 0x0D itself is dropped but still cuts a block.
    while (a.Pending() > 0) {
        feed({0x0D});
        if (::testing::Test::HasFatalFailure())
            return;
    }
    EXPECT_EQ(output, kept);
    EXPECT_EQ(output.size() + a.Discarded(), input);
}

TEST(BlockAssembler, NoByteLostOrDuplicated)
{
    struct {
        int chunks, maxChunk, crPerMille;
    } const mixes[] = {
        {2000, 20, 30},   // small pieces, frequent ends
        {1000, 700, 2},   // large chunks, rare ends: blocks capped at 255
        {300, 3000, 0},   // no ends at all until the flush: the queue overflows
        {500, 2500, 1},
    };
    // The trace shows the combined seed: seed 1 with maxChunk 20 appears as 7939.
    for (const auto& m : mixes)
        for (std::uint32_t seed = 1; seed <= 5; ++seed)
            CheckConservation(seed * 7919u + static_cast<std::uint32_t>(m.maxChunk), m.chunks, m.maxChunk,
                              m.crPerMille);
}

// What the link counts for a transaction: each block sorted by the first
// check of ClassifyBlock it fails, valid replies by whose code they carry.
TEST(LineTally, SortsBlocksAsDecodeReplyChecksThem)
{
    const auto frame = [](std::uint8_t code, std::uint8_t value) {
        const ReplyFrame f = EncodeReply(code, value);
        return Bytes(f.begin(), f.end());
    };
    // Flipping one bit of the checksum leaves length and first byte valid, so no other check can
    // fail.
    Bytes badSum = frame(64, 70);
    badSum[4] ^= 0x01;
    // The fifth byte is wrong as well, so landing in notAReply shows that the first byte is judged
    // before the checksum.
    Bytes commandEcho = Bytes{0xFA, 0x40, 0x6F, 0x4F, 0x00, 0x0D};
    struct {
        const char* name;
        Bytes block;
        // Points to the one counter that this block must raise.
        std::size_t LineCounts::*counter;
    } const cases[] = {
        {"own reply", frame(64, 70), &LineCounts::ownCode},
        {"another command's reply", frame(65, 70), &LineCounts::otherCode},
        {"bad checksum", badSum, &LineCounts::badChecksum},
        {"noise in front", Cat({Noise(3), frame(64, 70)}), &LineCounts::wrongLength},
        {"a piece", Bytes{0x40, 0x0D}, &LineCounts::wrongLength},
        {"our own command echoed", commandEcho, &LineCounts::notAReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 64 is the code counted as our own; starting anew also clears the previous case's counts.
        StartLineTally(64);
        TallyBytes(c.block.size());
        TallyBlock(c.block.data(), c.block.size());
        const LineCounts counts = LineTally();
        EXPECT_EQ(counts.bytes, c.block.size());
        EXPECT_EQ(counts.blocks, 1u);
        EXPECT_EQ(counts.*(c.counter), 1u);
        // Together with the check above, a sum of 1 proves that no second counter was raised.
        const std::size_t sorted = counts.ownCode + counts.otherCode + counts.badChecksum + counts.wrongLength
            + counts.notAReply;
        EXPECT_EQ(sorted, 1u);
        // A valid reply to another command is not damage; the other three kinds are.
        EXPECT_EQ(counts.Damaged() > 0,
                  c.counter != &LineCounts::ownCode && c.counter != &LineCounts::otherCode);
    }
    // The case with code 65 had set this, and the later starts must have cleared it.
    EXPECT_EQ(LineTally().lastOtherCode, 0);
    StartLineTally(64);
    const Bytes other = frame(59, 1);
    TallyBlock(other.data(), other.size());
    EXPECT_EQ(LineTally().lastOtherCode, 59);
    StartLineTally(64);
    EXPECT_EQ(LineTally().blocks, 0u);
}

} // namespace
