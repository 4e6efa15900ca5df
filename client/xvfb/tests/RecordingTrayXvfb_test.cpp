// The server's recording in the system tray, with trayer as the desktop's
// tray on Xvfb with openbox: a tray is found by the owner of the screen's
// "_NET_SYSTEM_TRAY_S0" selection, the recording docks one icon there
// however often it is reported, and none once it stops.

#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <QTest>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "ClientTestKit.h"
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

std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

class RecordingTray : public kmo_side_bar_screen::QtOnXvfbSuite {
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

TEST_F(RecordingTray, TwoRecordingReportsDockOneIconAndTheEndOfRecordingNone)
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
