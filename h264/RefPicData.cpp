/*
 * Produces motion-compensated luma and chroma prediction blocks from one reference picture. A luma
 * request goes through quarter, which fetches one component or averages two, each a full-sample or
 * half-sample block. Half samples come from a sliding ring of precomputed rows when the block lies
 * inside it, and are otherwise filtered on the spot, so a miss costs time only. setPicData has to
 * run first, and updateHalfpelPredBuffer then moves the ring down the picture. Results mostly live
 * in a few shared work buffers, so a returned pointer holds only until a later call reuses its
 * buffer.
 */
#include "RefPicData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "H264Exception.h"
#include "IntraPred.h"

namespace com::morvane::h264 {

namespace {

constexpr int kRing = 64;        // rows held per half-sample plane
// Column -16 of the picture therefore sits at byte 0 of a ring row.
constexpr int kRingLead = 16;    // bytes before column 0 in a ring row
constexpr int kPredBytes = 256;  // one 16 x 16 prediction buffer
constexpr int kBorder = 16;      // luma border on every side

inline int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

// The rounded half sample of six taps, before clipping, in 16 bits.
inline int16_t tap6Short(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f)
{
    // The taps add up to 32, which the shift by 5 removes: six samples of 100 give 3200 + 16, and
    // 3216 >> 5 is 100 again.
    const auto s = static_cast<int16_t>(static_cast<int16_t>(a + f) - static_cast<int16_t>(5 * (b + e))
                                        + static_cast<int16_t>(20 * (c + d)) + 16);
    return static_cast<int16_t>(s >> 5);
}

inline int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A window of samples: either the padded plane itself or a gathered copy.
struct Source {
    const uint8_t* p;  // sample at the window's origin
    int pitch;
};

// The half samples of one kind over h rows of W from a window whose row 2, column 2
// is the first output sample; W known to the compiler so that the rows vectorise.
template <int W, int Kind>
void halfRowsOf(const uint8_t* __restrict window, std::ptrdiff_t pitch, int h, uint8_t* __restrict out)
{
    for (int r = 0; r < h; ++r) {
        uint8_t* o = out + 16 * r;
        // The two rows and columns skipped here are the ones the taps reach back to; three more
        // are read past the block.
        const uint8_t* row = window + (r + 2) * pitch + 2;
        // Six taps of samples lie within -2550..10710: 16-bit lanes hold them.
        if (Kind == 0) {
            for (int i = 0; i < W; ++i)
                o[i] = clip1Short(tap6Short(row[i - 2], row[i - 1], row[i], row[i + 1], row[i + 2], row[i + 3]));
        } else if (Kind == 1) {
            for (int i = 0; i < W; ++i)
                o[i] = clip1Short(tap6Short(row[i - 2 * pitch], row[i - pitch], row[i], row[i + pitch], row[i + 2 * pitch], row[i + 3 * pitch]));
        } else {
            // The diagonal sample filters columns first, unrounded, then filters across those
            // results. Output i reads t[i] to t[i + 5], hence W + 5 columns starting two to the
            // left.
            int16_t t[W + 5];
            const uint8_t* c0 = row - 2;
            for (int c = 0; c < W + 5; ++c)
                t[c] = static_cast<int16_t>(tap6(c0[c - 2 * pitch], c0[c - pitch], c0[c], c0[c + pitch], c0[c + 2 * pitch], c0[c + 3 * pitch]));
            for (int i = 0; i < W; ++i)
                o[i] = RefPicData_MT::centreSample(t + i);
        }
    }
}

} // namespace

// The other buffer pointers point into this one allocation, so a single free releases them; the
// picture's planes are not owned.
RefPicData_MT::~RefPicData_MT() { std::free(workBuffer); }

namespace {
template <int W, class K>
void halfRows(K kind, const uint8_t* window, std::ptrdiff_t pitch, int h, uint8_t* out)
{
    // Depends on the numeric values of Half: 0 has to be the horizontal kind and 1 the vertical
    // one, while any other value is filtered as diagonal.
    switch (static_cast<int>(kind)) {
    case 0: halfRowsOf<W, 0>(window, pitch, h, out); return;
    case 1: halfRowsOf<W, 1>(window, pitch, h, out); return;
    default: halfRowsOf<W, 2>(window, pitch, h, out); return;
    }
}
} // namespace

uint8_t RefPicData_MT::centreSample(const int16_t t[6])
{
    // Six taps of intermediates in -2550..10710, offset by -4096 and folded in
    // 16 bits: the result equals the clause's rounding except where the extreme
    // alternating inputs wrap.
    auto w = [](int v) { return static_cast<int16_t>(v); };
    const int16_t u0 = w(t[0] - 4096), u1 = w(t[1] - 4096), u2 = w(t[2] - 4096);
    const int16_t u3 = w(t[3] - 4096), u4 = w(t[4] - 4096), u5 = w(t[5] - 4096);
    const int16_t a = w(u0 + u5);
    const int16_t b = w(u1 + u4);
    const int16_t c = w(u2 + u3);
    // With a, b and c the outer, middle and inner pairs, ((a - b) / 4 - b + c) / 4 + c equals (a -
    // 5b + 20c) / 16, so the final shift by 6 completes the division by 1024. The offset cancels
    // in the differences and leaves -8192 in c, which the + 128 restores. Flat samples of 100 give
    // t = 3200, a = b = c = -1792, p = q = 0, then (-1760 >> 6) + 128 = -28 + 128 = 100.
    const int16_t p = w(w(a - b) >> 2);
    const int16_t q = w(w(w(c - b) + p) >> 2);
    const int r = (w(w(q + c) + 32) >> 6) + 128;
    return clip1(r);
}

void RefPicData_MT::setPicData(unsigned firstRow, unsigned rowCount, const SRefPicture* pic)
{
    // The plane pointers are borrowed, so the picture has to stay alive and in place for as long
    // as blocks are requested.
    planeY = pic->planeY;
    planeCb = pic->planeCb;
    planeCr = pic->planeCr;
    strideY = pic->strideY;
    strideC = pic->strideC;
    lumaWidth = pic->width;
    lumaHeight = pic->height;
    chromaWidth = pic->width / 2;
    chromaHeight = pic->height / 2;

    if (pic->state == 3) {
        // The ring rows are strideY wide: a wider picture needs a new buffer.
        if (workBuffer != nullptr && halfPelV != nullptr && strideY > m_bufferStride) {
            std::free(workBuffer);
            workBuffer = nullptr;
        }
        if (workBuffer == nullptr) {
            // One ring holds 64 rows at the picture's stride. A row uses columns -16 to lumaWidth
            // + 15, so strideY has to be at least lumaWidth + 32.
            const std::size_t ring = static_cast<std::size_t>(kRing) * static_cast<std::size_t>(strideY);
            // The tail serves two users in turn: the four prediction buffers, and one row of
            // strideY 16-bit intermediates. It takes the larger of the two sizes.
            const std::size_t tail = std::max<std::size_t>(2 * static_cast<std::size_t>(strideY), 4 * kPredBytes);
            void* p = nullptr;
            if (posix_memalign(&p, 64, 3 * ring + tail) != 0)
                throwH264(err::OutOfMemory);
            workBuffer = static_cast<uint8_t*>(p);
            std::memset(workBuffer, 0, 3 * ring + tail);
            halfPelV = workBuffer;
            halfPelH = workBuffer + ring;
            halfPelC = workBuffer + 2 * ring;
            predF = workBuffer + 3 * ring;
            predH = predF + kPredBytes;
            predV = predH + kPredBytes;
            predD = predV + kPredBytes;
            // filterRow shares memory with predF and the buffers after it. Filling ring rows
            // therefore destroys earlier predictions, which have to be consumed before setPicData
            // or updateHalfpelPredBuffer is called.
            filterRow = reinterpret_cast<int16_t*>(predF);
            m_bufferStride = strideY;
        }
        if (halfPelV == nullptr)
            return;  // an object made for plain references stays plain
        firstMbRow = firstRow;
        mbRowCount = rowCount;
        windowFirst = static_cast<int32_t>(16 * firstRow);
        // The ring starts with 40 rows from the band's first luma row.
        HalfPelInterpolate(windowFirst, windowFirst + 40);
        windowEnd = windowFirst + 40;
        // The slack is how far below windowFirst a block may start with 16 rows still available:
        // 40 - 16 = 24.
        windowSlack = 24;
        return;
    }
    if (workBuffer != nullptr)
        return;
    void* p = nullptr;
    if (posix_memalign(&p, 64, 4 * kPredBytes) != 0)
        throwH264(err::OutOfMemory);
    workBuffer = static_cast<uint8_t*>(p);
    std::memset(workBuffer, 0, 4 * kPredBytes);
    predF = workBuffer;
    predH = predF + kPredBytes;
    predV = predH + kPredBytes;
    predD = predV + kPredBytes;
    // A null halfPelV marks the object as plain: halfBlock then filters each half-sample block
    // directly, and the ring updates return at once.
    halfPelV = halfPelH = halfPelC = nullptr;
    filterRow = nullptr;
    windowFirst = 0x7fffffff;
    windowEnd = 0;
    windowSlack = 0;
}

void RefPicData_MT::updateHalfpelPredBuffer()
{
    if (halfPelV == nullptr)
        return;
    // Filling stops four rows below the band of macroblock rows, or at the picture's end if that
    // comes first.
    const int limit = std::min(static_cast<int>(16 * (firstMbRow + mbRowCount) + 4), lumaHeight);
    if (windowEnd >= limit)
        return;
    const int newEnd = std::min(windowEnd + 16, limit);
    // Rows are computed before the bounds move, and each new row replaces the one 64 rows above it
    // in the ring.
    HalfPelInterpolate(windowEnd, newEnd);
    windowEnd = newEnd;
    // Rows that were overwritten leave the window. Going from 0..55 to an end of 72, the window
    // becomes 8..71 and the slack 72 - 8 - 16 = 48.
    windowFirst = std::max(windowFirst, newEnd - kRing);
    windowSlack = static_cast<uint32_t>(newEnd - windowFirst - 16);
}

void RefPicData_MT::HalfPelInterpolate(int firstRow, int endRow)
{
    if (halfPelV == nullptr)
        return;
    for (int y = firstRow; y < endRow; ++y)
        computeCacheRow(y);
}

// Fills row y of all three rings. The vertical taps are kept unrounded in filterRow because the
// diagonal samples are filtered from them; rounding first would change the result.
void RefPicData_MT::computeCacheRow(int y)
{
    const int W = lumaWidth;
    // Tap rows clamped into the picture: the border rows hold the same values, and
    // rows past the border (a window running beyond H + 12) stay defined.
    const uint8_t* rows[6];
    for (int k = 0; k < 6; ++k)
        rows[k] = planeY + static_cast<std::ptrdiff_t>(clampInt(y - 2 + k, 0, lumaHeight - 1)) * strideY;
    // The mask is y modulo 64 and works because kRing is a power of two: row 70 reuses slot 6.
    const std::ptrdiff_t ring = static_cast<std::ptrdiff_t>(y & (kRing - 1)) * strideY + kRingLead;
    uint8_t* v = halfPelV + ring;
    uint8_t* h = halfPelH + ring;
    uint8_t* c = halfPelC + ring;
    // The 18 entries in front cover the leftmost diagonal sample, column -16, whose first tap is
    // column -18.
    int16_t* t = filterRow + 18;  // t[x] holds column x

    for (int x = 0; x <= W + 15; ++x) {
        const int s = tap6(rows[0][x], rows[1][x], rows[2][x], rows[3][x], rows[4][x], rows[5][x]);
        v[x] = clip1((s + 16) >> 5);
        if (x <= W + 13)
            t[x] = static_cast<int16_t>(s);
    }
    // Columns left of the picture repeat column 0, so their vertical taps equal t[0] and need no
    // filtering.
    for (int x = -18; x < 0; ++x)
        t[x] = t[0];
    for (int x = -16; x < 0; ++x)
        v[x] = v[0];

    // rows[2] is the tap row at y itself, clamped into the picture, and is all the horizontal
    // filter needs.
    const uint8_t* p = rows[2];
    for (int x = -8; x <= W + 7; ++x)
        h[x] = clip1((tap6(p[x - 2], p[x - 1], p[x], p[x + 1], p[x + 2], p[x + 3]) + 16) >> 5);
    // Out here all six taps fall on copies of the edge sample, and a flat input filters to itself.
    for (int x = -16; x < -8; ++x)
        h[x] = p[0];
    for (int x = W + 8; x <= W + 15; ++x)
        h[x] = p[W - 1];

    // Diagonal samples end at column lumaWidth + 7, eight short of the other two planes;
    // halfBlock's range test for this kind depends on that.
    for (int x = -16; x <= W + 7; ++x)
        c[x] = centreSample(t + x - 2);
}

// Each kind has a buffer of its own, so the two half-sample components of one quarter position can
// exist side by side.
uint8_t* RefPicData_MT::buffer(Half kind) const
{
    return kind == Half::Hor ? predH : (kind == Half::Vrt ? predV : predD);
}

// Filters one block straight from the picture, for blocks the ring can't serve. Diagonal samples
// go through centreSample here as in the ring, so both routes round alike.
void RefPicData_MT::computeHalfDirect(Half kind, int x, int y, int w, int h, uint8_t* out) const
{
    // The window of taps: columns x - 2 .. x + w + 2, rows y - 2 .. y + h + 2.
    const int x0 = x - 2;
    const int y0 = y - 2;
    const int cols = w + 5;
    const int rowsN = h + 5;
    Source src{};
    // 16 + 5 on each side: w and h must not exceed 16, which is also the size of the output
    // buffer.
    uint8_t local[21 * 21];
    // If the whole tap window lies within the picture and its 16-sample border, the plane is read
    // in place; otherwise the window is gathered with clamped coordinates.
    if (x0 >= -kBorder && x0 + cols <= lumaWidth + kBorder && y0 >= -kBorder && y0 + rowsN <= lumaHeight + kBorder) {
        src = {planeY + static_cast<std::ptrdiff_t>(y0) * strideY + x0, strideY};
    } else {
        // Clipped coordinates, sample by sample, as far outside as the vector reaches.
        for (int r = 0; r < rowsN; ++r) {
            const uint8_t* row = planeY + static_cast<std::ptrdiff_t>(clampInt(y0 + r, 0, lumaHeight - 1)) * strideY;
            for (int k = 0; k < cols; ++k)
                local[r * 21 + k] = row[clampInt(x0 + k, 0, lumaWidth - 1)];
        }
        src = {local, 21};
    }
    switch (w) {
    case 16: halfRows<16>(kind, src.p, src.pitch, h, out); break;
    case 8: halfRows<8>(kind, src.p, src.pitch, h, out); break;
    default: halfRows<4>(kind, src.p, src.pitch, h, out); break;
    }
}

// Returns a block in the kind's own buffer, 16 bytes per row, copied from the ring if possible and
// filtered directly if not.
uint8_t* RefPicData_MT::halfBlock(Half kind, int x, int y, int w, int h)
{
    uint8_t* out = buffer(kind);
    // One unsigned comparison tests both ends. With windowFirst 8 and slack 48, starts 8 to 56
    // pass; y = 3 wraps to a huge number and fails. The slack assumes 16 rows, so a shorter block
    // near the lower end may be filtered directly although its rows are present.
    if (halfPelV != nullptr && static_cast<uint32_t>(y) - static_cast<uint32_t>(windowFirst) <= windowSlack) {
        const uint8_t* plane = nullptr;
        int cx = x;
        if (kind == Half::Vrt) {
            // Clamping x is exact for this kind because vertical taps stay in their own column:
            // past either edge the columns are all alike.
            cx = clampInt(x, -16, lumaWidth);
            plane = halfPelV;
        } else if (kind == Half::Hor) {
            // Here x can't be clamped: column -1 still has taps reaching column 2, so moving a
            // distant block next to the edge would change its samples.
            plane = x >= -16 && x <= lumaWidth ? halfPelH : nullptr;
        } else {
            // The last column, x + w - 1, must not pass lumaWidth + 7, where the diagonal rows
            // end.
            plane = x >= -16 && x <= lumaWidth + 8 - w ? halfPelC : nullptr;
        }
        if (plane != nullptr) {
            for (int r = 0; r < h; ++r) {
                const uint8_t* src = plane + static_cast<std::ptrdiff_t>((y + r) & (kRing - 1)) * strideY + kRingLead + cx;
                std::memcpy(out + 16 * r, src, static_cast<std::size_t>(w));
            }
            return out;
        }
    }
    computeHalfDirect(kind, x, y, w, h, out);
    return out;
}

const uint8_t* RefPicData_MT::getLumaPredSF_00(int x, int y) const
{
    // A block that starts 16 or more samples outside sees only repeated edge samples in that
    // direction, so the clamp keeps the pointer within the border without changing the values for
    // blocks up to 16 x 16.
    return planeY + static_cast<std::ptrdiff_t>(clampInt(y, -16, lumaHeight)) * strideY + clampInt(x, -16, lumaWidth);
}

// Vectors count quarter samples. The shift rounds down for negative positions too, so -5 becomes
// -2, and the fraction is dropped.
const uint8_t* RefPicData_MT::getLumaPred16SF_00(pair16_t pos) const { return getLumaPredSF_00(pos.x >> 2, pos.y >> 2); }

const uint8_t* RefPicData_MT::getLumaPred16SF_00(pair16_t a, pair16_t b) const
{
    pair16_t s;
    s.x = static_cast<int16_t>(a.x + b.x);
    s.y = static_cast<int16_t>(a.y + b.y);
    return getLumaPred16SF_00(s);
}

// Copies the block to predF so that it has the 16-byte pitch of the other predictions;
// getLumaPredSF_00 returns a pointer into the plane instead.
const uint8_t* RefPicData_MT::fullBlock(int x, int y, int w, int h)
{
    const uint8_t* src = getLumaPredSF_00(x, y);
    for (int r = 0; r < h; ++r) {
        uint8_t* dst = predF + 16 * r;
        const uint8_t* row = src + static_cast<std::ptrdiff_t>(r) * strideY;
        if (w == 16)
            std::memcpy(dst, row, 16);
        else if (w == 8)
            std::memcpy(dst, row, 8);
        else
            std::memcpy(dst, row, 4);
    }
    return predF;
}

namespace {
template <int W>
void averageOf(uint8_t* __restrict p, const uint8_t* __restrict q, std::ptrdiff_t qPitch, int h)
{
    // The average rounds halves up: 1 and 2 give 2. The restrict qualifiers require that p and q
    // don't overlap.
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < W; ++i)
            p[16 * r + i] = static_cast<uint8_t>((p[16 * r + i] + q[r * qPitch + i] + 1) >> 1);
}
} // namespace

