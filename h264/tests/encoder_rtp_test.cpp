// The encoder in framing 2: every packetization mode, packet size and band count
// through the decoder's RTP reader to exactly the reconstruction, with the packet
// bound, the numbering, the timestamps, the SSRC and the marker checked packet by
// packet.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "H264RtpToFfmpeg.h"
#include "encoder_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::tests;
using testkit::Bytes;

namespace {

constexpr int W = 176;
constexpr int H = 144;
constexpr int kPictures = 4;

const Bytes& qcif() { return content("testsrc2", W, H, kPictures); }

uint32_t u32(const Bytes& p, std::size_t at)
{
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

uint32_t rtpTimestamp(unsigned frameNumber, double rate)
{
    return static_cast<uint32_t>(static_cast<uint32_t>(frameNumber * 90000u) / rate);
}

// "" when the recorded framing-2 stream is sound packet by packet; otherwise the
// first fault. frameNumbers: what each picture was encoded with.
std::string checkPackets(const testkit::H264EncodeRecorder& rec, int maxPacket,
                         const std::vector<unsigned>& frameNumbers)
{
    const auto pictures = unitsByPicture(rec);
    if (pictures.size() != frameNumbers.size())
        return "pictures ended by (null, 0): " + std::to_string(pictures.size());
    bool haveSeq = false;
    unsigned seq = 0;
    std::set<uint32_t> ssrcs;
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        const auto& packets = pictures[k];
        if (packets.empty())
            return "picture " + std::to_string(k) + " has no packet";
        bool markerSeen = false;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const Bytes& p = packets[i];
            const std::string at = "picture " + std::to_string(k) + " packet " + std::to_string(i) + ": ";
            if (p.size() < 13 || p.size() > static_cast<std::size_t>(maxPacket))
                return at + "size " + std::to_string(p.size());
            if (p[0] != 0x80 || (p[1] & 0x7F) != 105)
                return at + "header bytes";
            const unsigned s = (unsigned(p[2]) << 8) | p[3];
            if (haveSeq && s != ((seq + 1) & 0xFFFF))
                return at + "sequence number " + std::to_string(s) + " after " + std::to_string(seq);
            haveSeq = true;
            seq = s;
            if (u32(p, 4) != rtpTimestamp(frameNumbers[k], 25.0))
                return at + "timestamp " + std::to_string(u32(p, 4));
            ssrcs.insert(u32(p, 8));
            const bool marker = (p[1] & 0x80) != 0;
            if (markerSeen && !marker)
                return at + "a packet without the marker after one with it";
            markerSeen = marker;
        }
        if (!markerSeen)
            return "picture " + std::to_string(k) + ": its last packet has no marker";
    }
    if (ssrcs.size() != 1)
        return std::to_string(ssrcs.size()) + " SSRCs in one stream";
    return "";
}

struct RtpRun {
    int mode;
    int packetSize;
    int bands;
};

std::string describe(const RtpRun& r)
{
    return "mode " + std::to_string(r.mode) + ", packets of " + std::to_string(r.packetSize) + ", "
           + std::to_string(r.bands) + " band(s)";
}

} // namespace

// Every mode x packet size x band count decodes through our RTP reader, fed packet
// by packet with the end-of-frame flush, to exactly the reconstruction.
TEST(EncoderRtp, EveryModeSizeAndBandCountDecodesToTheReconstruction)
{
    // Frame numbers crossing 2^32 / 90000, where the tick count wraps.
    const std::vector<unsigned> frameNumbers = {47720, 47721, 47722, 47723};
    for (int mode : {0, 1, 2}) {
        for (int size : {32, 1400, 65535}) {
            for (int bands = 1; bands <= 4; ++bands) {
                const RtpRun run{mode, size, bands};
                RecordedEncoder e(ePacketRTP);
                e.param.nRTPMode = mode;
                e.param.nRTPPacketSize = size;
                e.param.nThreadNum = bands;
                e.param.bDeblocking = true;
                // Small packets: slices small enough for the reader's bound of 64
                // fragments per unit.
                e.param.nMaxNALSize = size == 32 ? 400 : 1250;
                ASSERT_EQ(e.init(), 0) << describe(run);
                for (int k = 0; k < kPictures; ++k)
                    ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k, false, frameNumbers[k]), 0) << describe(run);
                EXPECT_EQ(e.recorder.decoded().firstError(), 0) << describe(run);
                EXPECT_EQ(e.recorder.decodedMd5(), e.recorder.reconMd5()) << describe(run);
                EXPECT_EQ(e.recorder.reconMd5().size(), static_cast<std::size_t>(kPictures)) << describe(run);
                EXPECT_EQ(checkPackets(e.recorder, size, frameNumbers), "") << describe(run);
            }
        }
    }
}

