// ffmpeg's RTP muxer as the peer: its packets reassemble into exactly the NAL units
// of the Annex B source, and a lost middle fragment costs only its own unit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CNALReader.h"
#include "CParamCenter.h"
#include "H264Exception.h"
#include "H264RtpCapture.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// Both directions end in this form, so the tests compare it member by member: reassemble fills it
// from RTP packets, fromAnnexB from the source file. The parameter sets stand apart because
// reassemble takes them from the CParamCenter and not from the reader's queue.
struct Units {
    std::vector<Bytes> queued;  // every unit other than SPS and PPS, in order
    Bytes lastSps, lastPps;
    int errors = 0;
};

Units reassemble(const std::vector<Bytes>& packets)
{
    Units u;
    CParamCenter center;
    CNALReader_RTP reader;
    // The loop works on a copy, so the captured packets, which one test reassembles many times,
    // stay as they were whatever the reader does to its input. The reader itself lives across the
    // loop, since a fragmented unit needs its state from packet to packet.
    for (Bytes p : packets) {
        try {
            reader.newPacket(p.data(), static_cast<unsigned>(p.size()), &center);
        } catch (const H264Exception&) {
            // A throwing packet is counted and the loop goes on, so later packets are still tried.
            ++u.errors;
        }
        for (SNALU* e = reader.queue().head(); e != nullptr; e = e->next)
            u.queued.emplace_back(e->data, e->data + e->length);
        reader.clearQueue();
    }
    if (SNALU* pps = center.getPPS(0)) {
        u.lastPps.assign(pps->data, pps->data + pps->length);
        if (SNALU* sps = center.getSPS(pps))
            u.lastSps.assign(sps->data, sps->data + sps->length);
    }
    return u;
}

Units fromAnnexB(const std::string& path)
{
    Units u;
    for (const Bytes& p : splitAnnexB(readBinaryFile(path))) {
        Bytes nal = toPlainNal(p);
        const int type = nal[0] & 0x1F;
        // A repeated parameter set overwrites the earlier one, so the last is kept. The type is
        // the low five bits of the header: 0x67 & 0x1F is 7, an SPS.
        if (type == 7)
            u.lastSps = nal;
        else if (type == 8)
            u.lastPps = nal;
        else
            u.queued.push_back(nal);
    }
    return u;
}

bool isFragment(const Bytes& p, bool* start, bool* end)
{
    // The payload starts after 12 fixed bytes and 4 for each CSRC: a first byte of 0x80 gives 12,
    // 0x82 gives 20.
    const std::size_t at = 12 + 4 * (p[0] & 0x0F);
    // Type 28 is FU-A, whose second byte holds the start and end bits. On false, start and end
    // keep the caller's values.
    if (p.size() <= at + 1 || (p[at] & 0x1F) != 28)
        return false;
    *start = (p[at + 1] & 0x80) != 0;
    *end = (p[at + 1] & 0x40) != 0;
    return true;
}

class RtpCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
        StreamRecipe recipe{"testsrc2", 352, 288, 10, "--profile high --bframes 2"};
        path = maker.make(recipe);
        ASSERT_FALSE(path.empty()) << maker.lastError();
    }
    H264StreamMaker maker;
    std::string path;
};

} // namespace

TEST_F(RtpCapture, MuxerOutputReassemblesIntoTheSourceUnits)
{
    const Units source = fromAnnexB(path);
    ASSERT_FALSE(source.queued.empty());
    for (int packetSize : {300, 0}) {
        SCOPED_TRACE(packetSize);
        const RtpCaptureResult cap = captureRtp(path, packetSize);
        ASSERT_TRUE(cap.ok) << cap.error;
        const Units got = reassemble(cap.packets);
        EXPECT_EQ(got.errors, 0);
        EXPECT_EQ(got.queued, source.queued);
        EXPECT_EQ(got.lastSps, source.lastSps);
        EXPECT_EQ(got.lastPps, source.lastPps);
        // Without this check a muxer that never split a unit would pass the comparisons and leave
        // reassembly of fragments untested.
        if (packetSize == 300) {
            int fragments = 0;
            for (const Bytes& p : cap.packets) {
                bool s = false, e = false;
                fragments += isFragment(p, &s, &e) ? 1 : 0;
            }
            EXPECT_GT(fragments, 0) << "small packets fragment the slices";
        }
    }
}

TEST_F(RtpCapture, DroppedMiddleFragmentLosesOnlyItsUnit)
{
    const RtpCaptureResult cap = captureRtp(path, 300);
    ASSERT_TRUE(cap.ok) << cap.error;
    const Units whole = reassemble(cap.packets);
    ASSERT_EQ(whole.errors, 0);

    // The second fragment of the first unit cut into three or more.
    std::size_t drop = 0;
    std::size_t unitIndex = 0;  // index among queued units of the unit that loses it
    std::size_t queuedBefore = 0;
    // Zero can mean "not found" because drop is set to i + 1, which is at least 1.
    for (std::size_t i = 0; i < cap.packets.size() && drop == 0; ++i) {
        bool s = false, e = false;
        if (isFragment(cap.packets[i], &s, &e) && s) {
            bool s2 = false, e2 = false;
            // A successor with neither start nor end bit proves that the unit has three or more
            // fragments.
            if (i + 2 < cap.packets.size() && isFragment(cap.packets[i + 1], &s2, &e2) && !s2 && !e2) {
                drop = i + 1;
                unitIndex = queuedBefore;
            }
        }
        // Count the units this packet completes (single packets and end fragments).
        const Units one = reassemble(std::vector<Bytes>(cap.packets.begin(), cap.packets.begin() + static_cast<long>(i) + 1));
        // The count covers packets 0 to i, so at the next start fragment it equals the index that
        // the new unit will have in the queue.
        queuedBefore = one.queued.size();
    }
    ASSERT_NE(drop, 0u) << "no unit with three fragments";

    std::vector<Bytes> lossy = cap.packets;
    // The remaining packets keep their sequence numbers, so the reader meets a gap of one.
    lossy.erase(lossy.begin() + static_cast<long>(drop));
    const Units got = reassemble(lossy);
    EXPECT_EQ(got.errors, 0) << "the gap abandons the unit quietly";
    std::vector<Bytes> expected = whole.queued;
    expected.erase(expected.begin() + static_cast<long>(unitIndex));
    EXPECT_EQ(got.queued, expected);
}
