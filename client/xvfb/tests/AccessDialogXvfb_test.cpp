// The access dialog between two documents of one meeting on the loopback
// session server. Bob, the moderator, asks to see and control Ann's desktop;
// Ann's desktop is a private Xvfb with openbox, an xterm and xlogo (the
// documents' widgets run offscreen, so only those two windows are on it).
// Each document has its own session, desktop sharing, access dialog with
// its application chooser, and remote view.
//
// Ann's answers: applications chosen with only xterm ticked make Bob's view
// show the xterm's pixels and not xlogo's, and Bob's click and keys through
// his view reach the xterm; Cancel rejects both requests and starts nothing;
// share-all writes "accepted" (never "accepted always") to the server, so a
// later request asks her again.
//
// Everything runs on Qt's main loop: the documents' queued work and the
// sessions' main-loop jobs alike, so waits go through processEventsUntil.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AbstractSessionController.h"
#include "ApplicationFilterController.h"
#include "ClientTestKit.h"
#include "DesktopSharingController.h"
#include "DesktopSharingViewQuartz.h"
#include "FComSessionPermissionManager.h"
#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "LogCapture.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionSlots.h"
#include "MyDocument.h"
#include "PermissionDialogController.h"
#include "PlatMainLoopQt.h"
#include "RemoteViewRules.h"
#include "bridge_loopback_kit.h"
#include "engine_room_common.h"
// Last: Xlib's macros come with them.
#include "FOCApplicationFilter.h"
#include "FOCRemoteStreamCanvas.h"
#include "XClients.h"
#include "XvfbSession.h"
#include "FX11GrabberInput.h"
#include <X11/keysym.h>
// Xlib's names that clash with Qt's and the slot table's; unused here.
#undef Bool
#undef KeyPress
#undef KeyRelease

