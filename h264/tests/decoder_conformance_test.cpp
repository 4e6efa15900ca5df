// Bit-exactness with ffmpeg: every frame's MD5 equals ffmpeg's, in order, after a
// final flush, in every framing. One representative stream per axis runs here; the
// first difference is told with its macroblock's type and QP.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "H264DecodeOracle.h"
#include "H264HeaderRewriter.h"
#include "H264ParamSetWriter.h"
#include "H264PocRewriter.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// Each CorpusEntry becomes one test: its recipe is encoded to a file by the shared maker, and that
// file goes through expectBitExact. DecoderCorpus derives from this fixture and so gets the same
// tool check and the same maker.
class DecoderConformance : public ::testing::TestWithParam<CorpusEntry> {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so a machine without
    // the tools reports a failure, not a pass or a skip.
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    }
    // The maker is a function-local static, built on the first call and then shared by the
    // parameterised tests of both suites. The other tests own a maker each.
    static H264StreamMaker& maker()
    {
        static H264StreamMaker m;
        return m;
    }
};

// Decodes path in the framing and compares with ffmpeg frame by frame.
void expectBitExact(const std::string& path, EPacketType framing)
{
    SCOPED_TRACE("framing " + std::to_string(framing));
    std::string error;
    const std::vector<std::string> md5 = ffmpegFrameMd5(path, &error);
    // An ASSERT inside this helper returns from the helper alone. The calling test goes on, so a
    // failure in one framing doesn't keep the next framing from being tried.
    ASSERT_FALSE(md5.empty()) << error;
    const std::vector<Bytes> packets = packetsForFraming(path, framing, &error);
    ASSERT_FALSE(packets.empty()) << error;
    const DecodeRun run = decodeStream(packets, framing);
    EXPECT_EQ(run.firstError(), 0);
    // The frame counts are compared first. If they differ, same is false and the loop is never
    // entered, which keeps run.frames[i] within bounds when the decoder delivered too few frames.
    bool same = run.frames.size() == md5.size();
    for (std::size_t i = 0; same && i < md5.size(); ++i)
        same = run.frames[i].md5 == md5[i];
    // MD5s show that a frame differs but not where. The raw decoding and the macroblock notes are
    // therefore made only after a mismatch, and the notes come from the Annex B packets whatever
    // framing was decoded.
    if (!same) {
        const Bytes raw = ffmpegRawYuv(path, &error);
        const MacroblockNotes notes = macroblockNotes(packetsForFraming(path, ePacketAnnexB));
        ADD_FAILURE() << compareWithRaw(run, raw, &notes);
    }
}

TEST_P(DecoderConformance, BitExactWithFfmpeg)
{
    const std::string path = maker().make(GetParam().recipe);
    ASSERT_FALSE(path.empty()) << maker().lastError();
    expectBitExact(path, ePacketNAL);
    expectBitExact(path, ePacketAnnexB);
}

// These streams are compared in the NAL framing only; the DecoderCorpus suite also runs them as
// Annex B.
TEST(DecoderOpenH264, LongTermReferencesAndTemporalLayers)
{
    H264StreamMaker maker;
    for (const CorpusEntry& e : openh264Corpus()) {
        SCOPED_TRACE(e.name);
        const std::string path = maker.makeOpenH264(e.recipe);
        // GTEST_SKIP returns from the test, so the first stream without a path ends the loop and
        // marks the whole test as skipped.
        if (path.empty())
            GTEST_SKIP() << "the openh264 harness was not built";
        expectBitExact(path, ePacketNAL);
    }
}

