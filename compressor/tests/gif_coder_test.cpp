/*
 * Exercises GIF writing and reading from the palette functions up to whole files. The palette and
 * pixel access tests come first, then serializeEx on caller-made index maps, then serialize and
 * deserialize through the fixed palette, and last damaged input. The helpers build deterministic
 * palettes and index maps, so expected pixels can be computed instead of stored. External programs
 * act as independent judges: giftext and ImageMagick read what the writer makes, and gifbuild
 * makes files for the reader. TFBinary buffers carry the data, with serialize appending to them
 * and deserialize consuming one encoding from the front, so a test that reads the same bytes twice
 * builds a second buffer.
 */
#include "FEncPictureRgbGif.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/PictureTools.h"

using namespace FSpace;
using namespace kmo_test;

namespace {

// The value does not fit a positive int, so the cast turns it into the negative number
// -2147483646, which is what an int result compares equal to.
constexpr int kColorMapRefused = static_cast<int>(0x80000002u);

// Channel values wrap modulo 256: entry 100 is (100, 155, 44), because 300 - 256 = 44. Up to 256
// entries each colour is distinct through its red value, so a wrong index shows up as a wrong
// colour. In the table of 512, entry 256 repeats entry 0.
std::vector<Pixel> palette(long n)
{
    std::vector<Pixel> p(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i)
        p[static_cast<size_t>(i)] = Pixel{static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i), static_cast<unsigned char>(i * 3)};
    return p;
}

