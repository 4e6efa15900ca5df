// The grabber on a real X server: pacing on an injected clock, the first
// full grab, trimming against the back buffer, the key colour, frame
// requests, monitor switches and the trivial slots.

#include "grabber_fixture.h"

#include "FTypeDelegate.h"
#include "FClipboardContainer.h"
#include "PeerProcess.h"
#include "XClients.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

TEST(GrabberPrefs, ZeroOrLessKeepsAValue)
{
    const int64_t always = FGrabberPrefs::deferGrab();
    const int64_t pressed = FGrabberPrefs::deferGrabWhenMouseButtonDown();
    EXPECT_EQ(always, 150);
    EXPECT_EQ(pressed, 1250);
    struct Case {
        int64_t always, pressed, expectAlways, expectPressed;
    };
    for (const Case& c : {Case{0, -5, 150, 1250}, Case{20, 0, 20, 1250}, Case{-1, 300, 20, 300}, Case{150, 1250, 150, 1250}}) {
        FGrabberPrefs::deferGrab(c.always, c.pressed);
        EXPECT_EQ(FGrabberPrefs::deferGrab(), c.expectAlways);
        EXPECT_EQ(FGrabberPrefs::deferGrabWhenMouseButtonDown(), c.expectPressed);
    }
}

class GrabberXvfb : public GrabberFixture {};