namespace FSpace::Testing {
using Server::LoopbackSessionChannels;
using Server::LoopbackSessionMeetings;
using Server::LoopbackSessionSlots;
namespace {

using Client::MyDocument;
using Client::PermissionDialogController;
using Client::Testing::processEventsUntil;
using Client::Testing::processPendingEvents;
using Manager = FComSessionPermissionManager;

using Frame = XvfbSession::WindowFrame;

// What a document logs each time its remote viewer opens.
const char* const ViewerShownLine = "Document: remote viewer shown";

class AccessDialogDesk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start()) << xvfb.logs();
        // The documents' filters and sharing read Ann's display; their
        // widgets stay offscreen. The sessions read the desktop's proxy
        // settings: without a bus of its own, GIO would start a session bus
        // tied to this display, which ends with it, and GIO then ends the
        // program with SIGTERM.
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.file("bus")).c_str());
        display.emplace("DISPLAY", xvfb.display().c_str());
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        loop = std::make_unique<Client::PlatMainLoopQt::Installed>();
        FOCDesktopSharingAdapter::registerFactory(
            [](const std::shared_ptr<FOCSession>& session, const FOCDesktopSharingAdapter::ApplicationFilter& filter) {
                FOCDesktopSharingOptions options;
                options.timing.readyWaitMs = 100;
                return std::static_pointer_cast<FOCDesktopSharingAdapter>(
                    FOCDesktopSharing::objectWithSession_applicationFilter(
                        session, std::static_pointer_cast<FOCApplicationFilter>(filter), options));
            });
        // No local user holds a button here: the grabber waits for the
        // server to take each button as long as a loaded machine may keep
        // openbox from replaying its click-to-focus grab.
        FX11GrabberInput::Timing timing;
        timing.buttonTaken = std::chrono::milliseconds(60000);
        FX11GrabberInput::setTiming(timing);
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        // Pictures and input travel on data channels.
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 1 << 20;
        script.useDirect = false;
        room.meetings.setJoinScript(script);
    }

    void TearDown() override
    {
        // Ann leaves first, then Bob.
        for (std::unique_ptr<MyDocument>* document : {&ann, &bob}) {
            if (*document)
                (*document)->close();
            document->reset();
        }
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        // Whatever the sessions still posted runs before the loop goes.
        processPendingEvents();
        FOCDesktopSharingAdapter::registerFactory(nullptr);
        FX11GrabberInput::setTiming({});
        loop.reset();
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        kmo_bridge_test::releaseLayers(room);
        display.reset();
        bus.reset();
    }

    // Bob opens the meeting as its moderator, Ann joins it; both are online
    // with their ids known, and each lists the other.
    void meet()
    {
        kmo_bridge_test::addLink(room, &slots);
        bob = std::make_unique<MyDocument>();
        bob->useSettings(settings);
        bob->resize(1600, 1000);
        const auto bobController = AbstractSessionController::initWithFeatures_settings(
            AbstractSessionController::FeaturesMeeting, settings);
        const auto bobSession = bobController->createMasterSessionFor_password_type_connection(
            "bob", "", FComSettingsFile::SessionSupport, "");
        ASSERT_NE(bobSession, nullptr);
        bob->initWithSession(bobController, bobSession);
        log.routeHere();
        ASSERT_TRUE(processEventsUntil([&] {
            return bobSession->isOnline() && int(bobSession->getLocalClientId()) > 0;
        })) << log.text();
        number = bobSession->sessionId();
        bobId = int(bobSession->getLocalClientId());

        kmo_bridge_test::addLink(room, &slots);
        ann = std::make_unique<MyDocument>();
        ann->useSettings(settings);
        const auto annController = AbstractSessionController::initWithFeatures_settings(
            AbstractSessionController::FeaturesMeeting, settings);
        const auto held = room.meetings.session(number);
        ASSERT_TRUE(held.has_value());
        const auto annSession = annController->createClientSessionFor_sessionID_password_joinV2Text_connection(
            "ann", std::to_string(number), narrowOf(held->password.c_str()), "", "");
        ASSERT_NE(annSession, nullptr);
        ann->initWithSession(annController, annSession);
        log.routeHere();
        ASSERT_TRUE(processEventsUntil([&] {
            return annSession->isOnline() && int(annSession->getLocalClientId()) > 0;
        })) << log.text();
        annId = int(annSession->getLocalClientId());
        ASSERT_TRUE(processEventsUntil([&] {
            return bobSession->getClients().size() == 2 && annSession->getClients().size() == 2;
        }));
    }

    std::shared_ptr<FOCDesktopSharing> sharingOf(const MyDocument& document) const
    {
        return std::dynamic_pointer_cast<FOCDesktopSharing>(document.sessionController()->getDeskSharingAdapter());
    }
    PermissionDialogController& annsDialog() const { return *ann->permissionDialog(); }

    // Bob asks for Ann's desktop and for control of it, as his participants
    // pane does when he chooses her as presenter and himself as controller;
    // true once Ann's dialog lists both requests.
    bool bobAsks()
    {
        const auto sharing = sharingOf(*bob);
        sharing->setSharing(annId);
        sharing->setRemoteControlling_desktopSharingClient(bobId, annId);
        return processEventsUntil([&] {
            return annsDialog().numberOfRows() == 2 && annsDialog().permissionControl->isVisible();
        });
    }

    // Ann's permission key of that kind as Bob's permission manager holds it.
    Manager::PermissionKey keyFor(const wchar_t* kind) const
    {
        return Manager::Key_EveryoneAccessToClient(FComSessionEngine::EngineGUID(), kind, annId);
    }
    FRef<Manager> bobsManager() const
    {
        return bob->sessionController()->getSession()->getFComSession()->PermissionManager();
    }

    // The states Ann wrote for her own desktop and control keys, as the
    // server stored and relayed them ("SHAREDESKTOP 2": accepted).
    std::vector<std::string> annsAnswers() const
    {
        std::vector<std::string> out;
        static const std::wregex state(L"^map:.*:(\\d+):.*#(SHAREDESKTOP|ACCESS)$");
        for (const auto& relayed : slots.relayed(number)) {
            std::wsmatch m;
            if (relayed.writerId != annId || relayed.slot.dataType != LoopbackSessionSlots::Bool ||
                !relayed.slot.boolValue || !std::regex_match(relayed.slot.name, m, state))
                continue;
            out.push_back(narrowOf(m[2].str().c_str()) + " " + narrowOf(m[1].str().c_str()));
        }
        return out;
    }
    static bool holds(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    Frame frameOf(unsigned long window) { return xvfb.windowFrame(window); }

    TempDir folder{"kmo-access-desk"};
    XvfbSession xvfb;
    std::optional<ScopedEnv> bus;
    std::optional<ScopedEnv> display;
    LogCapture log;
    std::unique_ptr<Client::PlatMainLoopQt::Installed> loop;
    ExtendedRoom room;
    LoopbackSessionSlots slots{room.meetings};
    LoopbackSessionChannels& channels = room.meetings.channels();
    FRef<FOCSettings> settings;
    std::unique_ptr<MyDocument> bob;
    std::unique_ptr<MyDocument> ann;
    int number = 0;
    int bobId = -1;
    int annId = -1;
};