// The row number is added so that successive rows do not simply continue the step of 7. With width
// 8 and four colours, row 0 starts 0, 3, 2, 1 and row 1 starts at (56 + 1) % 4 = 1. The modulo
// keeps each index below paletteSize, which must not be zero.
std::vector<unsigned char> indexMap(int w, int h, long paletteSize)
{
    std::vector<unsigned char> v(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<unsigned char>((i * 7 + i / static_cast<size_t>(w)) % static_cast<size_t>(paletteSize));
    return v;
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(GifPalette, FixedColourMapAndQuantiser)
{
    Pixel map[256];
    std::memset(map, 0x11, sizeof map);
    FEncPictureRgbGif::createColorMap(nullptr, 0, map, 256);
    // The first 216 entries are a 6 × 6 × 6 colour cube in steps of 51, with red varying fastest.
    // Pure red therefore sits at 5, pure green at 6 * 5 = 30 and pure blue at 36 * 5 = 180, the
    // indices the quantiser cases below expect.
    for (int b = 0; b < 6; ++b)
        for (int g = 0; g < 6; ++g)
            for (int r = 0; r < 6; ++r)
                ASSERT_EQ(map[36 * b + 6 * g + r], (Pixel{static_cast<unsigned char>(51 * r), static_cast<unsigned char>(51 * g), static_cast<unsigned char>(51 * b)}));
    // The remaining 40 entries are greys from 11 to 11 + 6 * 39 = 245, so black and white come
    // from the cube alone.
    for (int k = 0; k < 40; ++k) {
        const unsigned char grey = static_cast<unsigned char>(11 + 6 * k);
        ASSERT_EQ(map[216 + k], (Pixel{grey, grey, grey}));
    }
    // A shorter table gets only the grey entries that exist; nothing past it is written.
    Pixel small[230];
    // The fill marks entries the call leaves alone. With 220 entries only 216 to 219 are written,
    // as greys 11, 17, 23 and 29; entry 220 would turn into 35 if the call ran past the end.
    std::memset(small, 0x11, sizeof small);
    FEncPictureRgbGif::createColorMap(nullptr, 0, small, 220);
    EXPECT_EQ(small[0], (Pixel{0x11, 0x11, 0x11})) << "no cube below 256 entries";
    EXPECT_EQ(small[219], (Pixel{29, 29, 29}));
    EXPECT_EQ(small[220], (Pixel{0x11, 0x11, 0x11}));

    // The cases sit on the borders between cube and greys. Grey 128 lies midway between 125 (entry
    // 235) and 131 (entry 236) and must go up. (250, 250, 250) is white, but (250, 251, 250) must
    // give the 245 grey at 255 although white is closer, so a plain nearest-colour search would
    // not pass here.
    struct Case {
        Pixel in;
        int index;
    } cases[] = {
        {{0, 0, 0}, 0},      {{5, 5, 5}, 0},        {{255, 255, 255}, 215}, {{250, 250, 250}, 215},
        {{128, 128, 128}, 236}, {{255, 0, 0}, 5},   {{0, 255, 0}, 30},      {{0, 0, 255}, 180},
        {{4, 5, 5}, 0},      {{250, 251, 250}, 255}, {{100, 110, 105}, 232},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FEncPictureRgbGif::quantize(c.in), c.index) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
}

TEST(GifPicture, CreateAndPixelAccess)
{
    FEncPictureRgbGif gif;
    const std::vector<Pixel> four{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    ASSERT_EQ(gif.create(2, 2, four.data()), 0);
    // A refused size must leave the earlier 2 × 2 picture in place, hence the size checks after
    // each failing call.
    for (auto [w, h] : {std::pair{0, 5}, {5, -1}, {-1, -1}}) {
        EXPECT_EQ(gif.create(w, h, nullptr), -1);
        EXPECT_EQ(gif.Width(), 2);
        EXPECT_EQ(gif.Height(), 2);
    }
    Pixel p{};
    EXPECT_EQ(gif.get(1, 1, p), 0);
    EXPECT_EQ(p, (Pixel{10, 11, 12}));
    // Coordinates are x first, then y: (0, 1) is the first pixel of the second row, which
    // getRow(1) then shows as row[0].
    EXPECT_EQ(gif.set(0, 1, Pixel{9, 9, 9}), 0);
    Pixel* row = nullptr;
    EXPECT_EQ(gif.getRow(1, &row), 0);
    EXPECT_EQ(row[0], (Pixel{9, 9, 9}));
    // Valid coordinates run from 0 to 1 here, so 2 is the first value past the edge in either
    // direction.
    for (auto [x, y] : {std::pair{-1, 0}, {2, 0}, {0, 2}, {0, -1}}) {
        EXPECT_EQ(gif.get(x, y, p), -1);
        EXPECT_EQ(gif.set(x, y, p), -1);
        Pixel* ptr = nullptr;
        EXPECT_EQ(gif.getPixelPtr(x, y, &ptr), -1);
    }
    EXPECT_EQ(gif.getRow(2, &row), -1);
    EXPECT_EQ(gif.getRow(0, nullptr), -1);
    EXPECT_EQ(gif.getData(nullptr), -1);

    FEncPictureRgbGif empty;
    // Starts out non-null so that the null seen afterwards proves getData stored it; an empty
    // picture counts as success.
    Pixel* data = &p;
    EXPECT_EQ(empty.getData(&data), 0);
    EXPECT_EQ(data, nullptr);
    // The caller owns what clone and cloneCodec return, so both go straight into a unique_ptr.
    std::unique_ptr<FEncPictureRgbGif> copy(gif.clone());
    EXPECT_EQ(pictureOf(*copy), pictureOf(gif));
    std::unique_ptr<FEncCodec> codec(gif.cloneCodec());
    EXPECT_EQ(codec->Guid(), FEncPictureRgbGif::CodecGuid);
}

TEST(GifWriter, IndexMapResults)
{
    FEncPictureRgbGif gif;
    const std::vector<unsigned char> indices = indexMap(8, 4, 4);
    // A transparent value of -1 asks for no transparent index. Index 4 is refused with four
    // entries because it is one past the last. The accepted sizes 2, 4 and 256 are powers of two
    // that a GIF colour table can have, while 1, 100 and 512 are not. The pixels use indices 0 to
    // 3 in each row, so the two-entry row also shows that they are not checked against the table.
    struct Case {
        long paletteSize;
        long transparent;
        int result;
    } cases[] = {
        {4, -1, 0}, {4, 3, 0}, {4, 4, kColorMapRefused}, {100, -1, kColorMapRefused}, {256, 255, 0}, {2, -1, 0},
        {1, -1, kColorMapRefused}, {512, -1, kColorMapRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paletteSize);
        std::vector<Pixel> pal = palette(c.paletteSize);
        TFBinary<unsigned char> out;
        EXPECT_EQ(gif.serializeEx(out, pal.data(), c.paletteSize, 8, 4, const_cast<unsigned char*>(indices.data()), c.transparent), c.result);
        if (c.result == 0) {
            ASSERT_GE(out.Size(), 6);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), 6), "GIF87a");
            // A graphics control extension: introducer, label, block size 4, the transparency
            // flag, a zero delay in two bytes, and the index. For -1 the cast makes the last byte
            // 255, and that sequence must then be absent.
            const unsigned char gce[] = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, static_cast<unsigned char>(c.transparent)};
            const bool found = std::search(out.Data(), out.Data() + out.Size(), gce, gce + sizeof gce) != out.Data() + out.Size();
            EXPECT_EQ(found, c.transparent >= 0);
        }
    }
}

