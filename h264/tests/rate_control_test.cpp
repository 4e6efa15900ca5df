// The rate controller on its own: its lambda table, the values derived from the
// parameters, the per-picture target and size classes, the buffer and its skips,
// the QP floors and windows, and the per-macroblock steering.

#include <gtest/gtest.h>

#include "CParamCenterEnc.h"
#include "CRateCtrl.h"
#include "MacroBlock.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;

namespace {

// 176x144 (99 macroblocks) at 500 kbit/s and 25 fps: frame budget 20000.
SEncAdvancedParam qcif500k()
{
    SEncAdvancedParam p;
    p.nWidth = 176;
    p.nHeight = 144;
    p.nBitrate = 500000;
    p.dFrameRate = 25.0;
    p.nBufferBits = 20000;
    p.nQP = 26;
    p.nMinQP = 1;
    p.nMaxQP = 51;
    return p;
}

constexpr int kMbs = 99;

// Codes a whole picture of kMbs macroblocks at qp in the controller's books.
void spendPicture(CRateCtrl& rc, int qp)
{
    for (int i = 0; i < kMbs; ++i)
        rc.updateMB(qp, 0);
}

} // namespace

TEST(RateControlTables, LambdaTable)
{
    EXPECT_EQ(checksum(CRateCtrl::m_nRDOHRLambda), 0x5dee2c45u);
    const struct { int qp, lambda; } cases[] = {{0, 0}, {6, 0}, {7, 1}, {16, 1}, {17, 2}, {21, 3},
                                                {34, 12}, {35, 13}, {50, 74}, {51, 83}};
    for (const auto& c : cases)
        EXPECT_EQ(CRateCtrl::m_nRDOHRLambda[c.qp], c.lambda) << c.qp;
}

TEST(RateControl, ValuesDerivedFromTheParameters)
{
    CRateCtrl rc;
    rc.Init(qcif500k());
    EXPECT_EQ(rc.frameBudget(), 20000);
    EXPECT_DOUBLE_EQ(rc.qpScale(), 51.0 / 40000.0);
    EXPECT_EQ(rc.bufferLimit(), 20000);
    EXPECT_EQ(rc.bufferFullness(), 0);
    EXPECT_EQ(rc.gopBudget(), 0);
    EXPECT_EQ(rc.averageQP(), 26);
    // 2.5 Mbit/s at 30 fps: 83333.3 rounds down, 20 Mbit/s at 7 fps up.
    SEncAdvancedParam p = qcif500k();
    p.nBitrate = 2500000;
    p.dFrameRate = 30.0;
    rc.Init(p);
    EXPECT_EQ(rc.frameBudget(), 83333);
    p.nBitrate = 20000000;
    p.dFrameRate = 7.0;
    rc.Init(p);
    EXPECT_EQ(rc.frameBudget(), 2857143);
}

TEST(RateControl, NegativeRateAndBufferAreCompleted)
{
    // A negative rate kept by an unsigned comparison, or a negative buffer limit that
    // skips every picture, never reach the controller.
    const struct { int bitrate, bufferBits, wantBitrate, wantBuffer; } cases[] = {
        {-1, 20000, 50000, 20000},  {-500000, -1, 50000, 2000},   {500000, -30000, 500000, 20000},
        {500000, 0, 500000, 20000}, {40000, 7, 50000, 7},         {1000000, 30000, 1000000, 30000},
    };
    for (const auto& c : cases) {
        CParamCenterEnc centre;
        centre.parameters = qcif500k();
        centre.parameters.nBitrate = c.bitrate;
        centre.parameters.nBufferBits = c.bufferBits;
        centre.checkEncParam();
        EXPECT_EQ(centre.parameters.nBitrate, c.wantBitrate) << c.bitrate;
        EXPECT_EQ(centre.parameters.nBufferBits, c.wantBuffer) << c.bufferBits;
        CRateCtrl rc;
        rc.Init(centre.parameters);
        EXPECT_EQ(rc.frameBudget(), c.wantBitrate / 25);
        EXPECT_EQ(rc.bufferLimit(), c.wantBuffer);
    }
}

