/*
 * Pins down a byte buffer and a FIFO queue over raw blocks: which bytes a value becomes, who frees
 * a block, and when a block is adopted, copied, compacted or grown. Small helpers turn buffers and
 * pointers into byte vectors, so expectations compare whole contents; tables of rows go through
 * one test body, and single tests cover sequences of calls. Ownership is the common thread: a
 * block given with the owns flag or by the address of its pointer belongs to the receiver, and one
 * that comes out of takeData, read or takeAll is freed here with delete[]. Leaks and double frees
 * show only under AddressSanitizer.
 */
#include "FTypeBinary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FTypeGuid.h"
#include "FTypeString.h"
#include "FTypeThread.h"

using namespace FSpace;

namespace {

using Bytes = std::vector<unsigned char>;
using Binary = TFBinary<unsigned char>;
using LockedFifo = FFIFOBuffer<unsigned char, 2048, FThreadLock_T<pthread_mutex_t>>;
using CopyFifo = FFIFOBuffer<unsigned char, 1024, FThreadPseudoLock_T<pthread_mutex_t>>;

// An empty buffer gives an empty vector without touching Data(), which is null then.
Bytes bytesOf(const Binary& b)
{
    return b.Size() > 0 ? Bytes(b.Data(), b.Data() + b.Size()) : Bytes();
}

// A count of zero or less gives an empty vector, so p may be null in that case. The bytes are
// copied and p still has to be freed by whoever owns it.
Bytes bytesOf(const unsigned char* p, long n)
{
    return n > 0 ? Bytes(p, p + n) : Bytes();
}

// The constructor from pointer and length copies, so the result owns a block of its own and bytes
// may be a temporary.
Binary owning(const Bytes& bytes)
{
    return Binary(bytes.data(), static_cast<long>(bytes.size()));
}

// Values count up from first and wrap at 256 through the cast. The rule is the same as in
// newBlock, so equal arguments give equal bytes.
Bytes sequence(long n, unsigned char first)
{
    Bytes b(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b;
}

// Allocated with new[] to match the delete[] used on blocks that come back. The caller owns the
// result until a buffer or queue takes it over.
unsigned char* newBlock(long n, unsigned char first)
{
    auto* block = new unsigned char[static_cast<size_t>(n)];
    for (long i = 0; i < n; ++i)
        block[i] = static_cast<unsigned char>(first + i);
    return block;
}

// ---------------------------------------------------------------------------
// Byte forms of the serializers, through TFBinary::append.

struct ByteForm {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    // Holds the whole call and not just a value, since the rows append different types and the
    // chosen template argument is part of what is tested.
    std::function<bool(Binary&)> append;
    Bytes expected;
};

// Cases print as their names in test output.
std::ostream& operator<<(std::ostream& out, const ByteForm& c)
{
    return out << c.name;
}

class SerializerForms : public testing::TestWithParam<ByteForm> {};

// Each row runs twice, on an empty buffer and behind two bytes, because the first case has to
// allocate and the second has to keep what is there.
TEST_P(SerializerForms, AppendWritesTheByteForm)
{
    const ByteForm& form = GetParam();
    // An empty buffer does not own anything, so OwnsData() turning true shows that append made a
    // block.
    Binary empty;
    ASSERT_TRUE(form.append(empty));
    EXPECT_EQ(bytesOf(empty), form.expected);
    EXPECT_TRUE(empty.OwnsData());

    // Behind bytes already held, the form is added after them.
    Binary filled = owning({0xEE, 0xFF});
    ASSERT_TRUE(form.append(filled));
    Bytes expected{0xEE, 0xFF};
    // The form may not depend on its position: the int 1 behind EE FF gives EE FF 01 00 00 00,
    // with no padding to align it.
    expected.insert(expected.end(), form.expected.begin(), form.expected.end());
    EXPECT_EQ(bytesOf(filled), expected);
}

// A typed null, since a bare nullptr has a type of its own and does not say that wide text is
// meant.
const wchar_t* const kNullText = nullptr;

// Numbers go out low byte first at their own width: 0x0102 as unsigned short gives 02 01, and -2
// as int gives FE FF FF FF. Wide text goes out as the low byte of each unit and one closing 0, so
// 0x263A leaves just 3A and cannot be read back as it was. Null text and empty text give the same
// single 0.
INSTANTIATE_TEST_SUITE_P(
    Binary, SerializerForms,
    testing::Values(
        ByteForm{"int", [](Binary& b) { return b.append(1); }, {0x01, 0x00, 0x00, 0x00}},
        ByteForm{"negativeInt", [](Binary& b) { return b.append(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        ByteForm{"short", [](Binary& b) { return b.append<short>(-3); }, {0xFD, 0xFF}},
        ByteForm{"unsignedShort", [](Binary& b) { return b.append<unsigned short>(0x0102); }, {0x02, 0x01}},
        ByteForm{"unsignedChar", [](Binary& b) { return b.append<unsigned char>(0xAB); }, {0xAB}},
        ByteForm{"guid",
                 [](Binary& b) {
                     // The fields are chosen so that the bytes count from 01 to 10 hex: 0x04030201
                     // gives 01 02 03 04 and 0x0605 gives 05 06. A swapped field or byte order
                     // breaks the run visibly.
                     return b.append(FGUID(0x04030201u, 0x0605, 0x0807, 0x0a09, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10));
                 },
                 {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}},
        ByteForm{"wideText", [](Binary& b) { return b.append(L"abc"); }, {0x61, 0x62, 0x63, 0x00}},
        ByteForm{"wideTextExplicit", [](Binary& b) { return b.append<const wchar_t*>(L"ab"); }, {0x61, 0x62, 0x00}},
        ByteForm{"emptyWideText", [](Binary& b) { return b.append(L""); }, {0x00}},
        ByteForm{"nullWideText", [](Binary& b) { return b.append(kNullText); }, {0x00}},
        ByteForm{"wideUnitAbove255", [](Binary& b) { return b.append(L"\x263A"); }, {0x3A, 0x00}},
        // A unit whose low byte is 0 ends the text.
        ByteForm{"wideUnitWithZeroLowByte", [](Binary& b) { return b.append(L"a\x0100z"); }, {0x61, 0x00}},
        ByteForm{"wideString", [](Binary& b) { return b.append(FGStr<wchar_t>(L"xy\x263A")); }, {0x78, 0x79, 0x3A, 0x00}},
        ByteForm{"emptyWideString", [](Binary& b) { return b.append(FGStr<wchar_t>()); }, {0x00}},
        ByteForm{"narrowString", [](Binary& b) { return b.append(FGStr<char>("x\xC3\xA9")); }, {0x78, 0xC3, 0xA9, 0x00}},
        ByteForm{"emptyNarrowString", [](Binary& b) { return b.append(FGStr<char>()); }, {0x00}}),
    [](const testing::TestParamInfo<ByteForm>& info) { return std::string(info.param.name); });

// No length, type tag or padding stands between two values, so a reader must know the order and
// the types that were written: here four bytes, two bytes, then text with its 0.
TEST(Binary, SuccessiveAppendsConcatenate)
{
    Binary b;
    ASSERT_TRUE(b.append(1));
    ASSERT_TRUE(b.append<unsigned short>(0x0102));
    ASSERT_TRUE(b.append(L"a"));
    EXPECT_EQ(bytesOf(b), (Bytes{0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x61, 0x00}));
}

// Room too small: encode refuses and writes nothing.
TEST(Binary, EncodeRefusesTooLittleRoom)
{
    // None of the values encoded below contains the byte 0x5A, so a single stray write shows in
    // the comparison with untouched.
    unsigned char out[8];
    std::memset(out, 0x5A, sizeof out);
    const Bytes untouched(out, out + sizeof out);

    // encode takes room by reference and may change it, so it is set again before each call. Each
    // refused value is one byte too long: the int needs 4 of 3, "abc" with its 0 needs 4 of 3, and
    // "ab" needs 3 of 2.
    long room = 3;
    EXPECT_FALSE((FSerializer<int, unsigned char>::encode(7, out, room)));
    const wchar_t* text = L"abc";
    room = 3;
    EXPECT_FALSE((FSerializer<const wchar_t*, unsigned char>::encode(text, out, room)));
    room = 3;
    EXPECT_FALSE((FSerializer<FGStr<wchar_t>, unsigned char>::encode(FGStr<wchar_t>(L"abc"), out, room)));
    room = 2;
    EXPECT_FALSE((FSerializer<FGStr<char>, unsigned char>::encode(FGStr<char>("ab"), out, room)));
    // The refused calls share one buffer, so a single comparison covers them all.
    EXPECT_EQ(Bytes(out, out + sizeof out), untouched);

    room = 8;
    EXPECT_TRUE((FSerializer<const wchar_t*, unsigned char>::encode(text, out, room)));
    EXPECT_EQ(room, 4);
    EXPECT_EQ(bytesOf(out, 4), (Bytes{0x61, 0x62, 0x63, 0x00}));
}

// Sizes include the closing 0, so "hello" is 6. They also follow the cut at a zero low byte: a,
// 0x0100, z has three units but gives 61 00, hence 2. A size that ignored the cut would disagree
// with what encode writes.
TEST(Binary, CalcSizeMatchesEncode)
{
    const wchar_t* text = L"hello";
    EXPECT_EQ((FSerializer<const wchar_t*, unsigned char>::calcSize(text)), 6);
    EXPECT_EQ((FSerializer<FGStr<wchar_t>, unsigned char>::calcSize(FGStr<wchar_t>(L"a\x0100z"))), 2);
    EXPECT_EQ((FSerializer<FGStr<char>, unsigned char>::calcSize(FGStr<char>("abc"))), 4);
    EXPECT_EQ((FSerializer<FGUID, unsigned char>::calcSize(FGUID())), 16);
    EXPECT_EQ((FSerializer<short, unsigned char>::calcSize(short(1))), 2);
}

// ---------------------------------------------------------------------------
// Reading wide text back.

struct DecodeCase {
    const char* name;
    Bytes input;
    // Passed as the length and may be smaller than input, so that a 0 just behind it can be shown
    // to go unseen.
    long available;
    bool ok;
    std::wstring text;  // expected text after the call
    // What the length holds after the call: the bytes used, closing 0 included, or 0 when the text
    // is refused.
    long consumed;
};

// Cases print as their names in test output.
std::ostream& operator<<(std::ostream& out, const DecodeCase& c)
{
    return out << c.name;
}

class WideDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(WideDecode, ReadsUpToTheFirstZeroWithinTheBytesGiven)
{
    const DecodeCase& c = GetParam();
    // Starts with text so that a refusal that cleared or half filled the string would show. On
    // success the old text is replaced, not added to.
    FGStr<wchar_t> value(L"old");
    // Goes in as the bytes available and comes back as the bytes consumed, by which a caller moves
    // on to the next value.
    long length = c.available;
    EXPECT_EQ((FSerializer<FGStr<wchar_t>, unsigned char>::decode(value, c.input.data(), length)), c.ok);
    EXPECT_EQ(length, c.consumed);
    EXPECT_EQ(std::wstring(value.c_str()), c.text);
}

// In textThenMore the 0 at index 2 ends the text, so 3 of 4 bytes are consumed and 0x65 is left
// for the next reader. C3 A9 becomes two units, not one character, because nothing is decoded. A
// negative length is treated as no bytes at all.
INSTANTIATE_TEST_SUITE_P(
    Binary, WideDecode,
    testing::Values(DecodeCase{"textThenMore", {0x61, 0x62, 0x00, 0x65}, 4, true, L"ab", 3},
                    DecodeCase{"emptyText", {0x00, 0x61}, 2, true, L"", 1},
                    DecodeCase{"bytesWidenByZeroExtension", {0xC3, 0xA9, 0xFF, 0x00}, 4, true, L"\xC3\xA9\xFF", 4},
                    // The 0 lies beyond the bytes the caller has: refused, string kept.
                    DecodeCase{"zeroOutsideTheBytesGiven", {0x61, 0x62, 0x00}, 2, false, L"old", 0},
                    DecodeCase{"noZeroAtAll", {0x61, 0x62, 0x63}, 3, false, L"old", 0},
                    DecodeCase{"nothingAvailable", {0x00}, 0, false, L"old", 0},
                    DecodeCase{"negativeLength", {0x00}, -1, false, L"old", 0}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Binary, WideTextRoundTrip)
{
    Binary b;
    ASSERT_TRUE(b.append(FGStr<wchar_t>(L"one")));
    ASSERT_TRUE(b.append(L"two"));
    FGStr<wchar_t> first;
    FGStr<wchar_t> second;
    // The buffer holds 8 bytes. The first decode lowers length from 8 to 4, for "one" and its 0,
    // and the second starts there with the other 4.
    long length = b.Size();
    ASSERT_TRUE((FSerializer<FGStr<wchar_t>, unsigned char>::decode(first, b.Data(), length)));
    long rest = b.Size() - length;
    ASSERT_TRUE((FSerializer<FGStr<wchar_t>, unsigned char>::decode(second, b.Data() + length, rest)));
    EXPECT_EQ(first, L"one");
    EXPECT_EQ(second, L"two");
    EXPECT_EQ(rest, 4);
}

TEST(Binary, FixedLayoutDecode)
{
    const Bytes in{0x78, 0x56, 0x34, 0x12, 0x99};
    int value = 0;
    // Five bytes are offered and an int takes four, so length falls from 5 to 4 and 0x99 stays
    // unread. 78 56 34 12 gives 0x12345678, low byte first.
    long length = static_cast<long>(in.size());
    ASSERT_TRUE((FSerializer<int, unsigned char>::decode(value, in.data(), length)));
    EXPECT_EQ(value, 0x12345678);
    EXPECT_EQ(length, 4);
    // The vector still holds enough bytes; it is the length given that decides.
    length = 3;
    EXPECT_FALSE((FSerializer<int, unsigned char>::decode(value, in.data(), length)));
}

// ---------------------------------------------------------------------------
// Copying, extracting and the owns flag.

TEST(Binary, EmptyBufferIsNullZeroNotOwning)
{
    // Null, zero and not owning go together, and copying an empty buffer has to keep all of that
    // instead of allocating a block of no bytes.
    Binary b;
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0);
    EXPECT_FALSE(b.OwnsData());
    Binary copy(b);
    EXPECT_EQ(copy.Data(), nullptr);
    EXPECT_FALSE(copy.OwnsData());
}

TEST(Binary, CopyOfOwningBufferOwnsItsOwnBlock)
{
    // Each owner frees what it holds, so a copy that shared the block would free it a second time.
    // The write through copy shows that the source does not change along with it.
    Binary source = owning({1, 2, 3});
    Binary copy(source);
    EXPECT_TRUE(copy.OwnsData());
    EXPECT_NE(copy.Data(), source.Data());
    EXPECT_EQ(bytesOf(copy), bytesOf(source));
    copy.Data()[0] = 9;
    EXPECT_EQ(source.Data()[0], 1);

    // Assignment is checked apart from copy construction, because it is a separate operation that
    // must reach the same result.
    Binary assigned;
    assigned = source;
    EXPECT_TRUE(assigned.OwnsData());
    EXPECT_NE(assigned.Data(), source.Data());
    EXPECT_EQ(bytesOf(assigned), (Bytes{1, 2, 3}));
}

// Views never free: ASan reports a free of the stack array otherwise.
TEST(Binary, CopyOfViewIsAnotherView)
{
    unsigned char stack[4] = {1, 2, 3, 4};
    {
        // The inner scope ends these buffers before the array is read again, so their destructors
        // have run by the last check.
        Binary view;
        view.setData(stack, 4, false);
        Binary copy(view);
        EXPECT_EQ(copy.Data(), stack);
        EXPECT_EQ(copy.Size(), 4);
        EXPECT_FALSE(copy.OwnsData());
        // This buffer owns a block before the assignment. That block has to be freed, and the
        // pointer, the size and the missing ownership of the view take its place.
        Binary assigned = owning({7});
        assigned = view;
        EXPECT_EQ(assigned.Data(), stack);
        EXPECT_FALSE(assigned.OwnsData());
    }
    EXPECT_EQ(stack[3], 4);
}

// One extraction: both buffers before it, the count asked for, and both buffers after it. A
// refused or non-positive count leaves both as they were.
struct ExtractCase {
    const char* name;
    bool sourceOwns;
    Bytes source;
    Bytes target;
    long count;
    // True for zero and negative counts too; only asking for more than is held fails.
    bool ok;
    Bytes sourceAfter;
    Bytes targetAfter;
};

// Cases print as their names in test output.
std::ostream& operator<<(std::ostream& out, const ExtractCase& c)
{
    return out << c.name;
}

class Extract : public testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, MovesTheFrontToTheTarget)
{
    const ExtractCase& c = GetParam();
    // A view needs bytes that outlive it, so this is declared before source. It is a copy of the
    // row, which lets the last check show that extracting did not write to viewed bytes.
    Bytes backing = c.source;
    Binary source;
    if (c.sourceOwns)
        source = owning(backing);
    else
        source.setData(backing.data(), static_cast<long>(backing.size()), false);
    Binary target = owning(c.target);
    // Taken before the call, since extracting from a view moves its pointer.
    const unsigned char* before = source.Data();

    EXPECT_EQ(source.extractTo(target, c.count), c.ok);
    EXPECT_EQ(bytesOf(source), c.sourceAfter);
    EXPECT_EQ(bytesOf(target), c.targetAfter);
    // Ownership does not depend on bytes being left: in the row that takes everything, the source
    // is empty but still owns its block.
    EXPECT_EQ(source.OwnsData(), c.sourceOwns);
    if (c.ok && c.count > 0) {
        // An owned block keeps its place; a view just advances.
        EXPECT_EQ(source.Data(), c.sourceOwns ? before : before + c.count);
        EXPECT_TRUE(target.OwnsData());
    }
    EXPECT_EQ(backing, c.source) << "a view's bytes belong to someone else";
}

// In threeOfFive, 1 2 3 go to the target and 4 5 move to the front of the source block. Asking for
// 6 of 5 moves nothing at all, not even the five that are there.
INSTANTIATE_TEST_SUITE_P(
    Binary, Extract,
    testing::Values(ExtractCase{"threeOfFive", true, {1, 2, 3, 4, 5}, {}, 3, true, {4, 5}, {1, 2, 3}},
                    ExtractCase{"appendsBehindTarget", true, {1, 2, 3}, {9}, 2, true, {3}, {9, 1, 2}},
                    ExtractCase{"everything", true, {1, 2}, {}, 2, true, {}, {1, 2}},
                    ExtractCase{"moreThanHeld", true, {1, 2, 3, 4, 5}, {9}, 6, false, {1, 2, 3, 4, 5}, {9}},
                    ExtractCase{"zero", true, {1, 2}, {9}, 0, true, {1, 2}, {9}},
                    ExtractCase{"negative", true, {1, 2}, {9}, -1, true, {1, 2}, {9}},
                    ExtractCase{"fromView", false, {1, 2, 3, 4, 5}, {}, 3, true, {4, 5}, {1, 2, 3}}),
    [](const testing::TestParamInfo<ExtractCase>& info) { return std::string(info.param.name); });

TEST(Binary, ExtractInSmallStepsDrainsTheBuffer)
{
    Binary source;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(source.append<unsigned char>(static_cast<unsigned char>(i)));
    Binary target;
    // 100 bytes give six rounds of 16 and leave 4, which the call after the loop takes with a
    // count equal to Size().
    while (source.Size() >= 16)
        ASSERT_TRUE(source.extractTo(target, 16));
    ASSERT_TRUE(source.extractTo(target, source.Size()));
    EXPECT_EQ(source.Size(), 0);
    ASSERT_EQ(target.Size(), 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(target.Data()[i], i);
    // A drained owning buffer takes the next append as its whole content.
    ASSERT_TRUE(source.append(5));
    EXPECT_EQ(bytesOf(source), (Bytes{5, 0, 0, 0}));
}

// Source and target are one object, so the front byte must be added at the end and the rest moved
// forward without either step spoiling the other. Taking 1 from 1 2 3 4 gives 2 3 4 1.
TEST(Binary, ExtractIntoItselfRotates)
{
    Binary b = owning({1, 2, 3, 4});
    ASSERT_TRUE(b.extractTo(b, 1));
    EXPECT_EQ(bytesOf(b), (Bytes{2, 3, 4, 1}));
}

TEST(Binary, AppendToViewMakesAnOwnedCopy)
{
    unsigned char stack[2] = {1, 2};
    Binary view;
    view.setData(stack, 2, false);
    // A view may not write behind the bytes it shows, so append first copies them into a block of
    // its own and adds the new byte there.
    ASSERT_TRUE(view.append<unsigned char>(3));
    EXPECT_TRUE(view.OwnsData());
    EXPECT_NE(view.Data(), stack);
    EXPECT_EQ(bytesOf(view), (Bytes{1, 2, 3}));
}

TEST(Binary, BlockHandOver)
{
    Binary b;
    // The last argument hands the block over, so the test must not free it while b holds it.
    b.setData(newBlock(3, 10), 3, true);
    EXPECT_TRUE(b.OwnsData());
    EXPECT_EQ(bytesOf(b), (Bytes{10, 11, 12}));

    // The block and the duty to free it pass to the caller. The buffer is left empty, so its
    // destructor has nothing to free a second time.
    unsigned char* taken = b.takeData();
    EXPECT_EQ(b.Size(), 0);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(bytesOf(taken, 3), (Bytes{10, 11, 12}));
    delete[] taken;

    // A view hands out a copy; the viewed bytes stay where they are.
    unsigned char stack[2] = {7, 8};
    b.setData(stack, 2, false);
    taken = b.takeData();
    EXPECT_NE(taken, stack);
    EXPECT_EQ(bytesOf(taken, 2), (Bytes{7, 8}));
    delete[] taken;
    // Taking from the view emptied the buffer as well, so a further call gives null and not a
    // block of no bytes.
    EXPECT_EQ(b.takeData(), nullptr);
}

TEST(Binary, ResizeKeepsTheFrontAndZeroesTheRest)
{
    unsigned char stack[3] = {1, 2, 3};
    Binary b;
    b.setData(stack, 3, false);
    // The array has room for three bytes, so growing to five needs an owned block: 1 2 3 are
    // copied and two zeros follow.
    b.resize(5);
    EXPECT_TRUE(b.OwnsData());
    EXPECT_EQ(bytesOf(b), (Bytes{1, 2, 3, 0, 0}));
    b.resize(2);
    EXPECT_EQ(bytesOf(b), (Bytes{1, 2}));
    // Size zero gives the block up and returns to the state of a new buffer, unlike draining by
    // extractTo, which keeps the block.
    b.resize(0);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_FALSE(b.OwnsData());
}

TEST(Binary, MoveLeavesTheSourceEmpty)
{
    Binary source = owning({1, 2});
    const unsigned char* block = source.Data();
    Binary moved(std::move(source));
    // The same address shows that the block changed hands without a copy. The source has to lose
    // its ownership too, or both would free it.
    EXPECT_EQ(moved.Data(), block);
    EXPECT_EQ(source.Size(), 0);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(source.OwnsData());
}

// ---------------------------------------------------------------------------
// FIFO queues.

TEST(Fifo, LockedWriteIntoEmptyQueueAdoptsTheBlock)
{
    LockedFifo q;
    unsigned char* block = newBlock(100, 0);
    unsigned char* given = block;
    // Passing the address of the pointer hands the block over. An empty queue takes it as its
    // storage, so Allocated() is 100 and not a multiple of 2048, and the caller's pointer is set
    // to null.
    q.write(&block, 100);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(q.Allocated(), 100);
    EXPECT_EQ(q.End(), 100);
    EXPECT_EQ(q.UnreadData(), given);

    // The first block has no room left and 2100 bytes are needed. Doubling 100 gives too little,
    // so the size is rounded up to the next multiple of 2048, which is 4096. The second block is
    // not kept as storage, yet it still passes to the queue. Its values go on from 100, so one
    // loop checks both.
    unsigned char* more = newBlock(2000, 100);
    q.write(&more, 2000);
    EXPECT_EQ(more, nullptr);
    EXPECT_EQ(q.Allocated(), 4096);
    EXPECT_EQ(q.End(), 2100);
    EXPECT_EQ(q.ReadPosition(), 0);
    const unsigned char* data = q.UnreadData();
    for (int i = 0; i < 2100; ++i)
        ASSERT_EQ(data[i], static_cast<unsigned char>(i)) << i;
}

TEST(Fifo, ReadHandsOutCopiesThenResets)
{
    LockedFifo q;
    unsigned char* block = newBlock(100, 0);
    q.write(&block, 100);

    unsigned char* out = nullptr;
    long got = -1;
    // 60 bytes remain queued, so the block itself cannot be given away. The caller gets a copy to
    // free, and only the read position moves.
    q.read(&out, 40, got);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(got, 40);
    EXPECT_EQ(q.ReadPosition(), 40);
    EXPECT_EQ(bytesOf(out, got), sequence(40, 0));
    delete[] out;

    out = nullptr;
    // Asks for 100 when 60 are left, and got tells the real number. The unread bytes start inside
    // the block, where delete[] would not work, so this is a copy too. Both positions then go back
    // to 0.
    q.read(&out, 100, got);
    EXPECT_EQ(got, 60);
    EXPECT_EQ(out[0], 40);
    EXPECT_EQ(out[59], 99);
    delete[] out;
    EXPECT_EQ(q.ReadPosition(), 0);
    EXPECT_EQ(q.End(), 0);
    EXPECT_EQ(q.Allocated(), 100) << "a drained block stays for reuse";
}

TEST(Fifo, ReadOfEverythingUnreadHandsOverTheBlock)
{
    LockedFifo q;
    unsigned char* block = newBlock(50, 0);
    unsigned char* given = block;
    q.write(&block, 50);
    unsigned char* out = nullptr;
    long got = 0;
    // Nothing has been read before and the call takes all of it, so the block itself goes out
    // uncopied. The queue then has no block, whereas draining it by a later partial read leaves
    // one for reuse.
    q.read(&out, 50, got);
    EXPECT_EQ(out, given);
    EXPECT_EQ(got, 50);
    EXPECT_EQ(q.Allocated(), 0);
    EXPECT_EQ(q.End(), 0);
    EXPECT_EQ(q.UnreadData(), nullptr);
    delete[] out;
}

TEST(Fifo, ReadWithNoRoomTouchesNothing)
{
    CopyFifo q;
    const unsigned char bytes[3] = {1, 2, 3};
    q.write(bytes, 3);
    // The odd starting values show that neither output is written. After such a call a caller
    // cannot count on got being 0.
    unsigned char sentinel = 0;
    unsigned char* out = &sentinel;
    long got = 77;
    q.read(&out, 0, got);
    q.read(&out, -5, got);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(got, 77);
    EXPECT_EQ(q.UnreadSize(), 3);
}

TEST(Fifo, ReadFromEmptyQueueGivesNothing)
{
    CopyFifo q;
    unsigned char* out = nullptr;
    long got = 9;
    // Here got is written, unlike in a read with no room. The delete[] works whether out is null
    // or a block.
    q.read(&out, 10, got);
    EXPECT_EQ(got, 0);
    delete[] out;
}

TEST(Fifo, CopyingWriteKeepsTheCallersBytes)
{
    CopyFifo q;
    Bytes bytes(100);
    for (int i = 0; i < 100; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    // The form with a plain pointer copies, so the queue allocates one unit of 1024 and the caller
    // keeps the bytes.
    q.write(bytes.data(), 100);
    EXPECT_EQ(q.Allocated(), 1024);
    EXPECT_EQ(q.End(), 100);
    EXPECT_NE(q.UnreadData(), bytes.data());
    // Counts of zero or less are ignored. The last call has a good count, so it shows that a null
    // pointer alone is enough to be ignored.
    q.write(bytes.data(), 0);
    q.write(bytes.data(), -1);
    q.write(static_cast<const unsigned char*>(nullptr), 10);
    EXPECT_EQ(q.End(), 100);
    EXPECT_EQ(bytesOf(q.UnreadData(), q.UnreadSize()), bytes);
}

struct GrowthCase {
    const char* name;
    long first;       // bytes written first
    long consumed;    // then read and dropped
    long second;      // then written
    long allocated;   // block size afterwards
    long end;         // write position afterwards
};

// Cases print as their names in test output.
std::ostream& operator<<(std::ostream& out, const GrowthCase& c)
{
    return out << c.name;
}

class FifoGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(FifoGrowth, SizesTheBlockFromTheUnreadBytes)
{
    const GrowthCase& c = GetParam();
    CopyFifo q;
    Bytes stream(static_cast<size_t>(c.first + c.second));
    // Steps of 7 repeat only after 256 bytes, so a shift by any other distance would change the
    // values.
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<unsigned char>(i * 7);
    // Both writes take neighbouring parts of one stream, so the expected unread bytes are that
    // stream without its consumed front.
    q.write(stream.data(), c.first);
    EXPECT_EQ(q.consume(c.consumed), c.consumed);
    q.write(stream.data() + c.first, c.second);
    EXPECT_EQ(q.Allocated(), c.allocated);
    EXPECT_EQ(q.End(), c.end);
    EXPECT_EQ(bytesOf(q.UnreadData(), q.UnreadSize()), Bytes(stream.begin() + c.consumed, stream.end()));
}

// In compactsInPlace, 500 bytes do not fit behind position 1000, but 100 unread + 500 = 600 fit in
// 1024 after moving. In atLeastDoubles, 1000 + 100 = 1100 needs a block, and twice 1024 is 2048.
// In the last row 100 + 5000 = 5100 exceeds the doubled size and rounds up to 5 * 1024 = 5120.
INSTANTIATE_TEST_SUITE_P(
    Fifo, FifoGrowth,
    testing::Values(
        // Fits behind the unread bytes: appended in place.
        GrowthCase{"fitsBehind", 300, 100, 500, 1024, 800},
        // Fits only once the unread bytes move to the front: same block.
        GrowthCase{"compactsInPlace", 1000, 900, 500, 1024, 600},
        // Does not fit: a new block of at least double the size.
        GrowthCase{"atLeastDoubles", 1000, 0, 100, 2048, 1100},
        // Many granules at once: rounded up from unread + new.
        GrowthCase{"roundsUpFromUnreadPlusNew", 1000, 900, 5000, 5120, 5100}),
    [](const testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.name); });

TEST(Fifo, TakeAllHandsOverOrCopies)
{
    LockedFifo q;
    unsigned char* block = newBlock(10, 0);
    unsigned char* given = block;
    q.write(&block, 10);
    long count = 0;
    // The unread bytes start at the front of the block, so it can be given away as it is.
    unsigned char* all = q.takeAll(count);
    EXPECT_EQ(all, given);
    EXPECT_EQ(count, 10);
    delete[] all;

    CopyFifo c;
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    c.write(bytes, 5);
    // With two bytes consumed the rest starts inside the block, and such a pointer could not go to
    // delete[]. takeAll therefore returns a copy and the queue drops its block.
    EXPECT_EQ(c.consume(2), 2);
    all = c.takeAll(count);
    EXPECT_EQ(bytesOf(all, count), (Bytes{3, 4, 5}));
    delete[] all;
    EXPECT_EQ(c.Allocated(), 0);
    EXPECT_EQ(c.UnreadSize(), 0);
    // An empty queue gives null and also sets count, which would otherwise keep the 3 from the
    // call before.
    EXPECT_EQ(c.takeAll(count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(Fifo, PeekLeavesTheBytesQueued)
{
    CopyFifo q;
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    q.write(bytes, 5);
    unsigned char out[8] = {};
    // The third argument skips bytes from the read position: 1 is passed over and 2 3 4 are
    // copied.
    EXPECT_EQ(q.peek(out, 3, 1), 3);
    EXPECT_EQ(bytesOf(out, 3), (Bytes{2, 3, 4}));
    // The count is cut to the 5 unread bytes. Offset 5 lies just behind the last of them and gives
    // 0, as does a negative offset.
    EXPECT_EQ(q.peek(out, 8), 5);
    EXPECT_EQ(q.peek(out, 1, 5), 0);
    EXPECT_EQ(q.peek(out, 1, -1), 0);
    EXPECT_EQ(q.UnreadSize(), 5);
    // consume is limited in the same way and returns what it really dropped. A drained queue
    // starts again at position 0.
    EXPECT_EQ(q.consume(9), 5);
    EXPECT_EQ(q.End(), 0);
}

// A reader that always leaves a partial record behind (as every record
// reader does): the block must follow the unread bytes, not every byte ever
// written, and the bytes must come out in order.
template <class Fifo, bool Adopt>
void streamThroughPartialRecordReader()
{
    constexpr long kTotal = 100L * 1024 * 1024;
    constexpr long kPiece = 50L * 1024;
    // A piece of 51200 bytes holds seven records, 49007 bytes, so 2193 are left over when the
    // second piece arrives.
    constexpr long kRecord = 7001;  // never divides a piece
    Fifo q;
    long written = 0;
    long readTotal = 0;
    long maxUnread = 0;
    long maxAllocated = 0;
    // A counter in place of an assertion for each of about 105 million bytes, which would slow the
    // loop.
    uint32_t mismatches = 0;
    std::vector<unsigned char> record(kRecord);
    while (written < kTotal) {
        const long n = std::min(kPiece, kTotal - written);
        // Adopt picks the form of write: a block handed over for good, or bytes copied from a
        // vector that ends with its branch.
        if constexpr (Adopt) {
            unsigned char* block = new unsigned char[static_cast<size_t>(n)];
            // Values follow the position in the whole stream. 251 does not divide a power of two,
            // so bytes misplaced by a block size show up.
            for (long i = 0; i < n; ++i)
                block[i] = static_cast<unsigned char>((written + i) % 251);
            q.write(&block, n);
        } else {
            std::vector<unsigned char> piece(static_cast<size_t>(n));
            for (long i = 0; i < n; ++i)
                piece[i] = static_cast<unsigned char>((written + i) % 251);
            q.write(piece.data(), n);
        }
        written += n;
        maxUnread = std::max(maxUnread, q.UnreadSize());
        maxAllocated = std::max(maxAllocated, q.Allocated());
        while (q.UnreadSize() >= kRecord) {
            // peek leaves the read position alone, so the record is still queued while it is
            // compared and consume drops it afterwards.
            ASSERT_EQ(q.peek(record.data(), kRecord), kRecord);
            for (long i = 0; i < kRecord; ++i)
                mismatches += record[i] != static_cast<unsigned char>((readTotal + i) % 251);
            q.consume(kRecord);
            readTotal += kRecord;
        }
        // A drained queue would go back to position 0 and hide any growth. The bytes written are a
        // multiple of 51200, which has no factor in common with 7001, and 2048 pieces are too few
        // to reach a common multiple.
        ASSERT_GT(q.UnreadSize(), 0) << "the reader keeps a partial record";
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(readTotal + q.UnreadSize(), kTotal);
    // Less than one record is left when a piece arrives, which bounds the unread bytes at 7001 +
    // 51200 = 58201. The block may thus reach 232804 bytes at most, far below the total written.
    EXPECT_LE(maxUnread, kRecord + kPiece);
    EXPECT_LE(maxAllocated, 4 * maxUnread) << "block grew with the bytes ever written";
}

TEST(Fifo, HundredMegabytesThroughPartialRecordReaderCopying)
{
    streamThroughPartialRecordReader<CopyFifo, false>();
}

TEST(Fifo, HundredMegabytesThroughPartialRecordReaderAdopting)
{
    // Only the first piece meets an empty queue. Later ones find a partial record and must be
    // joined to it, so this run mixes adopting with growing.
    streamThroughPartialRecordReader<LockedFifo, true>();
}

TEST(Fifo, DestructionFreesTheBlock)
{
    // Leak checking under ASan is the assertion here: an adopted block and a
    // grown one are both freed with the queue.
    auto* q = new LockedFifo;
    unsigned char* block = newBlock(10, 0);
    q->write(&block, 10);
    // 3010 bytes do not fit in the adopted block of 10, so this write replaces it. It also shows
    // that both forms of write may be used on one queue.
    const unsigned char more[3000] = {};
    q->write(more, 3000);
    EXPECT_EQ(q->UnreadSize(), 3010);
    delete q;
}

}  // namespace
