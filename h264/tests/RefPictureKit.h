/*
 * Builds small synthetic pictures and computes, one sample at a time, the luma and chroma values a
 * sampler should return for them. A test fills a picture, which also replicates its edges into the
 * borders, hands ref() to the sampler and compares the result with lumaAt or chromaAt. Those two
 * clip their coordinates into the picture, so they do not depend on the borders. The descriptor
 * holds raw pointers into the picture's own vectors; ref() re-aims them, so a copied picture has
 * to go through ref() before its desc is used.
 */
#pragma once

// Reference pictures for the sampler and motion-compensation suites: planes with
// the borders the decoder's pictures carry, and plain sample-by-sample
// evaluations of the interpolation clauses to compare against.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "RefPicData.h"

namespace com::morvane::h264::tests {

// A picture of w x h luma samples (multiples of 16) with a 16-sample luma border
// on every side and 16 border columns on each side of the chroma planes.
class TestPicture {
public:
    static constexpr int kBorder = 16;

    TestPicture(int w, int h, int poc = 0, uint32_t id = 1) : m_w(w), m_h(h)
    {
        // Each luma row has 16 spare columns after the right border, which fillRandom and
        // extendBorders leave at 0: w = 64 gives 112, of which 96 hold the picture and its
        // borders. Chroma has 8 spare columns and no border rows.
        strideY = w + 2 * kBorder + 16;
        strideC = w / 2 + 2 * kBorder + 8;
        luma.assign(static_cast<size_t>(strideY) * (h + 2 * kBorder), 0);
        cb.assign(static_cast<size_t>(strideC) * (h / 2), 0);
        cr.assign(static_cast<size_t>(strideC) * (h / 2), 0);
        desc.strideY = strideY;
        desc.strideC = strideC;
        desc.width = w;
        desc.height = h;
        desc.poc = poc;
        desc.id = id;
        refresh();
    }
    int width() const { return m_w; }
    int height() const { return m_h; }

    uint8_t& Y(int x, int y) { return luma[static_cast<size_t>((y + kBorder) * strideY + x + kBorder)]; }
    // Nothing is checked here: y has to be 0 to h / 2 - 1, while x may run into the 16 border
    // columns on either side.
    uint8_t& C(int plane, int x, int y)
    {
        std::vector<uint8_t>& p = plane == 0 ? cb : cr;
        return p[static_cast<size_t>(y * strideC + x + kBorder)];
    }
    // The clause's sample fetch: coordinates clipped into the picture.
    int clippedY(int x, int y) { return Y(std::clamp(x, 0, m_w - 1), std::clamp(y, 0, m_h - 1)); }
    int clippedC(int plane, int x, int y) { return C(plane, std::clamp(x, 0, m_w / 2 - 1), std::clamp(y, 0, m_h / 2 - 1)); }

