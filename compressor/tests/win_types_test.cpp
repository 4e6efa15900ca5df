/*
 * Pins down the values that the rectangle, colour and cursor types give for small hand-made
 * inputs. For the cursors, record() builds the byte form and bytesOf() wraps it in the buffer type
 * that deserialize takes. The reading tests then look at the result flag, the hot spot and the
 * width of the image. Serializing is tested apart from this, because what a cursor writes is not a
 * record that it can read.
 */
#include "FWinDIBSurface.h"
#include "FWinTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace FSpace;

namespace {

TFBinary<unsigned char> bytesOf(const std::vector<unsigned char>& v)
{
    return TFBinary<unsigned char>(v.data(), static_cast<long>(v.size()));
}

// A cursor record: flags, hot spot, then the surfaces' BMP forms.
std::vector<unsigned char> record(unsigned char flags, int32_t hx, int32_t hy, std::vector<FWinDIBSurface*> images)
{
    std::vector<unsigned char> out{flags};
    // Each coordinate goes out lowest byte first, and the unsigned cast keeps the bit pattern of a
    // negative one: -7 becomes F9 FF FF FF. Flags and hot spot together take 1 + 4 + 4 = 9 bytes.
    for (int32_t v : {hx, hy})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i)));
    for (FWinDIBSurface* s : images) {
        TFBinary<unsigned char> form;
        s->serialize(form);
        out.insert(out.end(), form.Data(), form.Data() + form.Size());
    }
    return out;
}

}  // namespace

TEST(WinRect, WidthHeightAndNull)
{
    // Right and bottom belong to the rectangle, so a width is right - left + 1: 109 - 10 + 1 =
    // 100. Four zeros therefore cover one pixel, and an inverted rectangle is not clamped: 3 - 5 +
    // 1 = -1.
    struct Case {
        FWinRect rect;
        int width, height;
    } cases[] = {
        {FWinRect(0, 0, 0, 0), 1, 1},
        {FWinRect(10, 20, 109, 69), 100, 50},
        {FWinRect(5, 5, 3, 4), -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rect.calcWidth(), c.width);
        EXPECT_EQ(c.rect.calcHeight(), c.height);
    }
    FWinRect r(1, 2, 3, 4);
    // With inclusive edges an empty rectangle needs right and bottom at -1, since zeros would
    // still give a size of 1.
    r.setNull();
    EXPECT_EQ(r.calcWidth(), 0);
    EXPECT_EQ(r.calcHeight(), 0);
    EXPECT_EQ(r.right, -1);
    EXPECT_EQ(r.bottom, -1);
    FWinRect s(7, 8, 9, 10);
    r = s;
    // The reference makes this a self-assignment, which must leave all four edges as they were.
    FWinRect& self = r;
    r = self;
    EXPECT_EQ(r.left, 7);
    EXPECT_EQ(r.top, 8);
    EXPECT_EQ(r.right, 9);
    EXPECT_EQ(r.bottom, 10);
}

TEST(WinColor, PacksBytesLittleEndian)
{
    FWinColor c(0x01, 0x02, 0x03, 0x04);
    EXPECT_EQ(static_cast<unsigned int>(c), 0x04030201u);
    FWinColor d(0x04030201u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d.byte(i), i + 1);
    // Bytes above 0x7F must not spread their sign into the higher bytes.
    EXPECT_EQ(static_cast<unsigned int>(FWinColor(0xFE, 0xFF, 0xFF, 0)), 0x00FFFFFEu);
    EXPECT_EQ(static_cast<unsigned int>(FWinColor()), 0u);
    FWinColor e;
    e = c;
    EXPECT_EQ(static_cast<unsigned int>(e), 0x04030201u);
}

TEST(WinCursor, SerializeWritesOneByteThatDoesNotReadBack)
{
    FWinDIBSurface mask(32, 64, 1, true, nullptr);
    FWinCursor cursor;
    cursor.create(3, 4, mask);
    TFBinary<unsigned char> out;
    ASSERT_TRUE(cursor.serialize(out));
    ASSERT_EQ(out.Size(), 1);
    EXPECT_EQ(out.Data()[0], 0xFF);
    // The buffer is deliberately not cleared between the two calls, so its size shows whether the
    // second one adds or replaces.
    ASSERT_TRUE(cursor.serialize(out));
    EXPECT_EQ(out.Size(), 2) << "appended";

    FWinCursor other;
    // A single byte falls short of the nine that flags and hot spot need, so the read fails
    // whatever the flags ask for.
    TFBinary<unsigned char> one(out.Data(), 1);
    EXPECT_FALSE(other.deserialize(one));
    EXPECT_FALSE(other.isValid());
}

