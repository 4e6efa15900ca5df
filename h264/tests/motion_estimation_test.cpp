// The encoder's analysis on real pictures of the picture store: motion search
// recovering known shifts, its candidate and cache rules, the skip test, and the
// intra mode decision, driven macroblock by macroblock as a slice thread does.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <algorithm>
#include <random>
#include <vector>

#include "CMBMapAndHistory.h"
#include "CMCEnc.h"
#include "CParamCenterEnc.h"
#include "CPicManager.h"
#include "CPicture.h"
#include "IntraPred.h"
#include "MacroBlock.h"

using namespace com::morvane::h264;

namespace {

// lambda by QP without rate control.
int lambdaOf(int qp)
{
    static const uint8_t table[36] = {2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11,
                                      13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};
    return qp < 16 ? 1 : table[qp - 16];
}

// A source picture, 4:2:0, unpadded planes (stride = width).
struct Source {
    int w, h;
    std::vector<uint8_t> Y, U, V;
    Source(int width, int height) : w(width), h(height), Y(size_t(width) * height), U(size_t(width) * height / 4), V(U.size()) {}
    uint8_t& y(int x, int yy) { return Y[size_t(yy) * w + x]; }
    uint8_t& u(int x, int yy) { return U[size_t(yy) * (w / 2) + x]; }
    uint8_t& v(int x, int yy) { return V[size_t(yy) * (w / 2) + x]; }
};

// Smooth content at a sub-sample offset (dx, dy in samples): every shift of it is
// again a picture of the same function.
Source smooth(int w, int h, double dx, double dy)
{
    Source s(w, h);
    // Waves of several lengths and directions: smooth, but without the long
    // ridges along which a block would match equally well elsewhere.
    auto f = [](double x, double y) {
        static const double w[6][4] = {{0.23, 0.05, 0.0, 30}, {-0.07, 0.29, 1.3, 24}, {0.17, 0.19, 2.1, 20},
                                       {0.31, -0.13, 0.7, 14}, {-0.11, -0.37, 4.0, 12}, {0.41, 0.09, 5.2, 9}};
        double v = 128;
        for (const auto& c : w)
            v += c[3] * std::sin(c[0] * x + c[1] * y + c[2]);
        return v;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s.y(x, y) = static_cast<uint8_t>(std::lround(f(x + dx, y + dy)));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            s.u(x, y) = static_cast<uint8_t>(std::lround(f(2 * x + dx + 17, 2 * y + dy) / 2 + 64));
            s.v(x, y) = static_cast<uint8_t>(std::lround(f(2 * x + dx, 2 * y + dy + 9) / 2 + 64));
        }
    return s;
}

// What a slice thread does around the analysis, for one band covering the picture.
struct Harness {
    CParamCenterEnc center;
    CPicManager pics{&center};
    CMBMapAndHistory map;
    MacroBlock mb;
    CMCEnc me{&pics};
    // A second band from macroblock row `split` on (0: one band), coded after the
    // first with its own map, macroblock and analysis, as a second slice thread would.
    int split = 0;
    CMBMapAndHistory map2;
    MacroBlock mb2;
    CMCEnc me2{&pics};
    int qp = 20;
    uint32_t frameNum = 0;
    // Per macroblock of the last picture: the code and a copy of its record.
    std::vector<int> codes;
    std::vector<SMBHistory> records;
    // The luma levels after the decision (I_NxN: the levels of its blocks).
    std::vector<std::vector<int16_t>> levels;
    // Called after ME for every macroblock, before the forward path.
    std::function<void(int code)> onDecision;

    Harness(int w, int h, const SEncAdvancedParam& p = SEncAdvancedParam{}, int refs = 1, bool t8x8 = false)
    {
        center.parameters = p;
        center.PicWidthInMbs = uint32_t(w / 16);
        center.PicHeightInMbs = uint32_t(h / 16);
        center.FrameHeightInMbs = center.PicHeightInMbs;
        center.PicHeightInMapUnits = center.PicHeightInMbs;
        center.PicSizeInMbs = center.PicWidthInMbs * center.PicHeightInMbs;
        center.PicWidthInSamples = uint32_t(w);
        center.PicHeightInSamples = uint32_t(h);
        center.pic_order_cnt_type = 2;
        center.log2_max_frame_num = 8;
        center.MaxFrameNum = 256;
        center.max_num_ref_frames = uint16_t(refs);
        center.num_ref_idx_l0_default_active = uint16_t(refs);
        center.profile_idc = t8x8 ? 100 : 66;
        center.transform_8x8_mode_flag = t8x8;
        center.constrained_intra_pred_flag = p.bConstrainedIntra || p.bConstrainedIntraPred;
        mb.levelLimit = t8x8 ? 32767 : 2063;
        map.init(&center);
        me.initParams(&center, &map, &mb);
        mb2.levelLimit = mb.levelLimit;
        map2.init(&center);
        me2.initParams(&center, &map2, &mb2);
    }
    int widthMbs() const { return int(center.PicWidthInMbs); }

