// Intra prediction: the encoder's packed-left 4x4 form against the picture form,
// the availability rules, and the standard's substitution and filtering cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "IntraPred.h"

using namespace com::morvane::h264;

namespace {

constexpr int kStride = 40;

// A random picture area with the block at (16, 16).
struct Area {
    std::vector<uint8_t> samples = std::vector<uint8_t>(kStride * 40);
    uint8_t* block() { return samples.data() + 16 * kStride + 16; }
    void randomise(std::mt19937& rng, int lo = 0, int hi = 255)
    {
        std::uniform_int_distribution<int> d(lo, hi);
        for (auto& s : samples)
            s = static_cast<uint8_t>(d(rng));
    }
};

uint32_t packLeft(const uint8_t* block)
{
    uint32_t v = 0;
    for (int y = 0; y < 4; ++y)
        v = (v << 8) | block[y * kStride - 1];
    return v;
}

bool needs(int mode, const bool a[4])
{
    switch (mode) {
    case 0: case 3: case 7: return a[1];
    case 1: case 8: return a[0];
    case 2: return true;
    default: return a[0] && a[1] && a[3];
    }
}

TEST(IntraPred, Packed4x4EqualsPictureForm)
{
    std::mt19937 rng(7);
    Area area;
    for (int round = 0; round < 200; ++round) {
        area.randomise(rng, round % 2 ? 0 : 100, round % 2 ? 255 : 140);
        for (int bits = 0; bits < 16; ++bits) {
            const bool avail[4] = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
            for (int mode = 0; mode < 9; ++mode) {
                alignas(16) uint8_t a[16], b[16];
                std::memset(a, 0xAA, 16);
                std::memset(b, 0xAA, 16);
                const bool ra = ConstructLumaIntraFTab_4x4[mode](a, area.block(), kStride, avail);
                const bool rb = ConstructLumaIntraFTab_p4x4[mode](b, area.block() - kStride, packLeft(area.block()), avail);
                ASSERT_EQ(ra, needs(mode, avail)) << mode << ' ' << bits;
                ASSERT_EQ(rb, ra) << mode << ' ' << bits;
                ASSERT_EQ(0, std::memcmp(a, b, 16)) << "mode " << mode << " availability " << bits;
                if (!ra) {
                    for (int k = 0; k < 16; ++k)
                        ASSERT_EQ(a[k], 0xAA) << "a refused mode wrote its buffer";
                }
            }
        }
    }
}

TEST(IntraPred, RefusedLumaModesLeaveTheBufferAlone)
{
    std::mt19937 rng(3);
    Area area;
    area.randomise(rng);
    for (int bits = 0; bits < 16; ++bits) {
        const bool avail[4] = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        for (int mode = 0; mode < 9; ++mode) {
            uint8_t out[64];
            std::memset(out, 0x5A, sizeof out);
            const bool r = ConstructLumaIntraFTab_8x8[mode](out, area.block(), kStride, avail);
            EXPECT_EQ(r, needs(mode, avail)) << mode << ' ' << bits;
            if (!r) {
                for (uint8_t v : out)
                    ASSERT_EQ(v, 0x5A);
            }
        }
    }
    for (unsigned word = 0; word < 16; ++word)
        for (int mode = 0; mode < 4; ++mode) {
            alignas(16) uint8_t out[256];
            std::memset(out, 0x5A, sizeof out);
            const bool expected = mode == 0 ? (word & 2) != 0 : mode == 1 ? (word & 1) != 0 : mode == 2 || (word & 11) == 11;
            EXPECT_EQ(ConstructLumaIntra16x16(out, area.block(), kStride, mode, word), expected) << mode << ' ' << word;
            if (!expected) {
                for (uint8_t v : out)
                    ASSERT_EQ(v, 0x5A);
            }
        }
}

// Without neighbours DC is 128 everywhere, and nothing outside the block is read:
// the block starts its buffer, so a read above or left trips the address sanitizer.
// Samples of the directional 4x4 modes worked out by hand from the equations, over
// top 10..80, left 15..45 and corner 5.
TEST(IntraPred, Directional4x4Samples)
{
    Area area;
    uint8_t* p = area.block();
    p[-kStride - 1] = 5;
    for (int x = 0; x < 8; ++x)
        p[-kStride + x] = static_cast<uint8_t>(10 * (x + 1));
    for (int y = 0; y < 4; ++y)
        p[y * kStride - 1] = static_cast<uint8_t>(15 + 10 * y);
    struct Case {
        int mode, x, y, value;
    };
    const Case cases[] = {
        {3, 0, 0, 20}, {3, 3, 3, 78},                  // diagonal down left
        {4, 0, 0, 9},  {4, 1, 0, 11}, {4, 0, 1, 15},  // diagonal down right
        {5, 0, 0, 8},  {5, 0, 1, 9},  {5, 0, 2, 15},  // vertical right
        {6, 0, 0, 10}, {6, 1, 0, 9},  {6, 2, 0, 11},  // horizontal down
        {7, 0, 0, 15}, {7, 0, 1, 20}, {7, 3, 3, 60},  // vertical left
        {8, 0, 0, 20}, {8, 1, 0, 25}, {8, 1, 1, 35}, {8, 1, 2, 43}, {8, 3, 3, 45},  // horizontal up
    };
    const bool all[4] = {true, true, true, true};
    for (const Case& c : cases) {
        alignas(16) uint8_t out[16];
        ASSERT_TRUE(ConstructLumaIntraFTab_4x4[c.mode](out, p, kStride, all));
        EXPECT_EQ(out[4 * c.y + c.x], c.value) << "mode " << c.mode << " at " << c.x << ',' << c.y;
    }
}

TEST(IntraPred, DCWithoutNeighboursIs128)
{
    const bool none[4] = {false, false, false, false};
    std::vector<uint8_t> tight(16 * 16, 7);
    alignas(16) uint8_t out[256];
    ASSERT_TRUE(ConstructLumaIntraFTab_4x4[2](out, tight.data(), 16, none));
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(out[k], 128);
    ASSERT_TRUE(ConstructLumaIntraFTab_8x8[2](out, tight.data(), 16, none));
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(out[k], 128);
    ASSERT_TRUE(ConstructLumaIntra16x16(out, tight.data(), 16, 2, 0));
    for (int k = 0; k < 256; ++k)
        EXPECT_EQ(out[k], 128);
    const uint8_t* planes[2] = {tight.data(), tight.data() + 8};
    alignas(16) uint8_t chroma[128];
    ConstructChromaIntraUV_0(chroma, planes, 16, 0);
    for (int k = 0; k < 128; ++k)
        EXPECT_EQ(chroma[k], 128);
}

// Chroma DC with one side: each 4x4 block takes the mean of the four samples above
// its own column, or beside its own row.
TEST(IntraPred, ChromaDCWithOneSide)
{
    Area cb, cr;
    for (int x = 0; x < 8; ++x) {
        cb.block()[-kStride + x] = static_cast<uint8_t>(x < 4 ? 10 : 50);
        cr.block()[-kStride + x] = static_cast<uint8_t>(x < 4 ? 90 : 30);
    }
    for (int y = 0; y < 8; ++y) {
        cb.block()[y * kStride - 1] = static_cast<uint8_t>(y < 4 ? 200 : 100);
        cr.block()[y * kStride - 1] = static_cast<uint8_t>(y < 4 ? 1 : 3);
    }
    cb.block()[-kStride] = 12;  // mean of 12, 10, 10, 10 rounds to 11
    const uint8_t* planes[2] = {cb.block(), cr.block()};
    alignas(16) uint8_t out[128];
    ConstructChromaIntraUV_0(out, planes, kStride, 2);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(out[16 * y + x], x < 4 ? 11 : 50) << x << ',' << y;
            EXPECT_EQ(out[16 * y + 8 + x], x < 4 ? 90 : 30) << x << ',' << y;
        }
    ConstructChromaIntraUV_0(out, planes, kStride, 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(out[16 * y + x], y < 4 ? 200 : 100) << x << ',' << y;
            EXPECT_EQ(out[16 * y + 8 + x], y < 4 ? 1 : 3) << x << ',' << y;
        }
    // Both sides: the corner blocks average both, the top-right block keeps its top,
    // the bottom-left block its left.
    ConstructChromaIntraUV_0(out, planes, kStride, 3);
    EXPECT_EQ(out[0], (12 + 10 + 10 + 10 + 4 * 200 + 4) >> 3);
    EXPECT_EQ(out[4], 50);
    EXPECT_EQ(out[16 * 4], 100);
    EXPECT_EQ(out[16 * 4 + 4], (4 * 50 + 4 * 100 + 4) >> 3);
}

