// The remote desktop view in a real meeting on the loopback session server:
// A shares its private Xvfb (openbox, a scrolling xterm, a moving xlogo);
// B's desktop-sharing facade has the client's desktop-sharing controller as
// its delegate, which hands each stream to the view. Once the changes stop,
// B's canvas, the view's picture and what the view paints at original size
// equal A's "xwd -root" pixel for pixel; in zoom the picture fills the view
// with its aspect kept, each painted pixel one of the screen's.
//
// The clients' main loop is the tests' loop; B's widgets live on its thread
// (offscreen), so that the view's repaints arrive where Qt expects them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QAbstractItemModel>
#include <QTreeView>

#include "ApplicationFilterController.h"
#include "DesktopSharingController.h"
#include "DesktopSharingViewQuartz.h"
#include "ExpandableContentItem.h"
#include "RemoteViewRules.h"
// Last: Xlib's macros come with it.
#include "sharing_desk_kit.h"

namespace FSpace::Testing {
namespace {

using Client::ApplicationFilterController;
using Client::DesktopSharingController;
using Client::DesktopSharingViewQuartz;

class RemoteViewDesk : public SharingDesk {
protected:
    void SetUp() override
    {
        SharingDesk::SetUp();
        ASSERT_FALSE(HasFailure());
        onLoop([this] {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            app = std::make_unique<QApplication>(argc, argv);
            view = std::make_unique<DesktopSharingViewQuartz>();
            view->resize(1000, 700);
            view->setOriginalSizeMode();
            view->show();
            controller = DesktopSharingController::create();
            controller->setDesktopSharingView(view.get());
        });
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

    // Runs job on the clients' main loop and waits until it and what it
    // posted ran.
    void onLoop(const std::function<void()>& job)
    {
        ASSERT_TRUE(mainLoop->post(job));
        ASSERT_TRUE(mainLoop->drain());
    }

    // The pictures B has of A's screen, read on the GUI thread: the canvas,
    // the view's picture and the view's paint of its picture widget.
    struct Shown {
        FOCRemoteStreamCanvas::Picture canvas;
        QImage picture;
        QImage painted;
    };
    Shown shown()
    {
        Shown s;
        onLoop([&] {
            QCoreApplication::processEvents();
            s.canvas = view->canvas()->picture();
            s.picture = view->picture().copy();
            QImage target(view->pictureWidget()->size(), QImage::Format_RGB32);
            target.fill(Qt::white);
            view->pictureWidget()->render(&target);
            s.painted = target;
        });
        return s;
    }

    // Pixels of the three pictures that differ from A's screen (which must
    // have been captured just before); negative when a picture has another
    // size than the screen.
    long differs(const Shown& s)
    {
        const int w = xvfb.width();
        const int h = xvfb.height();
        const QSize screen(w, h);
        if (s.canvas.width != w || s.canvas.height != h || s.picture.size() != screen || s.painted.size() != screen) {
            firstDifference = "sizes: canvas " + std::to_string(s.canvas.width) + "x" +
                              std::to_string(s.canvas.height) + ", picture " + std::to_string(s.picture.width()) + "x" +
                              std::to_string(s.picture.height()) + ", painted " + std::to_string(s.painted.width()) +
                              "x" + std::to_string(s.painted.height());
            return -1;
        }
        long differing = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned want = xvfb.pixel(x, y);
                const unsigned got[3] = {s.canvas.at(x, y) & 0xFFFFFFu, s.picture.pixel(x, y) & 0xFFFFFFu,
                                         s.painted.pixel(x, y) & 0xFFFFFFu};
                for (int i = 0; i < 3; ++i)
                    if (got[i] != want) {
                        if (differing == 0)
                            firstDifference = std::string(i == 0 ? "canvas" : i == 1 ? "picture" : "painted") + " at " +
                                              std::to_string(x) + "," + std::to_string(y) + ": " +
                                              std::to_string(got[i]) + ", screen " + std::to_string(want);
                        ++differing;
                    }
            }
        return differing;
    }
    // Waits until B's pictures equal A's screen.
    bool viewConverges(long& differing)
    {
        return wait(0, [&] {
            if (!xvfb.screenshot()) {
                differing = -2;
                return false;
            }
            differing = differs(shown());
            return differing == 0;
        });
    }