    void code(Source& src, bool idr)
    {
        center.slice_type = idr ? 2 : 0;
        center.IdrPicFlag = idr;
        center.refFlag = true;
        frameNum = idr ? 0 : frameNum + 1;
        center.frame_num = frameNum;
        center.CurrPicNum = frameNum;
        center.num_ref_idx_l0_active = center.num_ref_idx_l0_default_active;
        ASSERT_EQ(pics.newPic(true), 0);
        coded = pics.current();
        center.num_ref_idx_l0_active = uint16_t(pics.listCount(0));
        codes.clear();
        records.clear();
        levels.clear();
        const int wm = widthMbs();
        const int rows = int(center.PicHeightInMbs);
        for (int band = 0; band < (split > 0 ? 2 : 1); ++band) {
            CMBMapAndHistory& bMap = band == 0 ? map : map2;
            MacroBlock& bMb = band == 0 ? mb : mb2;
            CMCEnc& bMe = band == 0 ? me : me2;
            const int first = band == 0 ? 0 : split;
            const int end = split > 0 && band == 0 ? split : rows;
            bMe.setSource(src.Y.data(), src.U.data(), src.V.data());
            bMe.ME_SetRefPic(unsigned(first), unsigned(end - first));
            bMb.intraPic = idr ? 1 : 0;
            bMb.mbQP = -1;
            bMb.sliceNum = 100 * band;
            SBlockPosInfo start{uint32_t(first * wm), 0, uint32_t(first)};
            bMap.reset(&start);
            for (uint32_t addr = uint32_t(first * wm); addr < uint32_t(end * wm); ++addr) {
                bMb.pos = {addr, addr % uint32_t(wm), addr / uint32_t(wm)};
                bMap.determineLumaHistory(&bMb);
                bMb.setMBQP(qp);
                center.lambda = lambdaOf(qp);
                const int c = bMe.ME();
                if (onDecision)
                    onDecision(c);
                levels.emplace_back(&bMb.lumaCoeff[0][0], &bMb.lumaCoeff[0][0] + 256);
                SMBHistory& h = *bMb.histCur;
                if (c == mecode::P_Skip) {
                    h.mbFlags = 2;
                    h.codedBlockPattern = 0;
                    bMe.reconstruct_Skip();
                } else {
                    if (c >= mecode::P_16x16 && c <= mecode::P_8x16)
                        h.mbType = 25 + c;
                    else if (c == mecode::P_8x8)
                        h.mbType = 29;
                    bMb.MBTQ();
                    bMe.reconstruct();
                }
                codes.push_back(c);
                records.push_back(h);
                if (bMb.pos.mbX + 1 == uint32_t(wm)) {
                    bMap.switchLines();
                    bMe.finishMBRow();
                }
            }
        }
        ASSERT_EQ(pics.markRefPic(), 0);
    }
    // The reconstruction of the last coded picture (kept as a reference).
    CPicture* lastPicture() const { return coded; }
    CPicture* coded = nullptr;
};

bool interior(int mbX, int mbY, int wm, int hm) { return mbX >= 1 && mbY >= 1 && mbX < wm - 1 && mbY < hm - 1; }

} // namespace

// Content moved by a known amount is found again, at full and at sub-sample
// positions, by every macroblock away from the picture edge.
TEST(MotionSearch, RecoversKnownShifts)
{
    struct Case {
        int qx, qy;  // shift of the content in quarter samples
    };
    const Case cases[] = {{8, 0}, {-12, 4}, {2, 0}, {0, -6}, {5, 3}, {-1, -7}};
    SEncAdvancedParam p;
    p.nSearchRange = 64;
    p.nMETermThreshold = -1;
    for (int split : {0, 2})
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "shift " << c.qx << ',' << c.qy << " split " << split);
        Harness hs(96, 80, p);
        hs.split = split;
        hs.qp = 12;
        Source first = smooth(96, 80, 0, 0);
        hs.code(first, true);
        // The picture sampled c.qx / 4 samples further right shows the content as a
        // vector of (qx, qy) sees it.
        Source second = smooth(96, 80, c.qx / 4.0, c.qy / 4.0);
        // Skipped macroblocks take the skip predictor, 16x16 ones code their vector
        // against the predictor a decoder derives.
        hs.onDecision = [&](int code) {
            const bool second = split > 0 && hs.mb2.histCur != nullptr && hs.codes.size() >= size_t(split * hs.widthMbs());
            const SMBHistory& h = second ? *hs.mb2.histCur : *hs.mb.histCur;
            const CMBMapAndHistory& m = second ? hs.map2 : hs.map;
            if (code == mecode::P_Skip) {
                EXPECT_EQ(h.mvL0[0], m.deriveMVPred_Skip());
            } else if (code == mecode::P_16x16) {
                const pair16_t mvp = m.deriveMVPred16x16(0);
                EXPECT_EQ(h.mvdL0[0].x, int16_t(h.mvL0[0].x - mvp.x));
                EXPECT_EQ(h.mvdL0[0].y, int16_t(h.mvL0[0].y - mvp.y));
            }
        };
        hs.code(second, false);
        for (int addr = 0; addr < int(hs.codes.size()); ++addr) {
            const int x = addr % hs.widthMbs(), y = addr / hs.widthMbs();
            if (!interior(x, y, hs.widthMbs(), 5))
                continue;
            ASSERT_NE(hs.codes[addr], mecode::I_NxN) << addr;
            ASSERT_NE(hs.codes[addr], mecode::I_16x16) << addr;
            const SMBHistory& h = hs.records[addr];
            for (int k = 0; k < 16; ++k) {
                EXPECT_EQ(h.mvL0[k].x, c.qx) << addr << ' ' << k;
                EXPECT_EQ(h.mvL0[k].y, c.qy) << addr << ' ' << k;
                EXPECT_EQ(h.refIdxL0[k], 0);
            }
        }
    }
}

