/*
 * Drives the XML reader with byte texts in char and wchar_t form and checks what it accepts, where
 * it stops and how long its results stay valid. Helpers widen a literal to the character type
 * under test and turn fragments, attributes, text pieces and child tags back into byte strings, so
 * one expected value serves both widths. A fragment is a pointer and a length into text held
 * elsewhere, so the tests keep that text alive while they read nodes. The cases go from whole
 * documents to single tags, node copies and moves, and entity decoding. Behaviour that depends on
 * the character width sits in the plain tests at the end.
 */
#include "FEncXml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace FSpace;

namespace {

// Test texts are written as bytes; the wide variant gets each byte
// zero-extended, as the system holds UTF-8 text.
template <typename T>
std::basic_string<T> text(const std::string& bytes)
{
    std::basic_string<T> out;
    // Going through unsigned char matters where char is signed: the byte 0xEF must become the wide
    // unit 0xEF, not a sign-extended value.
    for (unsigned char c : bytes) {
        out.push_back(static_cast<T>(c));
    }
    return out;
}

// Copies by count, so a NUL inside the range is kept. A wide unit is cut to its low byte (0x20AC
// becomes 0xAC), so tests about characters above 255 compare wide strings directly.
template <typename T>
std::string bytesOf(const T* p, long n)
{
    std::string out;
    for (long i = 0; i < n; ++i) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(p[i])));
    }
    return out;
}

// Gives a fragment that was never set its own marker, so a failed comparison tells it from a
// parsed but empty name, which yields an empty string.
template <typename T>
std::string bytesOf(const FEncXmlFragment<T>& f)
{
    return f.m_begin ? bytesOf(f.m_begin, f.m_length) : std::string("<null>");
}

template <typename T>
std::string bytesOf(const FMStr<T>& s)
{
    return bytesOf(s.buffer(), s.length());
}

// A negative length stands for the whole text. A length of zero or more is passed on unchanged,
// which lets a case cut the text in the middle of a reference.
template <typename T>
std::string decoded(const std::string& raw, long length = -1)
{
    const auto t = text<T>(raw);
    FMStr<T> out;
    FEncXml<T>::addDecoded(out, t.c_str(), length < 0 ? static_cast<long>(t.size()) : length);
    return bytesOf(out);
}

// Lists the pairs in the map's own iteration order, so comparing with an expected vector checks
// the order as well as the content.
template <typename T>
std::vector<std::pair<std::string, std::string>> attributesOf(const FEncXmlNode<T>& node)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : node.m_attributes) {
        out.emplace_back(bytesOf(pair.key), bytesOf(pair.value));
    }
    return out;
}

// A null m_texts and an empty list both give an empty vector here. Tests that care about the
// difference check the pointer itself.
template <typename T>
std::vector<std::string> piecesOf(const FEncXmlNode<T>& node)
{
    std::vector<std::string> out;
    if (node.m_texts) {
        for (const auto& piece : *node.m_texts) {
            out.push_back(bytesOf(piece));
        }
    }
    return out;
}

