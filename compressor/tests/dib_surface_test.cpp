/*
 * Pins down the bitmap surface byte by byte: its BMP form, its pixel reads and writes, its cursor
 * conversions and its YUV conversions. The form tests build a BMP with bmp32, patch header fields
 * with put32, feed it to deserialize and compare what formOf writes back. The pixel and YUV tests
 * mostly use CapturedSurface, whose buffer shows exactly which bytes a call touched. Buffers are
 * often prefilled with a marker value, so that a refused call can be told from one that wrote
 * zeros. The I420 conversions are checked against the split-plane ones, so a change to the latter
 * moves the reference too.
 */
#include "FWinDIBSurface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FEncSettings.h"
#include "FH264Encoder.h"

using namespace FSpace;

namespace {

// The top byte is cast before the shift, because as a promoted int a value of 128 or more would be
// shifted into the sign bit.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

std::vector<unsigned char> formOf(FWinDIBSurface& s)
{
    TFBinary<unsigned char> out;
    EXPECT_TRUE(s.serialize(out));
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// Writes little-endian and overwrites four bytes in place; the caller must make sure that at + 4
// lies within the vector.
void put32(std::vector<unsigned char>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<unsigned char>(x >> (8 * i));
}

// A well-formed 32-bit BMP form of w x h pixels whose bytes count up.
std::vector<unsigned char> bmp32(int w, int h)
{
    std::vector<unsigned char> pixels(static_cast<size_t>(w * h * 4));
    // The step of 7 makes neighbouring bytes differ, so swapped channels or rows show up in a
    // comparison. The values wrap at 256.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7 + 1);
    FWinDIBSurface s(w, h, 32, pixels.data(), false);
    return formOf(s);
}

// The order of the members matters: bytes is built first because the surface takes its pointer,
// and it is destroyed last. Tests may assign a list of the same size to bytes, which reuses the
// storage, but anything that reallocates the vector would leave the surface on the old buffer.
// Copying the struct would do the same.
struct CapturedSurface {
    // A 32-bit surface over a buffer the test reads directly.
    CapturedSurface(int w, int h) : bytes(static_cast<size_t>(w * h * 4)), surface(w, h, 32, bytes.data(), false) {}
    std::vector<unsigned char> bytes;
    FWinDIBSurface surface;
};

}  // namespace

TEST(DIBSurfaceForm, HeaderFieldsPerDepth)
{
    // The expected sizes follow from rows padded to four bytes. Three pixels of 24 bits take 9
    // bytes, padded to 12, so two rows add 24. Thirty-three pixels of 1 bit take 5 bytes, padded
    // to 8. Palettes add four bytes per entry, so 8 bits put the pixels at 54 + 1024 = 1078. Depth
    // 12 has no row size and yields the bare 54-byte header.
    struct Case {
        int w, h;
        short depth;
        uint32_t fileSize, offset, colours;
        int rowBytes;
    } cases[] = {
        {2, 2, 32, 70, 54, 0, 8},
        {3, 2, 24, 54 + 24, 54, 0, 12},
        {5, 3, 8, 1078 + 24, 1078, 256, 8},
        {9, 2, 4, 54 + 64 + 16, 54 + 64, 16, 8},
        {33, 2, 1, 54 + 8 + 16, 62, 2, 8},
        {3, 1, 16, 54 + 8, 54, 0, 8},
        {4, 4, 12, 54, 54, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        FWinDIBSurface s(c.w, c.h, c.depth, true, nullptr);
        const std::vector<unsigned char> form = formOf(s);
        ASSERT_EQ(form.size(), c.fileSize);
        EXPECT_EQ(form[0], 'B');
        EXPECT_EQ(form[1], 'M');
        EXPECT_EQ(le32(&form[2]), c.fileSize);
        EXPECT_EQ(le32(&form[10]), c.offset);
        // The info header is 40 bytes long; with the 14-byte file header before it, this gives the
        // 54 used as the base offset throughout.
        EXPECT_EQ(le32(&form[14]), 40u);
        EXPECT_EQ(le32(&form[18]), static_cast<uint32_t>(c.w));
        EXPECT_EQ(le32(&form[22]), static_cast<uint32_t>(c.h));
        EXPECT_EQ(form[26] | form[27] << 8, 1);
        EXPECT_EQ(form[28] | form[29] << 8, c.depth);
        EXPECT_EQ(le32(&form[46]), c.colours);
        EXPECT_EQ(FWinDIBSurface::rowBytes(c.w, c.depth), c.rowBytes);
        // The palette is fixed: entry 1 white, every other entry zero.
        for (uint32_t i = 0; i < c.colours; ++i) {
            const uint32_t expected = i == 1 ? 0x00FFFFFFu : 0u;
            EXPECT_EQ(le32(&form[54 + 4 * i]), expected) << i;
        }
    }
}

TEST(DIBSurfaceForm, ZeroFilledBuffersAndColourFill)
{
    FWinDIBSurface zero(3, 3, 32, true, nullptr);
    std::vector<unsigned char> form = formOf(zero);
    for (size_t i = 54; i < form.size(); ++i)
        ASSERT_EQ(form[i], 0) << i;

    // The first colour argument is the lowest byte in memory, that is blue: FE FF FF 00 reads back
    // little-endian as 0x00FFFFFE.
    FWinColor key(0xFE, 0xFF, 0xFF, 0);
    FWinDIBSurface filled(2, 2, 32, key, true);
    form = formOf(filled);
    for (size_t i = 54; i < form.size(); i += 4)
        EXPECT_EQ(le32(&form[i]), 0x00FFFFFEu);
    FWinDIBSurface filled24(3, 1, 24, key, true);
    form = formOf(filled24);
    // Three pixels fill 9 bytes; the last three are row padding and must be zero, not part of the
    // fill pattern.
    const std::vector<unsigned char> row{0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(form.begin() + 54, form.end()), row);
}

TEST(DIBSurfaceForm, RoundTripsIncludingTheSeventyByteForm)
{
    // Side 2 gives the seventy-byte form: 54 + 2 * 2 * 4 = 70.
    for (int side : {2, 4, 17}) {
        SCOPED_TRACE(side);
        std::vector<unsigned char> form = bmp32(side, side);
        TFBinary<unsigned char> in(form.data(), static_cast<long>(form.size()));
        // Three foreign bytes follow the form, as when several items share one buffer. They must
        // remain in the input after the read.
        const unsigned char tail[] = {9, 8, 7};
        in.append(tail, 3);
        // Starting from another size and depth proves that deserialize replaces all three
        // properties.
        FWinDIBSurface back(1, 1, 24, true, nullptr);
        ASSERT_TRUE(back.deserialize(in));
        EXPECT_EQ(in.Size(), 3) << "only the form is taken";
        EXPECT_EQ(back.Width(), side);
        EXPECT_EQ(back.Height(), side);
        EXPECT_EQ(back.Depth(), 32);
        EXPECT_EQ(formOf(back), form);
    }
}

TEST(DIBSurfaceForm, PaletteGapAndNegativeHeightAreRead)
{
    // An 8-bit form with a three-entry palette and four more gap bytes, height -2.
    std::vector<unsigned char> form(54 + 12 + 4 + 8, 0);
    form[0] = 'B';
    form[1] = 'M';
    put32(form, 2, static_cast<uint32_t>(form.size()));
    // The pixels start at 70: the 54 header bytes, 12 bytes for three palette entries and the
    // 4-byte gap. A reader that computed the offset from the palette alone would start at 66.
    put32(form, 10, 54 + 16);
    put32(form, 14, 40);
    put32(form, 18, 4);
    // A negative height marks a top-down BMP; here it is stored as two's complement 0xFFFFFFFE.
    put32(form, 22, static_cast<uint32_t>(-2));
    form[28] = 8;
    put32(form, 46, 3);
    // Each pixel byte holds its own index, 70 to 77, so a shifted read is visible at once.
    for (size_t i = 70; i < form.size(); ++i)
        form[i] = static_cast<unsigned char>(i);
    TFBinary<unsigned char> in(form.data(), static_cast<long>(form.size()));
    FWinDIBSurface s(1, 1, 32, true, nullptr);
    ASSERT_TRUE(s.deserialize(in));
    EXPECT_EQ(in.Size(), 0);
    EXPECT_EQ(s.Width(), 4);
    EXPECT_EQ(s.Height(), 2) << "the sign is not kept";
    const std::vector<unsigned char> back = formOf(s);
    // The surface writes a full 256-entry palette whatever it read, so the form grows from 78 to
    // 1086 bytes. The two rows keep their stored order: the negative height does not flip them.
    ASSERT_EQ(back.size(), 1078u + 8);
    EXPECT_EQ(std::vector<unsigned char>(back.begin() + 1078, back.end()),
              std::vector<unsigned char>(form.begin() + 70, form.end()));
}

// Headers refused: false, surface unchanged, input shortened by what was read.
TEST(DIBSurfaceForm, RefusedHeaders)
{
    const std::vector<unsigned char> good = bmp32(4, 4);
    // The consumed counts show how far reading got: 0 when even 18 bytes are not there, 18 after
    // the file header and the header-size field, 54 after the whole header. The valid form is 54 +
    // 64 = 118 bytes, so 54 + 65 is one byte too many. An at of 0 means no change, so the field at
    // offset 0 cannot be a case here.
    struct Case {
        const char* name;
        size_t at;       // 32-bit field to change, or 0 for none
        uint32_t value;
        size_t length;   // input length (0 = whole form)
        long consumed;
    } cases[] = {
        {"fourteen bytes", 0, 0, 14, 0},
        {"shorter than a header", 0, 0, 40, 18},
        {"header size 12", 14, 12, 0, 18},
        {"depth 12", 28, 12, 0, 54},
        {"width 0", 18, 0, 0, 54},
        {"width above 16384", 18, 16385, 0, 54},
        {"height 0", 22, 0, 0, 54},
        {"height -16385", 22, static_cast<uint32_t>(-16385), 0, 54},
        {"width x height overflow", 18, 0x7FFFFFFF, 0, 54},
        {"offset below 54", 10, 50, 0, 54},
        {"offset past the input", 10, 54 + 65, 0, 54},
        {"colours used 257", 46, 257, 0, 54},
        {"file size below offset", 2, 40, 0, 54},
        {"more data than the picture", 2, 54 + 65, 0, 54},
        {"more data than the input", 0, 0, 100, 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> form = good;
        if (c.at != 0)
            put32(form, c.at, c.value);
        // The extra byte makes the input as long as its file size field claims. Without it the
        // form would be refused for exceeding the input, and the check against the picture size
        // would go untested.
        if (c.name == std::string("more data than the picture"))
            form.push_back(0);
        if (c.length != 0)
            form.resize(c.length);
        TFBinary<unsigned char> in(form.data(), static_cast<long>(form.size()));
        // Width, height and depth all differ from the 4 x 4 x 32 input, so a partial update before
        // the refusal would be noticed.
        FWinDIBSurface s(3, 2, 24, true, nullptr);
        EXPECT_FALSE(s.deserialize(in));
        EXPECT_EQ(in.Size(), static_cast<long>(form.size()) - c.consumed);
        EXPECT_EQ(s.Width(), 3);
        EXPECT_EQ(s.Height(), 2);
        EXPECT_EQ(s.Depth(), 24);
    }
}

TEST(DIBSurfaceForm, PictureBoundIsASetting)
{
    const std::vector<unsigned char> form = bmp32(4, 4);
    // The form has 4 * 4 = 16 pixels: a bound of 15 refuses it, and 16 accepts it, so the limit is
    // inclusive.
    FEncSettings::set(FEncSettings::PictureMaxPixels, "15");
    {
        TFBinary<unsigned char> in(form.data(), static_cast<long>(form.size()));
        FWinDIBSurface s(1, 1, 32, true, nullptr);
        EXPECT_FALSE(s.deserialize(in));
    }
    FEncSettings::set(FEncSettings::PictureMaxPixels, "16");
    {
        TFBinary<unsigned char> in(form.data(), static_cast<long>(form.size()));
        FWinDIBSurface s(1, 1, 32, true, nullptr);
        EXPECT_TRUE(s.deserialize(in));
    }
    // Passing nullptr restores the default. The setting is static, so a leftover bound of 16 would
    // make later tests refuse larger pictures.
    FEncSettings::set(FEncSettings::PictureMaxPixels, nullptr);
    EXPECT_EQ(FEncSettings::pictureMaxPixels(), 64ull * 1024 * 1024);
}

TEST(DIBSurfacePixels, ReadsAreTopDownAndChecked)
{
    CapturedSurface c(2, 3);
    // Memory row 2 (the last) is picture line 0.
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 2; ++x) {
            unsigned char* p = &c.bytes[static_cast<size_t>((row * 2 + x) * 4)];
            p[0] = static_cast<unsigned char>(10 * row + x);      // blue
            p[1] = static_cast<unsigned char>(100 + 10 * row + x);  // green
            p[2] = static_cast<unsigned char>(200 + row + x);     // red
            p[3] = static_cast<unsigned char>(50 + row);
        }
    TFEncColorRgb<unsigned char> rgb{1, 1, 1};
    c.surface.getPixel(0, 0, rgb);
    EXPECT_EQ(rgb, (TFEncColorRgb<unsigned char>{202, 120, 20}));
    TFEncColorRgba<unsigned char> rgba{1, 1, 1, 1};
    c.surface.getPixel(1, 2, rgba);
    EXPECT_EQ(rgba, (TFEncColorRgba<unsigned char>{201, 101, 1, 0}));
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 3}}) {
        TFEncColorRgb<unsigned char> untouched{7, 7, 7};
        c.surface.getPixel(x, y, untouched);
        EXPECT_EQ(untouched, (TFEncColorRgb<unsigned char>{7, 7, 7}));
    }

    TFEncColorRgba<unsigned char> range[6];
    std::memset(range, 0xEE, sizeof range);
    // The corners are inclusive, so (0,1) to (1,2) yields four pixels, packed line by line from
    // the top. Entry 0 is memory row 1 and entry 3 is memory row 0, while entry 4 must keep its
    // 0xEE marker.
    c.surface.getRange(0, 1, 1, 2, range);
    EXPECT_EQ(range[0], (TFEncColorRgba<unsigned char>{201, 110, 10, 51}));
    EXPECT_EQ(range[3], (TFEncColorRgba<unsigned char>{201, 101, 1, 50}));
    EXPECT_EQ(range[4].r, 0xEE);

    // x1 equal to the width, or any other rectangle outside, does nothing.
    struct Bad {
        // In order: right edge, left edge, bottom edge, then x and y corners given in reverse.
        int x0, y0, x1, y1;
    } bad[] = {{0, 0, 2, 0}, {-1, 0, 0, 0}, {0, 0, 0, 3}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    for (const Bad& b : bad) {
        TFEncColorRgb<unsigned char> out[8];
        std::memset(out, 0xEE, sizeof out);
        c.surface.getRange(b.x0, b.y0, b.x1, b.y1, out);
        EXPECT_EQ(out[0].r, 0xEE);
    }
}