// A frame over a 4 x 2 monitor whose back buffer is all 0xFF000001 and
// whose grab holds 0xFF000002 in its top row, 0xFF000001 below.
TEST(PrepareFrame, TheGrabBecomesTheBackBufferOnlyWhenItCoversItAll)
{
    struct Case {
        const char* name;
        FOCRect grab;
        FWinRect request;
        bool standIn;
        bool equalOutsideChanged;
        bool replaced;
    };
    const Case cases[] = {
        {"whole grab, whole request", {0, 0, 4, 2}, FWinRect(0, 0, 3, 1), true, true, true},
        {"request of one row", {0, 0, 4, 2}, FWinRect(0, 0, 3, 0), true, true, false},
        {"grab smaller than the back buffer", {0, 0, 4, 1}, FWinRect(0, 0, 3, 1), true, true, false},
        {"key colour not replaced at grab time", {0, 0, 4, 2}, FWinRect(0, 0, 3, 1), false, true, false},
        {"pixels outside the change not known equal", {0, 0, 4, 2}, FWinRect(0, 0, 3, 1), true, false, false},
    };
    const FRef<FEngineMonitor> monitor(new FEngineMonitor{0, true, FWinRect(0, 0, 3, 1)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> old(8, 0xFF000001u);
        const FRef<process::grab_back_buffer> back(new process::grab_back_buffer(
            {0, 0, 4, 2}, reinterpret_cast<const unsigned char*>(old.data()), 32, 16, monitor));
        const FOCRect changed{0, 0, 4, 1};
        process::grabbed_argb_image_data image(nullptr, c.grab, changed, false, monitor, back);
        for (int i = 0; i < 4 * static_cast<int>(c.grab.height); ++i) {
            const uint32_t v = i < 4 ? 0xFF000002u : 0xFF000001u;
            std::memcpy(image.pixels.data() + i * 4, &v, 4);
        }
        if (c.standIn) {
            image.keyStandIn = 0x00FFFFFFu;
            image.keyColour = kEngineKeyColour;
        }
        image.unchangedOutsideChanged = c.equalOutsideChanged;
        FRef<TFBinary<unsigned char>> difference, full;
        unsigned int width = 0;
        bool replaced = !c.replaced;
        ASSERT_TRUE(osx_grabber::prepare_frame(image, c.request, difference, full, width, true, true, &replaced));
        EXPECT_EQ(replaced, c.replaced);
        ASSERT_TRUE(difference);
        ASSERT_TRUE(full);
        EXPECT_EQ(pixelOf(difference, width, 1, 0), 0xFF000002u);
        EXPECT_EQ(pixelOf(full, width, 1, 0), 0xFF000002u);
        if (c.request.bottom == 1 && c.grab.height == 2) {
            EXPECT_EQ(pixelOf(difference, width, 1, 1), kEngineKeyColour);
            EXPECT_EQ(pixelOf(full, width, 1, 1), 0xFF000001u);
        }
        // Replaced: the old back buffer is left as it was; otherwise it
        // takes the pixels the frame compared.
        EXPECT_EQ(pixelOf(back->storage, 4, 1, 0), c.replaced ? 0xFF000001u : 0xFF000002u);
    }
}

TEST_F(GrabberXvfb, FirstGrabIsTheWholeMonitorAndPacingHoldsLaterOnes)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "Flip", "--geometry", "300x200+400+300", "--color", "3366CC"}));
    makeGrabber();
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 0, 0, 1919, 1079);
    EXPECT_EQ(grabber->xRes(), 1920);
    EXPECT_EQ(grabber->yRes(), 1080);
    EXPECT_TRUE(grabber->GetMonitorThumbnailImageData(16, 9).isNull());  // no back buffer yet
    FWinRect all(0, 0, 1919, 1079);
    const Frame f = frame(all);
    ASSERT_TRUE(f.full && f.difference);
    EXPECT_EQ(f.width, 1920u);
    const auto root = driver.rootPixels(0, 0, 1920, 1080);
    ASSERT_EQ(root.size(), 1920u * 1080u);
    long keys = 0, wrong = 0;
    for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            const uint32_t full = pixelOf(f.full, f.width, x, y);
            const uint32_t diff = pixelOf(f.difference, f.width, x, y);
            keys += (full == kEngineKeyColour || diff == kEngineKeyColour) ? 1 : 0;
            wrong += ((full & 0xFFFFFF) != root[static_cast<size_t>(y) * 1920 + x] || diff != full) ? 1 : 0;
        }
    }
    EXPECT_EQ(keys, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(grabber->GetMonitorThumbnailImageData(16, 9).isNull());  // the back buffer exists

    // No refresh: nothing to grab, and that pass restarts the wait.
    advance(150);
    EXPECT_FALSE(detect());
    driver.fill(windows.ids[0], 0xCC3366);
    advance(149);
    EXPECT_FALSE(detect());
    advance(1);
    EXPECT_TRUE(detect());
    frame(grabber->getChangedRectangleBounds());

    // 149 ms after a grab is too early, 150 ms grabs.
    driver.fill(windows.ids[0], 0x3366CC);
    advance(149);
    EXPECT_FALSE(detect());
    advance(1);
    EXPECT_TRUE(detect());
    frame(grabber->getChangedRectangleBounds());

    // While a button is held the gap is 1250 ms.
    session.run({"xdotool", "mousemove", "1500", "900", "mousedown", "1"});
    driver.fill(windows.ids[0], 0xCC3366);
    advance(1249);
    EXPECT_FALSE(detect());
    advance(1);
    EXPECT_TRUE(detect());
    session.run({"xdotool", "mouseup", "1"});

    // Invalidate: the next grab is full again.
    frame(grabber->getChangedRectangleBounds());
    grabber->Invalidate();
    advance(150);
    EXPECT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 0, 0, 1919, 1079);
}

TEST_F(GrabberXvfb, TrimmingCutsEqualRowsAndColumns)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "Trim", "--geometry", "300x200+400+300", "--color", "3366CC"}));
    makeGrabber();
    settle();
    const auto [ox, oy] = driver.origin(windows.ids[0]);

    // Repainted in its own colour: nothing changed.
    driver.fill(windows.ids[0], 0x3366CC);
    advance(150);
    EXPECT_FALSE(detect());

    // One pixel inside the repainted 300 x 200 area.
    driver.fillWithPoint(windows.ids[0], 0x3366CC, 123, 45, 0xFF0000);
    advance(150);
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), ox + 123, oy + 45, ox + 123, oy + 45);
    const Frame f = frame(grabber->getChangedRectangleBounds());
    ASSERT_TRUE(f.full);
    EXPECT_EQ(f.width, 1u);
    EXPECT_EQ(pixelOf(f.full, 1, 0, 0) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(pixelOf(f.difference, 1, 0, 0) & 0xFFFFFF, 0xFF0000u);

    // A whole new colour: the window's area, and only the window's.
    driver.fill(windows.ids[0], 0x00CC00);
    advance(150);
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), ox, oy, ox + 299, oy + 199);
}

