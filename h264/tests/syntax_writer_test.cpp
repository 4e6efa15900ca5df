// The syntax writer end to end: parameter sets, slice headers and slices of random
// macroblocks written by CSyntaxGenCAVLC or CSyntaxGenCABAC and parsed back by the
// decoder's own parser (CAnalyzerCAVLC, CAnalyzerCABAC), field by field and
// coefficient by coefficient.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CAnalyzerCABAC.h"
#include "CAnalyzerCAVLC.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CNALWriter.h"
#include "CParamCenter.h"
#include "CSyntaxGenCABAC.h"
#include "CSyntaxGenCAVLC.h"
#include "MacroBlock.h"
#include "MbTypeTables.h"
#include "ScanTables.h"
#include "H264DecodeOracle.h"
#include "H264Streams.h"
#include "h264_test_support.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;
using namespace com::morvane::h264::tests;

namespace {

using Sink = UnitSink;

// One row of the test matrix. fillCenter turns it into parameter set values and MacroblockMaker
// draws its macroblocks within it, so stream and content agree, for instance on the 8x8 transform
// and on valid reference indices. Rows that leave out cabac are CAVLC streams.
struct StreamShape {
    const char* name;
    bool high;              // High profile with the 8x8 transform, else Baseline
    uint32_t widthMbs;
    uint32_t heightMbs;
    uint16_t refs;          // active references of P slices (default: refs, or 1 when overridden)
    bool overrideRefs;      // the PPS default differs from the slices' count
    bool constrainedIntra;
    bool cabac = false;     // entropy_coding_mode_flag: Main, or High with the 8x8 transform
};

// The values every parameter set and slice header of the test streams carries.
void fillCenter(CParamCenter& c, const StreamShape& s)
{
    // The 8x8 transform needs High (100) whichever entropy coder is used. Without it CABAC needs
    // Main (77), since Baseline (66) has CAVLC only.
    c.profile_idc = s.high ? 100 : (s.cabac ? 77 : 66);
    c.constraint_set_flags[0] = !s.high && !s.cabac;
    c.entropy_coding_mode_flag = s.cabac;
    // The value has to stay within 0 to 2. The shapes have 1, 2 or 3 references, which give 1, 2
    // and 0, so all three initialisations of the contexts are used.
    c.cabac_init_idc = s.refs % 3;
    c.constraint_set_flags[1] = true;
    c.level_idc = 30;
    c.seq_parameter_set_id = 0;
    c.chroma_format_idc = 1;
    c.log2_max_frame_num = 5;
    // With type 2 the output order follows from frame_num, so the slice headers carry no picture
    // order count fields.
    c.pic_order_cnt_type = 2;
    c.max_num_ref_frames = s.refs;
    c.PicWidthInMbs = s.widthMbs;
    c.PicHeightInMapUnits = s.heightMbs;
    c.FrameHeightInMbs = s.heightMbs;
    c.direct_8x8_inference_flag = s.high;
    c.pic_parameter_set_id = 0;
    c.pps_seq_parameter_set_id = 0;
    c.num_slice_groups = 1;
    // With overrideRefs the PPS says 1 while the slices use refs, so the count reaches the parser
    // only if the slice header sends its override.
    c.num_ref_idx_l0_default_active = s.overrideRefs ? 1 : s.refs;
    c.num_ref_idx_l1_default_active = 1;
    c.pic_init_qp = 26;
    c.pic_init_qs = 26;
    c.deblocking_filter_control_present_flag = true;
    c.constrained_intra_pred_flag = s.constrainedIntra;
    c.transform_8x8_mode_flag = s.high;
    c.num_ref_idx_l0_active = s.refs;
    c.disable_deblocking_filter_idc = 0;
    c.FilterOffsetA = 2;
    c.FilterOffsetB = -4;
}

// Sets a rectangle in an array of 16 entries, one for each 4x4 block in raster order; the position
// and size are in blocks. fill(a, 2, 0, 2, 2, v) sets entries 2, 3, 6 and 7, the upper right 8x8
// block.
template <class T>
void fill(T* a, int x, int y, int w, int h, const T& v)
{
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            a[4 * j + i] = v;
}

// What one macroblock was given to write.
struct Written {
    // Copied after the macroblock was written, so it also holds what make leaves to the writer,
    // such as mbQpDelta and the coefficient counts.
    SMBHistory hist;
    int16_t lumaCoeff[16][16];
    int16_t chromaCoeff[8][16];
    int16_t lumaDC[16];
    int16_t chromaDC[2][4];
    int subMbType[4];
    int qp;          // QP_Y the decoder must arrive at
    bool skipped;
};

// Draws random macroblocks from a seeded generator, so a seed always gives the same picture. The
// draws depend on their order: one more pick call changes all that follows, and with it which
// cases the coverage checks find. In the normal mode content need only be writable and parseable;
// after setDecodable it can be reconstructed as well.
class MacroblockMaker {
public:
    MacroblockMaker(uint32_t seed, const StreamShape& shape) : m_rng(seed), m_shape(shape) {}

    // Gives 0 to n - 1; n must be positive.
    int pick(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }

