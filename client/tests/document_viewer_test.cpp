// The remote viewer's toolbar and the window's item validation of a
// document joined to the loopback session server, the notification panels
// of a minimised window, and the callbacks the session's permissions and
// its end give the document.

#include "AbstractSessionController.h"
#include "DesktopSharingViewQuartz.h"
#include "FFNotificationCenter.h"
#include "FFNotificationPanel.h"
#include "FOCSessionUIController.h"
#include "MyDocumentWidgets.h"
#include "VideoCaptureController.h"
#include "document_join_kit.h"

#include <QAction>
#include <QPushButton>
#include <QTest>
#include <QToolBar>

namespace {

using FSpace::Client::MyDocument;
using FSpace::Client::Testing::processEventsUntil;

// The tests drive whole documents, joined through the fixture's joined() or created from the start
// page, and read the outcome from widgets and document state. Where an effect arrives through the
// event loop they poll with processEventsUntil, and where it must be there at once they check
// directly. Each test that brings up a session closes its document at the end.
class DocumentViewer : public kmo_client_test::DocumentJoinTest {};

TEST_F(DocumentViewer, TheToolbarSwitchesTheViewBetweenOriginalSizeAndFittedAndRemoteControl)
{
    const std::unique_ptr<MyDocument> document = joined("Ann");
    // A failure recorded inside a helper does not end the test body, so the test stops itself here
    // before it uses a document that may not have joined.
    ASSERT_FALSE(HasFailure());
    const FSpace::Client::MyDocumentWidgets& widgets = document->widgets();
    ASSERT_NE(widgets.remoteToolbar, nullptr);
    EXPECT_FALSE(widgets.remoteToolbar->isVisible());
    // The shipped words, not keys.
    EXPECT_EQ(widgets.originalSizeItem->text().toStdString(), "Original view");
    EXPECT_EQ(widgets.zoomSizeItem->text().toStdString(), "Zoom view");
    EXPECT_EQ(widgets.remoteControlItem->text().toStdString(), "Remote control");

    document->showRemoteViewer();
    ASSERT_TRUE(document->isRemoteViewerShown());
    EXPECT_TRUE(widgets.remoteToolbar->isVisible());
    FSpace::Client::DesktopSharingViewQuartz* view = document->desktopSharingView();
    ASSERT_NE(view, nullptr);

    // Triggering the action takes the same path as choosing it in the toolbar, so the view's zoom
    // mode and both check marks have to follow from that one call.
    widgets.originalSizeItem->trigger();
    EXPECT_TRUE(document->originalSizeView());
    EXPECT_FALSE(view->isZoomMode());
    EXPECT_TRUE(widgets.originalSizeItem->isChecked());
    EXPECT_FALSE(widgets.zoomSizeItem->isChecked());
    // This room's participant may not zoom: neither switch is offered, and
    // fitting changes nothing.
    const std::shared_ptr<FSpace::FOCSession> session = document->sessionController()->getSession();
    ASSERT_FALSE(session->isZoomAllowed());
    EXPECT_FALSE(widgets.originalSizeItem->isVisible());
    EXPECT_FALSE(widgets.zoomSizeItem->isVisible());
    // The slot is called directly because its item is hidden here. The refusal therefore has to
    // come from the method itself, not from the missing button.
    document->clickedOnZoomSize();
    EXPECT_TRUE(document->originalSizeView());
    EXPECT_FALSE(view->isZoomMode());
    // (Fitting where zoom is allowed: the program's own meeting suite.)

    EXPECT_FALSE(document->remoteActive());
    // One action serves as a switch: the first trigger turns remote control on, the second turns
    // it off, and the check mark must agree with remoteActive() after both.
    widgets.remoteControlItem->trigger();
    EXPECT_TRUE(document->remoteActive());
    EXPECT_TRUE(widgets.remoteControlItem->isChecked());
    widgets.remoteControlItem->trigger();
    EXPECT_FALSE(document->remoteActive());
    EXPECT_FALSE(widgets.remoteControlItem->isChecked());

    document->hideRemoteViewer();
    EXPECT_FALSE(widgets.remoteToolbar->isVisible());
    document->close();
}

TEST_F(DocumentViewer, TheViewersItemsAreEnabledOnlyWhileTheViewerIsShown)
{
    // Items are validated by name. These four need the viewer on screen, while the five below need
    // only a session layout, so the two lists part ways when the side bar stands alone.
    const char* viewerItems[] = {"toggleSideBar", "clickedOnOriginalSize", "clickedOnZoomSize", "toggleFullScreen"};
    const char* sideBarItems[] = {"clickedOnParticipants", "clickedOnChat", "clickedOnSharing", "clickedOnInfo",
                                  "clickedOnViewMainMenu"};
    {
        // The start page: no session layout.
        MyDocument idle;
        // An EXPECT lets the loop go on after a failure, so the item's name is streamed to tell
        // which entry failed.
        for (const char* item : viewerItems)
            EXPECT_FALSE(idle.validateUserInterfaceItem(item)) << item;
        for (const char* item : sideBarItems)
            EXPECT_FALSE(idle.validateUserInterfaceItem(item)) << item;
        // One item that is accepted without a session shows that the refusals above are a choice
        // by name and not a blanket no.
        EXPECT_TRUE(idle.validateUserInterfaceItem("toggleRecordSession"));
    }
    const std::unique_ptr<MyDocument> document = joined("Ann");
    ASSERT_FALSE(HasFailure());
    // The side bar alone.
    ASSERT_EQ(document->viewingMode(), 2);
    for (const char* item : viewerItems)
        EXPECT_FALSE(document->validateUserInterfaceItem(item)) << item;
    for (const char* item : sideBarItems)
        EXPECT_TRUE(document->validateUserInterfaceItem(item)) << item;
    document->showRemoteViewer();
    // Mode 1 has the viewer shown and keeps the side bar's items usable, so all nine names
    // validate; in mode 2 above only the five side bar names did.
    ASSERT_EQ(document->viewingMode(), 1);
    for (const char* item : viewerItems)
        EXPECT_TRUE(document->validateUserInterfaceItem(item)) << item;
    for (const char* item : sideBarItems)
        EXPECT_TRUE(document->validateUserInterfaceItem(item)) << item;
    document->close();
}

TEST_F(DocumentViewer, MinimisingTheWindowClosesTheNotificationPanels)
{
    MyDocument document;
    document.show();
    // The notification is delivered for this window, so the window has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&document));
    FSpace::Client::FFNotificationCenter::deliverNotification_forWindow("Bob joined", &document);
    // The panel is fetched anew on each poll and may still be null, so the pointer is tested
    // before its visibility.
    ASSERT_TRUE(processEventsUntil([] {
        FSpace::Client::FFNotificationPanel* panel = FSpace::Client::FFNotificationCenter::panel();
        return panel && panel->isVisible();
    }));
    document.showMinimized();
    // Either outcome counts as closed: the centre has no panel any more, or it keeps one that is
    // hidden. The null test must stay first, since the second half dereferences the pointer.
    EXPECT_TRUE(processEventsUntil([] {
        FSpace::Client::FFNotificationPanel* panel = FSpace::Client::FFNotificationCenter::panel();
        return !panel || !panel->isVisible();
    }));
}

TEST_F(DocumentViewer, TheQualityPermissionReachesTheCameraTab)
{
    const std::unique_ptr<MyDocument> document = joined("Ann");
    ASSERT_FALSE(HasFailure());
    const auto controller = document->sessionController();
    const auto ui = controller->getUIController();
    ASSERT_NE(ui, nullptr);
    // Both values are sent in turn, so the second pass is a real change from true to false
    // whatever the tab started with. A callback that never reached the tab would fail at least one
    // pass.
    for (const bool allowed : {true, false}) {
        // The session's callback is called by hand, which tests the way from the UI controller to
        // the camera tab without needing the server to change the permission.
        ui->session_videoQualitySelectionAllowed(controller->getSession(), allowed);
        EXPECT_TRUE(processEventsUntil(
            [&] { return document->videoCaptureController()->qualitySelectionAllowed() == allowed; }))
            << allowed;
    }
    document->close();
}

// A join-only client (no start page: the form offers quitting) lets go of
// a session whose core is gone.
TEST_F(DocumentViewer, ASessionDestroyedInAJoinOnlyClientIsRemoved)
{
    const std::unique_ptr<MyDocument> document = joined("Ann");
    ASSERT_FALSE(HasFailure());
    // The controller is taken once up front because both callbacks below go through it, and the
    // document's own pointer is expected to become null at the end.
    const auto controller = document->sessionController();
    ASSERT_NE(controller, nullptr);
    // A client with a start page keeps the session for its closure.
    document->widgets().sessionQuitButton->hide();
    // The same callback is sent twice and only the quit button's visibility differs between the
    // two, so that visibility alone decides whether the session is kept or removed.
    controller->getUIController()->windowManager_sessionDestroyed(controller->getWindowManager(), number);
    // That something does not happen cannot be waited for. The pending events are run first, so
    // that a removal already queued would show in the next check.
    FSpace::Client::Testing::processPendingEvents();
    EXPECT_NE(document->sessionController(), nullptr);
    document->widgets().sessionQuitButton->show();
    controller->getUIController()->windowManager_sessionDestroyed(controller->getWindowManager(), number);
    // The removal is polled for, since it need not have happened by the time the callback returns.
    EXPECT_TRUE(processEventsUntil([&] { return document->sessionController() == nullptr; }));
    document->close();
}

}  // namespace
#include "SideBarInfoController.h"
#include "UserController.h"
#include "Users.h"
#include <QLabel>
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"

