// The monitor tab of a sharer in a real meeting on the loopback session
// server: A shares its private Xvfb, split into two monitors; A's facade has
// the client's desktop-sharing controller as its delegate and the monitor
// controller reads A's facade. When "xrandr" changes A's monitors, the
// monitor tab stays as it was until the display-reconfiguration delay fires,
// then lists the new monitors and takes the size its view asks for the new
// monitor area.
//
// The clients' main loop is the tests' loop; A's widgets live on its thread
// (offscreen). No Qt event loop runs there, so a delay fires only when the
// case fires it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "DesktopSharingController.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "FFLocalizedText.h"
#include "MonitorController.h"
#include "MonitorSelectionView.h"
#include "PlatUserDefaults.h"
#include "SideBarWidgets.h"
#include "SideBarSharingController.h"
#include "TestMonitorSelectionView.h"
// Last: Xlib's macros come with it.
#include "sharing_desk_kit.h"

namespace FSpace::Testing {
namespace {

using Client::DesktopSharingController;
using Client::ExpandableContentItem;
using Client::MonitorController;
using Client::Testing::TestMonitorSelectionView;

// A selection view that asks for room after the monitor area's shape, as a
// view of thumbnails does: a fixed width and the area's aspect below a bar.
class ShapedSelectionView : public TestMonitorSelectionView {
public:
    using TestMonitorSelectionView::TestMonitorSelectionView;
    static FOCSize answerFor(const FOCSize& area)
    {
        const double picture = area.width > 0 ? std::round(240 * area.height / area.width) : 0;
        return FOCSize{240, picture + 40};
    }
    FOCSize preferredSizeForMonitorSize(const FOCSize& monitorSize, FOCSize& thumbSize) override
    {
        TestMonitorSelectionView::preferredSizeForMonitorSize(monitorSize, thumbSize);
        return answerFor(monitorSize);
    }
};

// A monitor as the tab lists it, comparable: x, y, width, height, whole desktop.
using Listed = std::tuple<double, double, double, double, bool>;

std::vector<Listed> listed(const std::vector<FOCMonitor>& monitors)
{
    std::vector<Listed> out;
    for (const FOCMonitor& m : monitors) {
        const FOCRect& r = m.displayBounds();
        out.emplace_back(r.x, r.y, r.width, r.height, m.virtualDesktop());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string text(const std::vector<Listed>& monitors)
{
    std::string out;
    for (const auto& [x, y, w, h, whole] : monitors)
        out += " (" + std::to_string(int(x)) + "," + std::to_string(int(y)) + " " + std::to_string(int(w)) + "x" +
               std::to_string(int(h)) + (whole ? " whole)" : ")");
    return out;
}

class MonitorAreaDesk : public SharingDesk {
protected:
    void SetUp() override
    {
        layout = XvfbSession::Layout::TwoMonitors;
        SharingDesk::SetUp();
        ASSERT_FALSE(HasFailure());
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        MonitorController::setSelectionViewCreator([this](QWidget* parent) {
            auto* view = new ShapedSelectionView(parent);
            selection = view;
            return view;
        });
        onLoop([this] {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            app = std::make_unique<QApplication>(argc, argv);
            // A's side bar and the two controllers, wired as the document
            // wires them.
            window = std::make_unique<QWidget>();
            groups = Client::buildSideBarGroups(window.get());
            controller = DesktopSharingController::create();
            monitors = MonitorController::create();
            monitors->the_sharing_controller = groups.sharing;
            monitors->the_monitor_area_view =
                qobject_cast<ExpandableContentItem*>(groups.sharing->monitorTabData->ContentView());
            controller->monitor_controller = monitors;
        });
    }
    void TearDown() override
    {
        // A's facade stops calling the controller before it goes.
        if (!facades.empty())
            facades[0]->setDelegate(nullptr);
        onLoop([this] {
            if (monitors)
                monitors->setDesktopSharing(nullptr);
            monitors.reset();
            controller.reset();
            window.reset();
            app.reset();
        });
        MonitorController::setSelectionViewCreator(nullptr);
        SharingDesk::TearDown();
    }

    // Runs job on the clients' main loop and waits until it and what it
    // posted ran.
    void onLoop(const std::function<void()>& job)
    {
        ASSERT_TRUE(mainLoop->post(job));
        ASSERT_TRUE(mainLoop->drain());
    }

    // The delays that wait on A's controller; read on the GUI thread.
    size_t pendingDelays()
    {
        size_t count = 0;
        mainLoop->post([&] { count = size_t(controller->displayReconfigurationTimers().size()); });
        mainLoop->drain();
        return count;
    }

    // Fires every pending delay as its expiry would, until none is left
    // (choosing a monitor starts one more); how many fired.
    int fireDelays()
    {
        int fired = 0;
        for (int round = 0; round < 8 && pendingDelays() > 0; ++round)
            onLoop([&] {
                for (QTimer* delay : controller->displayReconfigurationTimers()) {
                    delay->stop();
                    QMetaObject::invokeMethod(delay, "timeout");
                    ++fired;
                }
                // The fired delays delete themselves; no timer is run here.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            });
        return fired;
    }

    // What the tab shows, read on the GUI thread.
    struct Tab {
        std::vector<Listed> monitors;
        int updates = 0;
        FOCSize area;
        double contentHeight = 0;
        QSizeF hudSize;
        QRect viewFrame;
    };
    Tab tab()
    {
        Tab t;
        onLoop([&] {
            ASSERT_TRUE(selection);
            t.monitors = listed(selection->monitors);
            t.updates = selection->monitorUpdates;
            if (!selection->areaSizes.empty())
                t.area = selection->areaSizes.back();
            auto* area = qobject_cast<ExpandableContentItem*>(groups.sharing->monitorTabData->ContentView());
            t.contentHeight = area->contentHeight();
            t.hudSize = area->hudContentSize();
            t.viewFrame = selection->geometry();
        });
        return t;
    }

    // The sharer's monitors as its facade lists them.
    std::vector<Listed> facadeMonitors()
    {
        int32_t access = 0;
        return listed(facades[0]->getDisplayListAndAccess(&access));
    }

    // The tab's size follows the view's answer for the listed area.
    static void expectSizedFor(const Tab& t)
    {
        const FOCSize answer = ShapedSelectionView::answerFor(t.area);
        EXPECT_EQ(t.contentHeight, answer.height);
        EXPECT_EQ(t.hudSize, QSizeF(answer.width, answer.height));
        EXPECT_EQ(t.viewFrame, QRect(0, 0, int(answer.width), int(answer.height)));
    }

    int argc = 1;
    char name[16] = "monitor_area";
    char* argv[2] = {name, nullptr};
    // Made, used and destroyed on the main loop's thread only.
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QWidget> window;
    Client::SideBarGroups groups;
    std::shared_ptr<DesktopSharingController> controller;
    std::shared_ptr<MonitorController> monitors;
    QPointer<ShapedSelectionView> selection;
};

TEST_F(MonitorAreaDesk, AnXrandrChangeReachesTheMonitorTabWhenTheDelayFires)
{
    enter({Way::Tcp, Way::Tcp});
    ASSERT_FALSE(HasFailure());
    LogCapture log;
    facades[0]->setDelegate(controller);
    facades[0]->startGrabber();
    const std::vector<Listed> split = {
        {0, 0, 1920, 1080, false}, {0, 0, 3840, 1080, true}, {1920, 0, 1920, 1080, false}};
    ASSERT_TRUE(wait(0, [&] { return facadeMonitors() == split; })) << text(facadeMonitors()) << log.text();

    // The monitor controller on A's facade, without its own timer: the tab
    // changes only when something asks.
    onLoop([&] {
        monitors->createMonitorSheetFor(monitors.get());
        monitors->setDesktopSharing(facades[0], false);
        monitors->updateControls();
    });
    ASSERT_TRUE(selection);
    fireDelays();
    Tab before = tab();
    ASSERT_EQ(before.monitors, split) << text(before.monitors);
    expectSizedFor(before);

    // Each change: the xrandr command, the monitors A lists after it (the
    // whole desktop is listed while there are two or more) and, where there
    // is no choice, the monitor area.
    const struct {
        std::vector<std::string> xrandr;
        std::vector<Listed> after;
        FOCSize area;
    } changes[] = {
        {{"--delmonitor", "KMO-R"}, {{0, 0, 1920, 1080, false}}, {1920, 1080}},
        {{"--setmonitor", "KMO-R", "1280/339x720/190+1920+0", "none"},
         {{0, 0, 1920, 1080, false}, {0, 0, 3200, 1080, true}, {1920, 0, 1280, 720, false}},
         {}},
        {{"--setmonitor", "KMO-T", "640/169x360/95+0+720", "none"},
         {{0, 0, 1920, 1080, false}, {0, 0, 3200, 1080, true}, {0, 720, 640, 360, false}, {1920, 0, 1280, 720, false}},
         {}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE("xrandr" + text(change.after));
        std::vector<std::string> command{"xrandr"};
        command.insert(command.end(), change.xrandr.begin(), change.xrandr.end());
        int code = -1;
        xvfb.run(command, &code);
        ASSERT_EQ(code, 0) << xvfb.logs();
        // One change comes as several X events, and a notice may come for
        // each: the delay that fires may be one that a late event of the
        // last change started, as long as A already lists the new monitors.
        ASSERT_TRUE(wait(0, [&] { return facadeMonitors() == change.after && pendingDelays() > 0; }))
            << "A lists" << text(facadeMonitors()) << ", delays pending " << pendingDelays() << log.text();

        // Not at once: the tab still shows the monitors before the change.
        const Tab waiting = tab();
        EXPECT_EQ(waiting.updates, before.updates);
        EXPECT_EQ(waiting.monitors, before.monitors) << text(waiting.monitors);

        EXPECT_GE(fireDelays(), 1);
        const Tab now = tab();
        EXPECT_GT(now.updates, before.updates);
        EXPECT_EQ(now.monitors, change.after) << text(now.monitors);
        // The area is one of the listed monitors (the shared one, or the
        // first), and the tab takes the view's answer for it.
        EXPECT_TRUE(std::any_of(change.after.begin(), change.after.end(), [&](const Listed& m) {
            return std::get<2>(m) == now.area.width && std::get<3>(m) == now.area.height;
        })) << now.area.width << "x" << now.area.height;
        if (change.area.width > 0) {
            EXPECT_EQ(now.area, change.area) << now.area.width << "x" << now.area.height;
        }
        expectSizedFor(now);
        before = now;
    }
}

// The shipped selection view in A's monitor tab, registered as the program
// registers it; A's last shared screen goes to a folder of the case's own.
class MonitorSelectionDesk : public MonitorAreaDesk {
protected:
    void SetUp() override
    {
        MonitorAreaDesk::SetUp();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(defaults.ok());
        Platform::PlatUserDefaults::setStandardFolder(defaults.path());
        Client::MonitorSelectionView::registerWithMonitorController();
    }
    void TearDown() override
    {
        MonitorAreaDesk::TearDown();
        Platform::PlatUserDefaults::setStandardFolder("");
    }
    Client::MonitorSelectionView* view() const
    {
        return qobject_cast<Client::MonitorSelectionView*>(monitors->selectionWidget());
    }
    // The view's frame, its thumbnail's and whether it waits, for failures.
    std::string state()
    {
        std::string out = "no view\n";
        onLoop([&] {
            if (Client::MonitorSelectionView* v = view()) {
                const QRect g = v->geometry();
                const QRect t = v->thumbView()->geometry();
                out = "view " + std::to_string(g.width()) + "x" + std::to_string(g.height()) + ", thumbnail " +
                      std::to_string(t.width()) + "x" + std::to_string(t.height()) +
                      (v->waitingForThumb() ? ", waiting\n" : "\n");
            }
        });
        return out;
    }

    TempDir defaults{"kmo-monitor-defaults"};
};

TEST_F(MonitorSelectionDesk, ChoosingTheSecondMonitorWaitsForItsThumbnailAndAQualityChoiceReachesTheSharer)
{
    enter({Way::Tcp, Way::Tcp});
    ASSERT_FALSE(HasFailure());
    LogCapture log;
    facades[0]->setDelegate(controller);
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(0, [&] { return facadeMonitors().size() == 3; })) << text(facadeMonitors()) << log.text();
    // A shares: its thumbnails come from its own stream.
    ASSERT_TRUE(streamArrives(1, log));
    onLoop([&] {
        monitors->createMonitorSheetFor(monitors.get());
        monitors->setDesktopSharing(facades[0], false);
    });
    fireDelays();
    // Each pass the controller's timer would make, until the view shows a
    // thumbnail (the first pass picks a monitor and waits for its picture).
    const auto thumbShown = [&] {
        bool shown = false;
        onLoop([&] {
            monitors->updateControls();
            shown = view() && !view()->waitingForThumb() && !view()->thumbView()->pixmap().isNull();
        });
        return shown;
    };
    ASSERT_TRUE(kmo_bridge_test::waitUntil(thumbShown)) << state() << log.text();

    int32_t access = 0;
    const std::vector<FOCMonitor> listedByA = facades[0]->getDisplayListAndAccess(&access);
    // The second monitor that is not the whole desktop, as A lists them.
    int second = -1;
    for (int i = 0, place = 0; i < int(listedByA.size()); ++i)
        if (!listedByA[size_t(i)].virtualDesktop() && ++place == 2)
            second = i;
    ASSERT_GE(second, 0);
    const uint32_t secondId = listedByA[size_t(second)].displayID();

    onLoop([&] {
        Client::MonitorSelectionView* v = view();
        ASSERT_TRUE(v);
        QComboBox* popUp = v->monitorPopUp();
        ASSERT_EQ(popUp->count(), 3);
        QStringList titles;
        for (int i = 0; i < popUp->count(); ++i)
            titles << popUp->itemText(i);
        EXPECT_TRUE(titles.contains("Monitor 1") && titles.contains("Monitor 2") && titles.contains("All monitors"))
            << titles.join(", ").toStdString();
        EXPECT_EQ(popUp->itemText(second), "Monitor 2");
        EXPECT_TRUE(popUp->isEnabled());
        EXPECT_FALSE(v->waitingForThumb());

        // The user picks the second monitor.
        popUp->setCurrentIndex(second);
        Q_EMIT popUp->activated(second);
        EXPECT_TRUE(v->waitingForThumb());
        EXPECT_FALSE(v->waitingIndicator()->isHidden());
        EXPECT_TRUE(v->thumbView()->isHidden());
    });
    EXPECT_EQ(facades[0]->getSharedDisplayId(), secondId);

    // The next thumbnail ends the wait.
    onLoop([&] { view()->thumbView()->clear(); });
    ASSERT_TRUE(kmo_bridge_test::waitUntil(thumbShown)) << state() << log.text();
    onLoop([&] {
        Client::MonitorSelectionView* v = view();
        EXPECT_TRUE(v->waitingIndicator()->isHidden());
        EXPECT_FALSE(v->thumbView()->isHidden());
        EXPECT_EQ(v->monitorPopUp()->currentIndex(), second);
    });
    EXPECT_EQ(Platform::PlatUserDefaults::standard().integerForKey("LastSharedScreen"), 1);

    // A quality choice reaches A's colour mode.
    onLoop([&] {
        QComboBox* quality = view()->qualityPopUp();
        const int lossless = quality->findData(32);
        ASSERT_GE(lossless, 0);
        Q_EMIT quality->activated(lossless);
    });
    EXPECT_EQ(facades[0]->getColorMode(), 32);
    onLoop([&] { monitors->updateControls(); });
    onLoop([&] { EXPECT_EQ(view()->qualityPopUp()->currentData().toInt(), 32); });
}

}  // namespace
}  // namespace FSpace::Testing
