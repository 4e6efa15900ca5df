/*
 * Checks the plane, frame and Quartz helper classes against hand-computed values: packing padded
 * rows in place, what a new frame holds, the rectangle flip, which bitmap descriptions are
 * refused, the log line of a reference counter destroyed while held, and PNG dumps. The plane
 * cases build a small buffer, run one call and compare the bytes afterwards. The dump case steers
 * its folder through the XDG_DOCUMENTS_DIR environment variable, depends on a counter that lasts
 * as long as the process, and reads the files back with the command-line tools pngcheck, convert
 * and od.
 */
#include <gtest/gtest.h>

#include "ImageDump.h"
#include "ImageFrame.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "CountedBitmap.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

FRef<TFBinary<unsigned char>> bytesOf(const std::vector<unsigned char>& bytes)
{
    return fMakeBytes(bytes.data(), static_cast<long>(bytes.size()));
}

// Copies the whole buffer, not just the rows, so a test also sees the bytes that compress leaves
// behind the packed rows.
std::vector<unsigned char> contents(const ImagePlane& plane)
{
    return std::vector<unsigned char>(plane.buffer()->Data(), plane.buffer()->Data() + plane.length());
}

// The standard output of a command, or nothing when it fails.
bool runTool(const std::vector<std::string>& argv, std::string& out)
{
    ChildProcess tool;
    out.clear();
    if (!tool.start(argv, true))
        return false;
    std::string line;
    // Reading comes before waiting, since a tool that fills its output pipe would block and never
    // exit. Text read from a tool that then exits with an error stays in out, where a failing
    // check can print it.
    while (tool.readLine(line, 20000))
        out += line + "\n";
    return tool.wait(20000) == 0;
}

}  // namespace

TEST(ImagePlaneCompress, RowsMoveTogetherAndTheTailStays)
{
    ImagePlane plane(bytesOf({1, 2, 3, 0xAA, 4, 5, 6, 0xBB}), 3, 2, 4, 1);
    // Row 1 moves from byte 4 to byte 3, so 4 5 6 lands on bytes 3 to 5. Bytes 6 and 7 are not
    // cleared and keep the old 6 and the old padding BB.
    plane.compress();
    EXPECT_EQ(plane.stride(), 3u);
    EXPECT_EQ(contents(plane), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 6, 0xBB}));
}

TEST(ImagePlaneCompress, FourBytePixelsMoveWholePixels)
{
    std::vector<unsigned char> bytes;
    // Row r holds r × 16 to r × 16 + 11. Width 2 and stride 3 count pixels, so packed rows are 8
    // bytes long and row 2 must start with 32 at byte 16.
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 12; ++i)
            bytes.push_back(static_cast<unsigned char>(row * 16 + i));
    ImagePlane plane(bytesOf(bytes), 2, 3, 3, 4);
    plane.compress();
    EXPECT_EQ(plane.stride(), 2u);
    const std::vector<unsigned char> got = contents(plane);
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(got[static_cast<size_t>(row * 8 + i)], row * 16 + i) << row << "," << i;
}

TEST(ImagePlaneCompress, ShortBufferIsLoggedAndLeftAlone)
{
    LogCapture log;
    // Seven bytes would hold both rows without the last padding byte (4 + 3), yet the plane must
    // have stride × height = 8.
    ImagePlane plane(bytesOf({1, 2, 3, 0xAA, 4, 5, 6}), 3, 2, 4, 1);
    plane.compress();
    EXPECT_EQ(plane.stride(), 4u);
    EXPECT_EQ(contents(plane), (std::vector<unsigned char>{1, 2, 3, 0xAA, 4, 5, 6}));
    EXPECT_NE(log.text().find("ImagePlane: Invalid buffer size:7, expected: 8"), std::string::npos) << log.text();
}

