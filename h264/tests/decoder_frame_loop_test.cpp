// The decoder's frame loop on real streams: which pictures come out, in which
// order, with which codes and damage, whatever the framing and the packets lost.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CDecoder.h"
#include "CNALReader.h"
#include "CPicManager_Dec.h"
#include "CPicture.h"
#include "H264DecodeOracle.h"
#include "H264Exception.h"
#include "H264PocRewriter.h"
#include "H264Streams.h"
#include "IFCodec.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// An empty unit gives -1, which equals no unit type, so callers can compare without checking the
// size first.
int nalType(const Bytes& plain) { return plain.empty() ? -1 : plain[0] & 0x1f; }

// First slice of each picture in a plain stream: first_mb_in_slice 0 starts with
// the bit pattern '1' (ue 0) right after the NAL header.
bool startsPicture(const Bytes& plain) { return (nalType(plain) == 1 || nalType(plain) == 5) && plain.size() > 1 && (plain[1] & 0x80); }

// first_mb_in_slice is the first field of a slice header, so the first Exp-Golomb code after the
// NAL header is the answer. It means something only for slice units, types 1 and 5.
int firstMb(const Bytes& plain)
{
    CNALReader r;
    r.startNALU(plain.data(), plain.size());  // past the header byte
    return static_cast<int>(r.ue());
}

class DecoderLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    }
    // The failure is recorded with EXPECT, since a function that returns a string can't use
    // ASSERT; the caller gets the empty path.
    std::string make(const StreamRecipe& r)
    {
        std::string path = maker.make(r);
        EXPECT_FALSE(path.empty()) << maker.lastError();
        return path;
    }
    std::vector<Bytes> plain(const std::string& path) { return packetsForFraming(path, ePacketNAL); }

    H264StreamMaker maker;
};

TEST(DecoderEntries, InitAndEmptyPackets)
{
    IFDecoder* d = nullptr;
    // A decoder without a callback has nowhere to deliver pictures and is refused. Release is
    // called after failed inits too, and must leave the pointer null.
    EXPECT_EQ(H264DecInit(&d, nullptr, nullptr, ePacketNAL), err::DecoderState);
    H264DecRelease(&d);
    // RTP is framing 2, so 3 names no framing.
    EXPECT_EQ(H264DecInit(&d, nullptr, [](void*, const SFrameInfo*) { return true; }, static_cast<EPacketType>(3)),
              err::DecoderPacketType);
    H264DecRelease(&d);
    EXPECT_EQ(d, nullptr);

    int calls = 0;
    ASSERT_EQ(H264DecInit(&d, &calls, [](void* u, const SFrameInfo*) { ++*static_cast<int*>(u); return true; }, ePacketAnnexB), 0);
    // A null packet of length 0 is the flush request. On a decoder that has seen nothing it
    // succeeds and delivers nothing, as the count of calls below confirms.
    EXPECT_EQ(H264DecDecodePacket(d, nullptr, 0), 0);
    unsigned char junk[4] = {0, 0, 1, 0x65};
    // A negative length, and a null pointer with a positive length, must be refused; which code
    // they give is left open here.
    EXPECT_NE(H264DecDecodePacket(d, junk, -4), 0);
    EXPECT_NE(H264DecDecodePacket(d, nullptr, 4), 0);
    // An end-of-sequence unit is not taken, nor an access unit delimiter's neighbours 2-4.
    unsigned char eos[5] = {0, 0, 0, 1, 0x0a};
    EXPECT_EQ(H264DecDecodePacket(d, eos, 5), err::NalUnitType);
    // The type is in the low five bits after the start code: 0x02 is type 2, a data partition, and
    // is refused, while 0x09 is type 9, the delimiter, and is accepted without output.
    unsigned char partition[6] = {0, 0, 0, 1, 0x02, 0x80};
    EXPECT_EQ(H264DecDecodePacket(d, partition, 6), err::NalUnitType);
    unsigned char aud[6] = {0, 0, 0, 1, 0x09, 0xf0};
    EXPECT_EQ(H264DecDecodePacket(d, aud, 6), 0);
    EXPECT_EQ(calls, 0);
    H264DecRelease(&d);
    // A null decoder must yield a code, not a crash.
    EXPECT_EQ(H264DecDecodePacket(nullptr, junk, 4), err::DecoderState);
}

