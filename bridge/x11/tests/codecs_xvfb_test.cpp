// Both screen codecs on the real grabber over a real screen: a moving
// xlogo, a scrolling xterm and an unshared xterm over the xlogo. After every
// quiet period the viewer's picture equals the shared monitor as XGetImage
// reads it, with the unshared window black; after every step no pixel of the
// unshared window has reached the viewer.

#include "grabber_fixture.h"

#include <signal.h>

#include <cmath>

#include "FClipboardSplitter.h"
#include "FEngineConferenceCompressor.h"
#include "FEngineConferenceDecompressor.h"
#include "FEngineSimpleCodec.h"
#include "OffscreenRenderer.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

enum class Codec { Simple, Conference };

// One row of the scene table: which codec runs on which monitor layout, what happens half way, and
// how close the viewer's picture must come to the screen.
struct SceneCase {
    const char* name;
    Codec codec;
    // Cast to FEngineImageColorMode in makeCodec; the two rows with a value below 32 are the ones
    // that get a PSNR floor instead of the exact comparison.
    int mode;
    XvfbSession::Layout layout;
    bool switchToRight;   // a monitor switch to KMO-R half way
    bool invalidate;      // an Invalidate half way
    double psnrFloor;     // 0: exact
};

// Adds the viewer's end to the grabber fixture: a compressor reads the grabber, its matching
// decompressor draws into an OffscreenRenderer, and the tests compare that renderer's picture with
// the screen.
class CodecsXvfb : public GrabberFixture, public ::testing::WithParamInterface<SceneCase> {
protected:
    // The viewer's side of one codec.
    struct Viewer {
        FRef<OffscreenRenderer> renderer{new OffscreenRenderer};
        std::unique_ptr<FEngineSimpleCompressor> simple;
        std::unique_ptr<FEngineSimpleDecompressor> simpleViewer;
        std::unique_ptr<FEngineConferenceCompressor> conference;
        std::unique_ptr<FEngineConferenceDecompressor> conferenceViewer;
        // Time for the conference codec. It moves on only in step(), so how long the test really
        // takes does not reach the codec through this clock.
        uint64_t now = 1000;
    };

    // Needs a grabber, so makeGrabber() has to run first. Only the pair of the chosen codec is
    // created; step() and switchMonitor() then tell the codecs apart by whether viewer.simple is
    // set.
    void makeCodec(Codec codec, int mode)
    {
        FRef<FEngineImageGrabber> g(grabber);
        FRef<FClipboardSplitterManager> splitters(new FClipboardSplitterManager(50000));
        if (codec == Codec::Simple) {
            viewer.simple = std::make_unique<FEngineSimpleCompressor>(g, splitters);
            viewer.simpleViewer =
                std::make_unique<FEngineSimpleDecompressor>(FRef<FEngineImageRenderer>(viewer.renderer));
        } else {
            viewer.conference = std::make_unique<FEngineConferenceCompressor>(g, splitters, 256, 256, 0);
            // The lambda reads viewer.now through this at each call, so the compressor sees every
            // advance made by step().
            viewer.conference->setClock([this] { return viewer.now; });
            viewer.conferenceViewer =
                std::make_unique<FEngineConferenceDecompressor>(FRef<FEngineImageRenderer>(viewer.renderer));
        }
        if (codec == Codec::Simple) {
            viewer.simple->ColorMode(static_cast<FEngineImageColorMode>(mode));
        } else {
            viewer.conference->ColorMode(static_cast<FEngineImageColorMode>(mode));
        }
    }

    // Carries one frame from grabber to viewer. The pending X events are taken in first, so that
    // the frame is built from the window positions the server has already reported. A failed
    // ASSERT here leaves only step(), which is why the test's loop asks for HasFatalFailure().
    void step()
    {
        advance(150);
        ASSERT_TRUE(grabber->syncEvents());
        viewer.now += 1000;
        if (viewer.simple) {
            viewer.simpleViewer->PutFrame(viewer.simple->GetNextFrame());
        } else {
            // The conference codec hands out its frame as data per slot. All slots are put into
            // the decompressor before the one render call, so the picture checked afterwards
            // includes every one of them.
            FEngineSlotMap out = viewer.conference->getDataForSlots();
            for (long i = 0; i < out.getCount(); ++i) {
                viewer.conferenceViewer->putSlotData(out[i].key, out[i].value);
            }
            viewer.conferenceViewer->forceRender(false);
        }
    }

    void switchMonitor(int external)
    {
        if (viewer.simple) {
            viewer.simple->setMonitorByExternalId(external);
        } else {
            viewer.conference->setMonitorByExternalId(external);
        }
    }

    Viewer viewer;
};

