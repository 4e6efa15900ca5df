/*
 * Checks a coder that replaces the XML tags of a message header with short binary tokens, and the
 * message encoder that applies it to whole messages. Byte strings enter the coder's string builder
 * through one helper and come back through another, both working by length because tokens contain
 * zero bytes. A constant table of element names and codes is the expected result for both
 * directions. The message tests build their input with the setters or by parsing a frame laid out
 * by hand, and then compare header, lengths and encoding mark.
 */
#include "FComHeaderCompression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FType.h"

using namespace FSpace;

namespace {

using Binary = TFBinary<unsigned char>;

// The builder drops an append whose first byte is 0; tokens start with one.
FMStr<char> mstr(const std::string& bytes)
{
    FMStr<char> out;
    if (bytes.empty())
        return out;
    // Appends a copy whose first byte is 'x' and then puts the real byte back into the builder's
    // own buffer. The length is passed explicitly, so later zero bytes are kept: for 00 19 the
    // builder first takes 78 19 and ends up holding 00 19.
    std::string copy = bytes;
    copy[0] = 'x';
    out.append(copy.data(), static_cast<long>(copy.size()));
    out.buffer()[0] = bytes[0];
    return out;
}

// Copies by length and not up to a terminator, so the zero bytes of tokens survive. An empty
// builder gives an empty string without its buffer being read.
std::string str(const FMStr<char>& s)
{
    return s.length() > 0 ? std::string(s.buffer(), static_cast<size_t>(s.length())) : std::string();
}

// Uses a new coder and a new builder for each call; the coder appends to its output, so a reused
// builder would carry over earlier text.
std::string compress(const std::string& text)
{
    FEncXmlCompressor<char> c;
    FMStr<char> out;
    EXPECT_TRUE(c.compressXmlHeader(mstr(text), out));
    return str(out);
}

// Expands with a coder of its own, so a round trip through compress() and this function shows that
// the bytes alone carry the text.
std::string expand(const std::string& bytes)
{
    FEncXmlCompressor<char> c;
    FMStr<char> out;
    EXPECT_TRUE(c.decompressXmlHeader(mstr(bytes), out));
    return str(out);
}

std::string headerOf(const FComMessage& m)
{
    const Binary h = m.Header();
    return h.Size() > 0 ? std::string(reinterpret_cast<const char*>(h.Data()), static_cast<size_t>(h.Size())) : std::string();
}

// A message whose header holds arbitrary bytes, read from a frame.
FComMessage messageWithHeader(const std::string& header, uint16_t encoding)
{
    // The total counts the 8 bytes before the header, the header itself and the two content bytes;
    // a 5-byte header gives 15, written as 0F 00 00 00. Only the low two bytes of the total are
    // filled in, so the header can have at most 65525 bytes.
    const uint32_t total = static_cast<uint32_t>(8 + header.size() + 2);
    std::vector<unsigned char> frame = {static_cast<unsigned char>(total), static_cast<unsigned char>(total >> 8), 0, 0,
                                        static_cast<unsigned char>(header.size()),
                                        static_cast<unsigned char>(header.size() >> 8),
                                        static_cast<unsigned char>(encoding), 0};
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), {0xC0, 0xDE});
    Binary buffer(frame.data(), static_cast<long>(frame.size()));
    // Starts out as plain; the encoding that callers see afterwards is the one read from byte 6 of
    // the frame.
    FComMessage m(FComMessage::EncodingPlain);
    EXPECT_TRUE(m.deserializeBin(buffer));
    return m;
}

// The codes of an element's two tags, odd for the opening one and even for the closing one. The
// two need not be neighbours, as base has 23 and 26, so both are listed.
struct Element {
    const char* name;
    unsigned opening;
    unsigned closing;
};