// A change over the whole monitor makes the grab itself the back buffer;
// later grabs trim and compare against it as against a copy.
TEST_F(GrabberXvfb, WholeMonitorChangesAndTheBackBufferAfterThem)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "Full", "--geometry", "1920x1080+0+0", "--override", "--color",
                                        "112233", "--window", "Small", "--geometry", "200x100+100+100", "--override",
                                        "--color", "445566"}));
    const unsigned long wide = windows.ids[0], small = windows.ids[1];
    makeGrabber();
    settle();
    const FWinRect all(0, 0, 1919, 1079);
    const auto expectFrame = [&](uint32_t outside, uint32_t inside) {
        const Frame f = frame(grabber->getChangedRectangleBounds());
        ASSERT_TRUE(f.full);
        ASSERT_EQ(f.width, 1920u);
        EXPECT_EQ(pixelOf(f.difference, f.width, 5, 5), outside);
        EXPECT_EQ(pixelOf(f.difference, f.width, 150, 150), inside);
        EXPECT_EQ(pixelOf(f.full, f.width, 1900, 1070) & 0xFFFFFF, 0x223344u & 0xFFFFFF);
    };

    // Everything but the small window changes.
    driver.fill(wide, 0x223344);
    advance(150);
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 0, 0, 1919, 1079);
    expectFrame(0xFF223344u, kEngineKeyColour);

    // A small change in the middle: only that, against the new back buffer.
    driver.fill(small, 0x778899);
    advance(150);
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 100, 100, 299, 199);
    const Frame inner = frame(grabber->getChangedRectangleBounds());
    ASSERT_TRUE(inner.difference);
    EXPECT_EQ(pixelOf(inner.difference, inner.width, 50, 50), 0xFF778899u);

    // The same colour again over the whole monitor: nothing changed.
    driver.fill(wide, 0x223344);
    advance(150);
    EXPECT_FALSE(detect());

    // And another one: the small window, repainted last, is unchanged.
    driver.fill(wide, 0x112233);
    advance(150);
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 0, 0, 1919, 1079);
    const Frame last = frame(all);
    ASSERT_TRUE(last.full);
    EXPECT_EQ(pixelOf(last.difference, last.width, 5, 5), 0xFF112233u);
    EXPECT_EQ(pixelOf(last.difference, last.width, 150, 150), kEngineKeyColour);
    EXPECT_EQ(pixelOf(last.full, last.width, 150, 150), 0xFF778899u);
}

TEST_F(GrabberXvfb, KeyColourPixelsArriveAsTheStandIn)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "Key", "--geometry", "300x200+400+300", "--color", "FFFFFE"}));
    makeGrabber();
    ASSERT_TRUE(detect());
    const auto [ox, oy] = driver.origin(windows.ids[0]);
    FWinRect all(0, 0, 1919, 1079);
    const Frame first = frame(all);
    ASSERT_TRUE(first.full);
    EXPECT_EQ(pixelOf(first.full, first.width, ox + 10, oy + 10), 0x00FFFFFFu);
    EXPECT_EQ(pixelOf(first.difference, first.width, ox + 10, oy + 10), 0x00FFFFFFu);

    // Back to the key colour after another: still the stand-in in both.
    driver.fill(windows.ids[0], 0x123456);
    frame(FWinRect(0, 0, 0, 0));
    advance(150);
    ASSERT_TRUE(detect());
    frame(grabber->getChangedRectangleBounds());
    driver.fill(windows.ids[0], 0xFFFFFE);
    advance(150);
    ASSERT_TRUE(detect());
    FWinRect changed = grabber->getChangedRectangleBounds();
    expectRect(changed, ox, oy, ox + 299, oy + 199);
    const Frame second = frame(changed);
    EXPECT_EQ(pixelOf(second.full, second.width, 5, 5), 0x00FFFFFFu);
    EXPECT_EQ(pixelOf(second.difference, second.width, 5, 5), 0x00FFFFFFu);
    // Repainted in the key colour again: equal to what viewers have.
    driver.fill(windows.ids[0], 0xFFFFFE);
    advance(150);
    EXPECT_FALSE(detect());
    // White is not the stand-in: a change, delivered opaque.
    driver.fill(windows.ids[0], 0xFFFFFF);
    advance(150);
    ASSERT_TRUE(detect());
    changed = grabber->getChangedRectangleBounds();
    expectRect(changed, ox, oy, ox + 299, oy + 199);
    const Frame white = frame(changed);
    EXPECT_EQ(pixelOf(white.full, white.width, 5, 5), 0xFFFFFFFFu);
    EXPECT_EQ(pixelOf(white.difference, white.width, 5, 5), 0xFFFFFFFFu);
}

