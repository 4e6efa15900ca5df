// Intra-only streams from x264, parsed by the real parsers and reconstructed with the
// residual, intra prediction, picture reconstruction and deblocking kernels alone,
// match ffmpeg's decoding sample for sample. The decoder's frame loop is not used:
// this pins the kernels against the reference on their own.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CDeblockFilter.h"
#include "H264DecodeOracle.h"
#include "H264ParseDriver.h"
#include "H264Streams.h"
#include "IntraPred.h"
#include "MacroBlock.h"
#include "ReconPic.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// A picture with four rows above each plane for the row spans of the filter.
struct Frame {
    // Strides exceed the plane widths, leaving 16 luma and 8 chroma columns between rows, so code
    // that mixes up width and stride shows up in the comparison.
    int w = 0, h = 0, stride = 0, cstride = 0;
    std::vector<uint8_t> y, u, v;
    void init(int width, int height)
    {
        w = width;
        h = height;
        stride = w + 32;
        cstride = w / 2 + 16;
        // Eight extra luma rows, four above and four below, and four extra chroma rows, two on
        // each side. For 176x144 the stride is 208 and the plane has 152 rows.
        y.assign(static_cast<size_t>(stride) * (h + 8), 0);
        u.assign(static_cast<size_t>(cstride) * (h / 2 + 4), 0);
        v.assign(static_cast<size_t>(cstride) * (h / 2 + 4), 0);
    }
    // Coordinates are relative to the visible picture: r may go down to -4 and x to -16 and still
    // lie inside the buffer. With stride 208, Y(0, 0) is byte 4 x 208 + 16 = 848.
    uint8_t* Y(int x, int r) { return &y[static_cast<size_t>(4 + r) * stride + 16 + x]; }
    uint8_t* U(int x, int r) { return &u[static_cast<size_t>(2 + r) * cstride + 8 + x]; }
    uint8_t* V(int x, int r) { return &v[static_cast<size_t>(2 + r) * cstride + 8 + x]; }
    // Drops the margins and joins the planes as Y, U, V, the layout the raw ffmpeg output is
    // compared in.
    Bytes packed()
    {
        Bytes out;
        for (int r = 0; r < h; ++r)
            out.insert(out.end(), Y(0, r), Y(0, r) + w);
        for (int r = 0; r < h / 2; ++r)
            out.insert(out.end(), U(0, r), U(0, r) + w / 2);
        for (int r = 0; r < h / 2; ++r)
            out.insert(out.end(), V(0, r), V(0, r) + w / 2);
        return out;
    }
};