// The dictionary as the wire defines it.
const Element kDictionary[] = {
    {"SessionOpen", 1, 20},
    {"strVersion", 5, 4},
    {"iMaxClients", 7, 6},
    {"strSessionPassword", 9, 8},
    {"bIsRemoteEdition", 11, 10},
    {"guidREService", 13, 12},
    {"strLogonUsername", 15, 14},
    {"strLogonPassword", 17, 16},
    {"iDesiredSessionId", 19, 18},
    {"SessionOpenReply", 21, 30},
    {"base", 23, 26},
    {"bSuccess", 25, 22},
    {"iErrorCode", 27, 24},
    {"iSessionId", 29, 28},
    {"SessionVersionInfoReply", 31, 34},
    {"strUpdateUrl", 33, 32},
    {"SessionConnect", 35, 40},
    {"strIP", 37, 36},
    {"strSessionUsername", 39, 38},
    {"SessionConnectReply", 41, 52},
    {"iSessionKey", 43, 42},
    {"iClientId", 45, 44},
    {"iMaxSendBuffer", 47, 46},
    {"iMaxSlotSizeSingle", 49, 48},
    {"iMaxSlotSizeAll", 51, 50},
    {"SessionVersionInfoType", 53, 54},
    {"SessionGetInfo", 55, 58},
    {"iSession", 57, 56},
    {"SessionInfo", 59, 80},
    {"bLocked", 61, 60},
    {"iNumClients", 63, 62},
    {"clients", 65, 78},
    {"Client", 67, 76},
    {"sVersion", 69, 64},
    {"sUsername", 71, 66},
    {"bIsMaster", 73, 68},
    {"sIpExt", 75, 70},
    {"sIpInt", 77, 72},
    {"tsConnected", 79, 74},
    {"SessionDisconnect", 81, 82},
    {"SessionDisconnectReply", 83, 84},
    {"SessionClose", 85, 86},
    {"SessionCloseReply", 87, 88},
    {"SessionNotification", 89, 92},
    {"code", 91, 90},
    {"SessionSendData", 93, 100},
    {"iTargetClientId", 95, 94},
    {"iChannelId", 97, 96},
    {"iDataLen", 99, 98},
    {"SessionSendDataReply", 101, 114},
    {"bOverflow", 103, 102},
    {"iMyBufSize", 105, 104},
    {"ClientBuffers", 107, 112},
    {"ClientBufferInfo", 109, 110},
    {"iOutstandingSize", 111, 106},
    {"iSendBufferSize", 113, 108},
    {"SessionBufferInfo", 115, 116},
    {"SessionData", 117, 120},
    {"iSourceClientId", 119, 118},
    {"SessionSlotData", 121, 134},
    {"sKey", 123, 122},
    {"dataType", 125, 124},
    {"bBoolValue", 127, 126},
    {"iIntValue", 129, 128},
    {"dDecimalValue", 131, 130},
    {"iBinaryDataLength", 133, 132},
    {"SessionUpdateSlot", 135, 138},
    {"sd", 137, 136},
    {"SessionUpdateSlotReply", 139, 140},
    {"SessionNoop", 141, 142},
};

// One element traced both ways: the opening tag has code 25 and becomes 00 19, the text 1 stays
// 31, and the closing tag has code 22 and becomes 00 16. The 22 bytes of text shrink to 5.
TEST(HeaderCompression, GoldenBSuccess)
{
    const std::string text = "<bSuccess>1</bSuccess>";
    EXPECT_EQ(compress(text), std::string("\x00\x19\x31\x00\x16", 5));
    EXPECT_EQ(expand(std::string("\x00\x19\x31\x00\x16", 5)), text);
}

TEST(HeaderCompression, DictionaryHasSeventyElements)
{
    // A row lost or added stops the build here instead of quietly changing what the loop covers.
    static_assert(sizeof(kDictionary) / sizeof(kDictionary[0]) == 70);
    FEncXmlCompressor<char> c;
    for (const Element& e : kDictionary) {
        SCOPED_TRACE(e.name);
        const std::string open = std::string("<") + e.name + ">";
        const std::string close = std::string("</") + e.name + ">";
        EXPECT_EQ(e.opening % 2, 1u);
        EXPECT_EQ(e.closing % 2, 0u);
        ASSERT_NE(c.tagOf(static_cast<unsigned short>(e.opening)), nullptr);
        ASSERT_NE(c.tagOf(static_cast<unsigned short>(e.closing)), nullptr);
        EXPECT_STREQ(c.tagOf(static_cast<unsigned short>(e.opening)), open.c_str());
        EXPECT_STREQ(c.tagOf(static_cast<unsigned short>(e.closing)), close.c_str());
        // The codes of the table go up to 142, so each one fits the second byte of a token whose
        // first byte is 0; the opening tag of iClientId, 45, becomes 00 2D.
        EXPECT_EQ(compress(open), std::string(1, '\0') + static_cast<char>(e.opening));
        EXPECT_EQ(compress(close), std::string(1, '\0') + static_cast<char>(e.closing));
        EXPECT_EQ(expand(std::string(1, '\0') + static_cast<char>(e.opening)), open);
        EXPECT_EQ(expand(std::string(1, '\0') + static_cast<char>(e.closing)), close);
    }
    // Nothing else is in it: 140 codes, and 2 and 3 are free.
    int assigned = 0;
    // The counter is wider than the 16-bit codes, as an unsigned short would wrap from 65535 to 0
    // and the loop would not end. The codes in use are 1 and 4 to 142, which makes 1 + 139 = 140.
    for (unsigned code = 0; code <= 0xFFFF; ++code)
        assigned += c.tagOf(static_cast<unsigned short>(code)) != nullptr;
    EXPECT_EQ(assigned, 140);
    EXPECT_EQ(c.tagOf(2), nullptr);
    EXPECT_EQ(c.tagOf(3), nullptr);
    EXPECT_EQ(c.tagOf(0), nullptr);
    EXPECT_EQ(c.tagOf(143), nullptr);
}