// A capture whose bytes are held gets a segment no later capture writes
// into; with every segment held, captures still answer (by a copy), and a
// segment let go is used again. Held bytes outlive the connection.
TEST_F(GrabberXvfb, HeldCapturesAreNeverOverwritten)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "W", "--geometry", "40x30+400+300", "--color", "000001"}));
    const auto [ox, oy] = driver.origin(windows.ids[0]);
    const FOCRect area{static_cast<double>(ox), static_cast<double>(oy), 40, 30};
    auto capture = std::make_unique<FX11ScreenCapture>();
    ASSERT_TRUE(capture->open(session.display()));
    ASSERT_TRUE(capture->usesShm());
    struct Kept {
        std::shared_ptr<const void> held;
        const unsigned char* data = nullptr;
        uint32_t colour = 0;
    };
    const auto colourOf = [](const unsigned char* data) {
        uint32_t v;
        std::memcpy(&v, data + 20 * 40 * 4 + 20 * 4, 4);  // pixel (20, 20) of the 40-wide picture
        return v & 0x00FFFFFFu;
    };
    const auto take = [&](uint32_t colour) {
        driver.fill(windows.ids[0], colour);
        Kept k;
        k.colour = colour;
        EXPECT_TRUE(capture->captureHeld(area, [&](const _XImage* image, const std::shared_ptr<const void>& held) {
            k.held = held;
            k.data = reinterpret_cast<const unsigned char*>(image->data);
            EXPECT_EQ(colourOf(k.data), colour);
        }));
        return k;
    };
    std::vector<Kept> kept;
    for (size_t i = 0; i < FX11ScreenCapture::kMaxSegments; ++i) {
        kept.push_back(take(0x102030u + static_cast<uint32_t>(i)));
        ASSERT_TRUE(kept.back().held) << i;
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(kept[j].data, kept.back().data);
        }
    }
    // Every segment held: a copy answers, and no held picture changed.
    const Kept extra = take(0x405060u);
    EXPECT_FALSE(extra.held);
    // The plain capture (thumbnails use it) needs a segment only for the call.
    EXPECT_TRUE(capture->capture(area, [&](const _XImage* image) {
        EXPECT_EQ(colourOf(reinterpret_cast<const unsigned char*>(image->data)), 0x405060u);
    }));
    for (const Kept& k : kept) {
        EXPECT_EQ(colourOf(k.data), k.colour);
    }
    // A segment let go is the one the next capture takes.
    const unsigned char* freed = kept[1].data;
    kept[1].held.reset();
    const Kept again = take(0x708090u);
    ASSERT_TRUE(again.held);
    EXPECT_EQ(again.data, freed);
    EXPECT_EQ(colourOf(kept[0].data), kept[0].colour);
    // The connection gone, held bytes stay readable.
    capture.reset();
    EXPECT_EQ(colourOf(kept[0].data), kept[0].colour);
    EXPECT_EQ(colourOf(again.data), 0x708090u);
}

