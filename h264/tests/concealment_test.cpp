/*
 * Checks how a missing macroblock is filled in: from the same position of the last decoded
 * picture, or with grey 128 when no picture of the right size is held. Each test sets the size in
 * the shared CParamCenter before making its pictures, hands one to the concealment buffer where
 * needed, binds the writer to a target and conceals one macroblock. Sample blocks are shared by
 * reference count, so the counts show when the buffer takes, shares and lets go of a picture.
 */
#include <gtest/gtest.h>

#include "CConcealmentBuffer.h"
#include "CFrameBufferManager.h"
#include "CParamCenter.h"
#include "CPicture.h"
#include "ReconPic.h"

namespace com::morvane::h264 {
namespace {

// Pictures of w x h filled with a value per plane, and a writer bound to a target.
class Concealment : public ::testing::Test {
protected:
    void sized(int w, int h)
    {
        // Sizes must be multiples of 16, as the division drops any remainder; 48 x 32 gives 3 x 2
        // macroblocks.
        c.PicWidthInMbs = static_cast<uint32_t>(w / 16);
        c.PicHeightInMbs = static_cast<uint32_t>(h / 16);
    }
    // Luma varies along both axes, U only with x and V only with y, so a shifted copy or swapped
    // chroma planes show up. Sums above 255 wrap in the cast.
    void fill(CPicture& p, int base)
    {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                p.Y[y * p.lumaStride + x] = static_cast<unsigned char>(base + x + y);
        for (int y = 0; y < p.chromaHeight; ++y)
            for (int x = 0; x < p.chromaWidth; ++x) {
                p.U[y * p.chromaStride + x] = static_cast<unsigned char>(base + 1 + x);
                p.V[y * p.chromaStride + x] = static_cast<unsigned char>(base + 2 + y);
            }
    }
    void bindAt(CPicture& target, unsigned mbX, unsigned mbY)
    {
        recon.bind(target.Y, target.U, target.V, target.lumaStride, target.chromaStride, target.width, target.height);
        // The position counts macroblocks, not samples: (2, 1) starts at luma (32, 16) and chroma
        // (16, 8).
        recon.setPosition(mbX, mbY);
    }
    CParamCenter c;
    CConcealmentBuffer buffer;
    ReconPic_MT recon;
};

TEST_F(Concealment, NothingHeldGivesGrey)
{
    sized(48, 32);
    CPicture target(&c);
    target.allocateFrameBuffers(false);
    // With base 7 no sample reaches 128 (luma peaks at 7 + 47 + 31 = 85), so any grey found later
    // was written by the concealment.
    fill(target, 7);
    bindAt(target, 2, 1);
    // The address is in raster order and must agree with the bound position: row 1 * 3 + column 2
    // = 5.
    buffer.concealMB(&recon, 5);
    for (int y = 16; y < 32; ++y)
        for (int x = 32; x < 48; ++x)
            ASSERT_EQ(target.Y[y * target.lumaStride + x], 128) << x << "," << y;
    for (int y = 8; y < 16; ++y)
        for (int x = 16; x < 24; ++x) {
            ASSERT_EQ(target.U[y * target.chromaStride + x], 128);
            ASSERT_EQ(target.V[y * target.chromaStride + x], 128);
        }
    // Its neighbours are untouched.
    EXPECT_EQ(target.Y[16 * target.lumaStride + 31], static_cast<unsigned char>(7 + 31 + 16));
}

TEST_F(Concealment, CopiesTheColocatedMacroblockOfTheLastPicture)
{
    sized(48, 32);
    CPicture last(&c), target(&c);
    last.allocateFrameBuffers(false);
    target.allocateFrameBuffers(false);
    fill(last, 50);
    fill(target, 0);
    buffer.updateWithLastDecodedPicture(&last);
    // One reference belongs to the picture and one to the buffer.
    EXPECT_EQ(CFrameBufferManager::refCount(last.block), 2);
    bindAt(target, 1, 1);
    buffer.concealMB(&recon, 4);
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x)
            ASSERT_EQ(target.Y[y * target.lumaStride + x], static_cast<unsigned char>(50 + x + y));
    for (int y = 8; y < 16; ++y)
        for (int x = 8; x < 16; ++x) {
            ASSERT_EQ(target.U[y * target.chromaStride + x], static_cast<unsigned char>(51 + x));
            ASSERT_EQ(target.V[y * target.chromaStride + x], static_cast<unsigned char>(52 + y));
        }
    // The sample just left of the macroblock keeps the target's own pattern, so the copy did not
    // spill over.
    EXPECT_EQ(target.Y[16 * target.lumaStride + 15], static_cast<unsigned char>(15 + 16));
    // The held block outlives the picture that gave it.
    buffer.reset();
    EXPECT_EQ(CFrameBufferManager::refCount(last.block), 1);
}

TEST_F(Concealment, AnotherSizeGivesGreyAndEmptiesTheBuffer)
{
    sized(48, 32);
    CPicture last(&c);
    last.allocateFrameBuffers(false);
    fill(last, 50);
    buffer.updateWithLastDecodedPicture(&last);
    // The held picture is still 48 wide while the target made next is 32 wide, so the two no
    // longer match.
    sized(32, 32);
    CPicture target(&c);
    target.allocateFrameBuffers(false);
    bindAt(target, 0, 0);
    buffer.concealMB(&recon, 0);
    EXPECT_EQ(target.Y[0], 128);
    EXPECT_EQ(target.Y[15 * target.lumaStride + 15], 128);
    EXPECT_TRUE(buffer.empty());
    // The mismatch made concealMB drop its reference, leaving the picture as sole owner.
    EXPECT_EQ(CFrameBufferManager::refCount(last.block), 1);
    // A substitute needs something held.
    CPicture substitute(&c);
    EXPECT_FALSE(buffer.useAsFrameBuffer(&substitute));
}

TEST_F(Concealment, SubstituteSharesTheHeldBlock)
{
    sized(48, 32);
    CPicture last(&c);
    last.allocateFrameBuffers(false);
    fill(last, 9);
    buffer.updateWithLastDecodedPicture(&last);
    {
        CPicture substitute(&c);
        // Must be an ASSERT, since the lines below read through the block that this call attaches.
        ASSERT_TRUE(buffer.useAsFrameBuffer(&substitute));
        EXPECT_EQ(substitute.block, last.block);
        // Base 9 plus x = 3 in row 0, read through the substitute without any copy.
        EXPECT_EQ(substitute.Y[3], 12);
        EXPECT_EQ(CFrameBufferManager::refCount(last.block), 3);
    }
    // Leaving the scope destroyed the substitute, which gave back its reference; the picture and
    // the buffer keep theirs.
    EXPECT_EQ(CFrameBufferManager::refCount(last.block), 2);
}

} // namespace
} // namespace com::morvane::h264