TEST(DIBSurfacePixels, RangeReadsOf24BitSurfacesAndOtherDepths)
{
    FWinColor colour(1, 2, 3, 0);
    FWinDIBSurface s24(3, 2, 24, colour, true);
    TFEncColorRgba<unsigned char> out[6];
    s24.getRange(0, 0, 2, 1, out);
    // The fill colour is given blue first, so 1, 2, 3 comes back as red 3, green 2, blue 1. With
    // no fourth byte per pixel at 24 bits, alpha reads 0.
    for (const auto& p : out)
        EXPECT_EQ(p, (TFEncColorRgba<unsigned char>{3, 2, 1, 0}));
    // Range reads do not cover 8-bit surfaces: the output is left as it was, with no error to tell
    // the caller.
    FWinDIBSurface s8(3, 2, 8, true, nullptr);
    TFEncColorRgb<unsigned char> untouched[6];
    std::memset(untouched, 0x5A, sizeof untouched);
    s8.getRange(0, 0, 2, 1, untouched);
    for (const auto& p : untouched)
        EXPECT_EQ(p, (TFEncColorRgb<unsigned char>{0x5A, 0x5A, 0x5A}));
}

TEST(DIBSurfacePixels, RangeWritesUseMemoryRowsAndStayInside)
{
    CapturedSurface c(3, 2);
    const TFEncColorRgb<unsigned char> rgb[2] = {{1, 2, 3}, {4, 5, 6}};
    // Here y counts memory rows, unlike getRange, where it counts picture lines. Row 1, column 1
    // of a 3-pixel row is byte 12 + 4 = 16. A caller copying from one to the other has to flip the
    // rows.
    c.surface.setRange(1, 1, 2, 1, rgb);
    const std::vector<unsigned char> expectRgb{3, 2, 1, 0, 6, 5, 4, 0};
    EXPECT_EQ(std::vector<unsigned char>(c.bytes.begin() + 16, c.bytes.end()), expectRgb);
    const TFEncColorRgba<unsigned char> rgba[1] = {{7, 8, 9, 10}};
    c.surface.setRange(0, 0, 0, 0, rgba);
    // The alpha of 10 is dropped and the fourth byte is written as 0.
    EXPECT_EQ(std::vector<unsigned char>(c.bytes.begin(), c.bytes.begin() + 4), (std::vector<unsigned char>{9, 8, 7, 0}));

    const std::vector<unsigned char> before = c.bytes;
    // These three go past the right, bottom and left edges. Each is refused whole: the first would
    // have one column inside, and even that stays untouched.
    c.surface.setRange(2, 1, 3, 1, rgb);
    c.surface.setRange(0, 2, 0, 2, rgba);
    c.surface.setRange(-1, 0, 0, 0, rgba);
    EXPECT_EQ(c.bytes, before);

    FWinDIBSurface s24(2, 2, 24, true, nullptr);
    s24.setRange(0, 0, 0, 0, rgb);
    TFEncColorRgb<unsigned char> back{9, 9, 9};
    s24.getPixel(0, 1, back);
    EXPECT_EQ(back, (TFEncColorRgb<unsigned char>{0, 0, 0})) << "RGB writes need 32 bits";
}

