/*
 * Checks the markup that the XML writer appends to a string: escaped text, open and close tags,
 * and empty elements with one attribute or a whole map of them. Attribute maps hold bare pointers,
 * so the fixture stores the texts they refer to until the test is over. The last tests feed the
 * output to the reader and decode it again, which ties the escaping on one side to the parsing on
 * the other.
 */
#include "FEncXml.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

using namespace FSpace;

namespace {

// Each byte passes through unsigned char, so 0xE4 stays 0xE4 in the wide text and is not
// sign-extended.
template <typename T>
std::basic_string<T> text(const std::string& bytes)
{
    std::basic_string<T> out;
    for (unsigned char c : bytes) {
        out.push_back(static_cast<T>(c));
    }
    return out;
}

// Cuts wide units to their low byte, so it suits texts made of byte values; the test for wider
// characters compares wide strings instead.
template <typename T>
std::string bytesOf(const FMStr<T>& s)
{
    std::string out;
    for (long i = 0; i < s.length(); ++i) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(s.buffer()[i])));
    }
    return out;
}

template <typename T>
class XmlWriterTest : public ::testing::Test {
protected:
    // Keeps the texts that attribute maps point at alive for the test.
    const T* keep(const std::string& bytes)
    {
        m_texts.push_back(text<T>(bytes));
        return m_texts.back().c_str();
    }
    // A deque, because push_back leaves its existing elements where they are. A vector would move
    // the strings as it grows, and a short string can hold its characters inside the object, so
    // pointers handed out earlier would dangle.
    std::deque<std::basic_string<T>> m_texts;
};

using CharTypes = ::testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(XmlWriterTest, CharTypes);

// Quotes and angle brackets become decimal references, '&' becomes &amp;, and the apostrophe,
// control characters and bytes from 0x80 up pass through unchanged.
TYPED_TEST(XmlWriterTest, AddEncodedEscapesFourCharacters)
{
    struct Case {
        std::string raw;
        long length;
        std::string expected;
    };
    // The length counts input units, not output: 2 takes 'a' and '<' and writes "a&#60;". With -1
    // the text runs to its NUL, and a length past the end, such as 100, stops there too.
    const Case cases[] = {
        {"a<b>\"c\"&'d'", -1, "a&#60;b&#62;&#34;c&#34;&amp;'d'"},
        {"a<b>c", 2, "a&#60;"},
        {"a<b>c", 0, ""},
        {"a<b>c", 100, "a&#60;b&#62;c"},
        {"tab\tlf\ncr\r\x01\x7F\x80\xE4\xFF", -1, "tab\tlf\ncr\r\x01\x7F\x80\xE4\xFF"},
        {"&&", -1, "&amp;&amp;"},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        const auto t = text<TypeParam>(c.raw);
        FMStr<TypeParam> out;
        FEncXml<TypeParam>::addEncoded(out, t.c_str(), c.length);
        EXPECT_EQ(bytesOf(out), c.expected) << c.raw << " / " << c.length;
    }
    FMStr<TypeParam> out;
    FEncXml<TypeParam>::addEncoded(out, nullptr, -1);
    EXPECT_EQ(out.length(), 0);

    // A NUL ends the text even within the length.
    const TypeParam withNul[] = {'a', 0, '<'};
    FEncXml<TypeParam>::addEncoded(out, withNul, 3);
    EXPECT_EQ(bytesOf(out), "a");
}

// The '<' between two large units is still escaped, while the units around it are neither turned
// into references nor cut.
TEST(XmlWriterWideTest, CharactersAboveByteRangeStayRaw)
{
    const std::wstring raw = std::wstring(L"x") + wchar_t(0x20AC) + L"<" + wchar_t(0x1F600);
    FMStr<wchar_t> out;
    FEncXml<wchar_t>::addEncoded(out, raw.c_str(), -1);
    EXPECT_EQ(std::wstring(out.buffer(), static_cast<size_t>(out.length())),
              std::wstring(L"x") + wchar_t(0x20AC) + L"&#60;" + wchar_t(0x1F600));
}