// Looks one level down and no further; grandchildren are checked by calling it again on a child.
template <typename T>
std::vector<std::string> childTagsOf(const FEncXmlNode<T>& node)
{
    std::vector<std::string> out;
    for (const auto& child : node.m_children) {
        out.push_back(bytesOf(child.m_tag));
    }
    return out;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

template <typename T>
class XmlParserTest : public ::testing::Test {
protected:
    // Parses a whole document from a NUL-terminated text.
    bool load(const std::string& bytes)
    {
        // Replacing m_source while an earlier document is still loaded is fine, because the
        // document parses its own copy of the text.
        m_source = text<T>(bytes);
        return m_doc.loadXml(m_source.c_str());
    }
    // Needs a load that succeeded before it: m_root is null in a fresh document, and also after a
    // first load that fails.
    const FEncXmlNode<T>& root() const { return *m_doc.m_root; }

    std::basic_string<T> m_source;
    FEncXmlDocument<T> m_doc;
};

using CharTypes = ::testing::Types<char, wchar_t>;
// Each TYPED_TEST below runs once with char and once with wchar_t, so its expectations must hold
// for both.
TYPED_TEST_SUITE(XmlParserTest, CharTypes);

TYPED_TEST(XmlParserTest, AcceptsAndRejects)
{
    struct Case {
        const char* text;
        bool ok;
    };
    // The refused texts fall into groups: declarations, comments, CDATA and doctypes; anything
    // ahead of the first '<', even a blank or a byte order mark; end tags that differ in case, by
    // a blank or in nesting; and text that ends before the root is closed. Text after the root's
    // end is ignored, so it can't make a load fail.
    const Case cases[] = {
        {"<a/>", true},
        {"<a />", true},
        {"<a></a>", true},
        {"<a>x</a>", true},
        {"<a><b/><c>1</c></a>", true},
        {"<a>x</a>trailing", true},
        {"<a>x</a><b>", true},  // only the root element is read
        {"<a b='x>y'>t</a>", true},
        {"<a b=c d=\"e\"></a>", true},
        {"<>x</>", true},  // an empty name is still a parsed name
        {"<?xml version=\"1.0\"?><a/>", false},
        {"<a><!-- c --></a>", false},
        {"<a><![CDATA[x]]></a>", false},
        {"<!DOCTYPE a><a/>", false},
        {" <a/>", false},
        {"\n<a/>", false},
        {"\xEF\xBB\xBF<a/>", false},
        {"<a>x</A>", false},
        {"<a>x</a >", false},
        {"<a>x</a", false},
        {"<a>x", false},
        {"<a>", false},
        {"<a><bcd", false},
        {"<a><b></a>", false},
        {"<a><b>x</b>", false},
        {"a/>", false},
        {"abc<a/>", false},
        {"<a", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // A new document for each case, because a failed load keeps the content of an earlier one
        // and the null checks below would then see the previous case.
        FEncXmlDocument<TypeParam> doc;
        const auto t = text<TypeParam>(c.text);
        EXPECT_EQ(doc.loadXml(t.c_str()), c.ok) << c.text;
        // Root and text are set together or not at all, so a caller may test either one.
        EXPECT_EQ(doc.m_root.isNull(), !c.ok) << c.text;
        EXPECT_EQ(doc.m_text.isNull(), !c.ok) << c.text;
    }
    FEncXmlDocument<TypeParam> doc;
    EXPECT_FALSE(doc.loadXml(static_cast<const TypeParam*>(nullptr)));
}

TYPED_TEST(XmlParserTest, LengthBelowFourFails)
{
    const auto t = text<TypeParam>("<a/>");
    // The constructor has no return value, so a null tag is how a caller sees that nothing was
    // parsed. The text is a complete element of four units; only the length passed in makes this
    // one fail.
    FEncXmlNode<TypeParam> shortNode(t.c_str(), 3);
    EXPECT_TRUE(shortNode.m_tag.isNull());
    FEncXmlNode<TypeParam> node(t.c_str(), 4);
    EXPECT_EQ(bytesOf(node.m_tag), "a");
    EXPECT_EQ(node.m_children.getCount(), 0);
}

TYPED_TEST(XmlParserTest, RepeatedAttributeReplacesInPlace)
{
    // The second b overwrites the value in the slot of the first, so b stays ahead of x and the
    // result is b=d, x=1.
    ASSERT_TRUE(this->load("<a b=\"c\" x=\"1\" b=\"d\">x</a>"));
    EXPECT_EQ(attributesOf(this->root()), (Attrs{{"b", "d"}, {"x", "1"}}));
}

// Past a handful of names the parser merges attributes in one sorted pass;
// the outcome must be what adding them one by one to the map gives.
TYPED_TEST(XmlParserTest, ManyAttributesKeepFirstOrderAndLastValue)
{
    // The name counts and totals cover lists with many repeats and lists with none. As 7 shares no
    // factor with 3, 8, 9 or 40, the names don't repeat until all of them have come up: 40 names
    // with 20 attributes gives 20 different names, while 3 names with 5 attributes gives n0, n1,
    // n2, n0, n1 and so the result n0=3, n1=4, n2=2.
    for (int distinct : {3, 8, 9, 40}) {
        for (int total : {5, 8, 9, 20, 200}) {
            std::string tag = "<e";
            Attrs expected;
            for (int i = 0; i < total; ++i) {
                // A spread-out order of names, each seen several times.
                const std::string name = "n" + std::to_string((i * 7) % distinct);
                const std::string value = std::to_string(i);
                tag += " " + name + "=\"" + value + "\"";
                // A plain linear search serves as the reference: a new name goes to the end, a
                // known one keeps its place and takes the later value.
                auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& p) { return p.first == name; });
                if (it == expected.end()) {
                    expected.emplace_back(name, value);
                } else {
                    it->second = value;
                }
            }
            tag += "/>";
            ASSERT_TRUE(this->load(tag)) << tag;
            EXPECT_EQ(attributesOf(this->root()), expected) << distinct << " names, " << total << " attributes";
        }
    }
}

