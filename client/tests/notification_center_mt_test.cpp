// Notices delivered from eight threads at once while the GUI thread runs:
// the panel shows one, the newest that came, and nothing races.

#include "FFLocalizedText.h"
#include "FFNotificationCenter.h"
#include "FFNotificationPanel.h"
#include "FFNotificationView.h"
#include "qt_on_test_loop.h"

#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <thread>
#include <vector>

using namespace FSpace;
using namespace FSpace::Client;

namespace {

class NotificationCenterThreads : public FSpace::Client::Testing::QtOnTestLoop {};

TEST_F(NotificationCenterThreads, EightThreadsDeliverAndTheNewestIsShown)
{
    constexpr int Threads = 8;
    constexpr int Each = 200;
    FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    onLoop([this] {
        makeApp();
        FFNotificationPanel::setAnimationDuration(0);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            for (int n = 0; n < Each; ++n)
                FFNotificationCenter::deliverNotification_forWindow(
                    "thread " + std::to_string(t) + " notice " + std::to_string(n), nullptr);
        });
    for (std::thread& thread : threads)
        thread.join();

    QString shown;
    bool visible = false;
    onLoop([&] {
        ASSERT_NE(FFNotificationCenter::panel(), nullptr);
        shown = FFNotificationCenter::panel()->view()->message();
        visible = FFNotificationCenter::panel()->isVisible();
    });
    EXPECT_TRUE(visible);
    // Whichever thread delivered last, its last notice is the newest.
    EXPECT_TRUE(shown.endsWith(" notice " + QString::number(Each - 1))) << shown.toStdString();
    onLoop([this] {
        FFNotificationCenter::closeNotificationPanels();
        app.reset();
    });
}

}  // namespace