// Overwrites p with the average and returns it, so the first component is lost; p has a fixed
// pitch of 16, while q brings its own.
const uint8_t* RefPicData_MT::average(uint8_t* p, const uint8_t* q, int qPitch, int w, int h)
{
    switch (w) {
    case 16: averageOf<16>(p, q, qPitch, h); break;
    case 8: averageOf<8>(p, q, qPitch, h); break;
    default: averageOf<4>(p, q, qPitch, h); break;
    }
    return p;
}

namespace {
// The two components of each quarter position: kind (0 G, 1 b, 2 h, 3 j) and the
// offset of its integer origin.
struct Component {
    int kind;
    int dx;
    int dy;
};
struct QuarterRecipe {
    Component first;
    Component second;
};
constexpr int G = 0, B = 1, H = 2, J = 3;
// The index is 4 * yFrac + xFrac in quarter samples. Entry 7 (xFrac 3, yFrac 1) averages the
// horizontal half sample at the origin with the vertical one a column to the right; entry 13
// (xFrac 1, yFrac 3) averages the vertical one with the horizontal one a row below.
constexpr QuarterRecipe kQuarter[16] = {
    {{G, 0, 0}, {G, 0, 0}}, {{B, 0, 0}, {G, 0, 0}}, {{B, 0, 0}, {B, 0, 0}}, {{B, 0, 0}, {G, 1, 0}},
    {{H, 0, 0}, {G, 0, 0}}, {{H, 0, 0}, {B, 0, 0}}, {{B, 0, 0}, {J, 0, 0}}, {{B, 0, 0}, {H, 1, 0}},
    {{H, 0, 0}, {H, 0, 0}}, {{H, 0, 0}, {J, 0, 0}}, {{J, 0, 0}, {J, 0, 0}}, {{H, 1, 0}, {J, 0, 0}},
    {{H, 0, 0}, {G, 0, 1}}, {{H, 0, 0}, {B, 0, 1}}, {{J, 0, 0}, {B, 0, 1}}, {{H, 1, 0}, {B, 0, 1}},
};
} // namespace