// The map handed in already has an entry, whose key and value point into other buffers than the
// tag. The parser must match names by content across those buffers and add to the map without
// emptying it first.
TYPED_TEST(XmlParserTest, DecodeNextTagMergesIntoAFilledMap)
{
    const auto existing = text<TypeParam>("keep");
    const auto zero = text<TypeParam>("0");
    typename FEncXml<TypeParam>::Attributes attributes;
    attributes.add({existing.c_str(), 4}, {zero.c_str(), 1});
    std::string tag = "<t";
    for (int i = 0; i < 12; ++i) {
        // Twelve attributes over ten names: a0 and a1 come up twice, and their second values are
        // 10 and 11.
        tag += " a" + std::to_string(i % 10) + "=\"" + std::to_string(i) + "\"";
    }
    tag += " keep=\"new\">";
    const auto t = text<TypeParam>(tag);
    FEncXmlFragment<TypeParam> name;
    long end = 0;
    // Starts with the opposite of the expected result, so the check below proves that the call
    // wrote it.
    bool selfClosing = true;
    ASSERT_TRUE(FEncXml<TypeParam>::decodeNextTag(t.c_str(), name, attributes, end, selfClosing));
    // The entry that was there first keeps the first place although its new value comes last in
    // the tag.
    Attrs expected{{"keep", "new"}};
    for (int i = 0; i < 10; ++i) {
        expected.emplace_back("a" + std::to_string(i), std::to_string(i < 2 ? i + 10 : i));
    }
    Attrs got;
    for (const auto& pair : attributes) {
        got.emplace_back(bytesOf(pair.key), bytesOf(pair.value));
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(selfClosing);
    EXPECT_EQ(end, static_cast<long>(tag.size()) - 1);
}

// Pins down how one tag is split, including input that strict XML would refuse. The call returns
// true for every row, so malformed attributes show up only as entries dropped or oddly split.
TYPED_TEST(XmlParserTest, AttributeSyntax)
{
    struct Case {
        const char* tag;
        const char* name;
        Attrs attributes;
    };
    // A space ends the tag name, but a tab or line feed does not and becomes part of it. An
    // unquoted value runs to the next space or the end of the tag, and apostrophes belong to it. A
    // space before '=' stays in the attribute name; one after it makes the value empty, and the
    // quoted part that follows is lost. A double quote that is not closed drops that attribute and
    // keeps those before it. An end tag decodes with its slash as part of the name, except "</>",
    // whose name is empty.
    const Case cases[] = {
        {"<a b=c d=\"e\">", "a", {{"b", "c"}, {"d", "e"}}},
        {"<a b=c>", "a", {{"b", "c"}}},
        {"<a b='c'>", "a", {{"b", "'c'"}}},
        {"<a b =\"c\">", "a", {{"b ", "c"}}},
        {"<a b=\"c\"d=\"e\">", "a", {{"b", "c"}, {"d", "e"}}},
        {"<a b= \"c\">", "a", {{"b", ""}}},
        {"<a b=>", "a", {{"b", ""}}},
        {"<a =\"v\">", "a", {{"", "v"}}},
        {"<a b=\"c>", "a", {}},
        {"<a b=\"c\" d=\"e>", "a", {{"b", "c"}}},
        {"<a  \t\r\n b=\"c\"   >", "a", {{"b", "c"}}},
        {"<a b>", "a", {}},
        {"<a\tb=\"c\">", "a\tb=\"c\"", {}},
        {"<a\n b=\"c\">", "a\n", {{"b", "c"}}},
        {"<ab/>", "ab", {}},
        {"<ab />", "ab", {}},
        {"<ab c=\"d\"/>", "ab", {{"c", "d"}}},
        {"<ab c=d/>", "ab", {{"c", "d"}}},
        {"</ab>", "/ab", {}},
        {"<>", "", {}},
        {"< a>", "", {}},
        {"</>", "", {}},
    };
    for (const auto& c : cases) {
        const auto t = text<TypeParam>(c.tag);
        FEncXmlFragment<TypeParam> name;
        typename FEncXml<TypeParam>::Attributes attributes;
        long end = 0;
        bool selfClosing = false;
        ASSERT_TRUE(FEncXml<TypeParam>::decodeNextTag(t.c_str(), name, attributes, end, selfClosing)) << c.tag;
        // An empty name still points into the text. That keeps "<>" apart from a fragment that was
        // never filled in.
        EXPECT_FALSE(name.isNull()) << c.tag;
        EXPECT_EQ(bytesOf(name), c.name) << c.tag;
        Attrs got;
        for (const auto& pair : attributes) {
            got.emplace_back(bytesOf(pair.key), bytesOf(pair.value));
        }
        EXPECT_EQ(got, c.attributes) << c.tag;
        // The end position is the zero-based index of the '>', so "<ab/>" gives 4 and reading goes
        // on at end + 1.
        EXPECT_EQ(end, static_cast<long>(std::string(c.tag).size()) - 1) << c.tag;
    }
}

// The variables are shared by the calls on purpose: what one call leaves behind shows whether the
// next one wrote its outputs.
TYPED_TEST(XmlParserTest, DecodeNextTagScanning)
{
    FEncXmlFragment<TypeParam> name;
    typename FEncXml<TypeParam>::Attributes attributes;
    long end = 42;
    bool selfClosing = true;

    const auto leading = text<TypeParam>("xy<ab/>z");
    ASSERT_TRUE(FEncXml<TypeParam>::decodeNextTag(leading.c_str(), name, attributes, end, selfClosing));
    EXPECT_EQ(bytesOf(name), "ab");
    EXPECT_TRUE(selfClosing);
    // The index counts from the start of the text passed in, not from the '<': two skipped
    // characters and then "<ab/>" put the '>' at 6.
    EXPECT_EQ(end, 6);

    // No '<' at all: end and selfClosing are left alone.
    end = 42;
    const auto none = text<TypeParam>("abc>");
    EXPECT_FALSE(FEncXml<TypeParam>::decodeNextTag(none.c_str(), name, attributes, end, selfClosing));
    EXPECT_EQ(end, 42);
    EXPECT_TRUE(selfClosing);

    const auto open = text<TypeParam>("<abc");
    EXPECT_FALSE(FEncXml<TypeParam>::decodeNextTag(open.c_str(), name, attributes, end, selfClosing));
    // A '<' without a '>' sets end to -1. Both failures return false, so end is what tells an
    // unfinished tag from a text with no tag, where it keeps its old value.
    EXPECT_EQ(end, -1);

    EXPECT_FALSE(FEncXml<TypeParam>::decodeNextTag(nullptr, name, attributes, end, selfClosing));
}

// Text and child elements go into two separate lists. The lists alone don't say that b stood
// between t1 and t2; a caller who needs the mixed order has to compare where the fragments point.
TYPED_TEST(XmlParserTest, PiecesAndChildrenKeepTheirOwnOrder)
{
    ASSERT_TRUE(this->load("<a>t1<b>1</b>t2<c>2</c>t3</a>"));
    EXPECT_EQ(piecesOf(this->root()), (Strings{"t1", "t2", "t3"}));
    EXPECT_EQ(childTagsOf(this->root()), (Strings{"b", "c"}));
    EXPECT_EQ(piecesOf(this->root().m_children[0]), (Strings{"1"}));

    ASSERT_TRUE(this->load("<a>\n  <b>1</b>\n</a>"));
    // White space between elements is kept as ordinary text, so indented input yields pieces that
    // a caller must expect.
    EXPECT_EQ(piecesOf(this->root()), (Strings{"\n  ", "\n"}));

    ASSERT_TRUE(this->load("<a><b/></a>"));
    // Without character data the list is not created at all, so m_texts must be checked for null
    // before it is used.
    EXPECT_EQ(this->root().m_texts, nullptr);
    EXPECT_EQ(childTagsOf(this->root()), (Strings{"b"}));
}

// The first '>' ends a tag even between quotes, so a value holding that character survives only
// when it is written as a reference such as &#62;.
TYPED_TEST(XmlParserTest, QuotesDoNotHideTheEndOfATag)
{
    ASSERT_TRUE(this->load("<a b='c'>t</a>"));
    EXPECT_EQ(attributesOf(this->root()), (Attrs{{"b", "'c'"}}));

    ASSERT_TRUE(this->load("<a b='x>y'>t</a>"));
    EXPECT_EQ(bytesOf(this->root().m_tag), "a");
    // The value is unquoted (apostrophes are ordinary) and runs to the end of the tag.
    EXPECT_EQ(attributesOf(this->root()), (Attrs{{"b", "'x"}}));
    // The tag ended at index 7, inside the quotes, so the rest of the intended value becomes the
    // first characters of the element's text.
    EXPECT_EQ(piecesOf(this->root()), (Strings{"y'>t"}));
}

// The offsets are counted in the text <a k="v">x</a>: the name is at 1, the value at 6 just after
// its quote, and the text at 9. Whoever keeps a fragment must therefore keep the document's text
// too.
TYPED_TEST(XmlParserTest, FragmentsPointIntoTheDocumentCopy)
{
    ASSERT_TRUE(this->load("<a k=\"v\">x</a>"));
    const TypeParam* base = this->m_doc.m_text->buffer();
    ASSERT_NE(base, this->m_source.c_str());
    EXPECT_EQ(this->root().m_tag.m_begin, base + 1);
    EXPECT_EQ(this->root().m_attributes[0].value.m_begin, base + 6);
    EXPECT_EQ((*this->root().m_texts)[0].m_begin, base + 9);
    // The length leaves out the terminating NUL, as the source's size does.
    EXPECT_EQ(this->m_doc.m_text->length(), static_cast<long>(this->m_source.size()));
}

TYPED_TEST(XmlParserTest, FailedLoadKeepsThePreviousContent)
{
    ASSERT_TRUE(this->load("<a>1</a>"));
    // Comparing addresses, not just content, shows that the old tree stays in place and is not
    // rebuilt. These pointers serve for comparison only, and only until the next load that
    // succeeds.
    const auto* rootBefore = this->m_doc.m_root.get();
    const auto* textBefore = this->m_doc.m_text.get();
    // The end tag doesn't match, so this fails after the start tag and the text have already been
    // read. It also replaces m_source, yet the old root must stay readable.
    EXPECT_FALSE(this->load("<b>2</c>"));
    EXPECT_EQ(this->m_doc.m_root.get(), rootBefore);
    EXPECT_EQ(this->m_doc.m_text.get(), textBefore);
    EXPECT_EQ(bytesOf(this->root().m_tag), "a");

    ASSERT_TRUE(this->load("<b>2</b>"));
    EXPECT_EQ(bytesOf(this->root().m_tag), "b");
}

// A true result does not prove that an element was read. When the text doesn't begin with a tag,
// parseXML returns true and changes neither the node nor end, so callers have to look at m_tag as
// well.
TYPED_TEST(XmlParserTest, ParseOfTextWithoutTagLeavesTheNodeAlone)
{
    const auto t = text<TypeParam>("abcd<a/>");
    FEncXmlNode<TypeParam> node;
    long end = 5;
    bool selfClosing = true;
    EXPECT_TRUE(node.parseXML(t.c_str(), static_cast<long>(t.size()), end, selfClosing));
    EXPECT_TRUE(node.m_tag.isNull());
    EXPECT_EQ(end, 5);

    FEncXmlNode<TypeParam> built(t.c_str(), static_cast<long>(t.size()));
    EXPECT_TRUE(built.m_tag.isNull());
    EXPECT_FALSE(node.parseXML(nullptr, 10, end, selfClosing));
}

TYPED_TEST(XmlParserTest, ParseReportsEndAndSelfClosing)
{
    const auto t = text<TypeParam>("<a><b/>x</a>tail");
    FEncXmlNode<TypeParam> node;
    long end = 0;
    bool selfClosing = true;
    ASSERT_TRUE(node.parseXML(t.c_str(), static_cast<long>(t.size()), end, selfClosing));
    // The index of the last '>' of the root's end tag; the four characters of "tail" after it are
    // left to the caller.
    EXPECT_EQ(end, 11);
    // The flag speaks for the element that was parsed, not for the self-closing b inside it.
    EXPECT_FALSE(selfClosing);

    const auto s = text<TypeParam>("<a k=\"v\" />tail");
    FEncXmlNode<TypeParam> single;
    ASSERT_TRUE(single.parseXML(s.c_str(), static_cast<long>(s.size()), end, selfClosing));
    EXPECT_EQ(end, 10);
    EXPECT_TRUE(selfClosing);
    EXPECT_EQ(attributesOf(single), (Attrs{{"k", "v"}}));
}

// The failure comes late, when c is never closed: by then the tag, an attribute, a text piece and
// a finished child had been read. All of it must go, so that no half-built element can be taken
// for a real one.
TYPED_TEST(XmlParserTest, ANodeWhoseParseFailsIsCleared)
{
    const auto t = text<TypeParam>("<a k=\"v\">x<b>y</b><c>");
    FEncXmlNode<TypeParam> node(t.c_str(), static_cast<long>(t.size()));
    EXPECT_TRUE(node.m_tag.isNull());
    EXPECT_EQ(node.m_children.getCount(), 0);
    EXPECT_EQ(node.m_texts, nullptr);
    EXPECT_EQ(node.m_attributes.getCount(), 0);
}

TYPED_TEST(XmlParserTest, NestingDepthIsLimited)
{
    // Builds the given number of nested elements with one x in the innermost: depth 2 gives
    // <e><e>x</e></e>.
    auto nested = [](long depth) {
        std::string s;
        for (long i = 0; i < depth; ++i) {
            s += "<e>";
        }
        s += "x";
        for (long i = 0; i < depth; ++i) {
            s += "</e>";
        }
        return s;
    };
    ASSERT_TRUE(this->load(nested(FEncXmlNode<TypeParam>::MaxDepth)));
    const FEncXmlNode<TypeParam>* node = &this->root();
    // Counting starts at 1 because the root itself is the first level. The walk stops at the
    // innermost element, which has no child.
    long depth = 1;
    while (node->m_children.getCount() == 1) {
        node = &node->m_children[0];
        ++depth;
    }
    EXPECT_EQ(depth, FEncXmlNode<TypeParam>::MaxDepth);
    EXPECT_EQ(piecesOf(*node), (Strings{"x"}));

    EXPECT_FALSE(this->load(nested(FEncXmlNode<TypeParam>::MaxDepth + 1)));
    // Far beyond the limit the parse fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(this->load(nested(200000)));
    EXPECT_FALSE(this->load(std::string(300000, '<') + ">"));
    // The earlier document is still the content.
    EXPECT_EQ(bytesOf(this->root().m_tag), "e");

    // Self-closing elements count as a level too.
    std::string deepEmpty;
    // One level short of the limit, which leaves room for exactly one more. There <f/> fits, but
    // with another <e> around it, it would be at MaxDepth + 1.
    for (long i = 0; i < FEncXmlNode<TypeParam>::MaxDepth - 1; ++i) {
        deepEmpty += "<e>";
    }
    std::string closing;
    for (long i = 0; i < FEncXmlNode<TypeParam>::MaxDepth - 1; ++i) {
        closing += "</e>";
    }
    EXPECT_TRUE(this->load(deepEmpty + "<f/>" + closing));
    EXPECT_FALSE(this->load(deepEmpty + "<e><f/></e>" + closing));
}

// Looks at direct children only: the a inside b, with the text 2, is not in the result. Matches
// come in document order, so found[1] is the child at index 2.
TYPED_TEST(XmlParserTest, GetElementsByTagNameCopiesDirectChildren)
{
    ASSERT_TRUE(this->load("<r><a>1</a><b><a>2</a></b><a k=\"v\">3</a></r>"));
    const auto name = text<TypeParam>("a");
    FList<FEncXmlNode<TypeParam>> found = this->root().getElementsByTagName(name.c_str());
    ASSERT_EQ(found.getCount(), 2);
    EXPECT_EQ(piecesOf(found[0]), (Strings{"1"}));
    EXPECT_EQ(piecesOf(found[1]), (Strings{"3"}));
    EXPECT_EQ(attributesOf(found[1]), (Attrs{{"k", "v"}}));
    // A deep copy: its own lists, the same text.
    EXPECT_NE(found[1].m_texts, this->root().m_children[2].m_texts);
    // Both copies of the fragment point at the same characters. The nodes in the result therefore
    // depend on the document's text and must not be read once that is gone.
    EXPECT_EQ((*found[1].m_texts)[0].m_begin, (*this->root().m_children[2].m_texts)[0].m_begin);

    const auto upper = text<TypeParam>("A");
    // Names compare with their case, as end tags do.
    EXPECT_EQ(this->root().getElementsByTagName(upper.c_str()).getCount(), 0);
    EXPECT_EQ(this->root().getElementsByTagName(nullptr).getCount(), 0);

    ASSERT_TRUE(this->load("<r><>1</><a/></r>"));
    // A null name counts as an empty one, so it finds the element written as <>. The document
    // before had no such child, and there the same call found nothing.
    EXPECT_EQ(this->root().getElementsByTagName(nullptr).getCount(), 1);
}

TYPED_TEST(XmlParserTest, NodeCopiesAreDeep)
{
    ASSERT_TRUE(this->load("<r a=\"1\">t<b><c/></b></r>"));
    FEncXmlNode<TypeParam> copy(this->root());
    EXPECT_EQ(childTagsOf(copy), (Strings{"b"}));
    EXPECT_EQ(childTagsOf(copy.m_children[0]), (Strings{"c"}));
    // Different addresses show that the child nodes themselves were copied, not just the list that
    // holds them.
    EXPECT_NE(&copy.m_children[0], &this->root().m_children[0]);
    EXPECT_NE(copy.m_texts, this->root().m_texts);
    EXPECT_EQ(attributesOf(copy), (Attrs{{"a", "1"}}));

    FEncXmlNode<TypeParam> assigned;
    assigned = copy;
    // Clearing the source of the assignment must leave the target whole, down to the grandchild
    // checked below.
    copy.clear();
    EXPECT_TRUE(copy.m_tag.isNull());
    EXPECT_EQ(piecesOf(assigned), (Strings{"t"}));
    EXPECT_EQ(childTagsOf(assigned.m_children[0]), (Strings{"c"}));
}

// A parsed tree lives in its root's arena: nodes that leave it, or that
// take new content, must outlive the tree and release what they hold (the
// sanitizer build reports a use after free or a leak).
TYPED_TEST(XmlParserTest, NodesLeavingOrChangingATreeOutliveIt)
{
    // Both texts are declared before the nodes, so they outlast every fragment that points into
    // them.
    const auto t = text<TypeParam>("<r><a k=\"v\">1<b>2</b>3</a><c><d x=\"y\"/></c></r>");
    const auto other = text<TypeParam>("<n m=\"1\"><o>p</o></n>");
    // Declared outside the inner block, so both are still there after the tree they were taken
    // from has been destroyed.
    FEncXmlNode<TypeParam> moved;
    FEncXmlNode<TypeParam> assigned;
    {
        FEncXmlNode<TypeParam> root(t.c_str(), static_cast<long>(t.size()));
        ASSERT_EQ(childTagsOf(root), (Strings{"a", "c"}));
        // Moving a child out takes its content but not its place in the list: c is still at index
        // 1 in the next line, and index 0 is filled again further down.
        moved = std::move(root.m_children[0]);
        assigned = root.m_children[1];
        // New content in a node of the tree: a parsed element, a copy, a cleared node.
        long end = 0;
        bool selfClosing = false;
        ASSERT_TRUE(root.m_children[0].parseXML(other.c_str(), static_cast<long>(other.size()), end, selfClosing));
        EXPECT_EQ(childTagsOf(root.m_children[0]), (Strings{"o"}));
        EXPECT_EQ(attributesOf(root.m_children[0]), (Attrs{{"m", "1"}}));
        // Replaces d, two levels below the root, by an element that was parsed on its own.
        // Clearing its parent afterwards must also release what this newcomer brought along.
        root.m_children[1].m_children[0] = FEncXmlNode<TypeParam>(other.c_str(), static_cast<long>(other.size()));
        EXPECT_EQ(childTagsOf(root.m_children[1]), (Strings{"n"}));
        root.m_children[1].clear();
        EXPECT_EQ(root.m_children[1].m_children.getCount(), 0);
    }
    // The root is gone from here on. If the moved node or the copy still relied on the root's
    // memory, these reads would touch freed storage.
    EXPECT_EQ(bytesOf(moved.m_tag), "a");
    EXPECT_EQ(piecesOf(moved), (Strings{"1", "3"}));
    EXPECT_EQ(attributesOf(moved), (Attrs{{"k", "v"}}));
    EXPECT_EQ(piecesOf(moved.m_children[0]), (Strings{"2"}));
    EXPECT_EQ(childTagsOf(assigned), (Strings{"d"}));
    EXPECT_EQ(attributesOf(assigned.m_children[0]), (Attrs{{"x", "y"}}));

    // A root moves with its arena; a parse replaces what the node held.
    FEncXmlNode<TypeParam> root(t.c_str(), static_cast<long>(t.size()));
    FEncXmlNode<TypeParam> taken(std::move(root));
    // A moved-from root must be left empty and usable, which is why it is read here on purpose.
    EXPECT_TRUE(root.m_tag.isNull());
    EXPECT_EQ(root.m_children.getCount(), 0);
    EXPECT_EQ(childTagsOf(taken.m_children[1]), (Strings{"d"}));
    long end = 0;
    bool selfClosing = false;
    // Parsing into a root that already holds a tree must drop that tree first; a and c would
    // otherwise still be among the children.
    ASSERT_TRUE(taken.parseXML(other.c_str(), static_cast<long>(other.size()), end, selfClosing));
    EXPECT_EQ(childTagsOf(taken), (Strings{"o"}));
    EXPECT_EQ(piecesOf(taken), (Strings{}));
}

// Whatever the shape of the text, the arena of its tree stays within a
// fixed multiple of its length.
TYPED_TEST(XmlParserTest, ArenaIsBoundedByTheTextLength)
{
    auto repeat = [](const std::string& part, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += part;
        }
        return out;
    };
    // The shapes vary what an element costs relative to its text: many tiny children, mixed text,
    // attributes, one long text. The nested shape goes 201 levels deep, counting <b/>, so it loads
    // only while MaxDepth is at least that. <r/> must stay last, because the check after the loop
    // reads the root that this load leaves.
    const std::string shapes[] = {
        "<r>" + repeat("<a/>", 20000) + "</r>",
        "<r>" + repeat("x<a/>", 20000) + "</r>",
        "<r>" + repeat("<a>x</a>", 20000) + "</r>",
        repeat("<a>", 200) + repeat("x<b/>", 5000) + repeat("</a>", 200),
        "<r>" + repeat("<a k=\"v\"/>", 5000) + "</r>",
        "<r>" + std::string(100000, 'x') + "</r>",
        "<r/>",
    };
    for (const std::string& shape : shapes) {
        ASSERT_TRUE(this->load(shape)) << shape.substr(0, 40);
        // For the first shape, 80007 characters long, the limit is 64 * 80007 + 1024 = 5121472
        // bytes. The message shows just the first 40 characters, as a shape can be 100000 long.
        EXPECT_LE(this->root().arenaBytes(), 64 * shape.size() + 1024) << shape.substr(0, 40);
    }
    // The root is <r/> by now: with no attributes, text or children it needs no arena memory.
    EXPECT_EQ(this->root().arenaBytes(), 0u);
}