TYPED_TEST(XmlWriterTest, AddOpenTagSkipsEmptyEntriesAndKeepsMapOrder)
{
    // Each call of keep returns a new address, so the two entries named a are different keys. The
    // reader's map, which compares names by content, would merge them.
    FMap<const TypeParam*, const TypeParam*> attributes;
    // Keyed by pointer: two entries may carry the same name.
    attributes.add(this->keep("a"), this->keep("1"));
    attributes.add(this->keep("b"), this->keep(""));
    attributes.add(this->keep(""), this->keep("x"));
    attributes.add(this->keep("c"), nullptr);
    attributes.add(nullptr, this->keep("y"));
    attributes.add(this->keep("d"), this->keep("x\"y"));
    attributes.add(this->keep("a"), this->keep("2"));
    FMStr<TypeParam> out;
    FEncXml<TypeParam>::addOpenTag(out, this->keep("tag"), &attributes);
    // An entry is left out when its name or its value is null or empty, which drops four of the
    // seven and leaves the others in the order they were added.
    EXPECT_EQ(bytesOf(out), "<tag a=\"1\" d=\"x&#34;y\" a=\"2\">");
}

// Names are written exactly as given, so the caller has to supply one that is valid in a tag; a
// null name is treated like an empty one.
TYPED_TEST(XmlWriterTest, OpenAndCloseTags)
{
    struct Case {
        std::string name;
        std::string open;
        std::string close;
    };
    const Case cases[] = {
        {"tag", "<tag>", "</tag>"},
        {"a<b", "<a<b>", "</a<b>"},  // names are not escaped
        {"", "<>", "</>"},
    };
    for (const auto& c : cases) {
        FMStr<TypeParam> out;
        FEncXml<TypeParam>::addOpenTag(out, this->keep(c.name), nullptr);
        EXPECT_EQ(bytesOf(out), c.open);
        FMStr<TypeParam> close;
        FEncXml<TypeParam>::addCloseTag(close, this->keep(c.name));
        EXPECT_EQ(bytesOf(close), c.close);
    }
    // Appends, never replaces.
    FMStr<TypeParam> out;
    FEncXml<TypeParam>::addOpenTag(out, this->keep("r"), nullptr);
    FEncXml<TypeParam>::addEncoded(out, this->keep("1<2"), -1);
    FEncXml<TypeParam>::addCloseTag(out, this->keep("r"));
    EXPECT_EQ(bytesOf(out), "<r>1&#60;2</r>");
    FEncXml<TypeParam>::addOpenTag(out, nullptr, nullptr);
    EXPECT_EQ(bytesOf(out), "<r>1&#60;2</r><>");
}

// Here the name alone decides: a null name leaves the attribute out, while a null or empty value
// is still written as k="". An empty name is written too, unlike in the forms that take a map.
TEST(XmlWriterNarrowTest, AddTag)
{
    struct Case {
        const char* attributeName;
        const char* attributeValue;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "<tag />"},
        {nullptr, "v", "<tag />"},
        {"k", nullptr, "<tag k=\"\" />"},
        {"k", "", "<tag k=\"\" />"},
        {"k", "v", "<tag k=\"v\" />"},
        {"", "v", "<tag =\"v\" />"},
        {"k", "v<&>\"'", "<tag k=\"v&#60;&amp;&#62;&#34;'\" />"},
    };
    for (const auto& c : cases) {
        FMStr<char> out;
        FEncXml<char>::addTag(out, "tag", c.attributeName, c.attributeValue);
        EXPECT_EQ(bytesOf(out), c.expected);
    }
}

