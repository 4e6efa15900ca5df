// The main window's session layout: four page buttons over the side bar,
// the sharing page first, each button showing its page.

#include "FFLocalizedText.h"
#include "LogCapture.h"
#include "FSysRoot.h"
#include "PeerProcess.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "MyAppDelegate.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SideBarCommunicationController.h"
#include "SessionInfoController.h"
#include "SideBarInfoController.h"
#include "SideBarManagementController.h"
#include "SideBarSharingController.h"
#include "TornOutTabPanel.h"
#include "UILanguagePreparation.h"
#include "ClientTestKit.h"
#include "DesktopSharingViewQuartz.h"
#include "FFDrawnImages.h"
#include "LoginController.h"
#include "ModalSheet.h"
#include "RebootConsentDialog.h"

#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QScreen>
#include <QLayout>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

using namespace FSpace;
using FSpace::Client::MyDocument;
using FSpace::Client::MyDocumentWidgets;
using FSpace::Client::UILanguagePreparation;
using FSpace::Client::SideBarGroups;

namespace {

class MyDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml");
        Client::Testing::qtTestApp();
    }
    void TearDown() override { FFLocalizedText::setPreferredLanguagesSource(nullptr); }
};

TEST_F(MyDocumentTest, StartsOnTheStartPageTitledWithTheApplicationsName)
{
    MyDocument document;
    EXPECT_EQ(document.windowTitle(), "APPTITLE:");
    EXPECT_EQ(document.widgets().windowPages->currentWidget(), document.widgets().startPage);
    EXPECT_EQ(document.findChild<QWidget*>("startPage"), document.widgets().startPage);
}

TEST_F(MyDocumentTest, SessionLayoutShowsTheSharingPageAndEachButtonItsPage)
{
    MyDocument document;
    document.resize(1000, 700);
    Testing::LogCapture log;
    document.showSessionLayout(123456789);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&document));
    EXPECT_EQ(log.count("Session window shown: 123456789"), 1u);

    const MyDocumentWidgets& widgets = document.widgets();
    EXPECT_EQ(widgets.windowPages->currentWidget(), widgets.sessionPage);
    EXPECT_EQ(widgets.sideBar->width(), 253);
    EXPECT_EQ(widgets.sideBarPages->currentWidget(), widgets.page[MyDocumentWidgets::DesktopSharing]);
    EXPECT_TRUE(widgets.pageButton[MyDocumentWidgets::DesktopSharing]->isChecked());

    const char* texts[] = {"BAR_TAB_USERS:", "BAR_TAB_CHAT:", "BAR_TAB_DESKTOPSHARING:", "WINDOW_TAB_INFORMATION:"};
    for (int at = 0; at < MyDocumentWidgets::PageCount; ++at) {
        QPushButton* button = widgets.pageButton[at];
        EXPECT_EQ(button->text(), texts[at]);
        // The buttons sit above the pages, inside the side bar.
        EXPECT_TRUE(widgets.sideBar->isAncestorOf(button));
        EXPECT_LE(button->mapTo(widgets.sideBar, QPoint(0, button->height())).y(),
                  widgets.sideBarPages->mapTo(widgets.sideBar, QPoint(0, 0)).y());
    }
    for (int at : {0, 1, 2, 3, 1, 3}) {
        QTest::mouseClick(widgets.pageButton[at], Qt::LeftButton);
        EXPECT_EQ(widgets.sideBarPages->currentIndex(), at);
        EXPECT_TRUE(widgets.page[at]->isVisible());
        EXPECT_TRUE(widgets.pageButton[at]->isChecked());
    }
}