// Search range 32 (level 0): no vector strays more than 8 samples from its
// predictor, while vectors themselves grow far beyond 8 samples across a picture
// whose macroblock columns move 6.25 samples more each.
TEST(MotionSearch, VectorsStayWithinTheRangeOfTheirPredictor)
{
    SEncAdvancedParam p;
    p.nSearchRange = 32;
    p.nMETermThreshold = -1;
    Harness hs(128, 48, p);
    hs.qp = 12;
    Source first = smooth(128, 48, 0, 0);
    hs.code(first, true);
    Source second(128, 48);
    for (int col = 0; col < 8; ++col) {
        const Source moved = smooth(128, 48, 6.25 * col, 0);
        for (int y = 0; y < 48; ++y)
            for (int x = 16 * col; x < 16 * col + 16; ++x)
                second.y(x, y) = moved.Y[size_t(y) * 128 + x];
        for (int y = 0; y < 24; ++y)
            for (int x = 8 * col; x < 8 * col + 8; ++x) {
                second.u(x, y) = moved.U[size_t(y) * 64 + x];
                second.v(x, y) = moved.V[size_t(y) * 64 + x];
            }
    }
    hs.code(second, false);
    int farthest = 0;
    for (size_t i = 0; i < hs.codes.size(); ++i) {
        const int c = hs.codes[i];
        if (c == mecode::I_NxN || c == mecode::I_16x16)
            continue;
        for (int k = 0; k < 16; ++k) {
            EXPECT_LE(std::abs(hs.records[i].mvdL0[k].x), 32) << i;
            EXPECT_LE(std::abs(hs.records[i].mvdL0[k].y), 32) << i;
            farthest = std::max(farthest, std::abs(int(hs.records[i].mvL0[k].x)));
        }
    }
    EXPECT_GT(farthest, 3 * 32) << ::testing::PrintToString(hs.codes);
}

namespace {

// One P macroblock at (1, 0) after an IDR picture of `first`, with the analysis
// state of an ME call set up (source, lambda, cost table) but no search yet run.
struct SingleMB : ::testing::Test {
    SEncAdvancedParam p;
    std::unique_ptr<Harness> hs;
    Source first = smooth(64, 48, 0, 0);

    void start(int refs = 1)
    {
        hs = std::make_unique<Harness>(64, 48, p, refs);
        for (int i = 0; i < refs; ++i) {
            Source s = smooth(64, 48, 0.5 * i, 0);
            hs->code(s, i == 0);
        }
        Harness& h = *hs;
        h.center.slice_type = 0;
        h.center.IdrPicFlag = false;
        h.frameNum++;
        h.center.frame_num = h.frameNum;
        h.center.num_ref_idx_l0_active = uint16_t(refs);
        ASSERT_EQ(h.pics.newPic(true), 0);
        h.center.num_ref_idx_l0_active = uint16_t(h.pics.listCount(0));
        h.me.setSource(first.Y.data(), first.U.data(), first.V.data());
        h.me.ME_SetRefPic(0, 3);
        h.mb.intraPic = 0;
        h.mb.mbQP = -1;
        SBlockPosInfo zero{};
        h.map.reset(&zero);
    }
    // Places the analysis at macroblock (x, 0) as ME's set-up would.
    void at(int x)
    {
        Harness& h = *hs;
        h.mb.pos = {uint32_t(x), uint32_t(x), 0};
        h.map.determineLumaHistory(&h.mb);
        h.mb.setMBQP(26);
        h.center.lambda = lambdaOf(26);
    }
};

} // namespace

TEST_F(SingleMB, SecondVisitOfAVectorCosts65535)
{
    start();
    at(1);
    // Run the set-up through a decision on the macroblock, then revisit by hand.
    hs->me.ME();
    std::memset(hs->me.visitedMap, 0, sizeof hs->me.visitedMap);
    for (pair16_t v : {pair16_t{0, 0}, pair16_t{-16, 12}, pair16_t{12, -16}}) {
        hs->me.curMv = v;
        const unsigned once = hs->me.LumaBlockCost0_16x16(0);
        EXPECT_LT(once, 65535u);
        EXPECT_EQ(hs->me.LumaBlockCost0_16x16(0), 65535u);
    }
    // Outside the cache window nothing is remembered.
    hs->me.curMv = pair16_t{16, 0};
    const unsigned outside = hs->me.LumaBlockCost0_16x16(0);
    EXPECT_EQ(hs->me.LumaBlockCost0_16x16(0), outside);
}