// The empty element of the open tag's attributes: empty names and values
// left out, map order kept.
TEST(XmlWriterNarrowTest, AddTagWithAttributes)
{
    using Pairs = std::vector<std::pair<const char*, const char*>>;
    const struct {
        // False passes a null pointer, true passes a map even if it has no pairs; both must give
        // the plain empty element.
        bool map;
        Pairs pairs;
        std::string expected;
    } cases[] = {
        {false, {}, "<tag />"},
        {true, {}, "<tag />"},
        {true, {{"a", "1"}, {"b", "2"}}, "<tag a=\"1\" b=\"2\" />"},
        {true, {{"a", ""}, {"", "x"}, {"b", nullptr}, {"c", "3"}}, "<tag c=\"3\" />"},
        {true, {{"k", "v<&>\"'"}}, "<tag k=\"v&#60;&amp;&#62;&#34;'\" />"},
    };
    for (const auto& c : cases) {
        FMap<const char*, const char*> attributes;
        for (const auto& [key, value] : c.pairs) {
            attributes.add(key, value);
        }
        FMStr<char> out;
        FEncXml<char>::addTag(out, "tag", c.map ? &attributes : nullptr);
        EXPECT_EQ(bytesOf(out), c.expected);
    }
}

// What the writer produces, the reader takes back: names whole, values and
// text decoded to what was written.
TYPED_TEST(XmlWriterTest, ReaderDecodesWhatTheWriterEncodes)
{
    // Holds a ready-made "&amp;" to catch escaping or decoding in the wrong number of passes: it
    // is written as &amp;amp; and must come back as &amp; after one decode. The '>' would end the
    // start tag early if it were not escaped in the value.
    const std::string awkward = "a<b>\"c\"&'d' &amp; x>y\t";
    FMap<const TypeParam*, const TypeParam*> attributes;
    attributes.add(this->keep("k"), this->keep(awkward));
    FMStr<TypeParam> out;
    FEncXml<TypeParam>::addOpenTag(out, this->keep("r"), &attributes);
    FEncXml<TypeParam>::addEncoded(out, this->keep(awkward), -1);
    FEncXml<TypeParam>::addOpenTag(out, this->keep("c"), nullptr);
    FEncXml<TypeParam>::addCloseTag(out, this->keep("c"));
    FEncXml<TypeParam>::addCloseTag(out, this->keep("r"));

    FEncXmlDocument<TypeParam> doc;
    ASSERT_TRUE(doc.loadXml(out.buffer()));
    const FEncXmlNode<TypeParam>& root = *doc.m_root;
    ASSERT_EQ(root.m_attributes.getCount(), 1);
    FMStr<TypeParam> value;
    FEncXml<TypeParam>::addDecoded(value, root.m_attributes[0].value.m_begin, root.m_attributes[0].value.m_length);
    EXPECT_EQ(bytesOf(value), awkward);
    ASSERT_NE(root.m_texts, nullptr);
    FMStr<TypeParam> body;
    for (const auto& piece : *root.m_texts) {
        // Decoding appends, so the pieces join up in body in document order.
        FEncXml<TypeParam>::addDecoded(body, piece.m_begin, piece.m_length);
    }
    EXPECT_EQ(bytesOf(body), awkward);
    // Exactly one child means that no '<' in the awkward text was taken for markup.
    EXPECT_EQ(root.m_children.getCount(), 1);
}

TEST(XmlWriterNarrowTest, EmptyElementTagReadsBack)
{
    FMStr<char> out;
    FEncXml<char>::addTag(out, "cmd", "id", "a\"b");
    FEncXmlDocument<char> doc;
    long end = 0;
    ASSERT_TRUE(doc.loadXml(out.buffer(), out.length(), end));
    // The tag ends with the output's last character, so nothing follows the '>' and the end
    // position is the length less one.
    EXPECT_EQ(end, out.length() - 1);
    EXPECT_TRUE(doc.m_root->m_tag == "cmd");
    ASSERT_EQ(doc.m_root->m_attributes.getCount(), 1);
    FMStr<char> value;
    FEncXml<char>::addDecoded(value, doc.m_root->m_attributes[0].value.m_begin, doc.m_root->m_attributes[0].value.m_length);
    EXPECT_EQ(bytesOf(value), "a\"b");
}

}  // namespace
