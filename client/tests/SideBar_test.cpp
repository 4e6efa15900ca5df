/*
 * Checks the side bar's four tab groups as real widgets: their order and frames, and how tabs
 * collapse, hide, tear out into panels and come back. The fixture builds the groups under one
 * owner window with animations at 0 ms, so a layout pass reaches its end frames at once; a test
 * that wants to see the first frames raises the duration itself. Expected positions are sums of
 * header and content heights, or a map of frames taken before a change and compared after it is
 * undone. A closed panel's tab returns in a queued pass, so those tests run events before they
 * look.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ChatContentItem.h"
#include "ChatController.h"
#include "ChatInputArea.h"
#include "ExpandableButton.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "FFLocalizedText.h"
#include "ClientTestKit.h"
#include "PlatMainLoopQt.h"
#include "SideBarCommunicationController.h"
#include "SideBarInfoController.h"
#include "SideBarManagementController.h"
#include "SideBarWidgets.h"
#include "SideBarSharingController.h"
#include "TabTearOutButton.h"
#include "TornOutTabPanel.h"

namespace FSpace::Client {
namespace {

using Testing::processEventsUntil;


// The heights from which positions are added up: a tab takes its header plus its content, so with
// the chat first, the files tab starts at Header + ChatContent.
constexpr int Header = ExpandableTabItem::HeaderHeight;
constexpr int Content = SideBarGroups::DefaultContentHeight;
constexpr int ChatContent = SideBarGroups::ChatContentHeight;

// The height a tab's content takes: the default, or what its pane gave it
// (the session, info and telco tabs size themselves).
int contentHeightOf(ExpandableTabElement* e)
{
    auto* item = qobject_cast<ExpandableContentItem*>(e->ContentView());
    return item ? int(item->contentHeight()) : -1;
}
// Tells the tabs whose pane sets their height, so that the fixed-height check skips them. Their
// actual height still enters the running total.
bool sizesItself(ExpandableTabElement* e)
{
    const QString name = e->ContentView()->objectName();
    return name == "sessionTabContent" || name == "infoTabContent" || name == "telcoTabContent";
}

// A main window with the four groups built, one of them on screen.
class SideBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application comes first, since no widget can be made without one.
        Testing::qtTestApp();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        // The duration is a static setting that outlives the fixture, which is why TearDown() sets
        // it again.
        ResizeableScrollViewSubViewsController::setAnimationDurationMs(0);
        owner = std::make_unique<QWidget>();
        owner->setObjectName("mainWindow");
        groups = buildSideBarGroups(owner.get());
        // The layout starts empty; show() adds a group's scroll view to it when a test wants that
        // group on screen.
        layout = new QVBoxLayout(owner.get());
        layout->setContentsMargins(0, 0, 0, 0);
    }

    void TearDown() override
    {
        // Panels are closed while their groups and the owner still live. The owner then takes its
        // child widgets with it, and the main loop goes last because it was there before them. The
        // null check is for the test that deletes a group and clears its pointer.
        for (auto* g : groups.all())
            if (g)
                g->closeHUDPanels();
        owner.reset();
        loop.reset();
        ResizeableScrollViewSubViewsController::setAnimationDurationMs(250);
    }

    // Shows the group in a 253-pixel-wide window tall enough for every tab.
    void show(ResizeableScrollViewSubViewsController* group)
    {
        // Unlike TearDown(), this loop has no null check, so all four groups must still exist when
        // it is called.
        for (auto* g : groups.all())
            g->scrollView()->setVisible(g == group);
        layout->addWidget(group->scrollView());
        owner->resize(253, 700);
        owner->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(owner.get(), 60000));
        // The scroll content takes the viewport's width only as events run. Frames recorded before
        // the two agree would differ from later ones in width alone and spoil the before-and-after
        // comparisons.
        ASSERT_TRUE(processEventsUntil([&] { return group->scrollContent()->width() == width(group); }));
        // A group starts scrolled to its bottom, as the awake test shows.
        group->scrollToTop();
    }

    static int width(ResizeableScrollViewSubViewsController* g) { return g->scrollView()->viewport()->width(); }

    template <typename T = QWidget>
    T* find(const char* name)
    {
        // The search goes through all depths below the owner. Panels are the owner's children, so
        // a torn-out view is found as well. A missing name fails the test but still returns null
        // to the caller.
        T* w = owner->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // The frames of every laid-out view of a group, by name.
    static std::map<std::string, QRect> frames(ResizeableScrollViewSubViewsController* g)
    {
        // Geometry is relative to the parent widget, so a docked view reports its place in the
        // scroll content and a torn-out content its place in the panel. Two equal maps mean that
        // no view of the group moved or changed size.
        std::map<std::string, QRect> out;
        for (ExpandableTabElement* e : g->subViews()) {
            out[e->TabView()->objectName().toStdString()] = e->TabView()->geometry();
            out[e->ContentView()->objectName().toStdString()] = e->ContentView()->geometry();
        }
        return out;
    }

    std::unique_ptr<PlatMainLoopQt::Installed> loop;
    std::unique_ptr<QWidget> owner;
    SideBarGroups groups;
    // Belongs to the owner widget, so it is gone once TearDown() has reset that.
    QVBoxLayout* layout = nullptr;
};

TEST_F(SideBarTest, WidgetsBuildEveryTabWithItsNamesAndOrder)
{
    struct Group {
        ResizeableScrollViewSubViewsController* controller;
        const char* name;
        std::vector<const char*> headers;
    };
    const Group expected[] = {
        {groups.communication, "theSideBarCommunicationController",
         {"chatTabHeader", "filesTabHeader", "myVideoTabHeader", "audioTabHeader", "videoTabHeader"}},
        {groups.information, "theSideBarInfoController",
         {"sessionTabHeader", "logTabHeader", "infoTabHeader", "telephoneTabHeader", "telcoTabHeader"}},
        {groups.management, "theParticipantsController", {"userTabHeader"}},
        {groups.sharing, "theSideBarSharingController", {"applicationTabHeader", "monitorTabHeader"}},
    };
    for (const Group& g : expected) {
        EXPECT_EQ(g.controller->objectName(), g.name);
        ASSERT_EQ(g.controller->subViews().size(), qsizetype(g.headers.size())) << g.name;
        // Holds the y at which the next tab must start: 0 for the first, then the header and
        // content of each tab before it. After the loop it is the height of the whole group, which
        // get_full_size() and the scroll content must both match.
        uint64_t total = 0;
        for (size_t i = 0; i < g.headers.size(); ++i) {
            ExpandableTabElement* e = g.controller->subViews()[qsizetype(i)];
            EXPECT_EQ(e->TabView()->objectName(), g.headers[i]);
            EXPECT_EQ(e->contentHUDPanel()->tabData(), e);
            EXPECT_EQ(e->contentHUDPanel()->delegate(), g.controller);
            EXPECT_EQ(e->contentHUDPanel()->parentWidget(), owner.get()) << "transient for the main window";
            EXPECT_TRUE(e->contentHUDPanel()->windowFlags().testFlag(Qt::Tool));
            EXPECT_EQ(e->TabView()->geometry().y(), int(total));
            if (!sizesItself(e)) {
                EXPECT_EQ(contentHeightOf(e), e == groups.communication->chatTabData ? ChatContent : Content)
                    << e->ContentView()->objectName().toStdString();
            }
            total += Header + contentHeightOf(e);
        }
        EXPECT_EQ(g.controller->get_full_size(), total);
        EXPECT_EQ(g.controller->scrollContent()->height(), int(total));
    }
    for (const char* title : {"session_tab_title", "user_tab_title", "app_tab_title", "monitor_tab_title",
                              "chat_tab_title", "info_tab_title", "telephone_tab_title", "telco_tab_title",
                              "files_tab_title", "video_tab_title", "my_video_tab_title", "audio_tab_title",
                              "log_tab_title"})
        EXPECT_NE(find<QLabel>(title), nullptr);
    EXPECT_EQ(groups.elementForDocumentOutlet("chat_tab_data"), groups.communication->chatTabData);
    EXPECT_EQ(groups.elementForDocumentOutlet("app_tab_data"), groups.sharing->applicationTabData);
    // An empty and an unknown outlet name both give null, not some default tab.
    EXPECT_EQ(groups.elementForDocumentOutlet(""), nullptr);
    EXPECT_EQ(groups.elementForDocumentOutlet("nothing"), nullptr);
}

TEST_F(SideBarTest, LabelsWhiteboardAndConferenceText)
{
    const char* headerLabels[][2] = {{"sessionTabHeader", "Session"}, {"logTabHeader", "Log"},
                                     {"infoTabHeader", "Info"},       {"telephoneTabHeader", "Phone"},
                                     {"telcoTabHeader", "Telco"}};
    for (auto& [name, label] : headerLabels) {
        EXPECT_EQ(find<ExpandableTabItem>(name)->label(), label);
        // Swaps the six characters of "Header" for "Content", so "logTabHeader" becomes
        // "logTabContent".
        const std::string content = std::string(name).replace(std::string(name).find("Header"), 6, "Content");
        EXPECT_EQ(find<ExpandableContentItem>(content.c_str())->label(), "") << "contents of the info group";
    }
    EXPECT_EQ(find<ExpandableContentItem>("videoTabContent")->label(), "Video");
    EXPECT_EQ(find<ExpandableContentItem>("myVideoTabContent")->label(), "MyVideo");
    EXPECT_EQ(find<ExpandableTabItem>("videoTabHeader")->label(), "");

    // The whiteboard tab is built but kept out of subViews(), so it has no part in the group's
    // order or height. The group is shown before the visibility checks because isVisible() is
    // false for every widget in a hidden window, and the checks would then hold by themselves.
    ExpandableTabElement* whiteboard = groups.communication->whiteboardTabData;
    ASSERT_NE(whiteboard, nullptr);
    EXPECT_FALSE(groups.communication->subViews().contains(whiteboard));
    show(groups.communication);
    EXPECT_FALSE(whiteboard->TabView()->isVisible());
    EXPECT_FALSE(whiteboard->ContentView()->isVisible());

    // Until a text is set, the conference info is the language file's. A text set later replaces
    // it and comes back as it was given, with "[sessionid]" still in it.
    EXPECT_EQ(groups.information->phoneConferenceInfo(),
              QString::fromStdString(FFLocalizedText::shared()->stringForKey("BAR_CONFERENCE_LBL_INFO")));
    EXPECT_FALSE(groups.information->phoneConferenceInfo().isEmpty());
    groups.information->setTelephoneConferenceInfo("Dial 123 [sessionid]");
    EXPECT_EQ(groups.information->phoneConferenceInfo(), "Dial 123 [sessionid]");
}

TEST_F(SideBarTest, AwakeScrollsToTheBottomAndScrollToTopReturns)
{
    // Built and awoken while the scroll area is small: the document's bottom
    // rectangle is in view.
    QScrollArea* scroll = groups.information->scrollView();
    QScrollBar* bar = scroll->verticalScrollBar();
    // Without a content taller than its area there would be nothing to scroll, and the bottom and
    // the top would both be 0.
    ASSERT_GT(scroll->widget()->height(), scroll->height());
    // At the bottom the scroll value is the content's height less the area's: a content of 700 in
    // an area of 300 would give 400.
    EXPECT_EQ(bar->value(), scroll->widget()->height() - scroll->height());
    groups.information->scrollToTop();
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(SideBarTest, ExpandButtonCollapsesAndRestores)
{
    show(groups.communication);
    const auto before = frames(groups.communication);
    auto* button = find<ExpandableButton>("chatTabExpandButton");
    auto* chat = find<ExpandableContentItem>("chatTabContent");
    EXPECT_EQ(button->state(), 1);

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(chat->hideContent());
    EXPECT_EQ(button->state(), 0);
    // A collapsed content keeps its width and its place under the header and loses only its
    // height.
    EXPECT_EQ(chat->geometry(), QRect(0, Header, width(groups.communication), 0));
    EXPECT_EQ(find("chatTabHeader")->geometry(), before.at("chatTabHeader")) << "header stays in place";
    EXPECT_EQ(find("filesTabHeader")->geometry().y(), Header);
    // Collapsing takes away the chat's content but not its header, so five headers and the four
    // other contents remain.
    EXPECT_EQ(groups.communication->scrollContent()->height(), 5 * Header + 4 * Content);

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(chat->hideContent());
    EXPECT_EQ(button->state(), 1);
    EXPECT_EQ(frames(groups.communication), before);
}

TEST_F(SideBarTest, TornOutChatShowsPanelAndReturnsGrowingFromOnePixel)
{
    show(groups.communication);
    const auto before = frames(groups.communication);
    TornOutTabPanel* panel = groups.communication->chatTabData->contentHUDPanel();
    panel->setWindowTitle("Chat panel");
    auto* chat = find<ExpandableContentItem>("chatTabContent");

    // The press alone tears the tab out; no release is needed.
    QTest::mousePress(find("chatTabTearOutButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, 60000));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), "Chat panel");
    EXPECT_EQ(chat->parentWidget(), panel);
    EXPECT_TRUE(chat->isInHUDPanel());
    EXPECT_TRUE(groups.communication->chatTabData->showInHUDPanel);
    EXPECT_FALSE(find("chatTabHeader")->isVisible());
    EXPECT_EQ(find("filesTabHeader")->geometry().y(), 0) << "the next tab moves up";
    EXPECT_EQ(groups.communication->scrollContent()->height(), 5 * Header + 4 * Content + ChatContent)
        << "torn out still counts";
    // Initial content: the content's width and side-bar height; minimum capped.
    EXPECT_EQ(panel->minimumSize(), QSize(std::min(width(groups.communication), 128), std::min(ChatContent, 96)));

    // A long animation so that the first frames can be seen.
    ResizeableScrollViewSubViewsController::setAnimationDurationMs(600000);
    panel->close();
    EXPECT_FALSE(groups.communication->chatTabData->showInHUDPanel);
    // The pass is queued; it runs once the panel has gone.
    ASSERT_TRUE(processEventsUntil([&] { return find("chatTabHeader")->isVisible(); }));
    // At 600000 ms, which is ten minutes, the animation has hardly moved, so the frames seen are
    // its start values: a header one pixel high and, right below it at y 1, a content one pixel
    // high. finishAnimation() then takes them to the end values without the wait.
    ASSERT_NE(groups.communication->runningAnimation(), nullptr);
    EXPECT_EQ(find("chatTabHeader")->geometry(), QRect(0, 0, width(groups.communication), 1));
    EXPECT_EQ(chat->geometry(), QRect(0, 1, width(groups.communication), 1));
    EXPECT_EQ(chat->parentWidget(), groups.communication->scrollContent());
    groups.communication->finishAnimation();
    EXPECT_EQ(frames(groups.communication), before);
    EXPECT_FALSE(chat->isInHUDPanel());
    EXPECT_FALSE(groups.communication->chatTabData->previouslyHiddenInSidebar);
}

TEST_F(SideBarTest, HiddenTornOutTabStaysOutAfterItsPanelCloses)
{
    show(groups.communication);
    TornOutTabPanel* panel = groups.communication->chatTabData->contentHUDPanel();
    QTest::mousePress(find("chatTabTearOutButton"), Qt::LeftButton);
    ASSERT_TRUE(panel->isVisible());
    // Taken after the tear-out, so the comparison below shows that hiding the tab now moves
    // nothing. The switch takes effect when the panel closes.
    const auto torn = frames(groups.communication);

    groups.communication->setChatHidden(true);
    EXPECT_TRUE(panel->isVisible()) << "nothing visible changes while torn out";
    EXPECT_EQ(find("filesTabHeader")->geometry().y(), 0);
    EXPECT_EQ(frames(groups.communication), torn);

    panel->close();
    auto* chat = find<ExpandableContentItem>("chatTabContent");
    // The wait looks at the content's height because the header is already invisible while the tab
    // is torn out, and so can't tell whether the queued pass has run.
    ASSERT_TRUE(processEventsUntil([&] { return chat->geometry().height() == 0; }));
    EXPECT_FALSE(find("chatTabHeader")->isVisible());
    EXPECT_EQ(find("chatTabHeader")->geometry().height(), 0);
    EXPECT_EQ(find("filesTabHeader")->geometry().y(), 0);
    // A hidden tab counts with neither header nor content, whereas a collapsed one keeps its
    // header and a torn-out one counts in full.
    EXPECT_EQ(groups.communication->scrollContent()->height(), 4 * (Header + Content));

    // Shown again, it comes back in its place.
    groups.communication->setChatHidden(false);
    // No events are run here: the switch lays the group out within the call, and at 0 ms the
    // frames are final when it returns.
    EXPECT_TRUE(find("chatTabHeader")->isVisible());
    EXPECT_EQ(find("chatTabHeader")->geometry(), QRect(0, 0, width(groups.communication), Header));
    EXPECT_EQ(chat->parentWidget(), groups.communication->scrollContent());
    EXPECT_EQ(find("filesTabHeader")->geometry().y(), Header + ChatContent);
}

TEST_F(SideBarTest, EveryHideSwitchRemovesItsTabAndShowRestoresTheLayout)
{
    using Switch = std::function<void(bool)>;
    struct Case {
        ResizeableScrollViewSubViewsController* group;
        const char* header;
        Switch hide;
    };
    auto* c = groups.communication;
    auto* i = groups.information;
    auto* m = groups.management;
    auto* s = groups.sharing;
    const Case cases[] = {
        {c, "chatTabHeader", [c](bool h) { c->setChatHidden(h); }},
        {c, "filesTabHeader", [c](bool h) { c->setFilesHidden(h); }},
        {c, "myVideoTabHeader", [c](bool h) { c->setMyVideoHidden(h); }},
        {c, "audioTabHeader", [c](bool h) { c->setAudioHidden(h); }},
        {c, "videoTabHeader", [c](bool h) { c->setVideoHidden(h); }},
        {i, "sessionTabHeader", [i](bool h) { i->setSessionHidden(h); }},
        {i, "logTabHeader", [i](bool h) { i->setLogHidden(h); }},
        {i, "infoTabHeader", [i](bool h) { i->setInfoHidden(h); }},
        {i, "telephoneTabHeader", [i](bool h) { i->setTelephoneHidden(h); }},
        {i, "telcoTabHeader", [i](bool h) { i->setTelcoHidden(h); }},
        {m, "userTabHeader", [m](bool h) { m->setUsersHidden(h); }},
        {s, "applicationTabHeader", [s](bool h) { s->setApplicationsHidden(h); }},
        {s, "monitorTabHeader", [s](bool h) { s->setMonitorHidden(h); }},
    };
    // The owner is never shown in this test. The scroll views get their size by hand, and the
    // checks rely on hideContent() and geometry, since isVisible() would be false throughout.
    for (auto* g : groups.all())
        g->scrollView()->resize(253, 600);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.header);
        auto* header = find<ExpandableTabItem>(k.header);
        const auto before = frames(k.group);
        const uint64_t total = k.group->get_full_size();
        const int y = header->geometry().y();
        const auto element = std::find_if(k.group->subViews().begin(), k.group->subViews().end(),
                                          [&](ExpandableTabElement* e) { return e->TabView() == header; });
        ASSERT_NE(element, k.group->subViews().end());
        // Read before the tab is hidden, as the total must drop by exactly this height and one
        // header.
        const int content = contentHeightOf(*element);

        k.hide(true);
        EXPECT_TRUE(header->hideContent());
        EXPECT_EQ(k.group->get_full_size(), total - Header - content);
        // The hidden header stays at its y with height 0, the same y to which the next tab moves
        // up.
        EXPECT_EQ(header->geometry().y(), y);
        EXPECT_EQ(header->geometry().height(), 0);
        // The next tab, if any, moved up into its place.
        const int index = int(std::find_if(k.group->subViews().begin(), k.group->subViews().end(),
                                           [&](ExpandableTabElement* e) { return e->TabView() == header; }) -
                              k.group->subViews().begin());
        // The last tab of a group has no next one; userTabHeader, alone in its group, never gets
        // here.
        if (index + 1 < k.group->subViews().size()) {
            EXPECT_EQ(k.group->subViews()[index + 1]->TabView()->geometry().y(), y);
        }

        k.hide(false);
        EXPECT_FALSE(header->hideContent());
        // An exact return also matters to the cases that follow, since those of the same group
        // start from this layout.
        EXPECT_EQ(frames(k.group), before);
    }
}

TEST_F(SideBarTest, HiddenTabReturnsFromItsZeroFramesAnimated)
{
    show(groups.information);
    const auto before = frames(groups.information);
    groups.information->setLogHidden(true);
    // Under the session tab, whose content its pane sized.
    const int session = contentHeightOf(groups.information->sessionTabData);
    // The log tab is second in its group, so it is hidden at the y where it would start: below the
    // session tab's header and content, with no height.
    const QRect zero(0, Header + session, width(groups.information), 0);
    EXPECT_EQ(find("logTabHeader")->geometry(), zero);
    EXPECT_EQ(find("logTabContent")->geometry(), zero);

    ResizeableScrollViewSubViewsController::setAnimationDurationMs(600000);
    groups.information->setLogHidden(false);
    ASSERT_NE(groups.information->runningAnimation(), nullptr);
    EXPECT_EQ(find("logTabHeader")->geometry(), zero) << "grows from where it was hidden";
    // A new pass first finishes the running group at its end values.
    groups.information->updateViewWithAnimation(false);
    // The duration is still ten minutes, so null here also shows that a pass without animation
    // starts none of its own.
    EXPECT_EQ(groups.information->runningAnimation(), nullptr);
    EXPECT_EQ(frames(groups.information), before);
}

TEST_F(SideBarTest, OwnCameraHiddenQuery)
{
    show(groups.communication);
    auto* c = groups.communication;
    EXPECT_FALSE(c->isMyVideoHidden());
    c->setMyVideoHidden(true);
    EXPECT_TRUE(c->isMyVideoHidden());
    c->setMyVideoHidden(false);
    QTest::mousePress(find("myVideoTabTearOutButton"), Qt::LeftButton);
    // Makes sure the press did tear the tab out. For a docked tab the same switch makes the query
    // answer true, as checked above, so the last expectation has its meaning only in this state.
    ASSERT_TRUE(c->myVideoTabData->showInHUDPanel);
    c->setMyVideoHidden(true);
    EXPECT_FALSE(c->isMyVideoHidden()) << "a torn-out own camera counts as visible";
}

// The chat's history takes what the side bar gives the chat's content
// less the input box, and keeps room for a header and its message; the
// input box keeps the height it needs.
TEST_F(SideBarTest, TheChatHistoryTakesTheChatsHeightAboveItsInputBox)
{
    show(groups.communication);
    auto* chat = find<ChatContentItem>("chatTabContent");
    ASSERT_NE(chat, nullptr);
    // The chat reaches its content height only once events have run, and the places of its history
    // and input box are compared with that final height.
    ASSERT_TRUE(processEventsUntil([&] { return chat->height() == int(chat->contentHeight()); }));
    const QRect history = chat->chatOutput->geometry();
    const QRect input = chat->chatInputArea->geometry();
    EXPECT_GE(history.height(), ChatHistoryMinimumHeight);
    EXPECT_GE(input.height(), chat->chatInputArea->sizeHint().height());
    EXPECT_EQ(history.top(), 0);
    // QRect::bottom() is the last row inside the rectangle, top + height - 1. A history 300 high
    // from row 0 ends at row 299, and the input box must start at row 300, with neither gap nor
    // overlap.
    EXPECT_EQ(input.top(), history.bottom() + 1);
    EXPECT_EQ(history.height() + input.height(), chat->height());
}

TEST_F(SideBarTest, CloseHudPanelsReturnsEveryTornOutTab)
{
    show(groups.communication);
    QTest::mousePress(find("chatTabTearOutButton"), Qt::LeftButton);
    QTest::mousePress(find("audioTabTearOutButton"), Qt::LeftButton);
    TornOutTabPanel* chatPanel = groups.communication->chatTabData->contentHUDPanel();
    TornOutTabPanel* audioPanel = groups.communication->audioTabData->contentHUDPanel();
    ASSERT_TRUE(chatPanel->isVisible());
    ASSERT_TRUE(audioPanel->isVisible());
    groups.communication->closeHUDPanels();
    EXPECT_FALSE(chatPanel->isVisible());
    EXPECT_FALSE(audioPanel->isVisible());
    // The panels close within the call, but the headers come back with the queued pass.
    ASSERT_TRUE(processEventsUntil([&] { return find("audioTabHeader")->isVisible(); }));
    // Audio is the fourth tab, below three headers, the files and own-video contents and the
    // chat's. This checks the chat's return too: were it still out, audio would sit higher by
    // Header + ChatContent.
    EXPECT_EQ(find("audioTabHeader")->geometry().y(), 3 * Header + 2 * Content + ChatContent);
}

TEST_F(SideBarTest, ReleasedGroupClosesItsPanelsAndLetsThemGo)
{
    show(groups.communication);
    QTest::mousePress(find("chatTabTearOutButton"), Qt::LeftButton);
    TornOutTabPanel* panel = groups.communication->chatTabData->contentHUDPanel();
    ASSERT_TRUE(panel->isVisible());
    // Looked up while the group lives; the widget is used again after the group has been deleted.
    QWidget* files = find("filesTabHeader");

    delete groups.communication;
    // Cleared so that TearDown() doesn't call into the deleted group.
    groups.communication = nullptr;
    EXPECT_FALSE(panel->isVisible());
    // The panel is the owner's child and outlives the group, so a delegate left in place would
    // point to a deleted object.
    EXPECT_EQ(panel->delegate(), nullptr);
    EXPECT_FALSE(files->isVisible()) << "the side bar's views are taken away";
}

// A content that wants its own panel size and keeps an aspect ratio.
class SizedContent : public ExpandableContentItem {
public:
    QSizeF initializeHUDContentSize() override
    {
        // The size is stored as well as returned, because the test later changes the stored one
        // and expects the refit to follow it.
        setHudContentSize(QSizeF(320, 200));
        return hudContentSize();
    }
    // The ratio is width to height and agrees with both sizes the test uses: 320 / 200 and 400 /
    // 250 are each 1.6.
    double fixHUDAspectRatio() override { return 1.6; }
    QSizeF preferredHUDContentSizeForMaxSize(QSizeF size) override { return QSizeF(size.width(), 0); }
};

TEST_F(SideBarTest, ContentSizesItsPanelAndRefitFollowsIt)
{
    show(groups.sharing);
    auto* content = new SizedContent;
    content->setObjectName("sizedContent");
    content->setContentHeight(60);
    auto* header = new ExpandableTabItem(groups.sharing->scrollContent());
    auto* button = new ExpandableButton(header);
    auto* tearOut = new TabTearOutButton(header);
    auto* panel = new TornOutTabPanel(owner.get());
    ExpandableTabElement* e = groups.sharing->appendTabItem(header, content, button, panel);
    // The tear-out button is connected by hand to its element and its controller, and both must be
    // set before it is pressed.
    tearOut->setTabData(e);
    tearOut->setSidebarController(groups.sharing);
    groups.sharing->updateViewWithAnimation(false);
    // The new tab comes third in the sharing group, so its content lies below two whole tabs and
    // its own header.
    EXPECT_EQ(content->geometry().y(), 2 * (Header + Content) + Header);

    QTest::mousePress(tearOut, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, 60000));
    EXPECT_DOUBLE_EQ(panel->aspectRatio(), 1.6);
    // The wanted 320 x 200 is capped at 128 x 96 for the minimum, the same caps as for the chat's
    // panel.
    EXPECT_EQ(panel->minimumSize(), QSize(128, 96));
    // Offscreen windows have no frame; the frame is one lower than its content.
    EXPECT_EQ(panel->size(), QSize(320, 199));

    content->setHudContentSize(QSizeF(400, 250));
    groups.sharing->updateHUDPanels();
    EXPECT_EQ(panel->size(), QSize(400, 249));
    // A refit with nothing changed must keep the size. If the one-pixel difference were taken off
    // anew each time, the panel would shrink with every call.
    const QSize fitted = panel->size();
    groups.sharing->updateHUDPanels();
    EXPECT_EQ(panel->size(), fitted);

    // A user resize ends after a quiet period; the ratio then sets the height.
    panel->resize(480, 249);
    // The width of 480 divided by 1.6 gives 300, less the one pixel is 299. The wait is needed
    // because the correction comes only after the quiet period, and the width the user chose
    // stays.
    ASSERT_TRUE(processEventsUntil([&] { return panel->height() == 299; }));
    EXPECT_EQ(panel->width(), 480);
}

}  // namespace
}  // namespace FSpace::Client
