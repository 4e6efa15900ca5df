// Inter prediction of whole macroblocks: every partition shape, list choice and
// weighting mode against a plain evaluation of the interpolation and weighted
// sample prediction clauses, and the reference-index errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "CMBMapAndHistory.h"
#include "CMCDec.h"
#include "CParamCenter.h"
#include "H264Exception.h"
#include "IntraPred.h"
#include "MacroBlock.h"
#include "MbTypeTables.h"
#include "RefPictureKit.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

namespace {

// Checks CMCDec by running it on one macroblock at a time and comparing its samples with values
// worked out separately. The motion cases write reference indices and vectors straight into a
// history record, run MC() or MC_Skip(), and then recompute the prediction from the reference
// pictures, the lists, the weights and the same record. Those inputs must therefore stay as they
// were between the call and the comparison. The intra cases instead take their records from the
// neighbour map and look at the reconstructed picture, because intra prediction reads samples
// already written there. Random inputs come from fixed seeds.
constexpr pair16_t mv(int x, int y) { return {static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

// Selects the formula for the expected values only. The codec takes its weighting from the flags
// in center, so a case has to set both to the same choice.
enum class Mode { Default, Explicit, Implicit };

// Fixture for inter prediction. A case calls slice() for the lists, at() for the position and
// region() for the motion before it runs mc; mode and the weights in center must also match what
// the case expects.
class MotionComp : public ::testing::Test {
protected:
    // Three by two macroblocks. This is small enough that a vector of 60 samples can carry a whole
    // block past the picture edge, where the reference samples come from edge extension.
    static constexpr int kW = 48;
    static constexpr int kH = 32;

    void SetUp() override
    {
        center.PicWidthInMbs = kW / 16;
        center.mbMap = &map;
        map.init(&center);
        mc.SetPicSize(&center);
        mb.histCur = &rec;
        // Zero also clears codedBlockPattern, so a case that leaves it alone runs without
        // residual. It makes refIdx 0 valid-looking in both lists, however, so region() must cover
        // all 16 blocks before the first prediction.
        std::memset(static_cast<void*>(&rec), 0, sizeof rec);
        std::mt19937 rng(41);
        for (int i = 0; i < 6; ++i) {
            // Each picture needs its own id, since picOf() finds the picture behind a list entry
            // by comparing ids.
            pics.push_back(std::make_unique<TestPicture>(kW, kH, 0, static_cast<uint32_t>(i + 1)));
            pics.back()->fillRandom(rng);
        }
        target.fillRandom(rng);
        mc.reconTarget->bind(&target.Y(0, 0), &target.C(0, 0, 0), &target.C(1, 0, 0), target.strideY, target.strideC, kW, kH);
    }
    // Slice of the given type with list entries taken from pics by index.
    void slice(int sliceType, std::vector<int> l0, std::vector<int> l1, int currPoc = 0)
    {
        center.slice_type = sliceType;
        list0.clear();
        list1.clear();
        // The entries are copies of the descriptors as they stand now. A change to a picture's poc
        // or longTerm reaches the lists only through another call of slice().
        for (int i : l0)
            list0.push_back(*pics[i]->ref());
        for (int i : l1)
            list1.push_back(*pics[i]->ref());
        poc = currPoc;
        mc.ME_SetRefPic(list0.data(), static_cast<unsigned>(list0.size()), list1.data(), static_cast<unsigned>(list1.size()), poc);
    }
    // Goes from list index to picture by id, so two indices that name one picture, as in {0, 1, 2,
    // 2}, both lead to the same samples.
    TestPicture& picOf(int list, int ref)
    {
        const SRefPicture& d = list == 0 ? list0[ref] : list1[ref];
        for (auto& p : pics)
            if (p->desc.id == d.id)
                return *p;
        return *pics[0];
    }
    void at(uint32_t x, uint32_t y)
    {
        // The position is held twice and both must agree: mb.pos locates the block in the
        // reference pictures, reconTarget the place written. With three macroblocks per row, (2,
        // 1) is address 5.
        mb.pos = {y * (kW / 16) + x, x, y};
        mc.reconTarget->setPosition(x, y);
    }
    void region(int bx, int by, int w4, int h4, int ref0, pair16_t v0, int ref1 = -1, pair16_t v1 = {})
    {
        // Coordinates and sizes count 4x4 blocks. region(2, 0, 2, 2, ...) fills entries 2, 3, 6
        // and 7. An index of -1 marks the list as unused, though its vector is still stored.
        for (int y = by; y < by + h4; ++y)
            for (int x = bx; x < bx + w4; ++x) {
                rec.refIdxL0[4 * y + x] = static_cast<int8_t>(ref0);
                rec.refIdxL1[4 * y + x] = static_cast<int8_t>(ref1);
                rec.mvL0[4 * y + x] = v0;
                rec.mvL1[4 * y + x] = v1;
            }
    }

    // The clause's weighted sample prediction, sample by sample.
    int weigh(int k, int use, int ref0, int ref1, int p0, int p1)
    {
        // k is 0 for luma, 1 for Cb and 2 for Cr. use is a bit set, 1 for list 0 and 2 for list 1,
        // so 3 means both.
        const int logWDe = k == 0 ? static_cast<int>(center.luma_log2_weight_denom) : static_cast<int>(center.chroma_log2_weight_denom);
        auto wOf = [&](int list, int ref) {
            const SPredWeight& w = list == 0 ? center.pred_weight_l0[ref] : center.pred_weight_l1[ref];
            return k == 0 ? w.luma_weight : w.chroma_weight[k - 1];
        };
        auto oOf = [&](int list, int ref) {
            const SPredWeight& w = list == 0 ? center.pred_weight_l0[ref] : center.pred_weight_l1[ref];
            return k == 0 ? w.luma_offset : w.chroma_offset[k - 1];
        };
        auto clip = [](int v) { return std::clamp(v, 0, 255); };
        if (use != 3) {
            const int list = use == 1 ? 0 : 1, ref = use == 1 ? ref0 : ref1, p = use == 1 ? p0 : p1;
            // Implicit weights exist only for a pair of predictions; with one list the sample
            // passes unchanged, as in default mode.
            if (mode != Mode::Explicit)
                return p;
            const int w = wOf(list, ref), o = oOf(list, ref);
            // The rounding term shifts by logWDe - 1, which would be a negative count for a
            // denominator of 0, hence the separate branch. With p 100, w 16, logWDe 5 and o 10:
            // (1600 + 16) >> 5 is 50, plus 10 gives 60.
            if (logWDe >= 1)
                return clip(((p * w + (1 << (logWDe - 1))) >> logWDe) + o);
            return clip(p * w + o);
        }
        if (mode == Mode::Default)
            return (p0 + p1 + 1) >> 1;
        int w0, w1, o0 = 0, o1 = 0, logWD = 5;
        if (mode == Mode::Explicit) {
            w0 = wOf(0, ref0);
            w1 = wOf(1, ref1);
            o0 = oOf(0, ref0);
            o1 = oOf(1, ref1);
            logWD = logWDe;
        } else {
            // Implicit: from the distances in picture order.
            const SRefPicture& a = list0[ref0];
            const SRefPicture& b = list1[ref1];
            // Equal weights are the fallback. With logWD 5 they reduce to the default average: (32
            // * p0 + 32 * p1 + 32) >> 6 equals (p0 + p1 + 1) >> 1.
            w0 = w1 = 32;
            const long diff = static_cast<long>(b.poc) - a.poc;
            if (diff != 0 && !a.longTerm && !b.longTerm) {
                // Distances are clipped to eight bits before the division, and td cannot be 0 here
                // because diff is not. For poc 2 between 0 and 8: tb 2, td 8, tx 2048, dsf 64, so
                // w0 is 48 and w1 is 16.
                const int tb = static_cast<int>(std::clamp<long>(static_cast<long>(poc) - a.poc, -128, 127));
                const int td = static_cast<int>(std::clamp<long>(diff, -128, 127));
                const int tx = (16384 + std::abs(td / 2)) / td;
                const int dsf = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
                // Keeps both weights within -64 to 128. Their sum is always 64, so a larger w1
                // would push w0 below -64; such distances stay at 32 and 32.
                if ((dsf >> 2) >= -64 && (dsf >> 2) <= 128) {
                    w0 = 64 - (dsf >> 2);
                    w1 = dsf >> 2;
                }
            }
        }
        // Both products are summed before the single rounding shift, and the offsets are averaged
        // on their own, rounding up. Clipping comes last, so an intermediate value may lie outside
        // 0 to 255.
        return clip(((p0 * w0 + p1 * w1 + (1 << logWD)) >> (logWD + 1)) + ((o0 + o1 + 1) >> 1));
    }

    // Every sample of the macroblock from the motion in rec, block by block.
    void expectMatchesClauses()
    {
        // Both prediction buffers have rows of 16. In the chroma buffer each row holds eight Cb
        // samples followed by eight Cr samples, which is where the 8 * (k - 1) below comes from.
        const uint8_t* y = mc.lumaPrediction();
        const uint8_t* c = mc.chromaPrediction();
        const int mx = static_cast<int>(mb.pos.mbX), my = static_cast<int>(mb.pos.mbY);
        for (int b = 0; b < 16; ++b) {
            const int bx = b & 3, by = b >> 2;
            const int ref0 = rec.refIdxL0[b], ref1 = rec.refIdxL1[b];
            // Needs at least one index that is not negative. With both at -1 this would choose
            // list 0 and index it with -1, so the cases that expect a reference error do not call
            // this function.
            const int use = ref1 < 0 ? 1 : (ref0 < 0 ? 2 : 3);
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const int sx = 16 * mx + 4 * bx + i, sy = 16 * my + 4 * by + j;
                    const int p0 = use & 1 ? picOf(0, ref0).lumaAt(4 * sx + rec.mvL0[b].x, 4 * sy + rec.mvL0[b].y) : 0;
                    const int p1 = use & 2 ? picOf(1, ref1).lumaAt(4 * sx + rec.mvL1[b].x, 4 * sy + rec.mvL1[b].y) : 0;
                    ASSERT_EQ(y[16 * (4 * by + j) + 4 * bx + i], weigh(0, use, ref0, ref1, p0, p1))
                        << "luma block " << b << " sample (" << i << ", " << j << ")";
                }
            for (int k = 1; k < 3; ++k)
                for (int j = 0; j < 2; ++j)
                    for (int i = 0; i < 2; ++i) {
                        const int sx = 8 * mx + 2 * bx + i, sy = 8 * my + 2 * by + j;
                        // The luma vector is used unscaled. Chroma has half the resolution, so a
                        // quarter luma sample is an eighth of a chroma sample: x = 6 means 1.5
                        // luma samples and 0.75 chroma samples.
                        const int p0 = use & 1 ? picOf(0, ref0).chromaAt(k - 1, 8 * sx + rec.mvL0[b].x, 8 * sy + rec.mvL0[b].y) : 0;
                        const int p1 = use & 2 ? picOf(1, ref1).chromaAt(k - 1, 8 * sx + rec.mvL1[b].x, 8 * sy + rec.mvL1[b].y) : 0;
                        ASSERT_EQ(c[16 * (2 * by + j) + 8 * (k - 1) + 2 * bx + i], weigh(k, use, ref0, ref1, p0, p1))
                            << (k == 1 ? "Cb" : "Cr") << " block " << b << " sample (" << i << ", " << j << ")";
                    }
        }
    }

    void randomWeights(std::mt19937& rng)
    {
        std::uniform_int_distribution<int> wd(-128, 127);
        // Gives 0 to 7, which includes the denominator of 0 that has its own rounding rule. Every
        // index gets its own weights, so weights taken from the wrong index or list are likely to
        // show.
        center.luma_log2_weight_denom = rng() % 8;
        center.chroma_log2_weight_denom = rng() % 8;
        for (int i = 0; i < CParamCenter::kMaxRefIdx; ++i)
            for (SPredWeight* w : {&center.pred_weight_l0[i], &center.pred_weight_l1[i]}) {
                w->luma_weight = static_cast<int16_t>(wd(rng));
                w->luma_offset = static_cast<int16_t>(wd(rng));
                for (int k = 0; k < 2; ++k) {
                    w->chroma_weight[k] = static_cast<int16_t>(wd(rng));
                    w->chroma_offset[k] = static_cast<int16_t>(wd(rng));
                }
            }
    }

    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    SMBHistory rec;
    // Built from the address of mb, so mb has to be declared above it; members are constructed in
    // declaration order and destroyed in reverse.
    CMCDec mc{&mb};
    std::vector<std::unique_ptr<TestPicture>> pics;
    TestPicture target{kW, kH};
    std::vector<SRefPicture> list0, list1;
    int poc = 0;
    Mode mode = Mode::Default;
};

} // namespace

TEST_F(MotionComp, EveryShapeListAndWeightingMatchesTheClauses)
{
    // The engine's number sequence is fixed by the C++ standard, but the distribution's results
    // and the evaluation order of function arguments are not. A trial number reproduces a failure
    // only with the same compiler and library.
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> mvd(-4 * 60, 4 * 60);  // up to 60 samples outside
    auto randomMv = [&] { return mv(mvd(rng), mvd(rng)); };
    for (int trial = 0; trial < 400; ++trial) {
        const bool isB = trial % 2 == 1;
        mode = static_cast<Mode>(rng() % 3);
        // Implicit weighting applies to B slices alone, so P trials that draw it run unweighted.
        if (!isB && mode == Mode::Implicit)
            mode = Mode::Default;
        center.weighted_pred_flag = !isB && mode == Mode::Explicit;
        center.weighted_bipred_idc = static_cast<uint8_t>(!isB ? 0 : (mode == Mode::Explicit ? 1 : (mode == Mode::Implicit ? 2 : 0)));
        if (mode == Mode::Explicit)
            randomWeights(rng);
        // Pictures in several orders and distances; one listed twice.
        for (int i = 0; i < 6; ++i) {
            pics[i]->desc.poc = static_cast<int>(rng() % 64) - 32;
            pics[i]->desc.longTerm = rng() % 8 == 0;
        }
        // Picture 2 has two indices in list 0 and picture 0 is in both lists. Under explicit
        // weighting, the same samples are thus weighted differently depending on the index that
        // names them.
        if (isB)
            slice(1, {0, 1, 2, 2}, {3, 4, 0}, static_cast<int>(rng() % 64) - 32);
        else
            slice(0, {0, 1, 2, 1}, {});
        const uint32_t mbY = rng() % 2;
        at(rng() % 3, mbY);
        const int n0 = static_cast<int>(list0.size()), n1 = static_cast<int>(list1.size());
        // Draws 1, 2 or 3 for a B macroblock, so at least one list is in use; the unused one gets
        // -1. In P slices the list-1 index stays -1.
        auto refs = [&](int& r0, int& r1) {
            const int use = isB ? 1 + static_cast<int>(rng() % 3) : 1;
            r0 = use & 1 ? static_cast<int>(rng() % n0) : -1;
            r1 = use & 2 ? static_cast<int>(rng() % n1) : -1;
        };
        // Covers B indices 32 to 55, from B_Direct_16x16 to B_Skip, and P indices 26 to 31, ending
        // with P_Skip.
        int type = isB ? mbtype::B_Direct_16x16 + static_cast<int>(rng() % 24) : mbtype::P_First + static_cast<int>(rng() % 6);
        rec.mbType = type;
        // Direct and B_Skip have motion per block rather than per partition. The value 4 only
        // sends them to the default branch of the switch below.
        const int shape = type == mbtype::B_Direct_16x16 || type == mbtype::B_Skip ? 4 : gcTable_MBType[type];
        int r0 = 0, r1 = 0;
        switch (shape) {
        case 0:
            refs(r0, r1);
            // A skipped P macroblock refers to index 0 by definition, so the drawn index is
            // dropped.
            if (type == mbtype::P_Skip)
                r0 = 0;
            region(0, 0, 4, 4, r0, randomMv(), r1, randomMv());
            break;
        case 1:
        case 2:
            for (int p = 0; p < 2; ++p) {
                refs(r0, r1);
                region(shape == 2 ? 2 * p : 0, shape == 1 ? 2 * p : 0, shape == 1 ? 4 : 2, shape == 2 ? 4 : 2, r0, randomMv(), r1, randomMv());
            }
            break;
        case 3:
            for (int k = 0; k < 4; ++k) {
                const int bx = 2 * (k & 1), by = 2 * (k >> 1);
                // Sub-block shapes 3 to 6 run from 8x8 down to 4x4. Every sub-block gets its own
                // vectors, while the indices are shared by the 8x8 block.
                const int sub = 3 + static_cast<int>(rng() % 4);
                mb.subMbShape[k] = sub;
                refs(r0, r1);  // one pair of indices per 8x8 block
                const int w4 = gcTable_BlockSize[sub][0], h4 = gcTable_BlockSize[sub][1];
                for (int y = by; y < by + 2; y += h4)
                    for (int x = bx; x < bx + 2; x += w4)
                        region(x, y, w4, h4, r0, randomMv(), r1, randomMv());
            }
            break;
        default:
            // Direct and skip: per-block motion, sometimes equal over 8x8 blocks or all.
            refs(r0, r1);
            region(0, 0, 4, 4, r0, randomMv(), r1, randomMv());
            for (int b = 0; b < 16; ++b)
                if (rng() % 3 == 0) {
                    refs(r0, r1);
                    region(b & 3, b >> 2, 1, 1, r0, randomMv(), r1, randomMv());
                }
            break;
        }
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " type " << type << " mode " << static_cast<int>(mode));
        mc.MC();
        // A failed ASSERT inside the helper returns only from the helper. This wrapper ends the
        // test too, so later trials do not bury the first mismatch.
        ASSERT_NO_FATAL_FAILURE(expectMatchesClauses());
    }
}