// giftext reads every file the writer makes: screen, colour map, extension, image.
TEST(GifWriter, GiftextAcceptsOurFiles)
{
    ScratchDir dir;
    FEncPictureRgbGif gif;
    // The long literals make both loop variables long, the type that palette, indexMap and the
    // comparison with the index work in. The 13 × 7 size differs in its two directions, so swapped
    // dimensions would show.
    for (long size : {4L, 16L, 256L})
        for (long transparent : {-1L, 1L}) {
            SCOPED_TRACE(std::to_string(size) + " " + std::to_string(transparent));
            std::vector<Pixel> pal = palette(size);
            std::vector<unsigned char> indices = indexMap(13, 7, size);
            TFBinary<unsigned char> out;
            ASSERT_EQ(gif.serializeEx(out, pal.data(), size, 13, 7, indices.data(), transparent), 0);
            writeFile(dir.path("ours.gif"), out);
            const RunResult r = run("giftext -c " + dir.path("ours.gif"));
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find("Screen Size - Width = 13, Height = 7."), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("Has Global Color Map."), std::string::npos);
            EXPECT_NE(r.output.find("Image Size - Left = 0, Top = 0, Width = 13, Height = 7."), std::string::npos);
            EXPECT_NE(r.output.find("GIF file terminated normally."), std::string::npos);
            EXPECT_EQ(count(r.output, "graphics control"), transparent >= 0 ? 1u : 0u);
            if (transparent >= 0) {
                EXPECT_NE(r.output.find("Transparent Index: 1"), std::string::npos);
            }
            // The colour map lists the palette: entry 2 of ours is (2, 253, 6).
            EXPECT_NE(r.output.find("2: 02h fdh 06h"), std::string::npos) << r.output.substr(0, 600);

            // And ImageMagick reads the indices back as the palette's colours.
            const RunResult conv = run("/usr/bin/convert " + dir.path("ours.gif") + " " + dir.path("back.ppm"));
            ASSERT_EQ(conv.status, 0) << conv.output;
            const Picture back = readPnm(dir.path("back.ppm"));
            ASSERT_EQ(back.pixels.size(), indices.size());
            for (size_t i = 0; i < indices.size(); ++i) {
                // PPM has no transparency, so the colour written for a transparent pixel says
                // nothing about the index and is skipped. With -1 each pixel is compared.
                if (static_cast<long>(indices[i]) != transparent) {
                    ASSERT_EQ(back.pixels[i], pal[indices[i]]) << i;
                }
            }
        }
}

TEST(GifCoder, PictureRoundTripThroughTheFixedPalette)
{
    Picture ui = uiBlock(40, 30);
    FEncPictureRgbGif gif;
    ASSERT_EQ(gif.create(ui.width, ui.height, ui.pixels.data()), 0);
    TFBinary<unsigned char> out;
    ASSERT_EQ(gif.serialize(out), 0);
    const long first = out.Size();
    ASSERT_EQ(gif.serialize(out), 0);
    EXPECT_EQ(out.Size(), 2 * first) << "two encodings one after the other";
    EXPECT_EQ(std::memcmp(out.Data(), out.Data() + first, static_cast<size_t>(first)), 0);

    // Encoding goes through the fixed palette, so the decoded picture is compared with each source
    // colour's palette entry, not with the source: (5, 5, 5) has to come back as (0, 0, 0).
    Pixel map[256];
    FEncPictureRgbGif::createColorMap(nullptr, 0, map, 256);
    FEncPictureRgbGif back;
    ASSERT_EQ(back.deserialize(out), 0);
    EXPECT_EQ(out.Size(), first) << "the second encoding is left";
    ASSERT_EQ(back.Width(), 40);
    ASSERT_EQ(back.Height(), 30);
    for (size_t i = 0; i < ui.pixels.size(); ++i)
        ASSERT_EQ(pictureOf(back).pixels[i], map[FEncPictureRgbGif::quantize(ui.pixels[i])]) << i;
}

