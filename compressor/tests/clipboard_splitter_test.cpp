/*
 * Tests cutting clipboard data into numbered parts and putting them together again. The first test
 * fixes the part lengths and header text, the second the parsing of that text, and the later ones
 * feed parts to a merger in order, out of order, twice, or with values it must refuse. Helpers
 * convert between wide and narrow text and copy the parts into plain vectors, so that a test can
 * replay them in whatever order it likes.
 */
#include "FClipboardSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FEncSettings.h"

using namespace FSpace;

namespace {

// Keeps one char per wide character, which is enough for the ASCII headers used here.
std::string narrow(const FGStr<wchar_t>& w)
{
    std::string s;
    for (const wchar_t* p = w.c_str(); *p; ++p)
        s += static_cast<char>(*p);
    return s;
}

FGStr<wchar_t> wide(const std::string& s)
{
    FGStr<wchar_t> w;
    w.appendValueOf(s.c_str());
    return w;
}

// The term i * 31 repeats every 256 bytes and i / 256 shifts each repeat by one: byte 0 is 0, byte
// 256 is 1. The pattern as a whole repeats only after 65536 bytes, so a part copied from the wrong
// offset shows up.
FRef<TFBinary<unsigned char>> block(long n)
{
    FRef<TFBinary<unsigned char>> b(new TFBinary<unsigned char>());
    b->resize(n);
    for (long i = 0; i < n; ++i)
        b->Data()[i] = static_cast<unsigned char>(i * 31 + i / 256);
    return b;
}

struct Part {
    std::string header;
    std::vector<unsigned char> bytes;
};

// Keeps the order in which the map is walked; the tests below use a position in this vector as the
// part index.
std::vector<Part> splitInto(FClipboardSplitter& s, FRef<TFBinary<unsigned char>> data)
{
    std::vector<Part> parts;
    auto map = s.split(data);
    for (const auto& pair : map)
        parts.push_back({narrow(pair.key), std::vector<unsigned char>(pair.value->Data(), pair.value->Data() + pair.value->Size())});
    return parts;
}

TFBinary<unsigned char> bytesOf(const Part& p) { return TFBinary<unsigned char>(p.bytes.data(), static_cast<long>(p.bytes.size())); }

}  // namespace

TEST(ClipboardSplitter, PartsAndHeaders)
{
    FClipboardSplitterManager manager(50000);
    FRef<FClipboardSplitter> first = manager.createClipboardSplitter(L"ENGINEDATA::CLIPBOARDBINARY");
    EXPECT_EQ(first->ID(), 0u);
    // Uses up versions 1 to 6, so that the next splitter is number 7, as the expected headers say.
    for (unsigned int v = 1; v < 7; ++v)
        EXPECT_EQ(manager.createClipboardSplitter(L"x")->ID(), v) << "versions count up";
    FRef<FClipboardSplitter> seventh = manager.createClipboardSplitter(L"ENGINEDATA::CLIPBOARDBINARY");
    ASSERT_EQ(seventh->ID(), 7u);

    // There are size / 50000 + 1 parts. An exact multiple therefore ends in an empty part: 100000
    // gives 50000, 50000 and 0, while 120000 ends with the remaining 20000. Empty data still gives
    // one empty part.
    struct Case {
        long size;
        std::vector<long> lengths;
    } cases[] = {{0, {0}}, {1, {1}}, {50000, {50000, 0}}, {100000, {50000, 50000, 0}}, {120000, {50000, 50000, 20000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        FRef<TFBinary<unsigned char>> data = block(c.size);
        const std::vector<Part> parts = splitInto(*seventh, data);
        ASSERT_EQ(parts.size(), c.lengths.size());
        long offset = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].header, "ENGINEDATA::CLIPBOARDBINARY,7," + std::to_string(c.size) + ",50000," + std::to_string(i));
            // An assertion rather than an expectation, because the loop below indexes the part by
            // this length.
            ASSERT_EQ(static_cast<long>(parts[i].bytes.size()), c.lengths[i]);
            for (long k = 0; k < c.lengths[i]; ++k)
                ASSERT_EQ(parts[i].bytes[static_cast<size_t>(k)], data->Data()[offset + k]);
            offset += c.lengths[i];
        }
    }
    // A null reference gives no parts at all, unlike an empty block, which gives one.
    EXPECT_EQ(seventh->split(FRef<TFBinary<unsigned char>>()).getCount(), 0);
    EXPECT_EQ(narrow(FClipboardSplitter::createHeaderString(L"CLIPBOARDBINARY", 3, -5, 10, 2)), "CLIPBOARDBINARY,3,-5,10,2");
    EXPECT_EQ(narrow(seventh->createHeaderString(1, 120000)), "ENGINEDATA::CLIPBOARDBINARY,7,120000,50000,1");

    // A part size whose low 32 bits are 0 gives no parts instead of a division by zero.
    FClipboardSplitterManager zero(1L << 32);
    EXPECT_EQ(zero.createClipboardSplitter(L"x")->split(block(10)).getCount(), 0);
}