    // Pictures a decoder can reconstruct: intra modes whose neighbours exist, small
    // levels (large random ones overflow the 16-bit range the standard allows the
    // inverse transforms) and vector differences, QPs 20-41; refs is the slices'
    // active reference count.
    void setDecodable(int refs)
    {
        m_decodable = true;
        m_shape.refs = static_cast<uint16_t>(refs);
    }

    // An intra mode among those whose neighbours exist: top, left and top-left
    // availability of a 4x4 or 8x8 block at (x, y) of a macroblock whose left (A),
    // upper (B) and upper-left (D) neighbours are as given.
    int intraMode(int x, int y, bool a, bool b, bool d)
    {
        const bool top = y > 0 || b;
        const bool left = x > 0 || a;
        // The corner sample of a block inside the macroblock's top row lies in B, that of one in
        // the left column in A, and only the block at (0, 0) looks into D.
        const bool corner = x > 0 ? (y > 0 || b) : (y > 0 ? a : d);
        // Mode 2, DC, needs no neighbour, so the list is never empty. Modes 0, 3 and 7 predict
        // from above, 1 and 8 from the left, and 4, 5 and 6 use both sides and the corner.
        std::vector<int> modes = {2};
        if (top)
            modes.insert(modes.end(), {0, 3, 7});
        if (left)
            modes.insert(modes.end(), {1, 8});
        if (top && left && corner)
            modes.insert(modes.end(), {4, 5, 6});
        return modes[static_cast<std::size_t>(pick(static_cast<int>(modes.size())))];
    }

    int16_t level()
    {
        // Three draws in four give 1 or -1, the rest -5 to 5. A zero is possible, so a chosen
        // position may still hold no level.
        if (m_decodable)
            return static_cast<int16_t>(pick(4) ? (pick(2) ? 1 : -1) : pick(11) - 5);
        // One draw in eight spans the full 16-bit range to reach the escape codes, two stay within
        // -100 to 99, and five give 1 or -1, which the trailing ones of CAVLC need.
        switch (pick(8)) {
        case 0: return static_cast<int16_t>(pick(65536) - 32768);
        case 1: case 2: return static_cast<int16_t>(pick(200) - 100);
        default: return static_cast<int16_t>(pick(2) ? 1 : -1);
        }
    }

    // count random levels at random positions among n scan positions starting at first.
    template <class Place>
    void levels(int first, int n, Place place)
    {
        // Drawn once for the whole block: 0 leaves it empty and 3 fills about three positions in
        // four. n is the end of the range and not a count, so levels(1, 16, ...) covers positions
        // 1 to 15.
        const int density = pick(4);
        for (int p = first; p < n; ++p)
            if (pick(4) < density)
                place(p, level());
    }

