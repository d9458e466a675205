// Frame encoding and reply validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/Frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives two uppercase hex digits per byte, with a space before each byte but the first, so {0xFA,
// 0x35} becomes "FA 35" and an empty block gives an empty string.
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (const auto b : bytes) {
        if (!s.empty())
            s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

// Copies a fixed-size frame into a vector, so that it has the same type as the expected blocks and
// can go through Hex or into a case table.
template <std::size_t N> Bytes ToBytes(const std::array<std::uint8_t, N>& a)
{
    return Bytes(a.begin(), a.end());
}

// The four bytes are added as int and the cast keeps the low 8 bits: FA+F5+0F+0F is 0x20D and
// gives 0x0D. Unlike ComputeChecksum it replaces nothing, so the tests can see whether a
// replacement was due.
std::uint8_t RawSum(const std::uint8_t* b)
{
    return static_cast<std::uint8_t>(b[0] + b[1] + b[2] + b[3]);
}

std::optional<Reply> Decode(const Bytes& b)
{
    return DecodeReply(b.data(), b.size());
}

// ---------------------------------------------------------------------------
// Encoding

struct EncodeCase {
    std::uint8_t code;
    std::uint8_t parameter;
    Bytes expected;
};

TEST(FrameEncode, KnownCommandFrames)
{
    // The parameter travels as two nibbles, the low one first, each in the high half of its byte.
    // 70 is 0x46, so bytes 2 and 3 are 6F and 4F; FA+40+6F+4F is 0x1F8, which leaves F8 as the
    // checksum.
    const EncodeCase cases[] = {
        {PlugOn, 0, {0xFA, 0x35, 0x0F, 0x0F, 0x4D, 0x0D}},
        {SetFuelKindling, 70, {0xFA, 0x40, 0x6F, 0x4F, 0xF8, 0x0D}},
        {SetTimeToWork, 60, {0xFA, 0x49, 0xCF, 0x3F, 0x51, 0x0D}},
        {SetCabinFanMode, CabinFanAbove50, {0xFA, 0x3D, 0xFF, 0xFF, 0x35, 0x0D}},
        {SetCabinFanMode, CabinFanConstantly, {0xFA, 0x3D, 0x0F, 0x0F, 0x55, 0x0D}},
        // FA+F5+0F+0F wraps to 0x0D: the checksum goes out as 0xF2.
        {0xF5, 0, {0xFA, 0xF5, 0x0F, 0x0F, 0xF2, 0x0D}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " parameter " + std::to_string(c.parameter));
        // Compared as text, so a failure prints both frames as readable bytes.
        EXPECT_EQ(Hex(ToBytes(EncodeCommand(c.code, c.parameter))), Hex(c.expected));
    }
}

struct ChecksumCase {
    Bytes head; // bytes 0..3
    std::uint8_t expected;
};

TEST(FrameEncode, ChecksumReplacesOnlyASumOf0D)
{
    // A sum that is 0xF2 by itself stays 0xF2, so that checksum value stands for two different
    // sums. A receiver has to recompute the sum to tell which one was meant.
    const ChecksumCase cases[] = {
        {{0x00, 0x00, 0x00, 0x0D}, 0xF2},
        {{0xFC, 0xF3, 0x0F, 0x0F}, 0xF2}, // 0x20D: the wrapped sum counts
        {{0xFA, 0xF5, 0x0F, 0x0F}, 0xF2},
        {{0x00, 0x00, 0x00, 0x0C}, 0x0C},
        {{0x00, 0x00, 0x00, 0x0E}, 0x0E},
        {{0x00, 0x00, 0x00, 0xF2}, 0xF2},
        {{0x80, 0x80, 0x00, 0x0D}, 0xF2}, // 0x10D
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFC},
        {{0x00, 0x00, 0x00, 0x00}, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.head));
        // Only a pointer is passed, with no length, so each head in the table must hold all four
        // bytes.
        EXPECT_EQ(ComputeChecksum(c.head.data()), c.expected);
    }
}

// Whatever the code and parameter, a command frame has the fixed bytes in
// place, carries the parameter so that the reply rule reads it back, and its
// checksum byte is never 0x0D.
TEST(FrameEncode, EveryCommandFrameIsWellFormed)
{
    // The counters are int because a std::uint8_t is always below 256: it would wrap from 255 to 0
    // and the loop would never end.
    for (int code = 0; code < 256; ++code) {
        for (int p = 0; p < 256; ++p) {
            const auto f = EncodeCommand(static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(p));
            ASSERT_EQ(f[0], 0xFA);
            ASSERT_EQ(f[1], code);
            // With the low nibble fixed at F, neither payload byte can be 0x0D, whatever the
            // parameter.
            ASSERT_EQ(f[2] & 0x0F, 0x0F) << code << "," << p;
            ASSERT_EQ(f[3] & 0x0F, 0x0F) << code << "," << p;
            // Puts the nibbles together again: for 70, 0x6F >> 4 is 0x06 and 0x4F & 0xF0 is 0x40,
            // together 0x46.
            ASSERT_EQ((f[2] >> 4) | (f[3] & 0xF0), p) << code << "," << p;
            ASSERT_NE(f[4], 0x0D) << code << "," << p;
            ASSERT_EQ(f[4], ComputeChecksum(f.data())) << code << "," << p;
            ASSERT_EQ(f[5], 0x0D);
        }
    }
}

