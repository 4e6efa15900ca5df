// The settings slot a moderator publishes and every participant reads, and
// the two session-wide flag slots the same handler follows.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FComExtendedSession.h"
#include "FEncStruct.h"
#include "FOCSettings.h"
#include "LogCapture.h"
#include "SettingsSlot.h"
#include "RecordingSessionDelegate.h"
#include "settings_test_kit.h"

using namespace FSpace;
using Testing::RecordingSessionDelegate;

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;

// Reads the fixture anew for each caller. The result is null when the file does not parse, so
// callers have to check it before use.
FRef<FOCSettings> fixtureSettings()
{
    const std::string file =
        kmo_settings_test::readFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/moduleconfig.xml");
    return FOCSettings::fromData(file.data(), file.size());
}

// The keys are compared as text, so "22-01" comes before "7" in the written XML. The angle
// brackets in the last text are there to exercise escaping.
FOCLangTexts telcoTexts()
{
    return {{"", "Dial in"}, {"7", "Einwahl \xc3\xa4"}, {"22-01", "Discagem <gr\xc3\xa1tis>"}};
}

// The record as the structure writer lays it out: members in order, the
// texts ordered by language identifier, "<" and "&" escaped, UTF-8 intact.
const char* const FixtureXml =
    "<SessionXmlInfo>"
    "<telcoInfoTexts>"
    "<LangEntry><strLangKey></strLangKey><strValue>Dial in</strValue></LangEntry>"
    "<LangEntry><strLangKey>22-01</strLangKey><strValue>Discagem &#60;gr\xc3\xa1tis&#62;</strValue></LangEntry>"
    "<LangEntry><strLangKey>7</strLangKey><strValue>Einwahl \xc3\xa4</strValue></LangEntry>"
    "</telcoInfoTexts>"
    "<telcoEntries>"
    "<TelCoEntry><LangCode>de</LangCode><Number>+49 30 555 0100</Number><Costs>0,09 \xe2\x82\xac pro Minute</Costs>"
    "<IsDefault>true</IsDefault><Country>\xc3\x96sterreich</Country><Language>7</Language></TelCoEntry>"
    "<TelCoEntry><LangCode>pt</LangCode><Number>+55 11 5555 0100</Number><Costs>gr\xc3\xa1tis</Costs>"
    "<IsDefault>false</IsDefault><Country>Brasil</Country><Language>22-01</Language></TelCoEntry>"
    "</telcoEntries>"
    "<strWebBrowserURL>https://meet.example.test/info?a=1&amp;b=2</strWebBrowserURL>"
    "<strWebBrowser2URL></strWebBrowser2URL>"
    "<listOldConfTexts><LangEntry><strLangKey></strLangKey><strValue>Info</strValue></LangEntry></listOldConfTexts>"
    "<bTelcoTabVisible>true</bTelcoTabVisible>"
    "<bOldConfTabVisible>false</bOldConfTabVisible>"
    "</SessionXmlInfo>";

// Compares the writer's output with the fixture text as a whole, so a change in member order,
// escaping or flag spelling shows up. The slot value is then the same bytes plus one zero byte.
TEST(SettingsSlot, WriterProducesTheRecordsXmlAndOneZeroByte)
{
    const FRef<FOCSettings> settings = fixtureSettings();
    ASSERT_FALSE(settings.isNull());
    const std::string xml = settingXmlForSlot(telcoTexts(), {{"", "Info"}}, settings->getSettingsClass(), true, false);
    EXPECT_EQ(xml, FixtureXml);

    const TFBinary<unsigned char> value = settingXmlSlotValue(xml);
    ASSERT_EQ(value.Size(), static_cast<long>(xml.size() + 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.Data()), xml.size()), xml);
    EXPECT_EQ(value.Data()[xml.size()], 0);
}

// Empty lists and strings are still written as empty elements, not left out. The two visibility
// flags are the reverse of those in the test above, so swapped arguments would be noticed.
TEST(SettingsSlot, WriterWithoutEntriesOrTextsLeavesThemEmpty)
{
    const Customization plain;
    const std::string xml = settingXmlForSlot({}, {}, plain, false, true);
    EXPECT_EQ(xml,
              "<SessionXmlInfo><telcoInfoTexts></telcoInfoTexts><telcoEntries></telcoEntries>"
              "<strWebBrowserURL></strWebBrowserURL><strWebBrowser2URL></strWebBrowser2URL>"
              "<listOldConfTexts></listOldConfTexts><bTelcoTabVisible>false</bTelcoTabVisible>"
              "<bOldConfTabVisible>true</bOldConfTabVisible></SessionXmlInfo>");
}