    // Fills the current record and macroblock for a random non-skipped macroblock of
    // the slice type; returns false for P_Skip.
    bool make(MacroBlock& mb, bool pSlice, const CMBMapAndHistory& map)
    {
        // histCur and the map's neighbours must already belong to this macroblock, so
        // determineLumaHistory has to run before make.
        SMBHistory* h = mb.histCur;
        // The arrays are reused from macroblock to macroblock and copied whole into Written, so
        // old levels must go even where this one codes nothing.
        std::memset(mb.lumaCoeff, 0, sizeof mb.lumaCoeff);
        std::memset(mb.chromaCoeff, 0, sizeof mb.chromaCoeff);
        std::memset(mb.lumaDC, 0, sizeof mb.lumaDC);
        std::memset(mb.chromaDC, 0, sizeof mb.chromaDC);
        h->transform8x8 = 0;
        // An intra slice draws from the first two kinds alone, so make cannot report a skip there.
        const int kind = pick(pSlice ? 5 : 2);  // 0 I_NxN, 1 I_16x16, 2 P_Skip, 3 P 16x16-8x16, 4 P_8x8
        // The coefficients are cleared by now, but the record is not filled in; writePicture does
        // that for skipped macroblocks.
        if (kind == 2)
            return false;
        mb.mbQP = m_decodable ? 20 + pick(22) : pick(52);
        const bool hasA = map.nbA != nullptr;
        const bool hasB = map.nbB != nullptr;
        const bool hasD = map.nbD != nullptr;
        // Chroma and Intra_16x16 modes: DC, horizontal (left), vertical (top), plane (all).
        auto wholeMode = [&](int dc, int horizontal, int vertical) {
            std::vector<int> modes = {dc};
            if (hasA)
                modes.push_back(horizontal);
            if (hasB)
                modes.push_back(vertical);
            if (hasA && hasB && hasD)
                modes.push_back(3);
            return m_decodable ? modes[static_cast<std::size_t>(pick(static_cast<int>(modes.size())))] : pick(4);
        };
        // The range 0 to 47 covers the valid patterns: four bits for the 8x8 luma blocks and a
        // chroma value of 0 to 2 above them.
        uint32_t cbp = static_cast<uint32_t>(pick(48));
        if (kind == 0) {
            h->mbType = mbtype::I_NxN;
            h->transform8x8 = m_shape.high && pick(2);
            for (int b = 0; b < 16; ++b)
                h->intraPredModes[b] = static_cast<uint8_t>(m_decodable ? intraMode(b & 3, b >> 2, hasA, hasB, hasD) : pick(9));
            // One mode holds for a whole 8x8 block, so the mode of its first 4x4 block is spread
            // over the other three. For block 3 the source is entry 10, and entries 10, 11, 14 and
            // 15 get it.
            if (h->transform8x8)
                for (int b8 = 0; b8 < 4; ++b8)
                    fill<uint8_t>(h->intraPredModes, 2 * (b8 & 1), 2 * (b8 >> 1), 2, 2,
                                  h->intraPredModes[8 * (b8 >> 1) + 2 * (b8 & 1)]);
            h->intraChromaPredMode = static_cast<uint8_t>(wholeMode(0, 1, 2));
        } else if (kind == 1) {
            const int luma = pick(2);
            const int chroma = pick(3);
            // The type itself encodes the prediction mode and the pattern: mode 2 with chroma 1
            // and luma 1 is 1 + 2 + 4 + 12 = 19. The pattern set next must say the same, here 15 +
            // 16 = 31. The mode numbers differ from chroma's, where DC is 0 and vertical is 2,
            // hence the other arguments to wholeMode.
            h->mbType = 1 + wholeMode(2, 1, 0) + 4 * chroma + 12 * luma;
            cbp = static_cast<uint32_t>(luma * 15 + 16 * chroma);
            h->intraChromaPredMode = static_cast<uint8_t>(wholeMode(0, 1, 2));
            // The DC levels are made whatever the pattern is, because an Intra_16x16 macroblock
            // sends them even with luma 0.
            levels(0, 16, [&](int p, int16_t v) { mb.lumaDC[scantable_4x4_LumaDC[p]] = v; });
        } else {
            const int refs = m_shape.refs;
            if (kind == 3) {
                h->mbType = mbtype::P_First + pick(3);
                // The shape is 0 for one 16x16 partition, 1 for two halves one above the other and
                // 2 for two side by side. Each partition's index and vector difference are spread
                // over its 4x4 blocks, which is how the comparison reads them.
                const int shape = gcTable_MBType[h->mbType];
                for (int k = 0; k < (shape == 0 ? 1 : 2); ++k) {
                    const int x = shape == 2 ? 2 * k : 0;
                    const int y = shape == 1 ? 2 * k : 0;
                    const int w = shape == 2 ? 2 : 4;
                    const int hh = shape == 1 ? 2 : 4;
                    fill<int8_t>(h->refIdxL0, x, y, w, hh, static_cast<int8_t>(pick(refs)));
                    // Horizontal differences run from -2048 to 2048 and vertical ones from -512 to
                    // 512; for decodable pictures it is -32 to 32 and -8 to 8.
                    const int range = m_decodable ? 16 : 1024;
                    fill(h->mvdL0, x, y, w, hh, pair16_t{static_cast<int16_t>(pick(4 * range + 1) - 2 * range),
                                                         static_cast<int16_t>(pick(range + 1) - range / 2)});
                }
            } else {
                // The type P_8x8ref0 sends no reference indices, so it may be used only if all
                // four are 0; the fill below keeps to that.
                const bool ref0 = pick(2) != 0;
                // CABAC has no P_8x8ref0: its four indices 0 are sent.
                h->mbType = mbtype::P_First + (ref0 && !m_shape.cabac ? 4 : 3);
                const bool eights = pick(2) != 0;  // only 8x8 sub-partitions: the 8x8 transform may follow
                for (int s = 0; s < 4; ++s) {
                    mb.subMbType[s] = mbtype::SubP_First + (eights ? 0 : pick(4));
                    const int x0 = 2 * (s & 1);
                    const int y0 = 2 * (s >> 1);
                    fill<int8_t>(h->refIdxL0, x0, y0, 2, 2, static_cast<int8_t>(ref0 ? 0 : pick(refs)));
                    const uint8_t* info = gcTable_SubMBInfo[mb.subMbType[s] - mbtype::SubP_First];
                    const int bw = gcTable_BlockSize[info[1]][0];
                    const int bh = gcTable_BlockSize[info[1]][1];
                    for (int p = 0; p < info[2]; ++p) {
                        // Sizes are in 4x4 blocks. An 8x8 partition stays at the origin, 8x4
                        // partitions step down by p, 4x8 step right by p, and 4x4 go in raster
                        // order, so p = 3 lands at (1, 1).
                        const int x = x0 + (bw == 2 ? 0 : p % 2);
                        const int y = y0 + (bw == 2 ? (bh == 2 ? 0 : p) : (bh == 2 ? 0 : p / 2));
                        const int range = m_decodable ? 8 : 128;
                        fill(h->mvdL0, x, y, bw, bh, pair16_t{static_cast<int16_t>(pick(2 * range + 1) - range),
                                                               static_cast<int16_t>(pick(2 * range + 1) - range)});
                    }
                }
                // The transform flag is in the stream only if luma is coded and no sub-partition
                // is smaller than 8x8. Setting it in another case would leave the record with a
                // value the parser cannot learn.
                if (m_shape.high && (cbp & 15) != 0 && eights)
                    h->transform8x8 = pick(2);
            }
            if (kind == 3 && m_shape.high && (cbp & 15) != 0)
                h->transform8x8 = pick(2);
        }
        h->codedBlockPattern = cbp;
        // What mode decision leaves in the record for the neighbours' contexts.
        h->mbFlags = kind == 0 ? mbflag::I_NxN : (kind == 1 ? mbflag::Intra16x16 : 0);
        std::memset(h->partPredMode, kind == 0 ? (h->transform8x8 ? kPredIntra8x8 : kPredIntra4x4)
                                               : (kind == 1 ? kPredIntra16x16 : kPredL0),
                    sizeof h->partPredMode);

        const bool intra16 = kind == 1;
        for (int b8 = 0; b8 < 4; ++b8) {
            if (((cbp >> b8) & 1) == 0)
                continue;
            // The tile points into the 16x16 luma array, so a step down inside it is 16 entries.
            // Block 3 starts at row 8, column 8.
            int16_t* tile = &mb.lumaCoeff[8 * (b8 >> 1)][8 * (b8 & 1)];
            if (h->transform8x8) {
                levels(0, 64, [&](int p, int16_t v) { tile[CSyntaxGen::scan8_s16[p]] = v; });
                // CABAC sends no coded_block_flag for an 8x8 block: a coded one holds a level.
                bool any = false;
                for (int p = 0; p < 64; ++p)
                    any = any || tile[CSyntaxGen::scan8_s16[p]] != 0;
                // Or-ing with 1 makes the forced level odd and therefore never zero: a drawn 0
                // becomes 1, and -4 becomes -3.
                if (m_shape.cabac && !any)
                    tile[CSyntaxGen::scan8_s16[pick(64)]] = static_cast<int16_t>(level() | 1);
                continue;
            }
            for (int k = 0; k < 4; ++k) {
                int16_t* block = tile + 64 * (k >> 1) + 4 * (k & 1);
                // In an Intra_16x16 macroblock position 0 belongs to lumaDC, so the AC levels
                // start at position 1. The blocks lie 64 entries (four rows) and 4 entries apart.
                levels(intra16 ? 1 : 0, 16, [&](int p, int16_t v) { block[scantable_4x4_Luma_Residual[p]] = v; });
            }
        }
        const uint32_t chroma = cbp >> 4;
        if (chroma != 0)
            for (int plane = 0; plane < 2; ++plane)
                levels(0, 4, [&](int p, int16_t v) { mb.chromaDC[plane][p] = v; });
        // A chroma value of 1 means DC levels alone and 2 means AC levels too. Position 0 is left
        // out here because chromaDC holds it.
        if (chroma == 2) {
            for (int plane = 0; plane < 2; ++plane) {
                int16_t* base = plane == 0 ? mb.cbCoeff : mb.crCoeff;
                for (int k = 0; k < 4; ++k)
                    levels(1, 16, [&](int p, int16_t v) {
                        base[64 * (k >> 1) + 4 * (k & 1) + scantable_4x4_Chroma_Residual[p]] = v;
                    });
            }
        }
        return true;
    }

private:
    std::mt19937 m_rng;
    StreamShape m_shape;
    bool m_decodable = false;
};

// The encoder side of one picture: writer, map and working macroblock.
struct EncoderSide {
    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    Sink sink;
    CNALWriter writer;
    // Must stay declared before gen: members are initialised in the order of declaration, and gen
    // is bound to the object that writerOf owns.
    std::unique_ptr<CSyntaxGen> writerOf;
    CSyntaxGen& gen;