TEST_F(MotionComp, ResidualIsAddedOnlyWhereCoded)
{
    slice(0, {1}, {});
    at(2, 1);
    rec.mbType = mbtype::P_First;
    region(0, 0, 4, 4, 0, mv(6, -5));
    // The 300s exceed the sample range and must saturate at 255, whatever the prediction. The
    // others fall to -45 at column 15 and can clip at 0.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            mb.lumaCoeff[r][c] = static_cast<int16_t>((r * 16 + c) % 7 == 0 ? 300 : -3 * c);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 16; ++c)
            mb.chromaCoeff[r][c] = 77;  // left over from an earlier macroblock
    rec.codedBlockPattern = 2;  // one luma 8x8 coded: the whole luma residual is in use
    mc.MC();
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            ASSERT_EQ(target.Y(32 + c, 16 + r), std::clamp(mc.lumaPrediction()[16 * r + c] + mb.lumaCoeff[r][c], 0, 255));
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            ASSERT_EQ(target.C(0, 16 + c, 8 + r), mc.chromaPrediction()[16 * r + c]);
            ASSERT_EQ(target.C(1, 16 + c, 8 + r), mc.chromaPrediction()[16 * r + 8 + c]);
        }
    // Chroma coded, luma not: the luma residual is stale and stays out.
    rec.codedBlockPattern = 16;
    mc.MC();
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            ASSERT_EQ(target.Y(32 + c, 16 + r), mc.lumaPrediction()[16 * r + c]);
    EXPECT_EQ(target.C(1, 17, 9), std::min(mc.chromaPrediction()[16 + 9] + 77, 255));
    // A skipped macroblock is its prediction.
    rec.mbType = mbtype::P_Skip;
    // codedBlockPattern still holds 16 and the chroma residual is still 77, so the type alone must
    // keep the residual out.
    mc.MC();
    EXPECT_EQ(target.C(0, 17, 9), mc.chromaPrediction()[16 + 1]);
    expectMatchesClauses();
}