TEST(RateControl, EstimateStartsAtTheBaseQPAndFollowsTheBitsAhead)
{
    CRateCtrl rc;
    rc.Init(qcif500k());
    rc.startGOP(0);
    // IDR target: the whole GOP budget of one picture.
    EXPECT_EQ(rc.getFrameQP(CRateCtrl::kKindIDR), 26);
    EXPECT_EQ(rc.pictureTarget(), 20000);
    // Bias 2 x 20000 x 26 / 51 = 20392: (20392 x 51 / 40000) + 0.5 = 26.5.
    EXPECT_EQ(rc.getEstimatedMBQP(), 26);
    EXPECT_EQ(rc.mbQPMin(), 24);
    EXPECT_EQ(rc.mbQPMax(), 28);
    // 1000 bits ahead of a linear share: +1.275 -> 27; far ahead: the window's top.
    rc.updateMB(26, 1000 + 20000 / kMbs);
    EXPECT_EQ(rc.getEstimatedMBQP(), 27);
    rc.updateMB(27, 100000);
    EXPECT_EQ(rc.getEstimatedMBQP(), 29);  // window after QP 27: 25..29
    // The slice QP is the rounded average so far: (26 + 27 + 28) / 3 = 27.
    rc.updateMB(28, 0);
    EXPECT_EQ(rc.getSliceQP(), 27);
    EXPECT_EQ(rc.mbQPMin(), 25);
    EXPECT_EQ(rc.mbQPMax(), 29);
    // 25 and 28 average 26.5 and round up.
    rc.getFrameQP(CRateCtrl::kKindIDR);
    rc.updateMB(25, 0);
    rc.updateMB(28, 0);
    EXPECT_EQ(rc.getSliceQP(), 27);
}

TEST(RateControl, SizeClassesMoveTheAverageQP)
{
    // Picture size in per cent of the target, and the class added to the average.
    const struct { int percent, sizeClass; } cases[] = {
        {100, 0}, {70, -2}, {130, 2}, {80, -1}, {120, 1}, {75, -1}, {87, -1}, {88, 0}, {113, 1}, {112, 0}, {126, 2}};
    for (const auto& c : cases) {
        CRateCtrl rc;
        rc.Init(qcif500k());
        rc.startGOP(0);
        ASSERT_EQ(rc.getFrameQP(CRateCtrl::kKindIDR), 26);
        ASSERT_EQ(rc.pictureTarget(), 20000);
        spendPicture(rc, 30);
        EXPECT_EQ(rc.updateFrame(20000 * c.percent / 100), 0);
        EXPECT_EQ(rc.averageQP(), 30 + c.sizeClass) << c.percent;
        EXPECT_EQ(rc.lastIdrQP(), 30 + c.sizeClass) << c.percent;
    }
}

TEST(RateControl, TargetsShareTheGOPBudget)
{
    CRateCtrl rc;
    rc.Init(qcif500k());
    rc.startGOP(9);
    EXPECT_EQ(rc.gopBudget(), 200000);
    // IDR: 200000 / (9 x 60/160 + 1) = 45714.
    rc.getFrameQP(CRateCtrl::kKindIDR);
    EXPECT_EQ(rc.pictureTarget(), 45714);
    spendPicture(rc, 26);
    EXPECT_EQ(rc.updateFrame(56000), 0);
    EXPECT_EQ(rc.gopBudget(), 144000);
    EXPECT_EQ(rc.pFramesLeft(), 9);
    // P pictures split what is left.
    rc.getFrameQP(CRateCtrl::kKindP);
    EXPECT_EQ(rc.pictureTarget(), 16000);
    spendPicture(rc, 26);
    EXPECT_EQ(rc.updateFrame(150000), 0);
    EXPECT_EQ(rc.gopBudget(), 0);  // never below 0
    EXPECT_EQ(rc.pFramesLeft(), 8);
    // A new rate: a frame budget per P picture left.
    SEncAdvancedParam p = qcif500k();
    p.nBitrate = 250000;
    rc.changeBitrate(p);
    EXPECT_EQ(rc.frameBudget(), 10000);
    EXPECT_EQ(rc.gopBudget(), 80000);
    // The GOP grows by 5 and shrinks by 20: P pictures and budget move, the budget not
    // below 0.
    rc.moveGOP(5);
    EXPECT_EQ(rc.pFramesLeft(), 13);
    EXPECT_EQ(rc.gopBudget(), 130000);
    rc.moveGOP(-20);
    EXPECT_EQ(rc.pFramesLeft(), -7);
    EXPECT_EQ(rc.gopBudget(), 0);
}