// The predictor comes from the left neighbour alone in the first row.
TEST_F(SingleMB, ZeroVectorOnlyWithinRangeOfThePredictor)
{
    p.nSearchRange = 32;
    start();
    for (int16_t px : {int16_t{100}, int16_t{20}}) {
        SCOPED_TRACE(px);
        at(1);
        hs->me.ME();  // set-up of this macroblock
        SMBHistory* left = hs->mb.histCur - 1;
        for (int k = 0; k < 16; ++k) {
            left->refIdxL0[k] = 0;
            left->mvL0[k] = pair16_t{px, 0};
        }
        left->isIntra = 0;
        left->searchedKinds[0] = 0;
        std::memset(hs->me.visitedMap, 0, sizeof hs->me.visitedMap);
        hs->me.PME_16x16(0);
        const bool zeroVisited = (hs->me.visitedMap[0][16] >> 16) & 1u;
        EXPECT_EQ(zeroVisited, px <= 32);
        EXPECT_LE(std::abs(hs->mb.histCur->searchMv16x16[0].x - px), 32);
    }
}

// Neighbour candidates equal to (0,0) or to the rounded predictor are not
// evaluated again; a different one is.
TEST_F(SingleMB, DuplicateCandidatesAreEvaluatedOnce)
{
    start();
    auto evaluations = [&](bool leftSearched, pair16_t leftVector) {
        at(1);
        hs->me.ME();
        SMBHistory* left = hs->mb.histCur - 1;
        for (int k = 0; k < 16; ++k) {
            left->refIdxL0[k] = 0;
            left->mvL0[k] = pair16_t{9, -6};  // the predictor; rounds to (8, -8)
        }
        left->isIntra = 0;
        left->searchedKinds[0] = leftSearched ? 1 : 0;
        left->searchMv16x16[0] = leftVector;
        std::memset(hs->me.visitedMap, 0, sizeof hs->me.visitedMap);
        const unsigned before = hs->me.candidateEvaluations;
        hs->me.PME_16x16(0);
        return hs->me.candidateEvaluations - before;
    };
    const unsigned alone = evaluations(false, {});
    EXPECT_EQ(evaluations(true, pair16_t{1, 3}), alone);     // rounds to (0,0)
    EXPECT_EQ(evaluations(true, pair16_t{10, -5}), alone);   // rounds to the predictor
    EXPECT_GT(evaluations(true, pair16_t{-20, 4}), alone);   // a new candidate
    // A left neighbour that went no inter search (intra coded) offers nothing.
    EXPECT_EQ(evaluations(false, pair16_t{-20, 4}), alone);
}

// With one active reference no reference cost is added; with two, index 0 costs
// lambda and index 1 three lambda.
TEST_F(SingleMB, ReferenceIndexCosts)
{
    for (int refs : {1, 2}) {
        SCOPED_TRACE(refs);
        start(refs);
        at(2);
        hs->me.ME();
        const int lambda = lambdaOf(26);
        EXPECT_EQ(hs->me.mvCostTable[0], lambda);
        EXPECT_EQ(hs->me.mvCostTable[1], 3 * lambda);
        unsigned single[2] = {};
        for (int r = 0; r < refs; ++r) {
            std::memset(hs->me.visitedMap, 0, sizeof hs->me.visitedMap);
            single[r] = hs->me.PME_16x16(r);
        }
        std::memset(hs->me.visitedMap, 0, sizeof hs->me.visitedMap);
        const unsigned total = hs->me.MELumaInterBlock16x16();
        if (refs == 1) {
            EXPECT_EQ(total, single[0]);
        } else {
            EXPECT_EQ(total, std::min(single[0] + lambda, single[1] + 3 * lambda));
            EXPECT_EQ(hs->me.bestRef[1][0], single[0] + lambda <= single[1] + 3 * lambda ? 0 : 1);
        }
    }
}

// P_Skip needs the chroma SAD strictly below the threshold (537 at QP 26).
TEST(SkipDecision, ChromaSadEqualToTheThresholdIsNotSkipped)
{
    for (int extra : {0, -1}) {
        SCOPED_TRACE(extra);
        SEncAdvancedParam p;
        Harness hs(32, 32, p);
        hs.qp = 26;
        Source flat(32, 32);
        std::fill(flat.Y.begin(), flat.Y.end(), 100);
        std::fill(flat.U.begin(), flat.U.end(), 60);
        std::fill(flat.V.begin(), flat.V.end(), 70);
        hs.code(flat, true);
        // The same luma; chroma of the first macroblock off by 537 + extra in total.
        Source next = flat;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                next.u(x, y) = 68;  // 64 * 8 = 512
        for (int i = 0; i < 25 + extra; ++i)
            next.v(i % 8, i / 8) = 71;
        int firstCode = -1;
        hs.onDecision = [&](int c) {
            if (hs.mb.pos.mbAddr == 0)
                firstCode = c;
        };
        hs.code(next, false);
        EXPECT_EQ(hs.mb.qpConstY.nSkipThresholdChroma, 537);
        EXPECT_EQ(firstCode == mecode::P_Skip, extra < 0);
        // The other macroblocks are unchanged and skipped.
        EXPECT_EQ(hs.codes[3], mecode::P_Skip);
    }
}

