// Intra prediction equations of ITU-T Rec. H.264 clause 8.3 for 8-bit samples.

#include "IntraPred.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace com::morvane::h264 {

namespace {

// Positions in the avail[4] arrays of the 4x4 and 8x8 paths. The 16x16 and chroma DC paths take a
// bit mask with the same numbering: 1 left, 2 top, 8 top-left.
enum { kLeft = 0, kTop = 1, kTopRight = 2, kTopLeft = 3 };

// The neighbouring samples of an N x N block: top[1 + x] = p[x,-1] for x = -1..2N-1
// (top[0] the corner), left[1 + y] = p[-1,y] for y = -1..N-1 (left[0] the corner too).
template <int N>
struct Edge {
    // Entries of missing neighbours stay 0. They must not reach a prediction: usable() rejects the
    // modes that would read them, and DC checks the flags itself.
    int top[2 * N + 1] = {};
    int left[N + 1] = {};
    bool hasLeft = false, hasTop = false, hasCorner = false;
    // Every mode reads T(x) for x >= -1 only (vertical-right's T(k - 2) has k >= 1), which
    // GCC 12 cannot see once the modes are inlined and reports as an index of -1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    int T(int x) const { return top[1 + x]; }
#pragma GCC diagnostic pop
    int L(int y) const { return left[1 + y]; }
    // The corner is stored in both arrays so that T(-1) and L(-1) agree, and a diagonal can run
    // past the start of either edge without a special case.
    void setCorner(int v) { top[0] = left[0] = v; }
};

// Tells whether a mode has the neighbours it reads. DC works with none, and modes 4, 5 and 6 cross
// the corner and need all three. Top-right is not asked for, even by modes 3 and 7, because
// substituteTopRight fills it in.
bool usable(int mode, bool left, bool top, bool corner)
{
    switch (mode) {
    case 0: case 3: case 7: return top;
    case 1: case 8: return left;
    case 2: return true;
    default: return left && top && corner;
    }
}

// The equations of the nine modes, shared by the 4x4 and (on filtered samples) 8x8 blocks.
template <int N>
void predict(uint8_t* out, const Edge<N>& e, int mode)
{
    constexpr int log2N = N == 4 ? 2 : 3;
    auto f3 = [](int a, int b, int c) { return static_cast<uint8_t>((a + 2 * b + c + 2) >> 2); };
    auto f2 = [](int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); };
    if (mode == 2) {
        int sum = 0, v = 128;
        if (e.hasTop)
            for (int x = 0; x < N; ++x)
                sum += e.T(x);
        if (e.hasLeft)
            for (int y = 0; y < N; ++y)
                sum += e.L(y);
        // The shift follows the number of samples summed, 2N or N, with half the divisor added for
        // rounding. For N = 4, a top sum of 400 and a left sum of 440 give (840 + 4) >> 3 = 105.
        // With no neighbour at all, v stays at the mid-grey 128.
        if (e.hasTop && e.hasLeft)
            v = (sum + N) >> (log2N + 1);
        else if (e.hasTop || e.hasLeft)
            v = (sum + N / 2) >> log2N;
        // The block is written as N * N contiguous bytes, so out has a stride of N, not that of
        // the picture.
        std::memset(out, v, N * N);
        return;
    }
    for (int y = 0; y < N; ++y) {
        for (int x = 0; x < N; ++x) {
            uint8_t p = 0;
            switch (mode) {
            case 0:
                p = static_cast<uint8_t>(e.T(x));
                break;
            case 1:
                p = static_cast<uint8_t>(e.L(y));
                break;
            case 3:
                // The last sample would need T(2N), one past the edge, so T(2N - 1) takes that
                // weight as well and counts three times.
                p = (x == N - 1 && y == N - 1) ? static_cast<uint8_t>((e.T(2 * N - 2) + 3 * e.T(2 * N - 1) + 2) >> 2)
                                               : f3(e.T(x + y), e.T(x + y + 1), e.T(x + y + 2));
                break;
            case 4:
                // Each down-right diagonal has one value, chosen by x - y. For x - y = 1 the first
                // tap is T(-1), and for y - x = 1 it is L(-1), both the corner; the main diagonal
                // is centred on the corner.
                if (x > y)
                    p = f3(e.T(x - y - 2), e.T(x - y - 1), e.T(x - y));
                else if (x < y)
                    p = f3(e.L(y - x - 2), e.L(y - x - 1), e.L(y - x));
                else
                    p = f3(e.T(0), e.T(-1), e.L(0));
                break;
            case 5: {
                // z picks the edge that the direction meets. Even values from 0 up fall between
                // two top samples and odd ones on a sample, -1 is the corner, and lower values run
                // down the left edge. For x = 0, y = 3, z is -3 and the taps are L(2), L(1), L(0).
                const int z = 2 * x - y;
                const int k = x - (y >> 1);
                if (z >= 0 && (z & 1) == 0)
                    p = f2(e.T(k - 1), e.T(k));
                else if (z >= 0)
                    p = f3(e.T(k - 2), e.T(k - 1), e.T(k));
                else if (z == -1)
                    p = f3(e.L(0), e.L(-1), e.T(0));
                else
                    p = f3(e.L(y - 2 * x - 1), e.L(y - 2 * x - 2), e.L(y - 2 * x - 3));
                break;
            }
            case 6: {
                // Mode 5 with x and y, and the top and left edges, exchanged. For x = 3, y = 0, z
                // is -3 and the taps are T(2), T(1), T(0).
                const int z = 2 * y - x;
                const int k = y - (x >> 1);
                if (z >= 0 && (z & 1) == 0)
                    p = f2(e.L(k - 1), e.L(k));
                else if (z >= 0)
                    p = f3(e.L(k - 2), e.L(k - 1), e.L(k));
                else if (z == -1)
                    p = f3(e.L(0), e.L(-1), e.T(0));
                else
                    p = f3(e.T(x - 2 * y - 1), e.T(x - 2 * y - 2), e.T(x - 2 * y - 3));
                break;
            }
            case 7: {
                // Every second row moves one sample along the top edge. The furthest read is T(k +
                // 2) in the last row: T(6) for N = 4 and T(12) for N = 8, so the top-right samples
                // must be filled but the array is not overrun.
                const int k = x + (y >> 1);
                p = (y & 1) == 0 ? f2(e.T(k), e.T(k + 1)) : f3(e.T(k), e.T(k + 1), e.T(k + 2));
                break;
            }
            default: {  // 8
                // Only left samples are used, and they run out towards the bottom right. For N =
                // 4, z = 4 averages L(2) and L(3), z = 5 weights L(3) three times, and larger z
                // repeats L(3). The limits keep k + 2 within the left column.
                const int z = x + 2 * y;
                const int k = y + (x >> 1);
                if (z < 2 * N - 3)
                    p = (z & 1) == 0 ? f2(e.L(k), e.L(k + 1)) : f3(e.L(k), e.L(k + 1), e.L(k + 2));
                else if (z == 2 * N - 3)
                    p = static_cast<uint8_t>((e.L(N - 2) + 3 * e.L(N - 1) + 2) >> 2);
                else
                    p = static_cast<uint8_t>(e.L(N - 1));
                break;
            }
            }
            out[N * y + x] = p;
        }
    }
}

