#pragma once

// What the X server shows of a session window's side bar, for the suites
// that run a document under Xvfb: the profile fixture that turns every tab
// on, the side bar's groups and pages, and the comparison of a widget's own
// rendering (grab) with a screenshot of the screen, pixel for pixel (RGB).
// Screenshots are kept under the build tree's artefact folder.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ClientTestKit.h"
#include "ExpandableTabItem.h"
#include "FFLocalizedText.h"
#include "LoopbackSessionSlots.h"
#include "MyDocument.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SideBarCommunicationController.h"
#include "SideBarGroupTabs.h"
#include "SideBarInfoController.h"
#include "SideBarManagementController.h"
#include "SideBarSharingController.h"
#include "XvfbSession.h"

namespace kmo_side_bar_screen {

// A suite's X server (Xvfb with openbox) and the program's one Qt
// application on it, made once per program.
struct QtOnXvfb {
    FSpace::Testing::XvfbSession xvfb;
    FSpace::Testing::TempDir folder{"kmo-side-bar-x"};
    bool started = false;

    // Starts the server and makes the application there, reading
    // languageFile as the process's language file (the first one read is
    // kept).
    bool start(const std::string& languageFile)
    {
        started = xvfb.start();
        if (!started)
            return false;
        // The session reads the desktop's proxy settings. Without a bus of
        // its own, GIO would start a session bus tied to this display, which
        // ends with the display, and GIO then ends the program with SIGTERM.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.file("bus")).c_str(), 1);
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        FSpace::Client::Testing::qtTestApp("xcb");
        FSpace::FFLocalizedText::useLanguageFile(languageFile);
        // No animation: every pass places its widgets at once.
        FSpace::Client::ResizeableScrollViewSubViewsController::setAnimationDurationMs(0);
        // A blinking caret would change the screen between a screenshot and
        // the grab it is compared with.
        QApplication::setCursorFlashTime(0);
        return true;
    }
    // The application goes before its X server does: Qt ends a process whose
    // display connection breaks.
    ~QtOnXvfb() { delete qApp; }
};

// One screen for all the cases of a suite, with the bridge's language file.
class QtOnXvfbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_x = new QtOnXvfb;
        s_x->start(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    }
    static void TearDownTestSuite()
    {
        delete s_x;
        s_x = nullptr;
    }

    static inline QtOnXvfb* s_x = nullptr;
};

// One line of a profile fixture: a session-wide boolean setting.
struct ProfileSetting {
    std::string name;
    bool on = false;
};

inline std::vector<ProfileSetting> readProfile(const std::string& path)
{
    std::vector<ProfileSetting> settings;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        ProfileSetting setting;
        std::string value;
        words >> setting.name >> value;
        setting.on = value == "on";
        settings.push_back(setting);
    }
    return settings;
}

// The profile fixture that turns every side-bar tab on for both roles.
inline std::vector<ProfileSetting> everyTabProfile()
{
    return readProfile(KMO_SOURCE_DIR "/client/xvfb/tests/fixtures/every_tab_profile.txt");
}

inline FSpace::Server::LoopbackSessionSlots::Slot settingSlot(const std::string& name, bool on)
{
    FSpace::Server::LoopbackSessionSlots::Slot slot;
    slot.clientId = 0;
    slot.name = L"SETTING_BOOL_" + std::wstring(name.begin(), name.end());
    slot.dataType = FSpace::Server::LoopbackSessionSlots::Bool;
    slot.boolValue = on;
    return slot;
}

// The window types a profile shows and hides, by the stem of their tab.
inline const std::vector<std::string>& profileTabs()
{
    static const std::vector<std::string> stems = {"session", "chat", "files",   "video",     "myVideo", "audio",
                                                   "info",    "monitor", "user", "telephone", "telco"};
    return stems;
}

// Every tab a profile turns on is in the document's side bar.
inline bool everyProfileTabShown(const QWidget& document)
{
    for (const std::string& stem : profileTabs()) {
        auto* header = document.findChild<FSpace::Client::ExpandableTabItem*>(QString::fromStdString(stem + "TabHeader"));
        if (header == nullptr || header->hideContent())
            return false;
    }
    return true;
}

inline FSpace::Client::ResizeableScrollViewSubViewsController* sideBarGroup(const FSpace::Client::SideBarGroups& groups,
                                                                            FSpace::Client::SideBarGroupId id)
{
    using FSpace::Client::SideBarGroupId;
    switch (id) {
    case SideBarGroupId::Communication: return groups.communication;
    case SideBarGroupId::Information: return groups.information;
    case SideBarGroupId::Management: return groups.management;
    case SideBarGroupId::Sharing: return groups.sharing;
    }
    return nullptr;
}

