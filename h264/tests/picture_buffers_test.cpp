/*
 * Checks the memory behind a picture, from raw blocks to what is handed out for output. sized()
 * puts dimensions in a parameter center, CPicture lays out its planes and motion records in one
 * reference-counted block, and getFrameInfo gives a cropped view of it. For decoding,
 * initReconstPic must come before samples are written, and finishMBRow then adds the borders of
 * reference pictures. Several tests write areas to their last byte and rely on AddressSanitizer to
 * report a block that is too small.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "CFrameBufferManager.h"
#include "CParamCenter.h"
#include "CPicture.h"
#include "H264Exception.h"

namespace com::morvane::h264 {
namespace {

// Both sizes must be multiples of 16, since the divisions drop a remainder. The two heights are
// equal because the tests use frame pictures; the crop fields are left as they were.
void sized(CParamCenter& c, unsigned w, unsigned h)
{
    c.PicWidthInMbs = w / 16;
    c.PicHeightInMbs = h / 16;
    c.FrameHeightInMbs = h / 16;
}

TEST(FrameBufferManager, CountsReferencesAndAlignsBlocks)
{
    // A new block starts with a count of 1 that belongs to the caller, so each allocate or addRef
    // needs one decRef.
    unsigned char* b = CFrameBufferManager::allocate(1000, 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    EXPECT_EQ(CFrameBufferManager::refCount(b), 1);
    // Blocks come zeroed, so motion never written reads the same every time.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(b[i], 0) << i;
    CFrameBufferManager::addRef(b);
    EXPECT_EQ(CFrameBufferManager::refCount(b), 2);
    CFrameBufferManager::decRef(b);
    EXPECT_EQ(CFrameBufferManager::refCount(b), 1);
    CFrameBufferManager::decRef(b);  // freed; ASan reports a leak otherwise
    // Null is accepted by both calls, so an owner without a block needs no test of its own.
    CFrameBufferManager::addRef(nullptr);
    CFrameBufferManager::decRef(nullptr);
    unsigned char* small = CFrameBufferManager::allocate(10, 2);
    // An alignment of 2 was asked for; the block is still expected on an 8-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 8, 0u);
    CFrameBufferManager::decRef(small);
}

// Strides leave room for a border of 16 on both sides and are multiples of 64. At width 176, luma
// is 176 + 32 = 208, rounded up to 256, and chroma is 88 + 32 = 120, rounded up to 128. The
// 64-wide row expects 192 although that rounding alone gives 128, so the table should not be
// recomputed from it.
TEST(PictureLayout, StridesAndBlockSizes)
{
    struct Case {
        unsigned width, height;
        int lumaStride, chromaStride;
    } cases[] = {
        {176, 144, 256, 128}, {64, 32, 192, 64}, {352, 288, 384, 256}, {640, 480, 704, 384},
        {1280, 720, 1344, 704}, {1920, 1088, 1984, 1024},
    };
    for (const Case& k : cases) {
        CParamCenter c;
        sized(c, k.width, k.height);
        CPicture pic(&c);
        pic.allocateFrameBuffers(false);
        EXPECT_EQ(pic.lumaStride, k.lumaStride) << k.width;
        EXPECT_EQ(pic.chromaStride, k.chromaStride) << k.width;
        const int h = static_cast<int>(k.height);
        // The first visible sample lies below 16 border rows and after 16 border columns.
        EXPECT_EQ(pic.Y - pic.block, 16 * k.lumaStride + 16);
        // Luma takes h + 32 rows. Chroma starts right after them with a left border but no border
        // rows above it.
        EXPECT_EQ(pic.U - pic.block, k.lumaStride * (h + 32) + 16);
        EXPECT_EQ(pic.V - pic.U, k.chromaStride * h / 2);
        // The motion records follow both chroma planes of h / 2 rows each.
        EXPECT_EQ(reinterpret_cast<unsigned char*>(pic.sideInfo) - pic.block,
                  k.lumaStride * (h + 32) + 2 * k.chromaStride * h / 2);
        // The start of the left border is what is aligned, so Y itself is 16 bytes past a 64-byte
        // boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pic.Y - 16) % 64, 0u);
    }
}

TEST(PictureLayout, QcifBlockHoldsPlanesAndSideInformation)
{
    CParamCenter c;
    sized(c, 176, 144);
    CPicture pic(&c);
    pic.allocateFrameBuffers(false);
    // 256 x 176 + 2 x 128 x 72 bytes of planes, then one motion record per macroblock,
    // the last of which ends the block: writing it whole stays inside (ASan).
    EXPECT_EQ(reinterpret_cast<unsigned char*>(pic.sideInfo) - pic.block, 256 * 176 + 2 * 128 * 72);
    // 176 x 144 is 11 x 9 = 99 macroblocks. Record 98 is the last one, and reading it back through
    // colMotion checks that the accessor counts from the same start.
    std::memset(static_cast<void*>(pic.sideInfo), 0x5a, 99 * sizeof(SColMotion)); // raw bytes on purpose
    EXPECT_EQ(pic.colMotion(98)->refIdxL1[15], 0x5a);
    // The encoder's pictures carry no side information.
    CPicture enc(&c);
    enc.allocateFrameBuffers(true);
    EXPECT_EQ(enc.sideInfo, nullptr);
    // Writes the complete V plane, its left border included: 128 bytes by 72 rows. With no motion
    // records behind it, a block sized too small for the planes would be overrun here.
    std::memset(enc.V - 16, 1, 128 * 72);
}

TEST(PictureLayout, BlockIsReusedUntilTheSizeChanges)
{
    CParamCenter c;
    sized(c, 176, 144);
    CPicture pic(&c);
    pic.allocateFrameBuffers(false);
    unsigned char* first = pic.block;
    pic.Y[0] = 77;
    // A second call with the same size must not clear or replace the block, which the 77 still in
    // place shows.
    pic.allocateFrameBuffers(false);
    EXPECT_EQ(pic.block, first);
    EXPECT_EQ(pic.Y[0], 77);
    sized(c, 352, 288);
    pic.allocateFrameBuffers(false);
    EXPECT_EQ(pic.width, 352);
    EXPECT_EQ(pic.lumaStride, 384);
    // The larger picture got a new block, and new blocks come zeroed, so the old mark is gone.
    EXPECT_EQ(pic.Y[0], 0);
}

// A pooled picture laid out again for another size: 320, 336 and 352 share luma
// stride 384 but not chroma stride and motion area. Every plane and the motion
// area are written whole (ASan); a block that holds the new layout is kept.
TEST(PictureLayout, EveryPlaneAndTheMotionAreaFitAfterASizeChange)
{
    // kept tells whether the first block is large enough for the second layout. From 320 to 336
    // the luma stride stays 384, but chroma grows from 160 + 32 = 192 to 168 + 32 = 200, rounded
    // up to 256. At 368 luma needs 400, rounded up to 448.
    struct Case {
        unsigned fromW, fromH, toW, toH;
        bool kept;
    } cases[] = {
        {320, 240, 352, 240, false}, {320, 240, 336, 240, false}, {352, 240, 320, 240, true},
        {352, 240, 336, 224, true},  {320, 224, 352, 240, false}, {352, 240, 368, 240, false},
    };
    // The encoder layout has no motion area, so the same size changes are tried with the V plane
    // at the end as well.
    for (bool encoder : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::to_string(k.fromW) + "x" + std::to_string(k.fromH) + " to " + std::to_string(k.toW) + "x"
                         + std::to_string(k.toH) + (encoder ? " encoder" : " decoder"));
            CParamCenter c;
            sized(c, k.fromW, k.fromH);
            CPicture pic(&c);
            pic.allocateFrameBuffers(encoder);
            // A block allocated anew may come back at the old address, but zeroed: a
            // mark in the kept block tells.
            pic.block[0] = 77;
            sized(c, k.toW, k.toH);
            pic.allocateFrameBuffers(encoder);
            // Has to be checked before the fills below, which overwrite the mark.
            EXPECT_EQ(pic.block[0] == 77, k.kept);
            EXPECT_EQ(pic.width, int(k.toW));
            std::memset(pic.block, 1, std::size_t(pic.lumaStride) * (pic.height + 2 * CPicture::kBorder));
            std::memset(pic.U - CPicture::kBorder, 2, std::size_t(pic.chromaStride) * pic.chromaHeight);
            std::memset(pic.V - CPicture::kBorder, 3, std::size_t(pic.chromaStride) * pic.chromaHeight);
            if (!encoder) {
                const unsigned mbs = (k.toW / 16) * (k.toH / 16);
                std::fill_n(pic.sideInfo, mbs, SColMotion{});
                // The count must follow the new size even when a larger block was kept.
                EXPECT_EQ(pic.refView().colMotionCount, mbs);
            }
        }
    }
}

TEST(PictureFrameInfo, CropsOnAllFourSides)
{
    CParamCenter c;
    sized(c, 1920, 1088);
    c.crop_bottom = 8;  // frame_crop_bottom_offset 4
    CPicture pic(&c);
    pic.allocateFrameBuffers(false);
    SFrameInfo info;
    pic.getFrameInfo(info);
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 1080);
    EXPECT_EQ(info.chromaWidth, 960);
    EXPECT_EQ(info.chromaHeight, 540);
    // Sizes count the visible samples, without stride padding or cropped rows.
    EXPECT_EQ(info.lumaSize, 1920 * 1080);
    EXPECT_EQ(info.chromaSize, 1920 * 1080 / 4);
    // A crop at the bottom or right shortens the picture but does not move its origin.
    EXPECT_EQ(info.Y, pic.Y);
    EXPECT_EQ(info.lumaStride, 1984);

    // --crop-rect 2,2,4,6 on QCIF: 170 x 136, origins moved by the left and top crop.
    CParamCenter q;
    sized(q, 176, 144);
    q.crop_left = 2;
    q.crop_top = 2;
    q.crop_right = 4;
    q.crop_bottom = 6;
    CPicture small(&q);
    small.allocateFrameBuffers(false);
    small.getFrameInfo(info);
    // 176 - 2 - 4 = 170 and 144 - 2 - 6 = 136.
    EXPECT_EQ(info.width, 170);
    EXPECT_EQ(info.height, 136);
    // Two rows of stride 256 plus two samples. For chroma the crop is halved, which is one row of
    // 128 plus one sample.
    EXPECT_EQ(info.Y, small.Y + 2 * 256 + 2);
    EXPECT_EQ(info.U, small.U + 128 + 1);
    EXPECT_EQ(info.V, small.V + 128 + 1);
    EXPECT_EQ(info.chromaWidth, 85);
    EXPECT_EQ(info.chromaHeight, 68);
}

TEST(PictureFrameInfo, KeepsTheCropOfItsOwnParameterSet)
{
    // 640x360 coded as 640x368; the next stream's larger picture and crop arrive
    // before it is delivered.
    CParamCenter c;
    sized(c, 640, 368);
    c.crop_bottom = 8;
    CPicture pic(&c);
    pic.allocateFrameBuffers(false);
    // From here the center describes the next stream. Reading its crop at delivery would give 640
    // - 600 - 600 = -560 as the width, so the picture has to hold its own copy.
    sized(c, 1280, 720);
    c.crop_left = c.crop_right = 600;
    c.crop_top = c.crop_bottom = 300;
    SFrameInfo info;
    pic.getFrameInfo(info);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    EXPECT_EQ(info.Y, pic.Y);
}

TEST(PictureFrameInfo, DamageInPerMilleAndFrameTypes)
{
    CParamCenter c;
    sized(c, 32, 32);
    CPicture pic(&c);
    pic.allocateFrameBuffers(false);
    SFrameInfo info;
    // The fraction is cut down, not rounded: 0.9999 gives 999. The exception is 0.0004, which
    // would become 0 and must give 1, so that slight damage is not reported as none. Values above
    // 1 are not capped.
    const std::pair<double, int> damages[] = {{0.0, 0}, {0.0004, 1}, {0.25, 250}, {0.9999, 999}, {1.5, 1500}};
    for (auto [damage, perMille] : damages) {
        pic.damage = damage;
        pic.getFrameInfo(info);
        EXPECT_EQ(info.status, perMille) << damage;
    }
    const std::pair<int, int> types[] = {{0, 3}, {1, 4}, {2, 2}, {3, 7}, {4, 7}};
    for (auto [slice, type] : types) {
        pic.sliceType = slice;
        pic.getFrameInfo(info);
        EXPECT_EQ(info.frameType, type) << slice;
    }
    pic.poc = -6;
    pic.rtpTimestamp = 0xfffffff0u;
    pic.rtpSeqNum = 65535;
    pic.getFrameInfo(info);
    EXPECT_EQ(info.poc, -6);
    // The cast back to 32 unsigned bits makes the check independent of the sign of the info field;
    // the top bit has to survive.
    EXPECT_EQ(static_cast<uint32_t>(info.timestamp), 0xfffffff0u);
    EXPECT_EQ(info.seqNum, 65535);
}

// A 32 x 48 picture whose samples are their row and column mixed.
class PictureBorders : public ::testing::Test {
protected:
    void SetUp() override
    {
        sized(c, 32, 48);
        c.IdrPicFlag = true;
    }
    void build(CPicture& pic, bool reference)
    {
        // Must be set before initReconstPic, which copies it into the picture; finishMBRow later
        // adds borders only to reference pictures.
        c.refFlag = reference;
        pic.initReconstPic(false);
        // Luma passes 255 near the bottom, 47 * 5 + 31 = 266, so it is stored as 10 and the tests
        // cast in the same way. Chroma stays between 100 and 200 and needs no cast when compared.
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 32; ++x)
                pic.Y[y * pic.lumaStride + x] = static_cast<unsigned char>(y * 5 + x);
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 16; ++x) {
                pic.U[y * pic.chromaStride + x] = static_cast<unsigned char>(100 + y * 3 + x);
                pic.V[y * pic.chromaStride + x] = static_cast<unsigned char>(200 - y * 3 - x);
            }
    }
    CParamCenter c;
};

TEST_F(PictureBorders, ReferencePicturesGetEdgeSamplesRepeatedOnEverySide)
{
    CPicture pic(&c);
    build(pic, true);
    for (int y = 0; y < 48; y += 16)
        pic.finishMBRow(0, 48, y);
    const int s = pic.lumaStride;
    // Covers the picture and 16 samples around it. A position outside is expected to equal the
    // nearest sample inside, which is what clamping both coordinates gives, corners included.
    for (int y = -16; y < 64; ++y) {
        const int cy = y < 0 ? 0 : y > 47 ? 47 : y;
        for (int x = -16; x < 48; ++x) {
            const int cx = x < 0 ? 0 : x > 31 ? 31 : x;
            ASSERT_EQ(pic.Y[y * s + x], static_cast<unsigned char>(cy * 5 + cx)) << x << "," << y;
        }
    }
    // Chroma is checked to the left and right, 16 samples each way, for the rows inside the plane.
    for (int y = 0; y < 24; ++y) {
        for (int x = -16; x < 32; ++x) {
            const int cx = x < 0 ? 0 : x > 15 ? 15 : x;
            ASSERT_EQ(pic.U[y * pic.chromaStride + x], 100 + y * 3 + cx) << x << "," << y;
            ASSERT_EQ(pic.V[y * pic.chromaStride + x], 200 - y * 3 - cx) << x << "," << y;
        }
    }
}

TEST_F(PictureBorders, RowsGetBordersOnlyOnceTheRowBelowIsFiltered)
{
    CPicture pic(&c);
    build(pic, true);
    const int s = pic.lumaStride;
    pic.finishMBRow(0, 48, 0);
    EXPECT_EQ(pic.Y[5 * s - 1], 0);  // nothing final yet: still the zeroed block
    pic.finishMBRow(0, 48, 16);
    // Two of the three rows are finished, and row 5 must still be without a border, as must the
    // area above the picture.
    EXPECT_EQ(pic.Y[5 * s - 1], 0);
    EXPECT_EQ(pic.Y[-s + 3], 0);
    pic.finishMBRow(0, 48, 32);  // the last row: every row becomes final
    EXPECT_EQ(pic.Y[-s + 3], 3);
    EXPECT_EQ(pic.Y[5 * s - 1], 25);
    // To the right of the last row the border repeats 47 * 5 + 31 = 266, stored as 10. The bottom
    // right corner must hold the same value.
    EXPECT_EQ(pic.Y[47 * s + 32], static_cast<unsigned char>(47 * 5 + 31));
    EXPECT_EQ(pic.Y[-16 * s - 16], 0);
    EXPECT_EQ(pic.Y[63 * s + 47], static_cast<unsigned char>(47 * 5 + 31));
}

TEST_F(PictureBorders, NonReferencePicturesGetNone)
{
    CPicture pic(&c);
    build(pic, false);
    for (int y = 0; y < 48; y += 16)
        pic.finishMBRow(0, 48, y);
    const int s = pic.lumaStride;
    // The block is still zero here; a repeated edge sample would be 5 * 5 = 25, and 56 on the
    // right.
    EXPECT_EQ(pic.Y[5 * s - 1], 0);
    EXPECT_EQ(pic.Y[5 * s + 32], 0);
    EXPECT_EQ(pic.Y[-s], 0);
    EXPECT_EQ(pic.U[-1], 0);
}

TEST(PictureDuplicate, SharesTheBlockAndIsDestroyedNotPooled)
{
    CParamCenter c;
    sized(c, 176, 144);
    c.gaps_in_frame_num_value_allowed_flag = true;
    CPicture source(&c);
    source.allocateFrameBuffers(false);
    source.Y[5] = 9;
    {
        // The inner scope ends the copy's life before the last check, which shows that its
        // destructor gives back the reference it took.
        CPicture copy(&c);
        copy.duplicate(176, 144, source.block);
        EXPECT_EQ(CFrameBufferManager::refCount(source.block), 2);
        EXPECT_TRUE(copy.releaseByDestroy);
        EXPECT_TRUE(copy.gap);
        EXPECT_EQ(copy.state, 2);
        // The sample was written through source, so seeing it here proves that the memory is
        // shared and not copied.
        EXPECT_EQ(copy.Y[5], 9);
        EXPECT_EQ(copy.lumaStride, 256);
        EXPECT_EQ(copy.V, source.V);
    }
    EXPECT_EQ(CFrameBufferManager::refCount(source.block), 1);
}

TEST(PictureInit, TakesTheSliceValues)
{
    CParamCenter c;
    sized(c, 32, 32);
    c.IdrPicFlag = false;
    c.refFlag = true;
    c.profile_idc = 77;
    c.frame_num = 9;
    c.slice_type = 1;
    c.pic_order_cnt_lsb = 14;
    c.CurrPicNum = 9;
    c.refCounter = 3;
    CPicture pic(&c);
    // Values left from an earlier use. A picture is initialized again when reused, so old damage
    // or a gap mark must not stay on it.
    pic.damage = 0.5;
    pic.gap = true;
    pic.initReconstPic(false);
    EXPECT_EQ(pic.state, 1);
    EXPECT_EQ(pic.damage, 0.0);
    EXPECT_FALSE(pic.gap);
    EXPECT_FALSE(pic.idr);
    EXPECT_TRUE(pic.reference);
    EXPECT_TRUE(pic.bCapable);
    EXPECT_EQ(pic.frame_num, 9u);
    EXPECT_EQ(pic.sliceType, 1);
    EXPECT_EQ(pic.pic_order_cnt_lsb, 14);
    EXPECT_EQ(pic.PicNum, 9);
    EXPECT_EQ(pic.encRefCounter, 3);
    // Baseline has no B slices, so profile 66 clears the flag that 77 had set. The same picture is
    // used to show that it is set anew each time.
    c.profile_idc = 66;
    pic.initReconstPic(false);
    EXPECT_FALSE(pic.bCapable);
}

} // namespace
} // namespace com::morvane::h264