// A missing top-right takes the last top sample.
template <int N>
void substituteTopRight(Edge<N>& e, bool hasTopRight)
{
    // With the offset of one in top, e.top[N] is the sample p[N-1,-1]. For N = 4, entries 5 to 8
    // copy entry 4. Without a top row nothing is filled, since the modes that read it are refused.
    if (e.hasTop && !hasTopRight)
        for (int x = N; x < 2 * N; ++x)
            e.top[1 + x] = e.top[N];
}

// Collects the neighbours of the block at src from the picture around it, reading only those
// marked available.
template <int N>
Edge<N> gather(const uint8_t* src, std::ptrdiff_t stride, const bool avail[4])
{
    Edge<N> e;
    e.hasLeft = avail[kLeft];
    e.hasTop = avail[kTop];
    e.hasCorner = avail[kTopLeft];
    const uint8_t* above = src - stride;
    if (e.hasTop) {
        // The second N samples are read only when top-right is available; otherwise
        // substituteTopRight sets them.
        const int n = avail[kTopRight] ? 2 * N : N;
        for (int x = 0; x < n; ++x)
            e.top[1 + x] = above[x];
    }
    substituteTopRight(e, avail[kTopRight]);
    if (e.hasLeft)
        for (int y = 0; y < N; ++y)
            e.left[1 + y] = src[y * stride - 1];
    if (e.hasCorner)
        e.setCorner(above[-1]);
    return e;
}