// Fixes the matching rules. SETTINGXML has to begin the name, in capitals, and may be followed by
// more: "SETTINGXMLx" matches, "X_SETTINGXML" does not. The flag names may stand anywhere in the
// name, and when both occur the Opus switch wins, whichever comes first.
TEST(SettingsSlot, SlotKindsByName)
{
    const struct {
        const wchar_t* name;
        SettingsSlotKind kind;
    } cases[] = {
        {L"SETTINGXML", SettingsSlotKind::SettingXml},
        {L"SETTINGXMLx", SettingsSlotKind::SettingXml},
        {L"SETTINGXM", SettingsSlotKind::Other},
        {L"settingxml", SettingsSlotKind::Other},
        {L"X_SETTINGXML", SettingsSlotKind::Other},
        {L"", SettingsSlotKind::Other},
        {nullptr, SettingsSlotKind::Other},
        {L"CODEC_OPUS_ENABLED", SettingsSlotKind::OpusCodec},
        {L"SETTING_BOOL_SETTING_CODEC_OPUS_ENABLED", SettingsSlotKind::OpusCodec},
        // The policy's own spelling of the switch.
        {L"SETTING_BOOL_SETTING_CODECOPUS_ENABLED", SettingsSlotKind::OpusCodec},
        {L"VIDEO_SELECTQUALITYALLOWED", SettingsSlotKind::VideoQualitySelection},
        {L"SETTING_BOOL_VIDEO_SELECTQUALITYALLOWED", SettingsSlotKind::VideoQualitySelection},
        {L"VIDEO_SELECTQUALITYALLOWED_CODEC_OPUS_ENABLED", SettingsSlotKind::OpusCodec},
        {L"CODECOPUS_ENABLED+VIDEO_SELECTQUALITYALLOWED", SettingsSlotKind::OpusCodec},
        {L"CODEC_OPUS_ENABLE", SettingsSlotKind::Other},
    };
    for (const auto& c : cases) {
        // The null name is shown as a fixed text, so it is passed to the function under test but
        // not to the string conversion.
        SCOPED_TRACE(c.name == nullptr ? "<null>" : FGStr<char>(c.name).c_str());
        EXPECT_EQ(settingsSlotKind(c.name), c.kind);
    }
}

// Reads the record back and turns it into the values the delegate gets. Entries keep their order
// in the XML, while texts become a map, in which a repeated key can hold only one value.
TEST(SettingsSlot, ConvertersKeepOrderAndLetALaterTextWin)
{
    SessionXmlInfo info;
    // This is the same text the writer has to produce, so the check covers the way back too:
    // "&#60;" must become "<" again for the texts to equal telcoTexts().
    ASSERT_TRUE(FEncXmlTools<char>::deserializeStructure(info, FixtureXml));
    const std::vector<TelcoInfo> entries = copyTelcoInfoSettings(info.telcoEntries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].description(),
              "TelcoInfo: de, \xc3\x96sterreich, 7  phone: +49 30 555 0100 0,09 \xe2\x82\xac pro Minute");
    EXPECT_TRUE(entries[0].defaultSetting());
    EXPECT_EQ(entries[1].langCode(), "pt");
    EXPECT_EQ(entries[1].phoneNr(), "+55 11 5555 0100");
    EXPECT_EQ(entries[1].costs(), "gr\xc3\xa1tis");
    EXPECT_EQ(entries[1].country(), "Brasil");
    EXPECT_EQ(entries[1].langId(), "22-01");
    EXPECT_FALSE(entries[1].defaultSetting());
    EXPECT_EQ(copyTelcoInfoTexts(info.telcoInfoTexts), telcoTexts());

    SessionXmlInfo twice;
    ASSERT_TRUE(FEncXmlTools<char>::deserializeStructure(
        twice, "<SessionXmlInfo><telcoInfoTexts>"
               "<LangEntry><strLangKey>7</strLangKey><strValue>alt</strValue></LangEntry>"
               "<LangEntry><strLangKey>7</strLangKey><strValue>neu</strValue></LangEntry>"
               "<LangEntry><strValue>plain</strValue></LangEntry>"
               "</telcoInfoTexts></SessionXmlInfo>"));
    // Key "7" occurs twice and the later "neu" replaces "alt". The entry without a strLangKey
    // element is filed under the empty key.
    EXPECT_EQ(copyTelcoInfoTexts(twice.telcoInfoTexts), (FOCLangTexts{{"7", "neu"}, {"", "plain"}}));
    // The XML has no telcoEntries element at all, which reads as an empty list and not as an
    // error.
    EXPECT_TRUE(copyTelcoInfoSettings(twice.telcoEntries).empty());
}

