// The grabber from the threads that use it at once: frames on a send
// thread, damage and screen changes on the X event thread, monitor choice
// and Invalidate from a third thread, both thumbnails from a fourth.

#include "grabber_fixture.h"

#include <thread>

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

class GrabberThreads : public GrabberFixture {};

// The send thread sets the length of the run: after 30 passes it sets done, which ends the
// painting loop and stops the other two threads if their own limits have not. How the threads
// interleave is left open, so the checks at the end ask only that frames, thumbnails and damage
// occurred.
TEST_F(GrabberThreads, FramesMonitorsAndThumbnailsAtOnce)
{
    startSession(XvfbSession::Layout::TwoMonitors);
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "A", "--geometry", "300x200+400+300", "--override", "--color",
                                        "3366CC", "--window", "B", "--geometry", "300x200+2400+300", "--override",
                                        "--color", "CC6633"}));
    makeGrabber();
    std::atomic<bool> done{false};
    std::atomic<int> frames{0};
    std::atomic<int> thumbnails{0};

    std::thread send([&] {
        for (int i = 0; i < 30; ++i) {
            // More than the 150 ms pacing gap, so each pass may grab; the clock is atomic because
            // other threads can read it meanwhile.
            advance(200);
            grabber->SwitchToActiveDesktop();
            // No syncEvents() first, unlike detect(), so damage and screen changes can arrive in
            // the middle of a grab.
            if (grabber->detectChanges()) {
                FWinRect r = grabber->getChangedRectangleBounds();
                FRef<TFBinary<unsigned char>> diff, full;
                unsigned int width = 0;
                grabber->getFrameData(r, diff, full, width, true, true, false);
                ++frames;
            }
            bool changed = false;
            grabber->GetCursorData(changed);
            grabber->xRes();
        }
        done = true;
    });
    std::thread monitors([&] {
        for (int n = 0; n < 40 && !done; ++n) {
            // Goes round the whole desktop (0) and the two monitors (1, 2); the send thread
            // carries out the switch.
            grabber->SetMonitorByExternalId(n % 3);
            if (n % 10 == 0) {
                grabber->Invalidate();
            }
            grabber->GetSharedMonitorId();
            grabber->GetMonitors();
            std::this_thread::yield();
        }
    });
    std::thread previews([&] {
        for (int n = 0; n < 6 && !done; ++n) {
            grabber->GetMonitorThumbnail(160, 120);
            grabber->GetMonitorThumbnailImageData(192, 108);
            ++thumbnails;
        }
    });
    // Damage and RandR events for the event thread.
    ScreenDriver painter;
    ASSERT_TRUE(painter.open(session.display()));
    int round = 0;
    while (!done) {
        // Alternates between A on the left monitor and B on the right one, so damage falls on
        // both.
        painter.fill(windows.ids[static_cast<size_t>(round % 2)], static_cast<unsigned long>(round * 7919) & 0xFFFFFF);
        // Round 10 adds a small monitor, round 20 removes it, round 30 adds it again. Round 0 has
        // nothing to remove, and the exit code is not asked for.
        if (round % 20 == 10) {
            session.run({"xrandr", "--setmonitor", "KMO-X", "100/30x100/30+0+0", "none"});
        } else if (round % 20 == 0) {
            session.run({"xrandr", "--delmonitor", "KMO-X"});
        }
        ++round;
    }
    // The threads use this function's locals by reference, so they must end before it returns.
    send.join();
    monitors.join();
    previews.join();
    EXPECT_GT(frames.load(), 0);
    EXPECT_GT(thumbnails.load(), 0);
    EXPECT_GT(grabber->damageCount(), 0u);
}

}  // namespace
