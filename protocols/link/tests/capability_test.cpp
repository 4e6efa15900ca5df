// The capability set and its text form.

#include <gtest/gtest.h>

#include <string>

#include "FComSessionHandshakeData.h"

using FSpace::FComSessionHandshakeData;
using FSpace::FGStr;

namespace {

// Capability pairs go into a handshake data object one at a time or as a "name=value;" text, and
// the tests compare what comes back out. Most checks go through this helper, which writes the
// whole set as one string, so order, duplicates and normalised values are checked together. Its
// output string starts as "stale" to show that writing replaces old text, even when the set is
// empty. Other tests cover lookups with a default, the bool parser, the platform texts and the
// independence of copies.
std::wstring written(const FComSessionHandshakeData& data)
{
    FGStr<wchar_t> text(L"stale");
    EXPECT_TRUE(data.getCapabilityString(text));
    return text.c_str();
}

TEST(CapabilityString, ReadCases)
{
    // Text is cut at each semicolon, even inside quotes, and a piece counts when it has exactly
    // one equals sign. So "a=b=c" and "d" are dropped while "=true" is stored under an empty name.
    // Spaces belong to the name or value: " a = true" gives the name " a " and the value " true",
    // which reads as false. Quotes around a value are removed first.
    const struct {
        const wchar_t* text;
        const wchar_t* stored;  // the written form after reading text into a new set
    } cases[] = {
        {L"a=true;b=FALSE;c=yes;", L"a=true;b=false;c=false;"},
        {L"a=true;a=false", L"a=false;"},
        {L"q=\"true\";", L"q=true;"},
        {L"q=\"tr;", L"q=false;"},
        {L"q=\";r=\"\";", L"q=false;r=false;"},
        {L"a=b=c;d;=true;", L"=true;"},
        {L" a = true;", L" a =false;"},
        {L"x=True;y=TRUE;z=1;w=yes; v=true", L"x=true;y=true;z=false;w=false; v=true;"},
        {L"a=true;;;b=true;", L"a=true;b=true;"},
        // An empty value stores false; pairs before it are kept either way.
        {L"a=true;b=;c=", L"a=true;b=false;c=false;"},
        {L";", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        FComSessionHandshakeData data;
        EXPECT_TRUE(data.setCapabilityString(c.text));
        EXPECT_EQ(written(data), c.stored);
    }
}

TEST(CapabilityString, ReadingAddsToWhatIsThere)
{
    FComSessionHandshakeData data;
    data.setCapability(L"kmo.engine.canpresent", true);
    data.setCapability(L"kmo.engine.sscv2", false);
    // The known name changes value in place, while the new one is appended.
    EXPECT_TRUE(data.setCapabilityString(L"kmo.engine.sscv2=true;kmo.client.fastpackets=true;"));
    EXPECT_EQ(written(data), L"kmo.engine.canpresent=true;kmo.engine.sscv2=true;kmo.client.fastpackets=true;");
    // Null and empty texts are accepted and clear nothing.
    EXPECT_TRUE(data.setCapabilityString(nullptr));
    EXPECT_TRUE(data.setCapabilityString(L""));
    EXPECT_EQ(written(data), L"kmo.engine.canpresent=true;kmo.engine.sscv2=true;kmo.client.fastpackets=true;");
}

TEST(CapabilityString, LocalListEndsWithTheRecordingWish)
{
    FComSessionHandshakeData data;
    data.setCapability(L"kmo.engine.canpresent", true);
    data.setCapability(L"kmo.engine.sscv2", false);
    data.setCapability(L"kmo.client.fastpackets", true);
    data.setCapability(L"kmo.session.requestserverrecording", false);
    // Sent again later: the pair keeps its place and takes the new wish.
    data.setCapability(L"kmo.session.requestserverrecording", true);
    EXPECT_EQ(written(data), L"kmo.engine.canpresent=true;kmo.engine.sscv2=false;kmo.client.fastpackets=true;"
                             L"kmo.session.requestserverrecording=true;");
}

TEST(CapabilityString, TestCapability)
{
    FComSessionHandshakeData data;
    // The second argument is the answer for a name that is not in the set; once a pair is stored,
    // its value wins, even when it is false.
    EXPECT_TRUE(data.testCapability(L"kmo.engine.canpresent", true));
    EXPECT_FALSE(data.testCapability(L"kmo.engine.canpresent", false));
    data.setCapabilityString(L"kmo.engine.canpresent=false;kmo.server.fastpackets=TRUE;");
    EXPECT_FALSE(data.testCapability(L"kmo.engine.canpresent", true));
    EXPECT_FALSE(data.testCapability(L"kmo.engine.canpresent", false));
    EXPECT_TRUE(data.testCapability(L"kmo.server.fastpackets", false));
    // Names are compared exactly.
    EXPECT_FALSE(data.testCapability(L"KMO.server.fastpackets", false));
    // The trailing space makes this another name, so the default comes back.
    EXPECT_TRUE(data.testCapability(L"kmo.server.fastpackets ", true));
}

TEST(CapabilityString, NamesWithSeparatorsAreWrittenUnchanged)
{
    FComSessionHandshakeData data;
    data.setCapability(L"a;b", true);
    data.setCapability(L"c=d", false);
    const std::wstring text = written(data);
    EXPECT_EQ(text, L"a;b=true;c=d=false;");
    FComSessionHandshakeData reread;
    reread.setCapabilityString(text.c_str());
    // The writer does not escape, so the text splits differently on reading: "a" has no equals
    // sign and "c=d=false" has two, which leaves "b=true".
    EXPECT_EQ(written(reread), L"b=true;");
    EXPECT_FALSE(reread.testCapability(L"a;b", false));
}

TEST(CapabilityString, BoolValue)
{
    // The whole text must equal "true" in any letter case; nothing is trimmed and a longer or
    // shorter word is false.
    const struct {
        const wchar_t* text;
        bool value;
    } cases[] = {{L"true", true},    {L"TRUE", true},     {L"True", true},  {L"tRuE", true},   {L"1", false},
                 {L"yes", false},    {L" true", false},   {L"true ", false}, {L"tru", false},  {L"truee", false},
                 {L"false", false},  {L"", false},        {nullptr, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(FComSessionHandshakeData::getBoolValue(c.text), c.value)
            << testing::PrintToString(std::wstring(c.text ? c.text : L"(null)"));
    }
}

TEST(CapabilityString, PlatformTexts)
{
    FComSessionHandshakeData data;
    EXPECT_EQ(data.Platform(), nullptr);
    EXPECT_EQ(data.OSDesc(), nullptr);
    EXPECT_EQ(data.Redirector(), nullptr);
    EXPECT_EQ(written(data), L"");

    std::wstring platform = L"Linux";
    data.Platform(platform.c_str());
    data.OSDesc(L"Linux 6.1.0");
    platform[0] = L'X';  // the stored text is a copy
    EXPECT_STREQ(data.Platform(), L"Linux");
    EXPECT_STREQ(data.OSDesc(), L"Linux 6.1.0");

    // Both texts were set above, so a null result here shows that empty and null each clear the
    // stored one.
    data.Platform(L"");
    data.OSDesc(nullptr);
    EXPECT_EQ(data.Platform(), nullptr);
    EXPECT_EQ(data.OSDesc(), nullptr);

    // Copies own their texts and capabilities.
    data.Platform(L"Linux");
    data.setCapability(L"a", true);
    FComSessionHandshakeData copy(data);
    data.Platform(L"other");
    data.setCapability(L"a", false);
    EXPECT_STREQ(copy.Platform(), L"Linux");
    EXPECT_TRUE(copy.testCapability(L"a", false));
}

TEST(CapabilityString, LongPeerTextWithManyMalformedPieces)
{
    // A peer's text with a great many pieces, most of them malformed.
    std::wstring text;
    // Each round adds three pieces: "x=y=z" and an empty one are dropped, and "=" stores false
    // under the empty name. The 20000 repeats of that name must end as a single entry.
    for (int i = 0; i < 20000; ++i) {
        text += L"x=y=z;;=;";
    }
    text += L"last=true";
    FComSessionHandshakeData data;
    EXPECT_TRUE(data.setCapabilityString(text.c_str()));
    EXPECT_EQ(written(data), L"=false;last=true;");
}

TEST(CapabilityString, ManyDistinctNamesKeepTheirFirstPlaceAndLastValue)
{
    // Every name twice: first all true, then the even ones false again.
    constexpr int kNames = 5000;
    std::wstring text;
    std::wstring expected;
    for (int i = 0; i < kNames; ++i) {
        text += L"n" + std::to_wstring(i) + L"=true;";
        expected += L"n" + std::to_wstring(i) + (i % 2 ? L"=true;" : L"=false;");
    }
    for (int i = 0; i < kNames; i += 2) {
        text += L"n" + std::to_wstring(i) + L"=false;";
    }
    FComSessionHandshakeData data;
    // Stored before the text is read, so the empty name must stay in first place.
    data.setCapability(L"", true);
    EXPECT_TRUE(data.setCapabilityString(text.c_str()));
    EXPECT_EQ(written(data), L"=true;" + expected);
    for (int i = 0; i < kNames; ++i) {
        // The default is the opposite of the expected value, so a name missing from the set would
        // fail here.
        EXPECT_EQ(data.testCapability((L"n" + std::to_wstring(i)).c_str(), i % 2 == 0), i % 2 == 1) << i;
    }
    // The empty name and the null name are one entry.
    EXPECT_TRUE(data.testCapability(nullptr, false));
    data.setCapability(nullptr, false);
    EXPECT_FALSE(data.testCapability(L"", true));
    // A mere prefix of the stored names is not a match.
    EXPECT_TRUE(data.testCapability(L"n", true));

    // A copy has its own index.
    FComSessionHandshakeData copy(data);
    data.setCapability(L"n1", false);
    data.setCapability(L"fresh", true);
    EXPECT_TRUE(copy.testCapability(L"n1", false));
    EXPECT_FALSE(copy.testCapability(L"fresh", false));
    copy.setCapability(L"other", true);
    // "other=true;" has 11 characters, so this compares the end of the text, where a new name
    // belongs.
    EXPECT_EQ(written(copy).substr(written(copy).size() - 11), L"other=true;");
}

}  // namespace