// A core session that has not connected: slots are stored locally, as a
// received slot would be, and customer field 2 is set as a join reply would.
class LocalSession : public FComExtendedSession {
public:
    explicit LocalSession(FSessionSettings& settings) : FComExtendedSession(L"slot", true, settings) {}
    // The slot handler passes this field on as the info text of the telephone call, so tests set
    // it before they report an update.
    void infoText(const wchar_t* text) { setCustomerField(2, FGStr<wchar_t>(text)); }
    // Shows the codec switch as the handler left it in the session's own settings, independent of
    // what the delegate was told.
    bool usesOpus() const { return Settings().bUseOpusCodec; }
};

// Calls the slot handler directly, with no connection. Storing a value and reporting its update
// are separate steps, so a test can also report a slot that was never stored.
class SettingsSlotReader : public ::testing::Test {
protected:
    SettingsSlotReader() : core(new LocalSession(settings)) {}

    // Stores raw bytes under name and client id. Nothing is added to them, so a caller that wants
    // the ending zero byte has to include it.
    void store(const wchar_t* name, int clientId, const TFBinary<unsigned char>& bytes)
    {
        Slot slot{FComSessionSlotKey(name, clientId)};
        slot = bytes;
        core->setLocalSlotData(slot);
    }
    // The slot takes the type of the argument, so true and 1 are stored as different kinds of
    // value. The tests of the flag slots rely on that.
    template <class V>
    void storeValue(const wchar_t* name, V value)
    {
        Slot slot{FComSessionSlotKey(name, 0)};
        slot = value;
        core->setLocalSlotData(slot);
    }
    // The name and client id have to be those used for storing, since together they are the key by
    // which the handler finds the value.
    void updated(const wchar_t* name, int clientId = 0)
    {
        settingsSlotUpdated(*core, FComSessionSlotKey(name, clientId), core.get(), facade, &delegate);
    }

    // Declared before core because members are built in this order and the session is constructed
    // with a reference to these settings.
    FSessionSettings settings;
    FReference<LocalSession> core;
    std::shared_ptr<FOCSession> facade = std::make_shared<FOCSession>();
    RecordingSessionDelegate delegate;
};

// Checks that one update gives one delegate call with everything in it: session, texts, entries
// and the info text from the customer field.
TEST_F(SettingsSlotReader, SettingsValueReachesTheDelegate)
{
    core->infoText(L"Room 4");
    store(L"SETTINGXML", 0, settingXmlSlotValue(FixtureXml));
    updated(L"SETTINGXML");
    auto calls = delegate.telcoCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session, facade);
    EXPECT_EQ(calls[0].texts, telcoTexts());
    EXPECT_EQ(calls[0].infoText, "Room 4");
    ASSERT_EQ(calls[0].entries.size(), 2u);
    EXPECT_EQ(calls[0].entries[0].country(), "\xc3\x96sterreich");

    // A longer name is read the same way, with its own client id.
    core->infoText(L"");
    // The record is valid but empty, so the delegate is still called, with empty lists. The key
    // has client id 3 here and in the update below.
    store(L"SETTINGXMLx", 3, settingXmlSlotValue("<SessionXmlInfo></SessionXmlInfo>"));
    updated(L"SETTINGXMLx", 3);
    // The recorder keeps earlier calls, so the second update is found at index 1.
    calls = delegate.telcoCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].texts.empty());
    EXPECT_TRUE(calls[1].entries.empty());
    EXPECT_EQ(calls[1].infoText, "");
}

// The value under the short name is a valid record, so it can only be the name that keeps it from
// the delegate. Ignored slots must not log a failure either.
TEST_F(SettingsSlotReader, ShortNameAndOtherSlotsAreIgnored)
{
    Testing::LogCapture log;
    store(L"SETTINGXM", 0, settingXmlSlotValue(FixtureXml));
    updated(L"SETTINGXM");
    storeValue(L"map:x", true);
    updated(L"map:x");
    updated(L"");
    EXPECT_TRUE(delegate.telcoCalls().empty());
    EXPECT_TRUE(delegate.flagCalls().empty());
    EXPECT_FALSE(log.contains("SETTINGXML"));
}

TEST_F(SettingsSlotReader, UnreadableValuesAreLoggedAndReachNobody)
{
    // The first row is 30 characters long; the length 31 takes in the literal's ending zero, so
    // the bytes end as a published value does and only the XML is incomplete.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not XML", std::string("<SessionXmlInfo><telcoEntries>", 31)},
        {"empty", std::string()},
        {"zero byte only", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Testing::LogCapture log;
        // The bytes are wrapped directly because settingXmlSlotValue() adds a zero byte, which
        // would turn the empty row into the zero-byte row.
        store(L"SETTINGXML", 0,
              TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                      static_cast<long>(c.bytes.size())));
        updated(L"SETTINGXML");
        EXPECT_TRUE(log.contains("Failed to deserialize SETTINGXML slot data")) << log.text();
    }
    // A value of another type, and no slot at all, read as no bytes.
    storeValue(L"SETTINGXML_flag", true);
    // One name holds a bool and the other was never stored. Both must end in the same log message
    // as an empty value.
    for (const wchar_t* name : {L"SETTINGXML_flag", L"SETTINGXML_absent"}) {
        Testing::LogCapture log;
        updated(name);
        EXPECT_TRUE(log.contains("Failed to deserialize SETTINGXML slot data"));
    }
    // Checked once at the end for all the unreadable values above.
    EXPECT_TRUE(delegate.telcoCalls().empty());
}