// One quarter-sample block of w (8 or 16) columns and h rows.
const uint8_t* RefPicData_MT::quarter(int idx, int x, int y, int w, int h)
{
    // Maps a component to its buffer and shifts the origin. It must not be given G, which would
    // fall through to the diagonal kind.
    auto half = [&](const Component& c) -> uint8_t* {
        const Half kind = c.kind == B ? Half::Hor : (c.kind == H ? Half::Vrt : Half::Dia);
        return halfBlock(kind, x + c.dx, y + c.dy, w, h);
    };
    // These four positions are a single component. They have to leave before the averaging below,
    // where their table entries would name the same buffer as both operands.
    switch (idx) {
    case 0:
        return fullBlock(x, y, w, h);
    case 2:
        return halfBlock(Half::Hor, x, y, w, h);
    case 8:
        return halfBlock(Half::Vrt, x, y, w, h);
    case 10:
        return halfBlock(Half::Dia, x, y, w, h);
    default:
        break;
    }
    const QuarterRecipe& q = kQuarter[idx];
    uint8_t* p = half(q.first);
    // Full samples are averaged straight from the plane, hence strideY as pitch; a second
    // half-sample component comes from a work buffer with pitch 16.
    if (q.second.kind == G)
        return average(p, getLumaPredSF_00(x + q.second.dx, y + q.second.dy), strideY, w, h);
    return average(p, half(q.second), 16, w, h);
}