TEST(RateControl, MorePPicturesThanAnnouncedAreReported)
{
    CRateCtrl rc;
    rc.Init(qcif500k());
    rc.startGOP(1);
    const struct { int kind, status; } pictures[] = {
        {CRateCtrl::kKindIDR, 0}, {CRateCtrl::kKindP, 0}, {CRateCtrl::kKindP, CRateCtrl::kTooManyP}};
    for (const auto& pic : pictures) {
        rc.getFrameQP(pic.kind);
        spendPicture(rc, 26);
        EXPECT_EQ(rc.updateFrame(20000), pic.status);
    }
}

TEST(RateControl, FullnessGrowsAndPicturesAreSkippedWhileItExceedsTheBuffer)
{
    SEncAdvancedParam p = qcif500k();
    p.nBufferBits = 50000;
    CRateCtrl rc;
    rc.Init(p);
    rc.startGOP(100);
    // Pictures of 45000 bits: fullness +25000 each; from 75000 on pictures are
    // skipped, each draining 20000, until it is back at 50000 or below.
    const struct { bool skipped; int64_t fullnessAfter; } steps[] = {
        {false, 25000}, {false, 50000}, {false, 75000}, {true, 55000}, {true, 35000},
        {false, 60000}, {true, 40000},  {false, 65000}, {true, 45000}, {false, 70000},
    };
    bool first = true;
    for (const auto& s : steps) {
        const bool skipped = rc.skipFrame();
        EXPECT_EQ(skipped, s.skipped);
        if (!skipped) {
            rc.getFrameQP(first ? CRateCtrl::kKindIDR : CRateCtrl::kKindP);
            first = false;
            spendPicture(rc, 26);
            EXPECT_EQ(rc.updateFrame(45000), 0);
        }
        EXPECT_EQ(rc.bufferFullness(), s.fullnessAfter);
    }
    // Small pictures drain to 0, never below.
    for (int i = 0; i < 8; ++i) {
        if (rc.skipFrame())
            continue;
        rc.getFrameQP(CRateCtrl::kKindP);
        spendPicture(rc, 26);
        rc.updateFrame(1000);
    }
    EXPECT_EQ(rc.bufferFullness(), 0);
}

TEST(RateControl, IDRQPNeverBelowTheBaseQP)
{
    SEncAdvancedParam p = qcif500k();
    p.nQP = 30;
    CRateCtrl rc;
    rc.Init(p);
    rc.startGOP(1);
    EXPECT_EQ(rc.getFrameQP(CRateCtrl::kKindIDR), 30);
    spendPicture(rc, 20);
    rc.updateFrame(1000);  // far below the target: class -2
    EXPECT_EQ(rc.lastIdrQP(), 18);
    EXPECT_EQ(rc.averageQP(), 18);
    // A P picture may go lower: its last QP 30 is held within 4 of the average.
    EXPECT_EQ(rc.getFrameQP(CRateCtrl::kKindP), 22);
    spendPicture(rc, 18);
    rc.updateFrame(1000);
    rc.startGOP(1);
    // The next IDR picture: 18 within [12, 20], then raised to 30.
    EXPECT_EQ(rc.getFrameQP(CRateCtrl::kKindIDR), 30);
    EXPECT_EQ(rc.mbQPMin(), 28);
    EXPECT_EQ(rc.mbQPMax(), 32);
}

