// The manual's button under a real X display: the click goes through Qt's
// desktop services and the real xdg-open to the URL recorder's handler.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>
#include <string>

#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "PlatMainLoopQt.h"
#include "SessionInfoController.h"
#include "SideBarInfoController.h"
#include "SideBarWidgets.h"
#include "UrlRecorder.h"
#include "XvfbSession.h"

namespace FSpace::Client {
namespace {

using Testing::processEventsUntil;

// Setup runs from the outside in: X server, environment, URL recorder, application, main loop,
// then the widgets. Teardown runs the other way, with explicit deletes and resets because the
// application must be gone before x leaves scope.
TEST(SessionInfoManualUnderX, TheManualsAddressReachesTheDesktopsUrlHandler)
{
    FSpace::Testing::XvfbSession x;
    ASSERT_TRUE(x.start()) << x.logs();
    // Qt reads both variables when the application is constructed, so they must be set before
    // that; child processes such as xdg-open inherit DISPLAY too.
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    FSpace::Testing::UrlRecorder recorder;
    ASSERT_TRUE(recorder.ready()) << recorder.folder();
    Testing::qtTestApp("xcb");
    auto loop = std::make_unique<PlatMainLoopQt::Installed>();
    FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    ResizeableScrollViewSubViewsController::setAnimationDurationMs(0);

    // The "&" and "#" would show a link cut at the second parameter or at the fragment.
    const std::string address = "https://manual.kalmo.example/client/?lang=de&topic=session#info";
    // In an XML attribute "&" has to be written "&amp;"; the parser turns it back, so the lookup
    // below must equal address before the click is tried.
    const std::string xml = "<LanguageFile><Language langKey=\"\"/>"
                            "<KeyPair key=\"BAR_MAC_CONNECTION_URL_MANUALURL\" value=\"" +
                            std::string("https://manual.kalmo.example/client/?lang=de&amp;topic=session#info") +
                            "\"/></LanguageFile>";
    const auto texts = FFLocalizedText::fromData(xml.data(), xml.size());
    ASSERT_EQ(texts->stringForKey("BAR_MAC_CONNECTION_URL_MANUALURL"), address);

    auto owner = std::make_unique<QWidget>();
    owner->setWindowTitle("KalmoDesk information test");
    SideBarGroups groups = buildSideBarGroups(owner.get());
    SessionInfoController& info = *groups.sessionInfo;
    info.setTexts(texts.get());
    info.updateInfoAreaSize();
    groups.information->updateViewWithAnimation(false);
    auto* layout = new QVBoxLayout(owner.get());
    // Only the information group's view stays visible, and it alone goes into the layout.
    for (auto* g : groups.all())
        g->scrollView()->setVisible(g == groups.information);
    layout->addWidget(groups.information->scrollView());
    owner->resize(253, 900);
    owner->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(owner.get(), 60000));
    ASSERT_TRUE(processEventsUntil([&] { return info.manualButton->isVisible(); }));

    QTest::mouseClick(info.manualButton, Qt::LeftButton);
    // The handler runs in another process, so the URL arrives some time after the click returns.
    ASSERT_TRUE(recorder.waitForUrls(1)) << recorder.folder();
    // Comparing the whole list also fails on a second recorded URL.
    EXPECT_EQ(recorder.urls(), std::vector<std::string>{address});

    // info holds a plain pointer to the texts, so it is cleared before the controllers are
    // deleted, which happens while owner's widgets still exist.
    info.setTexts(nullptr);
    delete groups.sessionInfo;
    for (auto* g : groups.all())
        delete g;
    owner.reset();
    loop.reset();
    // The application goes before its X server does: Qt ends a process whose
    // display connection breaks.
    delete qApp;
}

}  // namespace
}  // namespace FSpace::Client