TEST_F(MotionComp, OneCodedEightByEightOfASixteenBySixteen)
{
    // The parser zeroes the whole luma residual before reading the coded 8x8, so
    // adding all of it equals adding the top-left block's alone.
    slice(0, {2}, {});
    at(0, 1);
    rec.mbType = mbtype::P_First;
    rec.codedBlockPattern = 1;
    region(0, 0, 4, 4, 0, mv(-13, 22));
    std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
    // Ranges from -37 at row 7, column 0 to 61 at row 0, column 7, with a different step per row
    // and column, so a transposed or shifted residual would not match.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            mb.lumaCoeff[r][c] = static_cast<int16_t>(40 - 11 * r + 3 * c);
    mc.MC();
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const int p = mc.lumaPrediction()[16 * r + c];
            ASSERT_EQ(target.Y(c, 16 + r), r < 8 && c < 8 ? std::clamp(p + 40 - 11 * r + 3 * c, 0, 255) : p);
        }
}

TEST_F(MotionComp, ReferenceIndexOutsideItsList)
{
    slice(1, {0, 1, 2}, {3, 4});
    at(1, 1);
    rec.mbType = mbtype::B_Direct_16x16 + 1;  // B_L0_16x16
    // List 0 has three entries, so 3 is the first index past its end. Further down, 2 and 1 are
    // the last valid indices of the two lists and must pass.
    region(0, 0, 4, 4, 3, mv(0, 0));
    EXPECT_EQ(codeOf([&] { mc.MC(); }), err::RefIdxL0);
    region(0, 0, 4, 4, -1, mv(0, 0), 2, mv(0, 0));
    EXPECT_EQ(codeOf([&] { mc.MC(); }), err::RefIdxL1);
    // With no list in use there is no bad index to name; the failure is reported under the list-0
    // code.
    region(0, 0, 4, 4, -1, mv(0, 0), -1, mv(0, 0));  // neither list
    EXPECT_EQ(codeOf([&] { mc.MC(); }), err::RefIdxL0);
    region(0, 0, 4, 4, 2, mv(0, 0), 1, mv(0, 0));
    EXPECT_EQ(codeOf([&] { mc.MC(); }), 0);
    // An entry without planes is refused, not read.
    list1[1].planeY = nullptr;
    mc.ME_SetRefPic(list0.data(), 3, list1.data(), 2, 0);
    EXPECT_EQ(codeOf([&] { mc.MC(); }), err::RefIdxL1);
    // P_Skip with an empty list 0.
    slice(0, {}, {});
    rec.mbType = mbtype::P_Skip;
    // The record asks for index 0 while the list has no entries, and data() of an empty vector may
    // be null, so the count has to be checked before the entry is read.
    region(0, 0, 4, 4, 0, mv(0, 0));
    EXPECT_EQ(codeOf([&] { mc.MC_Skip(); }), err::RefIdxL0);
}