// Defines the two members for one quarter position. The narrow one accepts widths 4 and 8, and any
// width other than 4 is treated as 8; the other is fixed at 16 columns.
#define KMO_LUMA_MEMBERS(NAME, IDX)                                                         \
    const uint8_t* RefPicData_MT::getLumaPred##NAME(int x, int y, int width, int height)    \
    {                                                                                       \
        return quarter(IDX, x, y, width == 4 ? 4 : 8, height);                              \
    }                                                                                       \
    const uint8_t* RefPicData_MT::getLumaPred16##NAME(int x, int y, int height)             \
    {                                                                                       \
        return quarter(IDX, x, y, 16, height);                                              \
    }

KMO_LUMA_MEMBERS(F_00, 0)
KMO_LUMA_MEMBERS(Q_01, 1)
KMO_LUMA_MEMBERS(HHor, 2)
KMO_LUMA_MEMBERS(Q_03, 3)
KMO_LUMA_MEMBERS(Q_10, 4)
KMO_LUMA_MEMBERS(Q_11, 5)
KMO_LUMA_MEMBERS(Q_12, 6)
KMO_LUMA_MEMBERS(Q_13, 7)
KMO_LUMA_MEMBERS(HVrt, 8)
KMO_LUMA_MEMBERS(Q_21, 9)
KMO_LUMA_MEMBERS(HDia, 10)
KMO_LUMA_MEMBERS(Q_23, 11)
KMO_LUMA_MEMBERS(Q_30, 12)
KMO_LUMA_MEMBERS(Q_31, 13)
KMO_LUMA_MEMBERS(Q_32, 14)
KMO_LUMA_MEMBERS(Q_33, 15)
#undef KMO_LUMA_MEMBERS

