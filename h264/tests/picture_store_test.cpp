/*
 * Runs the picture store through short sequences of slice headers and checks order counts,
 * reference lists, marking and frame gaps. Each picture goes through two calls: newPic reads the
 * header values in the parameter center, computes the POC and builds the lists, and markRefPic
 * then updates the short-term and long-term stores that the next picture sees. List modifications
 * must therefore be set before the first call and marking operations before the second. The end of
 * the file covers the encoder's store, the picture pool and the delivery stack.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CFrameBufferManager.h"
#include "CParamCenter.h"
#include "CPicManager_Dec.h"
#include "H264Exception.h"

namespace com::morvane::h264 {
namespace {

// Slice type values of H.264, used by their letters to keep the sequences below readable.
constexpr int P = 0;
constexpr int B = 1;
constexpr int I = 2;

// A 32 x 32 stream with POC type 0 (MaxPicOrderCntLsb 64) and MaxFrameNum 16.
class PictureStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        c.profile_idc = 100;
        c.PicWidthInMbs = 2;
        c.PicHeightInMbs = 2;
        c.FrameHeightInMbs = 2;
        c.PicSizeInMbs = 4;
        // A small range, so that frame_num wraps after a few pictures. MaxPicNum is the same
        // because the pictures are frames.
        c.MaxFrameNum = 16;
        c.MaxPicNum = 16;
        c.MaxPicOrderCntLsb = 64;
        c.max_num_ref_frames = 4;
        c.pic_order_cnt_type = 0;
    }

    // Starts a picture: the slice header values, then newPic.
    int start(int type, uint32_t frameNum, int pocLsb, bool ref = true, bool idr = false, int l0 = 4, int l1 = 4)
    {
        c.slice_type = type;
        c.frame_num = frameNum;
        // For frames CurrPicNum equals frame_num. newPic takes both from the center, so they have
        // to be changed together.
        c.CurrPicNum = frameNum;
        c.pic_order_cnt_lsb = pocLsb;
        c.refFlag = ref;
        c.IdrPicFlag = idr;
        c.num_ref_idx_l0_active = static_cast<uint16_t>(l0);
        c.num_ref_idx_l1_active = static_cast<uint16_t>(l1);
        return store.newPic(false);
    }
    // Ends it as the decoder does once it is delivered.
    int finish()
    {
        // Fetched before marking, so the release flag below goes to this picture whatever marking
        // does with the store's current one.
        CPicture* pic = store.current();
        const int code = store.markRefPic(0.0);
        // Marks the picture as not waiting for delivery. Without it the store would have no sign
        // that a picture dropped from the references can be used again.
        pic->releasedFromOutput = true;
        // Modifications and marking apply to one picture. Left set, they would be carried out
        // again on the next, where the same differences name other pictures.
        c.ref_pic_list_modification_flag_l0 = c.ref_pic_list_modification_flag_l1 = false;
        c.adaptive_ref_pic_marking_mode_flag = false;
        c.mmco_count = 0;
        return code;
    }
    // Codes a whole picture with default lists and marking. Tests that look at the lists or add
    // marking operations call start and finish separately.
    int picture(int type, uint32_t frameNum, int pocLsb, bool ref = true, bool idr = false)
    {
        if (int code = start(type, frameNum, pocLsb, ref, idr))
            return code;
        return finish();
    }
    std::vector<int> pocs(int list) const
    {
        std::vector<int> out;
        for (int i = 0; i < store.listCount(list); ++i)
            out.push_back(store.list(list)[i]->poc);
        return out;
    }
    // Follows the links from the head, so the result is in store order with the newest picture
    // first.
    std::vector<int> shortFrameNums() const
    {
        std::vector<int> out;
        for (const CPicture* p = store.shortTerm().head; p != nullptr; p = p->storeLink)
            out.push_back(static_cast<int>(p->frame_num));
        return out;
    }
    // Takes effect in the next start, which applies it in newPic. The fields are the operation,
    // the full difference (not minus 1) and the long-term number.
    void modify(int list, std::vector<SRefPicListModification> ops)
    {
        auto& flag = list == 0 ? c.ref_pic_list_modification_flag_l0 : c.ref_pic_list_modification_flag_l1;
        auto& arr = list == 0 ? c.modification_l0 : c.modification_l1;
        auto& count = list == 0 ? c.modification_count_l0 : c.modification_count_l1;
        flag = true;
        arr = std::make_unique<SRefPicListModification[]>(ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i)
            arr[i] = ops[i];
        count = static_cast<int32_t>(ops.size());
    }
    // To be called between start and finish. The fields are the operation, difference, long-term
    // number, long-term index and highest long-term index; the operations must fit the center's
    // mmco array, which is not resized here.
    void mark(std::vector<SMemoryManagementOperation> ops)
    {
        c.adaptive_ref_pic_marking_mode_flag = true;
        for (std::size_t i = 0; i < ops.size(); ++i)
            c.mmco[i] = ops[i];
        c.mmco_count = static_cast<int32_t>(ops.size());
    }

    CParamCenter c;
    // Declared after c because it holds a pointer to it: members are destroyed in reverse order,
    // so c outlives the store.
    CPicManager_Dec store{&c};
};

TEST_F(PictureStore, IpppWithOneReferenceCyclesTwoBuffers)
{
    c.max_num_ref_frames = 1;
    // The count is shared by all pictures of the process, so the test compares with its starting
    // value.
    const int before = CPicture::liveCount();
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    for (uint32_t n = 1; n < 12; ++n) {
        ASSERT_EQ(start(P, n, static_cast<int>(2 * n) % 64), 0);
        EXPECT_EQ(store.listCount(0), 1);
        EXPECT_EQ(store.list(0)[0]->frame_num, n - 1);
        ASSERT_EQ(finish(), 0);
        EXPECT_EQ(store.shortTerm().count, 1);
        EXPECT_EQ(shortFrameNums(), std::vector<int>{static_cast<int>(n)});
    }
    // One buffer holds the reference and one the current picture. A higher count would mean that
    // released pictures are not reused.
    EXPECT_EQ(CPicture::liveCount() - before, 2);
}

TEST_F(PictureStore, BListsOfIPB)
{
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(picture(P, 1, 4), 0);
    ASSERT_EQ(start(B, 2, 2, false), 0);
    // Seen from POC 2, list 0 puts the earlier picture first and list 1 the later one.
    EXPECT_EQ(pocs(0), (std::vector<int>{0, 4}));
    EXPECT_EQ(pocs(1), (std::vector<int>{4, 0}));
    EXPECT_EQ(store.list(0)[0]->state, 2);
    EXPECT_EQ(store.current()->poc, 2);
}

TEST_F(PictureStore, BListsAreCutOnlyAfterTheyAreComplete)
{
    // References POC 0, 2, 8, 10 decoded in that order; the B picture at POC 6 takes
    // one entry per list. List 1's nearest following picture is 8, although 10 is
    // the newest reference.
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(picture(P, 1, 2), 0);
    ASSERT_EQ(picture(P, 2, 8), 0);
    ASSERT_EQ(picture(P, 3, 10), 0);
    ASSERT_EQ(start(B, 4, 6, false, false, 1, 1), 0);
    // The full lists are 2, 0, 8, 10 and 8, 10, 2, 0, and each is then cut to one entry. Cutting
    // down the references before sorting them could lose 8.
    EXPECT_EQ(pocs(0), std::vector<int>{2});
    EXPECT_EQ(pocs(1), std::vector<int>{8});
}

TEST_F(PictureStore, ListOneSwapIsJudgedOnTheFullLists)
{
    // Only earlier references: both full lists read 4, 2, 0 and list 1 swaps its
    // first two entries, also when list 1 keeps only one of them.
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(picture(P, 1, 2), 0);
    ASSERT_EQ(picture(P, 2, 4), 0);
    ASSERT_EQ(start(B, 3, 6, false, false, 3, 1), 0);
    EXPECT_EQ(pocs(0), (std::vector<int>{4, 2, 0}));
    // The full list 1 becomes 2, 4, 0 after the swap and is then cut to its first entry. Cut
    // first, it would hold just 4 and no longer look equal to list 0.
    EXPECT_EQ(pocs(1), std::vector<int>{2});
    ASSERT_EQ(finish(), 0);
    // A single reference is never swapped.
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(start(B, 1, 2, false, false, 2, 2), 0);
    // Two entries were allowed but one reference exists, so the list stays at one.
    EXPECT_EQ(pocs(1), std::vector<int>{0});
}

TEST_F(PictureStore, PListIsByDescendingPicNumAcrossTheFrameNumWrap)
{
    ASSERT_EQ(picture(I, 13, 0, true, true), 0);
    ASSERT_EQ(picture(P, 14, 2), 0);
    ASSERT_EQ(picture(P, 15, 4), 0);
    ASSERT_EQ(picture(P, 0, 6), 0);
    ASSERT_EQ(start(P, 1, 8), 0);
    // With frame_num 1, the stored 13, 14 and 15 lie before the wrap and count as -3, -2 and -1,
    // while frame 0 stays 0. Sorted by stored frame_num, 15 would come first.
    EXPECT_EQ(pocs(0), (std::vector<int>{6, 4, 2, 0}));
    EXPECT_EQ(store.list(0)[1]->PicNum, -1);
}

TEST_F(PictureStore, ModificationsOfBothListsStartFromCurrPicNum)
{
    for (uint32_t n = 0; n < 4; ++n)
        ASSERT_EQ(picture(n == 0 ? I : P, n, static_cast<int>(4 * n), true, n == 0), 0);
    // L0: PicNum 4-2 = 2, then 2-1 = 1; L1: 4-1 = 3, not 1-1.
    modify(0, {{0, 2, 0}, {0, 1, 0}});
    modify(1, {{0, 1, 0}});
    ASSERT_EQ(start(B, 4, 10, false, false, 3, 2), 0);
    ASSERT_EQ(store.listCount(0), 3);
    EXPECT_EQ(store.list(0)[0]->frame_num, 2u);
    EXPECT_EQ(store.list(0)[1]->frame_num, 1u);
    // The initial list 0 holds frames 2, 1, 0, 3. After the two moved entries the others keep
    // their order, so frame 0 comes third and the cut at three drops frame 3.
    EXPECT_EQ(store.list(0)[2]->frame_num, 0u);
    EXPECT_EQ(store.list(1)[0]->frame_num, 3u);
    EXPECT_EQ(store.list(1)[1]->frame_num, 2u);
}

TEST_F(PictureStore, ModificationDuplicatesAReferenceAndUpwardWraps)
{
    ASSERT_EQ(picture(I, 14, 0, true, true), 0);
    ASSERT_EQ(picture(P, 15, 2), 0);
    // From CurrPicNum 0: +15 wraps to 15 > CurrPicNum, so PicNum -1 (frame 15);
    // then -1 gives 14 - 16 = -2 (frame 14). Then frame 15 again at index 2.
    modify(0, {{1, 15, 0}, {0, 1, 0}, {1, 1, 0}});
    ASSERT_EQ(start(P, 0, 4, true, false, 3), 0);
    // Two references fill three entries, because a modification inserts its picture again and
    // removes copies only behind the insertion point.
    ASSERT_EQ(store.listCount(0), 3);
    EXPECT_EQ(store.list(0)[0]->frame_num, 15u);
    EXPECT_EQ(store.list(0)[1]->frame_num, 14u);
    EXPECT_EQ(store.list(0)[2]->frame_num, 15u);
}

TEST_F(PictureStore, ModificationNamingAMissingPictureFails)
{
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    modify(0, {{0, 3, 0}});
    // 1 - 3 = -2 names no stored picture. The second attempt asks for long-term number 5 while no
    // long-term picture is held.
    EXPECT_EQ(start(P, 1, 2), err::ReorderMissing);
    modify(0, {{2, 0, 5}});
    // The failed start was not followed by finish, so this also shows that newPic can be called
    // again after an error.
    EXPECT_EQ(start(P, 1, 2), err::ReorderMissing);
}

TEST_F(PictureStore, MarkingMissingTargetLeavesThePictureUnreferenced)
{
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(start(P, 1, 2), 0);
    mark({{1, 5, 0, 0, 0}});
    // 1 - 5 = -4 matches no reference. The error also keeps the current picture out of the store,
    // and the next picture predicts from frame 0 alone.
    EXPECT_EQ(finish(), err::DecoderState);
    EXPECT_EQ(shortFrameNums(), std::vector<int>{0});
    ASSERT_EQ(start(P, 2, 4), 0);
    EXPECT_EQ(pocs(0), std::vector<int>{0});
}

TEST_F(PictureStore, LongTermMarkingAndLists)
{
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(picture(P, 1, 2), 0);
    ASSERT_EQ(start(P, 2, 4), 0);
    // Frame 0 becomes long-term index 1, the current picture long-term index 0.
    mark({{3, 2, 0, 1, 0}, {6, 0, 0, 0, 0}});
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(shortFrameNums(), std::vector<int>{1});
    ASSERT_EQ(store.longTerm().count, 2);
    // The long-term store is ordered by index, not by age: index 0 went to the later picture, with
    // POC 4.
    EXPECT_EQ(store.longTerm().head->poc, 4);
    ASSERT_EQ(start(P, 3, 6), 0);
    // Short-term pictures come first in a P list, then long-term ones by rising number.
    EXPECT_EQ(pocs(0), (std::vector<int>{2, 4, 0}));
    // A long-term entry moved to the front by its LongTermPicNum.
    ASSERT_EQ(finish(), 0);
    modify(0, {{2, 0, 1}});
    ASSERT_EQ(start(P, 4, 8), 0);
    // Before the modification the list is 6, 2, 4, 0. Moving long-term number 1 to the front
    // leaves the order of the others unchanged.
    EXPECT_EQ(pocs(0), (std::vector<int>{0, 6, 2, 4}));
    ASSERT_EQ(finish(), 0);
    // Operation 2 releases long-term 0; operation 4 with max index -1 all of them.
    ASSERT_EQ(start(P, 5, 10), 0);
    mark({{2, 0, 0, 0, 0}});
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(store.longTerm().count, 1);
    ASSERT_EQ(start(P, 6, 12), 0);
    mark({{4, 0, 0, 0, -1}});
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(store.longTerm().count, 0);
    // -1 means that no long-term index may be used, which differs from a highest index of 0.
    EXPECT_EQ(store.maxLongTermFrameIdx(), -1);
}

TEST_F(PictureStore, IdrWithLongTermFlag)
{
    c.long_term_reference_flag = true;
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    // The flag is read while the IDR picture is marked, so it can be cleared as soon as picture
    // returns.
    c.long_term_reference_flag = false;
    EXPECT_EQ(store.longTerm().count, 1);
    // An IDR picture marked this way gets index 0, which also becomes the highest one allowed.
    EXPECT_EQ(store.maxLongTermFrameIdx(), 0);
    ASSERT_EQ(start(P, 1, 2), 0);
    EXPECT_EQ(pocs(0), std::vector<int>{0});
    EXPECT_EQ(store.list(0)[0]->longTerm, 1);
}

TEST_F(PictureStore, OperationFiveResetsPocAndFrameNum)
{
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(picture(P, 1, 10), 0);
    ASSERT_EQ(start(P, 2, 20), 0);
    // Operation 5 drops the other references and treats the current picture as if it had frame_num
    // 0, so it remains as the single entry with its POC reset to 0.
    mark({{5, 0, 0, 0, 0}});
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(store.shortTerm().count, 1);
    EXPECT_EQ(store.shortTerm().head->poc, 0);
    EXPECT_EQ(store.shortTerm().head->frame_num, 0u);
    EXPECT_EQ(store.prevRefFrameNum(), 0u);
    // The next picture counts from POC 0 and frame_num 0: lsb 2 is POC 2, not 66,
    // and frame_num 1 follows without a gap.
    c.frame_num = 1;
    EXPECT_FALSE(store.isFrameGap());
    ASSERT_EQ(start(P, 1, 2), 0);
    EXPECT_EQ(store.current()->poc, 2);
}

TEST_F(PictureStore, SlidingWindowReleasesTheOldest)
{
    c.max_num_ref_frames = 2;
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(picture(P, 1, 2), 0);
    ASSERT_EQ(picture(P, 2, 4, false), 0);  // not a reference
    // frame_num 2 is used again because the picture before it was not a reference. That picture
    // does not enter the window either, so frame 1 is still held.
    ASSERT_EQ(picture(P, 2, 6), 0);
    EXPECT_EQ(shortFrameNums(), (std::vector<int>{2, 1}));
}

TEST_F(PictureStore, PocType0WrapsTheMsb)
{
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    // The steps from 0 to 30 and from 30 to 60 stay below 32, half the range, so no wrap is seen
    // and the lsb is the POC.
    ASSERT_EQ(picture(P, 1, 30), 0);
    ASSERT_EQ(picture(P, 1, 60), 0);
    ASSERT_EQ(start(P, 1, 2), 0);
    // From 60 down to 2 is a drop of 58, at least half of 64, so the Msb rises: 64 + 2 = 66.
    EXPECT_EQ(store.current()->poc, 66);
    ASSERT_EQ(finish(), 0);
    ASSERT_EQ(start(B, 2, 62, false), 0);
    // From lsb 2 up to 62 is more than half the range, so the Msb falls back to 0. This picture is
    // not a reference and leaves the predictor at 66 for the next one.
    EXPECT_EQ(store.current()->poc, 62);
    ASSERT_EQ(finish(), 0);
    ASSERT_EQ(start(P, 2, 40), 0);  // back across half the range: Msb falls by 64
    EXPECT_EQ(store.current()->poc, 40);
}

TEST_F(PictureStore, PocTypesOneAndTwo)
{
    c.pic_order_cnt_type = 2;
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(start(P, 1, 0), 0);
    // Type 2 takes the POC from frame_num alone: twice its value, less 1 for a non-reference
    // picture. Frame 1 gives 2 and the non-reference frame 2 gives 3.
    EXPECT_EQ(store.current()->poc, 2);
    ASSERT_EQ(finish(), 0);
    ASSERT_EQ(start(P, 2, 0, false), 0);
    EXPECT_EQ(store.current()->poc, 3);
    ASSERT_EQ(finish(), 0);
    for (uint32_t n = 2; n < 16; ++n)
        ASSERT_EQ(picture(P, n, 0), 0);
    ASSERT_EQ(start(P, 0, 0), 0);  // FrameNumOffset grows by MaxFrameNum
    // (16 + 0) * 2 = 32.
    EXPECT_EQ(store.current()->poc, 32);
    ASSERT_EQ(finish(), 0);

    // Type 1 with offsets a peer chose to overflow 32 bits: computed in 64 bits and
    // truncated, no undefined arithmetic.
    c.pic_order_cnt_type = 1;
    c.num_ref_frames_in_pic_order_cnt_cycle = 2;
    c.offset_for_ref_frame = std::make_unique<int32_t[]>(2);
    c.offset_for_ref_frame[0] = 0x7fffffff;
    c.offset_for_ref_frame[1] = 0x7fffffff;
    c.offset_for_non_ref_pic = -0x7fffffff - 1;
    c.offset_for_top_to_bottom_field = 0x7fffffff;
    c.delta_pic_order_cnt[0] = 0x7fffffff;
    c.delta_pic_order_cnt[1] = 0x7fffffff;
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    // Alternates reference and non-reference pictures, so the non-reference offset enters the sum
    // too. The test asks for success here and not for particular POC values.
    for (uint32_t n = 1; n < 6; ++n)
        ASSERT_EQ(picture(P, n, 0, n % 2 == 0), 0);
    // A plain case: cycle {3, 5}, frame 3 is absFrameNum 3: one cycle (8) plus 3 = 11.
    c.offset_for_ref_frame[0] = 3;
    c.offset_for_ref_frame[1] = 5;
    c.offset_for_non_ref_pic = -1;
    c.delta_pic_order_cnt[0] = 1;
    c.delta_pic_order_cnt[1] = 0;
    c.offset_for_top_to_bottom_field = 0;
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    ASSERT_EQ(picture(P, 1, 0), 0);
    ASSERT_EQ(picture(P, 2, 0), 0);
    ASSERT_EQ(start(P, 3, 0), 0);
    // The 11 of the cycle plus delta_pic_order_cnt[0], which is 1.
    EXPECT_EQ(store.current()->poc, 12);
    ASSERT_EQ(finish(), 0);
    ASSERT_EQ(start(B, 4, 0, false), 0);  // absFrameNum 3 again, minus 1 for non-ref
    // A non-reference picture counts one frame less, 4 - 1 = 3, giving 11 again; -1 for
    // non-reference and +1 for the delta cancel out.
    EXPECT_EQ(store.current()->poc, 11);
}

TEST_F(PictureStore, GapsInsertCopiesOfTheLastPicture)
{
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(picture(P, n, static_cast<int>(2 * n)), 0);
    const unsigned char* last = store.concealment.empty() ? nullptr : store.shortTerm().head->block;
    // The last reference was frame 3, so 4 and 5 are missing. The gap is filled before newPic is
    // called for frame 6, which then finds the substitutes in its list.
    c.frame_num = 6;
    c.IdrPicFlag = false;
    ASSERT_TRUE(store.isFrameGap());
    ASSERT_EQ(store.markFrameGap(), 0);
    EXPECT_EQ(shortFrameNums(), (std::vector<int>{5, 4, 3, 2}));
    // A substitute shares the block of the last picture instead of copying samples. That is why it
    // must be destroyed and not pooled: its block may still be in use elsewhere.
    EXPECT_EQ(store.shortTerm().head->block, last);
    EXPECT_TRUE(store.shortTerm().head->releaseByDestroy);
    EXPECT_EQ(store.prevRefFrameNum(), 5u);
    ASSERT_EQ(start(P, 6, 12), 0);
    EXPECT_EQ(store.list(0)[0]->frame_num, 5u);
    EXPECT_EQ(store.list(0)[0]->PicNum, 5);
}

TEST_F(PictureStore, GapAcrossTheWrapInsertsNothing)
{
    ASSERT_EQ(picture(I, 13, 0, true, true), 0);
    ASSERT_EQ(picture(P, 14, 2), 0);
    c.frame_num = 1;
    c.IdrPicFlag = false;
    ASSERT_TRUE(store.isFrameGap());
    ASSERT_EQ(store.markFrameGap(), 0);
    // Frames 15 and 0 are missing here. The gap is detected and the call succeeds, but the
    // references remain as they were.
    EXPECT_EQ(shortFrameNums(), (std::vector<int>{14, 13}));
}

TEST_F(PictureStore, GapWithNothingOfThisSizeDecodedGetsGreySubstitutes)
{
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    // Nothing held of the current size (as after an abandoned IDR picture of a new
    // size): the substitutes get blocks of their own instead of another size's.
    store.concealment.reset();
    c.PicWidthInMbs = 3;
    // Frames 1 and 2 are missing, so the newest substitute has frame_num 2.
    c.frame_num = 3;
    c.IdrPicFlag = false;
    ASSERT_EQ(store.markFrameGap(), 0);
    const CPicture* sub = store.shortTerm().head;
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->width, 48);
    EXPECT_EQ(sub->frame_num, 2u);
    EXPECT_TRUE(sub->releaseByDestroy);
    // Every sample a motion vector can reach, borders included, is grey.
    for (int y = -16; y < 48; ++y)
        for (int x = -16; x < 64; ++x)
            ASSERT_EQ(sub->Y[y * sub->lumaStride + x], 128) << x << "," << y;
    // The last chroma sample of a 48 x 32 picture, whose chroma planes are 24 x 16.
    EXPECT_EQ(sub->V[15 * sub->chromaStride + 23], 128);
}

TEST_F(PictureStore, LongGapMakesOnlyTheSurvivingSubstitutes)
{
    c.MaxFrameNum = 65536;
    c.MaxPicNum = 65536;
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    const int before = CPicture::liveCount();
    c.frame_num = 65535;
    c.IdrPicFlag = false;
    ASSERT_EQ(store.markFrameGap(), 0);
    EXPECT_EQ(shortFrameNums(), (std::vector<int>{65534, 65533, 65532, 65531}));
    // 65534 frames are missing, but a window of four keeps just the last four, so no others are
    // created. Making each one would let a single slice header cost thousands of pictures.
    EXPECT_EQ(CPicture::liveCount() - before, 4);
    EXPECT_EQ(store.prevRefFrameNum(), 65534u);
}

TEST_F(PictureStore, NoMoreThanSixteenReferencesWhateverTheMarking)
{
    c.max_num_ref_frames = 16;
    ASSERT_EQ(picture(I, 0, 0, true, true), 0);
    // Each picture turns itself into a new long-term index: a stream keeping more
    // references than it declared.
    for (uint32_t n = 1; n < 40; ++n) {
        ASSERT_EQ(start(P, n % 16, static_cast<int>(2 * n) % 64, true, false, 32), 0);
        // The order matters: operation 4 first raises the highest index to 63, so that index n, up
        // to 39, is allowed when operation 6 uses it. Each picture takes an index of its own and
        // replaces none.
        mark({{4, 0, 0, 0, 63}, {6, 0, 0, static_cast<int32_t>(n), 0}});
        ASSERT_EQ(finish(), 0);
        ASSERT_LE(store.shortTerm().count + store.longTerm().count, 16);
    }
    ASSERT_EQ(start(P, 8, 2, true, false, 32), 0);
    // 32 entries were asked for, but the list ends with the pictures held.
    EXPECT_EQ(store.listCount(0), 16);
}

TEST(EncoderStore, ReferencesInTheSearchRangeAreInUse)
{
    CParamCenter c;
    c.profile_idc = 66;
    c.PicWidthInMbs = 2;
    c.PicHeightInMbs = 2;
    c.MaxFrameNum = 16;
    c.MaxPicNum = 16;
    c.max_num_ref_frames = 3;
    c.pic_order_cnt_type = 2;
    c.refCounter = 5;
    CPicManager store(&c);
    for (uint32_t n = 0; n < 4; ++n) {
        c.IdrPicFlag = n == 0;
        c.refFlag = true;
        c.slice_type = n == 0 ? I : P;
        c.frame_num = n;
        c.CurrPicNum = n;
        c.num_ref_idx_l0_active = 3;
        // The range is in list positions. It reaches past the three entries available, so the
        // store has to stop at the end of the list.
        store.encRangeFirst = 1;
        store.encRangeLast = 7;
        ASSERT_EQ(store.newPic(true), 0);
        EXPECT_EQ(store.current()->sideInfo, nullptr);
        if (n == 3) {
            ASSERT_EQ(store.listCount(0), 3);
            // Position 0 lies before the range and is not marked as in use; positions 1 and 2 lie
            // inside it and get state 3.
            EXPECT_NE(store.list(0)[0]->state, 3);
            EXPECT_EQ(store.list(0)[1]->state, 3);
            EXPECT_EQ(store.list(0)[2]->state, 3);
            // The references took the counter value 5 when they were initialized, which is not
            // later than the center's 5.
            EXPECT_TRUE(store.isReferenceAvailable());
            c.refCounter = 4;  // the newest reference was coded after this counter
            EXPECT_FALSE(store.isReferenceAvailable());
        }
        ASSERT_EQ(store.markRefPic(), 0);
    }
}

TEST(PicPool, DestroysSharedPicturesAndRefusesNull)
{
    CParamCenter c;
    c.PicWidthInMbs = 2;
    c.PicHeightInMbs = 2;
    CPicPool pool;
    EXPECT_FALSE(pool.push(nullptr));
    const int before = CPicture::liveCount();
    auto* shared = new CPicture(&c);
    shared->releaseByDestroy = true;
    // Push takes ownership and returns true even when it destroys the picture at once, so the
    // pointer must not be used afterwards.
    EXPECT_TRUE(pool.push(shared));
    EXPECT_EQ(CPicture::liveCount(), before);
    EXPECT_EQ(pool.head, nullptr);
    auto* plain = new CPicture(&c);
    EXPECT_TRUE(pool.push(plain));
    EXPECT_EQ(pool.head, plain);
    delete plain;
}

TEST(DeliveryStackOrder, LastPushedFirstAndPopByPoc)
{
    CParamCenter c;
    CPicture a(&c), b(&c);
    a.poc = 8;
    b.poc = 4;
    // Set beforehand so that the check after the pushes shows push clearing the flag.
    a.releasedFromOutput = b.releasedFromOutput = true;
    CDeliveryStack s;
    s.push(&a);
    s.push(&b);
    // Pushing the picture that is already on top succeeds without adding it, so the size stays 2.
    s.push(&b);  // already on top
    EXPECT_EQ(s.size(), 2);
    EXPECT_FALSE(a.releasedFromOutput);
    // With a limit, the top picture is returned if its POC is not above it. 3 is below 4 and 7 is
    // below 8, so both calls return null and leave the stack as it is.
    EXPECT_EQ(s.pop(3), nullptr);
    EXPECT_EQ(s.pop(4), &b);
    EXPECT_EQ(s.pop(7), nullptr);
    // Without an argument the top picture is taken whatever its POC; on an empty stack the result
    // is null.
    EXPECT_EQ(s.pop(), &a);
    EXPECT_EQ(s.pop(), nullptr);
    EXPECT_EQ(s.size(), 0);
}

} // namespace
} // namespace com::morvane::h264