bool luma4x4(int mode, uint8_t* out, const uint8_t* src, uint32_t stride, const bool avail[4])
{
    // The check comes before any neighbour is read. On false, out is left untouched.
    if (!usable(mode, avail[kLeft], avail[kTop], avail[kTopLeft]))
        return false;
    predict<4>(out, gather<4>(src, static_cast<std::ptrdiff_t>(stride), avail), mode);
    return true;
}

// The same prediction with neighbours that are not in a picture: top is a row with the corner at
// index -1, and left packs the four left samples into one word.
bool lumaP4x4(int mode, uint8_t* out, const uint8_t* top, uint32_t left, const bool avail[4])
{
    if (!usable(mode, avail[kLeft], avail[kTop], avail[kTopLeft]))
        return false;
    Edge<4> e;
    e.hasLeft = avail[kLeft];
    e.hasTop = avail[kTop];
    e.hasCorner = avail[kTopLeft];
    if (e.hasTop) {
        const int n = avail[kTopRight] ? 8 : 4;
        for (int x = 0; x < n; ++x)
            e.top[1 + x] = top[x];
    }
    substituteTopRight(e, avail[kTopRight]);
    // The uppermost left sample is in the highest byte: 0x0A141E28 gives 10, 20, 30, 40 for y = 0
    // to 3.
    if (e.hasLeft)
        for (int y = 0; y < 4; ++y)
            e.left[1 + y] = static_cast<int>((left >> (24 - 8 * y)) & 0xFF);
    if (e.hasCorner)
        e.setCorner(top[-1]);
    predict<4>(out, e, mode);
    return true;
}

// The reference sample filtering of Intra_8x8 blocks.
Edge<8> filter8x8(const Edge<8>& p)
{
    // Results go to a copy while all taps read the unfiltered p. Filtering in place would feed
    // smoothed samples into their neighbours.
    Edge<8> f = p;
    if (p.hasTop) {
        // Without a corner its weight moves to the first sample, so the weights still add up to 4.
        f.top[1] = p.hasCorner ? (p.T(-1) + 2 * p.T(0) + p.T(1) + 2) >> 2 : (3 * p.T(0) + p.T(1) + 2) >> 2;
        // This runs on through the top-right half, so substitution must already have taken place;
        // gather sees to that.
        for (int x = 1; x < 15; ++x)
            f.top[1 + x] = (p.T(x - 1) + 2 * p.T(x) + p.T(x + 1) + 2) >> 2;
        f.top[16] = (p.T(14) + 3 * p.T(15) + 2) >> 2;
    }
    // The corner is smoothed with whichever of its two neighbours exist, and a missing one hands
    // its weight to the corner. With neither, it passes through unchanged.
    if (p.hasCorner) {
        int c = p.T(-1);
        if (p.hasTop && p.hasLeft)
            c = (p.T(0) + 2 * p.T(-1) + p.L(0) + 2) >> 2;
        else if (p.hasTop)
            c = (3 * p.T(-1) + p.T(0) + 2) >> 2;
        else if (p.hasLeft)
            c = (3 * p.T(-1) + p.L(0) + 2) >> 2;
        f.setCorner(c);
    }
    if (p.hasLeft) {
        // p.L(-1) is still the unfiltered corner here, although f already holds the filtered one.
        f.left[1] = p.hasCorner ? (p.L(-1) + 2 * p.L(0) + p.L(1) + 2) >> 2 : (3 * p.L(0) + p.L(1) + 2) >> 2;
        for (int y = 1; y < 7; ++y)
            f.left[1 + y] = (p.L(y - 1) + 2 * p.L(y) + p.L(y + 1) + 2) >> 2;
        f.left[8] = (p.L(6) + 3 * p.L(7) + 2) >> 2;
    }
    return f;
}

