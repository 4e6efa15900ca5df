// One run of desktop sharing end to end: the sharer's engine grabs a private
// Xvfb screen with the X11 grabber, a viewer joins through the loopback
// session server, and after every quiet period of scripted changes on the
// screen the viewer's picture equals the shared monitor as XGetImage reads it.

#include "engine_room.h"
#include "X11SharingDesktop.h"
// After the session headers: Xlib defines None and Bool as macros.
#include "grabber_fixture.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// One row of the parameter table at the end; name becomes the suffix of the test's name.
struct XvfbCase {
    const char* name;
    FComSessionEngineStreamType type;
    bool encrypted;
};

class EngineOnXvfb : public ::testing::TestWithParam<XvfbCase> {};

// Locals are destroyed in reverse order, so the room with its engines goes before desktop, whose
// grabbers they use, and the Xvfb session goes last.
TEST_P(EngineOnXvfb, TheViewerDrawsTheSharedMonitorAfterEveryQuietPeriod)
{
    XvfbSession session;
    ASSERT_TRUE(session.start()) << session.logs();
    ScreenDriver driver;
    ASSERT_TRUE(driver.open(session.display()));
    TestWindows windows;
    ASSERT_TRUE(windows.start(session, {"--window", "Left", "--geometry", "400x300+100+120", "--color", "3366CC",
                                        "--window", "Right", "--geometry", "500x260+900+500", "--color", "CC6633"}));
    ASSERT_EQ(windows.ids.size(), 2u);
    const int width = DisplayWidth(driver.display(), DefaultScreen(driver.display()));
    const int height = DisplayHeight(driver.display(), DefaultScreen(driver.display()));

    X11SharingDesktop desktop(session.display());
    RoomOptions options;
    options.encrypted = GetParam().encrypted;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    // The factory must be in place before share(), since sharing is what makes the sharer's engine
    // create its grabber.
    a.engine->setGrabberFactory(desktop.grabbers());
    FRef<FComSessionEngineStream> stream = share(a, GetParam().type);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(a.engine->lastGrabber()) << "the grabber reached the display";
    const FEngineKey key = stream->Key();

    // Kept outside the lambda so that the failure message can print the last count; -1 means that
    // the viewer had no renderer for the stream yet.
    long differing = -1;
    // Reads the root window once, then polls the viewer every 50 ms against that fixed picture, so
    // nothing may draw between the read and the match. A failed ASSERT_EQ leaves only this lambda,
    // not the test.
    const auto converged = [&](const std::string& what) {
        const std::vector<uint32_t> root = driver.stableRootPixels(0, 0, width, height);
        ASSERT_EQ(root.size(), static_cast<size_t>(width) * static_cast<size_t>(height));
        EXPECT_TRUE(waitUntil(
            [&] {
                OffscreenRenderer* renderer = b.engine->rendererFor(key);
                differing = renderer != nullptr ? renderer->differingFrom(root, width, height) : -1;
                return differing == 0;
            },
            kWaitMs, 50))
            << what << ": " << differing << " pixels differ";
    };
    converged("first picture");

    const unsigned long left = windows.ids[0];
    const unsigned long right = windows.ids[1];
    // HasFailure() ends the rounds after a mismatch, because a failure inside converged does not
    // return from the test body.
    for (int round = 0; round < 4 && !HasFailure(); ++round) {
        for (int i = 0; i < 12; ++i) {
            // The product is masked to 24 bits, and the 48 steps give 48 different colours: step 1
            // gives 0x102030, step 16 gives 0x1020300, cut to 0x020300.
            const unsigned long colour = 0x102030u * static_cast<unsigned long>(round * 12 + i + 1) & 0xFFFFFFu;
            driver.fill(left, colour);
            driver.fillWithPoint(right, colour ^ 0xFFFFFFu, 17 + i * 13, 9 + i * 7, 0x00FF00u);
            // The remainder is taken before the offset is added: step 47 gives x = 100 + 1081 %
            // 700 = 481 and y = 120 + 517 % 500 = 137.
            XMoveWindow(driver.display(), left, 100 + (round * 12 + i) * 23 % 700, 120 + (round * 12 + i) * 11 % 500);
            // Without it, requests could still wait in Xlib's buffer instead of having been
            // processed by the server.
            XSync(driver.display(), False);
        }
        converged("round " + std::to_string(round));
    }
    if (GetParam().type == FComSessionEngineStreamConference) {
        room.expectGroupsPaired(a.id);
    }
}

// The last argument names the cases by their name field, so names must be unique and hold only
// characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Codecs, EngineOnXvfb,
    ::testing::Values(XvfbCase{"Conference", FComSessionEngineStreamConference, true},
                      XvfbCase{"ConferencePlain", FComSessionEngineStreamConference, false},
                      XvfbCase{"Simple", FComSessionEngineStreamSimple, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
