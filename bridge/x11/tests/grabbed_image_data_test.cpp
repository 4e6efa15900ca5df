/*
 * Turns hand-made X images into grabs, slices and back buffers and checks the resulting bytes,
 * without needing an X server. TestImage supplies the source: put writes pixels in the image's own
 * format, and pixel reads results back as 0xAARRGGBB. A grab takes such an image with its own
 * rows, reads it in place while a holder keeps the bytes alive, or converts it through its colour
 * masks to tightly packed rows. What cannot be read stays zero at the expected size. The last
 * tests check which bytes a back buffer copies and when a bitmap view may look into a shared
 * buffer.
 */
#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include "GrabbedImageData.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace FSpace;
using namespace FSpace::process;

namespace {

// An X image over our own bytes, as XGetImage or XShmGetImage describe one.
struct TestImage {
    // pad adds bytes to the end of each row, so a reader that assumes width times pixel size lands
    // on the wrong pixel.
    TestImage(int w, int h, int bitsPerPixel, int byteOrder, unsigned long r, unsigned long g, unsigned long b, int pad = 0)
    {
        // The image's function pointers stay null, so Xlib calls that go through them, such as
        // XGetPixel and XDestroyImage, must not be used on it.
        std::memset(&image, 0, sizeof image);
        image.width = w;
        image.height = h;
        image.format = ZPixmap;
        image.byte_order = byteOrder;
        image.bits_per_pixel = bitsPerPixel;
        image.depth = bitsPerPixel == 32 ? 24 : bitsPerPixel;
        image.bytes_per_line = w * bitsPerPixel / 8 + pad;
        image.red_mask = r;
        image.green_mask = g;
        image.blue_mask = b;
        // Pixels that are never put, and the padding, keep 0xEE and so can be recognised in a
        // result.
        bytes.assign(static_cast<size_t>(image.bytes_per_line) * static_cast<size_t>(h), 0xEE);
        // The image points into this object's own vector: resizing bytes, or copying the object,
        // would leave data pointing at the wrong storage.
        image.data = reinterpret_cast<char*>(bytes.data());
    }
    // Writes the low bytes of value in the image's byte order and drops higher ones. At 24 bits
    // 0x123456 is stored as 56 34 12 with LSBFirst and as 12 34 56 with MSBFirst.
    void put(int x, int y, unsigned long value)
    {
        const int n = image.bits_per_pixel / 8;
        unsigned char* p = bytes.data() + static_cast<size_t>(y) * image.bytes_per_line + static_cast<size_t>(x) * n;
        for (int i = 0; i < n; ++i) {
            const int shift = image.byte_order == LSBFirst ? 8 * i : 8 * (n - 1 - i);
            p[i] = static_cast<unsigned char>(value >> shift);
        }
    }
    XImage image;
    std::vector<unsigned char> bytes;
};

// The row length is passed in, so a test can state the stride it expects instead of taking the
// grab's word for it.
uint32_t pixel(const std::vector<unsigned char>& pixels, uint64_t bytesPerRow, int x, int y)
{
    const unsigned char* p = pixels.data() + static_cast<uint64_t>(y) * bytesPerRow + static_cast<uint64_t>(x) * 4;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(GrabbedImageData, ThirtyTwoBitLsbFirstIsTakenAsCapturedAndMadeOpaque)
{
    // Three pixels take 12 bytes and the padding 8, which gives rows of 20 bytes and 40 in all.
    TestImage img(3, 2, 32, LSBFirst, 0xFF0000, 0xFF00, 0xFF, 8);
    img.put(0, 0, 0x00123456);
    img.put(2, 1, 0x7FABCDEF);
    FReference<grabbed_argb_image_data> grab(
        new grabbed_argb_image_data(&img.image, {10, 20, 3, 2}, {11, 20, 1, 1}, true, {}, {}));
    EXPECT_EQ(grab->bytesPerRow, 20u);  // the image's own rows, padding included
    ASSERT_EQ(grab->pixels.size(), 40u);
    EXPECT_EQ(pixel(grab->pixels, 20, 0, 0), 0xFF123456u);
    // The source had 0x7F in byte 3 here and 0x00 in the first pixel; both come out as 0xFF.
    EXPECT_EQ(pixel(grab->pixels, 20, 2, 1), 0xFFABCDEFu);
    // This pixel was never put: its colour is the 0xEE fill, and only its alpha byte was changed.
    EXPECT_EQ(pixel(grab->pixels, 20, 1, 0), 0xFFEEEEEEu);
    EXPECT_EQ(grab->pixels[12], 0xEE);  // padding copied as it was
    EXPECT_EQ(grab->rect, (FOCRect{10, 20, 3, 2}));
    EXPECT_EQ(grab->changed, (FOCRect{11, 20, 1, 1}));
    EXPECT_TRUE(grab->full);
    // The reference takes over the new object's count of one and does not add a second.
    EXPECT_EQ(grab.getRefCount(), 1);
}

// A keyed grab keeps its pixels as captured, whether taken as they are or
// converted; frames deliver the key colour as its stand-in whatever byte 3
// says, other pixels opaque. Without a key the copy is made opaque at once.
TEST(GrabbedImageData, KeyedPicturesStayAsCapturedAndDeliverTheStandIn)
{
    // MSBFirst bytes cannot be taken as they are, so the second pass goes through the conversion
    // with the same pixel values.
    for (const bool asIs : {true, false}) {
        SCOPED_TRACE(asIs ? "as captured" : "converted");
        TestImage img(4, 1, 32, asIs ? LSBFirst : MSBFirst, 0xFF0000, 0xFF00, 0xFF);
        // The first two pixels share a colour and differ in byte 3; the other two are one step
        // away from that colour on either side.
        img.put(0, 0, 0x00FFFFFE);
        img.put(1, 0, 0x7FFFFFFE);
        img.put(2, 0, 0x00FFFFFD);
        img.put(3, 0, 0x00FFFFFF);
        FReference<grabbed_argb_image_data> keyed(new grabbed_argb_image_data(
            &img.image, {0, 0, 4, 1}, {0, 0, 4, 1}, true, {}, {}, kGrabKeyStandIn, kGrabKeyColour));
        ASSERT_TRUE(keyed->asCaptured());
        EXPECT_FALSE(keyed->held());
        const uint32_t want[] = {kGrabKeyStandIn, kGrabKeyStandIn, 0xFFFFFFFDu, 0xFFFFFFFFu};
        for (int x = 0; x < 4; ++x) {
            const uint32_t stored = pixel(keyed->pixels, keyed->bytesPerRow, x, 0);
            // The stored colour is still the key; kGrabKeyStandIn appears only on delivery. Byte 3
            // is masked off because a keyed picture promises nothing about it.
            EXPECT_EQ(stored & 0x00FFFFFFu, want[x] == kGrabKeyStandIn ? kGrabKeyColour : want[x] & 0x00FFFFFFu) << x;
            EXPECT_EQ(deliveredPixel(stored, true), want[x]) << x;
        }
        FReference<grabbed_argb_image_data> plain(
            new grabbed_argb_image_data(&img.image, {0, 0, 4, 1}, {0, 0, 4, 1}, true, {}, {}));
        EXPECT_FALSE(plain->asCaptured());
        EXPECT_EQ(pixel(plain->pixels, plain->bytesPerRow, 0, 0), 0xFFFFFFFEu);
        // Even a pixel already made opaque is delivered as kGrabKeyStandIn when it has the key
        // colour.
        EXPECT_EQ(deliveredPixel(pixel(plain->pixels, plain->bytesPerRow, 0, 0), false), kGrabKeyStandIn);
    }
    // Two captured pixels deliver equal exactly when their colours are.
    for (const uint32_t a : {0x00FFFFFEu, 0x7FFFFFFEu, 0x00FFFFFFu, 0xFF000000u, 0x00000000u}) {
        for (const uint32_t b : {0x00FFFFFEu, 0xFFFFFFFFu, 0x12000000u}) {
            // The masked XOR is zero when the low three bytes match. So 0xFF000000 and 0x12000000
            // must deliver equal, while 0x00FFFFFE and 0xFFFFFFFF, one bit apart in colour, must
            // not.
            EXPECT_EQ(deliveredPixel(a, true) == deliveredPixel(b, true), ((a ^ b) & 0x00FFFFFFu) == 0)
                << std::hex << a << " " << b;
        }
    }
}

// A keyed picture whose bytes are held is read where they are: no copy,
// and the holder lives as long as the grab and its back buffer. Unkeyed or
// converted pictures are copied and let the holder go.
TEST(GrabbedImageData, HeldBytesAreReadInPlaceAndKeptAlive)
{
    TestImage img(3, 2, 32, LSBFirst, 0xFF0000, 0xFF00, 0xFF, 4);
    img.put(2, 1, 0x00FFFFFE);
    // The number means nothing; the object is there for its lifetime, which the weak pointer
    // observes without prolonging it.
    auto holder = std::make_shared<int>(7);
    const std::weak_ptr<int> watch = holder;
    FReference<grabbed_argb_image_data> grab(new grabbed_argb_image_data(
        &img.image, {0, 0, 3, 2}, {0, 0, 3, 2}, true, {}, {}, kGrabKeyStandIn, kGrabKeyColour, {}, holder));
    // From here on only the grab can keep the holder alive.
    holder.reset();
    ASSERT_TRUE(grab->held());
    EXPECT_TRUE(grab->pixels.empty());
    EXPECT_EQ(grab->data(), img.bytes.data());
    EXPECT_EQ(grab->size(), img.bytes.size());
    EXPECT_EQ(grab->bytesPerRow, 16u);
    EXPECT_FALSE(watch.expired());
    {
        grab_back_buffer back(grab);
        EXPECT_EQ(back.storage->Data(), img.bytes.data());
        EXPECT_TRUE(back.asCaptured);
        // Dropping the grab leaves the back buffer as the last user, so it must keep the bytes
        // alive by itself.
        grab = FReference<grabbed_argb_image_data>();
        EXPECT_FALSE(watch.expired());  // the back buffer still reads them
    }
    // With the back buffer gone nothing may still keep the holder.
    EXPECT_TRUE(watch.expired());

    struct Case {
        const char* name;
        int byteOrder;
        bool keyed;
    };
    // Each case breaks one condition for reading in place: the first has no key, the second has a
    // byte order that needs converting.
    for (const Case& c : {Case{"unkeyed", LSBFirst, false}, Case{"converted", MSBFirst, true}}) {
        SCOPED_TRACE(c.name);
        TestImage other(3, 2, 32, c.byteOrder, 0xFF0000, 0xFF00, 0xFF);
        auto h = std::make_shared<int>(1);
        const std::weak_ptr<int> w = h;
        FReference<grabbed_argb_image_data> copied(new grabbed_argb_image_data(
            &other.image, {0, 0, 3, 2}, {0, 0, 3, 2}, true, {}, {},
            c.keyed ? std::optional<uint32_t>(kGrabKeyStandIn) : std::nullopt, kGrabKeyColour, {}, h));
        h.reset();
        EXPECT_FALSE(copied->held());
        // The holder is already gone although the grab still exists, so the grab must not depend
        // on the image's bytes.
        EXPECT_TRUE(w.expired());
        EXPECT_EQ(copied->data(), copied->pixels.data());
        // There is no padding here, so copied and converted rows both take 12 bytes, 24 for the
        // two.
        EXPECT_EQ(copied->size(), 24u);
    }
}

// A spent grab's block is reused when it is large enough, and nothing of its
// old bytes survives the copy, padding included.
TEST(GrabbedImageData, ReusedStorageKeepsNothingOfTheOldPicture)
{
    TestImage img(3, 2, 32, LSBFirst, 0xFF0000, 0xFF00, 0xFF, 4);
    img.put(1, 1, 0x00102030);
    // The picture needs 2 rows of 16 bytes, so the old blocks are too small, an exact fit and
    // larger than needed.
    for (const size_t oldSize : {size_t{8}, size_t{32}, size_t{64}}) {
        SCOPED_TRACE(oldSize);
        std::vector<unsigned char> spent(oldSize, 0xAB);
        // Kept for comparing addresses only, since the vector is moved away and its block may be
        // replaced.
        const unsigned char* block = spent.data();
        FReference<grabbed_argb_image_data> grab(new grabbed_argb_image_data(
            &img.image, {0, 0, 3, 2}, {0, 0, 3, 2}, true, {}, {}, std::nullopt, 0, std::move(spent)));
        ASSERT_EQ(grab->pixels.size(), 32u);
        EXPECT_EQ(grab->pixels.data() == block, oldSize >= 32);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                // One pixel was put and the others hold the 0xEE fill; a leftover from the old
                // block would show as 0xAB.
                EXPECT_EQ(pixel(grab->pixels, 16, x, y), x == 1 && y == 1 ? 0xFF102030u : 0xFFEEEEEEu) << x << "," << y;
            }
            EXPECT_EQ(grab->pixels[static_cast<size_t>(y) * 16 + 12], 0xEE);
        }
    }
}

