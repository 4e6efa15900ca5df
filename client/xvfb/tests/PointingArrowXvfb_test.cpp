// A viewer's pointing arrow on the sharer's real screen, in a loopback
// meeting of three: A shares its private Xvfb, B and C view. A is a client
// as the program makes one - a session facade whose session controller made
// its desktop-sharing facade - with the client's desktop-sharing controller
// as that facade's delegate, its application on A's display (xcb). C,
// without control, presses in its view: A shows C's arrow as a window of its
// own, which A's "xwd -root" holds as the window's own grab() at the placed
// position and B's canvas shows too; once the fade-out fires it is gone from
// both. Without "ShowcursorAllowed" for C the same press shows nothing.
//
// A's application and C's view run on the clients' main loop, the tests'
// loop, where the controller's and the view's work arrives.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "AbstractSessionController.h"
#include "ApplicationOnDisplay.h"
#include "ArrowView.h"
#include "DesktopSharingController.h"
#include "DesktopSharingViewQuartz.h"
#include "FFColor.h"
#include "FloatingWindow.h"
#include "PointingArrow.h"
#include "RecordingSessionUIController.h"
#include "SessionPermissionKeys.h"
#include "SessionQueries.h"
#include "bridge_loopback_kit.h"
// Last: Xlib's macros come with it.
#include "sharing_desk_kit.h"

namespace FSpace::Testing {
namespace {

using Client::DesktopSharingController;
using Client::DesktopSharingViewQuartz;
using Client::FloatingWindow;
using Client::PointingArrow;

// A's facade's delegate: everything goes on to the client's controller;
// the show-cursor events are counted first, so that a case knows an event
// reached A even when it shows nothing.
class CountingDelegate : public FOCDesktopSharingDelegate {
public:
    explicit CountingDelegate(std::shared_ptr<DesktopSharingController> controller)
        : m_controller(std::move(controller))
    {
    }
    void desktopSharingObject_remoteStreamAdded(FOCDesktopSharing& s, const RemoteStream& stream) override
    {
        m_controller->desktopSharingObject_remoteStreamAdded(s, stream);
    }
    void desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing& s, const RemoteStream& stream) override
    {
        m_controller->desktopSharingObject_remoteStreamRemoved(s, stream);
    }
    void desktopSharingObject_viewerRequiredForClient(FOCDesktopSharing& s,
                                                      const std::shared_ptr<FOCClient>& client) override
    {
        m_controller->desktopSharingObject_viewerRequiredForClient(s, client);
    }
    void desktopSharingObject_viewerObsoleteForClient(FOCDesktopSharing& s,
                                                      const std::shared_ptr<FOCClient>& client) override
    {
        m_controller->desktopSharingObject_viewerObsoleteForClient(s, client);
    }
    void desktopSharingObject_showCursorAt_forClient_trigger(FOCDesktopSharing& s, int x, int y,
                                                             const std::shared_ptr<FOCClient>& client,
                                                             int trigger) override
    {
        m_controller->desktopSharingObject_showCursorAt_forClient_trigger(s, x, y, client, trigger);
        ++m_cursors;
    }
    void displayReconfiguratonForDesktopSharingObject(FOCDesktopSharing& s) override
    {
        m_controller->displayReconfiguratonForDesktopSharingObject(s);
    }
    void desktopSharingObject_elevationRequestFailedWithError(FOCDesktopSharing& s, int error) override
    {
        m_controller->desktopSharingObject_elevationRequestFailedWithError(s, error);
    }
    // Show-cursor events handed on so far.
    int cursors() const { return m_cursors.load(); }

private:
    std::shared_ptr<DesktopSharingController> m_controller;
    std::atomic<int> m_cursors{0};
};

// A timer's expiry, at once: what the timer would do when it fired.
void fire(QTimer* timer)
{
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(timer->isActive());
    timer->stop();
    QMetaObject::invokeMethod(timer, "timeout");
}

class PointingArrowDesk : public SharingDesk {
protected:
    void SetUp() override
    {
        SharingDesk::SetUp();
        ASSERT_FALSE(HasFailure());
        onLoop([this] {
            app = kmo_xvfb_client::applicationOn(xvfb.display());
            arrows = DesktopSharingController::create();
        });
        // The session controller makes A's desktop-sharing facade as the
        // program's does, on A's display through A's sharing filter.
        FOCDesktopSharingAdapter::registerFactory(
            [](const std::shared_ptr<FOCSession>& session, const FOCDesktopSharingAdapter::ApplicationFilter& filter) {
                FOCDesktopSharingOptions options;
                options.timing.readyWaitMs = 100;
                return std::static_pointer_cast<FOCDesktopSharingAdapter>(
                    FOCDesktopSharing::objectWithSession_applicationFilter(
                        session, std::static_pointer_cast<FOCApplicationFilter>(filter), options));
            });
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
    }
    void TearDown() override
    {
        if (sharerFacade)
            sharerFacade->setDelegate(nullptr);
        if (facades.size() > 1)
            facades[1]->setDelegate(nullptr);
        sharerFacade.reset();
        if (sharerController) {
            sharerController->shutdownSession();
            sharerUI->release();
        }
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        onLoop([this] {
            cController.reset();
            cView.reset();
            counting.reset();
            arrows.reset();
            app.reset();
        });
        SharingDesk::TearDown();
        sharer.reset();
        sharerController.reset();
        FOCDesktopSharingAdapter::registerFactory(nullptr);
    }