TEST(WinCursor, RecordsOfNineBytesAndMore)
{
    FWinDIBSurface mask(16, 32, 1, true, nullptr);
    FWinDIBSurface colour(16, 16, 32, true, nullptr);
    // Bit 0 of the flags announces a mask and bit 1 a colour image, in that order. Nine bytes with
    // neither bit set are refused, and so are eight bytes, which end inside the hot spot. 0xF1
    // counts as 1.
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        bool ok;
        int imageWidth;  // of Image()
    } cases[] = {
        {"flags 0", record(0, 1, 2, {}), false, 0},
        {"mask", record(1, 0x01020304, -7, {&mask}), true, 16},
        {"mask and colour", record(3, 5, 6, {&mask, &colour}), true, 16},
        {"colour only keeps the 32 x 32 working mask", record(2, 5, 6, {&colour}), true, 16},
        {"other flag bits ignored", record(0xF1, 1, 1, {&mask}), true, 16},
        {"eight bytes", std::vector<unsigned char>(8, 1), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FWinCursor cursor;
        TFBinary<unsigned char> in = bytesOf(c.bytes);
        EXPECT_EQ(cursor.deserialize(in), c.ok);
        EXPECT_EQ(in.Size(), static_cast<long>(c.bytes.size())) << "the caller's buffer is not consumed";
        if (!c.ok) {
            EXPECT_FALSE(cursor.isValid());
            continue;
        }
        EXPECT_TRUE(cursor.isValid());
        // The expected hot spot is put together from bytes 1 to 4 and 5 to 8 of the record itself.
        EXPECT_EQ(cursor.HotspotX(), static_cast<int>(c.bytes[1] | c.bytes[2] << 8 | c.bytes[3] << 16 | c.bytes[4] << 24));
        EXPECT_EQ(cursor.HotspotY(), static_cast<int>(c.bytes[5] | c.bytes[6] << 8 | c.bytes[7] << 16 | c.bytes[8] << 24));
        ASSERT_NE(cursor.Image().get(), nullptr);
        EXPECT_EQ(cursor.Image()->Width(), c.imageWidth);
    }
    {
        // The loop above derives its expectation from the same bytes; the literals here also catch
        // a byte order that is wrong in both places.
        FWinCursor cursor;
        TFBinary<unsigned char> in = bytesOf(record(1, 0x01020304, -7, {&mask}));
        ASSERT_TRUE(cursor.deserialize(in));
        EXPECT_EQ(cursor.HotspotX(), 0x01020304);
        EXPECT_EQ(cursor.HotspotY(), -7);
    }
}

TEST(WinCursor, CutShortOrBadMaskLeavesTheCursorAsItWas)
{
    FWinDIBSurface mask(16, 32, 1, true, nullptr);
    FWinDIBSurface colour(8, 8, 32, true, nullptr);
    FWinCursor cursor;
    // Hot spot 9 and width 8 differ from the record's hot spot 1 and mask width 16, so a partly
    // applied read would show.
    cursor.create(9, 9, colour);
    const std::vector<unsigned char> full = record(3, 1, 2, {&mask, &colour});
    // The cuts fall after the flags and hot spot (9), inside the mask's headers (30), right after
    // its 54 header bytes (63), ten bytes further on (73) and one byte before the end. In the last
    // case the whole mask is readable, so nothing may be taken over until the colour image has
    // been read too.
    for (size_t cut : {size_t(9), size_t(30), size_t(63), size_t(9 + 54 + 10), full.size() - 1}) {
        SCOPED_TRACE(cut);
        std::vector<unsigned char> shortened(full.begin(), full.begin() + static_cast<long>(cut));
        TFBinary<unsigned char> in = bytesOf(shortened);
        EXPECT_FALSE(cursor.deserialize(in));
        EXPECT_EQ(cursor.HotspotX(), 9);
        ASSERT_NE(cursor.Image().get(), nullptr);
        EXPECT_EQ(cursor.Image()->Width(), 8);
    }
}

TEST(WinCursor, ValidityImageAndIdentity)
{
    FWinCursor empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.Image().get(), nullptr);

    FWinDIBSurface mask(4, 8, 1, true, nullptr);
    FWinDIBSurface colour(4, 4, 32, true, nullptr);
    FWinCursor c;
    c.create(1, 2, mask, colour);
    EXPECT_TRUE(c.isValid());
    EXPECT_EQ(c.Image()->Depth(), 32) << "the colour image when there is one";
    c.clear();
    EXPECT_FALSE(c.isValid());
    EXPECT_EQ(c.HotspotX(), 0);
    EXPECT_EQ(c.Image().get(), nullptr);

    // The two variables only supply distinct addresses. Cursors compare by handle, except that a
    // null handle differs even from another null one.
    int a = 0, b = 0;
    struct Case {
        void* left;
        void* right;
        bool differ;
    } cases[] = {{nullptr, nullptr, true}, {&a, nullptr, true}, {&a, &a, false}, {&a, &b, true}};
    for (const Case& k : cases)
        EXPECT_EQ(FWinCursor(k.left) != FWinCursor(k.right), k.differ);
}