    void fillRandom(std::mt19937& rng)
    {
        std::uniform_int_distribution<int> d(0, 255);
        for (int y = 0; y < m_h; ++y)
            for (int x = 0; x < m_w; ++x)
                Y(x, y) = static_cast<uint8_t>(d(rng));
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < m_h / 2; ++y)
                for (int x = 0; x < m_w / 2; ++x)
                    C(p, x, y) = static_cast<uint8_t>(d(rng));
        extendBorders();
    }
    // Replicates the edge samples into the borders, as finished pictures have them.
    void extendBorders()
    {
        // Writes go to border samples and reads come from inside the picture, so the loop order
        // has no influence. The corner areas take the nearest corner sample.
        for (int y = -kBorder; y < m_h + kBorder; ++y)
            for (int x = -kBorder; x < m_w + kBorder; ++x)
                if (x < 0 || x >= m_w || y < 0 || y >= m_h)
                    Y(x, y) = Y(std::clamp(x, 0, m_w - 1), std::clamp(y, 0, m_h - 1));
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < m_h / 2; ++y)
                for (int x = -kBorder; x < m_w / 2 + kBorder; ++x)
                    if (x < 0 || x >= m_w / 2)
                        C(p, x, y) = C(p, std::clamp(x, 0, m_w / 2 - 1), y);
    }
    const SRefPicture* ref()
    {
        refresh();
        return &desc;
    }

    // Luma at quarter-sample position (xq, yq), clause 8.4.2.2.1 evaluated in
    // plain 32-bit arithmetic.
    int lumaAt(int xq, int yq)
    {
        const int xi = xq >> 2, yi = yq >> 2, xf = xq & 3, yf = yq & 3;
        auto G = [&](int dx, int dy) { return clippedY(xi + dx, yi + dy); };
        // The taps add up to 32, hence the + 16 and >> 5 after one pass. j filters the unrounded
        // vertical sums, so its scale is 32 * 32 = 1024 and it is rounded once.
        auto tap = [](int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; };
        auto clip = [](int v) { return std::clamp(v, 0, 255); };
        auto b1 = [&](int dx, int dy) { return tap(G(dx - 2, dy), G(dx - 1, dy), G(dx, dy), G(dx + 1, dy), G(dx + 2, dy), G(dx + 3, dy)); };
        auto h1 = [&](int dx, int dy) { return tap(G(dx, dy - 2), G(dx, dy - 1), G(dx, dy), G(dx, dy + 1), G(dx, dy + 2), G(dx, dy + 3)); };
        auto b = [&](int dx, int dy) { return clip((b1(dx, dy) + 16) >> 5); };
        auto h = [&](int dx, int dy) { return clip((h1(dx, dy) + 16) >> 5); };
        auto j = [&]() { return clip((tap(h1(-2, 0), h1(-1, 0), h1(0, 0), h1(1, 0), h1(2, 0), h1(3, 0)) + 512) >> 10); };
        auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
        // The quarter cases average two neighbouring full or half samples, rounding up. At xf = 3,
        // yf = 1 (case 7) the vertical half sample comes from the next column, h(1, 0).
        switch (yf * 4 + xf) {
        case 0: return G(0, 0);
        case 1: return avg(G(0, 0), b(0, 0));
        case 2: return b(0, 0);
        case 3: return avg(b(0, 0), G(1, 0));
        case 4: return avg(G(0, 0), h(0, 0));
        case 5: return avg(b(0, 0), h(0, 0));
        case 6: return avg(b(0, 0), j());
        case 7: return avg(b(0, 0), h(1, 0));
        case 8: return h(0, 0);
        case 9: return avg(h(0, 0), j());
        case 10: return j();
        case 11: return avg(j(), h(1, 0));
        case 12: return avg(h(0, 0), G(0, 1));
        case 13: return avg(h(0, 0), b(0, 1));
        case 14: return avg(j(), b(0, 1));
        default: return avg(h(1, 0), b(0, 1));
        }
    }
    // Chroma at eighth-sample position (cx, cy), clause 8.4.2.2.2.
    int chromaAt(int plane, int cx, int cy)
    {
        const int xi = cx >> 3, yi = cy >> 3, xf = cx & 7, yf = cy & 7;
        const int A = clippedC(plane, xi, yi), B = clippedC(plane, xi + 1, yi);
        const int Cc = clippedC(plane, xi, yi + 1), D = clippedC(plane, xi + 1, yi + 1);
        // The four weights add up to 64; xf = 3, yf = 4 gives 20, 12, 20 and 12. With xf = 0 the
        // right-hand samples count for nothing.
        return ((8 - xf) * (8 - yf) * A + xf * (8 - yf) * B + (8 - xf) * yf * Cc + xf * yf * D + 32) >> 6;
    }

    SRefPicture desc;
    std::vector<uint8_t> luma, cb, cr;
    int strideY = 0;
    int strideC = 0;

private:
    void refresh()
    {
        // The pointers name sample (0, 0), which lies past 16 border rows and columns in luma but
        // past columns alone in chroma.
        desc.planeY = luma.data() + kBorder * strideY + kBorder;
        desc.planeCb = cb.data() + kBorder;
        desc.planeCr = cr.data() + kBorder;
    }
    int m_w;
    int m_h;
};

} // namespace com::morvane::h264::tests