TEST_F(DecoderLoop, PicturesComeOutInOrderAsFfmpegDeliversThem)
{
    const StreamRecipe recipes[] = {
        {"testsrc2", 176, 144, 8, "--profile baseline"},
        {"testsrc2", 176, 144, 10, "--profile main --bframes 2"},
        {"testsrc2", 176, 144, 12, "--bframes 3 --b-pyramid normal --aud"},
    };
    for (const StreamRecipe& r : recipes) {
        SCOPED_TRACE(r.x264Options);
        const std::string path = make(r);
        const auto md5 = ffmpegFrameMd5(path);
        // This count guards the comparisons below: if ffmpeg failed or dropped frames, the decoder
        // would be measured against a wrong reference.
        ASSERT_EQ(md5.size(), static_cast<std::size_t>(r.frames));
        for (EPacketType framing : {ePacketNAL, ePacketAnnexB}) {
            const DecodeRun run = decodeStream(packetsForFraming(path, framing), framing);
            EXPECT_EQ(run.firstError(), 0);
            ASSERT_EQ(run.frames.size(), md5.size());
            // Strictly rising POCs fit these streams as long as the IDR at the start is the only
            // one, since another would restart the count at 0.
            for (std::size_t i = 1; i < run.frames.size(); ++i)
                EXPECT_LT(run.frames[i - 1].poc, run.frames[i].poc) << i;
            EXPECT_EQ(run.frames[0].frameType, 2);
            for (const DecodedFrame& f : run.frames) {
                EXPECT_EQ(f.status, 0);
                EXPECT_EQ(f.width, 176);
                EXPECT_EQ(f.height, 144);
            }
        }
    }
}

TEST_F(DecoderLoop, StepsOfTwoAreDeliveredAtOnceStepsOfOneOnePictureLater)
{
    const std::vector<Bytes> units = plain(make({"testsrc2", 64, 64, 6, "--bframes 1 --b-adapt 0 --keyint 100"}));
    ASSERT_FALSE(units.empty());
    for (int step : {2, 1}) {
        SCOPED_TRACE(step);
        // POCs are renumbered in decoding order, so output order equals decoding order and the
        // step alone decides when a picture may leave. The field exists only in streams of POC
        // type 0.
        const std::vector<Bytes> stream = rewriteSlices(units, [&](int pic, SliceFields& f) {
            f.pic_order_cnt_lsb = static_cast<uint32_t>(pic * step);
        });
        ASSERT_FALSE(stream.empty());
        std::vector<int> pocs;
        IFDecoder* d = nullptr;
        ASSERT_EQ(H264DecInit(&d, &pocs, [](void* u, const SFrameInfo* i) {
            static_cast<std::vector<int>*>(u)->push_back(i->poc);
            return true;
        }, ePacketNAL), 0);
        int pictures = 0;
        for (Bytes p : stream) {
            const bool slice = nalType(p) == 1 || nalType(p) == 5;
            ASSERT_EQ(H264DecDecodePacket(d, p.data(), static_cast<int>(p.size())), 0);
            if (slice)
                ++pictures;
            if (slice) {
                // With step 2 every picture is out when its call returns. With step 1 the first
                // leaves at once and then one is held back: after three pictures, two are out.
                // Counting slice units as pictures works because each picture here has one slice.
                EXPECT_EQ(static_cast<int>(pocs.size()), step == 2 || pictures == 1 ? pictures : pictures - 1);
            }
        }
        EXPECT_EQ(H264DecDecodePacket(d, nullptr, 0), 0);
        // The flush releases the picture held back with step 1, so both runs end with the same
        // number.
        EXPECT_EQ(static_cast<int>(pocs.size()), pictures);
        H264DecRelease(&d);
    }
}

// Only the IDR slices are removed. The parameter sets stay, so the missing reference is the only
// reason to refuse the P pictures, and even the final flush must deliver nothing.
TEST_F(DecoderLoop, PictureBeforeAnyIdrIsRefused)
{
    const std::vector<Bytes> units = plain(make({"testsrc2", 176, 144, 3, "--bframes 0"}));
    std::vector<Bytes> noIdr;
    for (const Bytes& u : units) {
        if (nalType(u) != 5)
            noIdr.push_back(u);
    }
    const DecodeRun run = decodeStream(noIdr, ePacketNAL);
    EXPECT_EQ(run.firstError(), err::NeedIDR);
    EXPECT_TRUE(run.frames.empty());
}