TEST(IntraPred, Diagonal4x4WithoutTopRightRepeatsTheLastTopSample)
{
    std::mt19937 rng(11);
    Area area;
    area.randomise(rng);
    const bool avail[4] = {true, true, false, true};
    alignas(16) uint8_t out[16];
    ASSERT_TRUE(ConstructLumaIntraFTab_4x4[3](out, area.block(), kStride, avail));
    EXPECT_EQ(out[15], area.block()[-kStride + 3]);
    // Vertical left's last row reads p[4..5,-1]: both are p[3,-1] now.
    ASSERT_TRUE(ConstructLumaIntraFTab_4x4[7](out, area.block(), kStride, avail));
    EXPECT_EQ(out[15], area.block()[-kStride + 3]);
}

TEST(IntraPred, Filtered8x8EdgesWithoutTopRightOrTopLeft)
{
    std::mt19937 rng(5);
    Area area;
    area.randomise(rng);
    const uint8_t* p = area.block();
    const uint8_t p7 = p[-kStride + 7];
    uint8_t out[64];
    const bool noTopRight[4] = {true, true, false, true};
    ASSERT_TRUE(ConstructLumaIntraFTab_8x8[3](out, p, kStride, noTopRight));
    EXPECT_EQ(out[63], p7);  // (p'[14] + 3 p'[15] + 2) >> 2 with both equal to p[7,-1]
    ASSERT_TRUE(ConstructLumaIntraFTab_8x8[7](out, p, kStride, noTopRight));
    EXPECT_EQ(out[63], p7);  // p'[10..12,-1]

    const bool noTopLeft[4] = {true, true, true, false};
    ASSERT_TRUE(ConstructLumaIntraFTab_8x8[0](out, p, kStride, noTopLeft));
    EXPECT_EQ(out[0], (3 * p[-kStride] + p[-kStride + 1] + 2) >> 2);
    EXPECT_EQ(out[56], (3 * p[-kStride] + p[-kStride + 1] + 2) >> 2);
    ASSERT_TRUE(ConstructLumaIntraFTab_8x8[1](out, p, kStride, noTopLeft));
    EXPECT_EQ(out[0], (3 * p[-1] + p[kStride - 1] + 2) >> 2);
    EXPECT_EQ(out[7], (3 * p[-1] + p[kStride - 1] + 2) >> 2);
    // With the top-left sample the first filtered samples use it.
    const bool all[4] = {true, true, true, true};
    ASSERT_TRUE(ConstructLumaIntraFTab_8x8[0](out, p, kStride, all));
    EXPECT_EQ(out[0], (p[-kStride - 1] + 2 * p[-kStride] + p[-kStride + 1] + 2) >> 2);
    // The last filtered left sample: (p[-1,6] + 3 p[-1,7] + 2) >> 2.
    ASSERT_TRUE(ConstructLumaIntraFTab_8x8[1](out, p, kStride, all));
    EXPECT_EQ(out[56], (p[6 * kStride - 1] + 3 * p[7 * kStride - 1] + 2) >> 2);
}