// What each mode sends for one picture of several slices at QP 20: mode 0 single
// packets and FU-A only; mode 1 STAP-A (the parameter sets go with the first
// slice) and FU-A; mode 2 MTAP24 and FU-B.
TEST(EncoderRtp, PacketTypesOfEachMode)
{
    struct Case {
        int mode;
        int size;
        std::set<int> allowed;   // packet types (the payload's first byte's type)
        std::set<int> required;
    };
    const Case cases[] = {
        {0, 1400, {1, 5, 7, 8, 28}, {5, 7, 8}},
        {0, 200, {1, 5, 7, 8, 28}, {7, 8, 28}},
        {1, 1400, {1, 5, 24, 28}, {24}},
        {1, 200, {1, 5, 24, 28}, {24, 28}},
        {2, 1400, {1, 5, 27, 29}, {27}},
        {2, 200, {1, 5, 27, 29}, {27, 29}},
    };
    for (const Case& c : cases) {
        RecordedEncoder e(ePacketRTP);
        e.param.nRTPMode = c.mode;
        e.param.nRTPPacketSize = c.size;
        e.param.nQP = 20;
        ASSERT_EQ(e.init(), 0);
        ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, 0), 0);
        const auto pictures = unitsByPicture(e.recorder);
        ASSERT_EQ(pictures.size(), 1u);
        std::set<int> types;
        for (const Bytes& p : pictures[0])
            types.insert(p.at(12) & 0x1F);
        const std::string what = "mode " + std::to_string(c.mode) + " size " + std::to_string(c.size);
        for (int t : types)
            EXPECT_TRUE(c.allowed.count(t)) << what << ": type " << t;
        for (int t : c.required)
            EXPECT_TRUE(types.count(t)) << what << ": no packet of type " << t;
        EXPECT_EQ(e.recorder.decodedMd5(), e.recorder.reconMd5()) << what;
    }
}

// Modes 0 and 1 through ffmpeg reading the SDP, the packets sent over UDP on
// 127.0.0.1: ffmpeg's frames are exactly the reconstructions. CI runs a covering
// set (every mode with every size, every band count); KMO_H264_RTP_FULL_MATRIX=1
// runs every combination.
TEST(EncoderRtp, FfmpegReceivesModes0And1)
{
    ASSERT_TRUE(testkit::H264StreamMaker::toolsAvailable());
    std::vector<RtpRun> runs;
    if (std::getenv("KMO_H264_RTP_FULL_MATRIX") != nullptr) {
        for (int mode : {0, 1})
            for (int size : {32, 1400, 65535})
                for (int bands = 1; bands <= 4; ++bands)
                    runs.push_back({mode, size, bands});
    } else {
        runs = {{0, 32, 1}, {0, 1400, 2}, {0, 65535, 3}, {1, 32, 4}, {1, 1400, 1}, {1, 65535, 2}};
    }
    const std::vector<unsigned> frameNumbers = {0, 1, 2, 3};
    for (const RtpRun& run : runs) {
        RecordedEncoder e(ePacketRTP, {false, false});
        e.param.nRTPMode = run.mode;
        e.param.nRTPPacketSize = run.packetSize;
        e.param.nThreadNum = run.bands;
        e.param.bDeblocking = true;
        e.param.nMaxNALSize = run.packetSize == 32 ? 400 : 1250;
        ASSERT_EQ(e.init(), 0) << describe(run);
        for (int k = 0; k < kPictures; ++k)
            ASSERT_EQ(encodeIndex(e.encoder, qcif(), W, H, k, false, frameNumbers[k]), 0) << describe(run);
        ASSERT_EQ(checkPackets(e.recorder, run.packetSize, frameNumbers), "") << describe(run);
        const auto received = testkit::ffmpegRtpFrameMd5(unitsByPicture(e.recorder), run.mode,
                                                         testkit::H264StreamMaker::shared().folder());
        EXPECT_EQ(received.error, "") << describe(run);
        EXPECT_EQ(received.drops, 0u) << describe(run);
        EXPECT_EQ(testkit::compareMd5Lists(e.recorder.reconMd5(), received.md5, "ffmpeg over RTP"), "")
            << describe(run);
    }
}

namespace {

// Output that fails once, as memory running out inside a picture would: at the
// second packet of picture failPicture, after that picture's first packet left.
struct FailingRtpOutput {
    explicit FailingRtpOutput(int fail) : failPicture(fail) {}
    int failPicture;
    int picture = 0;
    int packetsInPicture = 0;
    bool failed = false;
    std::vector<unsigned> sequence;  // of every packet delivered, in order
    std::vector<int> pictureOf;
    static bool onOutput(void* user, const unsigned char* data, int length)
    {
        auto* self = static_cast<FailingRtpOutput*>(user);
        if (data == nullptr) {
            ++self->picture;
            self->packetsInPicture = 0;
            return true;
        }
        if (!self->failed && self->picture == self->failPicture && self->packetsInPicture == 1) {
            self->failed = true;
            throw std::bad_alloc();
        }
        ++self->packetsInPicture;
        if (length >= 4) {
            self->sequence.push_back((unsigned(data[2]) << 8) | data[3]);
            self->pictureOf.push_back(self->picture);
        }
        return true;
    }
};

} // namespace

// A picture that fails after band 0's first packets left does not hand their
// sequence numbers out again: the numbers keep rising across it.
TEST(EncoderRtp, SequenceNumbersRiseAcrossAFailedPicture)
{
    for (int bands : {1, 3}) {
        FailingRtpOutput out{1};
        SEncAdvancedParam p;
        p.ePacketType = ePacketRTP;
        p.nRTPMode = 0;
        p.nRTPPacketSize = 200;
        p.nThreadNum = bands;
        p.pfnOutput = &FailingRtpOutput::onOutput;
        p.pUserData = &out;
        CEncoder enc;
        ASSERT_EQ(enc.Init(&p), 0);
        const int results[4] = {0, err::OutOfMemory, 0, 0};
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(encodeIndex(enc, qcif(), W, H, k, false, static_cast<unsigned>(k)), results[k])
                << bands << " bands, picture " << k;
        ASSERT_TRUE(out.failed);
        ASSERT_GT(out.sequence.size(), 4u);
        for (std::size_t i = 1; i < out.sequence.size(); ++i)
            ASSERT_GT(out.sequence[i], out.sequence[i - 1])
                << bands << " bands, packet " << i << " of picture call " << out.pictureOf[i];
    }
}
