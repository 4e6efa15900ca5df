// The codec boundary: parameter records, the error guard, release and slot order.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "IFCodec.h"

using namespace com::morvane::h264;

TEST(EncoderParams, DefaultsAreThoseBeforeAnyInit)
{
    // A const object without an initializer compiles only if the record supplies its own defaults,
    // so the values below come from construction alone.
    const SEncAdvancedParam p;
    EXPECT_EQ(p.nWidth, 176);
    EXPECT_EQ(p.nHeight, 144);
    EXPECT_EQ(p.nParamSetPeriod, 1);
    EXPECT_EQ(p.nPFrameNum, 500);
    EXPECT_EQ(p.bExtOptions, 1);
    EXPECT_EQ(p.nThreadNum, 1);
    EXPECT_EQ(p.nQPRegionNum, 0);
    EXPECT_DOUBLE_EQ(p.dFrameRate, 25.0);
    EXPECT_EQ(p.nBufferBits, 20000);
    EXPECT_EQ(p.nQP, 26);
    EXPECT_EQ(p.nBitrate, 500000);
    EXPECT_EQ(p.nSearchRange, 64);
    EXPECT_EQ(p.nRefFrameNum, 1);
    for (bool m : p.abMBModes)
        EXPECT_TRUE(m);
    EXPECT_EQ(p.nIntra16x16Check, 0);
    EXPECT_EQ(p.nIntra4x4Fast, 0);
    EXPECT_EQ(p.nIntra16x16Fast, 0);
    EXPECT_EQ(p.bRateControl, 0);
    EXPECT_EQ(p.nMinQP, 1);
    EXPECT_EQ(p.nMaxQP, 51);
    EXPECT_FALSE(p.bCABAC);
    EXPECT_FALSE(p.bTransform8x8);
    EXPECT_FALSE(p.bDeblocking);
    EXPECT_FALSE(p.bConstrainedIntra);
    EXPECT_EQ(p.nMaxNALSize, 1250);
    EXPECT_EQ(p.ePacketType, 1);
    EXPECT_EQ(p.nRTPMode, 0);
    EXPECT_EQ(p.nRTPPacketSize, 1400);
    EXPECT_EQ(p.pfnOutput, nullptr);
    EXPECT_EQ(p.pfnFrameInfo, nullptr);
    EXPECT_EQ(p.pUserData, nullptr);
    EXPECT_EQ(p.nTemporalLayers, 1);
    EXPECT_EQ(p.nIntraThreshold, 0);
    EXPECT_EQ(p.nMETermThreshold, -1);
    EXPECT_EQ(p.nIQPOffset, 0);
    EXPECT_FALSE(p.bPerfFlag);
    EXPECT_FALSE(p.bConstrainedIntraPred);
    // The five fields share one expectation, so a failure here does not tell which region or field
    // differs.
    for (const SQPRegion& r : p.aQPRegions)
        EXPECT_TRUE(r.firstCol == 0 && r.firstRow == 0 && r.endCol == 0 && r.endRow == 0 && r.qpDecrement == 0);
}

TEST(EncoderParams, PerfParamsCheck)
{
    // Each case makes one change to a record that passes, so a rejection can only come from the
    // field the case touches. The limits are tested on both sides, such as QP 51 accepted and 52
    // refused. Where a name says "compares unsigned", -1 turns into 4294967295 and fails the upper
    // limit, with no separate test for negatives.
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing; a capturing one
        // would not convert.
        void (*change)(SEncPerfParams&);
        bool accepted;
    };
    const Case cases[] = {
        {"valid base", [](SEncPerfParams&) {}, true},
        {"QP 51", [](SEncPerfParams& p) { p.nQP = 51; }, true},
        {"QP 52", [](SEncPerfParams& p) { p.nQP = 52; }, false},
        {"QP -1 compares unsigned", [](SEncPerfParams& p) { p.nQP = -1; }, false},
        {"reduction 6", [](SEncPerfParams& p) { p.nIQPOffset = 6; }, true},
        {"reduction -6", [](SEncPerfParams& p) { p.nIQPOffset = -6; }, true},
        {"reduction 7", [](SEncPerfParams& p) { p.nIQPOffset = 7; }, false},
        {"reduction -7", [](SEncPerfParams& p) { p.nIQPOffset = -7; }, false},
        {"4 references", [](SEncPerfParams& p) { p.nRefFrameNum = 4; }, true},
        {"5 references", [](SEncPerfParams& p) { p.nRefFrameNum = 5; }, false},
        {"4 layers", [](SEncPerfParams& p) { p.nTemporalLayers = 4; }, true},
        {"5 layers", [](SEncPerfParams& p) { p.nTemporalLayers = 5; }, false},
        {"-1 layers compares unsigned", [](SEncPerfParams& p) { p.nTemporalLayers = -1; }, false},
        {"threshold -1", [](SEncPerfParams& p) { p.nMETermThreshold = -1; }, true},
        {"threshold -2", [](SEncPerfParams& p) { p.nMETermThreshold = -2; }, false},
    };
    for (const Case& c : cases) {
        // A fresh record for each case keeps one change from leaking into the next. nIQPOffset is
        // not set here and keeps its default, which the "valid base" case shows to be accepted.
        SEncPerfParams p;
        p.nQP = 26;
        p.nRefFrameNum = 1;
        p.nTemporalLayers = 1;
        p.nMETermThreshold = 0;
        c.change(p);
        EXPECT_EQ(p.check(), c.accepted) << c.name;
    }
}