TEST(DIBSurfacePixels, ReplaceColorKeepsAlpha)
{
    CapturedSurface c(2, 1);
    // The two pixels differ in the third byte alone. The first matches although its fourth byte is
    // 0x80 and the key's is 0, so the match looks at the three colour bytes and the replacement
    // leaves the fourth in place.
    c.bytes = {0xFE, 0xFF, 0xFF, 0x80, 0xFE, 0xFF, 0xFE, 0x81};
    c.surface.replaceColor(FWinColor(0xFE, 0xFF, 0xFF, 0), FWinColor(0xFF, 0xFF, 0xFF, 0));
    EXPECT_EQ(c.bytes, (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0x80, 0xFE, 0xFF, 0xFE, 0x81}));
}

TEST(DIBSurfaceCursor, ColouredAlpha)
{
    CapturedSurface c(2, 1);
    // Alpha comes from the colour, not from the stored byte: pure black turns transparent despite
    // its 0x77, and the nearly black pixel turns opaque despite its 0.
    c.bytes = {0, 0, 0, 0x77, 0, 0, 1, 0};
    TFEncColorRgba<unsigned char> out[2];
    c.surface.getPixelsFromColoredCursor(out);
    EXPECT_EQ(out[0], (TFEncColorRgba<unsigned char>{0, 0, 0, 0}));
    EXPECT_EQ(out[1], (TFEncColorRgba<unsigned char>{1, 0, 0, 255}));
    FWinColor white(255, 255, 255, 0);
    FWinDIBSurface s24(2, 1, 24, white, true);
    s24.getPixelsFromColoredCursor(out);
    // A 24-bit surface gets alpha 0 even for white, so the rule for 32 bits does not carry over.
    EXPECT_EQ(out[0], (TFEncColorRgba<unsigned char>{255, 255, 255, 0}));
    unsigned int words[2] = {};
    unsigned int w = 0, h = 0;
    c.surface.getPixels(words, &w, &h);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    // In the packed words alpha is the top byte.
    EXPECT_EQ(words[1] & 0xFF000000u, 0xFF000000u);
}