    // A joins first, as a client that the server then makes the moderator;
    // B and C join as viewers with facades of their own. Everybody sees the
    // three, and the sharer shares without asking.
    void enterThree()
    {
        meetingId = room.meetings.openSession(L"pw");
        kmo_bridge_test::addLink(room, &slots);
        sharerLink = room.layers.size() - 1;
        sharerController = AbstractSessionController::initWithFeatures_settings(0, settings);
        sharerController->setUIController(sharerUI);
        sharer = sharerController->createClientSessionFor_sessionID_password_joinV2Text_connection(
            "ann", std::to_string(meetingId), "pw", "", "");
        ASSERT_NE(sharer, nullptr);
        sharerController->setupSession_withAppFilter(sharer, desktop->filter());
        sharerFacade = std::dynamic_pointer_cast<FOCDesktopSharing>(sharerController->getDeskSharingAdapter());
        ASSERT_NE(sharerFacade, nullptr);
        onLoop([this] {
            arrows->set_session(sharer);
            counting = std::make_shared<CountingDelegate>(arrows);
        });
        sharerFacade->setDelegate(counting);
        sharerController->startSession();
        ASSERT_TRUE(kmo_bridge_test::waitUntil(
            [&] { return sharer->isOnline() && static_cast<int32_t>(sharer->getLocalClientId()) > 0; }));
        sharerId = static_cast<int32_t>(sharer->getLocalClientId());

        for (const wchar_t* viewer : {L"bob", L"carol"}) {
            connectOne(Way::Tcp, {}, [&](ExtendedMember& m) { m.session->ClientName(viewer); });
            ASSERT_FALSE(HasFailure());
        }
        ASSERT_TRUE(room.meetings.setMaster(sharerLink, true));
        ASSERT_TRUE(kmo_bridge_test::waitUntil([&] {
            return sharer->getClients().size() == 3 && sharer->isClientMaster(static_cast<unsigned>(sharerId));
        }));
        for (size_t i = 0; i < members.size(); ++i) {
            ASSERT_TRUE(wait(i, [&] {
                const auto moderator = members[i]->session->getClient(sharerId);
                return members[i]->session->Clients().getCount() == 3 && moderator &&
                       moderator->hasPermission(FComSession::PermissionMaster);
            })) << i;
            makeFacade(FReference<FComSession>(members[i]->session), nullptr);
            facades[i]->start();
            FComSession::StateType state = members[i]->session->State();
            facades[i]->control().onSessionStateChange(members[i]->session.get(), state);
        }
        // Set as the session setting, which every policy pass reads back.
        const FRef<FComSessionPermissionManagerKmo> policy = productPolicy(*sharer->getFComSession());
        ASSERT_TRUE(policy);
        static const wchar_t kNoConfirmation[] = L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMMASTER";
        FMStr<wchar_t> name;
        name.append(kNoConfirmation, static_cast<long>(std::size(kNoConfirmation) - 1));
        policy->setSettingBool(name, 0, true);
        policy->applyValues();
    }

    // C's id and its participants' group as A's session names it.
    int32_t viewerC() const { return ids[1]; }
    std::string groupOfC() const { return sharer->isClientActive(viewerC()) ? "ActiveUser" : "PassiveUser"; }

