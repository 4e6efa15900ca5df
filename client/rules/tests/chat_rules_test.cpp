/*
 * Checks the rules of the chat view with tables of cases: when a message opens a new header block,
 * how the header line and its time read, who is offered as a receiver, and how high the input box
 * becomes. The header block cases build their messages through one helper that stamps them
 * relative to a fixed instant. The header texts show local time, so their tests run in a fixture
 * that sets the time zone and calls tzset before the first check and again after the variable is
 * released. The remaining tests need no set-up and can run in any order.
 */
#include "ChatRules.h"
#include "FOCChat.h"
#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace FSpace;
using namespace FSpace::Client;
using std::chrono::seconds;

namespace {

using Clock = std::chrono::system_clock;
// A fixed instant keeps the expected texts constant. It lies 20 s past a minute, so a header that
// reads 22:13 also shows that seconds are cut off.
const Clock::time_point t0 = Clock::from_time_t(1'700'000'000);

struct Sent {
    const char* name;
    bool isPrivate;
    std::optional<seconds> at;  // after t0; none: unstamped
};

// Text and sender number are the same in each message, so a different answer can come only from
// the name, the kind or the stamp.
ChatMessage message(const Sent& s)
{
    ChatMessage m("text", s.isPrivate ? ChatMessage::ReceivedPrivate : ChatMessage::ReceivedByAll, 7, s.name);
    // Skipping the call leaves the message unstamped, a state the header rule treats as its own
    // case.
    if (s.at)
        m.setTimeStamp(t0 + *s.at);
    return m;
}

TEST(ChatHeaderRule, ABlockContinuesOnlyForTheSameNameKindAndLessThanTwoMinutes)
{
    struct Case {
        const char* what;
        std::optional<Sent> previous;
        Sent next;
        bool header;
    };
    // The two-minute limit is exclusive: 119 s still continues the block, 120 s does not. The
    // older stamp gives 0 - 60 = -60 s, which is below the limit and so continues too. A message
    // without a stamp on either side has no usable distance and gets a header.
    const Case cases[] = {
        {"119 s later: one block", Sent{"ann", false, seconds(0)}, {"ann", false, seconds(119)}, false},
        {"120 s later: a new block", Sent{"ann", false, seconds(0)}, {"ann", false, seconds(120)}, true},
        {"public then private within a minute", Sent{"ann", false, seconds(0)}, {"ann", true, seconds(30)}, true},
        {"private then private", Sent{"ann", true, seconds(0)}, {"ann", true, seconds(30)}, false},
        {"another name", Sent{"ann", false, seconds(0)}, {"bob", false, seconds(1)}, true},
        {"names differ in case", Sent{"ann", false, seconds(0)}, {"Ann", false, seconds(1)}, true},
        {"the first message", std::nullopt, {"ann", false, seconds(0)}, true},
        {"an unstamped message", Sent{"ann", false, seconds(0)}, {"ann", false, std::nullopt}, true},
        {"after an unstamped message", Sent{"ann", false, std::nullopt}, {"ann", false, seconds(0)}, true},
        {"an older stamp still continues", Sent{"ann", false, seconds(60)}, {"ann", false, seconds(0)}, false},
        {"two nameless senders are alike", Sent{"", false, seconds(0)}, {"", false, seconds(5)}, false},
    };
    for (const Case& c : cases) {
        const ChatMessage next = message(c.next);
        // No previous message is passed as a null pointer, which stands for the top of the
        // history.
        if (c.previous) {
            const ChatMessage previous = message(*c.previous);
            EXPECT_EQ(chatMessageNeedsHeader(&previous, &next), c.header) << c.what;
        } else {
            EXPECT_EQ(chatMessageNeedsHeader(nullptr, &next), c.header) << c.what;
        }
    }
    const ChatMessage any = message({"ann", false, seconds(0)});
    // A missing next message answers false even when there is no previous one, so this check has
    // to win over the rule that the first message gets a header.
    EXPECT_FALSE(chatMessageNeedsHeader(&any, nullptr)) << "no message";
    EXPECT_FALSE(chatMessageNeedsHeader(nullptr, nullptr)) << "no message, none before";
}

// The zone member is constructed before SetUp runs, so the tzset there already reads UTC.
class ChatHeaderLine : public ::testing::Test {
protected:
    // Local time is UTC here, so the stamps read as they were written.
    void SetUp() override { tzset(); }
    // The variable must be released before tzset. In the other order the C library would keep the
    // test's zone for later tests in the same process.
    void TearDown() override
    {
        zone.reset();
        tzset();
    }
    // Held by pointer so that a test can end it early and put another zone in its place.
    std::unique_ptr<Testing::ScopedEnv> zone = std::make_unique<Testing::ScopedEnv>("TZ", "UTC");
};

TEST_F(ChatHeaderLine, NameTagAndLocalTime)
{
    // 1,700,000,000 s after the epoch is 22:13:20 UTC.
    struct Case {
        const char* what;
        std::string name;
        int type;
        std::optional<seconds> at;
        std::string line;
    };
    // A tab in the name becomes two spaces, because the line's own tab has to be the one that
    // leads to the time column. The two-digit case adds 10800 - 780 - 20 + 60 = 10060 s, or
    // 2:47:40, to 22:13:20 and lands on 01:01:00 the next day.
    const Case cases[] = {
        {"public", "Ann Lee", ChatMessage::ReceivedByAll, seconds(0), " Ann Lee \t22:13\n"},
        {"private received", "Ann", ChatMessage::ReceivedPrivate, seconds(0), " Ann (private) \t22:13\n"},
        {"private sent", "Bob", ChatMessage::OwnPrivate, seconds(0), " Bob (private) \t22:13\n"},
        {"no name", "", ChatMessage::OwnToAll, seconds(0), " ? \t22:13\n"},
        {"tabs in the name", "a\tb\t", ChatMessage::ReceivedByAll, seconds(0), " a  b   \t22:13\n"},
        {"minutes and hours in two digits", "x", ChatMessage::ReceivedByAll, seconds(3 * 3600 - 13 * 60 - 20 + 60),
         " x \t01:01\n"},
        {"unstamped: no time", "x", ChatMessage::ReceivedByAll, std::nullopt, " x \t\n"},
        {"markup stays text", "<b>x</b>", ChatMessage::ReceivedByAll, seconds(0), " <b>x</b> \t22:13\n"},
    };
    for (const Case& c : cases) {
        ChatMessage m("text", c.type, 3, c.name);
        if (c.at)
            m.setTimeStamp(t0 + *c.at);
        EXPECT_EQ(chatHeaderLine(m, "(private)"), c.line) << c.what;
    }
}

TEST_F(ChatHeaderLine, TheTimeIsLocal)
{
    // The old setting must end before the new one is made. A plain assignment would construct the
    // new one first and then destroy the old one, whose clean-up would undo the new value.
    zone.reset();
    zone = std::make_unique<Testing::ScopedEnv>("TZ", "Asia/Kolkata");
    tzset();
    // India is 5:30 ahead of UTC, so 22:13:20 becomes 03:43:20 on the next day.
    EXPECT_EQ(chatTimeText(t0), "03:43");
    // The clock's epoch counts as unstamped and gives no text, not the epoch's local time.
    EXPECT_EQ(chatTimeText(Clock::time_point{}), "");
}

TEST(ChatReceivers, EveryoneButTheLocalParticipantAndTheLaterOfEqualNames)
{
    struct Case {
        const char* what;
        std::vector<ChatParticipant> participants;
        ChatReceivers receivers;
    };
    // Later means later in the list, not a higher number: of the ids 4, 9 and 2 the last one, 2,
    // stays. The local namesake comes after the peer and still does not replace it, so local
    // participants have to be dropped before equal names are merged.
    const Case cases[] = {
        {"the local participant is left out",
         {{1, "me", true}, {2, "ann", false}, {3, "bob", false}},
         {{"ann", 2}, {"bob", 3}}},
        {"equal names keep the later id", {{4, "ann", false}, {9, "ann", false}, {2, "ann", false}}, {{"ann", 2}}},
        {"a local namesake does not replace the peer", {{4, "ann", false}, {1, "ann", true}}, {{"ann", 4}}},
        {"alone in the session", {{1, "me", true}}, {}},
        {"nobody", {}, {}},
        {"names differing in case are two", {{2, "Ann", false}, {3, "ann", false}}, {{"Ann", 2}, {"ann", 3}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chatReceivers(c.participants), c.receivers) << c.what;
}

// The input box's height: what it wants, raised to 59, then capped so that
// the history keeps 72, never below 0.
TEST(ChatInputBoxHeight, RaisedTo59ThenCappedForTheHistory)
{
    struct Case {
        int wanted, item, height;
    };
    // In 300 the cap is 300 - 72 = 228, which cuts 300 but leaves 100 alone. In 100 the raised 59
    // is cut to 28, so the history wins over the minimum. In 50 the cap would be -22 and becomes
    // 0. In 131 the cap is exactly 59.
    for (const Case c : {Case{40, 300, 59}, Case{100, 300, 100}, Case{300, 300, 228}, Case{40, 100, 28},
                         Case{40, 50, 0}, Case{59, 131, 59}})
        EXPECT_EQ(chatInputBoxHeight(c.wanted, c.item), c.height) << c.wanted << " in " << c.item;
}

}  // namespace
