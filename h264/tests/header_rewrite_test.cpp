// Real x264 slices with chosen header fields changed (the slice data kept): the
// unchanged rewrite still parses to its stop bit, each out-of-range value gives its code.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "H264Exception.h"
#include "H264HeaderRewriter.h"
#include "H264ParseDriver.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// One SPS, one PPS and the slices that use them, which is what both rewriteSliceHeader and parse
// need.
struct Stream {
    Bytes sps, pps;
    std::vector<Bytes> slices;  // bare slice NAL units in order
};

Stream load(const std::string& path)
{
    Stream s;
    for (const Bytes& p : splitAnnexB(readBinaryFile(path))) {
        Bytes nal = toPlainNal(p);
        const int type = nal[0] & 0x1F;
        // A repeated parameter set replaces the earlier one, so the last SPS and PPS of the stream
        // are kept. Units of other types, such as SEI, are dropped.
        if (type == 7)
            s.sps = nal;
        else if (type == 8)
            s.pps = nal;
        else if (type == 1 || type == 5)
            s.slices.push_back(nal);
    }
    return s;
}

// Feeds the parameter sets and the slices up to `last` (bare units); returns the code of the last.
int parse(const Stream& s, std::size_t last, const Bytes& replacement, std::vector<SliceReport>* reports = nullptr)
{
    // A new driver for each call keeps a refused slice from affecting the next case. The units are
    // bare, without start codes, hence ePacketNAL.
    H264ParseDriver d(ePacketNAL);
    EXPECT_EQ(d.feed(s.sps), 0);
    EXPECT_EQ(d.feed(s.pps), 0);
    int code = 0;
    // The earlier slices go in unchanged so that a P slice finds the pictures before it. Their
    // codes are overwritten; the one from the replacement is what remains.
    for (std::size_t i = 0; i <= last; ++i)
        code = d.feed(i == last ? replacement : s.slices[i]);
    if (reports != nullptr)
        *reports = d.slices;
    return code;
}

} // namespace

// Shows first that rewriting by itself does no harm, so that a code in the second half can be put
// down to the changed field.
TEST(HeaderRewrite, ChangedFieldsGiveTheirCodes)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    H264StreamMaker maker;
    const std::string path = maker.make(StreamRecipe{"testsrc2", 176, 144, 4, "--profile baseline --ref 2"});
    ASSERT_FALSE(path.empty()) << maker.lastError();
    const Stream s = load(path);
    // The cases below use slices 0 and 1.
    ASSERT_GE(s.slices.size(), 2u);

    // Unchanged: every slice, rewritten, parses whole.
    for (std::size_t i = 0; i < s.slices.size(); ++i) {
        const Bytes same = rewriteSliceHeader(s.sps, s.pps, s.slices[i], [](SliceFields&) {});
        ASSERT_FALSE(same.empty()) << i;
        std::vector<SliceReport> reports;
        EXPECT_EQ(parse(s, i, same, &reports), 0) << i;
        ASSERT_EQ(reports.size(), i + 1);
        // 176 by 144 samples are 11 by 9 macroblocks, 99 in one slice.
        EXPECT_EQ(reports.back().macroblocks, 99) << i;
        EXPECT_TRUE(reports.back().endedAtStopBit) << i;
    }

    // One change and its expected code. The change works on coded values, so counts are minus 1
    // and filter offsets are halved.
    struct Case {
        const char* name;
        std::size_t slice;  // 0: the IDR slice, 1: a P slice
        std::function<void(SliceFields&)> change;
        int code;
    };
    // A shift of 60 leaves the range 0 to 51 from whatever valid QP the slice had: 0 + 60 is 60
    // and 51 - 60 is -9. A halved offset of 7 means 14, above the limit of 12. Slice type 9 is 4
    // modulo 5, an SI slice. Modification codes end at 3 and marking operations at 6, so 4 and 7
    // are the first values outside.
    const Case cases[] = {
        {"QP 55", 0, [](SliceFields& f) { f.slice_qp_delta += 60; }, err::SliceQP},
        {"QP below 0", 0, [](SliceFields& f) { f.slice_qp_delta -= 60; }, err::SliceQP},
        {"alpha offset 14", 0, [](SliceFields& f) { f.slice_alpha_c0_offset_div2 = 7; }, err::Deblocking},
        {"deblocking idc 3", 0, [](SliceFields& f) { f.disable_deblocking_filter_idc = 3; }, err::Deblocking},
        {"SI slice", 0, [](SliceFields& f) { f.slice_type = 9; }, err::SliceTypeSPSI},
        {"missing PPS", 0, [](SliceFields& f) { f.pic_parameter_set_id = 7; }, err::MissingParamSet},
        {"33 active references", 1,
         [](SliceFields& f) {
             // The count is coded only when the override flag is set, so both fields change; 32 +
             // 1 gives 33 references, one above the largest list the standard allows.
             f.num_ref_idx_active_override_flag = true;
             f.num_ref_idx_l0_active_minus1 = 32;
         },
         err::RefCount},
        {"modification idc 4", 1, [](SliceFields& f) { f.modifications[0] = {{4, 0}}; }, err::ModificationIdc},
        {"marking operation 7", 1, [](SliceFields& f) { f.marking = {{7, 0, 0}}; }, err::MarkingOp},
    };
    for (const Case& c : cases) {
        // Each case starts from the original slice, so changes do not add up.
        const Bytes changed = rewriteSliceHeader(s.sps, s.pps, s.slices[c.slice], c.change);
        ASSERT_FALSE(changed.empty()) << c.name;
        EXPECT_EQ(parse(s, c.slice, changed), c.code) << c.name;
    }
}