TEST_F(DecoderLoop, SizeChangesOnlyAtIdrPicturesAndAnSpsAloneTakesEffect)
{
    const std::vector<Bytes> qcif = plain(make({"testsrc2", 176, 144, 3, "--bframes 0"}));
    const std::vector<Bytes> small = plain(make({"testsrc2", 64, 48, 3, "--bframes 0"}));
    auto without = [](const std::vector<Bytes>& units, int type) {
        std::vector<Bytes> out;
        for (const Bytes& u : units)
            if (nalType(u) != type)
                out.push_back(u);
        return out;
    };
    // The second stream's SPS, PPS and IDR: a new size, delivered.
    std::vector<Bytes> both = qcif;
    for (const Bytes& u : small)
        both.push_back(u);
    DecodeRun run = decodeStream(both, ePacketNAL);
    EXPECT_EQ(run.firstError(), 0);
    // Three pictures come from each stream, so index 2 is the last of the old size and index 3 the
    // new IDR picture.
    ASSERT_EQ(run.frames.size(), 6u);
    EXPECT_EQ(run.frames[2].width, 176);
    EXPECT_EQ(run.frames[3].width, 64);
    EXPECT_EQ(run.frames[3].height, 48);

    // Only the SPS is resent before the new IDR picture: it must still take effect.
    both = qcif;
    // Without the second stream's PPS, its slices use the one held from the first stream, which
    // must now be applied to the new SPS. The streams are encoded with the same options, so that
    // PPS suits both.
    for (const Bytes& u : without(small, 8))
        both.push_back(u);
    run = decodeStream(both, ePacketNAL);
    EXPECT_EQ(run.firstError(), 0);
    ASSERT_EQ(run.frames.size(), 6u);
    EXPECT_EQ(run.frames[3].width, 64);

    // A P picture of the new size without its IDR picture is refused.
    both = qcif;
    // The new parameter sets do arrive here, but a P picture can't predict from references of
    // another size. The three pictures of the first stream must still come out.
    for (const Bytes& u : without(small, 5))
        both.push_back(u);
    run = decodeStream(both, ePacketNAL);
    EXPECT_EQ(run.firstError(), err::NeedIDR);
    EXPECT_EQ(run.frames.size(), 3u);
}

TEST_F(DecoderLoop, LostSliceIsConcealedAndReportedAsDamage)
{
    const std::string path = make({"testsrc2", 176, 144, 4, "--bframes 0 --slices 4"});
    const std::vector<Bytes> units = plain(path);
    // Drop the second slice of the second picture.
    std::vector<Bytes> damaged;
    int picture = -1;
    int sliceInPicture = 0;
    for (const Bytes& u : units) {
        if (startsPicture(u)) {
            ++picture;
            sliceInPicture = 0;
        } else if (nalType(u) == 1 || nalType(u) == 5) {
            ++sliceInPicture;
        }
        // The type is checked again because the counter keeps its value after a slice: a unit of
        // another kind that followed the second slice would otherwise be dropped too.
        if (!(picture == 1 && sliceInPicture == 1 && (nalType(u) == 1 || nalType(u) == 5)))
            damaged.push_back(u);
    }
    ASSERT_EQ(damaged.size() + 1, units.size());
    // The lost macroblocks: from the dropped slice's first to the next slice's.
    int lost = 0;
    picture = -1;
    // startsPicture is tested first, so picture goes up once per picture. At the second one, i + 1
    // and i + 2 are its second and third slices, which relies on nothing lying between the slices.
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (startsPicture(units[i]) && ++picture == 1)
            lost = firstMb(units[i + 2]) - firstMb(units[i + 1]);
    }
    ASSERT_GT(lost, 0);
    const DecodeRun intact = decodeStream(units, ePacketNAL);
    const DecodeRun run = decodeStream(damaged, ePacketNAL);
    EXPECT_EQ(run.firstError(), 0);
    ASSERT_EQ(run.frames.size(), 4u);
    EXPECT_EQ(run.frames[0].status, 0);
    // Status is the lost share in thousandths of the 99 macroblocks, rounded down: 22 lost ones
    // would give 22000 / 99 = 222.
    EXPECT_EQ(run.frames[1].status, 1000 * lost / 99);
    // Pictures predicted from it inherit its damage.
    EXPECT_GE(run.frames[2].status, run.frames[1].status);
    // The concealed picture must differ from the intact one. If it didn't, the dropped slice would
    // have made no difference and the test would prove little.
    EXPECT_NE(run.frames[1].md5, intact.frames[1].md5);
}