namespace {

// In a meeting made from the start page the information group's tabs the
// session keeps hidden (the dial-in numbers among them) are hidden, not
// shown 0 pixels high; the log tab shows.
TEST_F(DocumentViewer, ACreatedMeetingsHiddenTabsAreHiddenNotShownWithoutHeight)
{
    // This meeting is created and not joined: the settings are in place before the window shows,
    // and the name is filled in before connecting.
    auto document = std::make_unique<MyDocument>(FSpace::Client::ClientCommandLine{});
    document->useSettings(settings);
    document->show();
    document->navigateToCreateConferenceView();
    document->widgets().joinSessionClientName->setText("Bob Stone");
    document->clickedOnConnectSession();
    log.routeHere();
    // The log line is the sign that the session window is up; the widgets below are read only
    // after it. On a timeout the captured log is printed with the failure.
    ASSERT_TRUE(processEventsUntil([&] { return log.contains("Session window shown: "); })) << log.text();
    // The session layout opens on the sharing page.
    document->widgets().pageButton[FSpace::Client::MyDocumentWidgets::Information]->click();
    // The page switch may leave layout work in the queue, and the heights below mean something
    // only once that has run.
    FSpace::Client::Testing::processPendingEvents();
    FSpace::Client::SideBarInfoController* info = document->widgets().groups.information;
    ASSERT_NE(info, nullptr);
    // Hidden tabs are skipped in the loop, so with all of them hidden it would check nothing and
    // pass. The count rules that out.
    int shown = 0;
    for (FSpace::Client::ExpandableTabElement* tab :
         {info->sessionTabData, info->logTabData, info->infoTabData, info->telephoneTabData, info->telcoTabData}) {
        ASSERT_NE(tab, nullptr);
        QWidget* header = tab->TabView();
        if (header->isVisible()) {
            ++shown;
            EXPECT_GT(header->height(), 0);
        }
        // A tab may have no content view, and a collapsed one is not visible. Only content that
        // claims to be visible must have a height.
        QWidget* content = tab->ContentView();
        if (content && content->isVisible())
            EXPECT_GT(content->height(), 0);
    }
    EXPECT_GT(shown, 0);
    // The loop accepts a hidden tab as readily as a shown one, so the tab that must be hidden is
    // named here.
    EXPECT_FALSE(info->telcoTabData->TabView()->isVisible());
    document->close();
}

// The moderator lets new participants join the active group: the active
// list's title turns bold, the passive one's follows its own group.
TEST_F(DocumentViewer, ThePermissionForNewParticipantsMakesTheirListsTitleBold)
{
    auto document = std::make_unique<MyDocument>(FSpace::Client::ClientCommandLine{});
    document->useSettings(settings);
    document->show();
    document->navigateToCreateConferenceView();
    document->widgets().joinSessionClientName->setText("Bob Stone");
    document->clickedOnConnectSession();
    log.routeHere();
    ASSERT_TRUE(processEventsUntil([&] { return log.contains("Session window shown: "); })) << log.text();
    FSpace::Client::UserController* users = document->widgets().groups.users;
    ASSERT_NE(users, nullptr);
    // Finds a title by its localised text, so the lookup holds in whichever language is loaded.
    // Only direct children are searched, which keeps labels nested deeper in the box from
    // matching; without a match it returns null.
    const auto titleOf = [](QWidget* box, const char* key) -> QLabel* {
        for (QLabel* label : box->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
            if (label->text() == FSpace::Client::participantsText(key))
                return label;
        return nullptr;
    };
    QLabel* active = titleOf(users->activeUserBox, "BAR_SESSION_LBL_ACTIVEUSERS");
    QLabel* passive = titleOf(users->passiveUserBox, "BAR_SESSION_LBL_PASSIVEUSERS");
    ASSERT_NE(active, nullptr);
    ASSERT_NE(passive, nullptr);
    const auto session = document->sessionController()->getSession();
    // The title must start out plain, or the wait for bold below would succeed without the
    // permission having done anything.
    ASSERT_FALSE(active->font().bold());
    session->setPermission_forKey_forGroup(true, "NewClientsInGroup", "ActiveUser");
    EXPECT_TRUE(processEventsUntil([&] { return active->font().bold(); }));
    // The passive title is compared with its own group's permission instead of a fixed value, so
    // the test holds whether that permission is on or off.
    EXPECT_EQ(passive->font().bold(), session->getPermissionForKey_forGroup("NewClientsInGroup", "PassiveUser"));
    document->close();
}

}  // namespace