const RefPicData_MT::LumaFn RefPicData_MT::fTab[16] = {
    &RefPicData_MT::getLumaPredF_00, &RefPicData_MT::getLumaPredQ_01, &RefPicData_MT::getLumaPredHHor,
    &RefPicData_MT::getLumaPredQ_03, &RefPicData_MT::getLumaPredQ_10, &RefPicData_MT::getLumaPredQ_11,
    &RefPicData_MT::getLumaPredQ_12, &RefPicData_MT::getLumaPredQ_13, &RefPicData_MT::getLumaPredHVrt,
    &RefPicData_MT::getLumaPredQ_21, &RefPicData_MT::getLumaPredHDia, &RefPicData_MT::getLumaPredQ_23,
    &RefPicData_MT::getLumaPredQ_30, &RefPicData_MT::getLumaPredQ_31, &RefPicData_MT::getLumaPredQ_32,
    &RefPicData_MT::getLumaPredQ_33,
};

// The order has to follow the IDX values above, since the slot number is the quarter position.
const RefPicData_MT::Luma16Fn RefPicData_MT::fTab16[16] = {
    &RefPicData_MT::getLumaPred16F_00, &RefPicData_MT::getLumaPred16Q_01, &RefPicData_MT::getLumaPred16HHor,
    &RefPicData_MT::getLumaPred16Q_03, &RefPicData_MT::getLumaPred16Q_10, &RefPicData_MT::getLumaPred16Q_11,
    &RefPicData_MT::getLumaPred16Q_12, &RefPicData_MT::getLumaPred16Q_13, &RefPicData_MT::getLumaPred16HVrt,
    &RefPicData_MT::getLumaPred16Q_21, &RefPicData_MT::getLumaPred16HDia, &RefPicData_MT::getLumaPred16Q_23,
    &RefPicData_MT::getLumaPred16Q_30, &RefPicData_MT::getLumaPred16Q_31, &RefPicData_MT::getLumaPred16Q_32,
    &RefPicData_MT::getLumaPred16Q_33,
};

