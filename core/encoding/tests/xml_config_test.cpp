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

using namespace FSpace;

namespace {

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
        FGStr<wchar_t> value(L"unchanged");
        EXPECT_EQ(m_config.getString(key, value), expectFound) << key;
        return value.c_str();
    }

    std::string m_dir;
    FXmlConfigFile m_config;
};

TEST_F(XmlConfigTest, GetBool)
{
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
        EXPECT_EQ(m_config.getBool(c.key, !c.expected), c.expected) << c.key;
    }
    // Missing or empty text: the default, whichever it is.
    for (const wchar_t* key : {L"e", L"missing", L"A", L"w"}) {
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
    ASSERT_EQ(load("<s><u>\xC3\xA4</u><\xC3\xA4>x</\xC3\xA4></s>"), 0);
    EXPECT_EQ(string(L"u"), (std::wstring{wchar_t(0xC3), wchar_t(0xA4)}));
    EXPECT_EQ(string(L"\u00C3\u00A4"), L"x");
}

TEST_F(XmlConfigTest, ANulByteEndsTheText)
{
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
    const int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    const std::string pending = "<settings><a>0</a></settings>";
    ASSERT_EQ(::write(holder, pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));

    const std::wstring path = widen(fifo);
    try {
        m_config.loadFromFile(path.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const FException& e) {
        EXPECT_STREQ(e.what(), "Reading settings.xml failed");
    }
    EXPECT_TRUE(m_config.getBool(L"a", false));

    std::string left(pending.size() + 8, '\0');
    const ssize_t n = ::read(holder, left.data(), left.size());
    ::close(holder);
    ASSERT_EQ(n, static_cast<ssize_t>(pending.size()));
    left.resize(static_cast<size_t>(n));
    EXPECT_EQ(left, pending);
}

}  // namespace