// Shows the page through its button and waits until its group is up.
inline void showPage(FSpace::Client::MyDocument& document, FSpace::Client::MyDocumentWidgets::Page page,
                     FSpace::Client::SideBarGroupId group, const char* name)
{
    QTest::mouseClick(document.widgets().pageButton[page], Qt::LeftButton);
    QScrollArea* view = sideBarGroup(document.widgets().groups, group)->scrollView();
    ASSERT_TRUE(FSpace::Client::Testing::processEventsUntil([&] { return view->isVisible(); })) << name;
    ASSERT_EQ(document.widgets().sideBarPages->currentIndex(), int(page)) << name;
}

inline std::string artifactPath(const std::string& name)
{
    std::filesystem::create_directories(KMO_ARTIFACT_DIR);
    return (std::filesystem::path(KMO_ARTIFACT_DIR) / name).string();
}

// A widget's own rendering against the last screenshot, inside clip (global
// coordinates). band: the own rendering, the screen and the differing pixels
// in red, stacked; only when some differ.
struct ScreenComparison {
    QRect rect;  // global, compared; empty when the widget is outside clip
    int differing = 0;
    QImage band;
};

// A translucent window (32 bits deep) shows on a server without a compositor
// as its premultiplied pixels, which is its rendering over black.
inline ScreenComparison compareWithScreen(QWidget& widget, const QRect& clip, const FSpace::Testing::XvfbSession& x,
                                          bool translucent = false)
{
    ScreenComparison result;
    const QPoint origin = widget.mapToGlobal(QPoint(0, 0));
    result.rect = QRect(origin, widget.size()).intersected(clip);
    if (result.rect.isEmpty())
        return result;
    const QRect& rect = result.rect;
    QImage painted = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (translucent) {
        painted.fill(Qt::black);
        QPainter over(&painted);
        over.drawPixmap(0, 0, widget.grab());
    }
    QImage band(rect.width(), rect.height() * 3, QImage::Format_RGB32);
    band.fill(Qt::black);
    for (int y = 0; y < rect.height(); ++y) {
        for (int x0 = 0; x0 < rect.width(); ++x0) {
            const QPoint local = rect.topLeft() - origin + QPoint(x0, y);
            const unsigned own = painted.pixel(local) & 0xFFFFFFu;
            const unsigned screen = x.pixel(rect.x() + x0, rect.y() + y) & 0xFFFFFFu;
            band.setPixel(x0, y, 0xFF000000u | own);
            band.setPixel(x0, rect.height() + y, 0xFF000000u | screen);
            if (own != screen) {
                ++result.differing;
                band.setPixel(x0, 2 * rect.height() + y, 0xFFFF0000u);
            }
        }
    }
    if (result.differing != 0)
        result.band = band;
    return result;
}

// The bands one under the other on grey.
inline QImage stackBands(const std::vector<QImage>& bands)
{
    int width = 0;
    int height = 0;
    for (const QImage& band : bands) {
        width = std::max(width, band.width());
        height += band.height() + 4;
    }
    QImage stacked(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
    stacked.fill(Qt::darkGray);
    int at = 0;
    for (const QImage& band : bands) {
        for (int y = 0; y < band.height(); ++y)
            for (int x = 0; x < band.width(); ++x)
                stacked.setPixel(x, at + y, band.pixel(x, y));
        at += band.height() + 4;
    }
    return stacked;
}

// Screenshots the display until problems() - asked after each screenshot,
// with an image to leave the differing pixels in - answers "" or the
// deadline passed. The last screenshot is kept as an artefact under name
// (".xwd"); a failure keeps the difference image beside it.
inline void expectOnScreen(FSpace::Testing::XvfbSession& x, const std::string& name,
                           const std::function<std::string(QImage*)>& problems,
                           std::chrono::steady_clock::duration timeout = std::chrono::seconds(60))
{
    const std::string kept = artifactPath(name + ".xwd");
    // Parallel runs of a program each write their own file; the artefact is
    // whichever finished last.
    const std::string own = kept + "." + std::to_string(getpid());
    std::string found = "no screenshot";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    QImage diff;
    while (true) {
        // The window system catches up with what Qt painted.
        FSpace::Client::Testing::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
        if (x.screenshot(own)) {
            diff = QImage();
            found = problems(&diff);
            if (found.empty())
                break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
    }
    std::error_code keepError;
    std::filesystem::rename(own, kept, keepError);
    if (keepError)
        ADD_FAILURE() << name << ": no screenshot kept at " << kept << ": " << keepError.message();
    else
        std::cout << "screenshot: " << kept << std::endl;
    if (!found.empty()) {
        const std::string diffPath = artifactPath(name + "-diff-" + std::to_string(getpid()) + ".png");
        if (!diff.isNull())
            diff.save(QString::fromStdString(diffPath));
        ADD_FAILURE() << name << ": " << found << (diff.isNull() ? "" : "difference image: " + diffPath);
    }
}

// What a shell command prints on its standard output and error.
inline std::string commandOutput(const std::string& command)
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

}  // namespace kmo_side_bar_screen
