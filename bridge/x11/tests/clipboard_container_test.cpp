// The clipboard container: golden payloads, the cutter's bounds, the
// receiving side's choice of what to place, and the text conversions.

#include <gtest/gtest.h>

#include "FClipboardContainer.h"
#include "FEncSettings.h"
#include "FEncZLib.h"
#include "TransportTestKit.h"

using namespace FSpace;
using FTest::FCapturedSystemLog;

namespace {

// Takes ints rather than chars so that values such as 0xFF can be listed without a narrowing
// error, and appends them one by one so that zero bytes count towards the length.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Lowest byte first, the order of each count, format and size field in a payload: le32(13) gives
// 0D 00 00 00. The last shift needs no mask, as only eight bits are left.
std::string le32(uint32_t v)
{
    return bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                  static_cast<int>(v >> 24)});
}

// Hands over pointer and length, so zero bytes inside the payload do not end it early.
std::vector<FClipboardPart> cut(const std::string& payload)
{
    return cutClipboardPayload(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
}

// The declared size is taken from the body, so a part built here agrees with itself.
FClipboardPart part(uint32_t format, const std::string& name, const std::string& body)
{
    return FClipboardPart{format, name, static_cast<uint32_t>(body.size()), body};
}

}  // namespace

TEST(ClipboardContainer, GoldenPayloads)
{
    EXPECT_EQ(writeClipboardPayload({}), bytes({0, 0, 0, 0}));
    const std::string ab = writeClipboardPayload({clipboardTextPart("ab")});
    // Field by field: count 1, format 13, an empty name that is just its zero byte, size 6, then
    // "ab" in UTF-16LE with a two-byte terminator.
    EXPECT_EQ(ab, bytes({1, 0, 0, 0, 0x0D, 0, 0, 0, 0, 6, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0}));

    TFBinary<unsigned char> block;
    ASSERT_TRUE(writeClipboardContainer({clipboardTextPart("ab")}, block));
    ASSERT_GT(block.Size(), 4);
    // The block opens with the length of the payload before compression: 4 + 4 + 1 + 4 + 6 = 19,
    // or 0x13. The size check above keeps this read of four bytes within the block.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.Data()), 4), bytes({0x13, 0, 0, 0}));
    const auto read = readClipboardContainer(block.Data(), static_cast<size_t>(block.Size()));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].format, 13u);
    EXPECT_EQ((*read)[0].name, "");
    EXPECT_EQ((*read)[0].body, bytes({0x61, 0, 0x62, 0, 0, 0}));
}

TEST(ClipboardContainer, RichTextAndTextComeBackInEitherOrder)
{
    const FClipboardPart rtf = part(FClipboardFormatRtf, FClipboardNameRtf, "{\\rtf1 hi}");
    const FClipboardPart text = clipboardTextPart("hi");
    for (const auto& parts : {std::vector<FClipboardPart>{rtf, text}, std::vector<FClipboardPart>{text, rtf}}) {
        TFBinary<unsigned char> block;
        ASSERT_TRUE(writeClipboardContainer(parts, block));
        const auto read = readClipboardContainer(block.Data(), static_cast<size_t>(block.Size()));
        ASSERT_TRUE(read.has_value());
        const auto placed = placeClipboardParts(*read);
        ASSERT_EQ(placed.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            // Comparing by the same index works only if placing keeps the order of the parts,
            // which is what running both orders checks.
            const bool isText = parts[i].format == FClipboardFormatText;
            EXPECT_EQ(placed[i].kind, isText ? FClipboardPlacement::Kind::Text : FClipboardPlacement::Kind::Rtf);
            // Placed text is UTF-8 without its terminator, while RTF bytes pass unchanged.
            EXPECT_EQ(placed[i].bytes, isText ? "hi" : "{\\rtf1 hi}");
        }
    }
}