TEST_F(GrabberXvfb, RequestsOutsideTheGrabAndRepeatedOrEmptyRequests)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "Part", "--geometry", "300x200+400+300", "--color", "3366CC"}));
    makeGrabber();
    settle();
    const auto [ox, oy] = driver.origin(windows.ids[0]);
    const auto before = driver.rootPixels(0, 0, 1920, 1080);
    driver.fill(windows.ids[0], 0xCC3366);
    advance(150);
    ASSERT_TRUE(detect());

    // From 10 pixels left of the window to 10 pixels past the monitor's
    // right edge, one row through the window.
    FWinRect request(ox - 10, oy + 50, 1929, oy + 50);
    const Frame f = frame(request);
    ASSERT_TRUE(f.full && f.difference);
    const unsigned width = static_cast<unsigned>(request.calcWidth());
    ASSERT_EQ(f.width, width);
    struct Probe {
        const char* what;
        int x;  // in the request
        uint32_t full;
        uint32_t difference;
    };
    const uint32_t backLeft = before[static_cast<size_t>(oy + 50) * 1920 + static_cast<size_t>(ox - 5)] | 0xFF000000u;
    const uint32_t backRight = before[static_cast<size_t>(oy + 50) * 1920 + 1919] | 0xFF000000u;
    const Probe probes[] = {
        {"back buffer left of the window", 5, backLeft, kEngineKeyColour},
        {"the new colour", 10 + 150, 0xFFCC3366u, 0xFFCC3366u},
        {"back buffer at the monitor's edge", static_cast<int>(1919 - (ox - 10)), backRight, kEngineKeyColour},
        {"past the monitor", static_cast<int>(width - 1), 0, 0},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(pixelOf(f.full, f.width, p.x, 0), p.full);
        EXPECT_EQ(pixelOf(f.difference, f.width, p.x, 0), p.difference);
    }

    // Without a new grab the outputs stay as they are.
    FRef<TFBinary<unsigned char>> keptDiff = f.difference, keptFull = f.full;
    unsigned int keptWidth = 77;
    grabber->getFrameData(request, keptDiff, keptFull, keptWidth, true, true, false);
    EXPECT_EQ(keptDiff.get(), f.difference.get());
    EXPECT_EQ(keptFull.get(), f.full.get());
    EXPECT_EQ(keptWidth, 77u);

    // A zero-sized request is logged and leaves the image for the next one.
    driver.fill(windows.ids[0], 0x3366CC);
    advance(150);
    ASSERT_TRUE(detect());
    LogCapture log;
    FWinRect empty(5, 5, 4, 4);
    const Frame none = frame(empty);
    EXPECT_TRUE(none.full.isNull());
    EXPECT_TRUE(none.difference.isNull());
    EXPECT_NE(log.text().find("FBinary for osx_grabber::getFrameData is empty!"), std::string::npos) << log.text();
    const Frame after = frame(grabber->getChangedRectangleBounds());
    EXPECT_FALSE(after.full.isNull());
}

