// The CABAC parser on hand-made bitstreams from an encoder written after clause
// 9.3.4: the engine, chosen contexts of the Part's cases, and the bounds.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "CAnalyzerCABAC.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "CabacTestEncoder.h"
#include "H264BitWriter.h"
#include "H264Exception.h"
#include "MacroBlock.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

// One macroblock at the picture's corner of a P slice at QP 28; the encoder side keeps
// its own copy of the contexts, initialised the same way.
class CabacSyntax : public ::testing::Test {
protected:
    void SetUp() override
    {
        center.PicWidthInMbs = 1;
        center.FrameHeightInMbs = 1;
        center.slice_type = 0;
        center.cabac_init_idc = 1;
        center.SliceQPY = 28;
        center.num_ref_idx_l0_active = 4;
        placeAtCorner(center, map, mb);
        enc.initCabacVariables(center);
    }
    // Encodes with `body` (plus a terminating end_of_slice bin) and starts the decoder on it.
    void encode(const std::function<void(CabacTestEncoder&, CabacBase&)>& body)
    {
        H264BitWriter w;
        CabacTestEncoder e(w);
        body(e, enc);
        e.encodeTerminate(1);
        w.alignZero();
        startOnSlice(reader, data, w.bytes());
        cabac.initNewSlice();
    }

    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    CNALReader reader;
    CAnalyzerCABAC cabac{&center, &reader, &map, &mb};
    CabacBase enc;
    Bytes data;
};

} // namespace

TEST_F(CabacSyntax, EngineRoundTrip)
{
    std::mt19937 rng(7);
    struct Bin {
        int kind;  // 0 decision, 1 bypass, 2 terminate 0
        int slot;
        int value;
    };
    std::vector<Bin> bins;
    for (int i = 0; i < 5000; ++i) {
        const int kind = rng() % 10 < 7 ? 0 : (rng() % 10 < 9 ? 1 : 2);
        const int slot = static_cast<int>(rng() % CabacBase::kSlots);
        // Skewed bins so that the states move both ways.
        const int value = kind == 2 ? 0 : ((rng() % 100) < (slot % 2 ? 85 : 20) ? 1 : 0);
        bins.push_back({kind, slot, value});
    }
    encode([&](CabacTestEncoder& e, CabacBase& c) {
        for (const Bin& b : bins) {
            if (b.kind == 0)
                e.encodeDecision(c.ctx[b.slot], b.value);
            else if (b.kind == 1)
                e.encodeBypass(b.value);
            else
                e.encodeTerminate(0);
        }
    });
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const Bin& b = bins[i];
        int got = 0;
        if (b.kind == 0)
            got = cabac.decodeDecision(cabac.ctx[b.slot]);
        else if (b.kind == 1)
            got = cabac.decodeBin_ByPass();
        else
            got = cabac.decodeBin_276();
        ASSERT_EQ(got, b.value) << "bin " << i;
    }
    EXPECT_EQ(cabac.decodeBin_276(), 1);
    EXPECT_LE(reader.bitPosition(), reader.nalLength() * 8);
}

TEST_F(CabacSyntax, ReferenceIndexOfSixteenOnesIsMinusOne)
{
    encode([](CabacTestEncoder& e, CabacBase& c) {
        e.encodeDecision(c.ctx[CabacBase::kSlotRefIdx], 1);  // bin 0, no neighbours: inc 0
        e.encodeDecision(c.ctx[CabacBase::kSlotRefIdx + 4], 1);
        for (int i = 2; i < 16; ++i)
            e.encodeDecision(c.ctx[CabacBase::kSlotRefIdx + 5], 1);
        e.encodeBypass(1);  // the next element's bin
    });
    EXPECT_EQ(cabac.decodeRefIdxLx(0, 0, 0), -1);
    EXPECT_EQ(cabac.decodeBin_ByPass(), 1) << "no further bin was consumed";
}

