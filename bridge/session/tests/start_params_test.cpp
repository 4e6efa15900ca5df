// The construction settings a bridge fills from the module configuration
// and the administrator's start parameters.

#include <gtest/gtest.h>

#include <string>

#include "FComHttp.h"
#include "FOCSettings.h"
#include "KmoCustomization.h"
#include "LogCapture.h"
#include "SessionStartParams.h"
#include "settings_test_kit.h"

using namespace FSpace;

namespace {

// The transport fields a start-parameter text touches, starting from a
// configuration that had everything on.
struct TransportCase {
    const wchar_t* text;
    // A mask of the protocols the text leaves out. The cases bear out 1 for http, 2 for https and
    // 4 for tcp, so "tcp" alone gives 1 + 2 = 3 and an empty list gives 7.
    int32_t disabled;
    bool fastHttp;
    bool fastHttps;
};

// Both fast flags start true and the mask starts at 0, so a cleared flag or a set bit in a result
// must have been written by the parser.
FSessionSettings allOn()
{
    FSessionSettings s;
    s.bFastHttp = true;
    s.bFastHttps = true;
    s.iDisabledProtocols = 0;
    return s;
}

// The settings come in by value and go out as a changed copy. A test can therefore pass the same
// starting settings to several calls without one call affecting the next.
FSessionSettings applied(const wchar_t* text, FSessionSettings s = allOn())
{
    updateSettingsWithStartParams(s, FGStr<wchar_t>(text));
    return s;
}

// A fast name counts twice: "fhttps" allows https in the mask (5 = http and tcp off) and sets its
// fast flag. A plain name clears the fast flag again, because both flags are rewritten from the
// list whenever the item is present. Names match in any letter case.
TEST(StartParams, TransportListDecidesProtocolsAndFastVariants)
{
    const TransportCase cases[] = {
        {L"/transport:tcp", 3, false, false},
        {L"/transport:fhttps", 5, false, true},
        {L"/transport:fhttp", 6, true, false},
        {L"/transport:tcp,http,https", 0, false, false},
        {L"/TRANSPORT:TCP", 3, false, false},
        {L"/Transport:FHTTP,FHTTPS", 4, true, true},
        {L"/transport:", 7, false, false},
        // Membership is per element: neither "fhttp" nor "xtcp" is "tcp".
        {L"/transport:xtcp,http", 6, false, false},
        {L"/transport:tcp,,https", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(FGStr<char>(c.text).c_str());
        const FSessionSettings s = applied(c.text);
        EXPECT_EQ(s.iDisabledProtocols, c.disabled);
        EXPECT_EQ(s.bFastHttp, c.fastHttp);
        EXPECT_EQ(s.bFastHttps, c.fastHttps);
    }
}

TEST(StartParams, TransportLogFollowsTheValue)
{
    FSessionSettings s;
    // Starts as true, so that "off" and the unrecognised "yes" both have to clear it. A value
    // other than "on" does not mean "leave as it is".
    s.bVerboseTransporterLog = true;
    EXPECT_FALSE(applied(L"/transportlog:off", s).bVerboseTransporterLog);
    EXPECT_FALSE(applied(L"/transportlog:yes", s).bVerboseTransporterLog);

    // "on" also sends the HTTP layer's logs to a file, for the whole process.
    const bool before = FComHttpBase::RedirectLogsToFile;
    // The flag is a static of the process. It is forced to false so that the true below can only
    // come from this call, and the value saved before is put back at the end so that other tests
    // don't inherit it. The checks in between are EXPECT, which lets that restore run after a
    // failure too.
    FComHttpBase::RedirectLogsToFile = false;
    EXPECT_TRUE(applied(L"/transportlog:ON", FSessionSettings()).bVerboseTransporterLog);
    EXPECT_TRUE(FComHttpBase::RedirectLogsToFile);
    // Turning it off again is not done here.
    applied(L"/transportlog:off");
    EXPECT_TRUE(FComHttpBase::RedirectLogsToFile);
    FComHttpBase::RedirectLogsToFile = before;
}

TEST(StartParams, MonitorReadsAnIntegerLikeTheUserInterface)
{
    // Digits are read up to the first other character ("12ab" gives 12), no digits give 0, and
    // values out of range stop at the int32 limits. The lowest one is spelled -2147483647 - 1
    // because 2147483648 does not fit an int before the minus is applied.
    const struct {
        const wchar_t* text;
        int32_t monitor;
    } cases[] = {
        {L"/monitor:2", 2},
        {L"/monitor:x", 0},
        {L"/monitor:", 0},
        {L"/monitor:-3", -3},
        {L"/monitor:+4", 4},
        {L"/monitor:12ab", 12},
        {L"/MONITOR:7", 7},
        {L"/monitor:2147483647", 2147483647},
        {L"/monitor:99999999999999999999999", 2147483647},
        {L"/monitor:-99999999999", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(FGStr<char>(c.text).c_str());
        FSessionSettings s;
        // No case expects 55, so a field that was left alone fails the check. This matters for "x"
        // and the empty value, which must write 0 instead of keeping the old number.
        s.iMonitor = 55;
        EXPECT_EQ(applied(c.text, s).iMonitor, c.monitor);
    }
    // Blanks before the number are skipped, but a blank between the sign and the digits ends the
    // number and gives 0.
    EXPECT_EQ(startParamInteger(L"  \t 42"), 42);
    EXPECT_EQ(startParamInteger(L"- 1"), 0);
}

TEST(StartParams, UnknownItemsAreLoggedAndChangeNothing)
{
    Testing::LogCapture log;
    const FSessionSettings before = allOn();
    // Each item fails for its own reason: no leading slash, no colon, "=" in place of the colon,
    // and a name that isn't known.
    const FSessionSettings s = applied(L"transport:tcp /transport /monitor=3 /other:1", before);
    EXPECT_EQ(s.iDisabledProtocols, 0);
    EXPECT_TRUE(s.bFastHttp);
    EXPECT_TRUE(s.bFastHttps);
    EXPECT_EQ(s.iMonitor, 0);
    for (const char* item : {"transport:tcp", "/transport", "/monitor=3", "/other:1"}) {
        // The line end is part of the searched text, so the log must name exactly this item and
        // not a longer one that begins the same way.
        EXPECT_TRUE(log.contains(std::string("Start parameter skipped: ") + item + "\n")) << item << log.text();
    }
}

TEST(StartParams, ItemsApplyInOrderAcrossAnySeparator)
{
    const FSessionSettings s =
        applied(L"\n /transport:tcp\t/monitor:1\r\n/transport:https  /transportlog:off\v/monitor:9\f ");
    // The later list replaces the earlier one. "tcp" gave 3 and "https" gives 1 + 4 = 5; joining
    // the two masks would have given 7.
    EXPECT_EQ(s.iDisabledProtocols, 5);
    EXPECT_FALSE(s.bFastHttps);
    EXPECT_EQ(s.iMonitor, 9);

    // An empty text changes nothing at all.
    FSessionSettings untouched = allOn();
    untouched.iMonitor = 3;
    const FSessionSettings same = applied(L"", untouched);
    EXPECT_EQ(same.iDisabledProtocols, 0);
    EXPECT_TRUE(same.bFastHttp);
    EXPECT_EQ(same.iMonitor, 3);
    EXPECT_EQ(applied(L" \n\t ", untouched).iMonitor, 3);
}

TEST(StartParams, ColonInTheValueBelongsToTheValue)
{
    // The first ":" splits, so the value "tcp:http" is one unknown element.
    EXPECT_EQ(applied(L"/transport:tcp:http").iDisabledProtocols, 7);
}

TEST(StartParams, FillTakesTheConfigurationThenTheRolesParameters)
{
    // These values are picked to differ from the defaults checked in the next test, such as 20
    // against 60 for the Opus frame size, so a field that isn't copied shows up.
    Customization config;
    config.flagMediaServerEnabled = true;
    config.iCodecOpusFrameSize = 20;
    config.iCodecG722FrameSize = 40;
    config.flagServerRecording = true;
    config.flagAudioControls = true;
    config.flagAudioControlsExternal = true;
    config.iDisabledProtocols = 2;
    config.flagSendFastPackets = false;
    config.flagMacUseMultiTransporters = false;
    config.flagMacUseFastHTTP = true;
    config.flagMacUseFastHTTPS = false;
    config.flagAllowMultiChannelsWithHTTP = true;
    config.flagTransporterLogVerbose = false;
    config.strServerSignPK = FGStr<wchar_t>(L"30819f");
    config.strStartParametersMaster = FGStr<wchar_t>(L"/transport:tcp /monitor:1");
    config.strStartParametersClient = FGStr<wchar_t>(L"/transport:fhttps /monitor:2");

    FSessionSettings master;
    master.strSigningKey = FGStr<wchar_t>(L"ab");
    fillSessionSettings(master, config, true, false);
    // The sense is reversed on the way: the configuration says "enabled", the settings say "off".
    EXPECT_FALSE(master.bMediaServerOff);
    EXPECT_FALSE(master.bUseOpusCodec);
    EXPECT_FALSE(master.bRemoteClient);
    EXPECT_EQ(master.iOpusFrameSize, 20);
    EXPECT_EQ(master.iG722FrameSize, 40);
    EXPECT_TRUE(master.bServerRecording);
    EXPECT_TRUE(master.bAudioControls);
    EXPECT_TRUE(master.bAudioControlsExternal);
    EXPECT_FALSE(master.bSendFastPackets);
    EXPECT_FALSE(master.bMultipleTransporters);
    EXPECT_TRUE(master.bMultiChannelsWithHttp);
    EXPECT_FALSE(master.bVerboseTransporterLog);
    ASSERT_NE(master.strJoinValue, nullptr);
    EXPECT_STREQ(master.strJoinValue, L"1031");
    // Appended, not replaced.
    EXPECT_STREQ(master.strSigningKey.c_str(), L"ab30819f");
    // The moderator's parameters only.
    EXPECT_EQ(master.iDisabledProtocols, 3);
    // The configuration had fast HTTP on and mask 2. Both are overruled here, which holds only if
    // the start parameters are applied after the configuration's values are copied.
    EXPECT_FALSE(master.bFastHttp);
    EXPECT_EQ(master.iMonitor, 1);

    // The remote flag changes bRemoteClient alone among the checked fields; both kinds of
    // participant take the client text.
    for (const bool remote : {false, true}) {
        FSessionSettings other;
        fillSessionSettings(other, config, false, remote);
        EXPECT_EQ(other.bRemoteClient, remote);
        EXPECT_EQ(other.iDisabledProtocols, 5);
        EXPECT_TRUE(other.bFastHttps);
        EXPECT_FALSE(other.bFastHttp);
        EXPECT_EQ(other.iMonitor, 2);
    }

    // Without start parameters the configuration's transport values stand.
    config.strStartParametersMaster = FGStr<wchar_t>();
    config.flagMediaServerEnabled = false;
    FSessionSettings plain;
    fillSessionSettings(plain, config, true, false);
    EXPECT_TRUE(plain.bMediaServerOff);
    // With no text to apply, mask 2 and the two fast flags arrive just as the configuration holds
    // them.
    EXPECT_EQ(plain.iDisabledProtocols, 2);
    EXPECT_TRUE(plain.bFastHttp);
    EXPECT_FALSE(plain.bFastHttps);
    EXPECT_EQ(plain.iMonitor, 0);
}

TEST(StartParams, DefaultConfigurationFillsTheDocumentedDefaults)
{
    const Customization config;
    FSessionSettings s;
    fillSessionSettings(s, config, false, false);
    EXPECT_TRUE(s.bMediaServerOff);
    EXPECT_EQ(s.iOpusFrameSize, 60);
    EXPECT_EQ(s.iG722FrameSize, 100);
    EXPECT_EQ(s.iDisabledProtocols, 0);
    EXPECT_TRUE(s.bSendFastPackets);
    EXPECT_TRUE(s.bMultipleTransporters);
    // The fast variants have different defaults: HTTPS on, HTTP off.
    EXPECT_FALSE(s.bFastHttp);
    EXPECT_TRUE(s.bFastHttps);
    EXPECT_TRUE(s.strSigningKey.isEmpty());
}

TEST(StartParams, TheFixtureFileGivesEachRoleItsOwnParameters)
{
    const std::string file =
        kmo_settings_test::readFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/moduleconfig.xml");
    const FRef<FOCSettings> settings = FOCSettings::fromData(file.data(), file.size());
    ASSERT_FALSE(settings.isNull());
    FSessionSettings master;
    fillSessionSettings(master, settings->getSettingsClass(), true, false);
    // Mask 1 leaves out http only, so the moderator's text allows tcp and https.
    EXPECT_EQ(master.iDisabledProtocols, 1);
    EXPECT_FALSE(master.bFastHttps);
    EXPECT_EQ(master.iMonitor, 1);
    // The participants' text spans two lines.
    FSessionSettings participant;
    // Set beforehand, so that the false below proves the fill wrote this field.
    participant.bVerboseTransporterLog = true;
    fillSessionSettings(participant, settings->getSettingsClass(), false, false);
    EXPECT_EQ(participant.iDisabledProtocols, 5);
    EXPECT_TRUE(participant.bFastHttps);
    EXPECT_FALSE(participant.bVerboseTransporterLog);
    EXPECT_EQ(participant.iMonitor, 0);
}

}  // namespace