// The rows build on each other, as the session keeps its switch between them. The int row follows
// a row that switched Opus on, so its false shows the switch being turned off and not merely left
// alone.
TEST_F(SettingsSlotReader, OpusFollowsTheFlagAndOnlyTrueSwitchesItOn)
{
    const struct {
        const char* what;
        const wchar_t* name;
        int form;  // 0 true, 1 false, 2 int 1, 3 missing
        bool expected;
    } cases[] = {
        {"true", L"CODEC_OPUS_ENABLED", 0, true},
        {"policy name true", L"SETTING_BOOL_SETTING_CODECOPUS_ENABLED", 0, true},
        {"false", L"CODEC_OPUS_ENABLED", 1, false},
        {"policy name true again", L"SETTING_BOOL_SETTING_CODECOPUS_ENABLED", 0, true},
        {"int", L"X_CODEC_OPUS_ENABLED", 2, false},
        {"missing", L"CODEC_OPUS_ENABLED_gone", 3, false},
    };
    size_t expectedCalls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Form 3 stores nothing, so its update is reported for a slot that does not exist and has
        // to read as false.
        if (c.form == 0 || c.form == 1) {
            storeValue(c.name, c.form == 0);
        } else if (c.form == 2) {
            storeValue(c.name, 1);
        }
        updated(c.name);
        EXPECT_EQ(core->usesOpus(), c.expected);
        const auto calls = delegate.flagCalls();
        // Each update brings exactly one call, even if the value stays the same: the second row
        // sends true after true and still counts as call 2.
        ASSERT_EQ(calls.size(), ++expectedCalls);
        EXPECT_EQ(calls.back().method, "opusCodecEnabled");
        EXPECT_EQ(calls.back().value, c.expected);
        EXPECT_EQ(calls.back().session, facade);
    }
}

// Three updates, three calls: a bool true allows the choice, a number does not, and a name that
// holds both flag names reaches the Opus method alone.
TEST_F(SettingsSlotReader, VideoQualityChoiceAndTheNameCarryingBoth)
{
    storeValue(L"SETTING_BOOL_VIDEO_SELECTQUALITYALLOWED", true);
    updated(L"SETTING_BOOL_VIDEO_SELECTQUALITYALLOWED");
    // 7 is not zero, but it is an int and not a bool, so the handler reports false.
    storeValue(L"VIDEO_SELECTQUALITYALLOWED", 7);
    updated(L"VIDEO_SELECTQUALITYALLOWED");
    // Both names in one: the Opus switch only.
    storeValue(L"VIDEO_SELECTQUALITYALLOWED/CODEC_OPUS_ENABLED", true);
    updated(L"VIDEO_SELECTQUALITYALLOWED/CODEC_OPUS_ENABLED");
    const auto calls = delegate.flagCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "videoQualitySelectionAllowed");
    EXPECT_TRUE(calls[0].value);
    EXPECT_EQ(calls[1].method, "videoQualitySelectionAllowed");
    EXPECT_FALSE(calls[1].value);
    EXPECT_EQ(calls[2].method, "opusCodecEnabled");
    EXPECT_TRUE(calls[2].value);
    EXPECT_TRUE(core->usesOpus());
}

// A null delegate must not stop the codec switch, since that is set on the core session and not
// through the delegate.
TEST_F(SettingsSlotReader, WithoutDelegateTheCodecStillFollows)
{
    storeValue(L"CODEC_OPUS_ENABLED", true);
    settingsSlotUpdated(*core, FComSessionSlotKey(L"CODEC_OPUS_ENABLED", 0), nullptr, facade, nullptr);
    EXPECT_TRUE(core->usesOpus());
    store(L"SETTINGXML", 0, settingXmlSlotValue(FixtureXml));
    // With nobody to receive the record, the call just has to return.
    settingsSlotUpdated(*core, FComSessionSlotKey(L"SETTINGXML", 0), nullptr, facade, nullptr);
    // The fixture's delegate was not passed in either call, so it must have recorded nothing.
    EXPECT_TRUE(delegate.flagCalls().empty());
    EXPECT_TRUE(delegate.telcoCalls().empty());
}

}  // namespace