TEST(DIBSurfaceCursor, MaskedCursorTable)
{
    // 8 x 16 monochrome: memory rows 0-7 XOR mask, 8-15 AND mask, one byte a row.
    std::vector<unsigned char> bytes(8 * 16 * 4, 0);
    // Output line 0 reads AND row 15 and XOR row 7.
    bytes[15] = 0b10100000;
    // The leftmost pixel is the highest bit. The two masks give the pairs (1,0), (0,1), (1,1) and
    // (0,0) for the first four pixels, which covers the whole truth table on one line.
    bytes[7] = 0b01100000;
    FWinDIBSurface s(8, 16, 1, bytes.data(), false);
    std::vector<unsigned int> out(64, 0x12345678u);
    unsigned int w = 0, h = 0;
    s.getPixels(out.data(), &w, &h);
    EXPECT_EQ(w, 8u);
    // Both masks share the bitmap, so the cursor is half as high as the surface.
    EXPECT_EQ(h, 8u);
    EXPECT_EQ(out[0], 0x00000000u);  // AND 1, XOR 0
    EXPECT_EQ(out[1], 0xFFFFFFFFu);  // AND 0, XOR 1
    // AND 1 with XOR 1 would invert the screen in a Windows cursor; a plain colour value cannot
    // express that, so opaque black is expected.
    EXPECT_EQ(out[2], 0xFF000000u);  // AND 1, XOR 1
    EXPECT_EQ(out[3], 0xFF000000u);  // AND 0, XOR 0
    EXPECT_EQ(out[63], 0xFF000000u);

    FWinDIBSurface big(32, 64, 1, true, nullptr);
    // One value more than the cursor holds serves as a marker against writing past the end.
    std::vector<unsigned int> values(32 * 32 + 1, 0x12345678u);
    big.getPixelsFromMaskedCursor(values.data());
    EXPECT_EQ(values[32 * 32 - 1], 0xFF000000u);
    EXPECT_EQ(values[32 * 32], 0x12345678u) << "exactly 32 x 32 values";
    // With height equal to width there is no room for a second mask of the same size, and nothing
    // is written.
    FWinDIBSurface square(32, 32, 1, true, nullptr);
    std::vector<unsigned int> none(4, 0x12345678u);
    square.getPixelsFromMaskedCursor(none.data());
    EXPECT_EQ(none[0], 0x12345678u);
}