// Whatever the language's texts, every page button shows its whole text
// inside the side bar: in one row while they fit, else in more rows.
TEST_F(MyDocumentTest, EveryPageButtonShowsItsWholeTextAtTheSideBarsWidth)
{
    for (const char* file : {KMO_SOURCE_DIR "/bridge/session/resources/language.xml",
                             KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml"}) {
        SCOPED_TRACE(file);
        FFLocalizedText::useLanguageFile(file);
        MyDocument document;
        document.resize(260, 600);
        document.showSessionLayout(123456789);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&document));
        const MyDocumentWidgets& widgets = document.widgets();
        ASSERT_TRUE(Client::Testing::processEventsUntil([&] {
            for (QPushButton* button : widgets.pageButton)
                if (button->width() < button->sizeHint().width())
                    return false;
            return true;
        })) << widgets.pageButton[0]->width() << " " << widgets.pageButton[0]->sizeHint().width();
        for (QPushButton* button : widgets.pageButton) {
            SCOPED_TRACE(button->text().toStdString());
            const QRect inSideBar(button->mapTo(widgets.sideBar, QPoint(0, 0)), button->size());
            EXPECT_TRUE(widgets.sideBar->rect().contains(inSideBar)) << inSideBar.x() << "," << inSideBar.y() << " "
                                                                   << inSideBar.width() << "x" << inSideBar.height();
            EXPECT_TRUE(button->isVisible());
        }
    }
}

// A remote desktop opens in the work area of the window's screen, beside
// the side bar, not in the strip that the narrow session window leaves; once
// it closes the window is as narrow as the side bar again.
TEST_F(MyDocumentTest, TheRemoteViewerTakesTheWorkAreaAndClosingItNarrowsTheWindowBack)
{
    MyDocument document;
    document.showSessionLayout(123456789);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&document));
    const MyDocumentWidgets& widgets = document.widgets();
    ASSERT_NE(document.desktopSharingView(), nullptr);
    ASSERT_NE(document.screen(), nullptr);
    const QRect area = document.screen()->availableGeometry();

    document.showRemoteViewer();
    ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return document.frameGeometry() == area; }))
        << document.frameGeometry().width() << "x" << document.frameGeometry().height() << " in " << area.width()
        << "x" << area.height();
    // All of the width beside the side bar, but for the layout's spacing.
    ASSERT_TRUE(Client::Testing::processEventsUntil([&] {
        return document.desktopSharingView()->width() > area.width() - MyDocumentWidgets::SideBarWidth - 20;
    })) << document.desktopSharingView()->width();
    EXPECT_TRUE(document.desktopSharingView()->isVisible());
    EXPECT_EQ(widgets.sideBar->width(), MyDocumentWidgets::SideBarWidth);
    // The separator stands at the side bar's left edge over its height, in
    // white 190.
    QWidget* separator = widgets.sideBarSeparator;
    ASSERT_TRUE(Client::Testing::processEventsUntil([&] {
        return separator->isVisible() && separator->geometry() == QRect(0, 0, 1, widgets.sideBar->height());
    })) << separator->geometry().width() << "x" << separator->geometry().height();
    EXPECT_EQ(separator->grab().toImage().pixelColor(0, separator->height() / 2), QColor(190, 190, 190));

    document.hideRemoteViewer();
    EXPECT_FALSE(separator->isVisible());
    ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return document.width() == MyDocumentWidgets::SideBarWidth; }))
        << document.width() << " (hint " << document.minimumSizeHint().width() << ")";
    EXPECT_LT(document.width(), area.width());
    EXPECT_FALSE(document.desktopSharingView()->isVisible());
}

// The session and info tabs' blocks are built, and start moving to their
// places, before the window has a size. The session's first side-bar passes
// follow within that move (each new pass ends the running one at once, so the
// tabs take their real width early): once every animation has run out, each
// block still spans its tab, which spans the side bar's viewport.
TEST_F(MyDocumentTest, TheInformationTabsBlocksFillTheSideBarOnceItIsShown)
{
    ASSERT_GT(Client::ResizeableScrollViewSubViewsController::animationDurationMs(), 0);
    MyDocument document;
    const SideBarGroups& groups = document.widgets().groups;
    ASSERT_NE(groups.sessionInfo, nullptr);
    auto blocksMoving = [&groups] {
        for (auto* animation : groups.sessionInfo->findChildren<QAbstractAnimation*>())
            if (animation->state() == QAbstractAnimation::Running)
                return true;
        return false;
    };
    auto running = [&] {
        for (auto* group : groups.all())
            if (group->runningAnimation())
                return true;
        return blocksMoving();
    };
    document.resize(1000, 700);
    document.showSessionLayout(123456789);
    document.widgets().pageButton[MyDocumentWidgets::Information]->click();
    groups.information->updateViewWithAnimation(false);
    // No event has run yet: the blocks' move is still under way.
    ASSERT_TRUE(blocksMoving());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&document));
    ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return !running(); }));

    const int viewport = groups.information->scrollView()->viewport()->width();
    EXPECT_GT(viewport, 200);
    const Client::SessionInfoController& info = *groups.sessionInfo;
    const struct {
        QWidget* content;
        std::vector<QWidget*> blocks;
    } tabs[] = {
        {info.fullSessionArea, {info.mainInfoArea, info.moderatorInfoArea, info.separatorInfoBox}},
        {info.fullInfoArea, {info.infoBox, info.manualButtonBox, info.separatorBox}},
    };
    for (const auto& tab : tabs) {
        ASSERT_NE(tab.content, nullptr);
        EXPECT_EQ(tab.content->width(), viewport) << tab.content->objectName().toStdString();
        for (QWidget* block : tab.blocks) {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->geometry(), QRect(0, block->y(), viewport, block->height()))
                << block->objectName().toStdString();
        }
    }
    // A value's right edge reaches past the 100 pixels of an unsized widget.
    EXPECT_GT(info.version_info->mapTo(info.fullInfoArea, QPoint(info.version_info->width(), 0)).x(), 200);
}