TEST_F(AccessDialogDesk, OnlyTheChosenApplicationIsSeenAndControlledThroughTheRemoteView)
{
    // Typed lines of the xterm land in this file: proof they reached it.
    const std::string typed = folder.file("typed");
    ChildProcess xterm;
    ASSERT_TRUE(xvfb.spawn(xterm, {"xterm", "-T", "chosen-term", "-geometry", "60x20+120+140", "-bg", "white", "-fg",
                                   "black", "-e", "sh", "-c", "echo ready; cat > " + typed}));
    const unsigned long term = xvfb.waitForClient("chosen-term");
    ASSERT_NE(term, 0ul);
    // xlogo comes last and takes the focus.
    ChildProcess xlogo;
    ASSERT_TRUE(xvfb.spawn(xlogo, {"xlogo", "-geometry", "200x200+900+300"}));
    const unsigned long logo = xvfb.waitForClient("xlogo");
    ASSERT_NE(logo, 0ul);
    meet();
    ASSERT_FALSE(HasFatalFailure());
    // Ann's sharing tab lists both applications; she has ticked them all
    // there before.
    Client::ApplicationFilterController& chooser = *ann->applicationFilterController();
    QAbstractItemModel& tabList = *chooser.outline_view->model();
    auto rowOf = [](const QAbstractItemModel& list, const char* name) {
        for (int r = 0; r < list.rowCount(); ++r)
            if (list.index(r, 2).data().toString().compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return r;
        return -1;
    };
    ASSERT_TRUE(processEventsUntil([&] { return rowOf(tabList, "xterm") >= 0 && rowOf(tabList, "xlogo") >= 0; }));
    for (int r = 0; r < tabList.rowCount(); ++r) {
        tabList.setData(tabList.index(r, 0), Qt::Checked, Qt::CheckStateRole);
        ASSERT_EQ(tabList.index(r, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked)) << r;
    }

    ASSERT_TRUE(bobAsks()) << log.text();
    PermissionDialogController& dialog = annsDialog();
    ASSERT_TRUE(dialog.applicationButton->isVisible());
    dialog.applicationButton->click();
    ASSERT_TRUE(dialog.appsAreaView->isVisible());
    // The dialog's chooser lists xterm and xlogo with nothing ticked; Ann
    // ticks xterm.
    QAbstractItemModel& model = *chooser.permission_outline_view->model();
    ASSERT_TRUE(processEventsUntil([&] { return rowOf(model, "xterm") >= 0 && rowOf(model, "xlogo") >= 0; }));
    for (int r = 0; r < model.rowCount(); ++r)
        EXPECT_EQ(model.index(r, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked)) << r;
    ASSERT_TRUE(model.setData(model.index(rowOf(model, "xterm"), 0), Qt::Checked, Qt::CheckStateRole));
    ASSERT_TRUE(dialog.shareButton->isVisible());
    ASSERT_TRUE(dialog.shareButton->isEnabled());
    dialog.shareButton->click();
    EXPECT_FALSE(dialog.permissionControl->isVisible());

    // Bob's view gets Ann's stream, and Bob the control.
    const auto bobsSharing = sharingOf(*bob);
    Client::DesktopSharingViewQuartz& view = *bob->desktopSharingView();
    ASSERT_TRUE(processEventsUntil([&] {
        const auto stream = bob->desktopSharingController()->remoteStream();
        return stream && view.remoteStream() == stream && bobsSharing->haveRemoteControl() &&
               stream->remoteStream()->IsMouseInputAllowed();
    })) << "stream " << bool(bob->desktopSharingController()->remoteStream()) << " control "
        << bobsSharing->haveRemoteControl() << log.text();
    // Bob's viewer opens; Ann, who shares, has none.
    ASSERT_TRUE(processEventsUntil([&] { return bob->isRemoteViewerShown(); })) << log.text();
    EXPECT_FALSE(view.isHidden());
    EXPECT_FALSE(ann->isRemoteViewerShown());

    // Bob's canvas: the xterm as on Ann's screen; black where xlogo is
    // (an unshared window), though Ann's screen shows it there.
    const Frame termFrame = frameOf(term);
    const Frame logoFrame = frameOf(logo);
    ASSERT_GT(termFrame.width, 100);
    ASSERT_GT(logoFrame.width, 100);
    long termDiffers = -1;
    long logoShown = -1;
    long logoOnScreen = -1;
    const bool shownAsChosen = processEventsUntil([&] {
        if (!xvfb.screenshot())
            return false;
        const FOCRemoteStreamCanvas::Picture picture = view.canvas()->picture();
        if (picture.width != xvfb.width() || picture.height != xvfb.height())
            return false;
        termDiffers = 0;
        for (int y = termFrame.y; y < termFrame.y + termFrame.height; ++y)
            for (int x = termFrame.x; x < termFrame.x + termFrame.width; ++x)
                termDiffers += (picture.at(x, y) & 0xFFFFFFu) != xvfb.pixel(x, y);
        logoShown = 0;
        logoOnScreen = 0;
        for (int y = logoFrame.y; y < logoFrame.y + logoFrame.height; ++y)
            for (int x = logoFrame.x; x < logoFrame.x + logoFrame.width; ++x) {
                logoShown += (picture.at(x, y) & 0xFFFFFFu) != 0;
                logoOnScreen += xvfb.pixel(x, y) != 0;
            }
        return termDiffers == 0 && logoShown == 0;
    });
    EXPECT_TRUE(shownAsChosen) << "xterm differs in " << termDiffers << " pixels; xlogo's frame not black in "
                               << logoShown << " pixels";
    EXPECT_GT(logoOnScreen, long(logoFrame.width) * logoFrame.height / 2) << "xlogo is not on Ann's screen";

    // xlogo has the focus: keys would not go to the shared xterm.
    const std::shared_ptr<FOCApplicationFilter> filter = chooser.getApplicationFilter();
    ASSERT_TRUE(processEventsUntil([&] { return !filter->keyboardClickAllowedAtFrontWindow(); }));
    // Bob clicks into the xterm in his view: it gets the focus on Ann's
    // display.
    ASSERT_TRUE(processEventsUntil([&] { return view.pictureWidget()->width() > 0 && !view.picture().isNull(); }));
    const Client::RvRect painted = view.paintedRect();
    const double scaleX = painted.width / xvfb.width();
    const double scaleY = painted.height / xvfb.height();
    const QPoint at(int(painted.x + (termFrame.x + termFrame.width / 2 + 0.5) * scaleX),
                    int(painted.y + (termFrame.y + termFrame.height / 2 + 0.5) * scaleY));
    QTest::mouseClick(view.pictureWidget(), Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_TRUE(processEventsUntil([&] { return filter->keyboardClickAllowedAtFrontWindow(); }))
        << "the click did not focus the xterm";
    // Bob types a line; cat in the xterm writes it out.
    const struct {
        Qt::Key key;
        uint32_t keysym;
        const char* text;
    } keys[] = {{Qt::Key_K, XK_k, "k"}, {Qt::Key_M, XK_m, "m"}, {Qt::Key_O, XK_o, "o"},
                {Qt::Key_4, XK_4, "4"}, {Qt::Key_2, XK_2, "2"}, {Qt::Key_Return, XK_Return, "\r"}};
    for (const auto& key : keys) {
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, key.key, Qt::NoModifier, 0, key.keysym, 0, QString::fromLatin1(key.text));
            QCoreApplication::sendEvent(view.pictureWidget(), &event);
        }
    }
    std::string line;
    EXPECT_TRUE(processEventsUntil([&] {
        std::ifstream in(typed);
        std::stringstream text;
        text << in.rdbuf();
        line = text.str();
        return line == "kmo42\n";
    })) << "typed: '" << line << "'";
    // Through the whole sharing, Bob's viewer opened once and stayed open,
    // however often his sharing asked for it.
    EXPECT_GE(log.count("viewerRequiredForClient: ann"), 1u) << log.text();
    EXPECT_EQ(log.count(ViewerShownLine), 1u) << log.text();
    EXPECT_TRUE(bob->isRemoteViewerShown());
    xterm.stop();
    xlogo.stop();
}