TEST_F(MotionComp, BEightByEightTakesEachBlocksOwnLists)
{
    slice(1, {0, 1}, {2, 3});
    at(1, 0);
    rec.mbType = mbtype::B_8x8;
    for (int k = 0; k < 4; ++k)
        mb.subMbShape[k] = 3;
    region(0, 0, 2, 2, 1, mv(5, -3));                   // list 0 only
    // The list-0 vector is filler: with refIdx -1 it must not influence the prediction.
    region(2, 0, 2, 2, -1, mv(99, 99), 1, mv(-7, 2));   // list 1 only
    region(0, 2, 2, 2, 0, mv(1, 1), 0, mv(-2, 6));      // both
    mb.subMbShape[3] = 6;                               // B_Direct_8x8: per-block motion
    region(2, 2, 1, 1, 1, mv(3, 3), -1);
    region(3, 2, 1, 1, -1, mv(0, 0), 0, mv(4, 4));
    region(2, 3, 2, 1, 0, mv(6, 0), 1, mv(0, 6));
    mc.MC();
    expectMatchesClauses();
}

TEST_F(MotionComp, PSkipFullSampleVectorAtTheTopEdge)
{
    slice(0, {2}, {});
    at(0, 0);
    rec.mbType = mbtype::P_Skip;
    region(0, 0, 4, 4, 0, mv(8, -4));
    mc.MC_Skip();
    TestPicture& p = *pics[2];
    // The vector is two samples right and one up. Row 0 would read row -1, which edge extension
    // replaces with row 0, hence the max; columns reach only 17, so they need no clamp.
    for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(mc.lumaPrediction()[16 * r + i], p.Y(2 + i, std::max(r - 1, 0))) << i << ", " << r;
    expectMatchesClauses();
}