    explicit EncoderSide(const StreamShape& shape)
        : writerOf(shape.cabac ? std::unique_ptr<CSyntaxGen>(new CSyntaxGenCABAC())
                               : std::unique_ptr<CSyntaxGen>(new CSyntaxGenCAVLC())),
          gen(*writerOf)
    {
        // The parameters are filled in first, since map.init is handed them, and gen comes last
        // because it gets the addresses of the other members.
        fillCenter(center, shape);
        map.init(&center);
        writer.init(0, 100000, &Sink::receive, &sink);
        gen.init(&center, &map, &mb, &writer);
    }
};

// Compares one parsed macroblock with its record. The ASSERT lines leave this function only, so
// callers have to look at HasFatalFailure to stop. A skipped macroblock is compared by type and QP
// alone, as it carries nothing else.
void expectSameMacroblock(const Written& w, const MacroBlock& mb, int qp, const std::string& where)
{
    const SMBHistory& h = *mb.histCur;
    ASSERT_EQ(h.mbType, w.skipped ? mbtype::P_Skip : w.hist.mbType) << where;
    EXPECT_EQ(qp, w.qp) << where;
    if (w.skipped)
        return;
    const int type = w.hist.mbType;
    EXPECT_EQ(h.codedBlockPattern, w.hist.codedBlockPattern) << where;
    EXPECT_EQ(h.transform8x8, w.hist.transform8x8) << where;
    EXPECT_EQ(h.mbQpDelta, w.hist.mbQpDelta) << where;
    // The counts matter beyond this macroblock: CAVLC chooses its tables for the next blocks from
    // them, so a wrong one would spoil parsing later on.
    EXPECT_EQ(std::memcmp(h.totalCoeff, w.hist.totalCoeff, 16), 0) << where << ": totalCoeff";
    EXPECT_EQ(std::memcmp(h.chromaTotalCoeff, w.hist.chromaTotalCoeff, 8), 0) << where << ": chromaTotalCoeff";
    if (type < mbtype::P_First) {
        EXPECT_EQ(h.intraChromaPredMode, w.hist.intraChromaPredMode) << where;
        if (type == mbtype::I_NxN) {
            EXPECT_EQ(std::memcmp(h.intraPredModes, w.hist.intraPredModes, 16), 0) << where << ": intra modes";
        }
    } else {
        EXPECT_EQ(std::memcmp(h.refIdxL0, w.hist.refIdxL0, 16), 0) << where << ": refIdxL0";
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(h.mvdL0[i], w.hist.mvdL0[i]) << where << ": mvd of block " << i;
        if (type >= mbtype::P_First + 3) {
            for (int s = 0; s < 4; ++s)
                EXPECT_EQ(mb.subMbType[s], w.subMbType[s]) << where;
        }
    }
    const uint32_t cbp = w.hist.codedBlockPattern;
    for (int b8 = 0; b8 < 4; ++b8) {
        // Blocks the pattern marks as not coded have no levels in the stream and are left out.
        if (((cbp >> b8) & 1) == 0)
            continue;
        const int16_t* tile = &w.lumaCoeff[8 * (b8 >> 1)][8 * (b8 & 1)];
        for (int p = 0; p < 64; ++p) {
            if (w.hist.transform8x8) {
                // The two sides store an 8x8 block differently, the parser as 64 entries in a row
                // and the writer inside the 16-wide luma array. Each has its own scan table, so
                // the levels are matched by scan position.
                ASSERT_EQ(mb.luma8x8Coeff[b8][scan8_s8[p]], tile[scan8_s16[p]]) << where << " 8x8 " << b8 << " at " << p;
            } else {
                // Turns a running number into an offset in the 16-wide array: p = 10 is row 1,
                // column 2, offset 18.
                const int off = 16 * (p / 8) + p % 8;
                ASSERT_EQ((&mb.lumaCoeff[8 * (b8 >> 1)][8 * (b8 & 1)])[off], tile[off]) << where << " 8x8 " << b8;
            }
        }
    }
    if (type >= mbtype::I_16x16_First && type <= mbtype::I_16x16_Last) {
        EXPECT_EQ(std::memcmp(mb.lumaDC, w.lumaDC, sizeof w.lumaDC), 0) << where << ": luma DC";
    }
    if ((cbp >> 4) != 0) {
        EXPECT_EQ(std::memcmp(mb.chromaDC, w.chromaDC, sizeof w.chromaDC), 0) << where << ": chroma DC";
    }
    if ((cbp >> 4) == 2) {
        EXPECT_EQ(std::memcmp(mb.chromaCoeff, w.chromaCoeff, sizeof w.chromaCoeff), 0) << where << ": chroma AC";
    }
}

// What the random pictures held, so a test can tell that its cases occurred.
struct Coverage {
    int intra8x8 = 0;
    int inter8x8Transform = 0;
    int subPartitions = 0;
    int intra16 = 0;
    int trailingSkipRuns = 0;
    // Counts QP steps outside -26 to 25, the range of mb_qp_delta, which have to be sent modulo
    // 52.
    int qpWraps = 0;
};

// Writes one picture of random macroblocks in slices starting at the given
// addresses, the slice QPs random; returns what each macroblock was given.
std::vector<Written> writePicture(EncoderSide& enc, MacroblockMaker& maker, const StreamShape& shape, bool pPicture,
                                  const std::vector<uint32_t>& sliceStarts, Coverage& cover)
{
    std::vector<Written> written;
    const uint32_t total = shape.widthMbs * shape.heightMbs;
    std::size_t nextSlice = 0;
    int sliceNum = -1;
    for (uint32_t addr = 0; addr < total; ++addr) {
        // The list must begin with 0 and ascend. Address 0 then opens the first slice, and
        // nextSlice is at least 1 when the lookup of the current slice's start subtracts 1 from
        // it.
        if (nextSlice < sliceStarts.size() && sliceStarts[nextSlice] == addr) {
            if (addr != 0) {
                // Slice data still pending, such as a run of skipped macroblocks, must be written
                // before the unit is closed.
                enc.gen.doEndOfFrame();
                enc.writer.finishNALU(false, false, 0);
            }
            ++nextSlice;
            ++sliceNum;
            enc.map.reset();
            enc.gen.writeSliceHeader(static_cast<int>(addr), 10 + maker.pick(32));
        }
        MacroBlock& mb = enc.mb;
        // Tells the writer between two macroblocks that the slice goes on. A slice's first
        // macroblock has none before it, and doEndOfFrame ends the last. The CABAC reader meets
        // this as the end-of-slice bin after each macroblock.
        if (addr != sliceStarts[nextSlice - 1])
            enc.gen.writeSliceEndInfo(false);
        mb.pos = {addr, addr % shape.widthMbs, addr / shape.widthMbs};
        mb.sliceNum = sliceNum;
        enc.map.determineLumaHistory(&mb);
        Written w{};
        // Read before writeMB, which can move the writer's QP on to this macroblock's.
        const int prevQP = enc.gen.previousQP();
        if (maker.make(mb, pPicture, enc.map)) {
            enc.gen.writeMB();
            w.skipped = false;
        } else {
            // make returned without filling the record, but later macroblocks take it as their
            // neighbour, so the skip must be entered here in full.
            SMBHistory* h = mb.histCur;
            h->mbType = mbtype::P_Skip;
            h->mbFlags = mbflag::P_Skip;
            h->codedBlockPattern = 0;
            h->resetBlocks(0);
            h->isIntra = 0;
            enc.gen.encodeMBType_Skip();
            w.skipped = true;
        }
        w.hist = *mb.histCur;
        // A QP change is sent only with a coded pattern or an Intra_16x16 type. If mbQP was drawn
        // as 40 after 30 and nothing is coded, the decoder stays at 30, and 30 is what the record
        // must say.
        const bool residual = !w.skipped && (w.hist.codedBlockPattern != 0
                                             || (w.hist.mbType >= 1 && w.hist.mbType <= 24));
        w.qp = residual ? mb.mbQP : prevQP;
        std::memcpy(w.lumaCoeff, mb.lumaCoeff, sizeof w.lumaCoeff);
        std::memcpy(w.chromaCoeff, mb.chromaCoeff, sizeof w.chromaCoeff);
        std::memcpy(w.lumaDC, mb.lumaDC, sizeof w.lumaDC);
        std::memcpy(w.chromaDC, mb.chromaDC, sizeof w.chromaDC);
        std::memcpy(w.subMbType, mb.subMbType, sizeof w.subMbType);
        written.push_back(w);
        const int t = w.hist.mbType;
        cover.intra8x8 += !w.skipped && t == mbtype::I_NxN && w.hist.transform8x8;
        cover.inter8x8Transform += !w.skipped && t >= mbtype::P_First && w.hist.transform8x8;
        cover.subPartitions += !w.skipped && t >= mbtype::P_First + 3 && mb.subMbType[0] != mbtype::SubP_First;
        cover.intra16 += !w.skipped && t >= 1 && t <= 24;
        // A step from 20 to 50 is 30, too large for the syntax, and is sent as -22.
        cover.qpWraps += residual && (mb.mbQP - prevQP > 25 || mb.mbQP - prevQP < -26);
        enc.map.prevMB = mb.histCur;
        if (mb.pos.mbX + 1 == shape.widthMbs)
            enc.map.switchLines();
    }
    // Has to be read before doEndOfFrame closes the slice and its pending run.
    cover.trailingSkipRuns += enc.gen.pendingSkipRun != 0;
    enc.gen.doEndOfFrame();
    enc.writer.finishNALU(false, false, 0);
    return written;
}

// Writes SPS, PPS and one picture of random macroblocks, then parses everything
// back and compares.
void roundTrip(const StreamShape& shape, bool pPicture, const std::vector<uint32_t>& sliceStarts, uint32_t seed,
               Coverage& cover)
{
    EncoderSide enc(shape);
    CParamCenter& c = enc.center;
    c.IdrPicFlag = !pPicture;
    c.refFlag = true;
    c.slice_type = pPicture ? 0 : 2;
    c.frame_num = pPicture ? 3 : 0;
    c.idr_pic_id = 7;
    enc.gen.writeSPS(0);
    enc.gen.writePPS(0);
    MacroblockMaker maker(seed, shape);
    const std::vector<Written> written = writePicture(enc, maker, shape, pPicture, sliceStarts, cover);
    const uint32_t total = shape.widthMbs * shape.heightMbs;
    // One unit each for SPS and PPS and one for each slice; the loop below relies on this when it
    // takes unit 2 + s.
    ASSERT_EQ(enc.sink.units.size(), 2 + sliceStarts.size());

    // The decoder's side.
    CParamCenter dec;
    CNALReader reader;
    CMBMapAndHistory map;
    MacroBlock mb;
    std::unique_ptr<CAnalyzer> parserOf;
    if (shape.cabac)
        parserOf = std::make_unique<CAnalyzerCABAC>(&dec, &reader, &map, &mb);
    else
        parserOf = std::make_unique<CAnalyzerCAVLC>(&dec, &reader, &map, &mb);
    CAnalyzer& parser = *parserOf;
    std::vector<Bytes>& units = enc.sink.units;
    // The decoder's CParamCenter is separate from the encoder's, so a value that was never written
    // cannot slip through by being shared.
    reader.startNALU(units[0].data(), units[0].size());
    ASSERT_EQ(reader.nal_unit_type, 7);
    ASSERT_EQ(parser.readSPS(), 0);
    reader.startNALU(units[1].data(), units[1].size());
    ASSERT_EQ(reader.nal_unit_type, 8);
    ASSERT_EQ(parser.readPPS(), 0);
    EXPECT_FALSE(reader.moreData());
    // Must wait until the SPS is parsed, since the picture's size in macroblocks comes from it.
    map.init(&dec);
    uint32_t addr = 0;
    for (std::size_t s = 0; s < sliceStarts.size(); ++s) {
        Bytes& unit = units[2 + s];
        reader.startNALU(unit.data(), unit.size());
        ASSERT_EQ(reader.nal_unit_type, pPicture ? 1 : 5);
        ASSERT_EQ(reader.nal_ref_idc, pPicture ? 1 : 3);
        // The test hands these over from the unit header because the slice header's syntax depends
        // on them: idr_pic_id, for one, is present only in IDR pictures.
        dec.IdrPicFlag = reader.nal_unit_type == 5;
        dec.refFlag = reader.nal_ref_idc != 0;
        // The PPS id is read on its own first, because the rest of the header can be parsed only
        // with the parameter sets it names.
        ASSERT_EQ(parser.readSliceHeader_PPSid(), 0);
        ASSERT_EQ(parser.readSliceHeader_Rest(), 0);
        ASSERT_EQ(parser.firstMbInSlice(), sliceStarts[s]);
        ASSERT_EQ(addr, sliceStarts[s]);
        EXPECT_EQ(dec.num_ref_idx_l0_active, pPicture ? shape.refs : dec.num_ref_idx_l0_default_active);
        const uint32_t end = s + 1 < sliceStarts.size() ? sliceStarts[s + 1] : total;
        map.reset();
        mb.sliceNum = static_cast<int>(s);
        // CABAC's mb_skip_flag is read with the neighbours of the macroblock in place.
        auto place = [&] {
            mb.pos = {addr, addr % shape.widthMbs, addr / shape.widthMbs};
            map.determineLumaHistory(&mb);
        };
        auto decodeOne = [&](bool skipped) {
            place();
            if (skipped)
                parser.readMB_Skip();
            else
                parser.readMB();
            // Compared before checkMBH_EOL moves the history on and before addr is advanced, so
            // the record, the macroblock and its number belong together.
            expectSameMacroblock(written[addr], mb, parser.runningQP(), "macroblock " + std::to_string(addr));
            map.checkMBH_EOL(&mb);
            ++addr;
        };
        if (shape.cabac) {
            auto& cabac = static_cast<CAnalyzerCABAC&>(parser);
            // The QP goes in before the slice is initialised, because the starting state of the
            // CABAC contexts depends on the slice QP.
            cabac.setRunningQP(dec.SliceQPY);
            cabac.initNewSlice();
            for (;;) {
                place();
                // An intra slice has no skip flag, so the short circuit matters: reading one would
                // take a bin that belongs to the macroblock.
                decodeOne(pPicture && cabac.readMBSkipInfo() != 0);
                if (::testing::Test::HasFatalFailure())
                    return;
                const bool endOfSlice = cabac.decodeBin_276() != 0;
                // decodeOne has already advanced addr, so the flag must be set exactly when addr
                // has reached the end of the slice.
                ASSERT_EQ(endOfSlice, addr == end) << "macroblock " << addr;
                if (endOfSlice)
                    break;
            }
        }
        while (!shape.cabac && addr < end && reader.moreData()) {
            if (pPicture) {
                // In CAVLC a P slice sends a count of skipped macroblocks before each coded one.
                // If the data ends after a run, the slice closed with skips and no coded
                // macroblock follows.
                const uint32_t run = reader.ue();
                // Checked before the run is replayed, since decodeOne uses addr as an index into
                // written.
                ASSERT_LE(addr + run, end);
                for (uint32_t i = 0; i < run; ++i)
                    decodeOne(true);
                if (!reader.moreData())
                    break;
            }
            decodeOne(false);
            if (::testing::Test::HasFatalFailure())
                return;
        }
        // The loop also stops when the data runs out, so a slice that ended too early is caught
        // here.
        EXPECT_EQ(addr, end) << "slice " << s;
        EXPECT_FALSE(reader.moreData());
    }
}

// The last four rows repeat the first four with CABAC, Baseline turning into Main, so both entropy
// coders meet the same sizes, reference counts and override.
const StreamShape kShapes[] = {
    {"Baseline 5x4, one reference", false, 5, 4, 1, false, false},
    {"Baseline 3x3, two references, constrained intra", false, 3, 3, 2, false, true},
    {"High 4x3, three references", true, 4, 3, 3, false, false},
    {"High 6x2, two references overriding a default of one", true, 6, 2, 2, true, false},
    {"Main CABAC 5x4, one reference", false, 5, 4, 1, false, false, true},
    {"Main CABAC 3x3, two references, constrained intra", false, 3, 3, 2, false, true, true},
    {"High CABAC 4x3, three references", true, 4, 3, 3, false, false, true},
    {"High CABAC 6x2, two references overriding a default of one", true, 6, 2, 2, true, false, true},
};

} // namespace

