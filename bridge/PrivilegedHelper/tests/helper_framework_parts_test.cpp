// The framework's pieces that read outside input or shape replies: the
// start time of a process's stat line, the reply bound and the timing text.

#include <gtest/gtest.h>

#include <unistd.h>

#include "PHHelperTiming.h"
#include "PHPeerCheck.h"
#include "PHReplyBound.h"
#include "PHWorkerThread.h"

namespace FSpace {
namespace {

TEST(HelperStatLine, StartTimeIsFieldTwentyTwoCountedAfterTheLastParenthesis)
{
    const std::string rest = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20\n";
    const struct {
        std::string text;
        std::optional<uint64_t> start;
    } cases[] = {
        {"42 (sh)" + rest, 987654},
        {"42 (a) b (c) d)" + rest, 987654},          // a name with blanks and parentheses
        {"42 (x)" + rest.substr(0, rest.find("987654")), std::nullopt},  // cut before the field
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12a 19", std::nullopt},
        {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999 19", std::nullopt},
        {"no parenthesis at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(PHStartTimeFromStat(each.text), each.start) << each.text;
    }
    // This process's own line parses.
    EXPECT_TRUE(PHPeerCheck::startTimeOf(::getpid()).has_value());
}

TEST(HelperReplyBound, LongTextsAreCutAtACharacterBoundaryUntilTheBodyFits)
{
    std::string details;
    while (details.size() < 2000) {
        details += "\xC3\xA9";  // two bytes each: a cut must not split one
    }
    const PHMessage reply{{"Event", "CommandCompleted"}, {"Cmd", "StartService"}, {"status", -1},
                          {"ErrorDetails", details}, {"Details", std::string(700, 'd')}};
    const PHMessage bounded = PHBoundReply(reply);
    EXPECT_LE(bounded.dump().size(), PHMaxBodyLength);
    for (const char* key : {"ErrorDetails", "Details"}) {
        const std::string text = bounded[key];
        ASSERT_GE(text.size(), 3u) << key;
        EXPECT_EQ(text.substr(text.size() - 3), "\xE2\x80\xA6") << key;
    }
    const std::string cut = bounded["ErrorDetails"];
    EXPECT_EQ(cut.size() % 2, 1u);  // whole characters, then the three-byte ellipsis
    EXPECT_EQ(bounded["Cmd"], "StartService");

    // A short reply stays as it is; invalid UTF-8 is replaced so it can be sent.
    const PHMessage small{{"Ctrl", "alive"}};
    EXPECT_EQ(PHBoundReply(small), small);
    const PHMessage invalid{{"ErrorDetails", std::string("bad \xFF byte")}};
    EXPECT_NO_THROW(PHBoundReply(invalid).dump());

    EXPECT_EQ(PHCutUtf8("a\xC3\xA9", 2), "a");
    EXPECT_EQ(PHCutUtf8("a\xE2\x80\xA6z", 4), "a\xE2\x80\xA6");
}

TEST(HelperTiming, KnownNamesWithinTheBoundReplaceTheirValue)
{
    const PHHelperTiming shipped;
    EXPECT_EQ(shipped.idle, 90000u);
    EXPECT_EQ(shipped.unregisterTimeout, 15000u);
    EXPECT_EQ(shipped.unregisterGrace, 1500u);
    EXPECT_EQ(shipped.afterStop, 1000u);
    const PHHelperTiming set = PHHelperTiming::parse("idle=2000,unregisterPoll=20,killAfter=100,afterStop=30,other=5");
    EXPECT_EQ(set.idle, 2000u);
    EXPECT_EQ(set.unregisterPoll, 20u);
    EXPECT_EQ(set.killAfter, 100u);
    EXPECT_EQ(set.afterStop, 30u);
    EXPECT_EQ(set.unregisterGrace, 1500u);
    for (const std::string& text : {std::string("idle=0"), std::string("idle=-1"), std::string("idle=86400001"),
                                    std::string("idle=2x"), "idle=2000," + std::string(1100, 'x')}) {
        EXPECT_EQ(PHHelperTiming::parse(text).idle, 90000u) << text;
    }
}

TEST(HelperLogText, ProxySettingsShowOnlyAsStars)
{
    const PHMessage message{{"Cmd", "Install"},
                            {"ProxyEnvironment", {{"https_proxy", "http://alice:s3cret@proxy:3128"}}},
                            {"nested", {{"ProxyEnvironment", "http://bob:hunter2@proxy"}}}};
    const std::string text = PHWorkerThread::logText(message);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("\"https_proxy\":\"***\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Cmd\":\"Install\""), std::string::npos) << text;
}

}  // namespace
}  // namespace FSpace
