// The session window under a real window manager: a document joined to the
// loopback session server, whose moderator profile turns every side-bar tab
// on. Each page shows its group's headers in the group's order where the
// layout rules put them, and what the screen shows of each header is what
// the header paints. A profile change on the server takes the chat tab away
// and brings it back.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ClientTestKit.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "FFLocalizedText.h"
#include "FOCSession.h"
#include "LogCapture.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SideBarCommunicationController.h"
#include "SideBarInfoController.h"
#include "SideBarManagementController.h"
#include "SideBarSharingController.h"
#include "SideBarGroupTabs.h"
#include "SideBarLayout.h"
#include "SideBarOnScreen.h"
#include "XvfbSession.h"
#include "bridge_loopback_kit.h"

namespace {

using namespace FSpace;
using namespace FSpace::Server;
using namespace FSpace::Client;
using FSpace::Server::LoopbackSessionSlots;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;

constexpr auto kDeadline = std::chrono::seconds(60);

using namespace kmo_side_bar_screen;

// The pages in the order of their buttons, with the group each shows.
struct PageGroup {
    MyDocumentWidgets::Page page;
    SideBarGroupId group;
    const char* name;
};
const PageGroup kPages[] = {
    {MyDocumentWidgets::Users, SideBarGroupId::Management, "users"},
    {MyDocumentWidgets::Chat, SideBarGroupId::Communication, "chat"},
    {MyDocumentWidgets::DesktopSharing, SideBarGroupId::Sharing, "sharing"},
    {MyDocumentWidgets::Information, SideBarGroupId::Information, "information"},
};

class SessionWindowUnderWindowManager : public QtOnXvfbSuite {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s_x->started) << s_x->xvfb.logs();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        kmo_bridge_test::addLink(room, &slots);
        number = room.meetings.openSession(L"");
        ASSERT_GT(number, 0);

        ClientCommandLine commandLine;
        commandLine.sessionId = std::to_string(number);
        commandLine.sessionClientName = "Ann Lee";
        document = std::make_unique<MyDocument>(commandLine);
        document->useSettings(settings);
        document->checkForAutoStartAction();
        log.routeHere();
        const std::string shown = "Session window shown: " + std::to_string(number);
        ASSERT_TRUE(processEventsUntil([&] { return log.contains(shown); })) << log.text();
        // Shown straight into the session, the window is framed only after
        // it was placed; its frame still comes to the work area's right edge
        // (a column past it would be off the screen, unlike the header's own
        // rendering).
        const QRect area = document->screen()->availableGeometry();
        ASSERT_TRUE(processEventsUntil([&] {
            const QRect frame = document->frameGeometry();
            return frame.right() == area.right() && frame.top() == area.top() && area.contains(frame);
        })) << document->frameGeometry().x() << "," << document->frameGeometry().y() << " "
            << document->frameGeometry().width() << "x" << document->frameGeometry().height() << " in " << area.x()
            << "," << area.y() << " " << area.width() << "x" << area.height();
        // Tall enough for every header of the longest group; the pages
        // before the session keep the window at their own size.
        document->resize(900, 900);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get(), 60000));
        // The profile's values come as the moderator's writes; the server
        // relays them to the writer's link as well.
        slots.setEcho(true);
        for (const ProfileSetting& setting : everyTabProfile())
            ASSERT_TRUE(slots.writeAs(documentLink, settingSlot(setting.name, setting.on)));
        // The session hears every switch of the profile before the side bar does.
        for (int type = 1; type <= 12; ++type) {
            const std::string heard = "tabWindow: " + std::to_string(type) + " visible: 1";
            ASSERT_TRUE(processEventsUntil([&] { return log.contains(heard); })) << heard << "\n" << log.text();
        }
        ASSERT_TRUE(processEventsUntil([&] { return everyProfileTabShown(*document); }))
            << "every tab the profile turns on is in the side bar";
    }

    void TearDown() override
    {
        if (document)
            document->close();
        document.reset();
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + kDeadline));
        // Whatever the sessions still posted runs before the loop goes.
        processPendingEvents();
        loop.reset();
        kmo_bridge_test::releaseLayers(room);
    }

    ExpandableTabItem* header(const std::string& stem) const
    {
        return document->findChild<ExpandableTabItem*>(QString::fromStdString(stem + "TabHeader"));
    }

    ResizeableScrollViewSubViewsController* groupOf(SideBarGroupId id) const
    {
        return sideBarGroup(document->widgets().groups, id);
    }

    void showPage(const PageGroup& page) { kmo_side_bar_screen::showPage(*document, page.page, page.group, page.name); }

    // What is wrong with the page as it is now; empty when the group's
    // headers are placed as the layout rules say, in the group's order, and
    // the screen shows each one as it paints itself. Differing headers go
    // into diff: the header's own paint, the screen, and the differing
    // pixels in red, one band per header.
    std::string pageProblems(SideBarGroupId id, QImage* diff)
    {
        ResizeableScrollViewSubViewsController* group = groupOf(id);
        const SideBarGroupSpec& spec = sideBarGroupSpec(id);
        const QList<ExpandableTabElement*>& elements = group->subViews();
        if (size_t(elements.size()) != spec.tabs.size())
            return "the group holds " + std::to_string(elements.size()) + " tabs";

        std::vector<SideBarTabState> states;
        for (ExpandableTabElement* element : elements) {
            SideBarTabState state;
            auto* content = qobject_cast<ExpandableContentItem*>(element->ContentView());
            state.headerHidden = element->TabView()->hideContent();
            state.contentCollapsed = content != nullptr && content->hideContent();
            state.tornOut = element->showInHUDPanel;
            state.headerHeight = element->TabView()->contentHeight();
            state.contentHeight = content != nullptr ? content->contentHeight() : element->ContentView()->height();
            states.push_back(state);
        }
        QWidget* viewport = group->scrollView()->viewport();
        const SideBarPass pass = sideBarLayoutPass(states, viewport->width(), false);
        const QRect viewportOnScreen(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());

        std::ostringstream problems;
        std::vector<std::pair<int, std::string>> onScreen;  // global y, stem
        std::vector<std::string> expectedOrder;
        std::vector<QImage> bands;
        for (size_t i = 0; i < spec.tabs.size(); ++i) {
            const std::string stem(spec.tabs[i].name);
            ExpandableTabItem* item = elements[int(i)]->TabView();
            if (item->objectName().toStdString() != stem + "TabHeader") {
                problems << "tab " << i << " is " << item->objectName().toStdString() << "; ";
                continue;
            }
            const SideBarTabPlacement& placement = pass.tabs[i];
            if (placement.place == SideBarTabPlacement::Place::TornOut) {
                if (item->isVisible())
                    problems << stem << " is torn out but in the side bar; ";
                continue;
            }
            // A hidden tab keeps a zero-height frame where it would return.
            const QRect laidOut(qRound(placement.headerFrame.x), qRound(placement.headerFrame.y),
                                qRound(placement.headerFrame.width), qRound(placement.headerFrame.height));
            if (item->parentWidget() != group->scrollContent() || item->geometry() != laidOut) {
                problems << stem << " at y " << item->y() << " height " << item->height() << ", laid out at "
                         << laidOut.y() << " height " << laidOut.height() << "; ";
                continue;
            }
            if (placement.place != SideBarTabPlacement::Place::Shown)
                continue;
            if (!item->isVisible()) {
                problems << stem << " is laid out but not shown; ";
                continue;
            }
            expectedOrder.push_back(stem);
            onScreen.emplace_back(item->mapToGlobal(QPoint(0, 0)).y(), stem);
            const ScreenComparison compared = compareWithScreen(*item, viewportOnScreen, s_x->xvfb);
            if (compared.rect.isEmpty()) {
                problems << stem << " is outside the side bar's view; ";
            } else if (compared.differing != 0) {
                problems << stem << ": " << compared.differing << " of "
                         << compared.rect.width() * compared.rect.height() << " pixels differ from the screen at ("
                         << compared.rect.x() << ", " << compared.rect.y() << "); ";
                bands.push_back(compared.band);
            }
        }
        std::sort(onScreen.begin(), onScreen.end());
        std::vector<std::string> order;
        for (const auto& [y, stem] : onScreen)
            order.push_back(stem);
        if (problems.tellp() == 0 && order != expectedOrder)
            problems << "the headers are not in the group's order on the screen; ";
        if (diff != nullptr && !bands.empty())
            *diff = stackBands(bands);
        return problems.str();
    }

    // The page as pageProblems wants it on the screen; the last screenshot
    // is kept under name.
    void expectPageOnScreen(SideBarGroupId id, const std::string& name)
    {
        expectOnScreen(s_x->xvfb, name, [&](QImage* diff) { return pageProblems(id, diff); }, kDeadline);
    }


    FSpace::Testing::LogCapture log;
    std::unique_ptr<PlatMainLoopQt::Installed> loop;
    FSpace::Testing::ExtendedRoom room{""};
    LoopbackSessionSlots slots{room.meetings};
    const size_t documentLink = 0;  // the first link the server accepts
    FRef<FOCSettings> settings;
    int number = 0;
    std::unique_ptr<MyDocument> document;
};


