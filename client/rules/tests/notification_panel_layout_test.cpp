/*
 * Checks the notification panel's height for a given text width and its frames at rest and at both
 * ends of its slide.
 */
#include "NotificationPanelLayout.h"

#include <gtest/gtest.h>

#include <limits>

using namespace FSpace::Client;

namespace {

TEST(NotificationHeight, OneLineIs48AndLongerTheFontSizePlus52)
{
    EXPECT_EQ(notificationViewHeight(100, 32, 11), 48);
    EXPECT_EQ(notificationViewHeight(264, 32, 11), 48);
    // 264 is the last width that fits on one line; beyond it the height is 11 + 52 = 63.
    EXPECT_EQ(notificationViewHeight(264.5, 32, 11), 63);
    EXPECT_EQ(notificationViewHeight(std::numeric_limits<double>::infinity(), 32, 11), 48);
    EXPECT_EQ(notificationViewHeight(std::numeric_limits<double>::quiet_NaN(), 32, 11), 48);
}

TEST(NotificationFrame, CentredSevenBelowTheTopAndSlidingFromAndToIt)
{
    const SbRect screen{0, 0, 1280, 800};
    const SbRect target = notificationFrame(screen, 48);
    EXPECT_EQ(target, (SbRect{480, 7, 320, 48}));
    EXPECT_EQ(notificationFrame({1280, 24, 1024, 744}, 63), (SbRect{1280 + 352, 31, 320, 63}));
    // Sliding in unrolls from height 0 at the screen's top; sliding out keeps the full height and
    // ends just above it.
    EXPECT_EQ(notificationSlideInStart(screen, target), (SbRect{480, 0, 320, 0}));
    EXPECT_EQ(notificationSlideOutEnd(screen, target), (SbRect{480, -48, 320, 48}));
}

}  // namespace
