// The monitor-thumbnail header: its 408-byte layout, merging with the
// surface bytes and reading it back, and the lengths a reader refuses.

#include <gtest/gtest.h>

#include <vector>

#include "FEngineMonitorHeader.h"
#include "FEngineTypes.h"

using namespace FSpace;

namespace {

// Describes a 160 by 120 thumbnail with two monitors side by side and a third entry covering both.
// Right and bottom are the last pixel inside: rows 37 to 82 are 46 rows, leaving 37 free above and
// below. The header size is left as the constructor set it.
FEngineMonitorHeader sample()
{
    FEngineMonitorHeader h;
    h.width = 160;
    h.height = 120;
    h.monitors[0] = {1, false, FWinRect(0, 37, 79, 82)};
    h.monitors[1] = {2, false, FWinRect(80, 37, 159, 82)};
    h.monitors[2] = {0, true, FWinRect(0, 37, 159, 82)};
    h.count = 3;
    h.sharedMonitor = 0;
    return h;
}

TEST(MonitorHeader, ConstructedEmptyWithItsSize)
{
    FEngineMonitorHeader h;
    EXPECT_EQ(h.headerSize, 408);
    EXPECT_EQ(h.count, 0);
    for (const auto& m : h.monitors) {
        EXPECT_EQ(m.rect.left, 0);
        EXPECT_EQ(m.rect.right, 0);
        EXPECT_EQ(m.rect.bottom, 0);
    }
}

TEST(MonitorHeader, MergeWritesTheLayoutAndGetDataReadsItBack)
{
    FEngineMonitorHeader h = sample();
    const unsigned char surface[] = {'B', 'M', 1, 2, 3};
    const auto merged = h.MergeWithData(fMakeBytes(surface, 5));
    ASSERT_EQ(merged->Size(), 413);
    const unsigned char* p = merged->Data();
    struct Field {
        int offset;
        int32_t value;
    };
    // Integers are little-endian. Entries start at 12 and take 24 bytes each: number at +0, flag
    // at +4, then left, top, right and bottom from +8. Entry 1 therefore starts at 36 and its left
    // edge is at 44. The count at 396 leaves room for (396 - 12) / 24 = 16 entries. The total at 0
    // is 408 + 5 = 413.
    for (const Field& f : {Field{0, 413}, Field{4, 160}, Field{8, 120}, Field{12, 1}, Field{20, 0}, Field{24, 37},
                           Field{28, 79}, Field{32, 82}, Field{36, 2}, Field{44, 80}, Field{60, 0}, Field{64, 1},
                           Field{68, 0}, Field{76, 159}, Field{84, 0}, Field{396, 3}, Field{400, 0}, Field{404, 408}}) {
        EXPECT_EQ(fReadLE32(p + f.offset), f.value) << "offset " << f.offset;
    }
    EXPECT_EQ(p[16], 0);   // flag of entry 0
    EXPECT_EQ(p[64], 1);   // flag of entry 2
    EXPECT_EQ(p[65], 0);   // padding
    // Entries 3 to 15, bytes 84 to 395, must be zero so that no stray memory reaches the message.
    for (int i = 12 + 24 * 3; i < 396; ++i) {
        ASSERT_EQ(p[i], 0) << i;  // unused entries
    }
    EXPECT_EQ(std::vector<unsigned char>(p + 408, p + 413), std::vector<unsigned char>(surface, surface + 5));

    FEngineMonitorHeader read;
    const auto data = read.GetData(merged);
    ASSERT_FALSE(data.isNull());
    ASSERT_EQ(data->Size(), 5);
    EXPECT_EQ(data->Data()[0], 'B');
    EXPECT_EQ(read.width, 160);
    EXPECT_EQ(read.count, 3);
    EXPECT_TRUE(read.monitors[2].wholeDesktop);
    EXPECT_EQ(read.monitors[1].rect.left, 80);
    EXPECT_EQ(read.totalSize, 413);
}

// The picture is the range the received sizes name, cut to the buffer; the
// header is read from any buffer of 408 bytes or more.
TEST(MonitorHeader, PictureRangeFollowsTheReceivedSizesWithinTheBuffer)
{
    FEngineMonitorHeader h = sample();
    std::vector<unsigned char> surface(100);
    for (size_t i = 0; i < surface.size(); ++i) {
        // Values 1 to 100 are distinct and not zero, so a picture range shifted by even one byte
        // shows up in the comparison.
        surface[i] = static_cast<unsigned char>(i + 1);
    }
    const auto merged = h.MergeWithData(fMakeBytes(surface.data(), static_cast<long>(surface.size())));
    const std::vector<unsigned char> bytes(merged->Data(), merged->Data() + merged->Size());
    struct Case {
        const char* name;
        long length;
        int32_t total;
        int32_t headerSize;
        bool headerRead;
        long offset;  // of the picture, -1 for none
        long count;
    };
    // The picture starts at the header size, or at 0 if that is negative, and its length is total
    // minus header size. A total of 410 gives 2 bytes; 415 names 7 where 6 remain, and no picture
    // is expected. A negative length marks the last byte from the end: 300 - 400 = -100 in 508
    // bytes ends at byte 408, so 400 to 408 make 9 bytes.
    const Case cases[] = {
        {"407 bytes", 407, 407, 408, false, -1, 0},
        {"header alone", 408, 408, 408, true, -1, 0},
        {"total past the end keeps the header", 414, 415, 408, true, -1, 0},
        {"total shorter than the data", 414, 410, 408, true, 408, 2},
        {"whole message", 508, 508, 408, true, 408, 100},
        {"header size below 408", 508, 508, 400, true, 400, 108},
        {"header size of 0", 508, 508, 0, true, 0, 508},
        {"negative header size starts at 0", 508, 100, -8, true, 0, 108},
        // total − header size negative: counted back from the end.
        {"total below the header", 414, 100, 408, true, -1, 0},
        {"count back from the end", 508, 300, 400, true, 400, 9},
        {"header size past the end", 508, 508, 600, true, -1, 0},
        {"negative total", 414, -1, 408, true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> b(bytes.begin(), bytes.begin() + c.length);
        // Writing at 404 needs all 408 bytes. The 407-byte case therefore keeps the sizes
        // MergeWithData wrote, and its own table values are not used.
        if (c.length >= 408) {
            fWriteLE32(b.data(), c.total);
            fWriteLE32(b.data() + 404, c.headerSize);
        }
        FEngineMonitorHeader r;
        const auto data = r.GetData(fMakeBytes(b.data(), static_cast<long>(b.size())));
        EXPECT_EQ(r.count, c.headerRead ? 3 : 0);
        if (c.headerRead) {
            EXPECT_EQ(r.totalSize, c.total);
            EXPECT_EQ(r.headerSize, c.headerSize);
            EXPECT_EQ(r.monitors[1].rect.left, 80);
        } else {
            // A refused buffer must leave the object as constructed, with a count of 0 and its own
            // header size.
            EXPECT_EQ(r.headerSize, 408);
        }
        // Having no picture is reported as a null reference, not as an empty buffer.
        ASSERT_EQ(!data.isNull(), c.offset >= 0);
        if (c.offset >= 0) {
            EXPECT_EQ(std::vector<unsigned char>(data->Data(), data->Data() + data->Size()),
                      std::vector<unsigned char>(b.begin() + c.offset, b.begin() + c.offset + c.count));
        }
    }
    // A null input reference must give a null result too.
    EXPECT_TRUE(FEngineMonitorHeader().GetData(FRef<TFBinary<unsigned char>>()).isNull());
}

}  // namespace