TEST_F(MyDocumentTest, LaunchTranslatesTheViewMenuWhoseItemsShowTheSideBarPages)
{
    MyDocument document;
    const MyDocumentWidgets& widgets = document.widgets();
    EXPECT_EQ(widgets.pageAction[MyDocumentWidgets::Chat]->text(), "SideBar Chat");
    Client::MyAppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    const char* texts[] = {"BAR_TAB_USERS:", "BAR_TAB_CHAT:", "BAR_TAB_DESKTOPSHARING:", "BAR_TAB_INFO:"};
    for (int at = 0; at < MyDocumentWidgets::PageCount; ++at)
        EXPECT_EQ(widgets.pageAction[at]->text(), texts[at]);
    EXPECT_EQ(widgets.toggleSideBarAction->text(), "BAR_MAC_TOOL_SIDEBAR:");

    document.showSessionLayout(42);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&document));
    widgets.toggleSideBarAction->trigger();
    EXPECT_FALSE(widgets.sideBar->isVisible());
    widgets.pageAction[MyDocumentWidgets::Chat]->trigger();
    EXPECT_TRUE(widgets.sideBar->isVisible());
    EXPECT_EQ(widgets.sideBarPages->currentIndex(), MyDocumentWidgets::Chat);
    widgets.toggleSideBarAction->trigger();
    EXPECT_FALSE(widgets.sideBar->isVisible());
    widgets.toggleSideBarAction->trigger();
    EXPECT_TRUE(widgets.sideBar->isVisible());
}

// The issue that builds the window of an outlet the main window does not
// have yet; "" for outlets that must exist now.
std::string expectedMissingIssue(const std::string& outlet)
{
    auto starts = [&outlet](const char* prefix) { return outlet.rfind(prefix, 0) == 0; };
    auto ends = [&outlet](const char* suffix) {
        const std::string end(suffix);
        return outlet.size() >= end.size() && outlet.compare(outlet.size() - end.size(), end.size(), end) == 0;
    };
    if (ends("_tab_title") || ends("_tab_data"))
        return "";
    if (starts("session_area_") || starts("info_area_") || outlet == "manualButton")
        return "";
    // The participants pane's group menus, in the users tab.
    if (starts("active_clients_menu_") || starts("passive_clients_menu_"))
        return "";
    if (outlet == "files_area_upload_button")
        return "";
    // The start page's buttons.
    if (outlet == "startJoinButton" || outlet == "startPlannedConferences")
        return "";
    if (starts("user_") || starts("moderator_") || starts("active_") || starts("passive_"))
        return "issue 52: session, participant and file panes";
    // The application filter's check boxes, in the sharing tab and the access dialog.
    if (starts("Apps") || (starts("PermissionDialog") && (ends("NewWindow") || outlet.find("Show") != std::string::npos)))
        return "";
    if (outlet == "audioTabMute")
        return "";
    // The proxy dialog's field labels carry these names; its title, hint and
    // buttons are its own outlets, which it labels with the same keys.
    if (outlet == "proxyUserNameLabel" || outlet == "proxyPasswordLabel")
        return "";
    if (starts("proxy") || starts("Proxy"))
        return "issue 54: the proxy dialog's outlets";
    if (starts("PermissionDialog"))
        return "issue 54: in-session dialogs";
    // The planner page's controls; its column titles are its table model's
    // headers, which no widget of their own carries.
    if (starts("conferencePlanerColumn"))
        return "the planner's column titles come from its table's model";
    if (starts("conferencePlaner") || starts("conferenceEdit"))
        return "";
    if (starts("start") || starts("conference") || starts("Finish") || starts("finish"))
        return "the start, planner and finish screens";
    return "unknown";
}