    // A, the moderator, lets C's group show its cursor or not; true once A
    // and C both have it, so that no older value comes back to A later.
    bool letCShowItsCursor(bool allowed)
    {
        sharer->setPermission_forKey_forGroup(allowed, "ShowcursorAllowed", groupOfC());
        return wait(1, [&] {
            const FRef<FComSessionPermissionManagerKmo> own = productPolicy(*members[1]->session);
            return sharer->getPermissionWithKey_forClient("ShowcursorAllowed", viewerC()) == allowed && own &&
                   getClientPermission(own.get(), "ShowcursorAllowed", viewerC()) == allowed;
        });
    }

    // C's view, without a window, shows what C's controller hands it, as
    // the client's viewer does; true once it has A's whole picture.
    void viewWithC()
    {
        onLoop([&] {
            cView = std::make_unique<DesktopSharingViewQuartz>();
            cView->setOriginalSizeMode();
            cController = DesktopSharingController::create();
            cController->setDesktopSharingView(cView.get());
        });
        facades[1]->setDelegate(cController);
    }
    bool viewOfCHasThePicture()
    {
        bool ready = false;
        return wait(1, [&] {
            onLoop([&] { ready = cView->picture().size() == QSize(xvfb.width(), xvfb.height()); });
            return ready;
        });
    }