TEST_F(GrabberXvfb, MonitorSwitchOnTwoMonitors)
{
    startSession(XvfbSession::Layout::TwoMonitors);
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "Right", "--geometry", "50x40+2000+10", "--override", "--color",
                                        "3366CC"}));
    makeGrabber();
    // Nothing remembered: the whole desktop is shared first.
    EXPECT_EQ(grabber->GetSharedMonitorId(), 0);
    EXPECT_EQ(grabber->xRes(), 3840);
    const auto monitors = grabber->displays().get_displays();
    ASSERT_EQ(monitors.size(), 3u);
    settle();

    EXPECT_FALSE(grabber->SetMonitorByExternalId(3));
    EXPECT_EQ(grabber->GetSharedMonitorId(), 0);
    ASSERT_TRUE(grabber->SetMonitorByExternalId(2));
    EXPECT_EQ(grabber->GetSharedMonitorId(), monitors[1].id);  // pending
    EXPECT_EQ(grabber->xRes(), 3840);                           // not yet switched
    {
        LogCapture log;
        grabber->SwitchToActiveDesktop();
        EXPECT_NE(log.text().find("do monitor switch: (1920, 0) (1920, 1080)"), std::string::npos) << log.text();
    }
    EXPECT_EQ(Platform::PlatUserDefaults(defaultsDir.path()).integerForKey("LastSharedScreen"), 1);
    EXPECT_EQ(grabber->GetSharedMonitorId(), monitors[1].id);
    EXPECT_EQ(grabber->displays().get_shared_monitor(), monitors[1].id);
    EXPECT_EQ(grabber->xRes(), 1920);
    advance(150);
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 0, 0, 1919, 1079);
    frame(grabber->getChangedRectangleBounds());

    driver.fill(windows.ids[0], 0xCC3366);
    advance(150);
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 80, 10, 129, 49);
    const Frame f = frame(grabber->getChangedRectangleBounds());
    ASSERT_TRUE(f.full);
    EXPECT_EQ(pixelOf(f.full, f.width, 0, 0), 0xFFCC3366u);

    // The mouse position is relative to the shared monitor.
    session.run({"xdotool", "mousemove", "2100", "300"});
    const FWinCoords at = grabber->GetMousePos();
    EXPECT_EQ(at.x, 180);
    EXPECT_EQ(at.y, 300);
    // Positions are read at a bounded pace, never frozen.
    session.run({"xdotool", "mousemove", "2200", "310"});
    EXPECT_TRUE(waitUntil(
        [&] {
            const FWinCoords moved = grabber->GetMousePos();
            return moved.x == 280 && moved.y == 310;
        },
        20000));
    // A warp by a program sends no motion event and is seen all the same.
    XWarpPointer(driver.display(), 0, DefaultRootWindow(driver.display()), 0, 0, 0, 0, 2300, 320);
    XSync(driver.display(), False);
    EXPECT_TRUE(waitUntil(
        [&] {
            const FWinCoords warped = grabber->GetMousePos();
            return warped.x == 380 && warped.y == 320;
        },
        20000));
    const FWinCoords back = grabber->TransformCoords(FWinCoords{180, 300});
    EXPECT_EQ(back.x, 2100);
    EXPECT_EQ(back.y, 300);
}

// Counts the grabber's notifications and the threads they came on.
struct Notifications {
    std::atomic<int> invalidated{0};
    std::atomic<int> reconfigured{0};
    std::atomic<bool> offCallerThread{true};
    std::thread::id caller = std::this_thread::get_id();

    void onInvalidated(osx_grabber*, FGrabberInvalidatedArgs&)
    {
        offCallerThread = offCallerThread && std::this_thread::get_id() != caller;
        ++invalidated;
    }
    void onReconfigured(osx_grabber*, FGrabberReconfiguredArgs&)
    {
        offCallerThread = offCallerThread && std::this_thread::get_id() != caller;
        ++reconfigured;
    }
};