TEST(DIBSurfaceYuv, ForwardValues)
{
    // The inputs are in memory order, blue first. The results are those of limited-range BT.601,
    // where black is 16 and white 235. The input alpha passes through as the fourth byte, for
    // example 9 for white.
    struct Case {
        unsigned char b, g, r, a;
        unsigned char y, u, v;
    } cases[] = {
        {255, 255, 255, 9, 235, 128, 128},
        {0, 0, 0, 0, 16, 128, 128},
        {0, 0, 255, 1, 82, 90, 240},
        {255, 0, 0, 1, 41, 240, 110},
    };
    for (const Case& k : cases) {
        CapturedSurface c(1, 1);
        c.bytes = {k.b, k.g, k.r, k.a};
        TFBinary<unsigned char> out;
        c.surface.convert2AYUV(out);
        ASSERT_EQ(out.Size(), 4);
        EXPECT_EQ(std::vector<unsigned char>(out.Data(), out.Data() + 4), (std::vector<unsigned char>{k.y, k.u, k.v, k.a}));
        TFBinary<unsigned char> y, u, v;
        c.surface.convert2YUVSplitted(y, u, v);
        ASSERT_EQ(y.Size(), 1);
        EXPECT_EQ(y.Data()[0], k.y);
        EXPECT_EQ(u.Data()[0], k.u);
        EXPECT_EQ(v.Data()[0], k.v);
    }
    FWinDIBSurface s24(1, 1, 24, true, nullptr);
    // The output already holds two bytes, so the check shows that an unsupported depth neither
    // clears nor appends.
    TFBinary<unsigned char> untouched(reinterpret_cast<const unsigned char*>("ab"), 2);
    s24.convert2AYUV(untouched);
    EXPECT_EQ(untouched.Size(), 2);
}

