/*
 * Checks the stacking arithmetic of two tabs, with and without their optional block, and the
 * replacement of the session number's marker in a text.
 */
#include "SessionInfoLayout.h"

#include <gtest/gtest.h>

using namespace FSpace::Client;

namespace {

// Offsets add up from the separator: 0, then 10, then 10 + 40 = 50, with 110 in all. Without the
// moderator the main block drops to 10, the total to 70, and the hidden block gets a negative
// offset.
TEST(SessionTabStack, TheModeratorBlockSitsBetweenMainAndSeparatorOnlyForTheModerator)
{
    // main 60, moderator 40, separator 10.
    EXPECT_EQ(sessionTabStack(60, 40, 10, true), (SessionTabStack{0, 10, 50, 110}));
    EXPECT_EQ(sessionTabStack(60, 40, 10, false), (SessionTabStack{0, -30, 10, 70}));
}

TEST(InfoTabStack, TheManualButtonBoxTakesRoomOnlyWhenWanted)
{
    // info 120, button 30, separator 10.
    EXPECT_EQ(infoTabStack(120, 30, 10, true), (InfoTabStack{0, 10, 40, 160}));
    // The info block moves from 40 down to 10, and the total loses the button's 30.
    EXPECT_EQ(infoTabStack(120, 30, 10, false), (InfoTabStack{0, -30, 10, 130}));
}

TEST(ReplaceSessionId, EveryMarkerTakesTheNumberAndOtherTextIsKept)
{
    struct Case {
        const char* text;
        const char* id;
        const char* out;
    };
    const Case cases[] = {
        {"PIN [sessionid]#", "123456", "PIN 123456#"},
        {"[sessionid] and [sessionid]", "42", "42 and 42"},
        {"[sessionid][sessionid]", "7", "77"},
        {"Dial in and wait", "42", "Dial in and wait"},
        {"", "42", ""},
        // Only the exact marker counts.
        {"[SessionID] [sessionid", "42", "[SessionID] [sessionid"},
        // The number is not searched again.
        {"[sessionid]", "[sessionid]", "[sessionid]"},
        {"x[sessionid]y", "", "xy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replaceSessionId(c.text, c.id), c.out) << c.text;
}

}  // namespace