// A returned code passes through unchanged, an H264Exception becomes the code it carries, and
// anything else thrown becomes 0x1000.
TEST(CodecGuard, MapsCodecErrorsAndLetsNothingEscape)
{
    EXPECT_EQ(codecGuard([] { return 0; }), 0);
    EXPECT_EQ(codecGuard([] { return 0x4001; }), 0x4001);
    EXPECT_EQ(codecGuard([]() -> int { throw H264Exception(0x2019); }), 0x2019);
    // The lambda has no return statement, so its int result type must be spelled out.
    EXPECT_EQ(codecGuard([]() -> int { throwH264(err::RtpTimestamp); }), 0x2000034);
    EXPECT_EQ(codecGuard([]() -> int { throw std::bad_alloc(); }), 0x1000);
    EXPECT_EQ(codecGuard([]() -> int { throw std::length_error("x"); }), 0x1000);
    // An int is not a std::exception, so a handler for that base class alone would miss it.
    EXPECT_EQ(codecGuard([]() -> int { throw 42; }), 0x1000);
    // Checked at compile time without running the guard. Dropping noexcept from codecGuard breaks
    // the build here.
    static_assert(noexcept(codecGuard([] { return 0; })));
}

namespace {
// Shared by the whole test program, so a test must zero it before counting.
int g_destroyed = 0;

class CountingDecoder : public IFDecoder {
public:
    // The override compiles only while IFDecoder's destructor is virtual, which deletion through
    // the interface pointer depends on.
    ~CountingDecoder() override { ++g_destroyed; }
    int Init(void*, PFNDecFrame, EPacketType) override { return 0; }
    int DecodePacket(unsigned char*, int) override { return 0; }
    void SetConcealmentMode(bool) override {}
    void PacketLostEvent() override {}
    // Asks for 8-byte alignment only, so this member does not itself bring about the 16-byte
    // alignment the release test expects of the allocated object.
    alignas(8) unsigned char payload[40] = {};
};
} // namespace

TEST(DecoderRelease, NullHandleAndLiveDecoder)
{
    IFDecoder* none = nullptr;
    // Two null forms are covered: a handle that is null, and below it a null pointer to the
    // handle.
    H264DecRelease(&none);
    EXPECT_EQ(none, nullptr);
    H264DecRelease(nullptr);

    g_destroyed = 0;
    IFDecoder* d = new CountingDecoder;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 16, 0u);
    H264DecRelease(&d);
    // The caller's handle is cleared through its address, so a second release would meet the null
    // case above.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(g_destroyed, 1);
}

namespace {
// The virtual-table slot of a virtual member function in the Itanium C++ ABI, where a
// pointer to a virtual member holds 1 + the slot's byte offset.
template <class M>
long slotOf(M member)
{
    // A member pointer is two words here: the function word, then the adjustment to this. Another
    // layout would make the memcpy below read the wrong thing.
    static_assert(sizeof(M) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &member, sizeof raw);
    // The low bit marks a virtual member. EXPECT is used because ASSERT needs a function returning
    // void. With 8-byte pointers, a first word of 17 gives (17 - 1) / 8 = slot 2.
    EXPECT_EQ(raw[0] & 1, 1) << "not a virtual member";
    return static_cast<long>((raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}
} // namespace

// Callers built against these interfaces reach a method by its slot number, so inserting or
// reordering a virtual method shifts the later ones and breaks those callers without a compile
// error.
TEST(CodecInterfaces, SlotOrder)
{
    // Slots 0 and 1 are the complete and deleting destructors.
    EXPECT_EQ(slotOf(static_cast<int (IFEncoder::*)(const SEncAdvancedParam*)>(&IFEncoder::Init)), 2);
    // Init is overloaded, so the cast has to name the signature whose slot is wanted.
    EXPECT_EQ(slotOf(static_cast<int (IFEncoder::*)(int, int, int, void*, PFNOutput, EPacketType)>(&IFEncoder::Init)), 3);
    EXPECT_EQ(slotOf(&IFEncoder::setQP), 4);
    EXPECT_EQ(slotOf(&IFEncoder::getEncPerfParams), 5);
    EXPECT_EQ(slotOf(&IFEncoder::setEncPerfParams), 6);
    EXPECT_EQ(slotOf(&IFEncoder::setEncoderPerformLevel), 7);
    EXPECT_EQ(slotOf(&IFEncoder::setPFrameNum), 8);
    EXPECT_EQ(slotOf(&IFEncoder::updateTargetBitrate), 9);
    EXPECT_EQ(slotOf(&IFEncoder::encodeFrame), 10);
    EXPECT_EQ(slotOf(&IFEncoder::setSize), 11);
    EXPECT_EQ(slotOf(&IFEncoder::calcFrameSNR), 12);

    EXPECT_EQ(slotOf(&IFDecoder::Init), 2);
    EXPECT_EQ(slotOf(&IFDecoder::DecodePacket), 3);
    EXPECT_EQ(slotOf(&IFDecoder::SetConcealmentMode), 4);
    EXPECT_EQ(slotOf(&IFDecoder::PacketLostEvent), 5);
}