// The parameters the panel actually sends with each code.
std::vector<std::uint8_t> PanelParameters(std::uint8_t code)
{
    std::vector<std::uint8_t> ps;
    // Both ends are included, so range(10, 100) adds 91 parameters.
    auto range = [&ps](int lo, int hi) {
        for (int p = lo; p <= hi; ++p)
            ps.push_back(static_cast<std::uint8_t>(p));
    };
    switch (code) {
    case SetCabinFanMode:
        ps = {CabinFanAbove50, CabinFanConstantly};
        break;
    case SetFuelKindling:
    case SetFuelBurning1:
    case SetFuelBurning2:
        range(10, 100);
        break;
    case SetTurbineKindling:
    case SetTurbineBurning1:
    case SetTurbineBurning2:
        range(0, 10);
        break;
    case SetTimeToWork:
        range(0, 99);
        break;
    // Any other code gets a single frame, with parameter 0.
    default:
        ps = {0};
        break;
    }
    return ps;
}

// No frame the panel sends needs the 0xF2 replacement, so its checksum is the
// plain byte sum and the only 0x0D in it is the last byte.
TEST(FrameEncode, PanelFramesNeverNeedTheReplacement)
{
    int frames = 0;
    for (const auto& command : CommandTable) {
        for (const auto p : PanelParameters(command.code)) {
            SCOPED_TRACE(std::string(command.name) + " " + std::to_string(p));
            const auto f = EncodeCommand(command.code, p);
            EXPECT_NE(RawSum(f.data()), 0x0D);
            EXPECT_EQ(f[4], RawSum(f.data()));
            // Stricter than the checksum test alone: the code byte must not be 0x0D either.
            EXPECT_EQ(std::count(f.begin(), f.end(), std::uint8_t{0x0D}), 1);
            ++frames;
        }
    }
    // Keeps the test from passing on an empty or much shortened table. The fuel codes give 3 × 91
    // frames, the turbine codes 3 × 11, the working time 100 and the fan mode 2, 408 in all if the
    // table lists each of them.
    EXPECT_GT(frames, 300);
}

TEST(FrameEncode, CommandTableIsAscendingAndNamed)
{
    for (std::size_t i = 0; i < std::size(CommandTable); ++i) {
        if (i > 0) {
            // Strictly less, so a code listed twice fails as well as one out of order.
            EXPECT_LT(CommandTable[i - 1].code, CommandTable[i].code) << CommandTable[i].name;
        }
        EXPECT_EQ(CommandName(CommandTable[i].code), CommandTable[i].name);
    }
    EXPECT_TRUE(CommandName(0x00).empty());
    // 72 is 0x48, just below SetTimeToWork (0x49): a code next to a listed one must have no name
    // either.
    EXPECT_TRUE(CommandName(72).empty());
}

// ---------------------------------------------------------------------------
// Decoding

struct AcceptCase {
    const char* what;
    Bytes block;
    std::uint8_t code;
    std::uint8_t value;
};

TEST(FrameDecode, AcceptsValidReplies)
{
    // The low payload nibbles are ignored for the value but count in the checksum. 4F 9F and 40 90
    // both read as 0x94, 148, while their checksums are 25 and 07.
    const AcceptCase cases[] = {
        {"fuel kindling", {0xFC, 0x40, 0x6F, 0x4F, 0xFA, 0x0D}, 64, 70},
        {"mode", {0xFC, 0x32, 0x2F, 0x0F, 0x6C, 0x0D}, ReadMode, 2},
        {"voltage", {0xFC, 0x3B, 0x4F, 0x9F, 0x25, 0x0D}, ReadVoltage, 148},
        {"replaced checksum", {0xFC, 0xF3, 0x0F, 0x0F, 0xF2, 0x0D}, 0xF3, 0},
        {"all ones", {0xFC, 0xFF, 0xFF, 0xFF, 0xF9, 0x0D}, 0xFF, 0xFF},
        {"low nibbles zero", {0xFC, 0x3B, 0x40, 0x90, 0x07, 0x0D}, ReadVoltage, 148},
        {"low nibbles mixed", {0xFC, 0x32, 0x25, 0x0A, 0x5D, 0x0D}, ReadMode, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + Hex(c.block));
        const auto r = Decode(c.block);
        // Must be an ASSERT, because r is dereferenced below.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->value, c.value);
        // DecodeReply and ClassifyBlock must agree on the same block, in the verdict and in the
        // decoded reply.
        Reply classified{};
        EXPECT_EQ(ClassifyBlock(c.block.data(), c.block.size(), &classified), BlockKind::Reply);
        EXPECT_EQ(classified, *r);
    }
}

