// Parameter sets and slice headers written by the syntax writer: parsed back by the
// decoder's reader field by field, and read by ffmpeg's trace_headers (the header
// oracle) for the encoder's own configurations.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CAnalyzerCAVLC.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CNALWriter.h"
#include "CParamCenter.h"
#include "CSyntaxGenCAVLC.h"
#include "H264Streams.h"
#include "MacroBlock.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

using Sink = UnitSink;

// A Baseline 176x144 configuration as the encoder sets it up by default.
void baseline(CParamCenter& c, uint32_t widthMbs = 11, uint32_t heightMbs = 9)
{
    c.profile_idc = 66;
    c.constraint_set_flags[0] = true;
    c.constraint_set_flags[1] = true;
    c.level_idc = 21;
    c.seq_parameter_set_id = 0;
    c.chroma_format_idc = 1;
    // Nine bits let frame_num run from 0 to 511, which the P slice cases below rely on.
    c.log2_max_frame_num = 9;
    // Type 2 derives the output order from frame_num, so the slice header carries no order count
    // fields.
    c.pic_order_cnt_type = 2;
    c.max_num_ref_frames = 1;
    c.PicWidthInMbs = widthMbs;
    // Map units and frame rows are equal because the pictures are coded as frames only.
    c.PicHeightInMapUnits = heightMbs;
    c.FrameHeightInMbs = heightMbs;
    c.pic_parameter_set_id = 0;
    c.num_slice_groups = 1;
    c.num_ref_idx_l0_default_active = 1;
    c.num_ref_idx_l1_default_active = 1;
    // The slice QP is coded as a difference from this value, so QP 30 becomes a slice_qp_delta of
    // 4.
    c.pic_init_qp = 26;
    c.pic_init_qs = 26;
    // Without this flag the slice header could not carry disable_deblocking_filter_idc. The value
    // 1 turns the filter off, and the two filter offsets are then not sent.
    c.deblocking_filter_control_present_flag = true;
    c.disable_deblocking_filter_idc = 1;
    c.num_ref_idx_l0_active = 1;
    // An IDR picture is also a reference picture, so a case that clears refFlag has to clear this
    // flag too.
    c.IdrPicFlag = true;
    c.refFlag = true;
    c.slice_type = 2;
}

// One configuration: setup changes a record already filled by baseline(), and qp is handed to the
// slice header writer apart from the record.
struct HeaderCase {
    const char* name;
    std::function<void(CParamCenter&)> setup;
    int qp;
};