// Each round moves the logo, sends one frame and checks that the unshared window is black; every
// 25th round also freezes the clients and compares the whole picture with the screen.
TEST_P(CodecsXvfb, ViewerConvergesAndNeverSeesTheUnsharedWindow)
{
    const SceneCase& c = GetParam();
    startSession(c.layout);
    ChildProcess logo, scrolling, hidden;
    ASSERT_TRUE(session.spawn(logo, {"xlogo", "-geometry", "300x300+200+200", "-title", "Logo"}));
    ASSERT_TRUE(session.spawn(scrolling, {"xterm", "-T", "Scroll", "-geometry", "60x15+900+300", "-e", "sh", "-c",
                                          "i=0; while true; do echo line $i; i=$((i+1)); sleep 0.01; done"}));
    const unsigned long logoId = session.waitForClient("Logo");
    const unsigned long scrollId = session.waitForClient("Scroll");
    ASSERT_NE(logoId, 0u);
    ASSERT_NE(scrollId, 0u);
    // Started only after the other two windows are found, because X puts a new window on top of
    // its siblings and this one has to cover part of the logo.
    ASSERT_TRUE(session.spawn(hidden, {"xterm", "-T", "Hidden", "-geometry", "20x5+260+260", "-e", "sh", "-c",
                                       "while true; do echo secret; sleep 0.05; done"}));
    const unsigned long hiddenId = session.waitForClient("Hidden");
    ASSERT_NE(hiddenId, 0u);
    makeGrabber();
    const auto list = filter->windowElements();
    // The window list must know both windows before the test goes on: the hidden window's entry is
    // dereferenced below for its bounds.
    ASSERT_TRUE(waitUntil(
        [&] {
            list->updateWindowsAndLastChangedTag(nullptr);
            const auto h = list->findWindow(static_cast<uint32_t>(hiddenId));
            return h && h->isOnScreen() && list->findWindow(static_cast<uint32_t>(logoId));
        },
        10000, 20));
    // Has to come before the first step(), or a frame with the window's content could reach the
    // viewer. The bounds are read once, as the test never moves this window.
    list->setWindowVisibility(static_cast<uint32_t>(hiddenId), false);
    const FOCRect hiddenBounds = list->findWindow(static_cast<uint32_t>(hiddenId))->bounds();
    makeCodec(c.codec, c.mode);

    // The part of the root window that the viewer is expected to show: at first the whole screen,
    // 3840 wide with two monitors, and after a switch only the right half.
    int monitorLeft = 0;
    int monitorWidth = c.layout == XvfbSession::Layout::Single ? 1920 : 3840;
    const auto checkHiddenBlack = [&](int stepNumber) {
        const auto picture = viewer.renderer->picture();
        const int w = viewer.renderer->xRes();
        // A picture of another width does not show the expected monitor area, so its pixels cannot
        // be matched to root coordinates; converge() is the place that insists on the width.
        if (w != monitorWidth || picture.empty()) {
            return;
        }
        long leaked = 0;
        for (int y = static_cast<int>(hiddenBounds.y); y < static_cast<int>(hiddenBounds.maxY()); ++y) {
            for (int x = static_cast<int>(hiddenBounds.x); x < static_cast<int>(hiddenBounds.maxX()); ++x) {
                // Root column to picture column. With monitorLeft 1920 a root column of 260 gives
                // -1660, which is off the picture and skipped.
                const int px = x - monitorLeft;
                if (px < 0 || px >= w) {
                    continue;
                }
                // The mask drops the top byte, so only the three colour bytes decide whether a
                // pixel is black.
                leaked += (picture[static_cast<size_t>(y) * w + px] & 0xFFFFFF) != 0 ? 1 : 0;
            }
        }
        EXPECT_EQ(leaked, 0) << "step " << stepNumber;
    };
    // Stops both writing clients so that the screen can settle, lets the viewer catch up, compares
    // the pictures and lets the clients run on.
    const auto converge = [&](int stepNumber) {
        kill(scrolling.pid(), SIGSTOP);
        kill(hidden.pid(), SIGSTOP);
        // Quiet means unchanged across the two steps too: on a loaded machine
        // a client may repaint what the move exposed later than the 100 ms
        // the stable read waits, and then the steps saw another screen.
        std::vector<uint32_t> root;
        bool quiet = false;
        for (int attempt = 0; attempt < 5 && !quiet; ++attempt) {
            const std::vector<uint32_t> before = driver.stableRootPixels(monitorLeft, 0, monitorWidth, 1080);
            step();
            step();
            root = driver.rootPixels(monitorLeft, 0, monitorWidth, 1080);
            quiet = root == before;
        }
        ASSERT_TRUE(quiet) << "step " << stepNumber << ": the screen never kept still across two steps";
        // The root picture still contains the unshared window, while the viewer must see black
        // there. Blanking that rectangle in the expected picture lets one comparison cover shared
        // and unshared pixels.
        for (int y = static_cast<int>(hiddenBounds.y); y < static_cast<int>(hiddenBounds.maxY()); ++y) {
            for (int x = static_cast<int>(hiddenBounds.x); x < static_cast<int>(hiddenBounds.maxX()); ++x) {
                if (x - monitorLeft >= 0 && x - monitorLeft < monitorWidth) {
                    root[static_cast<size_t>(y) * monitorWidth + (x - monitorLeft)] = 0;
                }
            }
        }
        const auto picture = viewer.renderer->picture();
        ASSERT_EQ(viewer.renderer->xRes(), monitorWidth);
        // Both vectors are indexed by the same i below, so differing sizes must end the check
        // here.
        ASSERT_EQ(picture.size(), root.size());
        if (c.psnrFloor == 0) {
            long differing = 0;
            for (size_t i = 0; i < root.size(); ++i) {
                // Only the viewer's pixel is masked, so this relies on the root pixels having a
                // top byte of 0.
                differing += (picture[i] & 0xFFFFFF) != root[i] ? 1 : 0;
            }
            EXPECT_EQ(differing, 0) << "step " << stepNumber;
        } else {
            double squared = 0;
            for (size_t i = 0; i < root.size(); ++i) {
                for (int shift : {0, 8, 16}) {
                    // Both channel values are at most 255 and the subtraction is done in double,
                    // so a darker viewer pixel gives a negative difference and not a wrapped
                    // unsigned one.
                    const double d = static_cast<double>(picture[i] >> shift & 0xFF) - (root[i] >> shift & 0xFF);
                    squared += d * d;
                }
            }
            const double mse = squared / (3.0 * static_cast<double>(root.size()));
            // Identical pictures would divide by zero, so 99 stands for a perfect match. A mean
            // squared error of 100 gives 10 * log10(650.25), about 28.1, which just passes a floor
            // of 28.
            const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
            EXPECT_GE(psnr, c.psnrFloor) << "step " << stepNumber;
        }
        kill(scrolling.pid(), SIGCONT);
        kill(hidden.pid(), SIGCONT);
    };

    // The logo's path sweeps its whole range (x wraps after 57 steps, y after
    // 67); four quiet periods, two before the half-way switch or Invalidate
    // and two after.
    constexpr int steps = 100;
    // Quiet periods fall on steps 24, 49, 74 and 99; the switch or Invalidate comes at step 50,
    // before that step's frame.
    constexpr int quietEvery = 25;
    for (int i = 0; i < steps; ++i) {
        if (i == steps / 2 && c.switchToRight) {
            switchMonitor(2);
            // The expected area changes together with the monitor, before the next step, so that
            // both checks measure against the right half at once.
            monitorLeft = 1920;
            monitorWidth = 1920;
        }
        if (i == steps / 2 && c.invalidate) {
            grabber->Invalidate();
        }
        XMoveWindow(driver.display(), logoId, 200 + (i * 7) % 400, 200 + (i * 3) % 200);
        // Waits until the server has handled the move, so that the step below already grabs the
        // logo at its new place.
        XSync(driver.display(), False);
        step();
        checkHiddenBlack(i);
        if (i % quietEvery == quietEvery - 1) {
            converge(i);
        }
        // An ASSERT inside step() or converge() returns only from there; without this test the
        // loop would go on after a fatal failure.
        if (HasFatalFailure()) {
            return;
        }
    }
    scrolling.stop();
    hidden.stop();
    logo.stop();
}

// The 32 rows demand equality, the 16 and 8 rows a PSNR. Rows that switch use TwoMonitors, since
// they need a right-hand monitor. The names become part of the test names, where GoogleTest wants
// them unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Scenes, CodecsXvfb,
    ::testing::Values(
        SceneCase{"SimpleSingle", Codec::Simple, 32, XvfbSession::Layout::Single, false, true, 0},
        SceneCase{"SimpleTwoMonitorsSwitch", Codec::Simple, 32, XvfbSession::Layout::TwoMonitors, true, false, 0},
        SceneCase{"Conference32", Codec::Conference, 32, XvfbSession::Layout::Single, false, true, 0},
        SceneCase{"Conference16", Codec::Conference, 16, XvfbSession::Layout::Single, false, false, 28},
        SceneCase{"Conference8", Codec::Conference, 8, XvfbSession::Layout::TwoMonitors, true, false, 26}),
    [](const ::testing::TestParamInfo<SceneCase>& info) { return std::string(info.param.name); });

}  // namespace
