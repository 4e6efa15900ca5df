// The notification panel on the offscreen platform: its heights, where it
// stands, a second notice in place, the five seconds, the click, and a
// window without a screen.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FFNotificationCenter.h"
#include "FFNotificationPanel.h"
#include "FFNotificationView.h"
#include "NotificationPanelLayout.h"
#include "PlatMainLoopQt.h"

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;

namespace {

// Drives real notification panels on a test application and compares their geometry, visibility
// and close timer with exact numbers. The slide duration is a static setting shared by every
// panel, so setup makes it zero and a test can read the final geometry right after a call. Most
// tests own their panel, while the last goes through the notification center, whose panel outlives
// the test body and is closed in teardown.
class NotificationPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs the application object before any widget or screen query, so this comes first.
        Testing::qtTestApp();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        FFNotificationPanel::setAnimationDuration(0);
    }
    void TearDown() override
    {
        // Closing and draining events happen while the loop is still installed; the duration is
        // then put back because it would carry over into later tests.
        FFNotificationCenter::closeNotificationPanels();
        Testing::processPendingEvents();
        FFNotificationPanel::setAnimationDuration(400);
        loop.reset();
    }
    QRect primaryArea() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
    std::unique_ptr<PlatMainLoopQt::Installed> loop;
};

TEST_F(NotificationPanel, AShortMessageIs48HighAndALongOneTheFontSizePlus52)
{
    FFNotificationPanel panel("Title");
    FFNotificationView& view = *panel.view();
    EXPECT_EQ(view.viewHeightForMessage("Ann joined"), 48);
    EXPECT_EQ(view.viewHeightForMessage(QString(200, QLatin1Char('w'))), 11 + 52);
    EXPECT_EQ(view.msgFont().pointSizeF(), 11);
    EXPECT_TRUE(view.titleFont().bold());

    panel.doNotification(QString(200, QLatin1Char('w')), nullptr);
    const QRect area = primaryArea();
    // Centred across the available area and 7 below its top: an area 800 wide at x 0 gives x =
    // (800 - 320) / 2 = 240.
    EXPECT_EQ(panel.geometry(), QRect(area.x() + (area.width() - 320) / 2, area.y() + 7, 320, 63));
    EXPECT_TRUE(panel.isVisible());
}

TEST_F(NotificationPanel, ASecondNoticeReplacesTheFirstInPlaceAndRestartsTheTime)
{
    // A minute-long slide keeps the panel at its first frame while the geometry is read.
    FFNotificationPanel::setAnimationDuration(60000);
    FFNotificationPanel panel("Title");
    panel.doNotification("first", nullptr);
    // Sliding in: it starts at the top edge, without height.
    const QRect area = primaryArea();
    EXPECT_EQ(panel.geometry(), QRect(area.x() + (area.width() - 320) / 2, area.y(), 320, 0));
    QTimer* timer = panel.closeTimer();
    ASSERT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 5000);
    // Cut to 3000 so that a restart shows: the remaining time must rise from at most 3000 towards
    // 5000.
    timer->start(3000);
    const int before = timer->remainingTime();
    panel.doNotification(std::string(200, 'w').c_str(), nullptr);
    // In place: no slide from the top edge again.
    EXPECT_EQ(panel.geometry(), QRect(area.x() + (area.width() - 320) / 2, area.y() + 7, 320, 63));
    EXPECT_EQ(panel.view()->message(), QString(200, QLatin1Char('w')));
    EXPECT_GT(timer->remainingTime(), before);
    EXPECT_EQ(timer->interval(), 5000);
}

TEST_F(NotificationPanel, AClickOrTheTimerSlidesItOutAndHidesIt)
{
    FFNotificationPanel panel("Title");
    panel.doNotification("first", nullptr);
    ASSERT_TRUE(panel.isVisible());
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(panel.closeTimer()->isActive());
    // QRect's bottom() is y + height - 1, so adding 1 gives the edge: the hidden panel rests just
    // above the whole screen, not the available area.
    EXPECT_EQ(panel.geometry().bottom() + 1, panel.screen()->geometry().y());

    panel.doNotification("again", nullptr);
    ASSERT_TRUE(panel.isVisible());
    panel.closeTimer()->start(1);
    EXPECT_TRUE(processEventsUntil([&] { return !panel.isVisible(); }));
}

TEST_F(NotificationPanel, AWindowWithoutAScreenUsesThePrimaryScreen)
{
    QWidget window;  // never shown: no screen of its own yet
    FFNotificationCenter::deliverNotification_forWindow("hello", &window);
    // The panel may not exist until events have run, hence the null check before isVisible().
    ASSERT_TRUE(processEventsUntil([] { return FFNotificationCenter::panel() && FFNotificationCenter::panel()->isVisible(); }));
    const QRect area = primaryArea();
    EXPECT_EQ(FFNotificationCenter::panel()->geometry(),
              QRect(area.x() + (area.width() - 320) / 2, area.y() + 7, 320, 48));
    EXPECT_TRUE(FFNotificationCenter::panel()->testAttribute(Qt::WA_ShowWithoutActivating));
}

}  // namespace