TEST(RateControl, MacroblockQPFromComplexityAndSpending)
{
    // One macroblock done with residual 3584 and b bits; the next one's residual r.
    // Expected: (354816 x 97 + (3584 + r) x 2) / 9801, about 3512; simple below 3/4
    // of it, complex above 5/4. Projected: 99 x b against the target 20000.
    const struct { int bits, r, current, intraNxN, qp; } cases[] = {
        {300, 1000, 26, 0, 28},    // simple, projected beyond 6/5 of the target
        {220, 1000, 26, 0, 27},    // simple, beyond the target
        {100, 1000, 26, 0, 26},    // simple, below the target
        {100, 10000, 26, 0, 24},   // complex, below 4/5
        {180, 10000, 26, 0, 25},   // complex, below the target
        {300, 10000, 26, 0, 26},   // complex, beyond the target
        {300, 3584, 26, 0, 26},    // as expected
        {300, 1000, 28, 0, 28},    // held by the window 24..28
        {100, 10000, 23, 0, 24},   // raised to the window
        {100, 10000, 26, 1, 26},   // I_NxN keeps its QP
        {300, 1000, 27, 1, 27},
        {100, 10000, 31, 1, 31},   // I_NxN outside the window (moved by another band) too
    };
    for (const auto& c : cases) {
        CRateCtrl rc;
        rc.Init(qcif500k());
        rc.startGOP(0);
        rc.getFrameQP(CRateCtrl::kKindIDR);
        rc.addSAD(3584);
        rc.updateMB(26, c.bits);
        EXPECT_EQ(rc.getMBQP(c.current, c.intraNxN != 0, c.r), c.qp) << c.bits << " " << c.r << " " << c.current;
        // The residual is added in every case, I_NxN included.
        EXPECT_EQ(rc.residualSoFar(), 3584 + c.r);
    }
    // Before any macroblock is done the QP stays (within the window).
    CRateCtrl rc;
    rc.Init(qcif500k());
    rc.startGOP(0);
    rc.getFrameQP(CRateCtrl::kKindIDR);
    EXPECT_EQ(rc.getMBQP(26, false, 60000), 26);
    EXPECT_EQ(rc.residualSoFar(), 60000);
}

TEST(RateControl, ResidualMagnitudeSaturates)
{
    MacroBlock mb;
    const struct { int16_t value; int magnitude; } cases[] = {{0, 0}, {3, 768}, {-3, 768}, {255, 65280}, {-256, 65535},
                                                              {-32768, 65535}, {32767, 65535}};
    for (const auto& c : cases) {
        for (auto& row : mb.lumaCoeff)
            for (auto& v : row)
                v = c.value;
        EXPECT_EQ(CRateCtrl::residualMagnitude(mb), c.magnitude) << c.value;
    }
    for (auto& row : mb.lumaCoeff)
        for (auto& v : row)
            v = 0;
    mb.lumaCoeff[3][7] = -17;
    mb.lumaCoeff[15][15] = 40;
    EXPECT_EQ(CRateCtrl::residualMagnitude(mb), 57);
}

TEST(RateControl, QPWindowsStayWithinTheTables)
{
    // QP limits beyond 0..51 would index the lambda and quantiser tables outside.
    const struct { int minQP, maxQP, qp; } cases[] = {{60, 51, 51}, {1, -5, 24}, {70, 80, 51}};
    for (const auto& c : cases) {
        SEncAdvancedParam p = qcif500k();
        p.nMinQP = c.minQP;
        p.nMaxQP = c.maxQP;
        CRateCtrl rc;
        rc.Init(p);
        rc.startGOP(0);
        rc.getFrameQP(CRateCtrl::kKindIDR);
        EXPECT_EQ(rc.getEstimatedMBQP(), c.qp) << c.minQP << " " << c.maxQP;
        EXPECT_EQ(rc.getMBQP(c.qp, false, 0), c.qp);
    }
}
