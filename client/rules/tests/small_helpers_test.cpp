/*
 * Checks two unrelated helpers: the text for a file size, and a bitmap that reads its pixels from
 * raw bytes and gives no picture when size and bytes do not fit together.
 */
#include "ClientText.h"
#include "FFBitmap.h"

#include <gtest/gtest.h>

#include <climits>

using namespace FSpace;
using namespace FSpace::Client;

namespace {

// Cutting keeps a value from reaching the next unit early: 1048575 bytes are 1023.999 KB and show
// as 1023.9, not 1024.0. Negative sizes stay in bytes, down to INT32_MIN.
TEST(FileSizeText, UnitsAndTenthsAreCutNotRounded)
{
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1023.9 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1023.9 MB"},
        {1073741824, "1.0 GB"},
        {INT32_MAX, "1.9 GB"},
        {-5, "-5 B"},
        {INT32_MIN, "-2147483648 B"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(stringWithFileSize(bytes), text) << bytes;
}

FRef<TFBinary<unsigned char>> bytes(std::initializer_list<unsigned char> list)
{
    const std::vector<unsigned char> v(list);
    return FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(v.data(), long(v.size())));
}

// A pixel takes four bytes, so a row of two has 8, and the leading 9s must not appear in any
// colour. Coordinates start at 0, and one past the edge gives nullopt.
TEST(FFBitmapPicture, PixelsAreIgnoredByteThenRedGreenBlue)
{
    const auto bitmap = FFBitmap::objectWithData_width_height(bytes({9, 10, 20, 30, 9, 40, 50, 60}), 2, 1);
    ASSERT_NE(bitmap->getImageRef(), nullptr);
    EXPECT_EQ(bitmap->getImageRef()->width(), 2u);
    EXPECT_EQ(bitmap->getImageRef()->bytesPerRow(), 8u);
    EXPECT_EQ(bitmap->pixel(0, 0), (Rgb8{10, 20, 30}));
    EXPECT_EQ(bitmap->pixel(1, 0), (Rgb8{40, 50, 60}));
    EXPECT_EQ(bitmap->pixel(2, 0), std::nullopt);
    EXPECT_EQ(bitmap->pixel(0, 1), std::nullopt);
}

TEST(FFBitmapPicture, SizesTheBytesDoNotHoldGiveNoPicture)
{
    struct Case {
        uint64_t width, height;
    };
    // The first two need 16 and 12 bytes where 8 are given. The last two multiply to 2 to the
    // power of 64, which wraps to 0 in 64 bits and would pass a plain comparison with the length.
    const Case cases[] = {{2, 2}, {3, 1}, {0, 1}, {1, 0}, {UINT64_MAX, 1}, {1, UINT64_MAX},
                          {uint64_t(1) << 62, 4}, {uint64_t(1) << 32, uint64_t(1) << 32}};
    for (const Case& c : cases) {
        const FFBitmap bitmap(bytes({1, 2, 3, 4, 5, 6, 7, 8}), c.width, c.height);
        EXPECT_EQ(bitmap.getImageRef(), nullptr) << c.width << " x " << c.height;
        EXPECT_EQ(bitmap.pixel(0, 0), std::nullopt);
    }
    EXPECT_EQ(FFBitmap(nullptr, 1, 1).getImageRef(), nullptr);
}

}  // namespace
