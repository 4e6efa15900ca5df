/*
 * Tests the reader of a small XML settings format, mostly through real files in a temporary folder
 * made for each test. The fixture's load writes the text under one file name, replacing the last,
 * and hands the path to the config object, whose getters are then compared with expected values.
 * Together the tests fix the parser's limits, the conversion of text to booleans, numbers, lists
 * and maps, and the rule that a load which fails or throws leaves the earlier settings readable.
 */
#include "FXmlConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FUniqueFd.h"

using namespace FSpace;

namespace {

// Going through unsigned char keeps byte 0xC3 as character 0xC3; a signed char would be extended
// to a negative value.
std::wstring widen(const std::string& bytes)
{
    std::wstring out;
    for (unsigned char c : bytes) {
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

class XmlConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the six X characters within the string itself, so pattern holds the
        // real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "xmlconfig.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Writes the bytes to a file of the temporary folder and returns its wide path.
    std::wstring write(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the path is used.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return widen(path);
    }

    int load(const std::string& bytes)
    {
        const std::wstring path = write("settings.xml", bytes);
        return m_config.loadFromFile(path.c_str());
    }

    std::wstring string(const wchar_t* key, bool expectFound = true)
    {
        // The marker text shows whether getString touched the value: a key that is not found must
        // leave it.
        FGStr<wchar_t> value(L"unchanged");
        EXPECT_EQ(m_config.getString(key, value), expectFound) << key;
        return value.c_str();
    }

    std::string m_dir;
    FXmlConfigFile m_config;
};

TEST_F(XmlConfigTest, GetBool)
{
    // True is exactly 1, true or on, in any letter case and after character references are
    // resolved, so reference 49 reads as 1. Spaces are not trimmed, which makes a padded 1 false,
    // and so are 11, 1.0 and yes.
    ASSERT_EQ(load("<settings><a>1</a><b>TRUE</b><c>On</c><d>no</d><e></e>"
                   "<h> 1</h><n>ON </n><y>yes</y><z>0</z><f>false</f><o>off</o><m>tRuE</m>"
                   "<p>oN</p><q>1.0</q><r>11</r><s>&#49;</s><t>t&#82;ue</t><u>&#x54;rue</u>"
                   "<w>&#0;</w><v>true<x/></v></settings>"),
              0);
    struct Case {
        const wchar_t* key;
        bool expected;
    };
    const Case cases[] = {
        {L"a", true},  {L"b", true},  {L"c", true},  {L"d", false}, {L"h", false}, {L"n", false},
        {L"y", false}, {L"z", false}, {L"f", false}, {L"o", false}, {L"m", true},  {L"p", true},
        {L"q", false}, {L"r", false}, {L"s", true},  {L"t", true},  {L"u", true},  {L"v", true},
    };
    for (const auto& c : cases) {
        // The default passed in is the opposite of the expected result, so falling back to it
        // fails the check.
        EXPECT_EQ(m_config.getBool(c.key, !c.expected), c.expected) << c.key;
    }
    // Missing or empty text: the default, whichever it is.
    for (const wchar_t* key : {L"e", L"missing", L"A", L"w"}) {
        // A differs from a in case and so counts as missing, and w holds just a NUL character,
        // which reads as empty text.
        EXPECT_TRUE(m_config.getBool(key, true)) << key;
        EXPECT_FALSE(m_config.getBool(key, false)) << key;
    }
}

TEST_F(XmlConfigTest, GetString)
{
    ASSERT_EQ(load("<cfg k=\"attr\"><g>x&amp;y</g><p>a<q />b</p><only><i>1</i></only><e></e>"
                   "<nest><deep>v</deep></nest><dup>first</dup><dup>second</dup>"
                   "<sp>  padded\n</sp><esc>&lt;&gt;&quot;&apos;&#65;</esc></cfg>"),
              0);
    EXPECT_EQ(string(L"g"), L"x&y");
    // An element's text is what stands directly inside it, joined: the q element between a and b
    // adds nothing, and the text of the nested i does not count.
    EXPECT_EQ(string(L"p"), L"ab");
    EXPECT_EQ(string(L"only"), L"");
    EXPECT_EQ(string(L"e"), L"");
    EXPECT_EQ(string(L"dup"), L"first");
    EXPECT_EQ(string(L"sp"), L"  padded\n");
    EXPECT_EQ(string(L"esc"), L"<>\"'A");
    // Only direct children of the root are settings; names are exact.
    EXPECT_EQ(string(L"deep", false), L"unchanged");
    EXPECT_EQ(string(L"G", false), L"unchanged");
    EXPECT_EQ(string(L"k", false), L"unchanged");
    EXPECT_EQ(string(L"cfg", false), L"unchanged");
}

TEST_F(XmlConfigTest, BytesBecomeOneCharacterEach)
{
    // The two UTF-8 bytes of one letter stay two characters, in text and in element names alike.
    ASSERT_EQ(load("<s><u>\xC3\xA4</u><\xC3\xA4>x</\xC3\xA4></s>"), 0);
    EXPECT_EQ(string(L"u"), (std::wstring{wchar_t(0xC3), wchar_t(0xA4)}));
    EXPECT_EQ(string(L"\u00C3\u00A4"), L"x");
}

TEST_F(XmlConfigTest, ANulByteEndsTheText)
{
    // The length is given because a plain literal would end at the NUL: 15 bytes of document, the
    // NUL and 7 of junk make 23. In the second text the NUL cuts off the closing tag, so parsing
    // fails.
    ASSERT_EQ(load(std::string("<s><a>1</a></s>\0<broken", 23)), 0);
    EXPECT_TRUE(m_config.getBool(L"a", false));
    EXPECT_EQ(load(std::string("<s><a>0</a>\0</s>", 16)), FXmlConfigFile::ParseFailed);
    EXPECT_TRUE(m_config.getBool(L"a", false));
}

TEST_F(XmlConfigTest, GettersBeforeAnyLoad)
{
    EXPECT_EQ(string(L"a", false), L"unchanged");
    EXPECT_TRUE(m_config.getBool(L"a", true));
    EXPECT_FALSE(m_config.getBool(L"a", false));
}

TEST_F(XmlConfigTest, FailedLoadsKeepThePreviousSettings)
{
    ASSERT_EQ(load("<settings><a>1</a></settings>"), 0);
    // A byte order mark, an XML declaration or even a line break in front is refused: the root
    // element has to start at the first byte.
    const std::string unparsable[] = {
        "\xEF\xBB\xBF<settings><a>0</a></settings>",
        "<?xml version=\"1.0\"?><settings><a>0</a></settings>",
        "\n<settings><a>0</a></settings>",
        "<settings><a>0</a>",
        "",
        "not xml",
    };
    for (const auto& bytes : unparsable) {
        EXPECT_EQ(load(bytes), FXmlConfigFile::ParseFailed) << bytes;
        EXPECT_TRUE(m_config.getBool(L"a", false)) << bytes;
    }

    const std::wstring missing = widen(m_dir + "/missing.xml");
    EXPECT_EQ(m_config.loadFromFile(missing.c_str()), ENOENT);
    EXPECT_TRUE(m_config.getBool(L"a", false));

    // A later good file replaces everything.
    ASSERT_EQ(load("<other><b>on</b></other>"), 0);
    EXPECT_FALSE(m_config.getBool(L"a", false));
    EXPECT_TRUE(m_config.getBool(L"b", false));
}

TEST_F(XmlConfigTest, ReadErrorThrowsAndKeepsTheSettings)
{
    ASSERT_EQ(load("<settings><a>1</a></settings>"), 0);
    // A folder opens for reading, but cannot be sized or read as a file.
    const std::wstring folder = widen(m_dir);
    try {
        m_config.loadFromFile(folder.c_str());
        FAIL() << "no exception";
    } catch (const FException& e) {
        EXPECT_STREQ(e.what(), "Reading settings.xml failed");
        EXPECT_EQ(e.where(), nullptr);
    }
    EXPECT_TRUE(m_config.getBool(L"a", false));
}

TEST_F(XmlConfigTest, UnsizableFileThrowsWithoutReading)
{
    ASSERT_EQ(load("<settings><a>1</a></settings>"), 0);
    const std::string fifo = m_dir + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for both directions, so that opening it to read does not wait
    // for a writer and the bytes in it can be read back afterwards.
    FUniqueFd holder(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    ASSERT_GE(holder.get(), 0);
    const std::string pending = "<settings><a>0</a></settings>";
    ASSERT_EQ(::write(holder.get(), pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));

    const std::wstring path = widen(fifo);
    try {
        m_config.loadFromFile(path.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const FException& e) {
        EXPECT_STREQ(e.what(), "Reading settings.xml failed");
    }
    EXPECT_TRUE(m_config.getBool(L"a", false));

    // Reading back exactly the pending bytes proves that the load consumed none. The holder is
    // non-blocking, so an emptied pipe gives an error here instead of a stalled test.
    std::string left(pending.size() + 8, '\0');
    const ssize_t n = ::read(holder.get(), left.data(), left.size());
    holder.reset();
    ASSERT_EQ(n, static_cast<ssize_t>(pending.size()));
    left.resize(static_cast<size_t>(n));
    EXPECT_EQ(left, pending);
}

}  // namespace

namespace {

TEST_F(XmlConfigTest, GetIntegerReadsTheLeadingNumber)
{
    // Digits are read up to the first other character, so 15s gives 15, while text without a
    // leading number gives 0, not the default. Results wrap at 32 bits: 4294967296 becomes 0 and
    // -1 becomes 4294967295. The default 77 is for missing or empty elements, and k is missing
    // because it is nested.
    ASSERT_EQ(load("<settings><a>15</a><b>-15</b><c>15s</c><d>abc</d><e>-</e><f> 7</f><g></g>"
                   "<h>4294967296</h><i>-1</i><j>&#52;2</j><nested><k>9</k></nested></settings>"),
              0);
    struct Case {
        const wchar_t* key;
        unsigned int value;
    } cases[] = {{L"a", 15},          {L"b", 0u - 15u}, {L"c", 15}, {L"d", 0},          {L"e", 0},
                 {L"f", 0},           {L"g", 77},       {L"h", 0},  {L"i", 4294967295u}, {L"j", 42},
                 {L"missing", 77},    {L"k", 77}};
    for (const Case& c : cases) {
        EXPECT_EQ(m_config.getInteger(c.key, 77), c.value) << c.key;
    }
    FXmlConfigFile empty;
    EXPECT_EQ(empty.getInteger(L"a", 5), 5u);
}

TEST_F(XmlConfigTest, GetStringListAppendsNonEmptyDirectChildren)
{
    ASSERT_EQ(load("<settings><s>one</s><s></s><x>no</x><s>t&amp;wo</s><g><s>deep</s></g><e/></settings>"), 0);
    FList<FGStr<wchar_t>> list;
    list.add(FGStr<wchar_t>(L"before"));
    // Of the four s elements, the empty one and the nested one are skipped; the other two go
    // behind the entry already there. The return value tells whether the element exists, not
    // whether anything was added.
    EXPECT_TRUE(m_config.getStringList(L"s", list));
    ASSERT_EQ(list.getCount(), 3);
    EXPECT_TRUE(list[0] == L"before");
    EXPECT_TRUE(list[1] == L"one");
    EXPECT_TRUE(list[2] == L"t&wo");
    EXPECT_TRUE(m_config.getStringList(L"e", list)) << "present, if empty";
    EXPECT_EQ(list.getCount(), 3);
    EXPECT_FALSE(m_config.getStringList(L"none", list));
    FXmlConfigFile empty;
    EXPECT_FALSE(empty.getStringList(L"s", list));
}

TEST_F(XmlConfigTest, GetIntegerMapTakesKeyAndValueAttributes)
{
    ASSERT_EQ(load("<settings><State key=\"a\" interval=\"5\"/><State key=\"b\"/><State interval=\"9\"/>"
                   "<State key=\"a\" interval=\"7\"/><State key=\"c&amp;d\" interval=\"-1\"/>"
                   "<State key=\"\" interval=\"3\"/><Other key=\"x\" interval=\"1\"/></settings>"),
              0);
    FMap<FGStr<wchar_t>, unsigned int> map;
    EXPECT_TRUE(m_config.getIntegerMap(L"State", L"key", L"interval", map));
    // Six State elements make three entries: the one without a key and the one with an empty key
    // are dropped, and the second a overwrites the first in its place. A missing interval counts
    // as 0.
    ASSERT_EQ(map.getCount(), 3);
    EXPECT_TRUE(map[0].key == L"a");
    EXPECT_EQ(map[0].value, 7u) << "the later element replaces the earlier";
    EXPECT_TRUE(map[1].key == L"b");
    EXPECT_EQ(map[1].value, 0u);
    EXPECT_TRUE(map[2].key == L"c&d");
    EXPECT_EQ(map[2].value, 4294967295u);
    EXPECT_FALSE(m_config.getIntegerMap(L"Missing", L"key", L"interval", map));
}

TEST_F(XmlConfigTest, LoadFromBytesParsesLikeTheFile)
{
    const std::string text = "<settings><a>1</a></settings>";
    FXmlConfigFile config;
    ASSERT_EQ(config.loadFromBytes(text.data(), text.size()), 0);
    EXPECT_TRUE(config.getBool(L"a", false));
    const std::string cut("<settings><a>0</a></settings>\0<junk", 35);
    ASSERT_EQ(config.loadFromBytes(cut.data(), cut.size()), 0) << "the text ends at the first NUL";
    EXPECT_FALSE(config.getBool(L"a", true));
    EXPECT_EQ(config.loadFromBytes("not xml", 7), FXmlConfigFile::ParseFailed);
    EXPECT_FALSE(config.getBool(L"a", true)) << "a failed load keeps the settings";
}

}  // namespace
