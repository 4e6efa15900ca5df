// A torn-out tab under a real window manager: Xvfb with openbox. The panel
// is a managed window with the panel's title, and closing it through the
// manager returns the tab to the side bar.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <future>
#include <memory>

#include "ClientTestKit.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "FFLocalizedText.h"
#include "SideBarCommunicationController.h"
#include "PlatMainLoopQt.h"
#include "SideBarWidgets.h"
#include "TornOutTabPanel.h"
#include "XvfbSession.h"

namespace FSpace::Client {
namespace {

using Testing::processEventsUntil;

TEST(SideBarUnderWindowManager, TornOutTabIsManagedAndClosedByTheManager)
{
    FSpace::Testing::XvfbSession x;
    ASSERT_TRUE(x.start()) << x.logs();
    // The one application of this program runs on that display.
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    Testing::qtTestApp("xcb");
    auto loop = std::make_unique<PlatMainLoopQt::Installed>();
    FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    ResizeableScrollViewSubViewsController::setAnimationDurationMs(0);

    auto owner = std::make_unique<QWidget>();
    owner->setWindowTitle("KalmoDesk side bar test");
    SideBarGroups groups = buildSideBarGroups(owner.get());
    auto* layout = new QVBoxLayout(owner.get());
    for (auto* g : groups.all())
        g->scrollView()->setVisible(g == groups.communication);
    layout->addWidget(groups.communication->scrollView());
    owner->resize(253, 700);
    owner->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(owner.get(), 60000));

    ExpandableTabElement* chat = groups.communication->chatTabData;
    TornOutTabPanel* panel = chat->contentHUDPanel();
    const QString title = "Chat panel";
    panel->setWindowTitle(title);
    auto* files = owner->findChild<QWidget*>("filesTabHeader");
    ASSERT_NE(files, nullptr);
    const QRect filesBefore = files->geometry();

    QTest::mousePress(owner->findChild<QWidget*>("chatTabTearOutButton"), Qt::LeftButton);
    auto managed = std::async(std::launch::async, [&] { return x.waitForClient(title.toStdString(), 60000); });
    ASSERT_TRUE(processEventsUntil([&] { return managed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    ASSERT_NE(managed.get(), 0ul) << "the panel is a window openbox manages, titled " << title.toStdString();
    EXPECT_EQ(files->geometry().y(), 0);

    int code = -1;
    x.run({"wmctrl", "-c", title.toStdString()}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(processEventsUntil([&] { return !panel->isVisible() && chat->TabView()->isVisible(); }));
    EXPECT_FALSE(chat->showInHUDPanel);
    ASSERT_TRUE(processEventsUntil([&] { return files->geometry() == filesBefore; }));
    EXPECT_EQ(chat->TabView()->geometry().y(), 0);
    EXPECT_EQ(chat->ContentView()->parentWidget(), groups.communication->scrollContent());

    owner.reset();
    loop.reset();
    // The application goes before its X server does: Qt ends a process whose
    // display connection breaks.
    delete qApp;
}

}  // namespace
}  // namespace FSpace::Client