TEST(SyntaxWriter, RandomIntraPicturesParseBackExactly)
{
    Coverage cover;
    for (const StreamShape& shape : kShapes) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(seed));
            roundTrip(shape, false, {0}, seed, cover);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    // These checks guard the test itself: if the draws no longer produced such macroblocks, the
    // comparisons would pass without having tried them.
    EXPECT_GT(cover.intra8x8, 0);
    EXPECT_GT(cover.intra16, 0);
    EXPECT_GT(cover.qpWraps, 0);
}

TEST(SyntaxWriter, RandomPPicturesWithSkipRunsAndSlicesParseBackExactly)
{
    Coverage cover;
    for (const StreamShape& shape : kShapes) {
        const uint32_t total = shape.widthMbs * shape.heightMbs;
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(seed));
            // One slice, then a second slice starting mid-row.
            roundTrip(shape, true, {0}, seed, cover);
            // The start lies between 1 and total - 1, so the second slice is never empty and never
            // begins at 0. With 20 macroblocks and seed 12 it is 13, the fourth of its row in a
            // picture five wide.
            roundTrip(shape, true, {0, 1 + seed % (total - 1)}, 100 + seed, cover);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    EXPECT_GT(cover.inter8x8Transform, 0);
    EXPECT_GT(cover.subPartitions, 0);
    EXPECT_GT(cover.trailingSkipRuns, 0);
}