// A tag is replaced only when its whole text from < to > equals an entry, so attributes, spaces,
// another case and the empty element form stay as text. Control bytes and the backslash get a
// backslash before them, because without it expansion would take them for tokens or escapes. The
// space, 0x20, is the first byte that needs none. Each case runs in both directions.
TEST(HeaderCompression, LiteralBytesAndEscapes)
{
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Expected strings with zero bytes are given a length, since construction from a plain literal
    // would stop at the first zero. The line feed case splits its literal because 0A followed
    // directly by b would be read as one longer hex escape.
    const Case cases[] = {
        {"tag with an attribute", "<base a=\"1\">", "<base a=\"1\">"},
        {"tag with a space", "<base >", "<base >"},
        {"other spelling", "<BSuccess>", "<BSuccess>"},
        {"unknown tag", "<foo>x</foo>", "<foo>x</foo>"},
        {"empty element form", "<base/>", "<base/>"},
        {"line feed", "a\nb", std::string("a\x5C\x0A" "b")},
        {"backslash", "a\\b", "a\\\\b"},
        {"control bytes", std::string("\x01\x1F\x20", 3), std::string("\x5C\x01\x5C\x1F\x20", 5)},
        {"high bytes", "\x80\xC3\xA9\xFF", "\x80\xC3\xA9\xFF"},
        {"lone greater-than", "a>b", "a>b"},
        {"unmatched tag holding a dictionary tag", "<<bSuccess>", std::string("<\x00\x19", 3)},
        {"unmatched tag, then a second one", "<a<b>c", "<a<b>c"},
        {"tag inside text",
         "<SessionNoop>x<sd>y</sd></SessionNoop>",
         std::string("\x00\x8D" "x\x00\x89" "y\x00\x88\x00\x8E", 10)},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compress(c.in), c.out);
        EXPECT_EQ(expand(c.out), c.in);
    }
}

// Expansion accepts more than compression writes. A first byte up to 1E starts a two-byte token,
// and 1F announces a code in the next two bytes, so 1F 00 19 is code 25 as well. A code without an
// entry becomes an unknown tag whose form follows its parity: FF is odd and opens, 0 is even and
// closes. An item cut off at the end is dropped, the text before it stays and the call still
// succeeds.
TEST(HeaderCompression, ExpansionOfTokensAndCutOffItems)
{
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"unknown odd code", std::string("\x00\xFF", 2), "<unknown>"},
        {"unknown even code", std::string("\x00\xFE", 2), "</unknown>"},
        {"code 0", std::string("\x00\x00", 2), "</unknown>"},
        {"code 3", std::string("\x00\x03", 2), "<unknown>"},
        {"highest short token", std::string("\x1E\xFF", 2), "<unknown>"},
        {"long token of a dictionary code", std::string("\x1F\x00\x19", 3), "<bSuccess>"},
        {"long token, unknown even code", std::string("\x1F\x12\x34", 3), "</unknown>"},
        {"long token, unknown odd code", std::string("\x1F\xFF\xFF", 3), "<unknown>"},
        {"escaped zero writes nothing", std::string("a\x5C\x00" "b", 4), "ab"},
        {"escaped ordinary byte", "\x5C" "q", "q"},
        {"short token cut off", std::string("ab\x00", 3), "ab"},
        {"long token cut off after one", std::string("ab\x1F", 3), "ab"},
        {"long token cut off after two", std::string("ab\x1F\x00", 4), "ab"},
        {"escape cut off", "ab\x5C", "ab"},
        {"token after text", std::string("x\x00\x17y", 4), "x<base>y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expand(c.in), c.out);
    }
}