TEST(GrabbedImageData, OtherFormatsAreConvertedThroughTheirMasks)
{
    struct Pixel {
        unsigned long value;
        uint32_t want;
    };
    struct Case {
        const char* name;
        int bitsPerPixel;
        int byteOrder;
        unsigned long r, g, b;
        std::vector<Pixel> pixels;
    };
    // Narrow channels are widened to the full 0 to 255: in 0x8410 red and blue are 16 of 31,
    // giving 0x84, and green is 32 of 63, giving 0x82. Wide ones are narrowed: blue 0x200 of 0x3FF
    // gives 0x80. With swapped masks the lowest byte of 0x00123456 is red, so the result is
    // 0xFF563412.
    const std::vector<Case> cases = {
        {"depth 16 (5-6-5)", 16, LSBFirst, 0xF800, 0x07E0, 0x001F,
         {{0xF800, 0xFFFF0000}, {0x07E0, 0xFF00FF00}, {0x001F, 0xFF0000FF}, {0x8410, 0xFF848284}, {0, 0xFF000000}}},
        {"depth 16 MSBFirst", 16, MSBFirst, 0xF800, 0x07E0, 0x001F, {{0xF800, 0xFFFF0000}, {0x001F, 0xFF0000FF}}},
        {"32 bits MSBFirst", 32, MSBFirst, 0xFF0000, 0xFF00, 0xFF, {{0x00123456, 0xFF123456}, {0xFFABCDEF, 0xFFABCDEF}}},
        {"32 bits, swapped masks", 32, LSBFirst, 0xFF, 0xFF00, 0xFF0000, {{0x00123456, 0xFF563412}}},
        {"depth 30", 32, LSBFirst, 0x3FF00000, 0xFFC00, 0x3FF,
         {{0x3FF00000, 0xFFFF0000}, {0x000FFC00, 0xFF00FF00}, {0x200, 0xFF000080}}},
        {"24 bits a pixel", 24, LSBFirst, 0xFF0000, 0xFF00, 0xFF, {{0x123456, 0xFF123456}}},
        {"24 bits MSBFirst", 24, MSBFirst, 0xFF0000, 0xFF00, 0xFF, {{0x123456, 0xFF123456}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = static_cast<int>(c.pixels.size());
        // Two bytes of row padding make the source stride differ from the width, so the second row
        // is found only by using bytes_per_line.
        TestImage img(w, 2, c.bitsPerPixel, c.byteOrder, c.r, c.g, c.b, 2);
        for (int x = 0; x < w; ++x) {
            img.put(x, 0, c.pixels[static_cast<size_t>(x)].value);
            // A black second row shows a flip: the colours would then turn up in row 1.
            img.put(x, 1, 0);
        }
        FReference<grabbed_argb_image_data> grab(new grabbed_argb_image_data(
            &img.image, {0, 0, static_cast<double>(w), 2}, {0, 0, 1, 1}, false, {}, {}));
        // Converted rows are packed, so the source's padding is gone.
        ASSERT_EQ(grab->bytesPerRow, static_cast<uint64_t>(w) * 4);
        ASSERT_EQ(grab->pixels.size(), static_cast<size_t>(w) * 8);
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(pixel(grab->pixels, grab->bytesPerRow, x, 0), c.pixels[static_cast<size_t>(x)].want)
                << std::hex << c.pixels[static_cast<size_t>(x)].value;
            EXPECT_EQ(pixel(grab->pixels, grab->bytesPerRow, x, 1), 0xFF000000u);  // no y-flip
        }
    }
}

TEST(GrabbedImageData, PicturesThatCannotBeTakenAsTheyAre)
{
    struct Case {
        const char* name;
        int w, h;
        int format;
        int bitsPerPixel;
        int bytesPerLine;  // 0: as computed
        bool withData;
        uint32_t want00;
    };
    // A 4 x 3 grab rectangle; every image pixel is 0x00102030.
    const std::vector<Case> cases = {
        {"smaller than the grab: drawn at its top-left, the rest zero", 2, 2, ZPixmap, 32, 0, true, 0xFF102030},
        {"XYPixmap is not read", 4, 3, XYPixmap, 32, 0, true, 0},
        {"8 bits a pixel is not read", 4, 3, ZPixmap, 8, 0, true, 0},
        {"rows shorter than a row of pixels", 4, 3, ZPixmap, 32, 15, true, 0},
        {"no pixels", 4, 3, ZPixmap, 32, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 8-bit case is built with 32 bits a pixel as well, so put writes whole pixels and the
        // buffer is large enough for the picture.
        TestImage img(c.w, c.h, c.bitsPerPixel == 8 ? 32 : c.bitsPerPixel, LSBFirst, 0xFF0000, 0xFF00, 0xFF);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                img.put(x, y, 0x00102030);
            }
        }
        // The fields are changed only after the pixels are written, because put uses them to find
        // its place. A row length of 15 is one byte less than the 16 that four pixels need.
        img.image.format = c.format;
        img.image.bits_per_pixel = c.bitsPerPixel;
        if (c.bytesPerLine) {
            img.image.bytes_per_line = c.bytesPerLine;
        }
        if (!c.withData) {
            img.image.data = nullptr;
        }
        FReference<grabbed_argb_image_data> grab(
            new grabbed_argb_image_data(&img.image, {0, 0, 4, 3}, {0, 0, 4, 3}, false, {}, {}));
        // The size comes from the grab rectangle, even when the image is smaller or is not read.
        ASSERT_EQ(grab->bytesPerRow, 16u);
        ASSERT_EQ(grab->pixels.size(), 48u);
        EXPECT_EQ(pixel(grab->pixels, 16, 0, 0), c.want00);
        // Places without a source pixel are zero in alpha too, which tells them from captured
        // black, 0xFF000000.
        EXPECT_EQ(pixel(grab->pixels, 16, 3, 2), 0u);
        // Only the 2 x 2 picture gets here: 1, 1 is its last pixel and 2, 0 the first place to the
        // right of it.
        if (c.want00 != 0) {
            EXPECT_EQ(pixel(grab->pixels, 16, 1, 1), c.want00);
            EXPECT_EQ(pixel(grab->pixels, 16, 2, 0), 0u);
        }
    }

    // Without an image the grab still has its full size: 5 pixels make 20 bytes a row, and two
    // rows make 40 zero bytes.
    FReference<grabbed_argb_image_data> none(new grabbed_argb_image_data(nullptr, {0, 0, 5, 2}, {}, true, {}, {}));
    EXPECT_EQ(none->bytesPerRow, 20u);
    EXPECT_EQ(none->pixels, std::vector<unsigned char>(40, 0));
}

