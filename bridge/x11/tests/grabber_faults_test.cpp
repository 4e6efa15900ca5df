// The grabber when the X server misbehaves: a server that dies, a shared
// monitor that disappears while the root shrinks between grab and frame, and
// a flood of damage.

#include "grabber_fixture.h"

#include <fstream>

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Returns this process's resident memory in kB, or -1 when the status file has no VmRSS line. The
// number parse skips the blanks after the label and stops before the unit.
long residentKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class GrabberFaults : public GrabberFixture {};

TEST_F(GrabberFaults, KilledServerEndsCapturingAndNothingElse)
{
    startSession();
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "W", "--geometry", "300x200+400+300", "--color", "3366CC"}));
    makeGrabber();
    settle();
    // Painted after settle() took the first full grab, so the next grab holds a real change whose
    // frame has not been taken yet when the server dies.
    driver.fill(windows.ids[0], 0xCC3366);
    advance(150);
    ASSERT_TRUE(detect());
    // The test's own connection has to go first: Xlib's default handling of a lost connection ends
    // the process, and closing a display still talks to its server.
    driver.close();
    session.killServer();
    ASSERT_TRUE(waitUntil([&] { return !session.running(); }, 10000));
    // The grab taken before still gives its frame.
    const Frame f = frame(grabber->getChangedRectangleBounds());
    EXPECT_FALSE(f.full.isNull());
    for (int i = 0; i < 5; ++i) {
        // 2000 ms is longer than both pacing gaps, 150 ms and 1250 ms with a button held, so a
        // false answer cannot come from pacing.
        advance(2000);
        // Called directly and not through detect(), which expects syncEvents() to succeed; here
        // its result is left open.
        grabber->syncEvents();
        EXPECT_FALSE(grabber->detectChanges()) << i;
    }
    grabber->Invalidate();
    advance(2000);
    EXPECT_FALSE(grabber->detectChanges());
    EXPECT_FALSE(grabber->connected());
    // These four results are not checked: the calls only have to return without a server.
    grabber->GetMonitors();
    grabber->GetMonitorThumbnail(160, 120);
    grabber->GetMonitorThumbnailImageData(160, 120);
    grabber->GetMousePos();
    EXPECT_FALSE(grabber->SetMonitorByExternalId(2));
}

// Xvfb cannot shrink its root (RandR answers BadValue), so the root keeps
// its size here; the monitor still disappears between grab and frame.
TEST_F(GrabberFaults, SharedMonitorRemovedBetweenGrabAndFrame)
{
    startSession(XvfbSession::Layout::TwoMonitors);
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "L", "--geometry", "300x200+400+300", "--color", "3366CC"}));
    makeGrabber();
    settle();
    ASSERT_TRUE(grabber->SetMonitorByExternalId(2));
    // SetMonitorByExternalId() only notes the choice; the switch happens here, so the following
    // grab is of KMO-R.
    grabber->SwitchToActiveDesktop();
    advance(150);
    ASSERT_TRUE(detect());  // the full grab of KMO-R
    int code = -1;
    session.run({"xrandr", "--delmonitor", "KMO-R"}, &code);
    ASSERT_EQ(code, 0);
    // Waits until the event thread has handled the removal, so the frame below is really taken
    // after the monitor went.
    ASSERT_TRUE(grabber->syncEvents());
    const Frame f = frame(grabber->getChangedRectangleBounds());
    EXPECT_FALSE(f.full.isNull());  // the picture captured before the change
    ASSERT_EQ(grabber->GetMonitors().getCount(), 1);

    // KMO-R is gone: nothing is grabbed, also not after an Invalidate or a
    // repaint.
    driver.fill(windows.ids[0], 0xCC3366);
    for (bool invalidate : {false, true}) {
        if (invalidate) {
            grabber->Invalidate();
        }
        advance(150);
        EXPECT_FALSE(detect()) << invalidate;
    }
    EXPECT_TRUE(grabber->connected());
    ASSERT_TRUE(grabber->SetMonitorByExternalId(1));
    grabber->SwitchToActiveDesktop();
    // Without this step pacing would refuse the grab, since the loop's last pass ran at the
    // current clock time.
    advance(150);
    ASSERT_TRUE(detect());
    expectRect(grabber->getChangedRectangleBounds(), 0, 0, 1919, 1079);
    EXPECT_EQ(grabber->xRes(), 1920);
    const Frame left = frame(grabber->getChangedRectangleBounds());
    ASSERT_FALSE(left.full.isNull());
    const auto [ox, oy] = driver.origin(windows.ids[0]);
    // The grab starts at the root's origin, so root coordinates index the frame directly. The
    // colour is the one painted while nothing was grabbed, which shows that the repaint was not
    // lost.
    EXPECT_EQ(pixelOf(left.full, left.width, ox + 5, oy + 5), 0xFFCC3366u);
}