// Both calls write to the same builder and keep what it holds. Hex 17 is 23, the opening base tag,
// and 1A is 26, its closing tag, so the final length is 3 + 2 + 7 = 12. A caller who wants only
// the new text has to pass an empty builder.
TEST(HeaderCompression, BothDirectionsAppendToOut)
{
    FEncXmlCompressor<char> c;
    FMStr<char> out = mstr("pre");
    c.compressXmlHeader(mstr("<base>"), out);
    EXPECT_EQ(str(out), std::string("pre\x00\x17", 5));
    c.decompressXmlHeader(mstr(std::string("\x00\x1A", 2)), out);
    EXPECT_EQ(str(out), std::string("pre\x00\x17</base>", 12));
}

// A < must have a > somewhere after it, whereas a > alone is ordinary text. Some cases hold a
// complete tag before the open one, so finding only "keep" afterwards shows that a failed call
// adds nothing, not even the part that matched.
TEST(HeaderCompression, UnterminatedTagThrows)
{
    const char* cases[] = {"<", "<bSuccess>1</bSuccess", "abc<de>f<g", "<base><", "x>y<"};
    FEncXmlCompressor<char> c;
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        FMStr<char> out = mstr("keep");
        // Caught by hand and not with EXPECT_THROW because both texts of the exception are
        // compared. ADD_FAILURE covers the call that returns normally.
        try {
            c.compressXmlHeader(mstr(text), out);
            ADD_FAILURE() << "no exception";
        } catch (const FException& e) {
            EXPECT_STREQ(e.what(), "Parser error");
            EXPECT_STREQ(e.where(), "FEncXmlCompressor::compressXmlHeader");
        }
        EXPECT_EQ(str(out), "keep");
    }
}

// Every tag of the dictionary with text, escapes and high bytes between them
// comes back unchanged.
TEST(HeaderCompression, RoundTripOfEveryTag)
{
    std::string text;
    for (const Element& e : kDictionary) {
        text += std::string("<") + e.name + ">";
        // These 11 bytes contain three that need an escape and pack into 14, and the two tags pack
        // into 4. For bSuccess that is 32 bytes down to 18, more than half; the bound checked
        // below holds for the sum over the table, where long names make up for short ones.
        text += "v\\1\n\t\xE4&#60;";
        text += std::string("</") + e.name + ">";
    }
    const std::string packed = compress(text);
    EXPECT_LT(packed.size(), text.size() / 2);
    EXPECT_EQ(expand(packed), text);
}

TEST(MessageEncoder, DisabledEncodeChangesNothing)
{
    FComMessageEncoder encoder(false);
    FComMessage m(FComMessage::EncodingPlain);
    // Compression would replace both tags and escape the line feed, so a header that went through
    // the coder could not come out equal. Its length is 10 + 1 + 11 + 1 = 23.
    m.Header("<bSuccess>1</bSuccess>\n");
    const unsigned char content[] = {1, 2};
    m.Content(content, 2);
    EXPECT_EQ(encoder.encode(m), 0);
    EXPECT_EQ(headerOf(m), "<bSuccess>1</bSuccess>\n");
    EXPECT_EQ(m.Encoding(), FComMessage::EncodingPlain);
    EXPECT_EQ(m.TotalLength(), 8 + 23 + 2);
}

TEST(MessageEncoder, EnabledEncodeCompressesAndMarksEncoding2)
{
    FComMessageEncoder encoder(true);
    FComMessage m(FComMessage::EncodingPlain);
    m.Header("<bSuccess>1</bSuccess>");
    const unsigned char content[] = {1, 2, 3};
    m.Content(content, 3);
    EXPECT_EQ(encoder.encode(m), 0);
    EXPECT_EQ(headerOf(m), std::string("\x00\x19\x31\x00\x16", 5));
    EXPECT_EQ(m.Encoding(), FComMessage::EncodingCompressed);
    EXPECT_EQ(m.HeaderLength(), 5);
    EXPECT_EQ(m.TotalLength(), 8 + 5 + 3);
    EXPECT_EQ(m.ContentLength(), 3);
    EXPECT_TRUE(m.Header().OwnsData());

    FRef<Binary> frame = m.serialize();
    // Total length 16, header length 5, encoding 2 and a zero fill the first 8 bytes; header and
    // content follow with nothing between them.
    const std::vector<unsigned char> expected = {0x10, 0, 0, 0, 5, 0, 2, 0, 0x00, 0x19, 0x31, 0x00, 0x16, 1, 2, 3};
    EXPECT_EQ(std::vector<unsigned char>(frame->Data(), frame->Data() + frame->Size()), expected);
}

