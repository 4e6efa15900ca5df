/*
 * Tests the PNG picture coder from three sides: the in-memory picture calls, files it writes, and
 * files it reads. Written files are judged by pngcheck and ImageMagick, and ImageMagick's own
 * files are decoded and compared with the pixels that tool reports. Each decoding helper has a
 * 24-bit and a 32-bit variant, and most decoding checks run both on the same bytes. Damaged files
 * are made by splitting a good one into chunks and cutting it or replacing one chunk with a
 * matching checksum.
 */
#include "FEncPictureRgbPng.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/PictureTools.h"

using namespace FSpace;
using namespace kmo_test;

namespace {

// The failure result of the picture calls: the top bit alone, which as a 32-bit int is the most
// negative value.
constexpr int kFailed = static_cast<int>(0x80000000u);

// Encodes a picture to the bytes of a PNG file. A failed serialize is recorded as a test failure,
// but the function still returns whatever was written, so the caller goes on.
std::vector<unsigned char> encode(const Picture& p, const Pixel* transparent = nullptr)
{
    FEncPictureRgbPng png;
    png.create(p.width, p.height, p.pixels.data());
    if (transparent != nullptr)
        png.setTransparentColor(*transparent);
    TFBinary<unsigned char> out;
    EXPECT_EQ(png.serialize(out), 0);
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// Decodes with a fresh coder each time, so nothing carries over between files. The picture is
// filled in even when decoding fails; callers have to look at the result before trusting the
// pixels.
int decode(const std::vector<unsigned char>& bytes, Picture* picture = nullptr)
{
    FEncPictureRgbPng png;
    TFBinary<unsigned char> in(bytes.data(), static_cast<long>(bytes.size()));
    const int result = png.deserialize(in);
    if (picture != nullptr)
        *picture = pictureOf(png);
    return result;
}

// The 32-bit decode: blue, green, red, 0 words; its width and height through
// the picture's (whose pixels are left empty).
int decode32(const std::vector<unsigned char>& bytes, Picture* picture = nullptr)
{
    FEncPictureRgbPng png;
    TFBinary<unsigned char> in(bytes.data(), static_cast<long>(bytes.size()));
    TFBinary<unsigned char> out;
    const int result = png.deserialize32(in, out);
    if (picture != nullptr) {
        picture->width = png.Width();
        picture->height = png.Height();
        picture->pixels.clear();
        // Each group of four bytes is turned round into red, green, blue: 30 20 10 00 in
        // hexadecimal becomes Pixel{0x10, 0x20, 0x30}. The bound leaves out an incomplete group at
        // the end, which would then show up as a missing pixel in the comparison.
        for (long i = 0; i + 4 <= out.Size(); i += 4) {
            EXPECT_EQ(out.Data()[i + 3], 0);
            picture->pixels.push_back(Pixel{out.Data()[i + 2], out.Data()[i + 1], out.Data()[i]});
        }
    }
    return result;
}

// Reads a big-endian 32-bit number, so 00 00 4E 20 gives 20000. The first byte is widened to
// unsigned before the shift by 24, since a value of 0x80 or more would otherwise reach the sign
// bit of int.
uint32_t be32(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void putBe32(unsigned char* p, uint32_t v)
{
    // The shifts run 24, 16, 8, 0, which puts the most significant byte first as PNG requires.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Locates one chunk inside a file's bytes. The type is at at + 4, the data at at + 8 and the
// checksum at at + 8 + length, so the whole chunk takes 12 + length bytes. The offsets hold for
// the byte vector that was scanned, and for a copy of it until a chunk of a different size is put
// in.
struct Chunk {
    size_t at;  // offset of the length field
    std::string type;
    uint32_t length;
};

std::vector<Chunk> chunks(const std::vector<unsigned char>& png)
{
    std::vector<Chunk> out;
    // Starts behind the 8-byte signature and stops when fewer than 12 bytes remain, the size of a
    // chunk without data. A 13-byte IHDR at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = be32(&png[at]);
        out.push_back({at, std::string(reinterpret_cast<const char*>(&png[at + 4]), 4), length});
        at += 12 + length;
    }
    return out;
}

// Sets a chunk's data and fixes its length and CRC.
void replaceChunk(std::vector<unsigned char>& png, const Chunk& c, const std::vector<unsigned char>& data)
{
    // Builds the new chunk apart from the file: length, the type copied from the old chunk, data,
    // checksum. It is complete before the old one is erased, because the type is read from the
    // bytes about to go.
    std::vector<unsigned char> chunk(12 + data.size());
    putBe32(&chunk[0], static_cast<uint32_t>(data.size()));
    std::copy(png.begin() + static_cast<long>(c.at + 4), png.begin() + static_cast<long>(c.at + 8), chunk.begin() + 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    // The checksum runs over type and data but not over the length field, hence the start at 4 and
    // the count 4 + data.size().
    putBe32(&chunk[8 + data.size()], static_cast<uint32_t>(crc32(0, &chunk[4], static_cast<uInt>(4 + data.size()))));
    // Offsets of later chunks move when the new data has another length. The callers therefore
    // patch a new copy of the good file each time and replace a single chunk in it.
    png.erase(png.begin() + static_cast<long>(c.at), png.begin() + static_cast<long>(c.at + 12 + c.length));
    png.insert(png.begin() + static_cast<long>(c.at), chunk.begin(), chunk.end());
}

}  // namespace

TEST(PngPicture, CreateNeverFailsAndKeepsWhatFits)
{
    FEncPictureRgbPng png;
    const std::vector<Pixel> six{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}};
    EXPECT_EQ(png.create(3, 2, six.data()), 0);
    // A null source asks for a new shape only. Six pixels stay six, and (1, 2) in a picture 2 wide
    // is index 2 * 2 + 1 = 5, the last of them.
    EXPECT_EQ(png.create(2, 3, nullptr), 0) << "same count: the pixels stay";
    Pixel p{};
    EXPECT_EQ(png.get(1, 2, p), 0);
    EXPECT_EQ(p, (Pixel{6, 6, 6}));
    // Shrinking to four pixels keeps the first four in storage order, not a rectangle of the old
    // picture: (1, 1) is index 3, the fourth pixel.
    EXPECT_EQ(png.create(2, 2, nullptr), 0);
    EXPECT_EQ(png.get(1, 1, p), 0);
    EXPECT_EQ(p, (Pixel{4, 4, 4})) << "as many old pixels as fit";
    EXPECT_EQ(png.create(0, 5, nullptr), 0);
    EXPECT_EQ(png.Width(), 0);
    EXPECT_EQ(png.Height(), 5);
    EXPECT_EQ(png.create(2, 2, six.data()), 0);
    // For a 2 x 2 picture these are one step left of it, one right of it and one below it.
    // Reading, writing and taking a pointer have to refuse the same coordinates.
    for (auto [x, y] : {std::pair{-1, 0}, {2, 0}, {0, 2}}) {
        EXPECT_EQ(png.get(x, y, p), kFailed);
        EXPECT_EQ(png.set(x, y, p), kFailed);
        Pixel* ptr = nullptr;
        EXPECT_EQ(png.getPixelPtr(x, y, &ptr), kFailed);
    }
    Pixel* row = nullptr;
    EXPECT_EQ(png.getRow(2, &row), kFailed);
    // Row 1 starts at index 2, so its second pixel is index 3 with the value 4.
    EXPECT_EQ(png.getRow(1, &row), 0);
    EXPECT_EQ(row[1], (Pixel{4, 4, 4}));
    EXPECT_EQ(png.getData(nullptr), kFailed);

    // The colour set here is that of the first pixel. Original and copy have equal pixels, so the
    // different file sizes below can only come from the transparent colour.
    png.setTransparentColor(Pixel{1, 1, 1});
    std::unique_ptr<FEncPictureRgbPng> copy(png.clone());
    EXPECT_EQ(pictureOf(*copy), pictureOf(png));
    TFBinary<unsigned char> a, b;
    ASSERT_EQ(png.serialize(a), 0);
    ASSERT_EQ(copy->serialize(b), 0);
    EXPECT_NE(a.Size(), b.Size()) << "the copy has no transparent colour";

    FEncPictureRgbPng empty;
    TFBinary<unsigned char> out;
    EXPECT_EQ(empty.serialize(out), kFailed) << "the library refuses an empty image";
}

// pngcheck accepts every file we write, with the form each picture calls for,
// and ImageMagick reads back the same pixels.
TEST(PngCoder, WrittenFormsJudgedByPngcheckAndImageMagick)
{
    ScratchDir dir;
    const Pixel red{255, 0, 0};
    // The cases lie on both sides of the palette limit: an 8-bit index can name 256 colours, so
    // 256 still gives a palette and 257 gives RGB. The transparent picture is expected as RGB
    // although it has a single colour.
    struct Case {
        const char* name;
        Picture picture;
        bool transparent;
        const char* form;
        const char* palette;  // expected pngcheck palette line, or null for none
    } cases[] = {
        {"one colour, transparent", distinctColours(9, 5, 1), true, "24-bit RGB", nullptr},
        {"200 colours", distinctColours(20, 20, 200), false, "8-bit palette", "200 palette entries"},
        {"256 colours", distinctColours(32, 16, 256), false, "8-bit palette", "256 palette entries"},
        {"257 colours", distinctColours(32, 16, 257), false, "24-bit RGB", nullptr},
        {"1000 colours", distinctColours(40, 25, 1000), false, "24-bit RGB", nullptr},
        {"photo", photoBlock(33, 17), false, "24-bit RGB", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.path("ours.png"), encode(c.picture, c.transparent ? &red : nullptr));
        const RunResult check = run("pngcheck -v " + dir.path("ours.png"));
        ASSERT_EQ(check.status, 0) << check.output;
        EXPECT_NE(check.output.find(c.form), std::string::npos) << check.output;
        // Comparing two booleans checks both directions: the tRNS chunk must be there when a
        // transparent colour was set and must be absent otherwise.
        EXPECT_EQ(check.output.find("tRNS") != std::string::npos, c.transparent) << check.output;
        if (c.palette != nullptr)
            EXPECT_NE(check.output.find(c.palette), std::string::npos) << check.output;
        else
            EXPECT_EQ(check.output.find("PLTE"), std::string::npos) << check.output;
        // Turning alpha off drops the transparency and keeps the colour values, so the transparent
        // case too can be compared with the picture that went in.
        const RunResult conv = run("/usr/bin/convert " + dir.path("ours.png") + " -alpha off ppm:" + dir.path("back.ppm"));
        ASSERT_EQ(conv.status, 0) << conv.output;
        EXPECT_TRUE(readPnm(dir.path("back.ppm")) == c.picture);
        Picture ours, ours32;
        ASSERT_EQ(decode(readFile(dir.path("ours.png")), &ours), 0);
        EXPECT_TRUE(ours == c.picture);
        ASSERT_EQ(decode32(readFile(dir.path("ours.png")), &ours32), 0);
        EXPECT_TRUE(ours32 == c.picture) << "in the 32-bit form";
    }
}

// Our decoder reads ImageMagick's files to the pixels ImageMagick reports.
TEST(PngCoder, DecodesImageMagickFiles)
{
    ScratchDir dir;
    writePpm(dir.path("in.ppm"), photoBlock(37, 23));
    struct Case {
        const char* name;
        const char* options;
        bool monochrome;
        bool sixteen = false;  // reference read at 16 bits: the decoder keeps the high byte
    } cases[] = {
        {"grey", "-colorspace Gray -define png:color-type=0 -define png:bit-depth=8", false},
        {"grey 16-bit", "-colorspace Gray -depth 16 -define png:color-type=0 -define png:bit-depth=16", false, true},
        {"grey 1-bit", "-monochrome -define png:color-type=0 -define png:bit-depth=1", true},
        {"RGB 16-bit", "-depth 16 -define png:color-type=2 -define png:bit-depth=16", false, true},
        {"palette 1-bit", "-colors 2 -define png:color-type=3 -define png:bit-depth=1", false},
        {"palette 2-bit", "-colors 4 -define png:color-type=3 -define png:bit-depth=2", false},
        {"palette 4-bit", "-colors 16 -define png:color-type=3 -define png:bit-depth=4", false},
        {"RGBA", "-alpha set -channel A -evaluate set 50% +channel -define png:color-type=6", false},
        {"interlaced", "-interlace PNG -define png:color-type=2", false},
        {"interlaced palette", "-interlace PNG -colors 16 -define png:color-type=3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run("/usr/bin/convert " + dir.path("in.ppm") + " " + c.options + " " + dir.path("f.png"));
        ASSERT_EQ(r.status, 0) << r.output;
        // For 16-bit files the reference stays at 16 bits because a reduction to 8 by ImageMagick
        // rounds while the decoder keeps the high byte: 0x12FF would become 0x13 there and 0x12
        // here.
        r = run("/usr/bin/convert " + dir.path("f.png") + " -alpha off -depth " + (c.sixteen ? "16" : "8") + " ppm:" + dir.path("ref.ppm"));
        ASSERT_EQ(r.status, 0) << r.output;
        const Picture reference = readPnm(dir.path("ref.ppm"));
        Picture ours, ours32;
        ASSERT_EQ(decode(readFile(dir.path("f.png")), &ours), 0);
        EXPECT_TRUE(ours == reference);
        ASSERT_EQ(decode32(readFile(dir.path("f.png")), &ours32), 0);
        EXPECT_TRUE(ours32 == reference) << "in the 32-bit form";
        if (c.monochrome) {
            // Collects the distinct colours as 24-bit numbers. Both black and full white must
            // occur and nothing else, which catches a 1-bit sample left as 1 instead of being
            // expanded to 255.
            std::set<int> values;
            for (const Pixel& p : ours.pixels)
                values.insert(p.r << 16 | p.g << 8 | p.b);
            EXPECT_EQ(values, (std::set<int>{0, 0xFFFFFF}));
        }
    }
    // Grey with alpha stands apart from the table because the decoder is expected to refuse it, in
    // both output forms, although the file is valid.
    RunResult r = run("/usr/bin/convert " + dir.path("in.ppm") + " -colorspace Gray -alpha set -define png:color-type=4 " + dir.path("ga.png"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(decode(readFile(dir.path("ga.png"))), kFailed) << "grey with alpha";
    EXPECT_EQ(decode32(readFile(dir.path("ga.png"))), kFailed) << "grey with alpha, 32-bit form";
}

TEST(PngCoder, StreamsBindingsAndTrailingBytes)
{
    const Picture ui = uiBlock(24, 18);
    FEncPictureRgbPng png;
    png.create(24, 18, ui.pixels.data());
    TFBinary<unsigned char> buffer;
    ASSERT_EQ(png.serialize(buffer), 0);
    const long one = buffer.Size();
    // The second serialize appends to the same buffer instead of replacing its content, which
    // gives two files back to back for the reading check below.
    ASSERT_EQ(png.serialize(buffer), 0);
    EXPECT_EQ(buffer.Size(), 2 * one);
    MemoryStream stream;
    ASSERT_EQ(png.serialize(stream), 0);
    EXPECT_EQ(stream.bytes, std::vector<unsigned char>(buffer.Data(), buffer.Data() + one));
    FEncPictureRgbPng back;
    // With two files in the buffer, reading must stop at the end of the first and remove just that
    // much, so that the next reader finds the start of the second.
    ASSERT_EQ(back.deserialize(buffer), 0);
    EXPECT_EQ(buffer.Size(), one) << "exactly one file taken";
    EXPECT_TRUE(pictureOf(back) == ui);
    FEncPictureRgbPng fromStream;
    ASSERT_EQ(fromStream.deserialize(stream), 0);
    EXPECT_TRUE(pictureOf(fromStream) == ui);
    MemoryStream cut;
    // The closing IEND chunk takes 12 bytes, so dropping 20 also cuts into the chunk before it.
    cut.bytes.assign(stream.bytes.begin(), stream.bytes.end() - 20);
    EXPECT_EQ(fromStream.deserialize(cut), kFailed);
}

// Cut at every chunk boundary or damaged, a file fails with 0x80000000.
TEST(PngCoder, DamagedFilesFail)
{
    // Four colours call for a palette, which gives the file a PLTE chunk for the short-palette
    // case. At least IHDR, PLTE, IDAT and IEND are expected.
    const std::vector<unsigned char> good = encode(distinctColours(16, 8, 4));
    const std::vector<Chunk> list = chunks(good);
    ASSERT_GE(list.size(), 4u);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> cases;
    // Cuts each chunk in four places: before it, inside its type, halfway through its data and
    // inside its checksum. For IHDR at offset 8 with 13 data bytes these are 8, 14, 22 and 31.
    for (const Chunk& c : list)
        for (size_t cut : {c.at, c.at + 6, c.at + 8 + c.length / 2, c.at + 10 + c.length})
            if (cut < good.size())
                cases.push_back({c.type + " cut at " + std::to_string(cut), std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(cut))});
    for (const Chunk& c : list)
        if (c.type == "PLTE") {
            // Two palette entries for indexes up to 3.
            std::vector<unsigned char> b = good;
            // Keeps the first 6 data bytes, two entries of three bytes each. The checksum is made
            // to match, so the file is wrong only in its pixel indexes.
            replaceChunk(b, c, std::vector<unsigned char>(good.begin() + static_cast<long>(c.at + 8), good.begin() + static_cast<long>(c.at + 14)));
            cases.push_back({"index beyond the palette", b});
        }
    {
        std::vector<unsigned char> b = good;
        // Skipping the 8 bytes of length and type, data byte 9 of IHDR is the colour type. The
        // checksum is left as it was on purpose.
        b[list[0].at + 8 + 9] = 4;  // colour type grey + alpha, CRC now wrong
        cases.push_back({"bad IHDR CRC", b});
    }
    {
        // A valid header of 20000 x 20000 pixels, refused by the pixel bound.
        std::vector<unsigned char> b = good;
        // Takes the 13 header bytes, with the width in the first four and the height in the next
        // four. Depth, colour type and the rest stay valid, and replaceChunk supplies a correct
        // checksum.
        std::vector<unsigned char> ihdr(good.begin() + 16, good.begin() + 29);
        putBe32(&ihdr[0], 20000);
        putBe32(&ihdr[4], 20000);
        replaceChunk(b, list[0], ihdr);
        cases.push_back({"20000 x 20000", b});
    }
    cases.push_back({"not a PNG", {'G', 'I', 'F'}});
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decode(bytes), kFailed);
        EXPECT_EQ(decode32(bytes), kFailed) << "in the 32-bit form";
    }
    FEncPictureRgbPng limited;
    // The good file is 16 x 8: the first limit equals its width and the second is one less than
    // its height, so an otherwise intact file is refused.
    limited.setDecodeLimits(FPictureLimits{16, 7, -1});
    TFBinary<unsigned char> in(good.data(), static_cast<long>(good.size()));
    EXPECT_EQ(limited.deserialize(in), kFailed);
}