TEST(GifCoder, TransparentColourBecomesTheTransparentIndex)
{
    struct Case {
        Pixel transparent;
        bool extension;
    } cases[] = {{{255, 0, 0}, true}, {{1, 2, 3}, false}};
    for (const Case& c : cases) {
        FEncPictureRgbGif gif(c.transparent);
        const std::vector<Pixel> px(4, Pixel{255, 0, 0});
        ASSERT_EQ(gif.create(2, 2, px.data()), 0);
        TFBinary<unsigned char> out;
        ASSERT_EQ(gif.serialize(out), 0);
        // The last byte is 5, the index quantize gives pure red. The second case looks for the
        // same bytes, so it shows only that no extension names index 5.
        const unsigned char gce[] = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 5};
        EXPECT_EQ(std::search(out.Data(), out.Data() + out.Size(), gce, gce + sizeof gce) != out.Data() + out.Size(), c.extension);
        std::unique_ptr<FEncPictureRgbGif> copy(gif.clone());
        TFBinary<unsigned char> again;
        ASSERT_EQ(copy->serialize(again), 0);
        EXPECT_EQ(again.Size(), out.Size()) << "the copy keeps the transparent colour";
    }
}

TEST(GifCoder, StreamsAndBindings)
{
    Picture ui = uiBlock(16, 16);
    FEncPictureRgbGif gif;
    ASSERT_EQ(gif.create(16, 16, ui.pixels.data()), 0);
    TFBinary<unsigned char> buffer;
    ASSERT_EQ(gif.serialize(buffer), 0);
    MemoryStream stream;
    ASSERT_EQ(gif.serialize(stream), 0);
    // Nothing stays bound: the stream call wrote to the stream, not the buffer.
    EXPECT_EQ(stream.bytes, std::vector<unsigned char>(buffer.Data(), buffer.Data() + buffer.Size()));
    FEncPictureRgbGif back;
    ASSERT_EQ(back.deserialize(stream), 0);
    TFBinary<unsigned char> again;
    // The decoded pixels are already colours of the fixed palette; encoding them again must take
    // as many bytes, though the bytes themselves are not compared.
    ASSERT_EQ(back.serialize(again), 0);
    EXPECT_EQ(again.Size(), buffer.Size());
    MemoryStream refusing;
    refusing.failWrites = true;
    EXPECT_LT(gif.serialize(refusing), 0) << "a refused write fails the step that wrote";
}

// Files from gifbuild decode to the pixels their description names.
TEST(GifCoder, DecodesGifbuildFiles)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        const char* extra;  // lines before the image
        bool interlaced;
    } cases[] = {{"plain", "", false}, {"interlaced", "", true},
                 {"with extension", "graphics control\n\tdisposal mode 0\n\tuser input flag off\n\tdelay 0\n\ttransparent index 2\nend\n\n", false}};
    const char* rows[] = {"0123", "3210", "0011", "2233", "0000", "1111", "2222", "3333", "0123", "1230"};
    // Must stay in step with the screen map in the text below. Index 2 is expected as plain blue
    // even in the case that declares it transparent.
    const Pixel colours[] = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {10, 200, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "screen width 4\nscreen height 10\nscreen colors 4\nscreen background 0\npixel aspect byte 0\n\n"
                           "screen map\n\tsort flag off\n\trgb 000 000 000 is 0\n\trgb 255 000 000 is 1\n"
                           "\trgb 000 000 255 is 2\n\trgb 010 200 030 is 3\nend\n\n";
        text += c.extra;
        text += "image # 1\nimage left 0\nimage top 0\n";
        if (c.interlaced)
            text += "image interlaced\n";
        text += "image bits 4 by 10\n";
        for (const char* r : rows)
            text += std::string(r) + "\n";
        writeFile(dir.path("in.txt"), std::vector<unsigned char>(text.begin(), text.end()));
        const RunResult r = run("gifbuild " + dir.path("in.txt") + " > " + dir.path("in.gif"));
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<unsigned char> file = readFile(dir.path("in.gif"));
        TFBinary<unsigned char> in(file.data(), static_cast<long>(file.size()));
        FEncPictureRgbGif gif;
        ASSERT_EQ(gif.deserialize(in), 0);
        // The reader must take the file up to its very end, leaving no trailing byte behind.
        EXPECT_EQ(in.Size(), 0);
        ASSERT_EQ(gif.Width(), 4);
        ASSERT_EQ(gif.Height(), 10);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 4; ++x) {
                Pixel p{};
                gif.get(x, y, p);
                ASSERT_EQ(p, colours[rows[y][x] - '0']) << x << "," << y;
            }
    }
}

