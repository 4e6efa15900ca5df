/*
 * Checks the software drawing of RGB and YUV frames, from the conversion of one pixel up to the
 * view that picks a renderer and queues frames. A test hands a frame to render, calls
 * drawInMTKView with a drawable of its own and inspects what arrives there: either a finished
 * picture through present, or rows the drawable lent through pictureTarget, announced by
 * presentTarget. Expected colours come from the formula in doubles, and for whole pictures from
 * the byte conversion that was itself checked against it. The choice between the wide and the
 * portable row loops is static state of the YUV renderer, so tests change it only through a scope
 * guard.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MetalImageRenderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Keeps a copy of every picture handed to it.
struct KeptPictures : SoftwareDrawable {
    // A failed ASSERT returns from here before the copy and the count, so the test sees the
    // earlier picture and a count that did not grow. Stride must equal width because pixel() finds
    // rows by width alone.
    void present(const ImageFrame& picture) override
    {
        ASSERT_EQ(picture.imagePlanes().size(), 1u);
        const ImagePlane& plane = picture.imagePlanes()[0];
        ASSERT_EQ(plane.stride(), picture.width());
        ASSERT_EQ(plane.length(), static_cast<long>(picture.width() * picture.height() * 4));
        width = picture.width();
        height = picture.height();
        pixels.assign(plane.buffer()->Data(), plane.buffer()->Data() + plane.length());
        ++count;
    }
    // Reads four bytes as one number, which on a little-endian machine puts red in the lowest byte
    // and alpha in the highest: 0xFF010203 is R 3, G 2, B 1, A 255. There is no range check, so a
    // picture must have been presented and x and y must lie inside it.
    uint32_t pixel(uint32_t x, uint32_t y) const
    {
        uint32_t value;
        std::memcpy(&value, pixels.data() + (size_t{y} * width + x) * 4, 4);
        return value;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<unsigned char> pixels;
    int count = 0;
};

FRef<TFBinary<unsigned char>> filled(size_t bytes, unsigned char value)
{
    std::vector<unsigned char> data(bytes, value);
    return fMakeBytes(data.data(), static_cast<long>(data.size()));
}

// A 32-bit frame whose every pixel is transparent but for the given ones.
ImageFrame rgbFrame(uint32_t w, uint32_t h, const std::vector<std::pair<std::pair<uint32_t, uint32_t>, uint32_t>>& set)
{
    FRef<TFBinary<unsigned char>> bytes = filled(size_t{w} * h * 4, 0);
    for (const auto& [pos, value] : set)
        std::memcpy(bytes->Data() + (size_t{pos.second} * w + pos.first) * 4, &value, 4);
    return ImageFrame(ImageFrame::RGB, w, h, {ImagePlane(bytes, w, h, w, 4)});
}

ImageFrame yuvFrame(uint32_t w, uint32_t h, unsigned char y, unsigned char u, unsigned char v)
{
    // Rounded up, so the last column or row of an odd size still has a chroma sample: width 5
    // gives 3, where 5 / 2 would give 2.
    const uint32_t cw = (w + 1) / 2;
    const uint32_t ch = (h + 1) / 2;
    return ImageFrame(ImageFrame::YUV, w, h,
                      {ImagePlane(filled(size_t{w} * h, y), w, h, w, 1), ImagePlane(filled(size_t{cw} * ch, u), cw, ch, cw, 1),
                       ImagePlane(filled(size_t{cw} * ch, v), cw, ch, cw, 1)});
}

}  // namespace

TEST(YuvConversion, FormulaGivesTheGoldenValues)
{
    const RgbValue grey = yuvToRgb(0.5, 0.5, 0.5);
    EXPECT_DOUBLE_EQ(grey.r, 0.5);
    EXPECT_DOUBLE_EQ(grey.g, 0.5);
    EXPECT_DOUBLE_EQ(grey.b, 0.5);
    // The formula itself does not clamp. With V at 1, half a unit above centre, red gains 0.7015
    // and passes 1, green loses 0.357, and blue, which depends on U, stays at 1.
    const RgbValue bright = yuvToRgb(1.0, 0.5, 1.0);
    EXPECT_NEAR(bright.r, 1.7015, 1e-12);
    EXPECT_NEAR(bright.g, 0.643, 1e-12);
    EXPECT_NEAR(bright.b, 1.0, 1e-12);
}

TEST(YuvConversion, BytesAreClampedAndRounded)
{
    struct Case {
        unsigned char y, u, v;
        unsigned char r, g, b;
    };
    const Case cases[] = {
        {255, 128, 255, 255, 164, 255},
        {0, 128, 128, 1, 0, 1},      // 128 is 0.50196: chroma is never exactly centred
        {255, 128, 128, 255, 254, 255},
        {0, 0, 0, 0, 135, 0},        // g = 0.172 + 0.357; r and b clamped at 0
        {128, 255, 0, 0, 175, 255},  // b clamped at 1
    };
    for (const Case& c : cases) {
        unsigned char out[3];
        yuvBytesToRgb(c.y, c.u, c.v, out);
        // The oracle: the formula in doubles, clamped, × 255, rounded.
        const RgbValue f = yuvToRgb(c.y / 255.0, c.u / 255.0, c.v / 255.0);
        auto oracle = [](double x) { return static_cast<int>(std::lround(std::fmin(1.0, std::fmax(0.0, x)) * 255)); };
        EXPECT_EQ(out[0], oracle(f.r));
        EXPECT_EQ(out[1], oracle(f.g));
        EXPECT_EQ(out[2], oracle(f.b));
        // The written values are independent of the oracle: if yuvToRgb and the byte conversion
        // changed together, the checks above would still agree and these would fail.
        EXPECT_EQ(out[0], c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(out[1], c.g) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(out[2], c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    }
}

// Every input, against the formula computed in doubles.
TEST(YuvConversion, BytesFollowTheFormulaForEveryInput)
{
    auto oracle = [](double x) { return static_cast<int>(std::lround(std::fmin(1.0, std::fmax(0.0, x)) * 255)); };
    for (int u = 0; u < 256; ++u) {
        for (int v = 0; v < 256; ++v) {
            for (int y = 0; y < 256; ++y) {
                unsigned char out[3];
                yuvBytesToRgb(static_cast<unsigned char>(y), static_cast<unsigned char>(u), static_cast<unsigned char>(v), out);
                const RgbValue f = yuvToRgb(y / 255.0, u / 255.0, v / 255.0);
                // A plain comparison that returns at the first mismatch: there are 256 × 256 × 256
                // = 16,777,216 inputs, and an assertion for each channel could flood the output
                // with failures.
                if (out[0] != oracle(f.r) || out[1] != oracle(f.g) || out[2] != oracle(f.b)) {
                    ADD_FAILURE() << y << "," << u << "," << v << " gives " << int(out[0]) << "," << int(out[1]) << ","
                                  << int(out[2]);
                    return;
                }
            }
        }
    }
}

namespace {

// The AVX2 row loops, where the processor has them, and the portable ones
// give the same pixels: the conversion tests run through both.
struct RowLoops {
    const char* name;
    bool wide;
};
// The first entry only permits the wide loops. On a processor without AVX2 both entries run the
// portable ones, and the tests pass without having covered the wide code.
const RowLoops kRowLoops[] = {{"wide row loops", true}, {"portable row loops", false}};

// Sets the row loops for all YUV renderers while it lives, as the switch is static. The destructor
// turns the wide loops back on whatever was set before, so guards must not be nested: the end of
// an inner one would undo an outer portable choice. Copying is deleted because the end of a copy
// would switch the loops back too early.
class RowLoopsChoice {
public:
    explicit RowLoopsChoice(bool wide) { MetalImageRendererYUV::allowWideRows(wide); }
    ~RowLoopsChoice() { MetalImageRendererYUV::allowWideRows(true); }
    RowLoopsChoice(const RowLoopsChoice&) = delete;
    RowLoopsChoice& operator=(const RowLoopsChoice&) = delete;
};

}  // namespace

TEST(YuvRenderer, PortableRowLoopsCanBeChosen)
{
    {
        const RowLoopsChoice portable(false);
        EXPECT_FALSE(MetalImageRendererYUV::usesWideRows());
    }
#if defined(__x86_64__) || defined(__i386__)
    // The guard is gone here, so the wide loops are allowed again and only the processor decides
    // whether they are used.
    EXPECT_EQ(MetalImageRendererYUV::usesWideRows(), static_cast<bool>(__builtin_cpu_supports("avx2")));
#endif
}

// Every (Y, U, V) once, through the renderer's row loops: a 4096 × 4096 frame
// whose chroma sample (cx, cy) carries pair p = cy × 2048 + cx as U = p mod
// 256, V = (p / 256) mod 256, and whose four pixels carry the luma values
// 4 (p / 65536) to 4 (p / 65536) + 3.
TEST(YuvRenderer, EveryInputThroughTheRowLoopsFollowsTheFormula)
{
    constexpr uint32_t kSide = 4096;
    constexpr uint32_t kChroma = kSide / 2;
    std::vector<unsigned char> y(size_t{kSide} * kSide), u(size_t{kChroma} * kChroma), v(u.size());
    for (uint32_t cy = 0; cy < kChroma; ++cy) {
        for (uint32_t cx = 0; cx < kChroma; ++cx) {
            // For example cy = 34, cx = 368 gives p = 70000, so U = 112, V = 17 and the luma
            // values 4 to 7. The largest p is 4,194,303, whose upper part is 63, so base is at
            // most 252 and base + 3 still fits a byte.
            const uint32_t p = cy * kChroma + cx;
            u[p] = static_cast<unsigned char>(p);
            v[p] = static_cast<unsigned char>(p >> 8);
            const auto base = static_cast<unsigned char>(4 * (p >> 16));
            y[size_t{2 * cy} * kSide + 2 * cx] = base;
            y[size_t{2 * cy} * kSide + 2 * cx + 1] = static_cast<unsigned char>(base + 1);
            y[size_t{2 * cy + 1} * kSide + 2 * cx] = static_cast<unsigned char>(base + 2);
            y[size_t{2 * cy + 1} * kSide + 2 * cx + 1] = static_cast<unsigned char>(base + 3);
        }
    }
    auto oracle = [](double x) { return static_cast<uint32_t>(std::lround(std::fmin(1.0, std::fmax(0.0, x)) * 255)); };
    for (const RowLoops loops : kRowLoops) {
        SCOPED_TRACE(loops.name);
        const RowLoopsChoice choice(loops.wide);
        KeptPictures out;
        MetalImageRendererYUV renderer(false, ImageFrame::YUV, false);
        renderer.render(ImageFrame(ImageFrame::YUV, kSide, kSide,
                                   {ImagePlane(fMakeBytes(y.data(), static_cast<long>(y.size())), kSide, kSide, kSide, 1),
                                    ImagePlane(fMakeBytes(u.data(), static_cast<long>(u.size())), kChroma, kChroma, kChroma, 1),
                                    ImagePlane(fMakeBytes(v.data(), static_cast<long>(v.size())), kChroma, kChroma, kChroma, 1)}));
        renderer.drawInMTKView(out);
        ASSERT_EQ(out.count, 1);
        // One flag for each (Y, U, V). The frame has 4096 × 4096 = 2^24 pixels, exactly as many as
        // there are triples, so if all flags are set no triple came twice. A mismatch ends both
        // loops early, and the count below then normally fails as well.
        std::vector<bool> seen(size_t{1} << 24);
        bool wrong = false;
        for (uint32_t py = 0; py < kSide && !wrong; ++py) {
            for (uint32_t px = 0; px < kSide && !wrong; ++px) {
                const size_t c = size_t{py / 2} * kChroma + px / 2;
                const unsigned char luma = y[size_t{py} * kSide + px];
                seen[size_t{luma} << 16 | size_t{u[c]} << 8 | v[c]] = true;
                const RgbValue f = yuvToRgb(luma / 255.0, u[c] / 255.0, v[c] / 255.0);
                const uint32_t expected = oracle(f.r) | oracle(f.g) << 8 | oracle(f.b) << 16 | 0xFF000000u;
                if (out.pixel(px, py) != expected) {
                    ADD_FAILURE() << "Y " << int(luma) << " U " << int(u[c]) << " V " << int(v[c]) << " gives " << std::hex
                                  << out.pixel(px, py) << ", the formula " << expected;
                    wrong = true;
                }
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1 << 24) << "every input once";
    }
}

TEST(RgbRenderer, OnlyOpaquePixelsAreWrittenOverThePicture)
{
    KeptPictures out;
    MetalImageRendererRGB renderer(false, ImageFrame::RGB, false);
    renderer.render(rgbFrame(4, 2, {{{0, 0}, 0xFF010203u}, {{1, 0}, 0xFE040506u}, {{3, 1}, 0xFF0A0B0Cu}}));
    renderer.drawInMTKView(out);
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.pixel(0, 0), 0xFF010203u);
    EXPECT_EQ(out.pixel(1, 0), 0u) << "alpha 254 is not written";
    EXPECT_EQ(out.pixel(3, 1), 0xFF0A0B0Cu);

    // A partial frame changes only its opaque pixels; the rest stays.
    renderer.render(rgbFrame(4, 2, {{{1, 0}, 0xFF111111u}}));
    renderer.drawInMTKView(out);
    EXPECT_EQ(out.pixel(0, 0), 0xFF010203u);
    EXPECT_EQ(out.pixel(1, 0), 0xFF111111u);
    EXPECT_EQ(out.pixel(3, 1), 0xFF0A0B0Cu);

    // A new size starts black.
    renderer.render(rgbFrame(3, 2, {{{2, 1}, 0xFF222222u}}));
    renderer.drawInMTKView(out);
    EXPECT_EQ(out.width, 3u);
    // The new frame is transparent here, so the 0 shows that the old picture's 0xFF010203 is gone.
    // A change of width alone, from 4 to 3, is enough to start afresh.
    EXPECT_EQ(out.pixel(0, 0), 0u);
    EXPECT_EQ(out.pixel(2, 1), 0xFF222222u);
}

TEST(RgbRenderer, FlipWritesRowsFromTheBottom)
{
    KeptPictures out;
    MetalImageRendererRGB renderer(true, ImageFrame::RGB, false);
    // Row 0 of 10 goes to row 10 − 1 − 0 = 9, while the column stays 3.
    renderer.render(rgbFrame(5, 10, {{{3, 0}, 0xFFABCDEFu}}));
    renderer.drawInMTKView(out);
    EXPECT_EQ(out.pixel(3, 9), 0xFFABCDEFu);
    EXPECT_EQ(out.pixel(3, 0), 0u);
}

TEST(RgbRenderer, OriginPlacesTheFrameAndClipsIt)
{
    KeptPictures out;
    MetalImageRendererRGB renderer(false, ImageFrame::RGB, false);
    ImageFrame frame = rgbFrame(4, 3, {{{0, 0}, 0xFF000001u}, {{3, 2}, 0xFF000002u}});
    // Source pixel (0, 0) lands on (1, 1). Source pixel (3, 2) would land on (4, 3), which is
    // outside a picture of 4 × 3.
    frame.setOrigin(1, 1);
    renderer.render(frame);
    renderer.drawInMTKView(out);
    EXPECT_EQ(out.pixel(1, 1), 0xFF000001u);
    EXPECT_EQ(out.pixel(0, 0), 0u);
}

TEST(RgbRenderer, FramesThatDoNotMatchTheirPlanesAreSkipped)
{
    LogCapture log;
    KeptPictures out;
    MetalImageRendererRGB renderer(false, ImageFrame::RGB, false);
    // This good frame is not drawn until all the bad ones have been offered. Each of them could
    // therefore replace it or write over it, and the final checks show that none did.
    renderer.render(rgbFrame(2, 2, {{{0, 0}, 0xFF123456u}}));

    ImageFrame twoPlanes = rgbFrame(2, 2, {{{0, 0}, 0xFF000000u}});
    twoPlanes.imagePlanes().push_back(twoPlanes.imagePlanes()[0]);
    renderer.render(twoPlanes);
    EXPECT_NE(log.text().find("MetalRenderer: Invalid plane count 2"), std::string::npos);

    // The buffers are filled with FF, which is opaque white, so a frame that slipped through would
    // show at (1, 1). The second entry has bytes to spare, 64 where 24 would do, so only the width
    // comparison can refuse it. In the last one 0x10000 × 0x10000 is 2^32, which wraps to 0 in 32
    // bits; a size computed that way would accept the 16-byte buffer.
    const std::vector<ImageFrame> bad = {
        ImageFrame(ImageFrame::RGB, 2, 2, {ImagePlane(filled(15, 0xFF), 2, 2, 2, 4)}),   // short buffer
        ImageFrame(ImageFrame::RGB, 3, 2, {ImagePlane(filled(64, 0xFF), 2, 2, 2, 4)}),   // frame wider than plane
        ImageFrame(ImageFrame::RGB, 2, 2, {ImagePlane(filled(16, 0xFF), 2, 2, 2, 1)}),   // not 32-bit
        ImageFrame(ImageFrame::RGB, 2, 2, {ImagePlane()}),                              // no buffer
        ImageFrame(ImageFrame::RGB, 0x10000, 0x10000, {ImagePlane(filled(16, 0xFF), 0x10000, 0x10000, 0x10000, 4)}),
    };
    for (const ImageFrame& frame : bad)
        renderer.render(frame);
    renderer.drawInMTKView(out);
    EXPECT_EQ(out.width, 2u);
    EXPECT_EQ(out.pixel(0, 0), 0xFF123456u);
    EXPECT_EQ(out.pixel(1, 1), 0u);
}

TEST(YuvRenderer, TexturesFollowTheFrameSize)
{
    KeptPictures out;
    MetalImageRendererYUV renderer(false, ImageFrame::YUV, false);
    renderer.render(yuvFrame(640, 480, 0, 128, 128));
    renderer.drawInMTKView(out);
    EXPECT_EQ(renderer.lumaWidth(), 640u);
    EXPECT_EQ(renderer.lumaHeight(), 480u);
    // Only the height changes, and luma, chroma and the presented picture must all follow: 360
    // rows of luma need 180 of chroma.
    renderer.render(yuvFrame(640, 360, 0, 128, 128));
    renderer.drawInMTKView(out);
    EXPECT_EQ(renderer.lumaWidth(), 640u);
    EXPECT_EQ(renderer.lumaHeight(), 360u);
    EXPECT_EQ(renderer.chromaWidth(), 320u);
    EXPECT_EQ(renderer.chromaHeight(), 180u);
    EXPECT_EQ(out.width, 640u);
    EXPECT_EQ(out.height, 360u);
}

TEST(YuvRenderer, ASecondDrawWithoutANewFrameDrawsNothing)
{
    KeptPictures out;
    MetalImageRendererYUV renderer(false, ImageFrame::YUV, false);
    renderer.drawInMTKView(out);
    EXPECT_EQ(out.count, 0);
    renderer.render(yuvFrame(4, 4, 255, 128, 255));
    // The first frame gets serial 1. The first draw below presents it and the second finds nothing
    // newer, so the count stays at 1.
    EXPECT_EQ(renderer.lastFrameSerial(), 1u);
    renderer.drawInMTKView(out);
    renderer.drawInMTKView(out);
    EXPECT_EQ(out.count, 1);
    EXPECT_EQ(out.pixel(2, 3), 0xFFFFA4FFu) << "R 255, G 164, B 255, A 255";
}

TEST(YuvRenderer, ChromaOfAPixelComesFromHalfItsPositionAndFlipReversesRows)
{
    // 4 × 4 with a distinct luma per row and a distinct U per chroma cell.
    const unsigned char lumaRows[4] = {16, 80, 144, 208};
    std::vector<unsigned char> y(16), u(4, 128), v(4, 128);
    for (int row = 0; row < 4; ++row)
        std::fill(y.begin() + row * 4, y.begin() + row * 4 + 4, lumaRows[row]);
    u = {100, 120, 140, 160};
    auto frame = [&] {
        return ImageFrame(ImageFrame::YUV, 4, 4,
                          {ImagePlane(fMakeBytes(y.data(), 16), 4, 4, 4, 1), ImagePlane(fMakeBytes(u.data(), 4), 2, 2, 2, 1),
                           ImagePlane(fMakeBytes(v.data(), 4), 2, 2, 2, 1)});
    };
    for (bool flip : {false, true}) {
        KeptPictures out;
        MetalImageRendererYUV renderer(flip, ImageFrame::YUV, false);
        renderer.render(frame());
        renderer.drawInMTKView(out);
        ASSERT_EQ(out.count, 1);
        for (uint32_t py = 0; py < 4; ++py) {
            for (uint32_t px = 0; px < 4; ++px) {
                const uint32_t sy = flip ? 3 - py : py;
                unsigned char expected[3];
                // The chroma row is halved after the flip. With flip, output pixel (3, 0) reads
                // source row 3, so luma is 208 and the U index is (3 / 2) × 2 + 3 / 2 = 3, which
                // holds 160.
                yuvBytesToRgb(lumaRows[sy], u[(sy / 2) * 2 + px / 2], 128, expected);
                const unsigned char* got = out.pixels.data() + (py * 4 + px) * 4;
                EXPECT_EQ(std::vector<unsigned char>(got, got + 4),
                          (std::vector<unsigned char>{expected[0], expected[1], expected[2], 255}))
                    << "flip " << flip << " at " << px << "," << py;
            }
        }
    }
}

namespace {

// A random I420 frame whose planes have pad bytes after each row.
struct RandomI420 {
    // The pad applies to luma and chroma rows alike, and it is filled with random bytes too, so a
    // renderer that confuses width and stride reads wrong values. A 3 × 5 picture with pad 1 has a
    // luma stride of 4 and 20 luma bytes, and chroma planes of 2 × 3 with stride 3 and 9 bytes
    // each. The generator is passed by reference, so each picture continues its sequence.
    RandomI420(uint32_t w, uint32_t h, uint32_t pad, std::mt19937& random) : width(w), height(h)
    {
        cw = (w + 1) / 2;
        ch = (h + 1) / 2;
        yStride = w + pad;
        cStride = cw + pad;
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto* plane : {&y, &u, &v}) {
            const size_t bytes = plane == &y ? size_t{yStride} * h : size_t{cStride} * ch;
            plane->resize(bytes);
            for (unsigned char& b : *plane)
                b = static_cast<unsigned char>(byte(random));
        }
    }
    ImageFrame frame() const
    {
        auto plane = [](const std::vector<unsigned char>& p, uint32_t w, uint32_t h, uint32_t stride) {
            return ImagePlane(fMakeBytes(p.data(), static_cast<long>(p.size())), w, h, stride, 1);
        };
        return ImageFrame(ImageFrame::YUV, width, height,
                          {plane(y, width, height, yStride), plane(u, cw, ch, cStride), plane(v, cw, ch, cStride)});
    }
    // Red, green, blue of the pixel through the byte conversion, one pixel at a time.
    std::array<unsigned char, 3> rgb(uint32_t px, uint32_t py) const
    {
        std::array<unsigned char, 3> out;
        // Halves the position by integer division, then steps by the padded chroma stride: pixel
        // (2, 3) of the 3 × 5 example uses c = 1 × 3 + 1 = 4.
        const size_t c = size_t{py / 2} * cStride + px / 2;
        yuvBytesToRgb(y[size_t{py} * yStride + px], u[c], v[c], out.data());
        return out;
    }
    uint32_t width, height, cw, ch, yStride, cStride;
    std::vector<unsigned char> y, u, v;
};

// Fill of the lent rows before drawing. A drawn pixel ends in alpha 255, so one left at AB fails
// the alpha check, and a padding byte that is no longer AB has been written.
constexpr unsigned char kUntouched = 0xAB;

// Lends rows of its own, with padWords spare pixels after each, in the order given.
struct LendingPictures : SoftwareDrawable {
    LendingPictures(PixelOrder o, size_t pad) : order(o), padWords(pad) {}
    // Gives out a pointer into rows, which stays valid only until the next call, since assign may
    // move the storage. The spare pixels are part of bytesPerLine: width 17 with three spare
    // pixels gives (17 + 3) × 4 = 80 bytes.
    PictureTarget pictureTarget(uint32_t w, uint32_t h) override
    {
        bytesPerLine = (w + padWords) * 4;
        rows.assign(bytesPerLine * h, kUntouched);
        return {rows.data(), bytesPerLine, order};
    }
    // The two ways of presenting are counted apart, so a test can tell whether the lent rows were
    // used or the renderer fell back to its own picture.
    void present(const ImageFrame&) override { ++presents; }
    void presentTarget() override { ++targetPresents; }
    PixelOrder order;
    size_t padWords;
    size_t bytesPerLine = 0;
    std::vector<unsigned char> rows;
    int presents = 0;
    int targetPresents = 0;
};

}  // namespace

// Random pictures of odd and even sizes, wider than any vector, with padded
// planes, both row orders, both byte orders and both row loops: every pixel drawn into lent
// rows or into the renderer's own picture is the byte conversion of that
// pixel alone, and the padding of the lent rows is left alone.
TEST(YuvRenderer, EveryPixelOfARandomPictureIsTheByteConversionInEitherOrderAndTarget)
{
    struct Size {
        uint32_t w, h, pad;
    };
    // An AVX2 register holds eight 32-bit pixels. Widths 1 to 3 are less than one such group, 17
    // and 641 leave a single pixel over, and 64 and 640 divide evenly. Odd sizes also need the
    // rounded-up chroma planes.
    const Size sizes[] = {{1, 1, 0}, {2, 2, 3}, {3, 5, 1}, {17, 9, 0}, {64, 48, 5}, {641, 7, 2}, {640, 480, 0}};
    // The fixed seed repeats the same generator sequence on each run, so a failure can be
    // reproduced.
    std::mt19937 random(53);
    for (const Size& size : sizes) {
        const RandomI420 picture(size.w, size.h, size.pad, random);
        for (const auto& [loops, flip] : {std::pair{kRowLoops[0], false}, std::pair{kRowLoops[0], true},
                                          std::pair{kRowLoops[1], false}, std::pair{kRowLoops[1], true}}) {
            const RowLoopsChoice choice(loops.wide);
            SCOPED_TRACE(testing::Message() << loops.name << " " << size.w << "x" << size.h << " pad " << size.pad
                                            << " flip " << flip);
            KeptPictures own;
            MetalImageRendererYUV ownRenderer(flip, ImageFrame::YUV, false);
            ownRenderer.render(picture.frame());
            ownRenderer.drawInMTKView(own);
            ASSERT_EQ(own.count, 1);
            int wrong = 0;
            for (uint32_t py = 0; py < size.h; ++py)
                for (uint32_t px = 0; px < size.w; ++px) {
                    // The flip picks the luma row first and chroma follows from it. In the picture
                    // of height 5, output row 1 reads luma row 3 and so chroma row 1; reversing
                    // the three chroma rows on their own would give row 2.
                    const auto rgb = picture.rgb(px, flip ? size.h - 1 - py : py);
                    const uint32_t expected = rgb[0] | rgb[1] << 8 | rgb[2] << 16 | 0xFF000000u;
                    // Mismatches are added up and checked once per picture, as 640 × 480 alone has
                    // 307,200 pixels.
                    wrong += own.pixel(px, py) != expected;
                }
            EXPECT_EQ(wrong, 0) << "in the renderer's own picture";

            for (PixelOrder order : {PixelOrder::RGBA, PixelOrder::BGRA}) {
                for (size_t padWords : {size_t{0}, size_t{3}}) {
                    LendingPictures lent(order, padWords);
                    MetalImageRendererYUV renderer(flip, ImageFrame::YUV, false);
                    renderer.render(picture.frame());
                    renderer.drawInMTKView(lent);
                    // Exactly one presentTarget and no present: drawing into the lent rows
                    // replaces handing over a picture. Without this check the pixel comparison
                    // below could run on rows that were never lent.
                    ASSERT_EQ(lent.targetPresents, 1);
                    EXPECT_EQ(lent.presents, 0);
                    int wrongPixels = 0;
                    int touchedPadding = 0;
                    for (uint32_t py = 0; py < size.h; ++py) {
                        const unsigned char* row = lent.rows.data() + py * lent.bytesPerLine;
                        for (uint32_t px = 0; px < size.w; ++px) {
                            const auto rgb = picture.rgb(px, flip ? size.h - 1 - py : py);
                            const unsigned char* got = row + size_t{px} * 4;
                            const bool rgba = order == PixelOrder::RGBA;
                            // Red and blue change places between the orders, so byte 0 is compared
                            // with red for RGBA and with blue for BGRA. Green and alpha stay at
                            // bytes 1 and 3.
                            wrongPixels += got[0] != rgb[rgba ? 0 : 2] || got[1] != rgb[1] ||
                                           got[2] != rgb[rgba ? 2 : 0] || got[3] != 255;
                        }
                        // Looks at the bytes between the last pixel and the end of the line, 12 of
                        // them for three spare pixels and none for zero. A vector store that runs
                        // past the end of a row would show up here.
                        touchedPadding += static_cast<int>(std::count_if(
                            row + size_t{size.w} * 4, row + lent.bytesPerLine, [](unsigned char b) { return b != kUntouched; }));
                    }
                    EXPECT_EQ(wrongPixels, 0) << "order " << (order == PixelOrder::RGBA ? "RGBA" : "BGRA") << " pad "
                                              << padWords;
                    EXPECT_EQ(touchedPadding, 0);
                }
            }
        }
    }
}

// Rows that cannot hold the picture are not written: the renderer draws its
// own picture and presents that instead.
TEST(YuvRenderer, LentRowsThatCannotHoldThePictureAreRefused)
{
    struct Lender : SoftwareDrawable {
        PictureTarget pictureTarget(uint32_t, uint32_t) override { return target; }
        void present(const ImageFrame& picture) override
        {
            ++presents;
            firstPixel = picture.imagePlanes()[0].buffer()->Data()[0];
        }
        void presentTarget() override { ++targetPresents; }
        PictureTarget target;
        int presents = 0;
        int targetPresents = 0;
        int firstPixel = -1;
    };
    std::vector<unsigned char> rows(64 * 4 * 2, kUntouched);
    const struct {
        const char* what;
        PictureTarget target;
    } cases[] = {
        {"no rows", {nullptr, 64, PixelOrder::BGRA}},
        {"rows one pixel short", {rows.data(), 4 * 4 - 4, PixelOrder::BGRA}},
        {"rows of no whole pixels", {rows.data(), 4 * 4 + 1, PixelOrder::BGRA}},
    };
    for (const auto& c : cases) {
        Lender lender;
        lender.target = c.target;
        MetalImageRendererYUV renderer(false, ImageFrame::YUV, false);
        renderer.render(yuvFrame(4, 2, 255, 128, 255));
        renderer.drawInMTKView(lender);
        EXPECT_EQ(lender.presents, 1) << c.what;
        EXPECT_EQ(lender.targetPresents, 0) << c.what;
        EXPECT_EQ(lender.firstPixel, 255) << c.what << ": red first in the renderer's own picture";
    }
    // All cases share this buffer, so one check after the loop covers them: none of its 512 bytes
    // may have changed.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), kUntouched), static_cast<long>(rows.size()));
}

TEST(YuvRenderer, PaddedPlanesAreReadByTheirStride)
{
    // Y stride 6 for width 4, chroma stride 3 for width 2; padding bytes are 0.
    // Y 200, U and V 128 give R 201, G 199, B 201.
    std::vector<unsigned char> y(6 * 2, 0), u(3, 0), v(3, 0);
    for (int row = 0; row < 2; ++row)
        std::fill(y.begin() + row * 6, y.begin() + row * 6 + 4, 200);
    u[0] = u[1] = v[0] = v[1] = 128;
    KeptPictures out;
    MetalImageRendererYUV renderer(false, ImageFrame::YUV, false);
    renderer.render(ImageFrame(ImageFrame::YUV, 4, 2,
                               {ImagePlane(fMakeBytes(y.data(), 12), 4, 2, 6, 1), ImagePlane(fMakeBytes(u.data(), 3), 2, 1, 3, 1),
                                ImagePlane(fMakeBytes(v.data(), 3), 2, 1, 3, 1)}));
    renderer.drawInMTKView(out);
    // A reader that ignored the stride would start row 1 at byte 4 instead of byte 6 and take two
    // padding zeros as luma, leaving the first two pixels of that row dark.
    for (uint32_t py = 0; py < 2; ++py)
        for (uint32_t px = 0; px < 4; ++px)
            EXPECT_EQ(out.pixel(px, py), 0xFFC9C7C9u) << px << "," << py;
}

TEST(YuvRenderer, BadFramesAreNotDrawn)
{
    LogCapture log;
    KeptPictures out;
    // The format 0 is reported on construction and otherwise ignored, so the renderer can still be
    // given frames.
    MetalImageRendererYUV renderer(false, 0, false);
    EXPECT_NE(log.text().find("MetalImageRendererYUV: invalid pixel format parameter ignored: 0"), std::string::npos);

    ImageFrame twoPlanes = yuvFrame(4, 4, 1, 2, 3);
    twoPlanes.imagePlanes().pop_back();
    const std::vector<ImageFrame> bad = {
        twoPlanes,
        ImageFrame(ImageFrame::YUV, 4, 4, {ImagePlane(filled(15, 1), 4, 4, 4, 1), ImagePlane(filled(4, 1), 2, 2, 2, 1),
                                           ImagePlane(filled(4, 1), 2, 2, 2, 1)}),
        // Odd width: chroma must cover (5 + 1) / 2 columns.
        ImageFrame(ImageFrame::YUV, 5, 2, {ImagePlane(filled(10, 1), 5, 2, 5, 1), ImagePlane(filled(2, 1), 2, 1, 2, 1),
                                           ImagePlane(filled(2, 1), 2, 1, 2, 1)}),
        ImageFrame(ImageFrame::YUV, 4, 4, {ImagePlane(filled(16, 1), 4, 4, 4, 1), ImagePlane(), ImagePlane(filled(4, 1), 2, 2, 2, 1)}),
    };
    // Each frame is followed by its own draw, so one that was wrongly accepted cannot be hidden by
    // the refusal of the next. Besides the missing plane, the list has a luma buffer of 15 bytes
    // instead of 16, chroma of 2 columns where width 5 needs 3, and a plane without a buffer.
    for (const ImageFrame& frame : bad) {
        renderer.render(frame);
        renderer.drawInMTKView(out);
    }
    EXPECT_EQ(out.count, 0);
    EXPECT_NE(log.text().find("MetalRenderer: Invalid plane count 2"), std::string::npos);
}

TEST(YuvRenderer, ViewportIsTheRectangleTimesTheScale)
{
    MetalImageRendererYUV renderer(false, ImageFrame::YUV, false);
    // The factor scales the origin as well as the size: (1, 2) becomes (2, 4) and 300 × 200
    // becomes 600 × 400.
    renderer.setViewport(FPictureRect{1, 2, 300, 200}, 2.0);
    SoftwareViewport v = renderer.viewport();
    EXPECT_EQ(v.originX, 2);
    EXPECT_EQ(v.originY, 4);
    EXPECT_EQ(v.width, 600);
    EXPECT_EQ(v.height, 400);
    EXPECT_EQ(v.znear, 0);
    EXPECT_EQ(v.zfar, 1);
    // A factor of 0 is replaced by 1; multiplying by it would leave an empty viewport.
    renderer.setViewport(FPictureRect{0, 0, 300, 200}, 0);
    EXPECT_EQ(renderer.backingScaleFactor(), 1.0);
    EXPECT_EQ(renderer.viewport().width, 300);
    renderer.drawableSizeWillChange(50, 40);
    EXPECT_EQ(renderer.viewport().width, 50);
    EXPECT_EQ(renderer.viewport().height, 40);
}

TEST(YuvRenderer, CompressPlaneLogsAShortBuffer)
{
    LogCapture log;
    ImagePlane shortPlane(filled(7, 1), 3, 2, 4, 1);
    MetalImageRendererYUV::compressPlane(shortPlane);
    EXPECT_EQ(shortPlane.stride(), 4u);
    EXPECT_NE(log.text().find("Invalid buffer size:7, expected: 8"), std::string::npos);
    std::vector<unsigned char> bytes = {1, 2, 3, 9, 4, 5, 6, 9};
    ImagePlane plane(fMakeBytes(bytes.data(), 8), 3, 2, 4, 1);
    MetalImageRendererYUV::compressPlane(plane);
    EXPECT_EQ(plane.stride(), 3u);
    // Only the 2 × 3 packed bytes are compared, since what follows them no longer belongs to a
    // row.
    EXPECT_EQ(std::vector<unsigned char>(plane.buffer()->Data(), plane.buffer()->Data() + 6),
              (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
}

TEST(RenderView, FormatChoosesTheRendererAndAnUnsupportedOneDrawsNothing)
{
    struct Case {
        int format;
        bool rgb;
        bool yuv;
    };
    // Format 0 selects the RGB renderer, 2 the YUV one, and 1 neither. For format 1 both casts
    // must give null, which dynamic_cast also does for a null pointer, so the checks hold whether
    // or not a renderer exists.
    for (const Case c : {Case{0, true, false}, Case{2, false, true}, Case{1, false, false}}) {
        LogCapture log;
        KeptPictures out;
        MetalImageRenderView view(FPictureRect{0, 0, 320, 240}, out, false);
        view.imageFormat(c.format, false);
        view.renderFrame(c.format == 2 ? yuvFrame(4, 4, 1, 2, 3) : rgbFrame(4, 4, {{{0, 0}, 0xFF000000u}}));
        EXPECT_EQ(dynamic_cast<MetalImageRendererRGB*>(view.renderer()) != nullptr, c.rgb);
        EXPECT_EQ(dynamic_cast<MetalImageRendererYUV*>(view.renderer()) != nullptr, c.yuv);
        // The conditional binds looser than ||, so this reads as (rgb or yuv) ? 1 : 0.
        EXPECT_EQ(out.count, c.rgb || c.yuv ? 1 : 0);
        const bool logged = log.text().find("MetalImageRenderView: image format not supported: 1") != std::string::npos;
        EXPECT_EQ(logged, c.format == 1);
    }
}

TEST(RenderView, ZeroWidthKeepsTheViewportAndSizeChangesUpdateIt)
{
    KeptPictures out;
    MetalImageRenderView view(FPictureRect{0, 0, 320, 240}, out, true);
    view.imageFormat(2, false);
    // The factor is given before the first frame, so that frame already sets a viewport of 320 × 2
    // by 240 × 2.
    view.viewDidMoveToWindow(2.0);
    view.renderFrame(yuvFrame(8, 6, 1, 2, 3));
    auto* renderer = dynamic_cast<MetalImageRendererYUV*>(view.renderer());
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->viewport().width, 640);
    EXPECT_EQ(renderer->viewport().height, 480);

    // The new rectangle does not reach the viewport by itself. A video size with a zero width or
    // height is ignored, so 640 stays until the next real frame, which gives 100 × 2 = 200
    // although the video size is still 8 × 6.
    view.setFrame(FPictureRect{0, 0, 100, 50});
    view.updateViewPortForVideoWidth(0, 6);
    EXPECT_EQ(renderer->viewport().width, 640);
    view.updateViewPortForVideoWidth(8, 0);
    EXPECT_EQ(renderer->viewport().width, 640);
    view.renderFrame(yuvFrame(8, 6, 1, 2, 3));
    EXPECT_EQ(renderer->viewport().width, 200);
    EXPECT_EQ(renderer->viewport().height, 100);
    // The description gives the view's own rectangle, not the scaled viewport of 200 × 100.
    EXPECT_EQ(view.description(), "MetalImageRenderView x=0, y=0, w=100, h=50");
}

TEST(RenderView, QueuedFramesRenderInOrder)
{
    KeptPictures out;
    MetalImageRenderView view(FPictureRect{0, 0, 320, 240}, out, false);
    view.imageFormat(0, false);
    EXPECT_FALSE(view.needsRenderFrames());
    view.addFrame(rgbFrame(2, 1, {{{0, 0}, 0xFF000001u}}));
    view.addFrame(rgbFrame(2, 1, {{{0, 0}, 0xFF000002u}, {{1, 0}, 0xFF000003u}}));
    EXPECT_TRUE(view.needsRenderFrames());
    // One call empties the queue but presents each frame separately, hence the count of 2. Both
    // frames write pixel (0, 0), so its final value shows which came last; in reverse order it
    // would end as 0xFF000001.
    view.renderFrames();
    EXPECT_FALSE(view.needsRenderFrames());
    EXPECT_EQ(out.count, 2);
    EXPECT_EQ(out.pixel(0, 0), 0xFF000002u);
    EXPECT_EQ(out.pixel(1, 0), 0xFF000003u);
}