TEST_F(MyDocumentTest, EveryTextRowReachesItsControlOrNamesTheIssueThatBuildsIt)
{
    MyDocument document;
    const auto missing = UILanguagePreparation::apply(
        {&document}, *FFLocalizedText::shared(),
        [&document](const std::string& outlet) { return document.outletForWindowText(outlet); });
    std::set<std::string> absent(missing.begin(), missing.end());
    for (const auto& row : UILanguagePreparation::rows()) {
        const std::string issue = expectedMissingIssue(row.outlet);
        EXPECT_NE(issue, "unknown") << row.outlet;
        // Built by now: drop it from the expected-missing list.
        EXPECT_EQ(absent.count(row.outlet) == 1, !issue.empty()) << row.outlet << " / " << issue;
    }
    // The side bar's texts, shown by the window's own set-up.
    for (const auto& row : UILanguagePreparation::rows()) {
        const std::string outlet = row.outlet;
        const QString marker = QString::fromLatin1(row.key) + ":";
        if (row.kind == UILanguagePreparation::Kind::Value && outlet.find("_tab_title") != std::string::npos) {
            auto* title = document.findChild<QLabel*>(QString::fromStdString(outlet));
            ASSERT_TRUE(title) << outlet;
            EXPECT_EQ(title->text(), marker) << outlet;
        }
        if (row.kind == UILanguagePreparation::Kind::Panel) {
            auto* element = qobject_cast<Client::ExpandableTabElement*>(document.tabElementForOutlet(outlet));
            ASSERT_TRUE(element && element->contentHUDPanel()) << outlet;
            EXPECT_EQ(element->contentHUDPanel()->windowTitle(), marker) << outlet;
        }
    }
}

TEST_F(MyDocumentTest, TabWindowTypesShowAndHideTheirTabsOnTheMainLoop)
{
    Client::PlatMainLoopQt::Installed loop;
    MyDocument document;
    const SideBarGroups& g = document.widgets().groups;
    const std::map<int, Client::ExpandableTabElement*> tabs = {
        {1, g.information->sessionTabData},    {2, g.communication->chatTabData},
        {3, g.communication->filesTabData},    {4, g.communication->videoTabData},
        {5, g.communication->myVideoTabData},  {6, g.communication->audioTabData},
        {7, g.information->infoTabData},       {9, g.sharing->monitorTabData},
        {10, g.management->userTabData},       {11, g.information->telephoneTabData},
        {12, g.information->telcoTabData},
    };
    std::vector<Client::ExpandableTabElement*> all;
    for (auto* group : g.all())
        for (auto* element : group->subViews())
            all.push_back(element);
    auto hiddenNow = [&all] {
        std::vector<bool> flags;
        for (auto* element : all)
            flags.push_back(element->TabView()->hideContent());
        return flags;
    };
    auto settle = [] { return Client::Testing::drainMainLoop(); };
    const std::vector<bool> before = hiddenNow();
    for (const auto& [type, element] : tabs) {
        ASSERT_TRUE(element) << type;
        document.changeTabWindow_visible(type, false);
        // Nothing changes before the main loop runs the switch.
        EXPECT_FALSE(element->TabView()->hideContent()) << type;
        ASSERT_TRUE(settle());
        EXPECT_TRUE(element->TabView()->hideContent()) << type;
        int others = 0;
        for (auto* other : all)
            others += other != element && other->TabView()->hideContent();
        EXPECT_EQ(others, 0) << type;
        document.changeTabWindow_visible(type, true);
        ASSERT_TRUE(settle());
        EXPECT_EQ(hiddenNow(), before) << type;
    }
    for (int type : {0, 8, 13, -1}) {
        document.changeTabWindow_visible(type, false);
        ASSERT_TRUE(settle());
        EXPECT_EQ(hiddenNow(), before) << type;
    }
}