// The message takes the new header and mark only if compression succeeds, so a caller that catches
// the exception still holds the plain message with its 13 header bytes.
TEST(MessageEncoder, EncodeOfAnUnterminatedTagThrowsAndKeepsTheMessage)
{
    FComMessageEncoder encoder(true);
    FComMessage m(FComMessage::EncodingPlain);
    m.Header("<base>1</base");
    EXPECT_THROW(encoder.encode(m), FException);
    EXPECT_EQ(headerOf(m), "<base>1</base");
    EXPECT_EQ(m.Encoding(), FComMessage::EncodingPlain);
    EXPECT_EQ(m.TotalLength(), 8 + 13);
}

// The constructor's flag governs encode() only; decode() goes by the mark of the message. The same
// compressed bytes under marks 1 and 3 are left alone, and the call still returns 0. Under mark 2
// the header grows from 5 to 22 bytes and the total to 32, while the mark stays 2. It therefore
// tells how the frame arrived, not what form the header has now.
TEST(MessageEncoder, DecodeExpandsOnlyEncoding2)
{
    const std::string packed("\x00\x19\x31\x00\x16", 5);
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        FComMessageEncoder encoder(enabled);

        FComMessage plain = messageWithHeader(packed, 1);
        EXPECT_EQ(encoder.decode(plain), 0);
        EXPECT_EQ(headerOf(plain), packed);
        EXPECT_EQ(plain.HeaderLength(), 5);

        FComMessage other = messageWithHeader(packed, 3);
        EXPECT_EQ(encoder.decode(other), 0);
        EXPECT_EQ(headerOf(other), packed);

        FComMessage m = messageWithHeader(packed, 2);
        EXPECT_EQ(encoder.decode(m), 0);
        EXPECT_EQ(headerOf(m), "<bSuccess>1</bSuccess>");
        EXPECT_EQ(m.Encoding(), FComMessage::EncodingCompressed);
        EXPECT_EQ(m.HeaderLength(), 22);
        EXPECT_EQ(m.ContentLength(), 2);
        EXPECT_EQ(m.TotalLength(), 8 + 22 + 2);
    }
}

// A received view keeps its content in the package; only the header is replaced.
TEST(MessageEncoder, DecodeOfAViewedFrame)
{
    std::vector<unsigned char> frame = {0x0F, 0, 0, 0, 5, 0, 2, 0, 0x00, 0x19, 0x31, 0x00, 0x16, 0xAB, 0xCD};
    Binary view;
    // The false makes this a view that does not own the vector's bytes, so the vector has to
    // outlive both the view and the message parsed from it.
    view.setData(frame.data(), static_cast<long>(frame.size()), false);
    FComMessage m(FComMessage::EncodingPlain);
    ASSERT_TRUE(m.deserializeBin(view));
    FComMessageEncoder encoder(false);
    EXPECT_EQ(encoder.decode(m), 0);
    EXPECT_EQ(headerOf(m), "<bSuccess>1</bSuccess>");
    EXPECT_TRUE(m.Header().OwnsData());
    // The content starts at 8 + 5 = 13. The message still points at that place in the vector after
    // decoding, so the longer header was stored elsewhere and the content was not moved.
    EXPECT_EQ(static_cast<const void*>(m), static_cast<const void*>(frame.data() + 13));
    EXPECT_EQ(m.ContentLength(), 2);
}

TEST(MessageEncoder, SendAndReceiveRoundTrip)
{
    const std::string header =
        "<SessionConnect><strVersion>1.2</strVersion><strIP>10.0.0.1</strIP>"
        "<strSessionUsername>a\\b</strSessionUsername></SessionConnect>";
    // Only the sender has compression switched on. The receiver below has it off and still
    // restores the header, including the backslash in the user name that travels escaped.
    FComMessageEncoder sender(true);
    FComMessage out(FComMessage::EncodingPlain);
    out.Header(header.c_str());
    const unsigned char content[] = {9, 8, 7};
    out.Content(content, 3);
    out.Direction(FComMessage::DirectionOutgoing);
    ASSERT_EQ(sender.encode(out), 0);
    EXPECT_LT(out.HeaderLength(), static_cast<int32_t>(header.size()));
    FRef<Binary> frame = out.serialize();

    FComMessage in(FComMessage::EncodingPlain);
    Binary received(frame->Data(), frame->Size());
    ASSERT_TRUE(in.deserializeBin(received));
    ASSERT_EQ(in.Encoding(), FComMessage::EncodingCompressed);
    FComMessageEncoder receiver(false);
    ASSERT_EQ(receiver.decode(in), 0);
    EXPECT_EQ(headerOf(in), header);
    EXPECT_EQ(in.ContentLength(), 3);
}

}  // namespace