TEST_F(MotionComp, BSkipWithOneDifferentBlock)
{
    slice(1, {0}, {3});
    at(2, 1);
    rec.mbType = mbtype::B_Skip;
    region(0, 0, 4, 4, 0, mv(5, 3), 0, mv(5, 3));
    // Entry 4 is the first block of the second row. One block that differs is enough to rule out
    // predicting the macroblock, or its upper left 8x8 block, in one piece.
    region(0, 1, 1, 1, 0, mv(0, 0), 0, mv(0, 0));  // block 4
    mc.MC_Skip();
    expectMatchesClauses();
}

TEST_F(MotionComp, BSkipWithTwoRowPairs)
{
    slice(1, {0, 1}, {3});
    at(1, 1);
    rec.mbType = mbtype::B_Skip;
    region(0, 0, 4, 2, 1, mv(-9, 14), 0, mv(3, -1));
    region(0, 2, 4, 2, 1, mv(2, 2), 0, mv(-30, 7));
    mc.MC_Skip();
    expectMatchesClauses();
}

TEST_F(MotionComp, BSkipFromListOneOnly)
{
    slice(1, {0}, {4});
    at(0, 1);
    rec.mbType = mbtype::B_Skip;
    region(0, 0, 4, 4, -1, mv(0, 0), 0, mv(0, 0));
    mc.MC_Skip();
    for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(mc.lumaPrediction()[16 * r + i], pics[4]->Y(i, 16 + r));
}