// Length comes first, then the start and end bytes, then the checksum. A block with several faults
// is listed under the earliest.
struct RejectCase {
    const char* what;
    Bytes block;
    BlockKind kind; // the first check it fails
};

TEST(FrameDecode, RejectsEverythingElse)
{
    const Bytes good = {0xFC, 0x40, 0x6F, 0x4F, 0xFA, 0x0D};
    // Changes one byte in a copy, so good stays valid for the other rows; i must be 0 to 5.
    auto with = [&good](std::size_t i, std::uint8_t b) {
        Bytes x = good;
        x[i] = b;
        return x;
    };
    Bytes longer = good;
    longer.push_back(0x0D);
    Bytes twice = good;
    twice.insert(twice.end(), good.begin(), good.end());

    // A block has to be exactly one frame: a valid reply with bytes before or after it is refused,
    // not searched for.
    const RejectCase cases[] = {
        {"empty", {}, BlockKind::WrongLength},
        {"five bytes", Bytes(good.begin(), good.begin() + 5), BlockKind::WrongLength},
        {"seven bytes, first six valid", longer, BlockKind::WrongLength},
        {"two replies in one block", twice, BlockKind::WrongLength},
        {"noise in front", {0x00, 0xFC, 0x40, 0x6F, 0x4F, 0xFA, 0x0D}, BlockKind::WrongLength},
        {"echo of the command", ToBytes(EncodeCommand(64, 70)), BlockKind::NotAReply},
        {"echo with a reply checksum", with(0, 0xFA), BlockKind::NotAReply},
        {"start byte 0x00", with(0, 0x00), BlockKind::NotAReply},
        {"end byte 0x0A", with(5, 0x0A), BlockKind::NotAReply},
        {"end byte 0x00", with(5, 0x00), BlockKind::NotAReply},
        {"checksum one too high", with(4, 0xFB), BlockKind::BadChecksum},
        {"checksum one too low", with(4, 0xF9), BlockKind::BadChecksum},
        {"checksum differs in the top bit only", with(4, 0x7A), BlockKind::BadChecksum},
        {"checksum differs in bit 4 only", with(4, 0xEA), BlockKind::BadChecksum},
        {"payload changed, checksum kept", with(2, 0x7F), BlockKind::BadChecksum},
        {"unreplaced 0x0D checksum", {0xFC, 0xF3, 0x0F, 0x0F, 0x0D, 0x0D}, BlockKind::BadChecksum},
        {"0xF2 where the sum is not 0x0D", {0xFC, 0x32, 0x2F, 0x0F, 0xF2, 0x0D}, BlockKind::BadChecksum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + Hex(c.block));
        EXPECT_FALSE(Decode(c.block).has_value());
        // Arbitrary marker values: a rejected block must leave the caller's reply as it was.
        Reply untouched{0x5A, 0xA5};
        EXPECT_EQ(ClassifyBlock(c.block.data(), c.block.size(), &untouched), c.kind);
        // The parentheses around Reply{...} are needed, since the macro would otherwise split its
        // arguments at the comma inside the braces.
        EXPECT_EQ(untouched, (Reply{0x5A, 0xA5}));
    }
}

// The length is checked before any byte is looked at.
TEST(FrameDecode, ShortBlockIsNotRead)
{
    EXPECT_FALSE(DecodeReply(nullptr, 0).has_value());
    EXPECT_EQ(ClassifyBlock(nullptr, 0), BlockKind::WrongLength);
    // The length is not zero here, so a read before the length check would go through the null
    // pointer.
    EXPECT_EQ(ClassifyBlock(nullptr, 5), BlockKind::WrongLength);
}

TEST(FrameDecode, EveryEncodedReplyRoundTrips)
{
    for (int code = 0; code < 256; ++code) {
        for (int v = 0; v < 256; ++v) {
            // The full range includes pairs whose sum needs replacing, such as code 0xF3 with
            // value 0 (FC+F3+0F+0F is 0x20D), so encoder and decoder must apply the same rule.
            const auto f = EncodeReply(static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(v));
            ASSERT_EQ(f[0], 0xFC);
            const auto r = DecodeReply(f.data(), f.size());
            ASSERT_TRUE(r.has_value()) << code << "," << v;
            ASSERT_EQ(*r, (Reply{static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(v)}));
        }
    }
}

} // namespace