bool luma8x8(int mode, uint8_t* out, const uint8_t* src, uint32_t stride, const bool avail[4])
{
    if (!usable(mode, avail[kLeft], avail[kTop], avail[kTopLeft]))
        return false;
    // Filtering applies to all nine modes, DC included, so the DC value is a mean of smoothed
    // samples.
    predict<8>(out, filter8x8(gather<8>(src, static_cast<std::ptrdiff_t>(stride), avail)), mode);
    return true;
}

// 16x16 from p[x,-1] (top, with the corner at index -1) and p[-1,y] (left[y * leftStep]).
bool luma16x16(uint8_t* out, const uint8_t* top, const uint8_t* left, std::ptrdiff_t leftStep, int mode, unsigned avail)
{
    // avail is a bit mask here, not an array. Modes 0, 1 and 3 return false without writing out
    // when a neighbour they need is missing; DC falls back instead.
    const bool hasLeft = (avail & 1) != 0, hasTop = (avail & 2) != 0;
    switch (mode) {
    case 0:
        if (!hasTop)
            return false;
        for (int y = 0; y < 16; ++y)
            std::memcpy(out + 16 * y, top, 16);
        return true;
    case 1:
        if (!hasLeft)
            return false;
        for (int y = 0; y < 16; ++y)
            std::memset(out + 16 * y, left[y * leftStep], 16);
        return true;
    case 2: {
        int sum = 0, v = 128;
        if (hasTop)
            for (int x = 0; x < 16; ++x)
                sum += top[x];
        if (hasLeft)
            for (int y = 0; y < 16; ++y)
                sum += left[y * leftStep];
        // The mean covers 32 or 16 samples, with half the divisor added first.
        if (hasTop && hasLeft)
            v = (sum + 16) >> 5;
        else if (hasTop || hasLeft)
            v = (sum + 8) >> 4;
        std::memset(out, v, 256);
        return true;
    }
    case 3: {
        // 11 is 1 + 2 + 8: left, top and corner. Bit 4, top-right, is not needed.
        if ((avail & 11) != 11)
            return false;
        // The corner is taken from top[-1] because left may be a separate packed column with
        // nothing valid before its first sample.
        auto L = [&](int y) { return y < 0 ? static_cast<int>(top[-1]) : static_cast<int>(left[y * leftStep]); };
        int H = 0, V = 0;
        for (int k = 0; k < 8; ++k) {
            // Differences are taken symmetrically around position 7 and weighted by distance. At k
            // = 7 both sums reach index -1, the corner.
            H += (k + 1) * (top[8 + k] - top[6 - k]);
            V += (k + 1) * (L(8 + k) - L(6 - k));
        }
        const int a = 16 * (L(15) + top[15]);
        // Slopes are in 1/32 of a sample step. A top row rising by 1 per sample has differences
        // 2(k + 1), so H = 2 * 204 = 408 and b = (2040 + 32) >> 6 = 32, exactly one level per
        // column.
        const int b = (5 * H + 32) >> 6;
        const int c = (5 * V + 32) >> 6;
        for (int y = 0; y < 16; ++y) {
            // The 16 rounds the later shift by 5. The plane is extrapolated from the edges and can
            // leave the 8-bit range, hence clip1 on each sample.
            const int row = a + c * (y - 7) + 16;
            for (int x = 0; x < 16; ++x)
                out[16 * y + x] = clip1((row + b * (x - 7)) >> 5);
        }
        return true;
    }
    default:
        return false;
    }
}

