/*
 * Checks the geometry of the chat view and the search for links in message text. The layout
 * functions take plain sizes and return rectangles, so the expected values are worked out by hand,
 * with y growing upwards from the bottom edge. The link tests cut the reported ranges out of the
 * text and compare the pieces, which checks both start and length.
 */
#include "ChatLinks.h"
#include "ChatViewLayout.h"

#include <gtest/gtest.h>

#include <string>

using namespace FSpace::Client;

namespace {

TEST(ChatInputFramesLayout, FieldAboveLabelAndPopUp)
{
    // The pop-up starts 11 after the label's width, 40 + 11 = 51, and ends at 51 + 191 = 242, the
    // same right edge as the field's 1 + 241.
    const ChatInputFrames f = chatInputFrames(253, 59, 19, {40, 14}, 23);
    EXPECT_EQ(f.field, (SbRect{1, 26, 241, 23}));
    EXPECT_EQ(f.label, (SbRect{1, 3, 40, 14}));
    EXPECT_EQ(f.popup, (SbRect{51, 1, 191, 19}));

    // A taller box gives the field the rest; a wide label is cut to half.
    const ChatInputFrames tall = chatInputFrames(253, 120, 19, {400, 14}, 23);
    // The rest is 81 here. In the 59 high box the same sum gives 20, yet the field is 23 high
    // there, the value passed last.
    EXPECT_EQ(tall.field.height, 120 - 19 - 18 - 2);
    // Half is (253 - 9 + 8) / 2 = 126, so the pop-up moves to 137.
    EXPECT_EQ(tall.label.width, (253 - 9 + 8) / 2.0);
    EXPECT_EQ(tall.popup.x, tall.label.width + 11);
}

TEST(ChatInputWantedHeight, PaddingsTextFiveAndPopUp)
{
    EXPECT_EQ(chatInputWantedHeight(14, 19), 18 + 14 + 5 + 19);
    // With no text and no pop-up the fixed parts remain, 18 + 5 = 23.
    EXPECT_EQ(chatInputWantedHeight(0, 0), 23);
}

TEST(ChatHeaderTabStops, TimeColumnAtTheRightEdge)
{
    // The first stop subtracts the measured time width and gives 201. The one for a resize takes
    // no time width and uses a fixed 29 instead, which gives 203.
    EXPECT_EQ(chatHeaderTabStop(240, 30, 4), 240 - 30 - 8 - 1);
    EXPECT_EQ(chatResizedTabStop(240, 4), 240 - 8 - 29);
}

TEST(ChatContentSplit, InputBelowHistoryAbove)
{
    const ChatContentFrames f = chatContentFrames(253, 300, 59);
    // The input is one unit wider than the view on both sides, while the history takes the exact
    // width and the height left over, 300 - 59 = 241.
    EXPECT_EQ(f.input, (SbRect{-1, 0, 255, 59}));
    EXPECT_EQ(f.output, (SbRect{0, 59, 253, 241}));
}

// Begin and length count bytes, as substr does, so text with multi-byte characters is cut
// correctly only if the finder counts bytes too.
std::vector<std::string> linkTexts(const std::string& text)
{
    std::vector<std::string> out;
    for (const ChatLink& link : chatLinks(text))
        out.push_back(text.substr(link.begin, link.length));
    return out;
}

TEST(ChatLinkFinder, OnlyWebAndMailLinksAndNeverTheirTrailingPunctuation)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V links;
    };
    // A scheme must not follow directly on a letter, and the two bytes of a non-ASCII letter count
    // like the x in xhttp. Such a letter also ends a link, which is why the last address in that
    // row stops at k.ex. A scheme with nothing after it is no link.
    const Case cases[] = {
        {"see https://k.example/a?b=1&c=2#x now", {"https://k.example/a?b=1&c=2#x"}},
        {"HTTP://K.EXAMPLE.", {"HTTP://K.EXAMPLE"}},
        {"(http://k.example/p), mailto:ann@k.example!", {"http://k.example/p", "mailto:ann@k.example"}},
        {"javascript:alert(1) file:///etc/passwd data:text/html,x", {}},
        {"xhttp://k.example and http:// alone", {}},
        {"<a href=\"http://k.example\">", {"http://k.example"}},
        {"\xc3\xa4http://k.example \xc3\xa4 http://k.ex\xc3\xa4mple", {"http://k.ex"}},
        {"https://a https://b", {"https://a", "https://b"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(linkTexts(c.text), c.links) << c.text;
    EXPECT_TRUE(isChatLinkScheme("MailTo:x"));
    EXPECT_FALSE(isChatLinkScheme("javascript:x"));
    EXPECT_FALSE(isChatLinkScheme("file:///x"));
}

}  // namespace