TEST_F(GrabberFaults, CaptureOutsideTheRootOrWithoutServerAnswersNothing)
{
    startSession();
    FX11ScreenCapture capture;
    ASSERT_TRUE(capture.open(session.display()));
    EXPECT_TRUE(capture.usesShm());
    int calls = 0;
    // Counts the pictures delivered, so a refused capture must not only return false but also
    // leave the callback uncalled.
    const auto count = [&](const _XImage*) { ++calls; };
    EXPECT_TRUE(capture.capture(FOCRect{0, 0, 1920, 1080}, count));
    // Ends exactly on the root's edges: 1900 + 20 = 1920 and 1060 + 20 = 1080. One pixel wider, as
    // in the first refused case below, reaches 1921.
    EXPECT_TRUE(capture.capture(FOCRect{1900, 1060, 20, 20}, count));
    EXPECT_EQ(calls, 2);
    for (const FOCRect& r : {FOCRect{1900, 1060, 21, 20}, FOCRect{-1, 0, 10, 10}, FOCRect{1920, 0, 1920, 1080},
                             FOCRect{0, 0, 0, 10}, FOCRect::null()}) {
        EXPECT_FALSE(capture.capture(r, count)) << r.text();
    }
    EXPECT_EQ(calls, 2);
    driver.close();
    session.killServer();
    ASSERT_TRUE(waitUntil([&] { return !session.running(); }, 10000));
    EXPECT_FALSE(capture.capture(FOCRect{0, 0, 10, 10}, count));
    EXPECT_FALSE(capture.monitors().has_value());
    EXPECT_FALSE(capture.pointer().has_value());
    EXPECT_FALSE(capture.alive());
    EXPECT_EQ(calls, 2);
}

TEST_F(GrabberFaults, DamageFloodKeepsMemoryBounded)
{
    startSession();
    std::vector<std::string> arguments;
    // Ten columns and five rows, 60 pixels apart. The last window starts at 40 + 9 * 60 = 580 and
    // 40 + 4 * 60 = 280 and is 30 wide and high, so together they span 570 x 270 from (40, 40).
    for (int i = 0; i < 50; ++i) {
        arguments.insert(arguments.end(), {"--window", "F" + std::to_string(i), "--geometry",
                                           "30x30+" + std::to_string(40 + (i % 10) * 60) + "+" +
                                               std::to_string(40 + (i / 10) * 60),
                                           "--override", "--color", "101010"});
    }
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, arguments));
    makeGrabber();
    settle();
    ASSERT_TRUE(grabber->syncEvents());
    const uint64_t before = grabber->damageCount();
    // Measured after settle(), so the buffers of the first full grab are not counted as growth.
    const long rssBefore = residentKb();
    // 20,000 repaints as fast as the server takes them, nothing grabbed meanwhile.
    for (int round = 0; round < 400; ++round) {
        for (unsigned long id : windows.ids) {
            // Adding 4099 per round, cut to 24 bits, gives a window a different colour from the
            // round before.
            XSetWindowBackground(driver.display(), id, static_cast<unsigned long>(round * 4099 + id) & 0xFFFFFF);
            XClearWindow(driver.display(), id);
        }
        XFlush(driver.display());
    }
    // XFlush only sends the requests; this waits until the server has carried them out, and
    // syncEvents() then lets the grabber take in the resulting damage.
    XSync(driver.display(), False);
    ASSERT_TRUE(grabber->syncEvents());
    EXPECT_GE(grabber->damageCount() - before, 20000u);
    const long growth = residentKb() - rssBefore;
    EXPECT_LT(growth, 64 * 1024) << "kB";
    // The flood left one rectangle around the windows.
    EXPECT_EQ(grabber->updates().invalid_rect(), (FOCRect{40, 40, 570, 270}));
    advance(150);
    ASSERT_TRUE(detect());
    const FWinRect r = grabber->getChangedRectangleBounds();
    EXPECT_GE(r.left, 40);
    // Right edges are inclusive here: 40 + 570 - 1 = 609.
    EXPECT_LE(r.right, 609);
}

}  // namespace
