// The main window under a real window manager: the window first maps with
// its 480 x 504 content, the finish page's frame is centred on the display
// area, the start, form and finish pages are on screen as they paint
// themselves, pixel for pixel, and the server's recording docks one icon in
// the desktop's tray (trayer).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSystemTrayIcon>
#include <QTest>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ClientTestKit.h"
#include "MainWindowLayout.h"
#include "MyDocument.h"
#include "PeerProcess.h"
#include "PlatMainLoopQt.h"
#include "SideBarOnScreen.h"
#include "bridge_test_kit.h"

namespace {

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;
using kmo_side_bar_screen::commandOutput;
using kmo_side_bar_screen::compareWithScreen;

// The number after label in xwininfo's report; -1 without one.
int reported(const std::string& info, const std::string& label)
{
    const size_t at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
}

// The window's size when the server first maps it: its size before it
// is shown (from xwininfo), changed by each ConfigureNotify that xev
// reports on it before its MapNotify.
class FirstMap {
public:
    // Attaches xev to the window, which must not be shown yet; xev is known
    // to listen once a title change (a property event) reaches it.
    bool attach(FSpace::Testing::XvfbSession& x, QWidget& window, std::string* problem)
    {
        const std::string id = std::to_string(window.winId());
        const std::string info = commandOutput("DISPLAY=" + x.display() + " xwininfo -id " + id);
        width = reported(info, "Width:");
        height = reported(info, "Height:");
        if (!x.spawn(m_xev, {"stdbuf", "-oL", "xev", "-id", id, "-event", "structure", "-event", "property"}, true)) {
            *problem = "xev did not start";
            return false;
        }
        const QString title = window.windowTitle();
        for (int probe = 0; probe < 100; ++probe) {
            window.setWindowTitle(QString("probe %1").arg(probe));
            QCoreApplication::processEvents();
            std::string line;
            while (m_xev.readLine(line, 100))
                if (line.rfind("PropertyNotify", 0) == 0) {
                    window.setWindowTitle(title);
                    return true;
                }
        }
        *problem = "xev reported no property change";
        return false;
    }
    // Reads xev's report until the map; false when none came.
    bool readUntilMapped(std::string* report)
    {
        static const std::regex configured(R"(, width (\d+), height (\d+),)");
        std::string line;
        bool configure = false;
        while (m_xev.readLine(line, 60000)) {
            *report += line + "\n";
            if (line.rfind("MapNotify", 0) == 0)
                return true;
            if (line.rfind("ConfigureNotify", 0) == 0)
                configure = true;
            std::smatch size;
            if (configure && std::regex_search(line, size, configured)) {
                width = std::stoi(size[1]);
                height = std::stoi(size[2]);
                configure = false;
            }
        }
        return false;
    }
    int width = -1;
    int height = -1;

private:
    FSpace::Testing::ChildProcess m_xev;
};

class MainWindowPages : public kmo_side_bar_screen::QtOnXvfbSuite {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s_x->started) << s_x->xvfb.logs();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
    }
    void TearDown() override
    {
        if (document)
            document->close();
        document.reset();
        processPendingEvents();
        loop.reset();
        tray.stop();
    }

    // Waits until the screen shows the window's content as it paints itself.
    bool onScreenAsPainted(std::string* problem)
    {
        kmo_side_bar_screen::ScreenComparison result;
        const bool same = processEventsUntil([&] {
            if (!s_x->xvfb.screenshot())
                return false;
            const QRect screen(0, 0, s_x->xvfb.width(), s_x->xvfb.height());
            result = compareWithScreen(*document, screen, s_x->xvfb);
            return !result.rect.isEmpty() && result.differing == 0;
        });
        *problem = std::to_string(result.differing) + " pixels differ in a rectangle of " +
                   std::to_string(result.rect.width()) + " x " + std::to_string(result.rect.height()) + " at (" +
                   std::to_string(result.rect.x()) + ", " + std::to_string(result.rect.y()) + ")";
        return same;
    }
    std::string windowInfo() const
    {
        return commandOutput("DISPLAY=" + s_x->xvfb.display() + " xwininfo -id " +
                             std::to_string(document->winId()));
    }

    // The windows of this application that trayer's panel holds (the icons
    // it embedded), from xwininfo -tree: the panel's descendants with our
    // application's class.
    int dockedIcons()
    {
        const std::string tree = commandOutput("DISPLAY=" + s_x->xvfb.display() + " xwininfo -root -tree");
        // The panel's subtree: the lines after it indented deeper than its own.
        std::istringstream lines(tree);
        std::string line;
        size_t trayDepth = std::string::npos;
        int icons = 0;
        const std::string ours = "\"" + QCoreApplication::applicationName().toStdString() + "\")";
        while (std::getline(lines, line)) {
            const size_t depth = line.find_first_not_of(' ');
            if (depth == std::string::npos)
                continue;
            if (trayDepth != std::string::npos && depth <= trayDepth)
                trayDepth = std::string::npos;
            if (trayDepth == std::string::npos) {
                if (line.find("(\"panel\" \"trayer\")") != std::string::npos)
                    trayDepth = depth;
                continue;
            }
            if (line.find(ours) != std::string::npos)
                ++icons;
        }
        lastTree = tree;
        return icons;
    }

    std::unique_ptr<PlatMainLoopQt::Installed> loop;
    FRef<FOCSettings> settings;
    std::unique_ptr<MyDocument> document;
    FSpace::Testing::ChildProcess tray;
    std::string lastTree;
};