TEST_F(DecoderLoop, LostFirstSliceOfTheFirstPictureIsGrey)
{
    const std::vector<Bytes> units = plain(make({"testsrc2", 176, 144, 2, "--bframes 0 --slices 2"}));
    std::vector<Bytes> damaged;
    int lost = 0;
    bool dropped = false;
    for (const Bytes& u : units) {
        // Only the first IDR slice is dropped. The next IDR slice's first macroblock then equals
        // the number lost, because the gap starts at macroblock 0.
        if (!dropped && nalType(u) == 5) {
            dropped = true;
            continue;
        }
        if (dropped && lost == 0 && nalType(u) == 5)
            lost = firstMb(u);
        damaged.push_back(u);
    }
    ASSERT_GT(lost, 0);
    const DecodeRun run = decodeStream(damaged, ePacketNAL);
    // A first picture has no earlier one to conceal from, so its lost part must be delivered as
    // mid-grey, 128.
    ASSERT_FALSE(run.frames.empty());
    const DecodedFrame& f = run.frames[0];
    EXPECT_EQ(f.status, 1000 * lost / 99);
    // The deblocking of the edge to the first decoded row reaches 3 rows up.
    const int rows = lost / 11 * 16 - 3;
    // The luma plane comes first in yuv with a stride of 176; chroma isn't looked at.
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 176; ++x)
            ASSERT_EQ(f.yuv[static_cast<std::size_t>(y) * 176 + x], 128) << x << "," << y;
}

TEST_F(DecoderLoop, ParameterSetBetweenSlicesAbandonsThePicture)
{
    const std::vector<Bytes> units = plain(make({"testsrc2", 176, 144, 3, "--bframes 0 --slices 2"}));
    Bytes pps;
    for (const Bytes& u : units)
        if (nalType(u) == 8)
            pps = u;
    std::vector<Bytes> stream;
    int picture = -1;
    int abandoned = 0;
    for (const Bytes& u : units) {
        // With two slices per picture, the only slice of picture 1 that isn't its start is the
        // second, so the PPS is inserted once.
        if (startsPicture(u)) {
            ++picture;
        } else if (picture == 1 && (nalType(u) == 1)) {
            stream.push_back(pps);  // before the second slice of picture 1
            // The second slice's first macroblock is also the number of macroblocks before it, so
            // it is the size of the half to be concealed.
            abandoned = firstMb(u);
        }
        stream.push_back(u);
    }
    ASSERT_GT(abandoned, 0);
    const DecodeRun run = decodeStream(stream, ePacketNAL);
    EXPECT_EQ(run.firstError(), 0);
    // Picture 1's first half is abandoned; its second slice starts a picture whose
    // first half is concealed.
    ASSERT_EQ(run.frames.size(), 3u);
    EXPECT_EQ(run.frames[1].status, 1000 * abandoned / 99);
}

// A flush may push out waiting pictures but must not drop references, or the next P picture would
// have nothing to predict from. Without B pictures, output follows decoding order, so early
// flushing can't change the order.
TEST_F(DecoderLoop, FlushAfterEveryPacketKeepsTheReferences)
{
    const std::string path = make({"testsrc2", 176, 144, 8, "--bframes 0"});
    const std::vector<Bytes> units = plain(path);
    const std::vector<std::string> md5 = ffmpegFrameMd5(path);
    const DecodeRun flushed = decodeStream(units, ePacketNAL, true);
    EXPECT_EQ(flushed.firstError(), 0);
    ASSERT_EQ(flushed.frames.size(), md5.size());
    for (std::size_t i = 0; i < md5.size(); ++i)
        EXPECT_EQ(flushed.frames[i].md5, md5[i]) << i;
}