// The oracle test picks entries by index (0, 1, 2 and 5), so new cases belong at the end unless
// those indices are adjusted.
const std::vector<HeaderCase>& headerCases()
{
    static const std::vector<HeaderCase> cases = {
        {"Baseline 176x144 IDR", [](CParamCenter&) {}, 26},
        {"100x100 cropped", [](CParamCenter& c) {
             // Seven macroblocks make 112 samples each way, and cropping 12 at the right and
             // bottom leaves 100x100. The record holds samples; the stream holds units of two for
             // 4:2:0, so 6 is written.
             baseline(c, 7, 7);
             c.frame_cropping_flag = true;
             c.crop_right = 12;
             c.crop_bottom = 12;
         }, 30},
        {"High with the 8x8 transform and chroma offsets", [](CParamCenter& c) {
             // A High profile SPS carries extra fields, starting with chroma_format_idc, that a
             // Baseline one lacks.
             c.profile_idc = 100;
             c.constraint_set_flags[0] = false;
             c.constraint_set_flags[1] = false;
             c.level_idc = 41;
             c.direct_8x8_inference_flag = true;
             // Makes the PPS end with three more fields, among them the second chroma offset.
             // Without them a decoder takes the first offset for both planes.
             c.transform_8x8_mode_flag = true;
             c.chroma_qp_index_offset = -3;
             c.second_chroma_qp_index_offset = 5;
             c.constrained_intra_pred_flag = true;
         }, 12},
        {"P reference slice overriding two default references with three", [](CParamCenter& c) {
             c.max_num_ref_frames = 4;
             c.num_ref_idx_l0_default_active = 2;
             // Three active references against a default of two need the override flag and an
             // explicit count in the slice header.
             c.num_ref_idx_l0_active = 3;
             c.IdrPicFlag = false;
             c.slice_type = 0;
             c.frame_num = 300;
             c.disable_deblocking_filter_idc = 0;
             // The stream holds half of each offset, so only even values survive: -6 is sent as -3
             // and 12 as 6.
             c.FilterOffsetA = -6;
             c.FilterOffsetB = 12;
         }, 51},
        {"non-reference P slice with bands' deblocking", [](CParamCenter& c) {
             c.IdrPicFlag = false;
             // A non-reference slice has a zero nal_ref_idc, hence the header byte 0x01 expected
             // below, and carries no reference marking syntax.
             c.refFlag = false;
             c.slice_type = 0;
             // The largest value that fits in nine bits.
             c.frame_num = 511;
             // Value 2 filters inside the slice but not across its edges, and the filter offsets
             // are still sent.
             c.disable_deblocking_filter_idc = 2;
         }, 0},
        {"IDR picture id 65535, sixteen frame_num bits", [](CParamCenter& c) {
             // The largest idr_pic_id, together with the largest allowed frame_num length, tests
             // the upper end of both fields.
             c.idr_pic_id = 65535;
             c.log2_max_frame_num = 16;
         }, 40},
        {"POC type 0 with a negative lsb and a bottom delta", [](CParamCenter& c) {
             c.pic_order_cnt_type = 0;
             c.log2_max_pic_order_cnt_lsb = 6;
             c.MaxPicOrderCntLsb = 64;
             // The field has six bits and no sign, so -2 is written modulo 64 and read back as 62.
             c.pic_order_cnt_lsb = -2;
             // The bottom delta is sent only when this PPS flag is set.
             c.bottom_field_pic_order_in_frame_present_flag = true;
             c.delta_pic_order_cnt_bottom = -3;
         }, 26},
        {"POC type 1 with a cycle and redundant_pic_cnt", [](CParamCenter& c) {
             c.pic_order_cnt_type = 1;
             c.offset_for_non_ref_pic = -5;
             c.offset_for_top_to_bottom_field = 2;
             // Must equal the length of the array allocated next, since the comparison loop in the
             // test runs up to this count.
             c.num_ref_frames_in_pic_order_cnt_cycle = 3;
             c.offset_for_ref_frame = std::make_unique<int32_t[]>(3);
             c.offset_for_ref_frame[0] = 4;
             c.offset_for_ref_frame[1] = -7;
             c.offset_for_ref_frame[2] = 100;
             c.delta_pic_order_cnt[0] = -9;
             // The PPS flag puts redundant_pic_cnt into the slice header; without it the 3 would
             // not be sent.
             c.redundant_pic_cnt_present_flag = true;
             c.redundant_pic_cnt = 3;
         }, 26},
    };
    return cases;
}

// The units the writer makes for a case: SPS, PPS, and a slice header with the given QP.
std::vector<Bytes> writeHeaders(CParamCenter& c, int qp)
{
    // Declared before the writer so that it outlives it: the writer keeps handing finished units
    // to this object through the callback.
    Sink sink;
    CNALWriter writer;
    writer.init(0, 1250, &Sink::receive, &sink);
    CMBMapAndHistory map;
    MacroBlock mb;
    CSyntaxGenCAVLC gen;
    gen.init(&c, &map, &mb, &writer);
    gen.writeSPS(0);
    gen.writePPS(0);
    // Writes into a unit that stays open, unlike the two parameter sets, which are delivered as
    // units of their own. The returned length must match what the writer counted for this unit.
    const int bits = gen.writeSliceHeader(0, qp);
    EXPECT_EQ(static_cast<std::size_t>(bits), writer.bitsWritten());
    // Closes the slice unit. Without this call the sink would hold two units and not three.
    writer.finishNALU(true, false, 0);
    return sink.units;
}

} // namespace