TEST_F(SessionWindowUnderWindowManager, EachPageShowsItsHeadersInOrderAsTheyPaint)
{
    for (const PageGroup& page : kPages) {
        SCOPED_TRACE(page.name);
        showPage(page);
        ASSERT_FALSE(HasFatalFailure());
        expectPageOnScreen(page.group, std::string("session-window-") + page.name);
    }
}

TEST_F(SessionWindowUnderWindowManager, AProfileChangeTakesTheChatTabAwayAndBringsItBack)
{
    showPage(kPages[MyDocumentWidgets::Chat]);
    ASSERT_FALSE(HasFatalFailure());
    ExpandableTabItem* chat = header("chat");
    ExpandableTabItem* files = header("files");
    ASSERT_NE(chat, nullptr);
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(chat->isVisible());
    ASSERT_EQ(chat->height(), ExpandableTabItem::HeaderHeight);
    const int filesWithChat = files->y();
    EXPECT_GT(filesWithChat, 0);
    // The profile's chat switch of the role the server gave the document.
    const auto held = room.meetings.session(number);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->members.size(), 1u);
    const std::string chatSetting =
        held->members[0].master ? "SETTING_MAINBAR_CHAT_MASTER" : "SETTING_MAINBAR_CHAT_CLIENT";

    ASSERT_TRUE(slots.writeAs(documentLink, settingSlot(chatSetting, false)));
    ASSERT_TRUE(processEventsUntil([&] { return chat->hideContent() && chat->height() == 0; }))
        << "the chat tab leaves the side bar (" << chatSetting << " off)";
    EXPECT_EQ(files->y(), 0) << "the next tab takes the chat tab's place";
    expectPageOnScreen(SideBarGroupId::Communication, "session-window-chat-off");

    ASSERT_TRUE(slots.writeAs(documentLink, settingSlot(chatSetting, true)));
    ASSERT_TRUE(processEventsUntil(
        [&] { return !chat->hideContent() && chat->height() == ExpandableTabItem::HeaderHeight; }))
        << "the chat tab comes back";
    EXPECT_EQ(chat->y(), 0);
    EXPECT_EQ(files->y(), filesWithChat);
    expectPageOnScreen(SideBarGroupId::Communication, "session-window-chat-on");
}

}  // namespace