// Random but decodable pictures (an IDR picture, then P pictures with one to three
// references) decode in ffmpeg, strictly, to exactly what our decoder makes of the
// bare units: the syntax is the standard's, not only our parser's reading of it.
TEST(SyntaxWriter, DecodablePicturesDecodeAlikeInFfmpegAndOurDecoder)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_SKIP() << "ffmpeg is not available";
    H264StreamMaker tools;
    const StreamShape shapes[] = {
        {"Baseline 6x4, two references", false, 6, 4, 2, false, false},
        {"High 5x3, three references over a default of one", true, 5, 3, 3, true, false},
        {"Main CABAC 6x4, two references", false, 6, 4, 2, false, false, true},
        {"High CABAC 5x3, three references over a default of one", true, 5, 3, 3, true, false, true},
    };
    Coverage cover;
    int n = 0;
    for (const StreamShape& shape : shapes) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(seed));
            // One encoder writes all four pictures, so the parameter sets are sent once and the
            // units gather in a single sink in decoding order.
            EncoderSide enc(shape);
            CParamCenter& c = enc.center;
            enc.gen.writeSPS(0);
            enc.gen.writePPS(0);
            MacroblockMaker maker(seed, shape);
            const uint32_t total = shape.widthMbs * shape.heightMbs;
            for (uint32_t picture = 0; picture < 4; ++picture) {
                const bool p = picture > 0;
                c.IdrPicFlag = !p;
                c.refFlag = true;
                c.slice_type = p ? 0 : 2;
                c.frame_num = picture;
                // A P picture cannot refer to more pictures than came before it. With three
                // references, pictures 1, 2 and 3 use 1, 2 and 3.
                c.num_ref_idx_l0_active = static_cast<uint16_t>(p ? std::min<uint32_t>(shape.refs, picture) : 1);
                // Passed on for every picture, so that the indices drawn stay below the active
                // count; the first call also switches to decodable content before any macroblock
                // is made.
                maker.setDecodable(c.num_ref_idx_l0_active);
                std::vector<uint32_t> slices = {0};
                // The start is 13 to 15 of 24 macroblocks or 8 to 10 of 15, so both slices hold
                // some.
                if (picture == 2)
                    slices.push_back(total / 2 + seed);  // a second slice starting mid-row
                writePicture(enc, maker, shape, p, slices, cover);
            }
            const std::vector<Bytes>& units = enc.sink.units;
            const std::string path = tools.folder() + "/syntax_" + std::to_string(n++) + ".264";
            std::vector<Bytes> framed;
            {
                // The block closes the file before ffmpeg opens it, so no bytes are left in the
                // stream's buffer.
                std::ofstream out(path, std::ios::binary);
                for (const Bytes& u : units) {
                    framed.push_back(annexB(u, true));
                    out.write(reinterpret_cast<const char*>(framed.back().data()),
                              static_cast<std::streamsize>(framed.back().size()));
                }
            }
            std::string text;
            // By default ffmpeg conceals damage and can still exit with 0. These options make it
            // stop at the first error, and the captured text is checked as well.
            EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -xerror -err_detect explode -i '" + path + "' -f null -", &text),
                      0) << text;
            EXPECT_EQ(text, "") << "ffmpeg reports no error";
            std::string error;
            const Bytes raw = ffmpegRawYuv(path, &error);
            ASSERT_FALSE(raw.empty()) << error;
            const DecodeRun bare = decodeStream(units, ePacketNAL);
            EXPECT_EQ(bare.firstError(), 0);
            EXPECT_EQ(compareWithRaw(bare, raw), "") << "bare units";
            // The same units with start codes must give the same pictures, which tests the
            // decoder's Annex B input against the one reference.
            const DecodeRun annex = decodeStream(framed, ePacketAnnexB);
            EXPECT_EQ(compareWithRaw(annex, raw), "") << "Annex B";
        }
    }
    EXPECT_GT(cover.intra8x8, 0);
    EXPECT_GT(cover.inter8x8Transform, 0);
    EXPECT_GT(cover.subPartitions, 0);
}