TEST(DIBSurfaceYuv, ImportStoresRedFirst)
{
    // White does not survive both directions: 255 exports as luma 235, which imports as 254. The
    // input alpha of 0 is ignored and 255 is stored. Since red lands in byte 0, getPixel on an
    // imported surface would report it as blue.
    struct Case {
        unsigned char y, u, v;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {16, 128, 128, {0, 0, 0, 255}},
        {235, 128, 128, {254, 254, 254, 255}},
        {255, 128, 128, {255, 255, 255, 255}},
        {82, 90, 240, {255, 0, 0, 255}},  // red lands in byte 0
    };
    for (const Case& k : cases) {
        CapturedSurface c(1, 1);
        TFBinary<unsigned char> in;
        const unsigned char ayuv[4] = {k.y, k.u, k.v, 0};
        in.append(ayuv, 4);
        c.surface.importAYUV(in);
        EXPECT_EQ(c.bytes, k.bytes);
        CapturedSurface d(1, 1);
        TFBinary<unsigned char> y(&k.y, 1), u(&k.u, 1), v(&k.v, 1);
        d.surface.importAYUVSplitted(y, u, v);
        EXPECT_EQ(d.bytes, k.bytes);
    }
}

TEST(DIBSurfaceYuv, ShortImportLogsAndChangesNothing)
{
    CapturedSurface c(2, 2);
    TFBinary<unsigned char> in;
    // A 2 x 2 frame needs 16 bytes, so 15 is one short. The leading 200 would leave a visible
    // change if the first pixel were converted before the size check.
    const unsigned char few[15] = {200};
    in.append(few, 15);
    ::testing::internal::CaptureStderr();
    c.surface.importAYUV(in);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("importAYUV: input size too small: 15 for complete frame: 16"), std::string::npos) << log;
    EXPECT_EQ(c.bytes, std::vector<unsigned char>(16, 0));
    // Planes of unequal length are refused as well.
    TFBinary<unsigned char> y(few, 4), u(few, 4), v(few, 3);
    c.surface.importAYUVSplitted(y, u, v);
    EXPECT_EQ(c.bytes, std::vector<unsigned char>(16, 0));
}

namespace {

// Bytes for the camera conversions: the extremes that clamp (0, 1, 16, 235,
// 240, 254, 255, 128) in turn with arbitrary ones from a fixed sequence.
class SampleSource {
public:
    // About one byte in four is an edge value, chosen when the two low bits of r are zero. From
    // the starting state 7 the first r is 52332: its low bits are 0 and (52332 >> 2) % 8 is 3, so
    // the first byte is 254. The high half of the state is used because the low bits of such a
    // generator repeat quickly.
    unsigned char next()
    {
        static constexpr unsigned char kEdges[] = {0, 255, 1, 254, 16, 235, 240, 128};
        m_state = m_state * 1103515245u + 12345u;
        const uint32_t r = m_state >> 16;
        return (r & 3) == 0 ? kEdges[(r >> 2) % sizeof kEdges] : static_cast<unsigned char>(r >> 4);
    }

private:
    // The fixed start makes every run use the same bytes, so a failing size can be reproduced.
    uint32_t m_state = 7;
};

// Sizes around the row pieces of the conversions (512 pixels), odd ones included.
constexpr struct {
    int width, height;
} kCameraSizes[] = {{1, 1}, {2, 1}, {1, 2}, {3, 3}, {5, 2}, {2, 7}, {17, 9}, {511, 3}, {513, 4}, {1030, 5}};

}  // namespace