TEST(ParamSetWriter, ParsedBackByTheDecoder)
{
    for (const HeaderCase& hc : headerCases()) {
        CParamCenter c;
        baseline(c);
        hc.setup(c);
        // Bands write their headers at once: the shared record keeps the picture's QP.
        const int32_t pictureQP = c.SliceQPY, pictureDelta = c.slice_qp_delta;
        std::vector<Bytes> units = writeHeaders(c, hc.qp);
        // Guards the indexing below. A failed ASSERT leaves the whole test, so the remaining cases
        // are not run.
        ASSERT_EQ(units.size(), 3u) << hc.name;
        EXPECT_EQ(c.SliceQPY, pictureQP) << hc.name;
        EXPECT_EQ(c.slice_qp_delta, pictureDelta) << hc.name;

        // A separate record, so that values can reach it only through the bitstream or the two
        // flags copied below.
        CParamCenter d;
        CNALReader reader;
        // Reading headers needs neither the neighbour map nor a macroblock, so both pointers are
        // null.
        CAnalyzerCAVLC parser(&d, &reader, nullptr, nullptr);
        reader.startNALU(units[0].data(), units[0].size());
        // The byte 0x67 combines nal_ref_idc 3 with unit type 7, and 0x68 below is the same with
        // type 8.
        ASSERT_EQ(units[0][0], 0x67);
        ASSERT_EQ(parser.readSPS(), 0) << hc.name;
        // The reader stops before the VUI flag.
        EXPECT_EQ(reader.u(1), 0u) << hc.name << ": vui_parameters_present_flag";
        EXPECT_FALSE(reader.moreData()) << hc.name << ": nothing after the SPS fields";
        reader.startNALU(units[1].data(), units[1].size());
        ASSERT_EQ(units[1][0], 0x68);
        ASSERT_EQ(parser.readPPS(), 0) << hc.name;
        EXPECT_FALSE(reader.moreData()) << hc.name;
        reader.startNALU(units[2].data(), units[2].size());
        // 0x65 is an IDR slice with nal_ref_idc 3, 0x21 a non-IDR slice with nal_ref_idc 1, and
        // 0x01 the same with nal_ref_idc 0.
        const uint8_t header = c.IdrPicFlag ? 0x65 : (c.refFlag ? 0x21 : 0x01);
        ASSERT_EQ(units[2][0], header) << hc.name;
        // Both flags steer the slice header syntax: idr_pic_id exists only in IDR slices and
        // reference marking only in reference ones. They must be set before parsing.
        d.IdrPicFlag = c.IdrPicFlag;
        d.refFlag = c.refFlag;
        ASSERT_EQ(parser.readSliceHeader_PPSid(), 0) << hc.name;
        ASSERT_EQ(parser.readSliceHeader_Rest(), 0) << hc.name;
        EXPECT_FALSE(reader.moreData()) << hc.name;

        // Each pair is the written value, then the parsed one, widened to 64 bits so that signed
        // and unsigned fields share a table. Where a field is not sent, the first value is what
        // the decoder infers, such as 0 for the filter offsets when deblocking is off.
        const std::map<std::string, std::pair<int64_t, int64_t>> fields = {
            {"profile_idc", {c.profile_idc, d.profile_idc}},
            {"constraint_set0_flag", {c.constraint_set_flags[0], d.constraint_set_flags[0]}},
            {"constraint_set1_flag", {c.constraint_set_flags[1], d.constraint_set_flags[1]}},
            {"level_idc", {c.level_idc, d.level_idc}},
            {"log2_max_frame_num", {c.log2_max_frame_num, d.log2_max_frame_num}},
            {"pic_order_cnt_type", {c.pic_order_cnt_type, d.pic_order_cnt_type}},
            {"offset_for_non_ref_pic", {c.offset_for_non_ref_pic, d.offset_for_non_ref_pic}},
            {"num_ref_frames_in_pic_order_cnt_cycle",
             {c.num_ref_frames_in_pic_order_cnt_cycle, d.num_ref_frames_in_pic_order_cnt_cycle}},
            {"max_num_ref_frames", {c.max_num_ref_frames, d.max_num_ref_frames}},
            {"PicWidthInMbs", {c.PicWidthInMbs, d.PicWidthInMbs}},
            {"PicHeightInMapUnits", {c.PicHeightInMapUnits, d.PicHeightInMapUnits}},
            {"direct_8x8_inference_flag", {c.direct_8x8_inference_flag, d.direct_8x8_inference_flag}},
            {"crop_right", {c.crop_right, d.crop_right}},
            {"crop_bottom", {c.crop_bottom, d.crop_bottom}},
            {"num_ref_idx_l0_default_active", {c.num_ref_idx_l0_default_active, d.num_ref_idx_l0_default_active}},
            {"chroma_qp_index_offset", {c.chroma_qp_index_offset, d.chroma_qp_index_offset}},
            {"second_chroma_qp_index_offset",
             {c.transform_8x8_mode_flag ? c.second_chroma_qp_index_offset : c.chroma_qp_index_offset,
              d.second_chroma_qp_index_offset}},
            {"constrained_intra_pred_flag", {c.constrained_intra_pred_flag, d.constrained_intra_pred_flag}},
            {"transform_8x8_mode_flag", {c.transform_8x8_mode_flag, d.transform_8x8_mode_flag}},
            {"slice_type", {c.slice_type, d.slice_type}},
            {"frame_num", {c.frame_num, d.frame_num}},
            {"idr_pic_id", {c.IdrPicFlag ? c.idr_pic_id : 0, d.idr_pic_id}},
            {"pic_order_cnt_lsb",
             {c.pic_order_cnt_type == 0 ? (c.pic_order_cnt_lsb + 64) % 64 : 0, d.pic_order_cnt_lsb}},
            {"delta_pic_order_cnt_bottom", {c.delta_pic_order_cnt_bottom, d.delta_pic_order_cnt_bottom}},
            {"delta_pic_order_cnt[0]", {c.delta_pic_order_cnt[0], d.delta_pic_order_cnt[0]}},
            {"redundant_pic_cnt", {c.redundant_pic_cnt, d.redundant_pic_cnt}},
            {"num_ref_idx_l0_active", {c.slice_type == 0 ? c.num_ref_idx_l0_active : c.num_ref_idx_l0_default_active,
                                       d.num_ref_idx_l0_active}},
            {"SliceQPY", {hc.qp, d.SliceQPY}},
            {"disable_deblocking_filter_idc", {c.disable_deblocking_filter_idc, d.disable_deblocking_filter_idc}},
            {"FilterOffsetA", {c.disable_deblocking_filter_idc == 1 ? 0 : c.FilterOffsetA, d.FilterOffsetA}},
            {"FilterOffsetB", {c.disable_deblocking_filter_idc == 1 ? 0 : c.FilterOffsetB, d.FilterOffsetB}},
        };
        for (const auto& [name, values] : fields)
            EXPECT_EQ(values.second, values.first) << hc.name << ": " << name;
        // Runs zero times unless the order count type 1 case set a cycle, so the unset arrays are
        // not touched.
        for (uint32_t i = 0; i < c.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            EXPECT_EQ(d.offset_for_ref_frame[i], c.offset_for_ref_frame[i]) << hc.name;
        // No case sets this flag itself. For the slice with three references against a default of
        // two, the check relies on the writer having recorded it in c.
        EXPECT_EQ(d.num_ref_idx_active_override_flag, c.num_ref_idx_active_override_flag) << hc.name;
    }
}

TEST(ParamSetWriter, MoreThanOneSliceGroupIsRefused)
{
    CParamCenter c;
    baseline(c);
    c.num_slice_groups = 2;
    Sink sink;
    CNALWriter writer;
    writer.init(0, 1250, &Sink::receive, &sink);
    CSyntaxGenCAVLC gen;
    // Null map and macroblock are enough here, as the picture parameter set is refused without
    // coding any macroblock.
    gen.init(&c, nullptr, nullptr, &writer);
    // The refusal must come before anything is delivered, which the empty sink confirms.
    EXPECT_EQ(codeOf([&] { gen.writePPS(0); }), err::InvalidConfig);
    EXPECT_TRUE(sink.units.empty());
}

// ffmpeg reads the encoder's parameter sets as we wrote them: 176x144 Baseline, the
// crop offsets of 100x100, and the three fields that end a PPS with the 8x8 transform.
TEST(ParamSetWriter, HeaderOracleReadsTheWrittenFields)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_SKIP() << "ffmpeg is not available";
    H264StreamMaker maker;
    // A field looked up by its syntax element name in the units whose title contains the given
    // text.
    struct Expect {
        const char* unit;
        const char* field;
        int64_t value;
    };
    struct Case {
        std::size_t header;  // index into headerCases()
        std::vector<Expect> expect;
    };
    // Values are the coded ones and not those of the record: width 11 shows as 10, a crop of 12 as
    // 6, QP 30 as a delta of 4, and sixteen frame_num bits as 12.
    const Case cases[] = {
        {0, {{"Sequence Parameter Set", "profile_idc", 66}, {"Sequence Parameter Set", "constraint_set0_flag", 1},
             {"Sequence Parameter Set", "constraint_set1_flag", 1}, {"Sequence Parameter Set", "level_idc", 21},
             {"Sequence Parameter Set", "pic_order_cnt_type", 2}, {"Sequence Parameter Set", "max_num_ref_frames", 1},
             {"Sequence Parameter Set", "pic_width_in_mbs_minus1", 10},
             {"Sequence Parameter Set", "pic_height_in_map_units_minus1", 8},
             {"Sequence Parameter Set", "frame_cropping_flag", 0},
             {"Sequence Parameter Set", "vui_parameters_present_flag", 0},
             {"Picture Parameter Set", "deblocking_filter_control_present_flag", 1},
             {"Slice Header", "slice_type", 2}, {"Slice Header", "slice_qp_delta", 0},
             {"Slice Header", "disable_deblocking_filter_idc", 1}}},
        {1, {{"Sequence Parameter Set", "frame_cropping_flag", 1},
             {"Sequence Parameter Set", "frame_crop_left_offset", 0},
             {"Sequence Parameter Set", "frame_crop_right_offset", 6},
             {"Sequence Parameter Set", "frame_crop_top_offset", 0},
             {"Sequence Parameter Set", "frame_crop_bottom_offset", 6},
             {"Slice Header", "slice_qp_delta", 4}}},
        {2, {{"Sequence Parameter Set", "profile_idc", 100}, {"Sequence Parameter Set", "chroma_format_idc", 1},
             {"Picture Parameter Set", "constrained_intra_pred_flag", 1},
             {"Picture Parameter Set", "transform_8x8_mode_flag", 1},
             {"Picture Parameter Set", "pic_scaling_matrix_present_flag", 0},
             {"Picture Parameter Set", "second_chroma_qp_index_offset", 5},
             {"Picture Parameter Set", "chroma_qp_index_offset", -3}}},
        {5, {{"Slice Header", "idr_pic_id", 65535}, {"Sequence Parameter Set", "log2_max_frame_num_minus4", 12}}},
    };
    int n = 0;
    for (const Case& oc : cases) {
        const HeaderCase& hc = headerCases()[oc.header];
        CParamCenter c;
        baseline(c);
        hc.setup(c);
        std::vector<Bytes> units = writeHeaders(c, hc.qp);
        // The counter gives each case a file of its own in the maker's folder.
        const std::string path = maker.folder() + "/written_headers_" + std::to_string(n++) + ".264";
        {
            // The inner scope closes the stream, so the data is flushed to disk before ffmpeg
            // opens the file.
            std::ofstream out(path, std::ios::binary);
            for (const Bytes& u : units) {
                // The units come without start codes, which a raw .264 file needs to separate
                // them.
                const Bytes framed = annexB(u, true);
                out.write(reinterpret_cast<const char*>(framed.data()), static_cast<std::streamsize>(framed.size()));
            }
        }
        std::string error;
        const std::vector<OracleUnit> oracle = headerOracle(path, &error);
        // An empty result stops the test with ffmpeg's message, since no field could be compared.
        ASSERT_FALSE(oracle.empty()) << hc.name << "\n" << error;
        for (const Expect& e : oc.expect) {
            bool found = false;
            for (const OracleUnit& u : oracle) {
                // Titles are matched by substring, so text around the unit's name does not matter.
                if (u.title.find(e.unit) == std::string::npos)
                    continue;
                const std::vector<int64_t> v = u.values(e.field);
                if (!v.empty()) {
                    // The first matching unit that shows the field decides, and its first value is
                    // compared.
                    EXPECT_EQ(v.front(), e.value) << hc.name << ": " << e.field;
                    found = true;
                    break;
                }
            }
            // Without this check a field that ffmpeg does not print would pass unnoticed.
            EXPECT_TRUE(found) << hc.name << ": ffmpeg shows no " << e.unit << " " << e.field;
        }
    }
}