TEST_F(MotionComp, ExplicitWeightsFollowTheIndexNotThePicture)
{
    // One picture under two indices with different weights: a fade's two versions.
    center.weighted_pred_flag = true;
    center.luma_log2_weight_denom = 5;
    center.chroma_log2_weight_denom = 0;
    // Weight 32 with denominator 5 is a factor of one, (32 * p + 16) >> 5 = p, so index 0 leaves
    // luma unchanged. Index 1 halves it and adds 10.
    center.pred_weight_l0[0] = SPredWeight{true, 32, 0, true, {1, 1}, {0, 0}};
    center.pred_weight_l0[1] = SPredWeight{true, 16, 10, true, {1, 1}, {-20, 20}};
    slice(0, {1, 1}, {});
    mode = Mode::Explicit;
    at(0, 0);
    rec.mbType = mbtype::P_First;
    region(0, 0, 4, 4, 0, mv(0, 0));
    mc.MC();
    EXPECT_EQ(mc.lumaPrediction()[17], pics[1]->Y(1, 1));
    region(0, 0, 4, 4, 1, mv(0, 0));
    mc.MC();
    EXPECT_EQ(mc.lumaPrediction()[17], ((pics[1]->Y(1, 1) * 16 + 16) >> 5) + 10);
    EXPECT_EQ(mc.chromaPrediction()[0], std::max(pics[1]->C(0, 0, 0) - 20, 0));
    EXPECT_EQ(mc.chromaPrediction()[8], std::min(pics[1]->C(1, 0, 0) + 20, 255));
    expectMatchesClauses();
    // P_Skip is weighted as well.
    rec.mbType = mbtype::P_Skip;
    // Index 1 is chosen because its weights alter the samples; with index 0 a missing weighting
    // step would go unnoticed.
    region(0, 0, 4, 4, 1, mv(3, 1));
    mc.MC_Skip();
    expectMatchesClauses();
}

TEST(ImplicitWeights, FallBackToEqualWeights)
{
    SRefPicture a, b;
    a.poc = 0;
    b.poc = 8;
    EXPECT_EQ(CMCDec::implicitWeight1(2, a, b), 16);   // DistScaleFactor 64: weights 48 / 16
    EXPECT_EQ(CMCDec::implicitWeight1(4, a, b), 32);
    // tb -8 and tx 2048 give (-16384 + 32) >> 6, which rounds down to -256. A quarter of that is
    // -64, the limit itself, so it is still accepted.
    EXPECT_EQ(CMCDec::implicitWeight1(-8, a, b), -64); // DistScaleFactor -256: the lowest weight kept
    EXPECT_EQ(CMCDec::implicitWeight1(30, a, b), 32);  // DistScaleFactor >> 2 = 240: out of range
    EXPECT_EQ(CMCDec::implicitWeight1(-30, a, b), 32); // -240
    b.poc = 0;
    // The distance between the two references is 0 and would be the divisor, so equal weights must
    // be chosen before the division.
    EXPECT_EQ(CMCDec::implicitWeight1(2, a, b), 32);   // same order
    b.poc = 8;
    b.longTerm = true;
    EXPECT_EQ(CMCDec::implicitWeight1(2, a, b), 32);
}