TEST(ImagePlaneCompress, UnpaddedPlaneAndWidthPastStrideStayAsTheyAre)
{
    ImagePlane unpadded(bytesOf({1, 2, 3, 4, 5, 6}), 3, 2, 3, 1);
    unpadded.compress();
    EXPECT_EQ(contents(unpadded), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
    // A width beyond the stride describes no rows that can be moved.
    ImagePlane wide(bytesOf({1, 2, 3, 4, 5, 6}), 4, 2, 3, 1);
    wide.compress();
    EXPECT_EQ(wide.stride(), 3u);
    EXPECT_EQ(contents(wide), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
}

TEST(ImageFrameValues, NewFrameHasOriginZeroAndKeepsItsPlanes)
{
    VideoFrame frame(ImageFrame::YUV, 4, 2,
                     {ImagePlane(bytesOf(std::vector<unsigned char>(8, 1)), 4, 2, 4, 1),
                      ImagePlane(bytesOf({2, 2}), 2, 1, 2, 1), ImagePlane(bytesOf({3, 3}), 2, 1, 2, 1)});
    EXPECT_EQ(frame.originX(), 0u);
    EXPECT_EQ(frame.originY(), 0u);
    EXPECT_EQ(frame.frameType(), ImageFrame::YUV);
    ASSERT_EQ(frame.imagePlanes().size(), 3u);
    EXPECT_EQ(frame.imagePlanes()[2].buffer()->Data()[0], 3);
    frame.setOrigin(7, 9);
    EXPECT_EQ(frame.originX(), 7u);
    EXPECT_EQ(frame.originY(), 9u);
}

TEST(QuartzHelpers, FlipMeasuresFromTheBottomOfTheContext)
{
    struct Case {
        double contextHeight;
        FPictureRect in;
        double y;
    };
    // The new y is contextHeight − y − height: 100 − 10 − 30 = 60. A rectangle that reaches past
    // the context is not clamped: 50 − 45 − 10 = −5.
    const Case cases[] = {
        {100, {5, 10, 20, 30}, 60},
        {100, {0, 0, 10, 100}, 0},
        {50, {3, 45, 4, 10}, -5},
    };
    for (const Case& c : cases) {
        const FPictureRect out = quartz::flip_rect_for_bitmap_context(c.contextHeight, c.in);
        EXPECT_EQ(out.x, c.in.x);
        EXPECT_EQ(out.y, c.y) << c.in.y;
        EXPECT_EQ(out.width, c.in.width);
        EXPECT_EQ(out.height, c.in.height);
    }
}

TEST(QuartzHelpers, BitmapRefusesValuesThatDescribeNoImage)
{
    struct Case {
        unsigned long width, height, bitsPerComponent, bitsPerPixel, bytesPerRow;
        size_t bufferBytes;
        bool image;
    };
    const Case cases[] = {
        {2, 2, 8, 32, 8, 16, true},
        {2, 2, 8, 32, 12, 24, true},
        {2, 2, 8, 32, 8, 15, false},            // buffer too short
        {2, 2, 8, 32, 7, 16, false},            // rows shorter than the pixels
        {2, 2, 8, 24, 8, 16, false},            // not 32-bit pixels
        {2, 2, 16, 32, 8, 16, false},           // not 8-bit components
        {0, 2, 8, 32, 8, 16, false},            // empty
        {2, ~0ul / 2, 8, 32, 8, 16, false},     // rows × height past any buffer
    };
    for (const Case& c : cases) {
        quartz::bitmap image(c.width, c.height, c.bitsPerComponent, c.bitsPerPixel,
                             bytesOf(std::vector<unsigned char>(c.bufferBytes, 9)), c.bytesPerRow);
        EXPECT_EQ(image.hasImage(), c.image) << c.width << "x" << c.height << " row " << c.bytesPerRow;
        EXPECT_EQ(image.row(0) != nullptr, c.image);
        // The row after the last has no address, even when the image is valid.
        EXPECT_EQ(image.row(c.height), nullptr);
    }
}

TEST(QuartzHelpers, CounterReportsDestructionWhileHeld)
{
    {
        LogCapture log;
        {
            // The counter's scope ends before the log is searched, because the line in question is
            // written on destruction.
            memory::reference_counter_ex counter;
            EXPECT_EQ(counter.add_reference(), 1);
            EXPECT_EQ(counter.release_reference(), 0);
        }
        EXPECT_EQ(log.text().find("get_reference_count() == 0"), std::string::npos);
    }
    LogCapture log;
    {
        memory::reference_counter_ex counter;
        counter.add_reference();
    }
    EXPECT_NE(log.text().find("get_reference_count() == 0"), std::string::npos);
}

// Every dump of the process is here: the counter lives as long as the process.
TEST(ImageDumps, ElevenFilesThatPngcheckPassesAndThatReadBackEqual)
{
    {
        // A folder that cannot take the file is logged and not counted.
        LogCapture log;
        setenv("XDG_DOCUMENTS_DIR", "/nonexistent/kmo-no-folder", 1);
        // This dump tries the number 0 and fails, and the loop below still finds its first file
        // named Image_0.
        quartz::bitmap tiny(1, 1, 8, 32, bytesOf({1, 2, 3, 4}), 4);
        dumpImageData(tiny);
        EXPECT_NE(log.text().find("Failed to create CGImageDestination for /nonexistent/kmo-no-folder/Image_0.png"),
                  std::string::npos)
            << log.text();
    }
    TempDir dir("kmo-dump");
    ASSERT_TRUE(dir.ok());
    const std::string documents = dir.file("Documents");
    std::filesystem::create_directories(documents);
    setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);

    // 3 × 2 pixels, rows padded to 16 bytes: the padding never reaches the file.
    std::vector<unsigned char> bytes(32, 0xEE);
    const unsigned char pixels[2][12] = {{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0},
                                         {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}};
    for (int row = 0; row < 2; ++row)
        std::copy(pixels[row], pixels[row] + 12, bytes.begin() + row * 16);
    quartz::bitmap image(3, 2, 8, 32, bytesOf(bytes), 16);
    ASSERT_TRUE(image.hasImage());

    // Twelve calls for eleven files: numbers 0 to 10 are written, and the twelfth call leaves no
    // Image_11.
    for (int i = 0; i < 12; ++i)
        dumpImageData(image);
    unsetenv("XDG_DOCUMENTS_DIR");

    for (int i = 0; i < 11; ++i) {
        const std::string path = documents + "/Image_" + std::to_string(i) + ".png";
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        std::string out;
        EXPECT_TRUE(runTool({"pngcheck", path}, out)) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(documents + "/Image_11.png"));

    std::string hex;
    // convert unpacks the picture to raw RGBA bytes and od prints each as a decimal number.
    // Without -v, od replaces repeated lines by an asterisk, at which the reading loop below would
    // stop. The result must be the 24 pixel bytes, with the colours kept under alpha 0 and 128.
    ASSERT_TRUE(runTool({"sh", "-c", "convert '" + documents + "/Image_10.png' -depth 8 rgba:- | od -An -v -tu1"}, hex));
    std::vector<int> read;
    std::istringstream in(hex);
    for (int v; in >> v;)
        read.push_back(v);
    std::vector<int> expected;
    for (const auto& row : pixels)
        expected.insert(expected.end(), row, row + 12);
    EXPECT_EQ(read, expected);
}