TYPED_TEST(XmlParserTest, TagName)
{
    ASSERT_TRUE(this->load("<abc/>"));
    FMStr<TypeParam> name = this->root().TagName();
    EXPECT_EQ(bytesOf(name), "abc");
    // Three characters and the terminating NUL: the name is a copy that can be used as a C string,
    // unlike the fragment it comes from.
    EXPECT_EQ(name.capacity(), 4);
    EXPECT_EQ(name.buffer()[3], 0);

    FEncXmlNode<TypeParam> empty;
    EXPECT_EQ(empty.TagName().length(), 0);
    // The copy ends at an embedded NUL; a leading NUL gives an empty name.
    const TypeParam withNul[] = {'a', 0, 'b'};
    // The tag is set by hand with a length of 3, but the copy follows C string rules and ends at
    // the NUL after the first character.
    empty.m_tag = FEncXmlFragment<TypeParam>(withNul, 3);
    EXPECT_EQ(bytesOf(empty.TagName()), "a");
    empty.m_tag = FEncXmlFragment<TypeParam>(withNul + 1, 2);
    EXPECT_EQ(empty.TagName().length(), 0);
    ASSERT_TRUE(this->load("<>x</>"));
    EXPECT_EQ(this->root().TagName().length(), 0);
}

// Equality is about content: the same letters at another address are equal, while a different
// length or case is not. Empty, never set and a null C string all count as the same, so equality
// can't tell a missing name from an empty one.
TYPED_TEST(XmlParserTest, FragmentEquality)
{
    const auto t = text<TypeParam>("abcabd");
    const auto abc = text<TypeParam>("abc");
    const auto ab = text<TypeParam>("ab");
    const auto abcd = text<TypeParam>("abcd");
    const auto upper = text<TypeParam>("ABC");
    const FEncXmlFragment<TypeParam> first(t.c_str(), 3), second(t.c_str() + 3, 3), same(t.c_str(), 3),
        prefix(t.c_str(), 2), empty(t.c_str(), 0), never;
    EXPECT_TRUE(first == abc.c_str());
    EXPECT_FALSE(first == ab.c_str());
    EXPECT_FALSE(first == abcd.c_str());
    EXPECT_FALSE(first == upper.c_str());
    EXPECT_FALSE(second == abc.c_str());
    EXPECT_TRUE(first == same);
    EXPECT_FALSE(first == second);
    EXPECT_FALSE(first == prefix);
    // Both sides read "ab" but start three units apart, so comparing addresses alone would give
    // the wrong answer.
    EXPECT_TRUE(prefix == FEncXmlFragment<TypeParam>(t.c_str() + 3, 2));
    EXPECT_TRUE(empty == static_cast<const TypeParam*>(nullptr));
    EXPECT_TRUE(never == static_cast<const TypeParam*>(nullptr));
    EXPECT_TRUE(empty == never);
    EXPECT_FALSE(first == static_cast<const TypeParam*>(nullptr));

    // Attribute lookup by C string goes through the fragment's equality.
    ASSERT_TRUE(this->load("<a x=\"1\" y=\"2\"/>"));
    long index = -5;
    const auto y = text<TypeParam>("y");
    EXPECT_TRUE(this->root().m_attributes.containsEqual(y.c_str(), index));
    // The position counts from zero, and the call replaces the -5 that was set before.
    EXPECT_EQ(index, 1);
    const auto z = text<TypeParam>("Y");
    EXPECT_FALSE(this->root().m_attributes.containsEqual(z.c_str(), index));
}

