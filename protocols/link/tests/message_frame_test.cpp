/*
 * Checks the byte layout and memory behaviour of FComMessage against frames built by hand. A frame
 * starts with 8 little-endian bytes: a 32-bit total that counts those 8 bytes too, a 16-bit header
 * length field and a 16-bit encoding field; the header and the content follow. Small helpers copy
 * frame, header and content into vectors and strings, so that results compare by value. Messages
 * are filled through the setters and serialized, or read from hand-made buffers, and several tests
 * join both directions. Reading is tried with buffers that own their bytes and with views, because
 * the two differ in what is copied.
 */
#include "FComMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace FSpace;

namespace {

using Bytes = std::vector<unsigned char>;
using Binary = TFBinary<unsigned char>;

// Copies the bytes out, so the result no longer depends on the buffer. The size is tested first,
// so an empty buffer gives an empty vector without pointer arithmetic on its data.
Bytes bytesOf(const Binary& b)
{
    return b.Size() > 0 ? Bytes(b.Data(), b.Data() + b.Size()) : Bytes();
}

// Dereferences the result of serialize() unchecked, so it is meant for messages whose header fits
// a frame; a header of MaxHeaderLength or more gives a null reference instead.
Bytes frameOf(const FComMessage& m)
{
    FRef<Binary> frame = m.serialize();
    return bytesOf(*frame);
}

std::string headerOf(const FComMessage& m)
{
    // Header() returns a buffer by value that may own its bytes, so it is held in a local until
    // the text is copied out.
    const Binary h = m.Header();
    return h.Size() > 0 ? std::string(reinterpret_cast<const char*>(h.Data()), static_cast<size_t>(h.Size())) : std::string();
}

Bytes contentOf(const FComMessage& m)
{
    // The inner cast uses the message's conversion to const void*, which yields the start of the
    // content; the outer cast gives it a byte type. With no content the pointer can be null, so
    // the length decides whether it is read.
    const auto* p = static_cast<const unsigned char*>(static_cast<const void*>(m));
    const long n = m.ContentLength();
    return n > 0 ? Bytes(p, p + n) : Bytes();
}

// Frame bytes by hand: total, header length field, encoding field, body.
Bytes rawFrame(uint32_t total, uint16_t lengthField, uint16_t encodingField, const Bytes& body)
{
    // The fields are written as given and never checked against the body, which lets the tests
    // build frames whose total or header length is false. A total of 13 becomes 0D 00 00 00.
    Bytes out = {static_cast<unsigned char>(total),       static_cast<unsigned char>(total >> 8),
                 static_cast<unsigned char>(total >> 16), static_cast<unsigned char>(total >> 24),
                 static_cast<unsigned char>(lengthField), static_cast<unsigned char>(lengthField >> 8),
                 static_cast<unsigned char>(encodingField), static_cast<unsigned char>(encodingField >> 8)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The pointer and length constructor gives a buffer that owns its data, so reading from it takes
// the copying path of deserializeBin.
Binary owning(const Bytes& bytes)
{
    return Binary(bytes.data(), static_cast<long>(bytes.size()));
}

// The last argument, false, leaves ownership with the vector. The vector must outlive the view and
// must not be resized while the view, or a message read from it, is in use.
Binary viewOf(Bytes& bytes)
{
    Binary view;
    view.setData(bytes.data(), static_cast<long>(bytes.size()), false);
    return view;
}

// Needs n of at least 1, since front() and back() require a non-empty string. The text holds no
// zero byte, so c_str() hands over the full length.
std::string xmlHeaderOfLength(long n)
{
    std::string text(static_cast<size_t>(n), 'x');
    text.front() = '<';
    text.back() = '>';
    return text;
}

TEST(MessageFrame, NewMessageIsEmptyWithItsEncoding)
{
    FComMessage m(FComMessage::EncodingCompressed);
    // The total is 8 even with no header or content, since it includes the frame's own length and
    // encoding fields.
    EXPECT_EQ(m.TotalLength(), 8);
    EXPECT_EQ(m.HeaderLength(), 0);
    EXPECT_EQ(m.ContentLength(), 0);
    EXPECT_EQ(m.Encoding(), FComMessage::EncodingCompressed);
    EXPECT_EQ(m.Direction(), FComMessage::DirectionIncoming);
    EXPECT_EQ(m.PackageId(), 0);
    EXPECT_TRUE(m.Header().isEmpty());
    EXPECT_EQ(static_cast<const void*>(m), nullptr);
}

TEST(MessageFrame, EmptyMessageGoldenFrame)
{
    FComMessage m(FComMessage::EncodingPlain);
    // Read as fields: total 8, header length 0, encoding 1. EncodingPlain is therefore 1 on the
    // wire.
    EXPECT_EQ(frameOf(m), (Bytes{0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
}

TEST(MessageFrame, HeaderAndContentGoldenFrame)
{
    FComMessage m(FComMessage::EncodingPlain);
    m.Header("<a/>");
    const unsigned char content[] = {0x01, 0x02, 0xFF};
    m.Content(content, 3);
    EXPECT_EQ(m.TotalLength(), 15);
    EXPECT_EQ(m.HeaderLength(), 4);
    EXPECT_EQ(m.ContentLength(), 3);
    // The total is 8 + 4 + 3 = 15, or 0x0F. No terminator or padding stands between header and
    // content, so a reader can find the content only through the header length field.
    EXPECT_EQ(frameOf(m), (Bytes{0x0F, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, '<', 'a', '/', '>', 0x01, 0x02, 0xFF}));
}

// The length fields of long headers, written and read back; the message's own
// encoding 2 is lost in the over-long form.
TEST(MessageFrame, HeaderLengthForms)
{
    struct Case {
        long headerLength;
        uint16_t lengthField;
        uint16_t encodingField;
        FComMessage::EncodingType readBack;
    };
    // Up to 32767 the length stands in its field beside the message's own encoding. From 32768 on,
    // the encoding field holds 100 plus the number of whole 32768-byte steps and the length field
    // holds the rest: 70000 = 2 * 32768 + 4464 gives 102 and 4464.
    const Case cases[] = {
        {32767, 32767, 2, FComMessage::EncodingCompressed},
        {32768, 0, 101, FComMessage::EncodingPlain},
        {65535, 32767, 101, FComMessage::EncodingPlain},
        {65536, 0, 102, FComMessage::EncodingPlain},
        {70000, 4464, 102, FComMessage::EncodingPlain},
        // The longest header the frame can carry.
        {FComMessage::MaxHeaderLength - 1, 32767, 899, FComMessage::EncodingPlain},
    };
    const unsigned char content[] = {0xAA, 0xBB};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headerLength);
        const std::string header = xmlHeaderOfLength(c.headerLength);
        FComMessage m(FComMessage::EncodingCompressed);
        m.Header(header.c_str());
        m.Content(content, 2);
        const Bytes frame = frameOf(m);
        const uint32_t total = static_cast<uint32_t>(8 + c.headerLength + 2);
        ASSERT_EQ(frame.size(), total);
        const Bytes head(frame.begin(), frame.begin() + 8);
        // Compares the 8 leading bytes with hand-written fields, so an error that writing and
        // reading had in common would still show up here.
        EXPECT_EQ(head, rawFrame(total, c.lengthField, c.encodingField, {}));

        // Starts with another encoding than the writer, so the Compressed result of the first case
        // has to come out of the frame.
        FComMessage r(FComMessage::EncodingPlain);
        Binary buffer = owning(frame);
        ASSERT_TRUE(r.deserializeBin(buffer));
        EXPECT_EQ(r.Encoding(), c.readBack);
        EXPECT_EQ(r.HeaderLength(), c.headerLength);
        EXPECT_EQ(headerOf(r), header);
        EXPECT_EQ(r.ContentLength(), 2);
        EXPECT_EQ(contentOf(r), (Bytes{0xAA, 0xBB}));
        EXPECT_EQ(r.TotalLength(), static_cast<int32_t>(total));
    }
}

// A reader takes encoding fields of 900 and above as plain encodings, so a
// header that would need one is refused instead of written as another frame.
TEST(MessageFrame, HeaderTooLongForTheFrameIsNotWritten)
{
    // By the same rule MaxHeaderLength would need encoding field 900 with rest 0, and the second
    // length 901 with rest 5. Both lie outside the range 101 to 899 that readers take as the
    // over-long form.
    for (const long length : {FComMessage::MaxHeaderLength, FComMessage::MaxHeaderLength + 32768 + 5}) {
        SCOPED_TRACE(length);
        const std::string header = xmlHeaderOfLength(length);
        FComMessage m(FComMessage::EncodingPlain);
        m.Header(header.c_str());
        // The setter accepts the length and reports it in full; the refusal comes in serialize(),
        // as a null reference, which callers have to test for.
        EXPECT_EQ(m.HeaderLength(), length);
        EXPECT_TRUE(m.serialize().isNull());
    }
}

TEST(MessageFrame, SettersReplaceAndKeepLengthsCurrent)
{
    FComMessage m(FComMessage::EncodingPlain);
    m.Header("<first>");
    m.Header("<b/>");
    EXPECT_EQ(headerOf(m), "<b/>");
    const unsigned char content[] = {1, 2, 3, 4, 5};
    m.Content(content, 5);
    EXPECT_EQ(m.TotalLength(), 8 + 4 + 5);
    // The same source with a smaller length must replace the old content, not append to it or keep
    // its tail, and the total drops from 17 to 14.
    m.Content(content, 2);
    EXPECT_EQ(contentOf(m), (Bytes{1, 2}));
    EXPECT_EQ(m.TotalLength(), 8 + 4 + 2);

    struct Case {
        const char* what;
        const void* data;
        long length;
    };
    const Case empties[] = {{"zero length", content, 0}, {"negative length", content, -3}, {"null data", nullptr, 4}};
    for (const Case& c : empties) {
        SCOPED_TRACE(c.what);
        // Puts 5 bytes back before each case, so that an empty result proves the next call cleared
        // the content and did not merely find it empty.
        m.Content(content, 5);
        m.Content(c.data, c.length);
        EXPECT_EQ(m.ContentLength(), 0);
        EXPECT_EQ(m.TotalLength(), 8 + 4);
    }

    m.Header(nullptr);
    EXPECT_EQ(m.HeaderLength(), 0);
    EXPECT_TRUE(m.Header().isEmpty());
    EXPECT_EQ(m.TotalLength(), 8);
}

TEST(MessageFrame, ContentIsCopiedAndHeaderIsOwned)
{
    FComMessage m(FComMessage::EncodingPlain);
    char header[] = "<h/>";
    unsigned char content[] = {7, 8, 9};
    m.Header(header);
    m.Content(content, 3);
    // The sources are changed after the setters return; a message that had kept the pointers would
    // now show the changed bytes.
    header[1] = 'X';
    content[0] = 0;
    EXPECT_EQ(headerOf(m), "<h/>");
    EXPECT_EQ(contentOf(m), (Bytes{7, 8, 9}));
    EXPECT_NE(static_cast<const void*>(m), static_cast<const void*>(content));

    // For a message that owns its header, two calls give two separate owning buffers, so a caller
    // may keep or change one without touching the message. A message read from a view behaves
    // differently, as ReadFromViewCopiesNothing shows.
    const Binary a = m.Header();
    const Binary b = m.Header();
    EXPECT_TRUE(a.OwnsData());
    EXPECT_NE(a.Data(), b.Data());
}

TEST(MessageFrame, ImportContentTakesTheBlockOver)
{
    FComMessage m(FComMessage::EncodingPlain);
    m.Header("<h/>");
    auto* block = new unsigned char[4]{1, 2, 3, 4};
    m.importContent(block, 4);
    // Equal addresses prove that the block itself was taken over and not copied. The test must not
    // delete it from here on.
    EXPECT_EQ(static_cast<const void*>(m), static_cast<const void*>(block));
    EXPECT_EQ(m.ContentLength(), 4);
    EXPECT_EQ(m.TotalLength(), 8 + 4 + 4);
    // Replacing frees the imported block (the sanitizer build sees a leak or a double free).
    m.importContent(new unsigned char[2]{5, 6}, 2);
    EXPECT_EQ(contentOf(m), (Bytes{5, 6}));
    // With length 0 the message ends up without content although a real block was handed in. The
    // test keeps no pointer to that block, so its release rests with the message.
    m.importContent(new unsigned char[1]{0}, 0);
    EXPECT_EQ(m.ContentLength(), 0);
    EXPECT_EQ(m.TotalLength(), 12);
}

TEST(MessageFrame, DirectionAndPackageIdStayOutOfTheFrame)
{
    FComMessage m(FComMessage::EncodingPlain);
    m.Header("<h/>");
    const Bytes before = frameOf(m);
    m.Direction(FComMessage::DirectionOutgoing);
    EXPECT_EQ(m.Direction(), FComMessage::DirectionOutgoing);
    EXPECT_EQ(frameOf(m), before);

    FComMessage r(FComMessage::EncodingPlain);
    // Set before the read to show that deserializeBin leaves the direction alone; the frame has no
    // field for it.
    r.Direction(FComMessage::DirectionOutgoing);
    Binary buffer = owning(before);
    ASSERT_TRUE(r.deserializeBin(buffer));
    EXPECT_EQ(r.Direction(), FComMessage::DirectionOutgoing);
    EXPECT_EQ(r.PackageId(), 0);
}

// The service's read: the first frame, from a copy, so the caller's bytes
// stay as they were; the package number is kept beside the frame.
TEST(MessageFrame, DeserializeReadsTheFirstFrameOfACopy)
{
    const Bytes first = rawFrame(8 + 3 + 2, 3, 1, {'<', 'a', '>', 0x10, 0x20});
    const Bytes second = rawFrame(8 + 4, 4, 1, {'<', 'b', '/', '>'});
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    const Binary buffer = owning(both);
    FComMessage m(FComMessage::EncodingPlain);
    ASSERT_TRUE(m.deserialize(buffer));
    EXPECT_EQ(headerOf(m), "<a>");
    EXPECT_EQ(contentOf(m), (Bytes{0x10, 0x20}));
    EXPECT_EQ(bytesOf(buffer), both);

    // Nine bytes hold the complete 8 frame bytes but only one of the five body bytes the total
    // promises. The read fails and, since it works on a copy, the caller can add more bytes and
    // try again.
    const Binary part = owning(Bytes(first.begin(), first.begin() + 9));
    FComMessage none(FComMessage::EncodingPlain);
    EXPECT_FALSE(none.deserialize(part));
    EXPECT_EQ(bytesOf(part), Bytes(first.begin(), first.begin() + 9));

    m.PackageId(17);
    EXPECT_EQ(m.PackageId(), 17);
    EXPECT_EQ(frameOf(m), first) << "the number is no part of the frame";
}

// An owning buffer gives copies and keeps header, content and what follows
// behind the removed 8 frame bytes.
TEST(MessageFrame, ReadFromOwningBufferWithTrailingBytes)
{
    const Bytes frame = rawFrame(8 + 3 + 2, 3, 1, {'<', 'a', '>', 0x10, 0x20});
    Bytes input = frame;
    input.insert(input.end(), {0xEE, 0xDD});
    input.insert(input.end(), frame.begin(), frame.end());
    Binary buffer = owning(input);

    FComMessage m(FComMessage::EncodingPlain);
    ASSERT_TRUE(m.deserializeBin(buffer));
    EXPECT_EQ(headerOf(m), "<a>");
    EXPECT_EQ(contentOf(m), (Bytes{0x10, 0x20}));
    EXPECT_EQ(m.ContentLength(), 2);
    EXPECT_TRUE(buffer.OwnsData());
    // Of 28 input bytes, 20 remain: the 5 header and content bytes just read, 2 stray bytes and
    // the second frame. The read removes no more than the 8 frame bytes, so reaching what follows
    // means skipping HeaderLength() + ContentLength() as well.
    EXPECT_EQ(bytesOf(buffer), Bytes(input.begin() + 8, input.end()));

    // The message owns its copies: the buffer can go.
    const Binary header = m.Header();
    EXPECT_TRUE(header.OwnsData());
    const void* content = static_cast<const void*>(m);
    buffer.clear();
    EXPECT_EQ(headerOf(m), "<a>");
    EXPECT_NE(content, nullptr);
    EXPECT_EQ(contentOf(m), (Bytes{0x10, 0x20}));
}

// A view is advanced by 8 and the message refers into the viewed bytes.
TEST(MessageFrame, ReadFromViewCopiesNothing)
{
    Bytes input = rawFrame(8 + 3 + 2, 3, 1, {'<', 'a', '>', 0x10, 0x20});
    input.push_back(0x99);
    Binary buffer = viewOf(input);

    FComMessage m(FComMessage::EncodingPlain);
    ASSERT_TRUE(m.deserializeBin(buffer));
    EXPECT_FALSE(buffer.OwnsData());
    EXPECT_EQ(buffer.Data(), input.data() + 8);
    // 14 bytes less the 8 frame bytes leave 6: three of header, two of content and the trailing
    // 0x99.
    EXPECT_EQ(buffer.Size(), 6);

    const Binary header = m.Header();
    EXPECT_FALSE(header.OwnsData());
    EXPECT_EQ(header.Data(), input.data() + 8);
    // The content starts at 8 + 3 = 11 in the viewed bytes. Here the message and the header it
    // returns point into input, which must stay alive and in place as long as they are used.
    EXPECT_EQ(static_cast<const void*>(m), static_cast<const void*>(input.data() + 11));
    EXPECT_EQ(headerOf(m), "<a>");
    EXPECT_EQ(contentOf(m), (Bytes{0x10, 0x20}));
}

TEST(MessageFrame, UnknownEncodingsAreReadAsTheyStand)
{
    struct Case {
        uint16_t encoding;
        long headerLength;
    };
    // 900 is past the over-long form, so its length field is the plain length.
    const Case cases[] = {{3, 2}, {900, 2}, {100, 2}, {0, 0}};
    // Encodings 100 and 900 sit just outside the over-long range on either side. Both keep the
    // header length of 2 as written and come back unchanged from Encoding().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        Binary buffer = owning(rawFrame(8 + 4, static_cast<uint16_t>(c.headerLength), c.encoding, {'<', '>', 1, 2}));
        FComMessage m(FComMessage::EncodingPlain);
        ASSERT_TRUE(m.deserializeBin(buffer));
        EXPECT_EQ(m.Encoding(), c.encoding);
        EXPECT_EQ(m.HeaderLength(), c.headerLength);
        EXPECT_EQ(m.ContentLength(), 4 - c.headerLength);
    }
}

TEST(MessageFrame, OverLongFormContentLength)
{
    // Encoding 101 with length field 5: a header of 32773 bytes, then 3 content bytes.
    Bytes body(32773 + 3, 'h');
    Binary buffer = owning(rawFrame(8 + 32773 + 3, 5, 101, body));
    // Starts as Compressed so that the Plain result below must come from reading the over-long
    // form, which carries no encoding of its own.
    FComMessage m(FComMessage::EncodingCompressed);
    ASSERT_TRUE(m.deserializeBin(buffer));
    EXPECT_EQ(m.Encoding(), FComMessage::EncodingPlain);
    EXPECT_EQ(m.HeaderLength(), 32773);
    EXPECT_EQ(m.ContentLength(), 3);
    EXPECT_EQ(m.TotalLength(), 8 + 32773 + 3);
}

// Rejected frames leave the message as it was; the 8 frame bytes, once read,
// are gone from the buffer.
TEST(MessageFrame, MalformedFramesAreRejected)
{
    struct Case {
        const char* what;
        Bytes input;
        long sizeAfter;
    };
    const Bytes body = {'<', 'a', '>', 1, 2};
    Bytes truncated = rawFrame(8 + 5, 3, 1, body);
    truncated.pop_back();
    // sizeAfter tells how far the read got. With 7 bytes nothing can be read and all 7 stay; the
    // other cases lose their 8 frame bytes, so 13 bytes leave 5 and the truncated 12 leave 4. Form
    // 899 with rest 1 means a header of 799 * 32768 + 1 = 26181633 bytes, far more than the frame
    // holds.
    const Case cases[] = {
        {"7 bytes", {0x08, 0, 0, 0, 0, 0, 1}, 7},
        {"total 7", rawFrame(7, 0, 1, body), 5},
        {"total 0", rawFrame(0, 0, 1, body), 5},
        {"total above the signed range", rawFrame(0x80000000u, 0, 1, body), 5},
        {"frame not all in the buffer", truncated, 4},
        {"header longer than the frame", rawFrame(8 + 5, 6, 1, body), 5},
        {"length field of 32768 or more", rawFrame(8 + 5, 0x8000, 1, body), 5},
        {"over-long header longer than the frame", rawFrame(8 + 5, 0, 101, body), 5},
        {"over-long header at the last form", rawFrame(8 + 5, 1, 899, body), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool view : {false, true}) {
            SCOPED_TRACE(view ? "view" : "owning");
            // A fresh copy for each round, because the view refers straight into this vector and
            // must find the bytes of the case untouched.
            Bytes input = c.input;
            Binary buffer = view ? viewOf(input) : owning(input);
            FComMessage m(FComMessage::EncodingPlain);
            // The message is filled before the failing read, so that a partly applied frame would
            // show in the header, content, total or direction checked below.
            m.Header("<keep/>");
            const unsigned char content[] = {0x42};
            m.Content(content, 1);
            m.Direction(FComMessage::DirectionOutgoing);
            EXPECT_FALSE(m.deserializeBin(buffer));
            EXPECT_EQ(buffer.Size(), c.sizeAfter);
            EXPECT_EQ(headerOf(m), "<keep/>");
            EXPECT_EQ(contentOf(m), Bytes{0x42});
            EXPECT_EQ(m.TotalLength(), 8 + 7 + 1);
            EXPECT_EQ(m.Encoding(), FComMessage::EncodingPlain);
            EXPECT_EQ(m.Direction(), FComMessage::DirectionOutgoing);
        }
    }
}

TEST(MessageFrame, ExactFramesAtTheEdges)
{
    struct Case {
        const char* what;
        Bytes input;
        long header;
        long content;
    };
    // The smallest total, a header that ends exactly with the frame, and a frame without header:
    // limits that must be accepted, next to the rejected cases above. Serializing again must give
    // back the input byte for byte.
    const Case cases[] = {
        {"total 8, nothing after", rawFrame(8, 0, 1, {}), 0, 0},
        {"header fills the frame", rawFrame(8 + 3, 3, 1, {'<', 'a', '>'}), 3, 0},
        {"content only", rawFrame(8 + 2, 0, 1, {9, 9}), 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Binary buffer = owning(c.input);
        FComMessage m(FComMessage::EncodingPlain);
        ASSERT_TRUE(m.deserializeBin(buffer));
        EXPECT_EQ(m.HeaderLength(), c.header);
        EXPECT_EQ(m.ContentLength(), c.content);
        EXPECT_EQ(frameOf(m), c.input);
    }
}

TEST(MessageFrame, SerializeReadsBackIntoTheSameFrame)
{
    FComMessage m(FComMessage::EncodingCompressed);
    m.Header("<SessionNoop></SessionNoop>");
    // The cast keeps the low byte of i * 7. As 7 is odd, the first 256 entries run through all
    // byte values, zero included, so content treated as text would be cut short.
    Bytes content(1000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<unsigned char>(i * 7);
    m.Content(content.data(), static_cast<long>(content.size()));
    const Bytes frame = frameOf(m);

    FComMessage r(FComMessage::EncodingPlain);
    Binary buffer = owning(frame);
    ASSERT_TRUE(r.deserializeBin(buffer));
    EXPECT_EQ(r.Encoding(), FComMessage::EncodingCompressed);
    EXPECT_EQ(headerOf(r), "<SessionNoop></SessionNoop>");
    EXPECT_EQ(contentOf(r), content);
    EXPECT_EQ(frameOf(r), frame);
}

}  // namespace