// Where the module configuration comes from: beside the program with
// "-useconfigxml", else the client's system configuration folder, else the
// built-in defaults - never the other folder's file.
TEST(MyDocumentSettings, ComeFromTheFolderTheCommandLineChoosesElseTheDefaults)
{
    const int defaults = FOCSettings::defaultSettings()->getSettingsClass().iButtonMask.Value();
    ASSERT_NE(defaults, 1);
    ASSERT_NE(defaults, 4);
    struct Case {
        const char* name;
        bool useConfigXml;
        std::optional<int> besideProgram;
        std::optional<int> system;
        int expected;
    };
    const Case cases[] = {
        {"flag reads beside the program", true, 4, 1, 4},
        {"no flag reads the system folder", false, 4, 1, 1},
        {"no flag, no system file", false, 4, std::nullopt, defaults},
        {"flag, nothing beside the program", true, std::nullopt, 1, defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::TempDir root("kmo-client-settings");
        ASSERT_TRUE(root.ok());
        const std::string program = root.file("bin");
        const std::string system = root.path() + "/etc/kalmo/KalmoDesk";
        for (const std::string& folder : {program, system}) {
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms(0755));
        }
        const auto write = [](const std::string& folder, int mask) {
            const std::string file = folder + "/moduleconfig.xml";
            std::ofstream(file) << "<Customization><iButtonMask>" << mask << "</iButtonMask></Customization>";
            std::filesystem::permissions(file, std::filesystem::perms(0644));
        };
        if (c.besideProgram)
            write(program, *c.besideProgram);
        if (c.system)
            write(system, *c.system);
        Testing::ScopedEnv prefix(FSysRoot::EnvironmentVariable, root.path().c_str());
        Client::ClientCommandLine commandLine;
        commandLine.useConfigXml = c.useConfigXml;
        Testing::LogCapture log;
        const FRef<FOCSettings> settings = MyDocument::loadSettings(commandLine, program);
        ASSERT_FALSE(settings.isNull());
        EXPECT_EQ(settings->getSettingsClass().iButtonMask.Value(), c.expected);
        // The defaults say so in the log, in the line's own words.
        const bool fromFile = c.useConfigXml ? bool(c.besideProgram) : bool(c.system);
        EXPECT_EQ(log.contains("Settings file not loaded, using defaults"), !fromFile) << log.text();
    }
}

// The document's debug lines, each with the document's address, in the
// order of its life, and the command line's findings after its first.
TEST_F(MyDocumentTest, ItsLifeAndItsCommandLineAreLoggedWithItsAddress)
{
    Testing::LogCapture log;
    std::string address;
    {
        const Client::ClientCommandLine commandLine =
            Client::tryReadCmdLineParameters({"KalmoDesk", "-sid:42", "-connection:office"});
        MyDocument document(commandLine);
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<void*>(&document));
        address = text;
        document.show();
        document.close();
    }
    const std::string all = log.text();
    const std::vector<std::string> lines = {
        "MyDocument init: " + address + "\n",
        "Found Session-ID: 42\n",
        "Found Connection-Name: office\n",
        "Cmd-Line Parameters: -sid:42 -connection:office\n",
        "MyDocument awakeFromNib: " + address + "\n",
        "NSDocument close\n",
        "NSDocument close done\n",
        "MyDocument dealloc: " + address + "\n",
    };
    size_t after = 0;
    for (const std::string& line : lines) {
        const size_t at = all.find(line);
        ASSERT_NE(at, std::string::npos) << line << all;
        EXPECT_GE(at, after) << line << all;
        after = at;
    }
    EXPECT_EQ(log.count("MyDocument init: "), 1u);
    EXPECT_FALSE(log.contains("NOT on MAIN THREAD")) << all;
}