// The list starts with intra pictures and no deblocking, then adds P and B pictures, the loop
// filter, pyramids, weights and slices, so the names that fail narrow down the cause. Names must
// stay distinct after nameOf, because GoogleTest stops on duplicate test names.
std::vector<CorpusEntry> intraCorpus()
{
    // The default is three frames of 176 x 144, that is 11 x 9 macroblocks. The fade entry spells
    // out its recipe because this helper fixes the source.
    auto q = [](const char* opts, int frames = 3) { return StreamRecipe{"testsrc2", 176, 144, frames, opts}; };
    return {
        {"intra cavlc", q("--keyint 1 --no-deblock --no-cabac --profile main")},
        {"intra cabac", q("--keyint 1 --no-deblock --profile main")},
        {"intra 8x8 cabac", q("--keyint 1 --no-deblock --profile high")},
        {"intra 8x8 cavlc", q("--keyint 1 --no-deblock --no-cabac --profile high")},
        {"p cavlc", q("--no-deblock --no-cabac --bframes 0 --profile main", 6)},
        {"p cabac", q("--no-deblock --bframes 0 --profile main --weightp 0", 6)},
        {"b cabac", q("--no-deblock --bframes 2 --profile main --weightp 0", 8)},
        {"deblock intra", q("--keyint 1 --profile high", 3)},
        {"deblock p", q("--bframes 0 --profile high", 6)},
        {"deblock high", q("--bframes 2 --profile high", 8)},
        {"deblock cavlc 8x8", q("--bframes 2 --profile high --no-cabac", 8)},
        {"pyramid", q("--bframes 3 --b-pyramid normal", 12)},
        {"temporal direct pyramid", q("--bframes 3 --b-pyramid normal --direct temporal", 12)},
        {"weightp 2 weightb fade", StreamRecipe{"testsrc2,fade=in:0:10", 176, 144, 10, "--weightp 2 --weightb --bframes 2 --ref 3"}},
        {"ref 16", q("--ref 16 --bframes 3 --b-pyramid normal", 24)},
        {"crop rect", q("--crop-rect 2,2,4,6", 4)},
        {"slices constrained intra", q("--slices 3 --constrained-intra --no-cabac", 6)},
        {"deblock offsets", q("--deblock -3:2 --chroma-qp-offset -4", 6)},
    };
}

// GoogleTest takes only letters, digits and underscores in these names, so "p cavlc" becomes
// "p_cavlc". The cast matters because isalnum is undefined for a negative char.
std::string nameOf(const ::testing::TestParamInfo<CorpusEntry>& info)
{
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Axes, DecoderConformance, ::testing::ValuesIn(intraCorpus()), nameOf);

// Streams rewritten beyond what x264 writes, each compared with ffmpeg's decoding
// of the rewritten file (CAVLC, so that slice data keeps its bits after a new header).
class DecoderRewritten : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!H264StreamMaker::toolsAvailable())
            GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    }
    // Writes units as an Annex B file next to the maker's streams.
    std::string write(const std::vector<Bytes>& units, const std::string& name)
    {
        const std::string path = maker.folder() + "/" + name + ".264";
        FILE* f = std::fopen(path.c_str(), "wb");
        for (const Bytes& u : units) {
            // Emulation prevention must come before the start code. Done the other way round, it
            // would put a 03 byte into the start code itself.
            const Bytes a = annexB(addEmulationPrevention(u));
            std::fwrite(a.data(), 1, a.size(), f);
        }
        std::fclose(f);
        return path;
    }
    // ASSERT can't be used in a function that returns a value, so a failed encoding is recorded
    // with EXPECT and an empty vector is returned. The callers assert on that before they go on.
    std::vector<Bytes> units(const StreamRecipe& r)
    {
        const std::string path = maker.make(r);
        EXPECT_FALSE(path.empty()) << maker.lastError();
        return path.empty() ? std::vector<Bytes>{} : packetsForFraming(path, ePacketNAL);
    }
    // The type is the low five bits of the header byte. The unit must not be empty, since u[0] is
    // read unchecked.
    static int typeOf(const Bytes& u) { return u[0] & 0x1f; }
    H264StreamMaker maker;
};

// Cr gets an offset of -7 while Cb keeps the one x264 wrote, so a decoder that used one offset for
// both planes would differ. The slices can stay as they are: the offset changes dequantisation and
// deblocking, not how CAVLC data is parsed.
TEST_F(DecoderRewritten, CrWithItsOwnSecondOffset)
{
    std::vector<Bytes> s = units({"testsrc2", 176, 144, 6, "--profile high --no-cabac --bframes 1 --chroma-qp-offset 2"});
    ASSERT_FALSE(s.empty());
    Bytes sps;
    for (Bytes& u : s) {
        // The SPS is kept for rewritePps, so it has to precede the PPS in the stream.
        if (typeOf(u) == 7)
            sps = u;
        if (typeOf(u) == 8)
            u = rewritePps(sps, u, [](PpsFields& f) { f.second_chroma_qp_index_offset = -7; });
        ASSERT_FALSE(u.empty());
    }
    expectBitExact(write(s, "second-offset"), ePacketNAL);
}

// The high QP raises the filter's thresholds, so a wrong choice of slice shows in the samples. The
// slice below still filters its own top edge and so changes rows of the unfiltered slice.
TEST_F(DecoderRewritten, OneSliceOfAPictureUnfiltered)
{
    const std::vector<Bytes> s = units({"mandelbrot", 176, 144, 6, "--profile main --no-cabac --bframes 0 --slices 3 --qp 38"});
    ASSERT_FALSE(s.empty());
    // Counts the later slices of picture 2 only, because && stops before slice++ elsewhere. The
    // second slice sees 0 and is changed; the third sees 1 and is kept.
    int slice = 0;
    const std::vector<Bytes> rewritten = rewriteSlices(s, [&](int picture, SliceFields& f) {
        // The middle slice of picture 2 only: the filter must keep each slice's idc.
        if (picture == 2 && f.first_mb_in_slice != 0 && slice++ == 0)
            f.disable_deblocking_filter_idc = 1;
    });
    ASSERT_FALSE(rewritten.empty());
    expectBitExact(write(rewritten, "idc-1"), ePacketNAL);
}