TEST_F(CabacSyntax, MotionVectorDifferences)
{
    // Magnitude 9: nine one-bins, suffix 0 and 000, then the sign; then -3 and 0.
    encode([](CabacTestEncoder& e, CabacBase& c) {
        SContextVariable* x = &c.ctx[CabacBase::kSlotMvdX];
        SContextVariable* y = &c.ctx[CabacBase::kSlotMvdY];
        const int inc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
        for (int i = 0; i < 9; ++i)
            e.encodeDecision(x[inc[i]], 1);
        e.encodeBypass(0);
        e.encodeBypass(0);
        e.encodeBypass(0);
        e.encodeBypass(0);
        e.encodeBypass(0);  // sign +
        for (int i = 0; i < 3; ++i)
            e.encodeDecision(y[inc[i]], 1);
        e.encodeDecision(y[inc[3]], 0);
        e.encodeBypass(1);  // sign -
    });
    EXPECT_EQ(cabac.decodeMVd(0, 0, 0), (pair16_t{9, -3}));

    // A suffix with 17 leading ones is refused.
    SetUp();
    encode([](CabacTestEncoder& e, CabacBase& c) {
        for (int i = 0; i < 9; ++i)
            e.encodeDecision(c.ctx[CabacBase::kSlotMvdX + (i == 0 ? 0 : (i < 4 ? i + 2 : 6))], 1);
        for (int i = 0; i < 17; ++i)
            e.encodeBypass(1);
    });
    EXPECT_EQ(codeOf([&] { cabac.decodeMVd(0, 0, 0); }), err::Syntax);
}

TEST_F(CabacSyntax, DataEndingBeforeEndOfSliceIsASyntaxError)
{
    encode([](CabacTestEncoder& e, CabacBase& c) {
        for (int i = 0; i < 40; ++i)
            e.encodeDecision(c.ctx[CabacBase::kSlotCBP], i % 3 == 0);
    });
    // Cut the unit short: the engine soon needs bits that are not there.
    data.resize(data.size() / 2);
    reader.startNALU(data.data(), data.size());
    cabac.initNewSlice();
    int code = 0;
    for (int i = 0; i < 10000 && code == 0; ++i)
        code = codeOf([&] { cabac.decodeDecision(cabac.ctx[CabacBase::kSlotCBP]); });
    EXPECT_EQ(code, err::Syntax);
}

TEST_F(CabacSyntax, PcmRestartsTheEngine)
{
    center.slice_type = 2;
    enc.initCabacVariables(center);
    H264BitWriter w;
    CabacTestEncoder e(w);
    e.encodeDecision(enc.ctx[CabacBase::kSlotMbType], 1);  // not I_NxN (no neighbours: inc 0)
    e.encodeTerminate(1);                                   // I_PCM
    w.alignZero();
    for (int i = 0; i < 384; ++i)
        w.u(8, static_cast<uint64_t>(200 - i % 100));
    e.restart();
    e.encodeDecision(enc.ctx[CabacBase::kSlotMbType], 0);  // the next bins from a new engine
    e.encodeTerminate(1);
    w.alignZero();
    data = nalUnit(0, 5, w.bytes());
    reader.startNALU(data.data(), data.size());
    cabac.initNewSlice();
    cabac.readMB();
    EXPECT_EQ(mb.histCur->mbType, mbtype::I_PCM);
    const auto* samples = reinterpret_cast<const uint8_t*>(&mb.lumaCoeff[0][0]);
    EXPECT_EQ(samples[0], 200);
    EXPECT_EQ(samples[383], 200 - 383 % 100);
    EXPECT_EQ(mb.histCur->totalCoeff[5], 16);
    EXPECT_EQ(cabac.decodeDecision(cabac.ctx[CabacBase::kSlotMbType]), 0);
    EXPECT_EQ(cabac.decodeBin_276(), 1);
}

TEST_F(CabacSyntax, QpDeltaWraps)
{
    struct Case {
        int qpPred;
        int bins;  // unary length: 1 -> +1, 2 -> -1
        int qp;
    };
    const Case cases[] = {{0, 2, 51}, {51, 1, 0}, {30, 0, 30}, {10, 3, 12}};
    for (const Case& c : cases) {
        SetUp();
        mb.histCur->mbFlags = 0;
        mb.histCur->codedBlockPattern = 0;
        encode([&](CabacTestEncoder& e, CabacBase& ctxs) {
            SContextVariable* q = &ctxs.ctx[CabacBase::kSlotMbQpDelta];
            for (int i = 0; i < c.bins; ++i)
                e.encodeDecision(q[i == 0 ? 0 : (i == 1 ? 2 : 3)], 1);
            e.encodeDecision(q[c.bins == 0 ? 0 : (c.bins == 1 ? 2 : 3)], 0);
        });
        cabac.setRunningQP(c.qpPred);
        cabac.readResidual();
        EXPECT_EQ(cabac.runningQP(), c.qp) << c.qpPred << " " << c.bins;
    }
}