int RefPicData_MT::getChromaPredPtr(int cx, int cy, int rows, const uint8_t*& cb, const uint8_t*& cr)
{
    return chromaBlock(cx, cy, rows, 8, cb, cr);
}

// Sets cb and cr and returns their pitch, which the caller has to use: strideC when they point
// into the planes, 16 when they point into predF.
int RefPicData_MT::chromaBlock(int cx, int cy, int rows, int cols, const uint8_t*& cb, const uint8_t*& cr)
{
    // Positions count eighths of a chroma sample. The mask and shift agree for negatives: -3 gives
    // fraction 5 and integer -1, and -8 + 5 = -3.
    const int xFrac = cx & 7;
    const int yFrac = cy & 7;
    // Only the column is clamped here; rows are clipped one by one in chromaBlockOf, so yInt may
    // lie any distance outside.
    const int xInt = clampInt(cx >> 3, -8, chromaWidth);
    const int yInt = cy >> 3;
    // A whole-sample position with all its rows inside the picture needs no filtering or copy.
    if (xFrac == 0 && yFrac == 0 && yInt >= 0 && yInt <= chromaHeight - rows) {
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(yInt) * strideC + xInt;
        cb = planeCb + off;
        cr = planeCr + off;
        return strideC;
    }
    switch (cols) {
    case 2: chromaBlockOf<2>(xInt, yInt, xFrac, yFrac, rows); break;
    case 4: chromaBlockOf<4>(xInt, yInt, xFrac, yFrac, rows); break;
    default: chromaBlockOf<8>(xInt, yInt, xFrac, yFrac, rows); break;
    }
    // Cb and Cr share predF, eight bytes each per 16-byte row, so this overwrites a block
    // fullBlock returned earlier.
    cb = predF;
    cr = predF + 8;
    return 16;
}