// A reference runs from '&' to the next ';' within the length. If there is no such ';', the
// characters are copied as they stand; if there is one but the name is unknown, the whole
// reference disappears. Names are matched with their case, so &AMP; is dropped.
TYPED_TEST(XmlParserTest, AddDecoded)
{
    struct Case {
        const char* raw;
        long length;
        // A std::string, because some expected results contain a NUL character that a C string
        // could not show.
        std::string expected;
    };
    // Numbers are cut to 16 bits: 65537 is 65536 + 1 and gives 1. A decimal number stops at the
    // first character that is no digit, so "65x" gives 65, and "X41" or nothing at all gives 0,
    // which is still written as a NUL character. The lengths 4 and 6 fall before and after the ';'
    // of x&amp;yz, so the first leaves the reference raw and the second decodes it.
    const Case cases[] = {
        {"plain text", -1, "plain text"},
        {"x&foo;y", -1, "xy"},
        {"&amp", -1, "&amp"},
        {"a&b", -1, "a&b"},
        {"&&&", -1, "&&&"},
        {"&#x41;&#65;&lt;", -1, "AA<"},
        {"&amp;&lt;&gt;&quot;&apos;", -1, "&<>\"'"},
        {"&AMP;&Lt;", -1, ""},
        {"&;x", -1, "x"},
        {"&#x4;", -1, "\x04"},
        {"&#x4g;", -1, "@"},  // padded to 004g, the g worth 0: 0x40
        {"&#X41;", -1, std::string(1, '\0')},
        {"&#;", -1, std::string(1, '\0')},
        {"&#65x;", -1, "A"},
        {"&#65537;", -1, "\x01"},
        {"&#65536;", -1, std::string(1, '\0')},
        {"x&amp;yz", 4, "x&am"},
        {"x&amp;yz", 6, "x&"},
        {"x&amp;yz", 8, "x&yz"},
        {"a&amp;b", 0, ""},
        {"&amp;&", -1, "&&"},
        {"& &amp; &", -1, " &"},  // the first '&' names everything up to the first ';'
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded<TypeParam>(c.raw, c.length), c.expected) << c.raw;
    }
    FMStr<TypeParam> out;
    FEncXml<TypeParam>::addDecoded(out, nullptr, 5);
    EXPECT_EQ(out.length(), 0);

    // The text stops at a NUL within the length.
    const TypeParam withNul[] = {'a', 0, 'b'};
    FEncXml<TypeParam>::addDecoded(out, withNul, 3);
    EXPECT_EQ(bytesOf(out), "a");
}