namespace {

// An I_NxN macroblock decoded from what the analysis left: the intra prediction
// of each block from the final picture plus its dequantised residual must give
// the picture's samples (a block's neighbours are final when it is predicted).
void expectINxNDecodes(Harness& hs, const CPicture& pic, int addr)
{
    const SMBHistory& h = hs.records[size_t(addr)];
    const std::vector<int16_t>& lv = hs.levels[size_t(addr)];
    const int wm = hs.widthMbs();
    const int mx = 16 * (addr % wm), my = 16 * (addr / wm);
    ASSERT_EQ(h.mbType, mbtype::I_NxN);
    const bool left = mx > 0, upper = my > 0, upperLeft = left && upper, upperRight = upper && mx + 16 < pic.width;
    QPConst q;
    q.calcQPConst(hs.qp, true);
    const bool t8 = h.transform8x8 != 0;
    const int size = t8 ? 8 : 4;
    for (int b = 0; b < (t8 ? 4 : 16); ++b) {
        const int bx = t8 ? 2 * (b & 1) : (b & 3);
        const int by = t8 ? 2 * (b >> 1) : (b >> 2);
        const int k = 4 * by + bx;
        uint8_t* dst = pic.Y + (my + 4 * by) * pic.lumaStride + mx + 4 * bx;
        bool avail[4];
        avail[0] = bx > 0 || left;
        avail[1] = by > 0 || upper;
        avail[3] = bx > 0 && by > 0 ? true : bx == 0 && by == 0 ? upperLeft : bx == 0 ? left : upper;
        if (t8) {
            avail[2] = b == 0 ? upper : b == 1 ? upperRight : b == 2;
        } else {
            static const bool inside[16] = {false, false, false, false, true, false, true, false,
                                            true, true, true, false, true, false, true, false};
            avail[2] = by == 0 ? (bx < 3 ? upper : upperRight) : inside[k];
        }
        uint8_t pred[64];
        const LumaIntraFn fn =
            t8 ? ConstructLumaIntraFTab_8x8[h.intraPredModes[k]] : ConstructLumaIntraFTab_4x4[h.intraPredModes[k]];
        ASSERT_TRUE(fn(pred, dst, uint32_t(pic.lumaStride), avail)) << addr << ' ' << b;
        if (t8) {
            // An 8x8 block's four entries all say whether its tile holds levels.
            bool any = false;
            for (int u = 0; u < 8; ++u)
                for (int v = 0; v < 8; ++v)
                    any = any || lv[size_t(16 * (4 * by + u) + 4 * bx + v)] != 0;
            for (int e : {0, 1, 4, 5})
                ASSERT_EQ(h.totalCoeff[k + e], any ? 1 : 0) << addr << ' ' << b;
        }
        int16_t res[8][16] = {};
        if (h.totalCoeff[k] != 0) {
            if (t8) {
                invTransformBlock8x8(&res[0][0], &lv[size_t(16 * 4 * by + 4 * bx)], q);
            } else {
                for (int u = 0; u < 4; ++u)
                    for (int v = 0; v < 4; ++v)
                        res[u][v] = lv[size_t(16 * (4 * by + u) + 4 * bx + v)];
                invTransformBlock4x4(&res[0][0], q);
            }
        }
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                ASSERT_EQ(dst[y * pic.lumaStride + x], std::clamp(pred[size * y + x] + res[y][x], 0, 255))
                    << "macroblock " << addr << " block " << b << " at " << x << ',' << y;
    }
}

// Textured content with flat patches: every intra kind has somewhere to win.
Source textured(int w, int h, uint32_t seed)
{
    Source s = smooth(w, h, 0, 0);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-40, 40);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int region = ((x / 16) + 2 * (y / 16)) % 4;
            int v = s.y(x, y);
            if (region == 1)
                v = 90 + ((x / 3 + y / 5) % 2) * 80;  // blocky pattern
            else if (region == 2)
                v += d(rng);
            else if (region == 3)
                v = 60 + 3 * ((x + y) % 16);  // diagonal ramp
            s.y(x, y) = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    return s;
}

} // namespace

// Every I_NxN macroblock of an I and of a P picture decodes to what the analysis
// reconstructed, at the fast levels and at the full search, with and without the
// 8x8 transform; where Intra_8x8 beat Intra_4x4 after the latter had started, the
// restored Intra_8x8 state is what decodes.
TEST(IntraDecision, INxNMacroblocksDecodeToTheReconstruction)
{
    struct Case {
        const char* name;
        int level;
        bool t8x8;
    };
    const Case cases[] = {{"level 3", 3, false}, {"level 9", 9, false}, {"level 9, 8x8", 9, true},
                          {"level 7, 8x8", 7, true}};
    int eightByEight = 0, fourByFour = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SEncAdvancedParam p;
        const bool fast = c.level <= 7;
        p.nIntra16x16Check = p.nIntra16x16Fast = p.nIntra4x4Fast = fast ? 1 : 0;
        p.nIntraThreshold = fast ? 500 : 0;
        p.bTransform8x8 = c.t8x8;
        Harness hs(64, 64, p, 1, c.t8x8);
        hs.qp = 22;
        for (int pic = 0; pic < 2; ++pic) {
            Source s = textured(64, 64, 7u + unsigned(pic));
            hs.code(s, pic == 0);
            const CPicture& out = *hs.lastPicture();
            for (int addr = 0; addr < int(hs.codes.size()); ++addr)
                if (hs.codes[size_t(addr)] == mecode::I_NxN) {
                    (hs.records[size_t(addr)].transform8x8 ? eightByEight : fourByFour)++;
                    expectINxNDecodes(hs, out, addr);
                }
        }
    }
    EXPECT_GT(fourByFour, 0);
    EXPECT_GT(eightByEight, 0);
}