TEST_F(MotionComp, MoreReferencesInALaterSliceGrowTheSamplers)
{
    slice(0, {0}, {});
    at(0, 0);
    rec.mbType = mbtype::P_First;
    region(0, 0, 4, 4, 0, mv(1, 2));
    mc.MC();
    expectMatchesClauses();
    slice(0, {0, 1, 2, 3, 4, 5}, {});
    region(0, 0, 4, 4, 5, mv(-3, 9));
    mc.MC();
    expectMatchesClauses();
    // Shrinks the list again. Index 1 was valid in the slice before, so an entry left over from it
    // must not be accepted now.
    slice(0, {2}, {});
    region(0, 0, 4, 4, 1, mv(0, 0));
    EXPECT_EQ(codeOf([&] { mc.MC(); }), err::RefIdxL0);
}

namespace {

// Intra macroblocks of a picture three macroblocks wide, written in place.
class IntraRecon : public ::testing::Test {
protected:
    // May be called several times in one test. Each call resets the map and refills the target
    // from the same seed, so every round starts from the same samples.
    void start(bool constrained)
    {
        center.PicWidthInMbs = 3;
        center.constrained_intra_pred_flag = constrained;
        center.mbMap = &map;
        map.init(&center);
        map.reset();
        mc.SetPicSize(&center);
        std::mt19937 rng(3);
        target.fillRandom(rng);
        mc.reconTarget->bind(&target.Y(0, 0), &target.C(0, 0, 0), &target.C(1, 0, 0), target.strideY, target.strideC, 48, 32);
    }
    // Makes a macroblock current with plain defaults: DC modes, no residual. Visiting the same
    // address again just resets the record; finish() must follow before a later macroblock can use
    // this one as its neighbour.
    SMBHistory* visit(uint32_t addr, int type)
    {
        mb.pos = {addr, addr % 3, addr / 3};
        mb.sliceNum = 0;
        map.determineLumaHistory(&mb);
        mc.reconTarget->setPosition(addr % 3, addr / 3);
        SMBHistory* r = mb.histCur;
        r->mbType = type;
        // Indices below P_First are the intra types, I_PCM included.
        r->isIntra = type < mbtype::P_First ? 1 : 0;
        r->codedBlockPattern = 0;
        r->transform8x8 = 0;
        r->intraChromaPredMode = 0;
        std::memset(r->intraPredModes, 2, 16);
        std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
        mb.lumaDCCount = 0;
        return r;
    }
    void finish() { map.checkMBH_EOL(&mb); }

    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    CMCDec mc{&mb};
    TestPicture target{48, 32};
};

} // namespace

TEST_F(IntraRecon, VerticalLeftBlockSeesNoTopRightInsideTheMacroblock)
{
    start(false);
    SMBHistory* r = visit(0, mbtype::I_NxN);
    r->codedBlockPattern = 3;  // 8x8 blocks 0 and 1
    r->intraPredModes[5] = 7;  // block (1,1): vertical-left
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Block (1,0) lies in 8x8 block 0 and block (2,0) in 8x8 block 1, so both bits of the
            // pattern are needed for these residuals to be added.
            mb.lumaCoeff[y][4 + x] = -50;  // block (1,0)
            mb.lumaCoeff[y][8 + x] = 100;  // block (2,0)
        }
    mc.MC();
    EXPECT_EQ(target.Y(4, 0), 128 - 50);  // DC of nothing, then the residual
    EXPECT_EQ(target.Y(8, 3), 78 + 100);  // DC of its left neighbour (1,0)
    // (1,1) predicts from (1,0)'s bottom row with p[3,-1] in place of the top-right
    // samples, which block (2,0) would have given as 178.
    for (int y = 4; y < 8; ++y)
        for (int x = 4; x < 8; ++x)
            EXPECT_EQ(target.Y(x, y), 78) << x << ", " << y;
}

TEST_F(IntraRecon, ModesNeedingMissingNeighboursFail)
{
    start(false);
    // No finish() follows, since macroblock 0 is set up again below with a mode that needs no
    // neighbours.
    visit(0, mbtype::I_16x16_First);  // vertical, first row
    EXPECT_EQ(codeOf([&] { mc.MC(); }), err::IntraModeUnavailable);
    SMBHistory* r = visit(0, mbtype::I_16x16_First + 2);  // DC
    r->intraChromaPredMode = 1;  // horizontal at the left edge
    EXPECT_EQ(codeOf([&] { mc.MC(); }), err::IntraModeUnavailable);
    r->intraChromaPredMode = 0;
    EXPECT_EQ(codeOf([&] { mc.MC(); }), 0);
    finish();
    r = visit(1, mbtype::I_16x16_First + 2);
    r->intraChromaPredMode = 3;  // plane needs the top row too
    EXPECT_EQ(codeOf([&] { mc.MC(); }), err::IntraModeUnavailable);
    r->intraChromaPredMode = 1;
    EXPECT_EQ(codeOf([&] { mc.MC(); }), 0);
    for (int y = 0; y < 8; ++y)
        EXPECT_EQ(target.C(1, 8 + 5, y), target.C(1, 7, y));
}

