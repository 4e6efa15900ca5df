/*
 * Checks FEncPictureRgbJpeg, a pixel picture that writes and reads JPEG, against the cjpeg, djpeg
 * and ImageMagick command-line programs and against itself. Pixels enter through create, leave as
 * bytes through serialize and come back through deserialize; the helpers encode and decode wrap
 * these two directions. Comparisons with the programs pass pictures through files in a ScratchDir,
 * so those programs must be installed. The other tests stay in memory and feed whole, cut, damaged
 * or padded bytes, checking return codes where 0 means success.
 */
#include "FEncPictureRgbJpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/PictureTools.h"

using namespace FSpace;
using namespace kmo_test;

namespace {

std::vector<unsigned char> encode(const Picture& p, unsigned char quality)
{
    FEncPictureRgbJpeg jpeg(quality);
    // These checks are EXPECT because ASSERT returns without a value and so compiles only in void
    // functions. A failure here is recorded, and the caller goes on with whatever bytes came out.
    EXPECT_EQ(jpeg.create(p.width, p.height, p.pixels.data()), 0);
    TFBinary<unsigned char> out;
    EXPECT_EQ(jpeg.serialize(out), 0);
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// Hands back the result code unchecked, so that tests can expect failure as well as success. The
// 50 is only a constructor argument: files of other qualities are decoded through it too.
int decode(const std::vector<unsigned char>& bytes, Picture* picture = nullptr)
{
    FEncPictureRgbJpeg jpeg(50);
    TFBinary<unsigned char> in(bytes.data(), static_cast<long>(bytes.size()));
    const int result = jpeg.deserialize(in);
    if (picture != nullptr)
        *picture = pictureOf(jpeg);
    return result;
}

double comparePsnr(const std::string& a, const std::string& b)
{
    // The exit status is not checked because compare returns 1 for pictures that merely differ. If
    // the output does not start with a number, atof gives 0, which the caller's lower bound of 10
    // turns into a failure.
    const RunResult r = run("compare -metric PSNR " + a + " " + b + " null:");
    return std::atof(r.output.c_str());
}

}  // namespace

TEST(JpegPicture, CreateAndClampedAccess)
{
    FEncPictureRgbJpeg jpeg(70);
    EXPECT_EQ(jpeg.Quality(), 70);
    ASSERT_EQ(jpeg.create(0, 5, nullptr), 0) << "an empty picture";
    Pixel* p = nullptr;
    EXPECT_EQ(jpeg.getData(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(jpeg.getPixelPtr(0, 0, &p), -1) << "no last pixel to clamp to";
    EXPECT_EQ(jpeg.getRow(0, &p), -1);
    EXPECT_EQ(jpeg.create(-1, 5, nullptr), -1);

    const Picture ui = uiBlock(4, 3);
    ASSERT_EQ(jpeg.create(4, 3, ui.pixels.data()), 0);
    Pixel* base = nullptr;
    jpeg.getData(&base);
    // The expected values fit a linear index, row * 4 + column, to which a negative result has the
    // 12 pixels added once before it is limited to 0..11. So (-1, 0) gives -1 + 12 = 11, (0, -1)
    // gives -4 + 12 = 8, and (-20, -20) gives -100 + 12 = -88, limited to 0.
    struct Case {
        int column, row;
        long index;
    } cases[] = {{1, 1, 5}, {3, 2, 11}, {4, 2, 11}, {100, 100, 11}, {-1, 0, 11}, {0, -1, 8}, {-20, -20, 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(jpeg.getPixelPtr(c.column, c.row, &p), 0);
        EXPECT_EQ(p - base, c.index) << c.column << "," << c.row;
    }
    ASSERT_EQ(jpeg.getRow(2, &p), 0);
    EXPECT_EQ(p - base, 8);
    EXPECT_EQ(jpeg.getPixelPtr(0, 0, nullptr), -1);
    Pixel v{};
    // Unlike getPixelPtr, get and set refuse a position outside the picture: column 4 and row 3
    // are each one past the end of 4 by 3.
    EXPECT_EQ(jpeg.get(4, 0, v), -1);
    EXPECT_EQ(jpeg.set(0, 3, v), -1);
    EXPECT_EQ(jpeg.set(1, 2, Pixel{1, 2, 3}), 0);
    EXPECT_EQ(jpeg.get(1, 2, v), 0);
    EXPECT_EQ(v, (Pixel{1, 2, 3}));
    // The caller owns what clone returns. The copy is made after the set above, so the comparison
    // also covers the changed pixel.
    std::unique_ptr<FEncPictureRgbJpeg> copy(jpeg.clone());
    EXPECT_EQ(copy->Quality(), 70);
    EXPECT_EQ(pictureOf(*copy), pictureOf(jpeg));

    FEncPictureRgbJpeg empty(50);
    TFBinary<unsigned char> out;
    EXPECT_EQ(empty.serialize(out), -2) << "the library refuses an empty image";
}

// Our decoder gives djpeg's pixels, byte for byte, for cjpeg's files.
TEST(JpegCoder, DecodesCjpegFilesLikeDjpeg)
{
    ScratchDir dir;
    // Neither side is a multiple of 16 (83 = 5 * 16 + 3, 61 = 3 * 16 + 13), so the blocks at the
    // right and bottom edges are only partly filled.
    writePpm(dir.path("in.ppm"), photoBlock(83, 61));
    struct Case {
        const char* name;
        const char* options;
    } cases[] = {{"baseline", "-quality 75"}, {"progressive", "-progressive -quality 60"},
                 {"restart markers", "-restart 1 -quality 90"}, {"greyscale", "-grayscale"},
                 {"4:4:4", "-sample 1x1 -quality 95"}, {"optimised", "-optimize -quality 30"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run(std::string("cjpeg ") + c.options + " -outfile " + dir.path("c.jpg") + " " + dir.path("in.ppm"));
        ASSERT_EQ(r.status, 0) << r.output;
        // With -pnm the greyscale file comes out as a grey PNM, so the comparison needs readPnm to
        // return it in the same form as a decoded colour picture.
        r = run("djpeg -pnm -outfile " + dir.path("d.pnm") + " " + dir.path("c.jpg"));
        ASSERT_EQ(r.status, 0) << r.output;
        const Picture reference = readPnm(dir.path("d.pnm"));
        Picture ours;
        ASSERT_EQ(decode(readFile(dir.path("c.jpg")), &ours), 0);
        EXPECT_TRUE(ours == reference);
    }
}

// djpeg reads what we write, and our encoder matches cjpeg's quality.
TEST(JpegCoder, EncoderMatchesCjpegQuality)
{
    ScratchDir dir;
    for (const Picture& picture : {photoBlock(96, 80), uiBlock(96, 80)}) {
        writePpm(dir.path("in.ppm"), picture);
        for (int q : {15, 40, 50, 60, 70, 85}) {
            SCOPED_TRACE(q);
            writeFile(dir.path("ours.jpg"), encode(picture, static_cast<unsigned char>(q)));
            RunResult r = run("djpeg -ppm -outfile " + dir.path("ours.ppm") + " " + dir.path("ours.jpg"));
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output, "") << "no warnings";
            // The -baseline option keeps quantisation entries within 255, which matters at low
            // quality: at 15 the standard tables are scaled by 5000 / 15 = 333 percent, taking an
            // entry of 99 to 330.
            r = run("cjpeg -quality " + std::to_string(q) + " -dct float -baseline -outfile " + dir.path("ref.jpg") + " " + dir.path("in.ppm"));
            ASSERT_EQ(r.status, 0) << r.output;
            r = run("djpeg -ppm -outfile " + dir.path("ref.ppm") + " " + dir.path("ref.jpg"));
            ASSERT_EQ(r.status, 0) << r.output;
            const double ours = comparePsnr(dir.path("in.ppm"), dir.path("ours.ppm"));
            const double theirs = comparePsnr(dir.path("in.ppm"), dir.path("ref.ppm"));
            EXPECT_GT(ours, 10.0);
            // Both files are decoded by djpeg and measured against the same input, so the
            // difference comes from the encoders alone.
            EXPECT_NEAR(ours, theirs, 0.5);
            EXPECT_NEAR(psnr(picture, readPnm(dir.path("ours.ppm"))), ours, 0.2) << "compare and our own measure agree";
        }
    }
}

TEST(JpegCoder, CmykIsRefused)
{
    ScratchDir dir;
    writePpm(dir.path("in.ppm"), photoBlock(16, 16));
    // Converting to CMYK makes a JPEG with four colour components, a valid file that the RGB
    // picture must still turn down.
    const RunResult r = run("/usr/bin/convert " + dir.path("in.ppm") + " -colorspace CMYK " + dir.path("cmyk.jpg"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(decode(readFile(dir.path("cmyk.jpg"))), -1);
}

// The source takes 4096-byte pieces: bytes behind the picture that fell into
// the last piece are taken too.
TEST(JpegCoder, TrailingBytesBeyondTheLastPieceStay)
{
    for (const Picture& p : {uiBlock(8, 8), photoBlock(200, 150)}) {
        const std::vector<unsigned char> file = encode(p, 80);
        TFBinary<unsigned char> in(file.data(), static_cast<long>(file.size()));
        // The tail is longer than one piece, so the last piece can always be filled and some tail
        // bytes remain to be checked.
        const std::vector<unsigned char> tail(10000, 0x5A);
        in.append(tail.data(), static_cast<long>(tail.size()));
        const long total = in.Size();
        FEncPictureRgbJpeg jpeg(50);
        ASSERT_EQ(jpeg.deserialize(in), 0);
        // Rounds up to whole pieces. A file of 5000 bytes takes (5000 + 4095) / 4096 = 2 pieces,
        // or 8192 bytes, so 3192 tail bytes go with it and 6808 stay.
        const long pieces = (static_cast<long>(file.size()) + 4095) / 4096;
        EXPECT_EQ(in.Size(), total - pieces * 4096);
        EXPECT_EQ(in.Data()[0], 0x5A);
    }
}

TEST(JpegCoder, StreamsAndBindings)
{
    const Picture ui = uiBlock(30, 20);
    FEncPictureRgbJpeg jpeg(60);
    ASSERT_EQ(jpeg.create(30, 20, ui.pixels.data()), 0);
    TFBinary<unsigned char> buffer;
    ASSERT_EQ(jpeg.serialize(buffer), 0);
    // The second call must append an identical copy, not replace the first; the even size and the
    // comparison with the first half below rely on it.
    ASSERT_EQ(jpeg.serialize(buffer), 0);
    EXPECT_EQ(buffer.Size() % 2, 0);
    MemoryStream stream;
    ASSERT_EQ(jpeg.serialize(stream), 0);
    EXPECT_EQ(stream.bytes, std::vector<unsigned char>(buffer.Data(), buffer.Data() + buffer.Size() / 2));
    FEncPictureRgbJpeg back(60);
    ASSERT_EQ(back.deserialize(stream), 0);
    Picture fromBuffer;
    // Reading from the stream must leave its bytes in place, as they are decoded again here and
    // cut in half below.
    ASSERT_EQ(decode(stream.bytes, &fromBuffer), 0);
    EXPECT_TRUE(pictureOf(back) == fromBuffer);
    // A stream that is cut short fails like a buffer.
    MemoryStream cut;
    cut.bytes.assign(stream.bytes.begin(), stream.bytes.begin() + static_cast<long>(stream.bytes.size() / 2));
    EXPECT_EQ(back.deserialize(cut), -1);
}

// Cut at every marker, or damaged, a file fails with -1 and leaks nothing.
TEST(JpegCoder, DamagedFilesFail)
{
    const std::vector<unsigned char> good = encode(photoBlock(40, 40), 75);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> cases;
    // Finds markers by 0xFF followed by a code. A following 0x00 is a stuffed data byte and a
    // following 0xFF is fill, so both are skipped.
    for (size_t i = 0; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] != 0 && good[i + 1] != 0xFF) {
            cases.push_back({"cut before marker at " + std::to_string(i), std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(i))});
            // Three bytes keep the marker and the first half of its length field. For a marker in
            // the last two bytes, i + 3 would pass the end, so the cut drops just the final byte.
            cases.push_back({"cut inside marker at " + std::to_string(i), std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(std::min(i + 3, good.size() - 1)))});
        }
    cases.push_back({"cut in the scan", std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(good.size() * 3 / 4))});
    {
        std::vector<unsigned char> b = good;
        b[2] = 0x00;  // no marker after SOI
        cases.push_back({"garbage after SOI", b});
    }
    {
        // A quantisation table that claims more bytes than the file holds.
        std::vector<unsigned char> b = good;
        for (size_t i = 0; i + 3 < b.size(); ++i)
            if (b[i] == 0xFF && b[i + 1] == 0xDB) {
                // The two bytes after the marker are the segment length, here raised to 65535.
                // Only the first table is changed.
                b[i + 2] = 0xFF;
                b[i + 3] = 0xFF;
                break;
            }
        cases.push_back({"oversized table", b});
    }
    cases.push_back({"not a JPEG", std::vector<unsigned char>{'G', 'I', 'F', '8', '7', 'a'}});
    cases.push_back({"empty", {}});
    // Guards against a marker search that finds nothing: five cases are fixed and each marker adds
    // two, so at least three markers are needed.
    ASSERT_GT(cases.size(), 10u);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decode(bytes), -1);
    }
}