// The login window keeps only its title bar and the size of its content.
TEST_F(MyDocumentTest, TheLoginWindowHasNoWindowButtons)
{
    MyDocument document;
    const QDialog& login = *document.loginController()->authorizationPasswordDialog;
    EXPECT_FALSE(login.windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                                        Qt::WindowMaximizeButtonHint | Qt::WindowSystemMenuHint));
    EXPECT_TRUE(login.windowFlags() & Qt::WindowTitleHint);
    ASSERT_NE(login.layout(), nullptr);
    EXPECT_EQ(login.layout()->sizeConstraint(), QLayout::SetFixedSize);
}

// Closing the login window ends its question unanswered and the remote
// manager's start.
TEST_F(MyDocumentTest, ClosingTheLoginWindowEndsItsQuestionAndTheRemoteManagersStart)
{
    // The dialog asks on the client's main loop.
    Client::PlatMainLoopQt::Installed loop;
    MyDocument document;
    document.clickedOnStartRemoteManager();
    ASSERT_TRUE(document.remoteManagerStarting());
    Client::LoginController* login = document.loginController();
    std::optional<std::optional<FOCDictionary>> answer;
    QTimer::singleShot(0, &document, [&] {
        EXPECT_TRUE(login->isRunning());
        login->authorizationUserName->setText("ann");
        document.loginWindowClosed();
    });
    answer = login->getLoginAuthorizationForUserName({});
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(login->isRunning());
    EXPECT_FALSE(login->authorizationPasswordDialog->isVisible());
    EXPECT_FALSE(document.remoteManagerStarting());
}

// The server's recording shows the recording mark once, however often it
// is reported, and no more once it stops.
TEST_F(MyDocumentTest, RecordingShowsTheRecordingMarkOnce)
{
    MyDocument document;
    document.changedServerRecordState(true);
    document.changedServerRecordState(true);
    EXPECT_TRUE(document.recordingShown());
    const QList<QLabel*> marks = document.findChildren<QLabel*>("recordingLabel");
    ASSERT_EQ(marks.size(), 1);
    const QImage shown = marks[0]->pixmap().toImage();
    const QImage drawn = Client::FFDrawnImages::imageNamed("Menubar_Icon_Recording_1", "png").toImage();
    ASSERT_FALSE(drawn.isNull());
    EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32), drawn.convertToFormat(QImage::Format_ARGB32));
    document.changedServerRecordState(false);
    EXPECT_FALSE(document.recordingShown());
}

// Only the remote-access client's reboot question restarts when nobody
// answers it.
TEST_F(MyDocumentTest, OnlyTheRemoteAccessClientsRebootQuestionRestartsUnanswered)
{
    for (const bool remote : {false, true}) {
        Client::ClientCommandLine commandLine;
        commandLine.remoteAccess = remote;
        MyDocument document(commandLine);
        EXPECT_EQ(document.rebootConsentDialog()->expiryRestarts(), remote);
    }
}

// The document's settings are the process's shared ones, from its making
// and after it takes others.
TEST_F(MyDocumentTest, ItsSettingsAreTheSharedOnes)
{
    MyDocument document;
    EXPECT_EQ(FOCSettings::sharedSettings().get(), document.settings().get());
    const FRef<FOCSettings> other = FOCSettings::defaultSettings();
    document.useSettings(other);
    EXPECT_EQ(FOCSettings::sharedSettings().get(), other.get());
}

// Moved while the session layout shows, the window may grow as tall as the
// display area, keeping its width; without the layout a move changes
// nothing.
TEST_F(MyDocumentTest, AMoveInTheSessionLayoutLetsTheWindowGrowToTheAreasHeight)
{
    MyDocument document;
    document.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&document));
    const QRect area = document.getMaxDisplayBounds();
    ASSERT_FALSE(area.isEmpty());
    const QSize small(300, 100);
    document.setMinimumSize(100, 50);
    document.setMaximumSize(small);
    document.move(document.pos() + QPoint(3, 3));
    Client::Testing::processPendingEvents();
    EXPECT_EQ(document.maximumSize(), small);

    document.hideRemoteViewer_maximizeToBorder(false);
    ASSERT_EQ(document.viewingMode(), 2);
    document.setMaximumSize(small);
    document.move(document.pos() + QPoint(3, 3));
    EXPECT_TRUE(Client::Testing::processEventsUntil([&] { return document.maximumSize() == QSize(300, area.height()); }))
        << document.maximumSize().width() << "x" << document.maximumSize().height();
}

}  // namespace