TEST(ImageSliceData, DrawsTheImageWithItsTopLeftAtTheOrigin)
{
    // Only the top-left pixel is red and the rest are blue, so the results show which part of the
    // image was drawn.
    TestImage img(3, 3, 16, LSBFirst, 0xF800, 0x07E0, 0x001F);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            img.put(x, y, x == 0 && y == 0 ? 0xF800 : 0x001F);
        }
    }
    struct Case {
        const char* name;
        FOCPoint origin;
        std::vector<std::pair<FOCPoint, uint32_t>> expect;
    };
    // The offset in the slice is the origin minus the slice's corner: 102, 201 less 100, 200 puts
    // the red pixel at 2, 1. At 99, 199 the offset is -1, -1, so the red pixel is cut off and
    // slice pixel 0, 0 shows image pixel 1, 1. At 104, 203 only the red pixel still fits.
    const std::vector<Case> cases = {
        {"inside", {102, 201}, {{{2, 1}, 0xFFFF0000}, {{4, 3}, 0xFF0000FF}, {{1, 1}, 0}, {{2, 0}, 0}}},
        {"hanging off the top-left", {99, 199}, {{{0, 0}, 0xFF0000FF}, {{1, 0}, 0xFF0000FF}, {{2, 0}, 0}}},
        {"hanging off the bottom-right", {104, 203}, {{{4, 3}, 0xFFFF0000}, {{3, 3}, 0}, {{4, 2}, 0}}},
        {"wholly outside", {300, 300}, {{{0, 0}, 0}, {{4, 3}, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const image_slice_data slice({100, 200, 5, 4}, &img.image, c.origin);
        ASSERT_EQ(slice.width, 5u);
        ASSERT_EQ(slice.height, 4u);
        ASSERT_EQ(slice.bytesPerRow, 20u);
        for (const auto& [at, want] : c.expect) {
            EXPECT_EQ(pixel(slice.pixels, 20, static_cast<int>(at.x), static_cast<int>(at.y)), want)
                << at.x << "," << at.y;
        }
    }
}

// Each source byte holds its own index, so the copied bytes tell where they came from. Two pixels
// use 8 of the 12 bytes in a row, and the copy skips the other 4.
TEST(GrabBackBuffer, CopiesRowsOfTheSourceByItsStride)
{
    std::vector<unsigned char> source(3 * 12);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<unsigned char>(i);
    }
    FRef<FEngineMonitor> monitor(new FEngineMonitor);
    struct Case {
        const char* name;
        uint64_t length;
        uint64_t bytesPerRow;
        std::vector<unsigned char> want;
    };
    const std::vector<unsigned char> rows = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 24, 25, 26, 27, 28, 29, 30, 31};
    std::vector<unsigned char> twoRows = rows;
    std::fill(twoRows.begin() + 16, twoRows.end(), 0);
    // The last row ends at byte 31, so it needs a length of 32. At 31 the whole row stays zero;
    // the seven bytes that remain are not copied in part.
    const std::vector<Case> cases = {
        {"stride 12", source.size(), 12, rows},
        {"source too short for the last row", 31, 12, twoRows},
        {"no stride", source.size(), 0, std::vector<unsigned char>(24, 0)},
        {"no length", 0, 12, std::vector<unsigned char>(24, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rectangle's 5, 6 is only remembered: reading starts at the first source byte, not at
        // an offset.
        const grab_back_buffer back({5, 6, 2, 3}, source.data(), c.length, c.bytesPerRow, monitor);
        EXPECT_EQ(back.bytesPerRow, 8u);
        ASSERT_EQ(back.storage->Size(), 24);
        EXPECT_EQ(std::vector<unsigned char>(back.storage->Data(), back.storage->Data() + 24), c.want);
        EXPECT_EQ(back.monitor.get(), monitor.get());
        EXPECT_EQ(back.rect, (FOCRect{5, 6, 2, 3}));
    }
    const grab_back_buffer empty({0, 0, 0, 3}, source.data(), source.size(), 12, monitor);
    EXPECT_EQ(empty.storage->Size(), 0);
}

TEST(FfBitmap, ViewsTheBufferWithoutCopying)
{
    FRef<TFBinary<unsigned char>> data(new TFBinary<unsigned char>());
    // Room for exactly 2 rows of 3 pixels at 4 bytes each, 24 bytes.
    data->resize(4 * 3 * 2);
    FReference<ff_bitmap> view(new ff_bitmap(3, 2, 8, 32, data));
    EXPECT_EQ(view->bytesPerRow, 12u);
    EXPECT_EQ(view->pixels(), data->Data());
    EXPECT_EQ(data.getRefCount(), 2);  // the view holds the buffer
    view = nullptr;
    EXPECT_EQ(data.getRefCount(), 1);

    struct Case {
        const char* name;
        unsigned long w, h, bpp;
        bool viewable;
    };
    // A view is given only if its rows fit the 24 bytes: 4 x 2 at 3 bytes fits exactly, 3 x 3
    // needs 36 and a row of 7 needs 28. In the last case the bits of a row do not fit an unsigned
    // long, and a wrapped product must not be taken for a size that fits.
    const std::vector<Case> cases = {
        {"fits", 3, 2, 32, true},
        {"24 bits a pixel", 4, 2, 24, true},
        {"too tall", 3, 3, 32, false},
        {"too wide", 7, 1, 32, false},
        {"no width", 0, 2, 32, false},
        {"overflowing row", ~0ul / 2, 2, 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ff_bitmap bitmap(c.w, c.h, 8, c.bpp, data);
        EXPECT_EQ(bitmap.pixels() != nullptr, c.viewable);
    }
    // Without a buffer even a single pixel gives a null pointer, so callers have to test pixels()
    // before reading.
    const ff_bitmap none(1, 1, 8, 32, {});
    EXPECT_EQ(none.pixels(), nullptr);
}

}  // namespace