TEST_F(IntraRecon, ConstrainedIntraIgnoresInterNeighbours)
{
    for (bool constrained : {false, true}) {
        start(constrained);
        visit(0, mbtype::P_First);
        finish();
        visit(1, mbtype::I_16x16_First + 1);  // horizontal from the inter macroblock
        EXPECT_EQ(codeOf([&] { mc.MC(); }), constrained ? err::IntraModeUnavailable : 0);
        if (!constrained) {
            // Macroblock 0 was visited but not predicted, so its column 15 still holds the random
            // samples from start(), and horizontal prediction must repeat them.
            for (int y = 0; y < 16; ++y)
                EXPECT_EQ(target.Y(16 + 9, y), target.Y(15, y));
        }
    }
}

TEST_F(IntraRecon, PcmSamplesAreCopied)
{
    start(false);
    visit(4, mbtype::I_PCM);
    // PCM samples lie as bytes over the coefficient array: 256 luma, then 64 Cb from offset 256
    // and 64 Cr from offset 320. The 384 bytes fit in the 512 of sixteen rows of sixteen 16-bit
    // values.
    auto* s = reinterpret_cast<uint8_t*>(&mb.lumaCoeff[0][0]);
    for (int i = 0; i < 384; ++i)
        s[i] = static_cast<uint8_t>(i * 7);
    mc.MC();
    EXPECT_EQ(target.Y(16 + 3, 16 + 2), s[2 * 16 + 3]);
    EXPECT_EQ(target.C(0, 8 + 5, 8 + 6), s[256 + 6 * 8 + 5]);
    EXPECT_EQ(target.C(1, 8 + 7, 8 + 7), s[320 + 63]);
}

TEST_F(IntraRecon, NeighbourAvailabilityOfEveryBlock)
{
    // Diagonal-down-left reads the top-right samples, so a wrong top-right choice
    // shows in the samples. Each block is checked against the prediction from the
    // finished picture with the availability the standard gives it.
    // Macroblock 4 has A, B, C and D; macroblock 5, at the right edge, has no C.
    for (uint32_t addr : {4u, 5u})
    for (bool eightByEight : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "macroblock " << addr << (eightByEight ? " 8x8" : " 4x4"));
        start(false);
        // The earlier macroblocks are inter ones and are not predicted, so they keep random
        // samples. Constrained intra prediction is off, so they still count as available
        // neighbours.
        for (uint32_t a = 0; a < addr; ++a) {
            visit(a, mbtype::P_First);
            finish();
        }
        // Border samples that no prediction may read.
        for (int y = 0; y < 32; ++y)
            for (int x = 48; x < 64; ++x)
                target.Y(x, y) = static_cast<uint8_t>(17 * x + 5 * y);
        SMBHistory* r = visit(addr, mbtype::I_NxN);
        const int mx = 16 * static_cast<int>(addr % 3);
        r->transform8x8 = eightByEight ? 1 : 0;
        std::memset(r->intraPredModes, 3, 16);
        mc.MC();
        const int n = eightByEight ? 8 : 4;
        for (int by = 0; by < 4; by += n / 4)
            for (int bx = 0; bx < 4; bx += n / 4) {
                // Entry 2 is the top-right neighbour, the one that varies here. It is missing
                // where those samples are decoded later, as for 4x4 block (1,1), where they lie in
                // the macroblock to the right, or past the picture edge.
                bool avail[4] = {true, true, true, true};
                if (eightByEight)
                    avail[2] = !(bx == 2 && by == 2) && !(addr == 5 && bx == 2 && by == 0);
                else
                    avail[2] = !((bx == 1 && by == 1) || (bx == 3 && by > 0) || (bx == 1 && by == 3)) && !(addr == 5 && bx == 3 && by == 0);
                uint8_t expected[64];
                // Predicting again from the finished picture is valid because later blocks do not
                // overwrite a block's available neighbours, and without residual the picture holds
                // the bare prediction.
                const uint8_t* src = &target.Y(mx + 4 * bx, 16 + 4 * by);
                const auto fn = eightByEight ? ConstructLumaIntraFTab_8x8[3] : ConstructLumaIntraFTab_4x4[3];
                ASSERT_TRUE(fn(expected, src, static_cast<uint32_t>(target.strideY), avail));
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x)
                        ASSERT_EQ(src[y * target.strideY + x], expected[n * y + x]) << "block (" << bx << ", " << by << ")";
            }
    }
    // The top row of the picture and its left edge: nothing above or to the left.
    start(false);
    SMBHistory* r = visit(0, mbtype::I_NxN);
    r->transform8x8 = 1;
    std::memset(r->intraPredModes, 2, 16);  // DC: 128 for the first block
    mc.MC();
    EXPECT_EQ(target.Y(3, 3), 128);
}