// Operation 5 drops the earlier references but leaves picture 3 itself as one, and counting goes
// on as if its frame_num had been 0. Picture 4 therefore carries 1 and picture 5 carries 2. With
// --ref 1 no later picture needs a dropped reference.
TEST_F(DecoderRewritten, MarkingOperationFiveRestartsFrameNumAndPoc)
{
    const std::vector<Bytes> s = units({"testsrc2", 176, 144, 8, "--profile main --no-cabac --bframes 0 --ref 1"});
    ASSERT_FALSE(s.empty());
    const std::vector<Bytes> rewritten = rewriteSlices(s, [](int picture, SliceFields& f) {
        if (picture == 3)
            f.marking = {MarkingOp{5, 0, 0}};
        if (picture > 3)
            f.frame_num = static_cast<uint32_t>(picture - 3);
    });
    ASSERT_FALSE(rewritten.empty());
    expectBitExact(write(rewritten, "mmco5"), ePacketNAL);
}

TEST_F(DecoderRewritten, BSlicesWithExplicitWeights)
{
    const std::vector<Bytes> s = units({"testsrc2,fade=in:0:8", 176, 144, 8, "--profile high --no-cabac --bframes 2 --ref 2 --weightp 0"});
    ASSERT_FALSE(s.empty());
    // Both PPS versions are kept: the slice header's layout depends on weighted_bipred_idc, so the
    // old header goes with pps and the new one with weightedPps.
    Bytes sps, pps, weightedPps;
    std::vector<Bytes> out;
    for (const Bytes& u : s) {
        if (typeOf(u) == 7)
            sps = u;
        if (typeOf(u) == 8) {
            pps = u;
            // Value 1 means explicit weights, which obliges every B slice header to carry a weight
            // table. Changing the PPS alone would make those headers unreadable.
            weightedPps = rewritePps(sps, u, [](PpsFields& f) { f.weighted_bipred_idc = 1; });
            out.push_back(weightedPps);
            continue;
        }
        if (typeOf(u) != 1 && typeOf(u) != 5) {
            out.push_back(u);
            continue;
        }
        out.push_back(rewriteSliceHeader(sps, pps, weightedPps, u, [](SliceFields& f) {
            // Slice types 1 and 6 both mean B, and 6 % 5 is 1. Other slices keep their fields.
            if (f.slice_type % 5 != 1)
                return;
            // A denominator of 5 makes 32 the neutral luma weight, and 4 makes 16 the neutral
            // chroma weight.
            f.luma_log2_weight_denom = 5;
            f.chroma_log2_weight_denom = 4;
            // The table needs one entry for each active reference, and the header stores that
            // number less one.
            const int counts[2] = {int(f.num_ref_idx_l0_active_minus1) + 1, int(f.num_ref_idx_l1_active_minus1) + 1};
            for (int list = 0; list < 2; ++list) {
                f.weights[list].clear();
                for (int i = 0; i < counts[list]; ++i) {
                    WeightEntry e;
                    e.luma = true;
                    // List 0 gets 40, 37 and so on, list 1 gets 22, 23. For the first entries, two
                    // samples a and b give (40a + 22b + 32) >> 6, plus an offset of (-3 + 5 + 1)
                    // >> 1 = 1. Swapped lists or a lost rounding term would show.
                    e.lumaWeight = list == 0 ? 40 - 3 * i : 22 + i;
                    e.lumaOffset = list == 0 ? -3 : 5;
                    // Entries after the first send no chroma weights, so the neutral weight has to
                    // be used for them within the same table.
                    e.chroma = i == 0;
                    e.chromaWeight[0] = 18;
                    e.chromaWeight[1] = 12;
                    e.chromaOffset[0] = 2;
                    e.chromaOffset[1] = -4;
                    f.weights[list].push_back(e);
                }
            }
        }));
        ASSERT_FALSE(out.back().empty());
    }
    expectBitExact(write(out, "bipred-explicit"), ePacketNAL);
}