    int argc = 1;
    char name[16] = "remote_view";
    char* argv[2] = {name, nullptr};
    // Made, used and destroyed on the main loop's thread only.
    std::unique_ptr<QApplication> app;
    std::unique_ptr<DesktopSharingViewQuartz> view;
    std::shared_ptr<DesktopSharingController> controller;
};

TEST_F(RemoteViewDesk, TheViewShowsTheSharersScreenOneToOneAndFittedInZoom)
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
    EXPECT_EQ(view->remoteStream(), controller->remoteStream());

    long differing = 0;
    EXPECT_TRUE(viewConverges(differing)) << "first picture: " << differing << " " << firstDifference << log.text();
    moveThrough(logo, 12, 700, 250, 37, 19);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(viewConverges(differing)) << "after the moves: " << differing << " " << firstDifference;

    // Zoom: the picture fitted into the view, centred, its aspect kept; each
    // painted pixel is one of the screen's near the place it maps to.
    QImage painted;
    Client::RvRect rect;
    onLoop([&] {
        view->setZoomMode();
        QCoreApplication::processEvents();
        const QSize room = view->pictureWidget()->size();
        painted = QImage(room, QImage::Format_RGB32);
        view->pictureWidget()->render(&painted);
        rect = view->paintedRect();
        EXPECT_EQ(room, view->viewport()->size());
    });
    ASSERT_TRUE(xvfb.screenshot());
    const double w = xvfb.width();
    const double h = xvfb.height();
    EXPECT_EQ(rect, Client::remotePictureRect({w, h}, {double(painted.width()), double(painted.height())}, true));
    EXPECT_NEAR(rect.width / rect.height, w / h, 0.01);
    EXPECT_TRUE(std::abs(rect.width - painted.width()) < 1 || std::abs(rect.height - painted.height()) < 1)
        << "the picture fills one side";
    int checked = 0;
    for (int py = int(rect.y) + 2; py < int(rect.y + rect.height) - 2; py += 37)
        for (int px = int(rect.x) + 2; px < int(rect.x + rect.width) - 2; px += 41) {
            const auto source = Client::remotePicturePixel(rect, {w, h}, {px + 0.5, py + 0.5});
            ASSERT_TRUE(source);
            const unsigned got = painted.pixel(px, py) & 0xFFFFFFu;
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; ++dy)
                for (int dx = -1; dx <= 1 && !near; ++dx) {
                    const int sx = std::clamp(int(source->x) + dx, 0, int(w) - 1);
                    const int sy = std::clamp(int(source->y) + dy, 0, int(h) - 1);
                    near = xvfb.pixel(sx, sy) == got;
                }
            ASSERT_TRUE(near) << px << "," << py << " painted " << got << ", screen near " << source->x << ","
                              << source->y << " " << xvfb.pixel(int(source->x), int(source->y));
            ++checked;
        }
    EXPECT_GT(checked, 100);
    xterm.stop();
    xlogo.stop();
}


// A's application filter pane drives A's sharing filter: the grabber of A's
// facade shares through the pane's filter.
class RemoteViewFilterDesk : public RemoteViewDesk {
protected:
    void SetUp() override
    {
        RemoteViewDesk::SetUp();
        ASSERT_FALSE(HasFailure());
        onLoop([this] {
            area = std::make_unique<Client::ExpandableContentItem>();
            area->resize(253, 400);
            pane = new ApplicationFilterController(area.get());
            pane->awakeInSideBar(area.get(), nullptr);
            pane->initWithDefaultSettings(true, {}, xvfb.display());
        });
        desktop->useFilter(pane->getApplicationFilter());
    }
    void TearDown() override
    {
        onLoop([this] {
            if (pane)
                pane->set_desktop_sharing(nullptr);
        });
        RemoteViewDesk::TearDown();
        // The pane (and its filter) after the facades that share through it.
        mainLoop->post([this] { area.reset(); });
        mainLoop->drain();
    }

    using Frame = XvfbSession::WindowFrame;
    Frame frameOf(unsigned long window) { return xvfb.windowFrame(window); }

    // Set, used and destroyed on the main loop's thread only.
    std::unique_ptr<Client::ExpandableContentItem> area;
    ApplicationFilterController* pane = nullptr;
};