TEST_F(AccessDialogDesk, CancelRejectsBothRequestsAndStartsNoStream)
{
    meet();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(bobAsks()) << log.text();
    annsDialog().cancelButton->click();
    EXPECT_FALSE(annsDialog().permissionControl->isVisible());
    EXPECT_EQ(annsDialog().numberOfRows(), 0);
    // Ann's rejections reach the server and Bob, whose requests end unanswered.
    const FRef<Manager> manager = bobsManager();
    ASSERT_TRUE(processEventsUntil([&] {
        const auto answers = annsAnswers();
        return holds(answers, "SHAREDESKTOP 3") && holds(answers, "ACCESS 3") &&
               !manager->getRequested(keyFor(L"SHAREDESKTOP")) && !manager->getRequested(keyFor(L"ACCESS"));
    })) << ::testing::PrintToString(annsAnswers());
    EXPECT_FALSE(holds(annsAnswers(), "SHAREDESKTOP 2"));
    EXPECT_FALSE(holds(annsAnswers(), "ACCESS 2"));
    EXPECT_FALSE(manager->getAccepted(keyFor(L"SHAREDESKTOP")));
    EXPECT_FALSE(manager->getAccepted(keyFor(L"ACCESS")));
    // Ann consented to nothing, so nothing is grabbed or sent.
    const auto annsSharing = sharingOf(*ann);
    EXPECT_FALSE(annsSharing->sharingConsent());
    EXPECT_FALSE(annsSharing->controlConsent());
    EXPECT_FALSE(annsSharing->control().localStream());
    EXPECT_FALSE(bob->desktopSharingController()->remoteStream());
    EXPECT_FALSE(sharingOf(*bob)->haveRemoteControl());
}