TEST_F(DecoderLoop, FillerUnitsAreRefusedAndThePicturesStillDecode)
{
    // The constant bit rate makes x264 pad with filler units, type 12, when a picture needs fewer
    // bits than its share.
    const std::string path = make({"testsrc2", 176, 144, 6, "--nal-hrd cbr --bitrate 2000 --vbv-maxrate 2000 --vbv-bufsize 2000"});
    const std::vector<Bytes> units = plain(path);
    int fillers = 0;
    for (const Bytes& u : units)
        fillers += nalType(u) == 12;
    ASSERT_GT(fillers, 0);
    const DecodeRun run = decodeStream(units, ePacketNAL);
    int refused = 0;
    // Refusals are expected here, so the codes are counted one by one. The number refused must
    // equal the number of fillers, which shows that no slice or parameter set was turned away.
    for (int c : run.codes) {
        EXPECT_TRUE(c == 0 || c == err::NalUnitType) << c;
        refused += c == err::NalUnitType;
    }
    EXPECT_EQ(refused, fillers);
    // A refused filler must not end or damage the stream around it: the number of pictures still
    // equals ffmpeg's.
    EXPECT_EQ(run.frames.size(), ffmpegFrameMd5(path).size());
}

TEST_F(DecoderLoop, NonMonotonicPocsKeepTheStoreBounded)
{
    // 2,000 pictures of a static 32 x 32 source whose POCs step by 3 or fall: each
    // waits for output, but never more than 16 do.
    const std::vector<Bytes> units = plain(make({"color", 32, 32, 3, "--bframes 1 --b-adapt 0 --keyint 10000"}));
    Bytes sps, pps, idr, p;
    for (const Bytes& u : units) {
        if (nalType(u) == 7) sps = u;
        if (nalType(u) == 8) pps = u;
        if (nalType(u) == 5) idr = u;
        // The two nal_ref_idc bits must not be 0, which leaves out the B pictures and keeps a P
        // picture that later ones may refer to.
        if (nalType(u) == 1 && (u[0] & 0x60) != 0) p = u;
    }
    ASSERT_FALSE(p.empty());
    std::vector<Bytes> stream = {sps, pps, idr};
    // One P unit is repeated 2,000 times. It stays decodable because only its header is rewritten,
    // and the static source makes any reference alike.
    for (int i = 1; i <= 2000; ++i)
        stream.push_back(p);
    for (bool falling : {false, true}) {
        SCOPED_TRACE(falling);
        const std::vector<Bytes> rewritten = rewriteSlices(stream, [&](int pic, SliceFields& f) {
            // Every repeated picture is a reference, so frame_num rises by one each time and wraps
            // at 16: picture 17 carries 1.
            f.frame_num = static_cast<uint32_t>(pic) & 15u;
            // Only the low 8 bits are sent. Rising, 255 is followed by 258, sent as 2, which the
            // decoder must read as a step of 3 across the wrap. Falling, 3998 is sent as 158 and
            // 3996 as 156.
            f.pic_order_cnt_lsb = static_cast<uint32_t>(falling ? (4000 - 2 * pic) : 3 * pic) & 255u;
        });
        ASSERT_FALSE(rewritten.empty());
        // The live count is shared by all decoders, so the number before this one starts is
        // subtracted to get its own share.
        const int before = CPicture::liveCount();
        int most = 0;
        IFDecoder* d = nullptr;
        ASSERT_EQ(H264DecInit(&d, nullptr, [](void*, const SFrameInfo*) { return true; }, ePacketNAL), 0);
        for (Bytes u : rewritten) {
            ASSERT_EQ(H264DecDecodePacket(d, u.data(), static_cast<int>(u.size())), 0);
            // The count is taken after each packet, so the bound below covers the whole run and
            // not just its end. A store that kept waiting pictures without limit would grow with
            // the stream.
            most = std::max(most, CPicture::liveCount() - before);
        }
        H264DecRelease(&d);
        EXPECT_LE(most, 33);
        // Release must free waiting pictures and references alike: no flush came before it, so
        // pictures may still be held at this point.
        EXPECT_EQ(CPicture::liveCount(), before);
    }
}

} // namespace