TEST_F(RemoteViewFilterDesk, UntickingAnApplicationTakesItsPixelsFromTheViewButNotFromTheSharersScreen)
{
    ChildProcess xterm;
    ChildProcess xlogo;
    ASSERT_TRUE(xvfb.spawn(xterm, {"xterm", "-T", "shared-term", "-geometry", "60x20+120+140", "-bg", "white", "-fg",
                                   "black", "-e", "sh", "-c",
                                   "i=0; while [ $i -lt 40 ]; do echo shared line $i; i=$((i+1)); done; sleep 600"}));
    const unsigned long term = xvfb.waitForClient("shared-term");
    ASSERT_NE(term, 0ul);
    const unsigned long logo = startLogo(xlogo, "200x200+900+300");
    ASSERT_NE(logo, 0ul);
    enter({Way::Tcp, Way::Tcp});
    ASSERT_FALSE(HasFailure());
    facades[1]->setDelegate(controller);
    int termRow = -1;
    onLoop([&] {
        pane->set_desktop_sharing(facades[0]);
        pane->updateWindows();
        const QAbstractItemModel& model = *pane->outline_view->model();
        for (int r = 0; r < model.rowCount(); ++r)
            if (model.index(r, 2).data().toString().compare("xterm", Qt::CaseInsensitive) == 0)
                termRow = r;
    });
    ASSERT_GE(termRow, 0) << "the pane lists xterm";
    LogCapture log;
    facades[0]->selectColorMode(32);
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(controller->remoteStream()); })) << log.text();
    long differing = 0;
    ASSERT_TRUE(viewConverges(differing)) << "shared: " << differing << " " << firstDifference << log.text();

    const Frame frame = frameOf(term);
    ASSERT_GT(frame.width, 100);
    ASSERT_GT(frame.height, 100);
    ASSERT_TRUE(xvfb.screenshot());
    std::vector<unsigned> before;
    for (int y = frame.y; y < frame.y + frame.height; ++y)
        for (int x = frame.x; x < frame.x + frame.width; ++x)
            before.push_back(xvfb.pixel(x, y));

    // Unticked in the pane's list, as a click on its box does.
    Qt::CheckState state = Qt::Checked;
    onLoop([&] {
        QAbstractItemModel& model = *pane->outline_view->model();
        model.setData(model.index(termRow, 0), Qt::Unchecked, Qt::CheckStateRole);
        state = Qt::CheckState(model.index(termRow, 0).data(Qt::CheckStateRole).toInt());
    });
    EXPECT_EQ(state, Qt::Unchecked);

    // B's view loses the xterm's pixels while everything away from it
    // (its frame's decorations left out) stays equal to A's screen.
    const int margin = 40;
    long inside = 0;
    long outside = 0;
    const bool hidden = wait(0, [&] {
        if (!xvfb.screenshot())
            return false;
        const Shown s = shown();
        if (s.painted.size() != QSize(xvfb.width(), xvfb.height()))
            return false;
        inside = 0;
        outside = 0;
        for (int y = 0; y < xvfb.height(); ++y)
            for (int x = 0; x < xvfb.width(); ++x) {
                const bool differs = (s.painted.pixel(x, y) & 0xFFFFFFu) != xvfb.pixel(x, y);
                if (x >= frame.x && x < frame.x + frame.width && y >= frame.y && y < frame.y + frame.height)
                    inside += differs;
                else if (x < frame.x - margin || x >= frame.x + frame.width + margin || y < frame.y - margin ||
                         y >= frame.y + frame.height + margin)
                    outside += differs;
            }
        return inside >= long(frame.width) * frame.height * 9 / 10 && outside == 0;
    });
    EXPECT_TRUE(hidden) << "differing inside the xterm " << inside << " of " << frame.width * frame.height
                        << ", outside " << outside;
    // A's own screen still shows the xterm as it was.
    size_t kept = 0;
    size_t i = 0;
    for (int y = frame.y; y < frame.y + frame.height; ++y)
        for (int x = frame.x; x < frame.x + frame.width; ++x)
            kept += xvfb.pixel(x, y) == before[i++];
    EXPECT_EQ(kept, before.size());
    xterm.stop();
    xlogo.stop();
}

}  // namespace
}  // namespace FSpace::Testing