// Chroma DC of one component into an 8-wide, 16-stride area.
void chromaDC(uint8_t* out, const uint8_t* src, int stride, unsigned avail)
{
    // Unlike luma DC, each 4x4 quarter gets its own value, from the four top samples above its
    // columns and the four left samples beside its rows.
    const bool hasLeft = (avail & 1) != 0, hasTop = (avail & 2) != 0;
    for (int by = 0; by < 2; ++by) {
        for (int bx = 0; bx < 2; ++bx) {
            int st = 0, sl = 0;
            if (hasTop)
                for (int x = 0; x < 4; ++x)
                    st += src[-stride + 4 * bx + x];
            if (hasLeft)
                for (int y = 0; y < 4; ++y)
                    sl += src[(4 * by + y) * stride - 1];
            int v = 128;
            // The corner blocks use both sides; the top-right block prefers its top
            // samples, the bottom-left block its left ones.
            if (bx == by) {
                // Eight samples when both sides exist: a top sum of 400 and a left sum of 440 give
                // 844 >> 3 = 105. With one side, four samples are averaged, and with none v stays
                // 128.
                if (hasTop && hasLeft)
                    v = (st + sl + 4) >> 3;
                else if (hasLeft)
                    v = (sl + 2) >> 2;
                else if (hasTop)
                    v = (st + 2) >> 2;
            } else if (bx == 1) {
                // Only one side is used even when both exist, because the left edge is four
                // samples away from this block.
                if (hasTop)
                    v = (st + 2) >> 2;
                else if (hasLeft)
                    v = (sl + 2) >> 2;
            } else {
                if (hasLeft)
                    v = (sl + 2) >> 2;
                else if (hasTop)
                    v = (st + 2) >> 2;
            }
            for (int y = 0; y < 4; ++y)
                std::memset(out + 16 * (4 * by + y) + 4 * bx, v, 4);
        }
    }
}

} // namespace

// Makes the three functions of one mode, so that the tables can hold plain function pointers. The
// third argument v is the picture stride for _4x4 and _8x8 but the packed left column for _p4x4.
#define KMO_INTRA_MODE(n)                                                                                       \
    bool ConstructLumaIntra##n##_4x4(uint8_t* o, const uint8_t* s, uint32_t v, const bool* a)                  \
    {                                                                                                           \
        return luma4x4(n, o, s, v, a);                                                                          \
    }                                                                                                           \
    bool ConstructLumaIntra##n##_p4x4(uint8_t* o, const uint8_t* s, uint32_t v, const bool* a)                 \
    {                                                                                                           \
        return lumaP4x4(n, o, s, v, a);                                                                         \
    }                                                                                                           \
    bool ConstructLumaIntra##n##_8x8(uint8_t* o, const uint8_t* s, uint32_t v, const bool* a)                  \
    {                                                                                                           \
        return luma8x8(n, o, s, v, a);                                                                          \
    }
KMO_INTRA_MODE(0)
KMO_INTRA_MODE(1)
KMO_INTRA_MODE(2)
KMO_INTRA_MODE(3)
KMO_INTRA_MODE(4)
KMO_INTRA_MODE(5)
KMO_INTRA_MODE(6)
KMO_INTRA_MODE(7)
KMO_INTRA_MODE(8)
#undef KMO_INTRA_MODE

const LumaIntraFn ConstructLumaIntraFTab_4x4[9] = {
    ConstructLumaIntra0_4x4, ConstructLumaIntra1_4x4, ConstructLumaIntra2_4x4,
    ConstructLumaIntra3_4x4, ConstructLumaIntra4_4x4, ConstructLumaIntra5_4x4,
    ConstructLumaIntra6_4x4, ConstructLumaIntra7_4x4, ConstructLumaIntra8_4x4,
};
// The index is the mode number, so the order must not change. The type matches the other two
// tables, and the compiler will not notice a stride passed here instead of the packed left
// samples.
const LumaIntraFn ConstructLumaIntraFTab_p4x4[9] = {
    ConstructLumaIntra0_p4x4, ConstructLumaIntra1_p4x4, ConstructLumaIntra2_p4x4,
    ConstructLumaIntra3_p4x4, ConstructLumaIntra4_p4x4, ConstructLumaIntra5_p4x4,
    ConstructLumaIntra6_p4x4, ConstructLumaIntra7_p4x4, ConstructLumaIntra8_p4x4,
};
// Entries write 64 contiguous bytes, against 16 for the 4x4 tables.
const LumaIntraFn ConstructLumaIntraFTab_8x8[9] = {
    ConstructLumaIntra0_8x8, ConstructLumaIntra1_8x8, ConstructLumaIntra2_8x8,
    ConstructLumaIntra3_8x8, ConstructLumaIntra4_8x8, ConstructLumaIntra5_8x8,
    ConstructLumaIntra6_8x8, ConstructLumaIntra7_8x8, ConstructLumaIntra8_8x8,
};