// The value is worked out first and then cut to the character type. 8364 is 0x20AC, so char keeps
// 0xAC and wchar_t keeps all of it. Only the first four hexadecimal digits count: 12345 is read as
// 0x1234, which leaves 0x34 in a char.
TEST(XmlParserWidthTest, NumericReferencesByWidth)
{
    EXPECT_EQ(decoded<char>("&#228;"), "\xE4");
    EXPECT_EQ(decoded<char>("&#8364;"), "\xAC");
    EXPECT_EQ(decoded<char>("&#x12345;"), "\x34");

    FMStr<wchar_t> out;
    const std::wstring wide = L"&#8364;&#x12345;&#xffff;";
    FEncXml<wchar_t>::addDecoded(out, wide.c_str(), static_cast<long>(wide.size()));
    EXPECT_EQ(std::wstring(out.buffer(), static_cast<size_t>(out.length())), (std::wstring{L'\x20AC', L'\x1234', L'\xFFFF'}));
}

TEST(XmlParserWidthTest, WideEntityNamesCompareOnTheLowByte)
{
    // U+016D has the low byte of 'm'; U+0100 narrows to NUL and matches nothing.
    const std::wstring wide = std::wstring(L"&a") + wchar_t(0x16D) + L"p;&lt" + wchar_t(0x100) + L";x";
    FMStr<wchar_t> out;
    FEncXml<wchar_t>::addDecoded(out, wide.c_str(), static_cast<long>(wide.size()));
    // The '&' comes from the first reference, whose odd letter passes for an m. The second matches
    // no name and vanishes, which leaves the x.
    EXPECT_EQ(std::wstring(out.buffer(), static_cast<size_t>(out.length())), L"&x");

    // The wide hexadecimal digits compare the whole unit.
    const std::wstring hex = std::wstring(L"&#x") + wchar_t(0x141) + L"1;";
    FMStr<wchar_t> hexOut;
    FEncXml<wchar_t>::addDecoded(hexOut, hex.c_str(), static_cast<long>(hex.size()));
    // 0x141 has the low byte of 'A' but is no digit as a whole unit, so it counts as 0 and the
    // result is 0x01, not 0xA1.
    EXPECT_EQ(std::wstring(hexOut.buffer(), static_cast<size_t>(hexOut.length())), std::wstring(1, wchar_t(0x01)));
}

