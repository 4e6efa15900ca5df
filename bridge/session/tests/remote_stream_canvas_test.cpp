/*
 * Drives a canvas directly, without an engine or a peer: frames go in as raw 32-bit pixels, and
 * the result is read back as a picture, a surface, a cursor or a repaint area. Drawing is checked
 * synchronously, right after the call that changes the canvas. Repaints instead travel through the
 * main loop, so those tests install a test loop, may hold its thread with a gate while changes
 * pile up, and drain it before looking at what the handler recorded. Refused input is checked
 * twice over, by the unchanged state and by the message in a captured log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "FOCRemoteStreamCanvas.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "TestMainLoop.h"

namespace FSpace {
namespace {

// Fresh canvas pixels and drawn ones both carry 0xFF in the top byte, so the expected values below
// need it too.
constexpr uint32_t kBlack = 0xFF000000u;
// This exact 32-bit value, top byte zero included, is the one that leaves the canvas pixel as it
// was.
constexpr uint32_t kKey = 0x00FFFFFEu;

// The length is counted in bytes, four for each pixel. Callers pass temporaries and use the result
// after these are gone, so the helper relies on the buffer holding its own bytes.
FRef<TFBinary<unsigned char>> pixels(const std::vector<uint32_t>& values)
{
    return FRef<TFBinary<unsigned char>>(
        new TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(values.data()),
                                    static_cast<long>(values.size() * 4)));
}

// A w × h frame whose pixel (x, y) is 0x00yyxx01 + base: every value distinct.
std::vector<uint32_t> numbered(int w, int h, uint32_t base = 0)
{
    // Row by row from the top, the order in which the canvas reads a frame. With base 0, pixel (2,
    // 1) is 0x00010201; the low byte 01 keeps each value apart from both black and the key.
    std::vector<uint32_t> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.push_back(base + (static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(x) << 8 | 1u));
    return out;
}

TEST(RemoteStreamCanvas, StartsEmptyAndEachSizeStartsBlack)
{
    FOCRemoteStreamCanvas canvas;
    EXPECT_EQ(canvas.width(), 0);
    EXPECT_EQ(canvas.picture().pixels.size(), 0u);

    canvas.initializeSize(3, 2);
    auto frame = pixels(numbered(3, 2));
    canvas.putFrameData(frame.get(), {0, 0, 3, 2});
    // The width 4.9 becomes 4, so 4 × 2 = 8 pixels are expected. All are black although a frame
    // was drawn before: a new size carries nothing over.
    canvas.initializeSize(4.9, 2);  // truncated
    const auto picture = canvas.picture();
    ASSERT_EQ(picture.width, 4);
    ASSERT_EQ(picture.height, 2);
    EXPECT_EQ(picture.pixels, std::vector<uint32_t>(8, kBlack));
}

// Each case draws a 3 × 2 numbered frame at a position on a 4 × 3 black
// canvas; expected lists the canvas pixels the frame covers afterwards.
struct ClipCase {
    const char* name;
    FPictureRect position;
    std::vector<std::pair<int, int>> covered;  // canvas (x, y) ← frame (x − left, y − top)
};

TEST(RemoteStreamCanvas, FramesAreComposedAtTheirPositionAndClipped)
{
    // With the origin at (-2, -1), canvas pixel (0, 0) is the only one covered and takes frame
    // pixel (2, 1). The far origins lie at or near the ends of the 32-bit range, where taking
    // -2147483648 away from a coordinate would overflow an int; they must draw nothing and do no
    // harm.
    const std::vector<ClipCase> cases = {
        {"inside", {1, 1, 3, 2}, {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}},
        {"left and top out", {-2, -1, 3, 2}, {{0, 0}}},
        {"right and bottom out", {3, 2, 3, 2}, {{3, 2}}},
        {"wholly right", {4, 0, 3, 2}, {}},
        {"wholly below", {0, 3, 3, 2}, {}},
        {"far negative", {-2147483648.0, -2147483648.0, 3, 2}, {}},
        {"far positive", {2147483640.0, 2147483640.0, 3, 2}, {}},
    };
    const std::vector<uint32_t> frame = numbered(3, 2);
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.name);
        FOCRemoteStreamCanvas canvas;
        canvas.initializeSize(4, 3);
        auto data = pixels(frame);
        canvas.putFrameData(data.get(), c.position);
        std::vector<uint32_t> expected(12, kBlack);
        for (auto [x, y] : c.covered) {
            // For "left and top out" this gives fx = 0 + 2 = 2 and fy = 0 + 1 = 1, hence frame
            // index 1 * 3 + 2 = 5 and the value 0x00010201, drawn as 0xFF010201. The far cases
            // list no covered pixels, so their origins never reach this subtraction.
            const int fx = x - static_cast<int>(c.position.x);
            const int fy = y - static_cast<int>(c.position.y);
            expected[static_cast<size_t>(y) * 4 + x] = frame[static_cast<size_t>(fy) * 3 + fx] | 0xFF000000u;
        }
        EXPECT_EQ(canvas.picture().pixels, expected);
    }
}

TEST(RemoteStreamCanvas, EveryPixelButTheKeyIsDrawnOpaque)
{
    FOCRemoteStreamCanvas canvas;
    canvas.initializeSize(4, 1);
    auto first = pixels({0x00112233u, 0x00445566u, 0x00778899u, 0x00AABBCCu});
    canvas.putFrameData(first.get(), {0, 0, 4, 1});
    // The key keeps what is there; the key colour with another fourth byte
    // (what keying in colour mode 32 makes of an opaque one), black with
    // alpha 0 and white are all drawn.
    auto second = pixels({kKey, 0xFF00FFFEu, 0x00000000u, 0x00FFFFFFu});
    canvas.putFrameData(second.get(), {0, 0, 4, 1});
    // The first pixel met the key and still shows 0x00112233 from the first frame, made opaque;
    // the zero pixel was drawn and became 0xFF000000.
    EXPECT_EQ(canvas.picture().pixels, (std::vector<uint32_t>{0xFF112233u, 0xFF00FFFEu, 0xFF000000u, 0xFFFFFFFFu}));
}

TEST(RemoteStreamCanvas, TheSurfaceReadsLikeThePicture)
{
    FOCRemoteStreamCanvas canvas;
    canvas.initializeSize(3, 2);
    auto frame = pixels(numbered(3, 2));
    canvas.putFrameData(frame.get(), {0, 0, 3, 2});
    const auto picture = canvas.picture();
    canvas.withSurface([&](FWinDIBSurface* surface) {
        // A failed ASSERT leaves only the lambda, which is enough to keep the calls below from
        // using a null surface; the test itself carries on after withSurface.
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(surface->Width(), 3);
        EXPECT_EQ(surface->Height(), 2);
        EXPECT_EQ(surface->Depth(), 32);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                TFEncColorRgb<unsigned char> rgb;
                surface->getPixel(x, y, rgb);
                const uint32_t p = picture.at(x, y);
                // Red sits in bits 16 to 23, green in 8 to 15 and blue in the low byte: 0xFF010201
                // reads as 1, 2, 1. The top byte has no counterpart in rgb and is not compared.
                EXPECT_EQ(rgb.r, (p >> 16) & 0xFF) << x << "," << y;
                EXPECT_EQ(rgb.g, (p >> 8) & 0xFF) << x << "," << y;
                EXPECT_EQ(rgb.b, p & 0xFF) << x << "," << y;
            }
    });
}

TEST(RemoteStreamCanvas, RefusedSizesLeaveAnEmptyPicture)
{
    // The bound is on the product of the sides, and reaching it is still allowed: 10 × 10 and 100
    // × 1 pass, 11 × 10 = 110 does not. 0.5 × 100 is below the bound, but its width truncates to
    // 0. It is set before a canvas is created.
    Testing::ScopedEnv bound("KMO_PICTURE_MAX_PIXELS", "100");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double width;
        double height;
        bool admitted;
    } cases[] = {
        {10, 10, true}, {11, 10, false}, {0, 5, false},   {5, 0, false},        {-3, 4, false},
        {nan, 4, false}, {4, INFINITY, false}, {1e300, 1, false}, {0.5, 100, false}, {100, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        // A new capture for each case keeps the message of an earlier refusal from satisfying this
        // one.
        Testing::LogCapture log;
        FOCRemoteStreamCanvas canvas;
        canvas.initializeSize(2, 2);  // a picture that a refused size must not leave behind
        canvas.initializeSize(c.width, c.height);
        EXPECT_EQ(canvas.width() > 0, c.admitted);
        EXPECT_EQ(log.contains("refused"), !c.admitted);
        auto frame = pixels(numbered(2, 2));
        // Drawing after a refused size must neither fail nor bring a picture back.
        canvas.putFrameData(frame.get(), {0, 0, 2, 2});
        if (!c.admitted) {
            EXPECT_EQ(canvas.height(), 0);
            EXPECT_TRUE(canvas.picture().pixels.empty());
            // Without a picture the callback still runs, but with a null surface, so users of
            // withSurface have to check for it.
            canvas.withSurface([](FWinDIBSurface* surface) { EXPECT_EQ(surface, nullptr); });
        }
    }
}

TEST(RemoteStreamCanvas, BadFramesDrawNothingAndAreLogged)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A count of -1 stands for a null buffer, 0 for a buffer object without bytes. The short
    // buffer has 15 bytes where 2 × 2 pixels need 16. The last two rows aim at the size
    // calculation: 2147483647 squared times 4 exceeds a signed 64-bit number, and 4294967296 cut
    // to 32 bits would be 0, a size that 16 bytes would seem to satisfy.
    const struct {
        const char* name;
        long bytes;
        FPictureRect position;
    } cases[] = {
        {"short buffer", 2 * 2 * 4 - 1, {0, 0, 2, 2}},
        {"no buffer", -1, {0, 0, 2, 2}},
        {"empty buffer", 0, {0, 0, 1, 1}},
        {"zero width", 16, {0, 0, 0, 2}},
        {"negative height", 16, {0, 0, 2, -2}},
        {"nan origin", 16, {nan, 0, 2, 2}},
        {"huge rectangle, small buffer", 16, {0, 0, 2147483647.0, 2147483647.0}},
        {"width beyond 32 bits", 16, {0, 0, 4294967296.0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log;
        FOCRemoteStreamCanvas canvas;
        canvas.initializeSize(2, 2);
        FRef<TFBinary<unsigned char>> data;
        if (c.bytes >= 0) {
            // The filler 0x55 differs from black, so even one pixel drawn from a bad frame would
            // show in the comparison.
            std::vector<unsigned char> bytes(static_cast<size_t>(c.bytes), 0x55);
            data = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(bytes.data(), c.bytes));
        }
        canvas.putFrameData(data.get(), c.position);
        EXPECT_EQ(canvas.picture().pixels, std::vector<uint32_t>(4, kBlack));
        EXPECT_TRUE(log.contains("not drawn"));
    }
}

TEST(RemoteStreamCanvas, CursorShapePositionAndVisibilityAreKept)
{
    FOCRemoteStreamCanvas canvas;
    canvas.initializeSize(100, 100);
    auto shape = pixels(numbered(2, 3));
    canvas.cursorData(shape.get(), 2, 3, 1, 2);
    canvas.mousePosition(40, 50);
    canvas.mouseVisible(true);
    auto cursor = canvas.cursor();
    EXPECT_TRUE(cursor.visible);
    EXPECT_EQ(cursor.x, 40);
    EXPECT_EQ(cursor.y, 50);
    EXPECT_EQ(cursor.width, 2);
    EXPECT_EQ(cursor.height, 3);
    EXPECT_EQ(cursor.hotSpotX, 1);
    EXPECT_EQ(cursor.hotSpotY, 2);
    // A cursor's pixels come back exactly as given, with their top byte still 0, unlike a frame's,
    // which are made opaque when drawn.
    EXPECT_EQ(cursor.pixels, numbered(2, 3));
    canvas.mouseVisible(false);
    EXPECT_FALSE(canvas.cursor().visible);
}

TEST(RemoteStreamCanvas, BadCursorBytesKeepTheShape)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The short row holds 12 bytes where 2 × 2 pixels need 16. In the last row 65536 × 65536 is
    // 2^32 pixels, which would wrap to 0 in 32 bits and then appear to fit the buffer.
    const struct {
        const char* name;
        long bytes;
        double width, height, hotX, hotY;
    } cases[] = {
        {"one byte", 1, 1, 1, 0, 0},
        {"short", 2 * 2 * 4 - 4, 2, 2, 0, 0},
        {"no pixels", -1, 1, 1, 0, 0},
        {"zero size", 16, 0, 0, 0, 0},
        {"negative size", 16, -2, 2, 0, 0},
        {"nan size", 16, nan, 2, 0, 0},
        {"nan hot spot", 16, 2, 2, nan, 0},
        {"beyond the bound", 16, 65536, 65536, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log;
        FOCRemoteStreamCanvas canvas;
        auto shape = pixels({1, 2, 3, 4});
        // A valid shape has to be in place first, or there would be nothing for the bad call to
        // keep. It needs no initializeSize: the cursor is held apart from the picture.
        canvas.cursorData(shape.get(), 2, 2, 0, 1);
        FRef<TFBinary<unsigned char>> data;
        if (c.bytes >= 0) {
            std::vector<unsigned char> bytes(static_cast<size_t>(c.bytes), 0x77);
            data = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(bytes.data(), c.bytes));
        }
        canvas.cursorData(data.get(), c.width, c.height, c.hotX, c.hotY);
        const auto cursor = canvas.cursor();
        EXPECT_EQ(cursor.width, 2);
        EXPECT_EQ(cursor.height, 2);
        // The bad rows pass 0 or NaN as the hot spot, so a 1 here shows that the old hot spot
        // survived along with the pixels.
        EXPECT_EQ(cursor.hotSpotY, 1);
        EXPECT_EQ(cursor.pixels, (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_TRUE(log.contains("the cursor stays"));
    }
}

// Holds the test loop's thread until released, so that posts pile up. The
// job shares only its own states, never the gate, which may go first.
class LoopGate {
public:
    explicit LoopGate(Testing::TestMainLoop& loop)
    {
        // Shared with the posted job, because the constructor's own reference ends when it
        // returns, possibly while set_value is still finishing on the loop's thread.
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        std::shared_future<void> released = m_release.get_future().share();
        loop.post([entered, released] {
            entered->set_value();
            released.wait();
        });
        // Returning only once the job is running guarantees that later posts queue up behind it.
        // For the same reason a gate must not be built on the loop's own thread: it would wait for
        // a job that cannot start.
        inside.wait();
    }
    // To be called once at most, as a second set_value throws. Destroying the gate unreleased also
    // ends the wait, because an abandoned promise makes its state ready.
    void release() { m_release.set_value(); }

private:
    std::promise<void> m_release;
};

TEST(RemoteStreamCanvas, ChangesAreUnitedIntoOneRepaint)
{
    Testing::ScopedTestMainLoop loop;
    FOCRemoteStreamCanvas canvas;
    std::vector<FPictureRect> calls;
    std::vector<bool> onLoop;
    // Runs on the loop's thread and writes to the test's vectors without a lock; the test reads
    // them only after drain() has let the posted work finish.
    canvas.setRepaintHandler([&](const FPictureRect& area) {
        calls.push_back(area);
        onLoop.push_back(loop->isMainThread());
        EXPECT_EQ(canvas.width(), 50);  // the handler may read the canvas
    });
    canvas.initializeSize(50, 40);
    ASSERT_TRUE(loop->drain());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].width, 50);
    EXPECT_EQ(calls[0].height, 40);
    calls.clear();

    LoopGate gate(*loop);
    auto frame = pixels(numbered(2, 2));
    canvas.putFrameData(frame.get(), {10, 5, 2, 2});
    canvas.putFrameData(frame.get(), {48, 39, 2, 2});  // clipped to (48, 39, 2, 1)
    canvas.repaint({20, 20, 1, 1});
    canvas.repaint({60, 60, 5, 5});  // outside: nothing
    // With no time allowed and the gate closed, the drain cannot finish, which confirms that the
    // changes above are still waiting.
    EXPECT_EQ(loop->drain(std::chrono::milliseconds(0)), false);
    gate.release();
    ASSERT_TRUE(loop->drain());
    ASSERT_EQ(calls.size(), 1u);
    // Only calls was cleared, not onLoop, so index 0 belongs to the first repaint and index 1 to
    // this one.
    EXPECT_TRUE(onLoop[1]);
    // The union spans x from 10 to 50 and y from 5 to 40, which makes 40 × 35. The clipped second
    // frame sets the far edges, and the single pixel at (20, 20) already lies inside.
    EXPECT_EQ(calls[0].x, 10);
    EXPECT_EQ(calls[0].y, 5);
    EXPECT_EQ(calls[0].width, 40);
    EXPECT_EQ(calls[0].height, 35);

    calls.clear();
    // Negative sizes ask for the whole canvas, unlike an area outside it, which asks for nothing.
    canvas.repaint({0, 0, -1, -1});
    ASSERT_TRUE(loop->drain());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].width, 50);
    EXPECT_EQ(calls[0].height, 40);

    // The cursor's area before and after a move, hot spot counted.
    calls.clear();
    auto shape = pixels(numbered(3, 3));
    {
        LoopGate hold(*loop);
        canvas.cursorData(shape.get(), 3, 3, 1, 1);
        canvas.mousePosition(5, 5);
        canvas.mouseVisible(true);
        canvas.mousePosition(20, 30);
        hold.release();
    }
    ASSERT_TRUE(loop->drain());
    ASSERT_EQ(calls.size(), 1u);
    // With the hot spot at (1, 1) the 3 × 3 shape at (5, 5) starts at (4, 4), and at (20, 30) it
    // ends at (22, 32). The far edges are tested as lower bounds, so a larger area is accepted
    // there.
    EXPECT_EQ(calls[0].x, 4);
    EXPECT_EQ(calls[0].y, 4);
    EXPECT_GE(calls[0].x + calls[0].width, 22);
    EXPECT_GE(calls[0].y + calls[0].height, 32);
}

TEST(RemoteStreamCanvas, ACanvasGoneBeforeItsRepaintIsNotCalled)
{
    Testing::ScopedTestMainLoop loop;
    int calls = 0;
    {
        LoopGate gate(*loop);
        {
            // The canvas dies in this inner block while the gate still holds its repaint in the
            // queue; only then is the gate released, so the job runs with its canvas already gone.
            FOCRemoteStreamCanvas canvas;
            canvas.setRepaintHandler([&](const FPictureRect&) { ++calls; });
            canvas.initializeSize(4, 4);
        }
        gate.release();
    }
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(calls, 0);
}

TEST(RemoteStreamCanvas, WithoutAMainLoopChangesWaitForTheNextPost)
{
    FOCRemoteStreamCanvas canvas;
    std::vector<FPictureRect> calls;
    canvas.setRepaintHandler([&](const FPictureRect& area) { calls.push_back(area); });
    canvas.initializeSize(8, 8);  // no loop installed: the post is refused
    auto frame = pixels(numbered(1, 1));
    Testing::ScopedTestMainLoop loop;
    // On its own this frame would ask for the single pixel at (7, 7). The area refused earlier is
    // still pending, so both go out together with this post.
    canvas.putFrameData(frame.get(), {7, 7, 1, 1});
    ASSERT_TRUE(loop->drain());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].width, 8);  // the size change was kept
    EXPECT_EQ(calls[0].height, 8);
}

}  // namespace
}  // namespace FSpace