// Residual rows are 16 apart whatever n is, since a block is addressed inside the macroblock's
// 16x16 coefficient array. The sum is formed as int and then clipped: 250 + 10 gives 255, not a
// wrapped 4.
void addBlock(uint8_t* dst, int stride, const uint8_t* pred, int predStride, const int16_t* res, int n)
{
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const int v = pred[r * predStride + c] + res[16 * r + c];
            dst[r * stride + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

// Reconstructs every macroblock the driver parses, finishing rows as the decoder does.
class IntraReconstructor {
public:
    explicit IntraReconstructor(H264ParseDriver& d) : driver(d)
    {
        // The callback keeps this object's address, so the reconstructor must neither move nor be
        // destroyed while the driver is still being fed.
        d.onMacroblock = [this](const MacroBlock& mb, int qp) { macroblock(mb, qp); };
    }

    std::vector<Bytes> frames;
    std::string failure;
    std::vector<std::string> notes;  // per macroblock of the first picture

    // A picture is packed only when the next one starts, so the last one needs this call after the
    // final packet. Clearing started makes a repeated call harmless.
    void finish()
    {
        if (started)
            frames.push_back(frame.packed());
        started = false;
    }

private:
    // Entries are -1 until their macroblock is reached in the current picture, so a stale number
    // from the previous picture cannot make a neighbour look available.
    bool sameSlice(int addr, int slice) const { return addr >= 0 && sliceOf[static_cast<size_t>(addr)] == slice; }

    void macroblock(const MacroBlock& parsed, int qp)
    {
        const CParamCenter& c = driver.center;
        const int W = static_cast<int>(c.PicWidthInMbs), H = static_cast<int>(c.PicHeightInMbs);
        // Macroblock 0 is the only sign of a new picture. The previous one is packed before init
        // clears the planes, and the slice map and the filter start afresh with it.
        if (parsed.pos.mbAddr == 0) {
            finish();
            frame.init(16 * W, 16 * H);
            sliceOf.assign(static_cast<size_t>(W * H), -1);
            filter.reset(&c);
            started = true;
        }
        // The QP set-up and the inverse transform change the macroblock, so they work on a copy
        // and the parser's own stays as it was.
        MacroBlock mb = parsed;
        mb.mbQP = -1;
        mb.setMBQP_Dec(qp, c);
        const SMBHistory& h = *mb.histCur;
        const int mx = static_cast<int>(mb.pos.mbX), my = static_cast<int>(mb.pos.mbY);
        const int addr = static_cast<int>(mb.pos.mbAddr);
        sliceOf[static_cast<size_t>(addr)] = h.sliceNum;
        // The frames list is empty only during the first picture, so the notes are indexed by
        // macroblock address there and serve the mismatch message.
        if (frames.empty()) {
            std::string n = "type " + std::to_string(h.mbType) + " cbp " + std::to_string(h.codedBlockPattern) + " qp " +
                            std::to_string(qp) + " t8 " + std::to_string(h.transform8x8) + " chroma " +
                            std::to_string(h.intraChromaPredMode) + " modes";
            for (int k = 0; k < 16; ++k)
                n += " " + std::to_string(h.intraPredModes[k]);
            notes.push_back(n);
        }
        if (h.mbType >= mbtype::P_First) {
            failure = "an inter macroblock in an intra-only stream";
            return;
        }
        // Intra prediction may use a neighbour only from the same slice. In a picture 11
        // macroblocks wide, macroblock 12 has A = 11, B = 1, C = 2 and D = 0.
        const bool A = mx > 0 && sameSlice(addr - 1, h.sliceNum);
        const bool B = my > 0 && sameSlice(addr - W, h.sliceNum);
        // The column check matters: in the last column addr - W + 1 is the first macroblock of the
        // same row, which is already done and could pass the slice test.
        const bool C = my > 0 && mx + 1 < W && sameSlice(addr - W + 1, h.sliceNum);
        const bool D = mx > 0 && my > 0 && sameSlice(addr - W - 1, h.sliceNum);
        // C has no bit here because the 16x16 and chroma predictors use no samples from above
        // right; only the 4x4 and 8x8 blocks below look at it.
        const unsigned word = (A ? 1u : 0u) | (B ? 2u : 0u) | (D ? 8u : 0u);
        uint8_t* luma = frame.Y(16 * mx, 16 * my);

        ReconPic_MT recon;
        recon.bind(frame.Y(0, 0), frame.U(0, 0), frame.V(0, 0), frame.stride, frame.cstride, frame.w, frame.h);
        recon.setPosition(mb.pos.mbX, mb.pos.mbY);

        alignas(16) uint8_t chromaPred[128];
        // PCM samples lie as plain bytes in the coefficient storage: 256 luma, then 64 Cb, then 64
        // Cr. They are passed on as a prediction without residual, with Cb and Cr side by side in
        // 16-byte rows.
        if (h.mbType == mbtype::I_PCM) {
            const auto* s = reinterpret_cast<const uint8_t*>(&mb.lumaCoeff[0][0]);
            alignas(16) uint8_t lumaPred[256];
            std::memcpy(lumaPred, s, 256);
            for (int r = 0; r < 8; ++r) {
                std::memcpy(chromaPred + 16 * r, s + 256 + 8 * r, 8);
                std::memcpy(chromaPred + 16 * r + 8, s + 320 + 8 * r, 8);
            }
            recon.reconstructMB_Zero(lumaPred, chromaPred);
        } else {
            // The scaling depends on QP / 6, and 24 / 6 = 4 is where it turns from a rounded right
            // shift into a left shift. Either call leaves residual samples in the coefficient
            // arrays, so it has to come before any block is added.
            if (qp < 24)
                mb.InvMBTQ_LT4(true);
            else
                mb.InvMBTQ_GE4(true);
            if (h.mbType == mbtype::I_NxN) {
                const int n = h.transform8x8 ? 8 : 4;
                const int blocks = 16 / n;
                // Each block is finished in the picture before the next is predicted, because
                // later blocks read its samples as their neighbours.
                for (int b = 0; b < blocks * blocks; ++b) {
                    // Decoding order: 8x8 quadrants in raster order, blocks inside each.
                    int bx, by;
                    if (n == 8) {
                        bx = b & 1;
                        by = b >> 1;
                    } else {
                        // Block 6, for example, lands at bx = 2, by = 1: the second quadrant,
                        // lower left block.
                        bx = 2 * ((b >> 2) & 1) + (b & 1);
                        by = 2 * (b >> 3) + ((b >> 1) & 1);
                    }
                    const int last = blocks - 1;
                    const bool left = bx > 0 || A;
                    const bool top = by > 0 || B;
                    bool topRight;
                    // On the top row the samples above right belong to the macroblock above,
                    // except for the last column, where they belong to C. Below the top row the
                    // last column would need the macroblock to the right, which is not decoded
                    // yet.
                    if (by == 0)
                        topRight = bx < last ? B : C;
                    else if (bx == last)
                        topRight = false;
                    else if (n == 8)
                        topRight = true;  // block 1 is done before block 2
                    else {
                        // The upper-right block is done earlier unless it lies in the next quadrant
                        // to the right at a quadrant's top row... in luma4x4BlkIdx order.
                        auto order = [](int x, int y) { return 4 * (2 * (y >> 1) + (x >> 1)) + 2 * (y & 1) + (x & 1); };
                        // Block (1, 1) has order 3 and its upper-right block (2, 0) has order 4,
                        // so it is unavailable; for (2, 1) it is 5 against 6, so it is available.
                        topRight = order(bx + 1, by - 1) < order(bx, by);
                    }
                    // Inside the macroblock the corner is always there; on the left edge it comes
                    // from A, on the top edge from B, and only the first block takes it from D.
                    const bool topLeft = (bx > 0 && by > 0) || (bx == 0 && by > 0 ? A : (by == 0 && bx > 0 ? B : D));
                    const bool avail[4] = {left, top, topRight, topLeft};
                    // Modes are kept per 4x4 block in raster order, so an 8x8 block reads the
                    // entry of its upper left corner: bx = by = 1 gives 4 x 2 + 2 = 10.
                    const int mode = h.intraPredModes[4 * (by * n / 4) + bx * n / 4];
                    uint8_t* dst = luma + n * by * frame.stride + n * bx;
                    alignas(16) uint8_t pred[64];
                    const bool ok = n == 4 ? ConstructLumaIntraFTab_4x4[mode](pred, dst, frame.stride, avail)
                                           : ConstructLumaIntraFTab_8x8[mode](pred, dst, frame.stride, avail);
                    if (!ok) {
                        failure = "intra mode refused at macroblock " + std::to_string(addr);
                        return;
                    }
                    // Without its coded_block_pattern bit an 8x8 block has no residual (and
                    // lumaCoeff is not cleared when no bit is set).
                    const int quadrant = 2 * (n * by / 8) + n * bx / 8;
                    // The 4x4 block at bx = 1, by = 2 falls into quadrant 2 and so tests bit 2.
                    if ((h.codedBlockPattern >> quadrant) & 1) {
                        addBlock(dst, frame.stride, pred, n, &mb.lumaCoeff[n * by][n * bx], n);
                    } else {
                        for (int r = 0; r < n; ++r)
                            std::memcpy(dst + r * frame.stride, pred + n * r, static_cast<size_t>(n));
                    }
                }
            } else {
                alignas(16) uint8_t pred[256];
                // The 16x16 types cycle through the four prediction modes, so type 6 gives (6 - 1)
                // & 3 = mode 1.
                if (!ConstructLumaIntra16x16(pred, luma, frame.stride, (h.mbType - 1) & 3, word)) {
                    failure = "16x16 mode refused at macroblock " + std::to_string(addr);
                    return;
                }
                // The luma DC coefficients of a 16x16 macroblock are coded even when its luma
                // pattern is 0, so the DC count has to be tested as well or that residual would be
                // lost.
                if ((h.codedBlockPattern & 15) != 0 || mb.lumaDCCount != 0) {
                    recon.reconstructLuma16Lines(0, pred, &mb.lumaCoeff[0][0]);
                } else {
                    recon.reconstructLuma8Lines_Zero(0, pred);
                    recon.reconstructLuma8Lines_Zero(8, pred + 128);
                }
            }
            const uint8_t* planes[2] = {frame.U(8 * mx, 8 * my), frame.V(8 * mx, 8 * my)};
            // Only mode 0, the DC mode, can work with missing neighbours, hence it alone gets the
            // availability word. All modes fill 16-byte rows with Cb on the left and Cr on the
            // right.
            switch (h.intraChromaPredMode) {
            case 0: ConstructChromaIntraUV_0(chromaPred, planes, frame.cstride, word); break;
            case 1: ConstructChromaIntraUV_1(chromaPred, planes, frame.cstride); break;
            case 2: ConstructChromaIntraUV_2(chromaPred, planes, frame.cstride); break;
            default:
                ConstructChromaIntra3(chromaPred, planes[0], frame.cstride);
                ConstructChromaIntra3(chromaPred + 8, planes[1], frame.cstride);
            }
            // The low four bits of the pattern are luma, so 16 and above means some chroma
            // residual is present.
            if (h.codedBlockPattern >= 16)
                recon.reconstructMBChroma(chromaPred, &mb.chromaCoeff[0][0]);
            else
                recon.reconstructMBChroma_Zero(chromaPred);
        }
        filter.setMBBS(&mb);
        if (mx + 1 < W)
            return;
        // Filtering runs one row late: it changes the bottom lines of its row, and the row below
        // must predict from them unfiltered. The last row has no successor and is filtered at
        // once.
        const int y = 16 * my;
        if (y > 0)
            filterRow(y - 16);
        if (my + 1 == H)
            filterRow(y);
    }

    void filterRow(int rowY)
    {
        uint8_t* l[20];
        uint8_t* u[10];
        uint8_t* v[10];
        // The arrays start four luma and two chroma rows above the macroblock row, and the shifted
        // pointers let the filter index them negatively. At the top row these entries point into
        // the margin of Frame.
        for (int r = -4; r < 16; ++r)
            l[r + 4] = frame.Y(0, rowY + r);
        for (int r = -2; r < 8; ++r) {
            u[r + 2] = frame.U(0, rowY / 2 + r);
            v[r + 2] = frame.V(0, rowY / 2 + r);
        }
        filter.deblockRow(0, rowY, l + 4, u + 2, v + 2);
    }

    H264ParseDriver& driver;
    Frame frame;
    CDeblockFilter filter;
    std::vector<int> sliceOf;
    bool started = false;
};

class IntraStreams : public ::testing::TestWithParam<const char*> {};

TEST_P(IntraStreams, MatchFfmpeg)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    H264StreamMaker maker;
    // The reconstructor has no inter prediction, so a key frame interval of 1 is needed for every
    // case.
    const std::string path = maker.make({"testsrc2", 176, 144, 3, std::string("--keyint 1 ") + GetParam()});
    ASSERT_FALSE(path.empty()) << maker.lastError();
    std::string error;
    const Bytes raw = ffmpegRawYuv(path, &error);
    ASSERT_FALSE(raw.empty()) << error;

    H264ParseDriver driver(ePacketNAL);
    IntraReconstructor recon(driver);
    for (Bytes& packet : packetsForFraming(path, ePacketNAL))
        ASSERT_EQ(driver.feed(std::move(packet)), 0);
    recon.finish();
    // A refused macroblock leaves a hole in the picture, so this is checked before the samples to
    // report the cause instead of a mismatch.
    ASSERT_EQ(recon.failure, "");
    const size_t frameBytes = 176 * 144 * 3 / 2;
    ASSERT_EQ(recon.frames.size() * frameBytes, raw.size());
    for (size_t f = 0; f < recon.frames.size(); ++f) {
        const Bytes& ours = recon.frames[f];
        for (size_t i = 0; i < frameBytes; ++i) {
            if (ours[i] == raw[f * frameBytes + i])
                continue;
            const size_t lumaSize = 176 * 144;
            const char* plane = i < lumaSize ? "Y" : i < lumaSize * 5 / 4 ? "U" : "V";
            const size_t off = i < lumaSize ? i : (i - lumaSize) % (lumaSize / 4);
            const size_t w = i < lumaSize ? 176 : 88;
            const size_t mbSize = i < lumaSize ? 16 : 8;
            // Turns the plane offset into a macroblock address: luma offset 3000 is row 17, column
            // 8, so 1 x 11 + 0 = 11.
            const size_t a = off / w / mbSize * (176 / 16) + off % w / mbSize;
            FAIL() << "frame " << f << " plane " << plane << " at (" << off % w << ", " << off / w << "): ours "
                   << int(ours[i]) << ", ffmpeg " << int(raw[f * frameBytes + i]) << " macroblock " << a << ": "
                   << (f == 0 && a < recon.notes.size() ? recon.notes[a] : "");
        }
    }
}

// The cases cover both entropy coders, both transform sizes, slice borders that cut off
// neighbours, deblocking offsets and none at all, and QPs on either side of 24.
INSTANTIATE_TEST_SUITE_P(Kernels, IntraStreams,
                         ::testing::Values("--profile baseline", "--profile high --no-cabac",
                                           "--profile high", "--profile high --slices 3 --deblock -2:3",
                                           "--profile high --qp 12", "--profile high --qp 44 --chroma-qp-offset 5",
                                           "--profile main --slices 2 --deblock 3:-1 --no-8x8dct",
                                           "--profile high --no-deblock"));

} // namespace