// Levels 0-7 let the edge test choose between Intra_16x16 and I_NxN without
// comparing them; levels 8 and 9 compare all of them.
TEST(IntraDecision, FastLevelsChooseByTheEdgeTestAlone)
{
    // Continuous edges (the edge test passes) but fine detail inside: I_NxN is far
    // cheaper, yet the fast levels take Intra_16x16 unseen.
    Source s(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            s.y(x, y) = 128;
    for (int y = 2; y < 16; ++y)
        for (int x = 2; x < 16; ++x)
            s.y(16 + x, 16 + y) = ((x / 2 + y / 2) & 1) ? 40 : 220;
    std::fill(s.U.begin(), s.U.end(), 128);
    std::fill(s.V.begin(), s.V.end(), 128);
    for (int level : {7, 9}) {
        SCOPED_TRACE(level);
        SEncAdvancedParam p;
        const bool fast = level <= 7;
        p.nIntra16x16Check = p.nIntra16x16Fast = p.nIntra4x4Fast = fast ? 1 : 0;
        Harness hs(32, 32, p);
        hs.qp = 30;
        bool edgeTest = false;
        hs.onDecision = [&](int) {
            if (hs.mb.pos.mbAddr == 3)
                edgeTest = hs.me.UseIntra16x16(hs.me.nbFlags);
        };
        hs.code(s, true);
        EXPECT_TRUE(edgeTest);
        EXPECT_EQ(hs.codes[3], fast ? mecode::I_16x16 : mecode::I_NxN);
    }
}

TEST(IntraDecision, Intra4x4EarlyStopReturnsTheBound)
{
    SEncAdvancedParam p;
    Harness hs(32, 32, p);
    Source s = textured(32, 32, 3);
    std::vector<unsigned> results;
    hs.onDecision = [&](int) {
        if (hs.mb.pos.mbAddr != 3)
            return;
        for (unsigned bound : {1u, 50u, 400u})
            results.push_back(hs.me.MELumaIntra4x4(bound));
        results.push_back(hs.me.MELumaIntra4x4(CMCEnc::kMaxCost));
    };
    hs.code(s, true);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], 1u);
    EXPECT_EQ(results[1], 50u);
    EXPECT_EQ(results[2], 400u);
    EXPECT_GT(results[3], 400u);  // the full cost, so none of the bounds could be reached
    EXPECT_LT(results[3], CMCEnc::kMaxCost);
}

// Constrained intra prediction, also when only the parameter set asks for it: inter
// neighbours are not usable, so the edge test fails and only DC predicts.
TEST(IntraDecision, ConstrainedIntraIgnoresInterNeighbours)
{
    for (bool searchFlag : {true, false}) {
        SCOPED_TRACE(searchFlag);
        SEncAdvancedParam p;
        p.bConstrainedIntra = searchFlag;
        p.bConstrainedIntraPred = !searchFlag;
        Harness hs(48, 48, p);
        Source first = smooth(48, 48, 0, 0);
        hs.code(first, true);
        // A new, unrelated centre macroblock among moved (inter) neighbours.
        Source second = smooth(48, 48, 0.5, 0.25);
        for (int y = 16; y < 32; ++y)
            for (int x = 16; x < 32; ++x)
                second.y(x, y) = uint8_t((x * 37 + y * 91) & 255);
        unsigned flags = 99;
        bool edge = true;
        hs.onDecision = [&](int c) {
            if (hs.mb.pos.mbAddr == 4) {
                flags = hs.me.nbFlags;
                edge = hs.me.UseIntra16x16(hs.me.nbFlags);
                if (c == mecode::I_16x16 || c == mecode::I_NxN) {
                    EXPECT_EQ(hs.mb.histCur->intraChromaPredMode, 0);
                }
            }
        };
        hs.code(second, false);
        for (int nb : {0, 1, 3})
            ASSERT_LT(hs.codes[size_t(nb)], mecode::I_NxN) << nb;  // inter neighbours
        EXPECT_EQ(flags, 0u);
        EXPECT_FALSE(edge);
    }
}