TEST(ClipboardMerger, DecodeHeader)
{
    // Exactly five comma-separated fields are accepted, whatever they hold. A number is read up to
    // its first non-digit, so 12abc is 12, and a field with no leading digits, such as x or an
    // empty one, counts as 0.
    struct Case {
        const char* text;
        bool ok;
        const char* id;
        unsigned int version;
        long total, partSize, index;
    } cases[] = {
        {"ENGINEDATA::CLIPBOARDBINARY,7,120000,50000,2", true, "ENGINEDATA::CLIPBOARDBINARY", 7, 120000, 50000, 2},
        {"a,12abc,-5,x,-0", true, "a", 12, -5, 0, 0},
        {",,,,", true, "", 0, 0, 0, 0},
        {"a,1,2,3", false, "", 0, 0, 0, 0},
        {"a,1,2,3,4,5", false, "", 0, 0, 0, 0},
        {"", false, "", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The outputs start with values that no case produces, so a refused header that wrote to
        // one of them would be noticed.
        FGStr<wchar_t> id(L"untouched");
        unsigned int version = 99;
        long total = 99, partSize = 99, index = 99;
        EXPECT_EQ(FClipboardMerger::decodeHeader(wide(c.text), id, version, total, partSize, index), c.ok);
        if (!c.ok) {
            EXPECT_EQ(narrow(id), "untouched");
            EXPECT_EQ(version, 99u);
            EXPECT_EQ(index, 99);
            continue;
        }
        EXPECT_EQ(narrow(id), c.id);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(partSize, c.partSize);
        EXPECT_EQ(index, c.index);
    }
}

TEST(ClipboardMerger, ReassemblesAndCompletes)
{
    FClipboardSplitterManager manager(50000);
    FRef<FClipboardSplitter> splitter = manager.createClipboardSplitter(L"ENGINEDATA::CLIPBOARDBINARY");
    // The trailing empty part is not needed for completion: 100000 bytes are whole after two
    // parts, and the third is still accepted. With 0 bytes the single empty part is needed, so a
    // merger for nothing is not complete until it arrives.
    struct Case {
        long size;
        size_t completeAfter;  // parts added in order
    } cases[] = {{0, 1}, {120000, 3}, {100000, 2}, {49999, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        FRef<TFBinary<unsigned char>> data = block(c.size);
        const std::vector<Part> parts = splitInto(*splitter, data);
        FClipboardMerger merger(splitter->ID(), c.size, 50000);
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(merger.isComplete(), i >= c.completeAfter);
            EXPECT_TRUE(merger.addPart(wide(parts[i].header), bytesOf(parts[i])));
            EXPECT_EQ(merger.isComplete(), i + 1 >= c.completeAfter) << i;
        }
        ASSERT_EQ(merger.getBinary().Size(), c.size);
        EXPECT_EQ(merger.heldBytes(), c.size);
        EXPECT_EQ(std::vector<unsigned char>(merger.getBinary().Data(), merger.getBinary().Data() + c.size),
                  std::vector<unsigned char>(data->Data(), data->Data() + c.size));
    }
    {
        // Out of order, and a part taken twice does not count twice.
        const std::vector<Part> parts = splitInto(*splitter, block(120000));
        // Three additions succeed before part 1 arrives, as many as the transfer has parts, so a
        // merger that merely counted calls would report completion too early.
        FClipboardMerger merger(splitter->ID(), 120000, 50000);
        EXPECT_TRUE(merger.addPart(wide(parts[2].header), bytesOf(parts[2])));
        EXPECT_TRUE(merger.addPart(wide(parts[2].header), bytesOf(parts[2])));
        EXPECT_TRUE(merger.addPart(wide(parts[0].header), bytesOf(parts[0])));
        EXPECT_FALSE(merger.isComplete()) << "a duplicate does not complete a transfer with a hole";
        EXPECT_TRUE(merger.addPart(wide(parts[1].header), bytesOf(parts[1])));
        EXPECT_TRUE(merger.isComplete());
        EXPECT_EQ(merger.ID(), splitter->ID());
    }
}

TEST(ClipboardMerger, RefusedParts)
{
    const std::vector<unsigned char> small(10, 1), full(50000, 2), over(50001, 3);
    // Ten bytes at index 0 would fit the transfer, so the cases with another version, part size or
    // total are refused for that header field alone. The full part at index 2 would end at 2 ×
    // 50000 + 50000 = 150000, past 120000.
    struct Case {
        const char* header;
        const std::vector<unsigned char>* bytes;
    } cases[] = {
        {"X,7,120000,50000", &small},                   // four fields
        {"X,8,120000,50000,0", &small},                 // other version
        {"X,7,120000,50000,-1", &small},                // negative index
        {"X,7,120000,40000,0", &small},                 // other part size
        {"X,7,120001,50000,0", &small},                 // other total
        {"X,7,120000,50000,0", &over},                  // longer than the part size
        {"X,7,120000,50000,2", &full},                  // ends beyond the total
        {"X,7,120000,50000,3", &small},                 // starts beyond the total
        {"X,7,120000,50000,9223372036854775807", &small},  // index × part size would overflow
    };
    // One merger takes every case, so that a refused part leaving a trace would affect the checks
    // after the loop.
    FClipboardMerger merger(7, 120000, 50000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_FALSE(merger.addPart(wide(c.header), TFBinary<unsigned char>(c.bytes->data(), static_cast<long>(c.bytes->size()))));
    }
    // Part 2 has room for 20000 bytes, yet ten are accepted: a part may be shorter than its place,
    // but the transfer then stays incomplete.
    EXPECT_TRUE(merger.addPart(wide("X,7,120000,50000,2"), TFBinary<unsigned char>(small.data(), 10)));
    EXPECT_FALSE(merger.isComplete()) << "refused parts were not counted";
}

TEST(ClipboardMerger, HeadersThatWouldAllocateTooMuchAreRefused)
{
    const unsigned char byte = 1;
    // Each pair lies outside a limit: a total below 0 or above 64 MiB, or a part size below 1 or
    // above 1 MiB.
    struct Case {
        long total, partSize;
    } cases[] = {{-5, 50000}, {64L * 1024 * 1024 + 1, 50000}, {1000, 0}, {1000, -1}, {1000, (1L << 20) + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.partSize));
        FClipboardMerger merger(1, c.total, c.partSize);
        EXPECT_EQ(merger.getBinary().Size(), 0);
        // The header repeats the merger's own version, total and part size, so the refusal comes
        // from the limits and not from a mismatch.
        const std::string header = "X,1," + std::to_string(c.total) + "," + std::to_string(c.partSize) + ",0";
        EXPECT_FALSE(merger.addPart(wide(header), TFBinary<unsigned char>(&byte, 1)));
        EXPECT_FALSE(merger.isComplete());
    }
    // The largest total allowed: held as its parts arrive, whole at the end.
    FClipboardMerger largest(1, 64L * 1024 * 1024, 1L << 20);
    EXPECT_EQ(largest.heldBytes(), 0);
    // Index 63 is the last full part, starting at 63 × 1048576 = 66060288. One byte there raises
    // the held count to 1, not to the offset it belongs at, and the joined data stays empty while
    // parts are lacking.
    EXPECT_TRUE(largest.addPart(wide("X,1,67108864,1048576,63"), TFBinary<unsigned char>(&byte, 1)));
    EXPECT_EQ(largest.heldBytes(), 1);
    EXPECT_EQ(largest.getBinary().Size(), 0);
    FEncSettings::set(FEncSettings::ClipboardMaxLength, "100");
    FClipboardMerger bounded(1, 101, 10);
    EXPECT_EQ(bounded.getBinary().Size(), 0);
    // The setting is changed through a static call, so a limit of 100 left in place would reach
    // tests run later in the same process.
    FEncSettings::set(FEncSettings::ClipboardMaxLength, nullptr);
}