TEST_F(MainWindowPages, TheWindowFirstMapsWithItsContentSizeAndTheFinishPageIsCentred)
{
    document = std::make_unique<MyDocument>();
    document->useSettings(settings);
    FirstMap first;
    std::string problem;
    ASSERT_TRUE(first.attach(s_x->xvfb, *document, &problem)) << problem;
    // As the program shows it.
    document->show();
    std::string report;
    ASSERT_TRUE(first.readUntilMapped(&report)) << report;
    EXPECT_EQ(first.width, int(MainWindowLayout::ContentWidth)) << report;
    EXPECT_EQ(first.height, int(MainWindowLayout::ContentHeight)) << report;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get(), 60000));
    EXPECT_EQ(document->selectedPageIndex(), int(MyDocumentWidgets::StartIndex));

    document->navigateToFinishScreen();
    // The frame's corner, decorations included, at the area's centre less
    // half the frame of 480 x 504.
    const QRect area = document->getMaxDisplayBounds();
    ASSERT_FALSE(area.isEmpty());
    const int x = area.x() + area.width() / 2 - int(MainWindowLayout::ContentWidth) / 2;
    const int y = area.y() + area.height() / 2 - int(MainWindowLayout::ContentHeight) / 2;
    std::string info;
    std::string extents;
    const bool placed = processEventsUntil([&] {
        info = windowInfo();
        extents = commandOutput("DISPLAY=" + s_x->xvfb.display() + " xprop -id " +
                                std::to_string(document->winId()) + " _NET_FRAME_EXTENTS");
        int left = 0, right = 0, top = 0, bottom = 0;
        const size_t at = extents.find('=');
        if (at == std::string::npos ||
            std::sscanf(extents.c_str() + at + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
            return false;
        return reported(info, "Absolute upper-left X:") - left == x &&
               reported(info, "Absolute upper-left Y:") - top == y;
    });
    EXPECT_TRUE(placed) << "expected the frame at (" << x << ", " << y << ")\n" << info << extents;
    EXPECT_EQ(reported(info, "Width:"), int(MainWindowLayout::ContentWidth)) << info;
    EXPECT_EQ(reported(info, "Height:"), int(MainWindowLayout::ContentHeight)) << info;
}

TEST_F(MainWindowPages, TheStartFormAndFinishPagesAreOnScreenAsTheyPaint)
{
    document = std::make_unique<MyDocument>();
    document->useSettings(settings);
    document->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get(), 60000));
    struct Page {
        const char* name;
        void (MyDocument::*go)();
        int index;
    };
    const std::vector<Page> pages = {
        {"start", &MyDocument::navigateToStartScreen, MyDocumentWidgets::StartIndex},
        {"form", &MyDocument::navigateToJoinConferenceView, MyDocumentWidgets::FormIndex},
        {"finish", &MyDocument::navigateToFinishScreen, MyDocumentWidgets::FinishIndex},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.name);
        (document.get()->*page.go)();
        ASSERT_EQ(document->selectedPageIndex(), page.index);
        std::string problem;
        EXPECT_TRUE(onScreenAsPainted(&problem)) << problem;
    }
}

// The server's recording in trayer's tray, the desktop's tray found by the
// owner of the screen's "_NET_SYSTEM_TRAY_S0" selection: one icon however
// often the recording is reported, none once it stops.
TEST_F(MainWindowPages, TwoRecordingReportsDockOneIconAndTheEndOfRecordingNone)
{
    ASSERT_TRUE(s_x->xvfb.spawn(tray, {"trayer", "--edge", "top", "--align", "left", "--widthtype", "request"}));
    ASSERT_NE(s_x->xvfb.waitForSelectionOwner("_NET_SYSTEM_TRAY_S0"), 0u) << "no tray owner";
    ASSERT_TRUE(processEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    document = std::make_unique<MyDocument>();
    document->useSettings(settings);
    document->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get(), 60000));
    ASSERT_EQ(dockedIcons(), 0) << lastTree;

    document->changedServerRecordState(true);
    document->changedServerRecordState(true);
    EXPECT_TRUE(document->recordingShown());
    EXPECT_TRUE(processEventsUntil([&] { return dockedIcons() == 1; })) << lastTree;
    EXPECT_EQ(document->findChildren<QSystemTrayIcon*>().size(), 1);

    document->changedServerRecordState(false);
    EXPECT_FALSE(document->recordingShown());
    EXPECT_TRUE(processEventsUntil([&] { return dockedIcons() == 0; })) << lastTree;
}

}  // namespace