namespace {

// Content whose parts move differently: part(x, y) picks one of the shifts (in
// samples) for each sample of a macroblock.
Source multiMotion(int w, int h, const std::vector<std::pair<double, double>>& shifts,
                   const std::function<int(int x, int y)>& part)
{
    std::vector<Source> moved;
    for (const auto& s : shifts)
        moved.push_back(smooth(w, h, s.first, s.second));
    Source out(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.y(x, y) = moved[size_t(part(x % 16, y % 16))].Y[size_t(y) * w + x];
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            const size_t i = size_t(part(2 * x % 16, 2 * y % 16));
            out.u(x, y) = moved[i].U[size_t(y) * (w / 2) + x];
            out.v(x, y) = moved[i].V[size_t(y) * (w / 2) + x];
        }
    return out;
}

} // namespace

// Partitions with their own motion are found, each block's vector is the one of its
// partition, and the assembled prediction is what a decoder samples from the
// reference at those vectors, block by block, luma and chroma.
TEST(MotionSearch, PartitionsGetTheirOwnVectorsAndPredictions)
{
    struct Case {
        const char* name;
        int code;
        std::function<int(int, int)> part;
        // 8x8 blocks of this smooth content can match equally well elsewhere along
        // their gradient, so only their consistency is checked.
        bool exactVectors;
    };
    const std::vector<std::pair<double, double>> shifts = {{2, 0}, {-3, 1}, {1.5, -2}, {-1, -2.75}};
    const std::vector<Case> cases = {
        {"16x8", mecode::P_16x8, [](int, int y) { return y < 8 ? 0 : 1; }, true},
        {"8x16", mecode::P_8x16, [](int x, int) { return x < 8 ? 0 : 1; }, true},
        {"8x8", mecode::P_8x8, [](int x, int y) { return (x < 8 ? 0 : 1) + (y < 8 ? 0 : 2); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SEncAdvancedParam p;
        p.nMETermThreshold = -1;
        Harness hs(64, 64, p);
        hs.qp = 16;
        Source first = smooth(64, 64, 0, 0);
        hs.code(first, true);
        CPicture* ref = hs.lastPicture();
        SRefPicture view = ref->refView();
        view.state = 2;
        RefPicData_MT sampler;
        sampler.setPicData(0, 0, &view);
        int found = 0;
        hs.onDecision = [&](int code) {
            const int mbx = int(hs.mb.pos.mbX), mby = int(hs.mb.pos.mbY);
            if (!interior(mbx, mby, 4, 4))
                return;
            ASSERT_EQ(code, c.code);
            ++found;
            const SMBHistory& h = *hs.mb.histCur;
            for (int k = 0; k < 16; ++k) {
                const int bx = k & 3, by = k >> 2;
                const auto& s = shifts[size_t(c.part(4 * bx, 4 * by))];
                if (c.exactVectors) {
                    EXPECT_EQ(h.mvL0[k], (pair16_t{int16_t(std::lround(4 * s.first)), int16_t(std::lround(4 * s.second))}))
                        << k;
                }
                // The first block of the block's partition.
                const int first = c.code == mecode::P_16x8 ? (by < 2 ? 0 : 8)
                                  : c.code == mecode::P_8x16 ? (bx < 2 ? 0 : 2)
                                                             : 8 * (by / 2) + 2 * (bx / 2);
                EXPECT_EQ(h.mvL0[k], h.mvL0[first]) << k;
                EXPECT_EQ(h.mvdL0[k], h.mvdL0[first]) << k;
                EXPECT_EQ(h.refIdxL0[k], 0);
                // The difference a decoder adds to its own predictor gives the vector.
                const int shape = c.code == mecode::P_16x8 ? 1 : c.code == mecode::P_8x16 ? 2 : 3;
                const pair16_t mvp = hs.map.deriveMVPred(0, shape, unsigned(first & 3), unsigned(first >> 2));
                EXPECT_EQ(h.mvdL0[k].x, int16_t(h.mvL0[k].x - mvp.x)) << k;
                EXPECT_EQ(h.mvdL0[k].y, int16_t(h.mvL0[k].y - mvp.y)) << k;
                const pair16_t mv = h.mvL0[k];
                const int qx = 4 * (16 * mbx + 4 * bx) + mv.x, qy = 4 * (16 * mby + 4 * by) + mv.y;
                const uint8_t* pred =
                    (sampler.*RefPicData_MT::fTab[((qy & 3) << 2) | (qx & 3)])(qx >> 2, qy >> 2, 4, 4);
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x)
                        ASSERT_EQ(hs.me.lumaPred[4 * by + y][4 * bx + x], pred[16 * y + x]) << k;
                const uint8_t *cb = nullptr, *cr = nullptr;
                const int pitch = sampler.chromaBlock(8 * (8 * mbx + 2 * bx) + mv.x, 8 * (8 * mby + 2 * by) + mv.y, 2, 2, cb, cr);
                for (int y = 0; y < 2; ++y)
                    for (int x = 0; x < 2; ++x) {
                        ASSERT_EQ(hs.me.chromaPred[2 * by + y][2 * bx + x], cb[pitch * y + x]) << k;
                        ASSERT_EQ(hs.me.chromaPred[2 * by + y][8 + 2 * bx + x], cr[pitch * y + x]) << k;
                    }
            }
        };
        Source second = multiMotion(64, 64, shifts, c.part);
        hs.code(second, false);
        EXPECT_EQ(found, 4);
    }
}

// The quarter-sample step runs after any half-sample result with threshold -1, and
// only after a gain above the threshold otherwise.
TEST_F(SingleMB, QuarterStepFollowsTheTerminationThreshold)
{
    unsigned counts[2] = {};
    const int thresholds[2] = {-1, 1000};
    for (int i = 0; i < 2; ++i) {
        p.nMETermThreshold = thresholds[i];
        start();
        at(1);
        hs->me.ME();
        std::memset(hs->me.visitedMap, 0, sizeof hs->me.visitedMap);
        const unsigned before = hs->me.candidateEvaluations;
        hs->me.PME_16x16(0);
        counts[i] = hs->me.candidateEvaluations - before;
    }
    EXPECT_EQ(counts[0], counts[1] + 8);
}

namespace {

template <class T>
uint32_t fnv(const T& table)
{
    uint32_t h = 2166136261u;
    const auto* p = reinterpret_cast<const unsigned char*>(&table);
    for (size_t i = 0; i < sizeof(T); ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

} // namespace

TEST(AnalysisTables, ValuesAndChecksums)
{
    EXPECT_EQ(CMCEnc::QStep[0], 7);
    EXPECT_EQ(CMCEnc::QStep[26], 143);
    EXPECT_EQ(CMCEnc::QStep[51], 2577);
    for (int q = 1; q < 52; ++q)
        EXPECT_GE(CMCEnc::QStep[q], CMCEnc::QStep[q - 1]) << q;
    // Each pattern: the large diamond two samples away (city-block), the small one
    // one sample, the rings all around at a half and a quarter sample.
    const int reach[4] = {8, 4, 2, 1};
    const int first[4] = {0, 8, 12, 20};
    const int count[4] = {8, 4, 8, 8};
    for (int p = 0; p < 4; ++p)
        for (int i = first[p]; i < first[p] + count[p]; ++i) {
            const pair16_t v = CMCEnc::HPIndex_[i];
            EXPECT_EQ(p < 2 ? std::abs(v.x) + std::abs(v.y) : std::max(std::abs(v.x), std::abs(v.y)), reach[p]) << i;
        }
    // Every candidate list ends with DC and starts with the flattest direction's mode.
    const int directionMode[4] = {0, 1, 3, 4};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            if (i == j)
                continue;
            const int8_t* m = CMCEnc::candidates_[i][j];
            EXPECT_EQ(m[0], directionMode[i]) << i << j;
            int n = 0;
            while (m[n] >= 0)
                ++n;
            EXPECT_EQ(m[n - 1], 2) << i << j;
        }
    EXPECT_EQ(fnv(CMCEnc::QStep), 1357488289u);
    EXPECT_EQ(fnv(CMCEnc::HPIndex_), 3991827117u);
    EXPECT_EQ(fnv(CMCEnc::candidates_), 1695341171u);
}

// A P picture whose reference choice lies beyond its list searches nothing: its
// macroblocks are coded intra (or skipped from index 0), never as a partitioning
// without a search result.
TEST(MotionSearch, EmptyReferenceRangeLeavesIntraOrSkip)
{
    SEncAdvancedParam p;
    p.nTemporalLayers = 2;
    Harness hs(48, 32, p);
    Source first = smooth(48, 32, 0, 0);
    hs.code(first, true);
    hs.center.referenceChoice = 3;  // the list holds one picture
    Source second = smooth(48, 32, 1.5, 0.75);
    hs.code(second, false);
    EXPECT_EQ(hs.me.refFirst, hs.me.refLast);
    for (size_t i = 0; i < hs.codes.size(); ++i) {
        const int c = hs.codes[i];
        EXPECT_TRUE(c == mecode::P_Skip || c == mecode::I_NxN || c == mecode::I_16x16) << i << ' ' << c;
    }
}

// A cost beyond 16 bits saturates at 65535 instead of wrapping to a small value.
TEST(MotionSearch, CostsSaturateAt65535)
{
    SEncAdvancedParam p;
    Harness hs(32, 32, p);
    hs.qp = 0;  // a reference of exact zeros
    Source black(32, 32);
    std::fill(black.U.begin(), black.U.end(), 128);
    std::fill(black.V.begin(), black.V.end(), 128);
    hs.code(black, true);
    Source white = black;
    std::fill(white.Y.begin(), white.Y.end(), 255);
    std::vector<unsigned> costs;
    hs.onDecision = [&](int) {
        if (hs.mb.pos.mbAddr != 0)
            return;
        std::memset(hs.me.visitedMap, 0, sizeof hs.me.visitedMap);
        for (pair16_t v : {pair16_t{64, 0}, pair16_t{-16, 12}}) {
            hs.me.curMv = v;
            costs.push_back(hs.me.LumaBlockCost0_16x16(0));
        }
    };
    hs.qp = 51;
    hs.code(white, false);
    ASSERT_EQ(costs.size(), 2u);
    EXPECT_EQ(costs[0], 65535u);  // SAD 65280 plus the vector's cost
    EXPECT_EQ(costs[1], 65535u);  // inside the cache window too
}