// Damaged files fail with -1 (or -3 for an empty screen), leak nothing and
// read nothing outside the data.
TEST(GifCoder, DamagedFilesFail)
{
    FEncPictureRgbGif writer;
    std::vector<Pixel> pal = palette(4);
    std::vector<unsigned char> indices = indexMap(13, 7, 4);
    TFBinary<unsigned char> out;
    ASSERT_EQ(writer.serializeEx(out, pal.data(), 4, 13, 7, indices.data(), 2), 0);
    const std::vector<unsigned char> good(out.Data(), out.Data() + out.Size());
    // Byte 10 follows the six signature bytes and two 16-bit sizes. Bit 0x80 says a global table
    // follows, and the low three bits n give 2^(n+1) entries, so n = 1 means four. The table then
    // fills bytes 13 to 24, which the edits below rely on.
    ASSERT_EQ(good[10] & 0x87, 0x81) << "global table of four entries";

    struct Case {
        std::string name;
        std::vector<unsigned char> bytes;
        int result;
    };
    std::vector<Case> cases;
    // Covers each shorter prefix, from the empty input to a file lacking only its last byte.
    for (size_t cut = 0; cut < good.size(); ++cut)
        cases.push_back({"cut at " + std::to_string(cut), std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(cut)), -1});
    {
        // Two global entries: indices 2 and 3 lie outside the table.
        std::vector<unsigned char> b = good;
        b[10] = static_cast<unsigned char>((b[10] & ~7) | 0);
        // Removes the six bytes of entries 2 and 3 so that the rest of the file still starts right
        // after the shortened table; otherwise the case would fail for another reason.
        b.erase(b.begin() + 13 + 6, b.begin() + 13 + 12);
        cases.push_back({"index beyond the table", b, -1});
    }
    {
        std::vector<unsigned char> b = good;
        b[10] = static_cast<unsigned char>(b[10] & ~0x87);
        b.erase(b.begin() + 13, b.begin() + 13 + 12);
        cases.push_back({"no global table", b, -1});
    }
    {
        // Screen 14 wide: the image no longer covers it.
        std::vector<unsigned char> b = good;
        b[6] = 14;
        cases.push_back({"image smaller than the screen", b, -1});
    }
    {
        std::vector<unsigned char> b = good;
        b[6] = b[7] = b[8] = b[9] = 0xFF;
        cases.push_back({"oversized screen", b, -1});
    }
    {
        std::vector<unsigned char> b = good;
        // Only the width becomes zero while the height stays 7; that alone must give -3 instead of
        // -1.
        b[6] = b[7] = 0;
        cases.push_back({"empty screen", b, -3});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFBinary<unsigned char> in(c.bytes.data(), static_cast<long>(c.bytes.size()));
        FEncPictureRgbGif gif;
        EXPECT_EQ(gif.deserialize(in), c.result);
    }

    FEncPictureRgbGif limited;
    // The picture is 7 rows high, one more than this limit allows. The second set of limits
    // matches the file exactly, with 91 = 13 * 7, and must pass, so reaching a limit is still
    // allowed. The same object decodes after its earlier refusal.
    limited.setDecodeLimits(FPictureLimits{13, 6, -1});
    TFBinary<unsigned char> in(good.data(), static_cast<long>(good.size()));
    EXPECT_EQ(limited.deserialize(in), -1);
    limited.setDecodeLimits(FPictureLimits{13, 7, 91});
    TFBinary<unsigned char> again(good.data(), static_cast<long>(good.size()));
    EXPECT_EQ(limited.deserialize(again), 0);
}
