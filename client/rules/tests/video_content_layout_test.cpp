/*
 * Checks two sizing rules for video content: the height of an item, and the maximum size for a
 * second attempt at fitting a panel. Both add the margin on two sides. The second rule gives
 * nullopt when no new maximum is needed.
 */
#include "VideoContentLayout.h"

#include <gtest/gtest.h>

using namespace FSpace::Client;

namespace {

TEST(VideoItemHeight, GridOrElseLabelPlusBothMargins)
{
    EXPECT_EQ(videoItemContentHeight(0, 31, 5), 41);
    EXPECT_EQ(videoItemContentHeight(300, 31, 5), 310);
    EXPECT_EQ(videoItemContentHeight(0, 0, 0), 0);
}

TEST(VideoPanelRetry, ADoubledHeightUnder100TakesTheInitialSize)
{
    const SbSize initial{250, 150};
    struct Case {
        const char* what;
        SbSize item, preferred;
        bool resize;
        std::optional<SbSize> maximum;
    };
    // The maximum is the item's width plus both margins, and twice its height plus both margins:
    // 300 + 10 = 310 and 2 * 45 + 10 = 100. Exactly 100 no longer takes the initial size.
    const Case cases[] = {
        {"no resize asked", {300, 40}, {200, 30}, false, std::nullopt},
        {"fits its preferred size", {200, 30}, {200, 30}, true, std::nullopt},
        {"doubled height 2*5 + 2*40 = 90 < 100", {300, 40}, {200, 30}, true, initial},
        {"doubled height 2*5 + 2*45 = 100", {300, 45}, {200, 30}, true, SbSize{310, 100}},
        {"only higher", {200, 200}, {200, 100}, true, SbSize{210, 410}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(videoPanelRetryMaximum(c.item, 5, c.preferred, c.resize, initial), c.maximum) << c.what;
}

}  // namespace