// Predicts in place in a picture: the left column is read at steps of stride, and the corner lies
// at src[-stride - 1].
bool ConstructLumaIntra16x16(uint8_t* out, const uint8_t* src, int stride, int mode, unsigned avail)
{
    return luma16x16(out, src - stride, src - 1, stride, mode, avail);
}

// For neighbours kept apart from the picture. left holds 16 consecutive samples, and plane mode
// also needs the corner at top[-1].
bool ConstructLumaIntra16x16(uint8_t* out, const uint8_t* top, const uint8_t* left, int mode, unsigned avail)
{
    return luma16x16(out, top, left, 1, mode, avail);
}

// Both components share one 16-byte-wide output, planes[0] in columns 0 to 7 and planes[1] in
// columns 8 to 15.
void ConstructChromaIntraUV_0(uint8_t* out, const uint8_t* const planes[2], int stride, unsigned avail)
{
    chromaDC(out, planes[0], stride, avail);
    chromaDC(out + 8, planes[1], stride, avail);
}

// Horizontal prediction. There is no availability argument and no result, so the caller must
// already know that the left column exists.
void ConstructChromaIntraUV_1(uint8_t* out, const uint8_t* const planes[2], int stride)
{
    for (int y = 0; y < 8; ++y) {
        std::memset(out + 16 * y, planes[0][y * stride - 1], 8);
        std::memset(out + 16 * y + 8, planes[1][y * stride - 1], 8);
    }
}

// Vertical prediction, with the same duty on the caller for the row above.
void ConstructChromaIntraUV_2(uint8_t* out, const uint8_t* const planes[2], int stride)
{
    for (int y = 0; y < 8; ++y) {
        std::memcpy(out + 16 * y, planes[0] - stride, 8);
        std::memcpy(out + 16 * y + 8, planes[1] - stride, 8);
    }
}

// Plane prediction for a single component, so two planes take two calls. Rows are 16 bytes apart
// in out, and the left, top and corner samples must all exist.
void ConstructChromaIntra3(uint8_t* out, const uint8_t* plane, int stride)
{
    const uint8_t* top = plane - stride;
    auto L = [&](int y) { return static_cast<int>(plane[y * stride - 1]); };
    auto T = [&](int x) { return static_cast<int>(top[x]); };  // T(-1) is the corner
    int H = 0, V = 0;
    for (int k = 0; k < 4; ++k) {
        H += (k + 1) * (T(4 + k) - T(2 - k));
        // At k = 3 the lower index is -1, so both sums take the corner as their outermost sample.
        V += (k + 1) * (L(4 + k) - (2 - k < 0 ? T(-1) : L(2 - k)));
    }
    const int a = 16 * (L(7) + T(7));
    // The factor 34 suits the shorter edge. A top row rising by 1 per sample gives H = 2 * (1 + 4
    // + 9 + 16) = 60 and b = (2040 + 32) >> 6 = 32, again one level per column after the shift by
    // 5.
    const int b = (34 * H + 32) >> 6;
    const int c = (34 * V + 32) >> 6;
    for (int y = 0; y < 8; ++y) {
        // Position 3 is the origin of both slopes. With all neighbours at 100, a is 3200, b and c
        // are 0, and (3200 + 16) >> 5 returns 100.
        const int row = a + c * (y - 3) + 16;
        for (int x = 0; x < 8; ++x)
            out[16 * y + x] = clip1((row + b * (x - 3)) >> 5);
    }
}

} // namespace com::morvane::h264