TEST(DIBSurfaceYuv, I420ExportEqualsTheSplitPlanesHalved)
{
    SampleSource source;
    for (const auto& size : kCameraSizes) {
        // All rows, and the first rows of a surface taller than the picture.
        for (const int rows : {size.height, size.height - 1}) {
            // A surface one row high has no shorter variant, since its second pass would ask for 0
            // rows.
            if (rows <= 0)
                continue;
            CapturedSurface c(size.width, size.height);
            for (unsigned char& b : c.bytes)
                b = source.next();
            TFBinary<unsigned char> y, u, v;
            c.surface.convert2YUVSplitted(y, u, v);
            const size_t luma = static_cast<size_t>(size.width) * rows;
            // Both halves round down: 17 x 9 gives 8 x 4 = 32 chroma bytes, and a width or row
            // count of 1 gives none, so the odd last column and row have no chroma of their own.
            const size_t chroma = static_cast<size_t>(size.width / 2) * (rows / 2);
            std::vector<unsigned char> wantY(y.Data(), y.Data() + luma), wantU(chroma), wantV(chroma);
            FH264Encoder::halveChroma(u.Data(), size.width, rows, wantU.data());
            FH264Encoder::halveChroma(v.Data(), size.width, rows, wantV.data());
            // Exactly sized: the sanitizer sees a write past any plane.
            std::vector<unsigned char> gotY(luma, 0xEE), gotU(chroma, 0xEE), gotV(chroma, 0xEE);
            ASSERT_TRUE(c.surface.convert2I420(rows, gotY.data(), gotU.data(), gotV.data()));
            EXPECT_EQ(gotY, wantY) << size.width << "x" << size.height << " rows " << rows;
            EXPECT_EQ(gotU, wantU) << size.width << "x" << size.height << " rows " << rows;
            EXPECT_EQ(gotV, wantV) << size.width << "x" << size.height << " rows " << rows;
        }
    }
}

TEST(DIBSurfaceYuv, I420ExportRefusesWhatItCannotRead)
{
    FWinDIBSurface deep(4, 4, 24, true, nullptr);
    FWinDIBSurface shallow(4, 4, 32, true, nullptr);
    FWinDIBSurface empty(0, 0, 32, true, nullptr);
    // The cases are a wrong depth, more rows than the surface has, no rows and an empty surface.
    const struct {
        FWinDIBSurface* surface;
        int rows;
    } cases[] = {{&deep, 4}, {&shallow, 5}, {&shallow, 0}, {&empty, 1}};
    for (const auto& c : cases) {
        // The buffer is larger than these pictures need, so a write by a refused call would stay
        // inside it and show against the marker.
        std::vector<unsigned char> planes(64, 0xEE);
        EXPECT_FALSE(c.surface->convert2I420(c.rows, planes.data(), planes.data() + 32, planes.data() + 48))
            << c.surface->Depth() << " rows " << c.rows;
        EXPECT_EQ(planes, std::vector<unsigned char>(64, 0xEE));
    }
}

