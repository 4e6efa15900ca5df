// B's remote view as a real window on B's own X server: A shares its
// private Xvfb (a scrolling xterm, a moving xlogo) in a loopback meeting;
// B's desktop-sharing controller hands the stream to the view, a top-level
// window at original size on a screen of A's size without a window manager.
// Once the scripted changes stop, "xwd -id" of that window equals B's canvas
// and A's "xwd -root", pixel for pixel.
//
// B's application runs on B's display (xcb) on the clients' main loop, the
// tests' loop, so that the view's repaints arrive where Qt expects them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

#include "ApplicationOnDisplay.h"
#include "DesktopSharingController.h"
#include "DesktopSharingViewQuartz.h"
// Last: Xlib's macros come with it.
#include "sharing_desk_kit.h"

namespace FSpace::Testing {
namespace {

using Client::DesktopSharingController;
using Client::DesktopSharingViewQuartz;

class RemoteViewWindowDesk : public SharingDesk {
protected:
    void SetUp() override
    {
        SharingDesk::SetUp();
        ASSERT_FALSE(HasFailure());
        // No window manager: the view's window is where it asks to be,
        // undecorated, the only window on B's screen.
        ASSERT_TRUE(viewerX.start(XvfbSession::Layout::Single, false)) << viewerX.logs();
        ASSERT_EQ(viewerX.width(), xvfb.width());
        ASSERT_EQ(viewerX.height(), xvfb.height());
        bool exposed = false;
        onLoop([&] {
            app = kmo_xvfb_client::applicationOn(viewerX.display());
            view = std::make_unique<DesktopSharingViewQuartz>();
            view->setWindowTitle("remote view");
            view->setOriginalSizeMode();
            view->setGeometry(0, 0, xvfb.width(), xvfb.height());
            view->show();
            exposed = QTest::qWaitForWindowExposed(view.get(), 60000);
            window = static_cast<unsigned long>(view->winId());
            controller = DesktopSharingController::create();
            controller->setDesktopSharingView(view.get());
        });
        ASSERT_TRUE(exposed) << viewerX.logs();
    }
    void TearDown() override
    {
        // B's facade stops calling the controller before it goes.
        if (facades.size() > 1)
            facades[1]->setDelegate(nullptr);
        onLoop([this] {
            controller.reset();
            view.reset();
            app.reset();
        });
        SharingDesk::TearDown();
    }

    // Pixels where B's canvas, "xwd -id" of B's view window and A's
    // "xwd -root" do not all agree, each counted once; negative when a
    // capture failed or has another size than A's screen.
    long windowDiffers()
    {
        if (!xvfb.screenshot()) {
            firstDifference = "no screenshot of A";
            return -1;
        }
        FOCRemoteStreamCanvas::Picture canvas;
        QSize viewport;
        onLoop([&] {
            // The view repaints what the canvas got; Qt sends it to B's server.
            QCoreApplication::processEvents();
            canvas = view->canvas()->picture();
            viewport = view->viewport()->size();
        });
        XvfbSession::WindowShot shot;
        if (!viewerX.windowShot(window, shot)) {
            firstDifference = "no xwd of B's view";
            return -1;
        }
        const int w = xvfb.width();
        const int h = xvfb.height();
        if (canvas.width != w || canvas.height != h || shot.width != w || shot.height != h ||
            viewport != QSize(w, h)) {
            firstDifference = "sizes: canvas " + std::to_string(canvas.width) + "x" + std::to_string(canvas.height) +
                              ", window " + std::to_string(shot.width) + "x" + std::to_string(shot.height) +
                              ", viewport " + std::to_string(viewport.width()) + "x" +
                              std::to_string(viewport.height());
            return -2;
        }
        long differing = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned screen = xvfb.pixel(x, y);
                const unsigned drawn = canvas.at(x, y) & 0xFFFFFFu;
                const unsigned shown = shot.pixel(x, y);
                if (drawn == screen && shown == screen)
                    continue;
                if (differing == 0)
                    firstDifference = "at " + std::to_string(x) + "," + std::to_string(y) + ": screen " +
                                      std::to_string(screen) + ", canvas " + std::to_string(drawn) + ", window " +
                                      std::to_string(shown);
                ++differing;
            }
        return differing;
    }
    bool windowConverges(long& differing)
    {
        return wait(0, [&] {
            differing = windowDiffers();
            return differing == 0;
        });
    }

    // Made, used and destroyed on the main loop's thread only.
    std::unique_ptr<QApplication> app;
    std::unique_ptr<DesktopSharingViewQuartz> view;
    std::shared_ptr<DesktopSharingController> controller;
    unsigned long window = 0;
};

TEST_F(RemoteViewWindowDesk, TheViewsWindowShowsTheSharersScreenPixelForPixel)
{
    enter({Way::Tcp, Way::Tcp});
    ASSERT_FALSE(HasFailure());
    facades[1]->setDelegate(controller);
    ChildProcess xterm;
    ChildProcess xlogo;
    const unsigned long logo = startChangingDesk(xterm, xlogo);
    ASSERT_NE(logo, 0ul);
    LogCapture log;
    facades[0]->selectColorMode(32);
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(controller->remoteStream()); })) << log.text();

    long differing = 0;
    EXPECT_TRUE(windowConverges(differing)) << "first picture: " << differing << " " << firstDifference << log.text();
    moveThrough(logo, 12, 700, 250, 37, 19);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(windowConverges(differing)) << "after the moves: " << differing << " " << firstDifference;
    xterm.stop();
    xlogo.stop();
}

}  // namespace
}  // namespace FSpace::Testing
