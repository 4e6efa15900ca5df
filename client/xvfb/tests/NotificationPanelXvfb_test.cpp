// The notification panel on a 1280 x 800 X display of its own (Xvfb with
// openbox): an override-redirect window at (480, 7), 320 x 48, as it paints
// itself, and unmapped once its slide out is over.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <string>

#include "FFNotificationCenter.h"
#include "FFNotificationPanel.h"
#include "PlatMainLoopQt.h"
#include "SideBarOnScreen.h"

namespace {

using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;
using kmo_side_bar_screen::compareWithScreen;

// xwininfo's line that begins with label, without the label.
std::string windowInfo(const std::string& info, const std::string& label)
{
    const size_t at = info.find(label);
    if (at == std::string::npos)
        return {};
    const size_t end = info.find('\n', at);
    std::string value = info.substr(at + label.size(), end - at - label.size());
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

class NotificationPanelOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_x = new kmo_side_bar_screen::QtOnXvfb;
        s_x->xvfb.setScreenSize(1280, 800);
        s_started = s_x->start(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        // Notices reach the panel as main-loop jobs.
        if (s_started)
            s_loop = new PlatMainLoopQt::Installed;
    }
    static void TearDownTestSuite()
    {
        FFNotificationCenter::closeNotificationPanels();
        delete s_loop;
        delete s_x;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << s_x->xvfb.logs(); }

    static inline kmo_side_bar_screen::QtOnXvfb* s_x = nullptr;
    static inline PlatMainLoopQt::Installed* s_loop = nullptr;
    static inline bool s_started = false;
};

TEST_F(NotificationPanelOnX, OverrideRedirectAt480And7Of320By48AsItPaintsThenUnmappedAfterItsSlideOut)
{
    // Nothing on this screen takes room from the top: the visible area is
    // the whole screen, where the rules put the panel at (480, 7).
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1280, 800));
    FFNotificationPanel::setAnimationDuration(0);
    FFNotificationCenter::deliverNotification_forWindow("The recording has started.", nullptr);
    ASSERT_TRUE(processEventsUntil([] { return FFNotificationCenter::panel() && FFNotificationCenter::panel()->isVisible(); }));
    FFNotificationPanel& panel = *FFNotificationCenter::panel();
    // It stays while it is looked at; its slide out comes below.
    panel.closeTimer()->stop();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, 60000));

    const std::string id = std::to_string(panel.winId());
    std::string info;
    ASSERT_TRUE(processEventsUntil([&] {
        info = s_x->xvfb.run({"xwininfo", "-id", id});
        return windowInfo(info, "Map State:") == "IsViewable";
    })) << info;
    EXPECT_EQ(windowInfo(info, "Override Redirect State:"), "yes") << info;
    EXPECT_EQ(windowInfo(info, "Absolute upper-left X:"), "480") << info;
    EXPECT_EQ(windowInfo(info, "Absolute upper-left Y:"), "7") << info;
    EXPECT_EQ(windowInfo(info, "Width:"), "320") << info;
    EXPECT_EQ(windowInfo(info, "Height:"), "48") << info;

    kmo_side_bar_screen::ScreenComparison result;
    const bool same = processEventsUntil([&] {
        if (!s_x->xvfb.screenshot())
            return false;
        result = compareWithScreen(panel, QRect(0, 0, 1280, 800), s_x->xvfb,
                                   panel.testAttribute(Qt::WA_TranslucentBackground));
        return !result.rect.isEmpty() && result.differing == 0;
    });
    EXPECT_TRUE(same) << result.differing << " pixels differ at (" << result.rect.x() << ", " << result.rect.y() << ")";
    EXPECT_EQ(result.rect, QRect(480, 7, 320, 48));

    panel.closeNotificationPanel();
    ASSERT_TRUE(processEventsUntil([&] {
        info = s_x->xvfb.run({"xwininfo", "-id", id});
        return windowInfo(info, "Map State:") == "IsUnMapped";
    })) << info;
}

}  // namespace