TEST_F(GrabberXvfb, InvalidateAndScreenChangesAreAnnouncedOnTheEventThread)
{
    startSession(XvfbSession::Layout::TwoMonitors);
    makeGrabber();
    Notifications seen;
    grabber->Invalidated.add(
        new FEventDelegate<Notifications, osx_grabber, FGrabberInvalidatedArgs>(&seen, &Notifications::onInvalidated));
    grabber->Reconfigured.add(
        new FEventDelegate<Notifications, osx_grabber, FGrabberReconfiguredArgs>(&seen, &Notifications::onReconfigured));
    grabber->Invalidate();
    ASSERT_TRUE(grabber->syncEvents());  // runs after the queued notification
    EXPECT_EQ(seen.invalidated.load(), 1);
    EXPECT_EQ(seen.reconfigured.load(), 0);
    int code = -1;
    session.run({"xrandr", "--delmonitor", "KMO-R"}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(grabber->syncEvents());
    EXPECT_GE(seen.reconfigured.load(), 1);
    EXPECT_TRUE(seen.offCallerThread.load());
    EXPECT_EQ(grabber->GetMonitors().getCount(), 1);
    grabber->Invalidated.remove(
        new FEventDelegate<Notifications, osx_grabber, FGrabberInvalidatedArgs>(&seen, &Notifications::onInvalidated));
    grabber->Reconfigured.remove(
        new FEventDelegate<Notifications, osx_grabber, FGrabberReconfiguredArgs>(&seen, &Notifications::onReconfigured));
}

TEST_F(GrabberXvfb, RemovedMonitorIsGoneAtTheNextQuery)
{
    startSession(XvfbSession::Layout::TwoMonitors);
    makeGrabber();
    ASSERT_EQ(grabber->GetMonitors().getCount(), 3);
    int code = -1;
    session.run({"xrandr", "--delmonitor", "KMO-R"}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(grabber->syncEvents());
    ASSERT_EQ(grabber->GetMonitors().getCount(), 1);
    EXPECT_EQ(grabber->ExternalMonitorIdFor(grabber->GetMonitors()[0].id), 1);
}

// The window list is read beside the capture, not before it: a window the
// server moved before the grab began is blacked out where it now is, on the
// very grab that first shows it there.
TEST_F(GrabberXvfb, JustMovedUnsharedWindowIsBlackOnTheNextGrab)
{
    startSession();
    TestWindows windows;
    // The secret window moves over a shared grey one (the desktop itself is
    // not shared, so it would be black like the secret window).
    ASSERT_TRUE(windows.start(session, {"--window", "Backdrop", "--geometry", "1920x1080+0+0", "--override", "--color",
                                        "808080", "--window", "Secret", "--geometry", "120x80+200+200", "--override",
                                        "--color", "22EE44"}));
    const unsigned long secret = windows.ids[1];
    makeGrabber();
    const auto list = filter->windowElements();
    ASSERT_TRUE(waitUntil(
        [&] {
            list->updateWindowsAndLastChangedTag(nullptr);
            return list->findWindow(static_cast<uint32_t>(secret)) != nullptr;
        },
        10000, 20));
    list->setWindowVisibility(static_cast<uint32_t>(secret), false);
    // What a viewer has: the first full picture, then each frame laid over it.
    const Frame first = settle();
    ASSERT_TRUE(first.full);
    ASSERT_EQ(first.width, 1920u);
    std::vector<uint32_t> viewer(1920 * 1080);
    for (size_t i = 0; i < viewer.size(); ++i) {
        viewer[i] = pixelOf(first.full, 1920, static_cast<int>(i % 1920), static_cast<int>(i / 1920)) & 0xFFFFFF;
    }

    struct Move {
        int x;
        int y;
    };
    // Far moves, short ones, and back over the old place.
    Move was{200, 200};
    for (const Move& m : {Move{900, 500}, Move{910, 505}, Move{200, 200}, Move{1700, 900}, Move{1650, 880}}) {
        XMoveWindow(driver.display(), secret, m.x, m.y);
        XSync(driver.display(), False);
        // The window is really there: the server shows its colour.
        ASSERT_EQ(driver.rootPixels(m.x + 60, m.y + 40, 1, 1), std::vector<uint32_t>{0x22EE44u});
        advance(150);
        if (detect()) {
            const FWinRect r = grabber->getChangedRectangleBounds();
            const Frame f = frame(r);
            ASSERT_TRUE(f.full);
            for (int y = r.top; y <= r.bottom; ++y) {
                for (int x = r.left; x <= r.right; ++x) {
                    viewer[static_cast<size_t>(y) * 1920 + static_cast<size_t>(x)] =
                        pixelOf(f.full, f.width, x - r.left, y - r.top) & 0xFFFFFF;
                }
            }
        }
        int shown = 0;
        for (int y = m.y; y < m.y + 80; ++y) {
            for (int x = m.x; x < m.x + 120; ++x) {
                shown += viewer[static_cast<size_t>(y) * 1920 + static_cast<size_t>(x)] != 0 ? 1 : 0;
            }
        }
        EXPECT_EQ(shown, 0) << "pixels not black where the unshared window is, at " << m.x << "," << m.y;
        // Where it was, the shared window below shows again.
        int stale = 0;
        for (int y = was.y; y < was.y + 80; ++y) {
            for (int x = was.x; x < was.x + 120; ++x) {
                const bool under = x >= m.x && x < m.x + 120 && y >= m.y && y < m.y + 80;
                stale += !under && viewer[static_cast<size_t>(y) * 1920 + static_cast<size_t>(x)] != 0x808080u ? 1 : 0;
            }
        }
        EXPECT_EQ(stale, 0) << "pixels not repainted where the unshared window was, at " << was.x << "," << was.y;
        was = m;
    }
}

TEST_F(GrabberXvfb, NothingSharedGivesAZeroPictureReportedChanged)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "W", "--geometry", "300x200+400+300", "--color", "3366CC"}));
    makeGrabber();
    grabber->streamClosed();
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 0, 0, 1919, 1079);
    FWinRect all(0, 0, 1919, 1079);
    const Frame f = frame(all);
    ASSERT_TRUE(f.full);
    const long size = f.full->Size();
    long nonZero = 0;
    for (long i = 0; i < size; ++i) {
        nonZero += f.full->Data()[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(nonZero, 0);
}

// The clipboard is the one of the shared display, whatever $DISPLAY names.
TEST_F(GrabberXvfb, TheClipboardIsTheSharedDisplays)
{
    ScopedEnv display("DISPLAY", ":65000");  // no server there
    startSession();
    makeGrabber();
    const unsigned long long start = grabber->getClipboardVersion();
    EXPECT_NE(start, 0u);
    // Nothing changed since the grabber began: nothing to send.
    EXPECT_TRUE(grabber->getClipboardData(start).isNull());
    TempDir dir{"kmo-grabber-clipboard"};
    Xclip xclip{session, dir.path()};
    ASSERT_TRUE(xclip.owns("shared text", "UTF8_STRING"));
    ASSERT_TRUE(waitUntil([&] { return grabber->getClipboardVersion() != start; }, 10000));
    const auto block = grabber->getClipboardData(grabber->getClipboardVersion());
    ASSERT_TRUE(block);
    const auto parts = readClipboardContainer(block->Data(), static_cast<size_t>(block->Size()));
    ASSERT_TRUE(parts.has_value());
    std::string utf16;
    for (char c : std::string("shared text")) {
        utf16 += c;
        utf16 += '\0';
    }
    ASSERT_FALSE(parts->empty());
    EXPECT_EQ(parts->front().format, 13u);
    EXPECT_EQ(parts->front().body.substr(0, utf16.size()), utf16);
}

TEST_F(GrabberXvfb, TrivialSlotsAnswerTheirValues)
{
    startSession();
    makeGrabber();
    EXPECT_EQ(grabber->AutoDetectIntervalMs(), 0);
    grabber->AutoDetectIntervalMs(500);
    EXPECT_EQ(grabber->AutoDetectIntervalMs(), 0);
    FWinRect r(0, 0, 9, 9);
    EXPECT_TRUE(grabber->getFrameBufferDirect(r).isNull());
    EXPECT_EQ(grabber->getCurrentScreen(), 0);
    EXPECT_EQ(grabber->GetSessions().getCount(), 0);
    grabber->Session(4);
    EXPECT_EQ(grabber->Session(), 0);
    EXPECT_TRUE(grabber->MouseVisible());
    EXPECT_EQ(grabber->isLocked(), 0);
    EXPECT_TRUE(grabber->ApplicationFilter().isNull());
    EXPECT_EQ(grabber->ColorMode(), FEngineImageColorMode32);
    grabber->ColorMode(FEngineImageColorMode16);
    EXPECT_EQ(grabber->ColorMode(), FEngineImageColorMode16);
    EXPECT_TRUE(grabber->GetMonitorThumbnailImageData(0, 0).isNull());
    // The one-byte cursor record on every call, announced as new once.
    for (bool expectChanged : {true, false, false}) {
        bool changed = !expectChanged;
        const auto cursor = grabber->GetCursorData(changed);
        EXPECT_EQ(changed, expectChanged);
        ASSERT_FALSE(cursor.isNull());
        ASSERT_EQ(cursor->Size(), 1);
        EXPECT_EQ(cursor->Data()[0], 0xFF);
    }
    {
        LogCapture log;
        grabber->SwitchToActiveSession();
        EXPECT_NE(log.text().find("SwitchToActiveSession"), std::string::npos);
    }
    // Without a grab: no image.
    expectRect(grabber->getChangedRectangleBounds(), 0, 0, 0, 0);
}

}  // namespace