    // C presses and releases the left button at (x, y) of its view.
    void pressInViewOfC(int x, int y)
    {
        onLoop([&] {
            QWidget* picture = cView->pictureWidget();
            const QPointF at(x, y);
            QMouseEvent press(QEvent::MouseButtonPress, at, picture->mapToGlobal(at), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(picture, &press);
            QMouseEvent release(QEvent::MouseButtonRelease, at, picture->mapToGlobal(at), Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(picture, &release);
        });
    }

    // What A shows of C's arrow: its window's own picture and place.
    struct ArrowWindow {
        bool exists = false;
        bool visible = false;
        QImage grabbed;  // RGB
        QPoint topLeft;
        QString name;
        QColor color;
    };
    ArrowWindow arrowOfC()
    {
        ArrowWindow seen;
        onLoop([&] {
            QCoreApplication::processEvents();
            PointingArrow* arrow = arrows->pointingArrow(viewerC());
            if (!arrow || !arrow->the_window())
                return;
            FloatingWindow* window = arrow->the_window();
            seen.exists = true;
            seen.visible = window->isVisible();
            seen.grabbed = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
            seen.topLeft = window->pos();
            seen.name = arrow->the_name()->text();
            seen.color = arrow->arrow_view()->shapeColor();
        });
        return seen;
    }

    // Pixels of image that A's last screenshot does not hold at topLeft;
    // negative when the image does not fit on the screen.
    long screenDiffers(const QImage& image, QPoint topLeft)
    {
        if (image.isNull() || topLeft.x() < 0 || topLeft.y() < 0 || topLeft.x() + image.width() > xvfb.width() ||
            topLeft.y() + image.height() > xvfb.height())
            return -1;
        long differing = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                differing += (image.pixel(x, y) & 0xFFFFFFu) != xvfb.pixel(topLeft.x() + x, topLeft.y() + y);
        return differing;
    }
    // The same for B's canvas against A's last screenshot, over a rectangle.
    long canvasOfBDiffers(const QRect& area)
    {
        const FOCRemoteStreamCanvas::Picture picture = delegates[0]->canvas->picture();
        if (picture.width != xvfb.width() || picture.height != xvfb.height())
            return -1;
        long differing = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                differing += (picture.at(x, y) & 0xFFFFFFu) != xvfb.pixel(x, y);
        return differing;
    }
    // A's screen over area, from the last screenshot.
    QImage screenPart(const QRect& area)
    {
        QImage part(area.size(), QImage::Format_RGB32);
        for (int y = 0; y < area.height(); ++y)
            for (int x = 0; x < area.width(); ++x)
                part.setPixel(x, y, 0xFF000000u | xvfb.pixel(area.x() + x, area.y() + y));
        return part;
    }

    // Made, used and destroyed on the main loop's thread only.
    std::unique_ptr<QApplication> app;
    std::shared_ptr<DesktopSharingController> arrows;
    std::unique_ptr<DesktopSharingViewQuartz> cView;
    std::shared_ptr<DesktopSharingController> cController;
    std::shared_ptr<CountingDelegate> counting;

    std::shared_ptr<AbstractSessionController> sharerController;
    std::shared_ptr<RecordingSessionUIController> sharerUI = std::make_shared<RecordingSessionUIController>();
    std::shared_ptr<FOCSession> sharer;
    std::shared_ptr<FOCDesktopSharing> sharerFacade;
    size_t sharerLink = 0;
    int32_t sharerId = -1;
};

TEST_F(PointingArrowDesk, AViewersPressShowsItsArrowOnTheSharersScreenUntilTheFadeOnlyWhenAllowed)
{
    enterThree();
    ASSERT_FALSE(HasFailure());
    viewWithC();
    LogCapture log;
    sharerFacade->selectColorMode(32);
    sharerFacade->startGrabber();
    ASSERT_TRUE(streamArrives(0, log));
    long differing = 0;
    ASSERT_TRUE(converges(*delegates[0], differing)) << "B's canvas: " << differing << " " << firstDifference;
    ASSERT_TRUE(viewOfCHasThePicture());
    ASSERT_TRUE(xvfb.screenshot());
    // The left button's arrow has its tip at the point: its first showing
    // puts the window's corner there.
    const QPoint press(300, 200);
    const QRect around(press, QSize(400, 60));
    const QImage before = screenPart(around);

    // Not allowed: the press reaches A and shows nothing.
    ASSERT_TRUE(letCShowItsCursor(false));
    const int cursorsBefore = counting->cursors();
    pressInViewOfC(press.x(), press.y());
    ASSERT_TRUE(wait(0, [&] { return counting->cursors() >= cursorsBefore + 2; }))
        << "A heard " << counting->cursors() - cursorsBefore << " of C's press and release";
    // The controller's work for those events has run.
    onLoop([] {});
    EXPECT_FALSE(arrowOfC().exists);
    ASSERT_TRUE(xvfb.screenshot());
    EXPECT_EQ(screenDiffers(before, press), 0) << "A's screen changed where C pressed";

    // Allowed: the same press shows C's arrow there.
    ASSERT_TRUE(letCShowItsCursor(true));
    pressInViewOfC(press.x(), press.y());
    ArrowWindow arrow;
    long onScreen = -2;
    const bool shown = wait(0, [&] {
        arrow = arrowOfC();
        if (!arrow.exists || !arrow.visible || !xvfb.screenshot())
            return false;
        onScreen = screenDiffers(arrow.grabbed, arrow.topLeft);
        return onScreen == 0;
    });
    ASSERT_TRUE(shown) << "arrow made " << arrow.exists << " visible " << arrow.visible << ", differing on A's screen "
                       << onScreen << log.text();
    EXPECT_EQ(arrow.topLeft, press);
    const std::shared_ptr<FOCClient> c = sharer->getClient(viewerC());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name(), "carol");
    EXPECT_EQ(arrow.name.toStdString(), c->name());
    EXPECT_EQ(arrow.color, Client::FFColor::colorForClient(*c));
    // The arrow's tip in C's colour, its name beside it: the window's own
    // picture is on A's screen, not a blank one.
    EXPECT_EQ(arrow.grabbed.pixel(1, 2) & 0xFFFFFFu, arrow.color.rgb() & 0xFFFFFFu);
    EXPECT_GT(screenDiffers(before.copy(QRect(QPoint(0, 0), arrow.grabbed.size())), press), 0);
    // B's canvas shows it as A's screen does.
    const QRect arrowArea(arrow.topLeft, arrow.grabbed.size());
    long onCanvas = -2;
    EXPECT_TRUE(wait(0, [&] {
        if (!xvfb.screenshot())
            return false;
        onCanvas = canvasOfBDiffers(arrowArea);
        return onCanvas == 0 && screenDiffers(arrow.grabbed, arrow.topLeft) == 0;
    })) << "B's canvas differs from A's screen at " << onCanvas << " pixels of the arrow";

    // The fade-out fires: the arrow leaves A's screen and B's canvas.
    onLoop([&] {
        PointingArrow* made = arrows->pointingArrow(viewerC());
        ASSERT_NE(made, nullptr);
        fire(made->the_window()->theTimer());
    });
    long left = -2;
    long leftOnCanvas = -2;
    EXPECT_TRUE(wait(0, [&] {
        onLoop([] { QCoreApplication::processEvents(); });
        if (!xvfb.screenshot())
            return false;
        left = screenDiffers(before, press);
        leftOnCanvas = canvasOfBDiffers(around);
        return left == 0 && leftOnCanvas == 0;
    })) << "after the fade: A's screen differs at " << left << " pixels from before, B's canvas at " << leftOnCanvas;
}

}  // namespace
}  // namespace FSpace::Testing