TEST(DIBSurfaceYuv, I420ImportEqualsTheImportOfEnlargedPlanes)
{
    SampleSource source;
    for (const auto& size : kCameraSizes) {
        const int cw = size.width / 2, ch = size.height / 2;
        // Padded rows, as a decoder hands its planes out; the padding must not show.
        const int yStride = size.width + 7, chromaStride = cw + 5;
        std::vector<unsigned char> y(static_cast<size_t>(yStride) * size.height);
        std::vector<unsigned char> u(static_cast<size_t>(chromaStride) * ch), v(u.size());
        for (auto* plane : {&y, &u, &v})
            for (unsigned char& b : *plane)
                b = source.next();
        // The reference: full-size planes, chroma repeated 2x2, 0 where it does not reach.
        const size_t n = static_cast<size_t>(size.width) * size.height;
        TFBinary<unsigned char> fullY, fullU, fullV;
        std::vector<unsigned char> planes[3] = {std::vector<unsigned char>(n), std::vector<unsigned char>(n),
                                                std::vector<unsigned char>(n)};
        for (int row = 0; row < size.height; ++row)
            for (int x = 0; x < size.width; ++x) {
                const size_t at = static_cast<size_t>(row) * size.width + x;
                planes[0][at] = y[static_cast<size_t>(row) * yStride + x];
                // An odd last column or row lies outside the chroma planes. With width 5, cw is 2,
                // so columns 0 to 3 take samples and column 4 keeps the 0 from the plane's
                // construction, not the neutral 128.
                if (x < 2 * cw && row < 2 * ch) {
                    planes[1][at] = u[static_cast<size_t>(row / 2) * chromaStride + x / 2];
                    planes[2][at] = v[static_cast<size_t>(row / 2) * chromaStride + x / 2];
                }
            }
        fullY.assign(planes[0].data(), static_cast<long>(n));
        fullU.assign(planes[1].data(), static_cast<long>(n));
        fullV.assign(planes[2].data(), static_cast<long>(n));
        CapturedSurface want(size.width, size.height);
        want.surface.importAYUVSplitted(fullY, fullU, fullV);
        CapturedSurface got(size.width, size.height);
        // The marker differs from the zeros the reference surface starts with, so a pixel skipped
        // by both imports would still fail the comparison.
        std::fill(got.bytes.begin(), got.bytes.end(), 0xEE);
        got.surface.importI420(y.data(), yStride, u.data(), v.data(), chromaStride);
        EXPECT_EQ(got.bytes, want.bytes) << size.width << "x" << size.height;
    }
}

TEST(DIBSurfaceYuv, I420ImportClampsEveryExtremeAsTheReference)
{
    // Every pair of chroma extremes under every luma extreme, one 2x2 block each.
    const unsigned char lumas[] = {0, 1, 16, 128, 235, 254, 255};
    const unsigned char chromas[] = {0, 1, 16, 127, 128, 129, 240, 254, 255};
    const int pairs = static_cast<int>(sizeof chromas * sizeof chromas);
    // Nine extremes give 81 pairs, hence 162 columns, and seven lumas give 14 rows.
    const int width = 2 * pairs, height = 2 * static_cast<int>(sizeof lumas);
    std::vector<unsigned char> y(static_cast<size_t>(width) * height), u(static_cast<size_t>(pairs) * height / 2),
        v(u.size());
    for (int row = 0; row < height; ++row)
        std::fill_n(y.begin() + static_cast<long>(row) * width, width, lumas[row / 2]);
    for (int c = 0; c < height / 2; ++c)
        for (int j = 0; j < pairs; ++j) {
            // The remainder picks u and the quotient picks v, so j runs through each pair once: j
            // = 11 gives u = chromas[2] = 16 and v = chromas[1] = 1.
            u[static_cast<size_t>(c) * pairs + j] = chromas[j % sizeof chromas];
            v[static_cast<size_t>(c) * pairs + j] = chromas[j / sizeof chromas];
        }
    CapturedSurface got(width, height);
    got.surface.importI420(y.data(), width, u.data(), v.data(), pairs);
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            const size_t at = static_cast<size_t>(row) * width + x;
            const size_t c = static_cast<size_t>(row / 2) * pairs + x / 2;
            // Each pixel is imported alone on a 1 x 1 surface, so the reference cannot be affected
            // by neighbours or by row handling.
            CapturedSurface one(1, 1);
            TFBinary<unsigned char> py(&y[at], 1), pu(&u[c], 1), pv(&v[c], 1);
            one.surface.importAYUVSplitted(py, pu, pv);
            ASSERT_EQ(std::vector<unsigned char>(got.bytes.begin() + 4 * static_cast<long>(at),
                                                 got.bytes.begin() + 4 * static_cast<long>(at) + 4),
                      one.bytes)
                << "y " << int(y[at]) << " u " << int(u[c]) << " v " << int(v[c]);
        }
}

TEST(DIBSurfaceCopy, CopiesRowBytesAndClears)
{
    std::vector<unsigned char> form = bmp32(3, 2);
    TFBinary<unsigned char> in(form.data(), static_cast<long>(form.size()));
    FWinDIBSurface s(1, 1, 32, true, nullptr);
    ASSERT_TRUE(s.deserialize(in));
    // The copy is compared before the clear, and the source is then emptied to show that a copy of
    // an invalid surface is invalid as well.
    FWinDIBSurface copy(s);
    EXPECT_EQ(formOf(copy), form);
    s.clear();
    EXPECT_FALSE(s.isValid());
    EXPECT_EQ(s.Width(), 0);
    FWinDIBSurface fromInvalid(s);
    EXPECT_FALSE(fromInvalid.isValid());
    // Here both the target is cleared and the source is null; the test asks just for a false
    // return, not for which of the two causes it.
    EXPECT_FALSE(s.BitBlt(FRef<FWinSurface>(), 0, 0, 1, 1, 0, 0));
}