// A hand-made CAVLC picture of 2 x 2 macroblocks at QP 40, deblocked: I_PCM samples
// near the DC prediction of their Intra_16x16 neighbours, so that the edges between
// them are filtered with the I_PCM macroblocks' QP of 0, not the running 40.
TEST_F(DecoderRewritten, PcmAndIntra16x16EdgesAtQp40)
{
    SpsFields sps;
    sps.pic_width_in_mbs_minus1 = 1;
    sps.pic_height_in_map_units_minus1 = 1;
    PpsFields pps;
    // The initial QP is 26 + 14 = 40.
    pps.pic_init_qp_minus26 = 14;
    SliceFields slice;
    slice.nal_unit_type = 5;
    slice.slice_type = 7;
    // Header and macroblocks share one writer because CAVLC slice data starts at the very next bit
    // after the header, without alignment.
    H264BitWriter w;
    writeSliceHeader(w, sps, pps, slice);
    auto pcm = [&](int seed) {
        w.ue(25).alignZero();
        for (int i = 0; i < 256; ++i)
            w.u(8, 124 + (i % 16 + i / 16 + seed) % 7);
        for (int i = 0; i < 128; ++i)
            w.u(8, 126 + (i + seed) % 5);
    };
    // Intra_16x16, DC prediction, no AC and no chroma coefficients; the DC list is
    // empty and its nC is 16 (an I_PCM neighbour counts 16 coefficients per block).
    auto intra16 = [&] { w.ue(3).ue(0).se(0).bits("000011"); };
    // The I_PCM macroblocks lie on one diagonal, so each Intra_16x16 one has a single decoded
    // neighbour, an I_PCM one, and nC is 16 for both. An edge between the kinds is filtered at (0
    // + 40 + 1) >> 1 = 20.
    pcm(0);
    intra16();
    intra16();
    pcm(3);
    w.trailing();
    const std::vector<Bytes> units = {makeSPS(sps), makePPS(pps), nalUnit(3, 5, w.bytes())};
    const std::string path = write(units, "pcm-qp40");
    // Decoding the units straight from memory first makes a refused unit end the test before the
    // comparison with ffmpeg.
    const DecodeRun run = decodeStream(units, ePacketNAL);
    ASSERT_EQ(run.firstError(), 0);
    expectBitExact(path, ePacketNAL);
}

// Framing 2: the packets ffmpeg's RTP muxer sends for the stream, fragmented units
// included.
TEST(DecoderRtp, PacketsOfFfmpegsMuxerAreBitExact)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    H264StreamMaker maker;
    // The low QP makes the coded pictures large, so that units exceed one RTP packet and get
    // fragmented.
    const std::string path = maker.make({"mandelbrot", 352, 288, 6, "--profile high --bframes 2 --qp 12"});
    ASSERT_FALSE(path.empty()) << maker.lastError();
    expectBitExact(path, ePacketRTP);
}

// The whole x264 and openh264 corpus of the parser suites: run by hand with
// KMO_H264_FULL_CORPUS=1 (see docs/testing.md); CI keeps the axes above.
class DecoderCorpus : public DecoderConformance {};

std::vector<CorpusEntry> fullCorpus()
{
    // Only the variable's presence counts, so a value of 0 switches the corpus on too. Without it
    // the list is empty and no test is made.
    if (std::getenv("KMO_H264_FULL_CORPUS") == nullptr)
        return {};
    std::vector<CorpusEntry> all = x264Corpus();
    for (const CorpusEntry& e : openh264Corpus()) {
        CorpusEntry o = e;
        // The prefix tells the test body which encoder to use; it is nine characters long and is
        // cut off again there.
        o.recipe.source = "openh264:" + o.recipe.source;
        all.push_back(o);
    }
    return all;
}

TEST_P(DecoderCorpus, BitExactWithFfmpeg)
{
    StreamRecipe r = GetParam().recipe;
    std::string path;
    if (r.source.rfind("openh264:", 0) == 0) {
        r.source = r.source.substr(9);
        path = maker().makeOpenH264(r);
        if (path.empty())
            GTEST_SKIP() << "the openh264 harness was not built";
    } else {
        path = maker().make(r);
    }
    ASSERT_FALSE(path.empty()) << maker().lastError();
    expectBitExact(path, ePacketNAL);
    expectBitExact(path, ePacketAnnexB);
}

// With an empty list the suite has no instances, which GoogleTest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DecoderCorpus);
INSTANTIATE_TEST_SUITE_P(Corpus, DecoderCorpus, ::testing::ValuesIn(fullCorpus()), nameOf);

} // namespace

namespace com::morvane::h264::testkit {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to be in this namespace, not in
// the unnamed one. A failing test then shows its name and options, not raw bytes.
void PrintTo(const CorpusEntry& e, std::ostream* os) { *os << e.name << " (" << e.recipe.x264Options << ")"; }
} // namespace com::morvane::h264::testkit