// Whatever a peer declares, the cutter keeps within the bytes and stops at
// the first field that does not fit.
TEST(ClipboardContainer, CutterBounds)
{
    // One valid text part of 13 bytes. The explicit length 4 is needed because a plain literal
    // would stop at the first zero. Cases put this part before a broken one to show that earlier
    // parts are kept, or after an odd one to show where reading goes on. With format 0, the
    // declared size of 3 must not be skipped: the next part starts right after the size field, and
    // skipping would land inside its format.
    const std::string text = le32(13) + bytes({0}) + le32(4) + std::string("a\0\0\0", 4);
    const struct {
        const char* name;
        std::string payload;
        std::vector<std::string> bodies;  // of the parts kept
    } cases[] = {
        {"empty", "", {}},
        {"short count", bytes({1, 0}), {}},
        {"count 0", le32(0) + text, {}},
        {"one part", le32(1) + text, {std::string("a\0\0\0", 4)}},
        {"count 2^32-1, one part", le32(0xFFFFFFFF) + text, {std::string("a\0\0\0", 4)}},
        {"body past the end", le32(2) + text + le32(13) + bytes({0}) + le32(100) + "xy", {std::string("a\0\0\0", 4)}},
        {"size 2^32-1", le32(1) + le32(13) + bytes({0}) + le32(0xFFFFFFFF) + "abc", {}},
        {"name without end", le32(2) + text + le32(13) + "name", {std::string("a\0\0\0", 4)}},
        {"size missing", le32(1) + le32(13) + bytes({0}) + bytes({1, 0}), {}},
        {"format missing", le32(2) + text + bytes({13}), {std::string("a\0\0\0", 4)}},
        {"size 0 reads on", le32(2) + le32(13) + bytes({0}) + le32(0) + text, {"", std::string("a\0\0\0", 4)}},
        {"format 0 takes no body", le32(2) + le32(0) + bytes({0}) + le32(3) + text, {"", std::string("a\0\0\0", 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> bodies;
        for (const FClipboardPart& p : cut(c.payload)) {
            bodies.push_back(p.body);
        }
        // Comparing whole vectors checks the number of parts too, so a part with an empty body,
        // {""}, differs from no part at all.
        EXPECT_EQ(bodies, c.bodies);
    }
}

TEST(ClipboardContainer, BlocksAboveTheClipboardLimitAreRefusedBeforeInflating)
{
    TFBinary<unsigned char> block;
    ASSERT_TRUE(writeClipboardContainer({part(FClipboardFormatRtf, FClipboardNameRtf, std::string(200, 'r'))}, block));
    // The body alone is 200 bytes, so the payload passes a limit of 100 whatever the other fields
    // add.
    FEncSettings::set(FEncSettings::ClipboardMaxLength, "100");
    EXPECT_FALSE(readClipboardContainer(block.Data(), static_cast<size_t>(block.Size())).has_value());
    // Takes the limit of 100 away again; the same block must then be readable, which shows that
    // only the limit refused it. The check above is an EXPECT, so a failure there still reaches
    // this reset.
    FEncSettings::set(FEncSettings::ClipboardMaxLength, nullptr);
    EXPECT_TRUE(readClipboardContainer(block.Data(), static_cast<size_t>(block.Size())).has_value());

    // A stored length no stream of this size can reach, and no zlib stream at all.
    std::string lie(reinterpret_cast<const char*>(block.Data()), static_cast<size_t>(block.Size()));
    // Only the first four bytes change. The stream behind them stays valid, so the refusal can
    // come only from the false length.
    lie.replace(0, 4, le32(10000000));
    EXPECT_FALSE(readClipboardContainer(reinterpret_cast<const unsigned char*>(lie.data()), lie.size()).has_value());
    // The length of 10 is modest, so here the stream itself has to fail: the low half of its first
    // byte, 'n' or 0x6E, is 14, where a zlib header has 8 for deflate.
    const std::string junk = le32(10) + "not zlib at all";
    EXPECT_FALSE(readClipboardContainer(reinterpret_cast<const unsigned char*>(junk.data()), junk.size()).has_value());
}

TEST(ClipboardContainer, WhatTheReceiverPlaces)
{
    using Kind = FClipboardPlacement::Kind;
    // The offsets are wrong on purpose for this test: the tag stands at byte 55 of 82, while
    // StartHTML says 105. The expected result starts at the tag, so the declared offset cannot be
    // what finds it.
    const std::string windowsHeader =
        "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000150\r\n<HTML><body>x</body></HTML>";
    const struct {
        const char* name;
        FClipboardPart part;
        std::optional<Kind> kind;
        std::string placed;
    } cases[] = {
        {"text size 2", part(13, "", bytes({0, 0})), Kind::Text, ""},
        {"text size 1", part(13, "", bytes({0})), std::nullopt, ""},
        {"text size 0", FClipboardPart{13, "", 0, ""}, std::nullopt, ""},
        {"format 13 under any name", part(13, "HTML Format", bytes({'h', 0, 'i', 0, 0, 0})), Kind::Text, "hi"},
        {"odd text size", part(13, "", bytes({'h', 0, 'i', 0, 0})), Kind::Text, "h"},
        {"RTF by name", part(7, FClipboardNameRtf, "{\\rtf1}"), Kind::Rtf, "{\\rtf1}"},
        {"49351 under another name", part(FClipboardFormatRtf, "RTF", "{\\rtf1}"), std::nullopt, ""},
        {"HTML after a Windows header", part(FClipboardFormatHtml, FClipboardNameHtml, windowsHeader), Kind::Html,
         "<HTML><body>x</body></HTML>"},
        {"HTML from the start", part(1, FClipboardNameHtml, "<html>a</html>"), Kind::Html, "<html>a</html>"},
        {"HTML without a start tag", part(FClipboardFormatHtml, FClipboardNameHtml, "<body>a</body>"), std::nullopt, ""},
        {"start tag after a zero byte", part(FClipboardFormatHtml, FClipboardNameHtml, std::string("x\0<html>", 8)),
         std::nullopt, ""},
        {"unknown", part(49999, "Bitmap", "bits"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto placed = placeClipboardParts({c.part});
        // An unset kind means nothing is placed, which differs from placing empty text, as "text
        // size 2" does. This has to be an ASSERT, since placed[0] is read below.
        ASSERT_EQ(placed.size(), c.kind ? 1u : 0u);
        if (c.kind) {
            EXPECT_EQ(placed[0].kind, *c.kind);
            EXPECT_EQ(placed[0].bytes, c.placed);
        }
    }
}

// The offsets in the messages are byte positions of "[if". The first follows "<html>" and "<!--",
// so 6 + 4 = 10, and needs no warning; the second, at 41, has no comment tag right before it.
TEST(ClipboardContainer, MsoMarkupIsPlacedUnchangedAndOnlyLogged)
{
    FCapturedSystemLog log;
    const std::string html = "<html><!--[if gte mso 9]>a<![endif]--> b [if gte mso 10]</html>";
    const auto placed = placeClipboardParts({part(FClipboardFormatHtml, FClipboardNameHtml, html)});
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].bytes, html);
    EXPECT_TRUE(log.book().contains("Pasteboard MSO markup at: 10"));
    EXPECT_FALSE(log.book().contains("Found MSO markup not starting with comment tag at: 10"));
    EXPECT_TRUE(log.book().contains("Pasteboard: Found MSO markup not starting with comment tag at: 41"));
    EXPECT_FALSE(log.book().contains("Saving data"));
}

TEST(ClipboardText, Conversions)
{
    const struct {
        const char* name;
        std::string utf8;
        std::string utf16;
        std::string back;  // the UTF-8 the UTF-16 form gives
    } cases[] = {
        {"ascii", "ab", bytes({'a', 0, 'b', 0}), "ab"},
        {"latin and euro", "\xc3\xa9\xe2\x82\xac", bytes({0xE9, 0, 0xAC, 0x20}), "\xc3\xa9\xe2\x82\xac"},
        {"outside the BMP", "\xf0\x9f\x98\x80", bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xf0\x9f\x98\x80"},
        {"stray byte", "a\xff", bytes({'a', 0, 0xFD, 0xFF}), "a\xef\xbf\xbd"},
        {"overlong", "\xc0\xaf", bytes({0xFD, 0xFF, 0xFD, 0xFF}), "\xef\xbf\xbd\xef\xbf\xbd"},
        {"encoded surrogate", "\xed\xa0\x80", bytes({0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}),
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut short", "\xe2\x82", bytes({0xFD, 0xFF, 0xFD, 0xFF}), "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8ToUtf16le(c.utf8), c.utf16);
        // The length is in 16-bit units, hence the halving. Malformed UTF-8 gives one U+FFFD for
        // each byte in these cases, so "cut short" turns two bytes into two marks, and the way
        // back returns the marks, not the original bytes.
        EXPECT_EQ(utf16leToUtf8(reinterpret_cast<const unsigned char*>(c.utf16.data()), c.utf16.size() / 2), c.back);
    }
    // A high surrogate without its partner, a letter, then a low surrogate alone. The letter must
    // survive and not be swallowed as the second half of a pair.
    const std::string lone = bytes({0x00, 0xD8, 'a', 0, 0x00, 0xDC});
    // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
    // \xbd escape.
    EXPECT_EQ(utf16leToUtf8(reinterpret_cast<const unsigned char*>(lone.data()), 3), "\xef\xbf\xbd" "a" "\xef\xbf\xbd");
}

// An answer in pieces: the notices that find no piece end it after a run of
// them, and a piece starts the run again.
TEST(ClipboardPieces, ARunOfEmptyNoticesEndsTheAnswer)
{
    // A limit of 100 is far above the 6 bytes added, so only the run of notices can end this
    // answer.
    FClipboardPieces pieces(100);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < FClipboardPieces::MaxEmptyNotices; ++i) {
            // Adding nothing must succeed without starting the run again; otherwise the last check
            // of this test could never see it end.
            EXPECT_TRUE(pieces.add(""));  // what the notice's read gives
            EXPECT_TRUE(pieces.emptyNotice()) << round << " " << i;
        }
        ASSERT_TRUE(pieces.add("ab"));
    }
    EXPECT_EQ(pieces.size(), 6u);
    for (int i = 0; i < FClipboardPieces::MaxEmptyNotices; ++i) {
        EXPECT_TRUE(pieces.emptyNotice());
    }
    // Exactly MaxEmptyNotices are tolerated in a row, and the next one is refused.
    EXPECT_FALSE(pieces.emptyNotice());
}

// A property read in answers of a few units each, as XGetWindowProperty
// gives them: the data joined, where the next request starts, and the limit
// applied to what is read and to what the server says is left.
TEST(ClipboardPieces, PropertyReadJoinsAnswersWithinTheLimit)
{
    using Step = FClipboardPropertyRead::Step;
    const unsigned char bytes[] = "abcdefghij";
    {
        // The total may equal the limit: 4 bytes read and 6 left make 10.
        FClipboardPropertyRead read(10, 1);
        EXPECT_EQ(read.add(8, 4, 6, bytes), Step::More);
        // Offsets count units of four bytes, as XGetWindowProperty takes them, so 4 bytes read
        // move the next request to 1 and 8 bytes to 2.
        EXPECT_EQ(read.offset(), 1);
        EXPECT_EQ(read.add(8, 4, 2, bytes + 4), Step::More);
        EXPECT_EQ(read.offset(), 2);
        EXPECT_EQ(read.add(8, 2, 0, bytes + 8), Step::Done);
        EXPECT_EQ(read.take(), "abcdefghij");
    }
    {
        // Longs for format 32: two items of a long each, one unit each.
        const long items[] = {7, -1};
        FClipboardPropertyRead read(64, 1);
        // Xlib hands out format 32 items as longs, eight bytes each on 64-bit Linux, but the bytes
        // left are counted as four per item. The offset must therefore advance by items, not by
        // their size in memory.
        EXPECT_EQ(read.add(32, 1, 4, reinterpret_cast<const unsigned char*>(items)), Step::More);
        EXPECT_EQ(read.offset(), 1);
        EXPECT_EQ(read.add(32, 1, 0, reinterpret_cast<const unsigned char*>(items + 1)), Step::Done);
        EXPECT_EQ(clipboardTargetList(read.take()), (std::vector<unsigned long>{7, ~0ul}));
    }
    {
        // 4 + 6 = 10 is above 9, so the first answer already ends the read.
        FClipboardPropertyRead read(9);
        EXPECT_EQ(read.add(8, 4, 6, bytes), Step::OverLimit);  // what is left would pass it
    }
    {
        FClipboardPropertyRead read(3);
        EXPECT_EQ(read.add(8, 4, 0, bytes), Step::OverLimit);
    }
    {
        FClipboardPropertyRead read(3);
        EXPECT_EQ(read.add(0, 0, 0, nullptr), Step::Done);  // no such property
        EXPECT_EQ(read.take(), "");
    }
}

TEST(ClipboardPieces, WantedTargetsKeepTheOwnersOrderOnce)
{
    constexpr unsigned long Utf8 = 10, Rtf = 11, Html = 12, Other = 13;
    // Each wanted target keeps the place of its first appearance: the second Html and Utf8 are
    // dropped, as is Other, and the order of the three arguments has no influence.
    EXPECT_EQ(clipboardWantedTargets({Other, Html, Utf8, Html, Rtf, Utf8, Other}, Utf8, Rtf, Html),
              (std::vector<unsigned long>{Html, Utf8, Rtf}));
    EXPECT_TRUE(clipboardWantedTargets({Other, 0}, Utf8, Rtf, Html).empty());
}