// Steep gradients clip to 0 and 255 instead of wrapping.
TEST(IntraPred, PlanePredictionsClip)
{
    Area area;
    uint8_t* p = area.block();
    // Top row rising to 255, left column falling to 0: the far corner overshoots
    // upwards along the top and below 0 along the left.
    for (int x = -1; x < 16; ++x)
        p[-kStride + x] = static_cast<uint8_t>(x < 8 ? 0 : 255);
    for (int y = 0; y < 16; ++y)
        p[y * kStride - 1] = static_cast<uint8_t>(y < 8 ? 255 : 0);
    alignas(16) uint8_t out[256];
    ASSERT_TRUE(ConstructLumaIntra16x16(out, p, kStride, 3, 11));
    EXPECT_EQ(out[15], 255);       // top right: large b, small y
    EXPECT_EQ(out[16 * 15], 0);    // bottom left: large negative c
    bool sawMiddle = false;
    for (uint8_t v : out)
        sawMiddle |= v > 0 && v < 255;
    EXPECT_TRUE(sawMiddle);

    // The separate-left form reads the same samples from an array.
    uint8_t left[16];
    for (int y = 0; y < 16; ++y)
        left[y] = p[y * kStride - 1];
    for (int mode = 0; mode < 4; ++mode) {
        alignas(16) uint8_t a[256], b[256];
        ASSERT_TRUE(ConstructLumaIntra16x16(a, p, kStride, mode, 11));
        ASSERT_TRUE(ConstructLumaIntra16x16(b, p - kStride, left, mode, 11));
        EXPECT_EQ(0, std::memcmp(a, b, 256)) << mode;
    }

    // The chroma plane over an 8x8 block with the same kind of edges.
    Area c;
    uint8_t* q = c.block();
    for (int x = -1; x < 8; ++x)
        q[-kStride + x] = static_cast<uint8_t>(x < 4 ? 0 : 255);
    for (int y = 0; y < 8; ++y)
        q[y * kStride - 1] = static_cast<uint8_t>(y < 4 ? 255 : 0);
    alignas(16) uint8_t chroma[128];
    std::memset(chroma, 0x33, sizeof chroma);
    ConstructChromaIntra3(chroma, q, kStride);
    ConstructChromaIntra3(chroma + 8, q, kStride);
    EXPECT_EQ(chroma[7], 255);
    EXPECT_EQ(chroma[16 * 7], 0);
    EXPECT_EQ(0, std::memcmp(chroma, chroma + 8, 8));
}

// Plane prediction of a linear ramp reproduces the ramp.
TEST(IntraPred, PlaneOfARamp)
{
    Area area;
    uint8_t* p = area.block();
    auto ramp = [](int x, int y) { return 60 + 4 * x + 2 * y; };
    for (int x = -1; x < 16; ++x)
        p[-kStride + x] = static_cast<uint8_t>(ramp(x, -1));
    for (int y = 0; y < 16; ++y)
        p[y * kStride - 1] = static_cast<uint8_t>(ramp(-1, y));
    alignas(16) uint8_t out[256];
    ASSERT_TRUE(ConstructLumaIntra16x16(out, p, kStride, 3, 11));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(out[16 * y + x], ramp(x, y)) << x << ',' << y;
}

} // namespace