TEST_F(AccessDialogDesk, ShareAllAcceptsOnceAndALaterRequestAsksAgain)
{
    meet();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(bobAsks()) << log.text();
    annsDialog().shareAllButton->click();
    EXPECT_FALSE(annsDialog().permissionControl->isVisible());
    const FRef<Manager> manager = bobsManager();
    ASSERT_TRUE(processEventsUntil([&] {
        const auto answers = annsAnswers();
        return holds(answers, "SHAREDESKTOP 2") && holds(answers, "ACCESS 2") &&
               manager->getAccepted(keyFor(L"SHAREDESKTOP")) && manager->getAccepted(keyFor(L"ACCESS"));
    })) << ::testing::PrintToString(annsAnswers());
    // Bob sees Ann's desktop.
    EXPECT_TRUE(processEventsUntil([&] { return bool(bob->desktopSharingController()->remoteStream()); }))
        << log.text();

    // Bob ends it and asks again: Ann is asked again, as nothing was
    // granted for good.
    const auto sharing = sharingOf(*bob);
    sharing->setRemoteControlling_desktopSharingClient(0, annId);
    sharing->setSharing(0);
    ASSERT_TRUE(processEventsUntil([&] {
        return !manager->getAccepted(keyFor(L"SHAREDESKTOP")) && !manager->getAccepted(keyFor(L"ACCESS"));
    }));
    EXPECT_TRUE(bobAsks()) << "rows " << annsDialog().numberOfRows() << log.text();
    EXPECT_FALSE(holds(annsAnswers(), "SHAREDESKTOP 5"));
    EXPECT_FALSE(holds(annsAnswers(), "ACCESS 5"));
    annsDialog().cancelButton->click();
}

}  // namespace
}  // namespace FSpace::Testing