// The form that takes a length accepts a byte order mark, unlike the C string form, and reports
// where the root ended.
TEST(XmlParserWidthTest, ByteBufferLoad)
{
    struct Case {
        // A std::string with its own size, so that a row can begin with a NUL byte.
        std::string bytes;
        bool ok;
        long end;
    };
    // In the third row end is 7, not 10: it counts from the first byte after the three-byte mark.
    // An incomplete mark is treated like other text ahead of the root and refused.
    const Case cases[] = {
        {"<a>x</a>trailing", true, 7},
        {"<a/>", true, 3},
        {"\xEF\xBB\xBF<a>x</a>", true, 7},
        {"\xEF\xBB\xBF", false, 0},
        {"\xEF\xBB<a/>", false, 0},
        {" <a/>", false, 0},
        {std::string("\0<a/>", 5), false, 0},
        {"<a>", false, 0},
    };
    for (const auto& c : cases) {
        FEncXmlDocument<char> doc;
        long end = -7;
        EXPECT_EQ(doc.loadXml(c.bytes.data(), static_cast<long>(c.bytes.size()), end), c.ok) << c.bytes;
        // On failure end must keep the -7 set above, so the zeros in the refused rows are never
        // compared.
        EXPECT_EQ(end, c.ok ? c.end : -7) << c.bytes;
    }

    // Only length bytes are parsed: a root cut short fails, and the start tag
    // is not read past the copy.
    const std::string two = "<a>x</a><b/>";
    FEncXmlDocument<char> doc;
    long end = 0;
    // Seven bytes are "<a>x</a", one short of the '>' that closes the root, although the buffer
    // goes on. With eight bytes the same text loads.
    EXPECT_FALSE(doc.loadXml(two.data(), 7, end));
    EXPECT_FALSE(doc.loadXml("<abcdef/>", 5, end));
    ASSERT_TRUE(doc.loadXml(two.data(), 8, end));
    EXPECT_EQ(end, 7);

    // A start tag ends at a NUL byte: no '>' was found, so the parse fails.
    const std::string nulInTag("<a\0b>x</a\0b>", 12);
    EXPECT_FALSE(doc.loadXml(nulInTag.data(), static_cast<long>(nulInTag.size()), end));
    // A NUL byte in character data is kept in the piece.
    const std::string nulInText("<a>x\0y</a>", 11);
    ASSERT_TRUE(doc.loadXml(nulInText.data(), static_cast<long>(nulInText.size()), end));
    // All three bytes are in one piece, so character data has to be read by its length and not up
    // to a NUL.
    EXPECT_EQ(bytesOf((*doc.m_root->m_texts)[0]), std::string("x\0y", 3));

    long untouched = 3;
    EXPECT_FALSE(doc.loadXml(nullptr, 10, untouched));
    EXPECT_EQ(untouched, 3);

    FEncXmlNode<char> node("<a>x</a>zz", 10, end);
    EXPECT_EQ(end, 7);
    EXPECT_EQ(bytesOf(node.m_tag), "a");
}

// Units are compared directly, since the byte helpers would cut them down. Both sides use the same
// wchar_t conversion, so the test also holds where wchar_t has 16 bits and 0x1F600 doesn't fit.
TEST(XmlParserWidthTest, WideKeepsCharactersAbove255)
{
    const std::wstring xml = std::wstring(L"<a k=\"") + wchar_t(0x20AC) + L"\">" + wchar_t(0x1F600) + L"</a>";
    FEncXmlDocument<wchar_t> doc;
    ASSERT_TRUE(doc.loadXml(xml.c_str()));
    EXPECT_EQ(doc.m_root->m_attributes[0].value.m_begin[0], wchar_t(0x20AC));
    EXPECT_EQ((*doc.m_root->m_texts)[0].m_begin[0], wchar_t(0x1F600));
}

}  // namespace