template <int W>
void RefPicData_MT::chromaBlockOf(int xInt, int yInt, int xFrac, int yFrac, int rows)
{
    // Rows clipped into the picture: a row above or below blends with itself, which
    // is the clause's value for a clipped pair.
    const auto wA = static_cast<uint16_t>((8 - xFrac) * (8 - yFrac)), wB = static_cast<uint16_t>(xFrac * (8 - yFrac));
    // Fractions 5 and 2 give the weights 18, 30, 6 and 10, which sum to 64. The largest total is
    // 64 * 255 + 32 = 16352, and 16352 >> 6 is 255, so no clipping is needed.
    const auto wC = static_cast<uint16_t>((8 - xFrac) * yFrac), wD = static_cast<uint16_t>(xFrac * yFrac);
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* base = (plane == 0 ? planeCb : planeCr) + xInt;
        uint8_t* __restrict out = predF + 8 * plane;
        for (int r = 0; r < rows; ++r) {
            const uint8_t* __restrict a = base + static_cast<std::ptrdiff_t>(clampInt(yInt + r, 0, chromaHeight - 1)) * strideC;
            // The second row is clamped separately: at the last picture row it equals the first,
            // and the vertical blend then changes nothing.
            const uint8_t* __restrict c = base + static_cast<std::ptrdiff_t>(clampInt(yInt + r + 1, 0, chromaHeight - 1)) * strideC;
            uint8_t* o = out + 16 * r;
            // Weights sum to 64: the sum fits 16 bits. Kept a loop so that the
            // compiler makes it one row of vector lanes rather than W scalar steps.
#pragma GCC unroll 1
            for (int i = 0; i < W; ++i)
                o[i] = static_cast<uint8_t>(static_cast<uint16_t>(wA * a[i] + wB * a[i + 1] + wC * c[i] + wD * c[i + 1] + 32) >> 6);
        }
    }
}

} // namespace com::morvane::h264
