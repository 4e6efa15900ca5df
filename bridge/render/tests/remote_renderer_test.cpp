/*
 * Checks what a renderer passes on to its attached sink and what it stores itself, by feeding it
 * small frames, mouse states and cursor records and reading back the calls that a recorder kept.
 * The fixture tests begin with the recorder attached and no Initialize done; the attachment tests
 * attach, swap and detach sinks themselves. Calls are kept in order, so tests clear the recorder
 * between cases and then check calls by index. Where a buffer must be handed on rather than
 * copied, the pointers are compared, not the bytes.
 */
#include <gtest/gtest.h>

#include "FWinDIBSurface.h"
#include "LogCapture.h"
#include "osx_renderer.h"
#include "remote_stream_recorder.h"

#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Bytes = std::vector<unsigned char>;

FRef<TFBinary<unsigned char>> bytesOf(const Bytes& bytes)
{
    return fMakeBytes(bytes.data(), static_cast<long>(bytes.size()));
}

// A null reference gives an empty vector, so null and empty data look the same to a caller.
Bytes contents(const FRef<TFBinary<unsigned char>>& data)
{
    return data ? Bytes(data->Data(), data->Data() + data->Size()) : Bytes();
}

// Writes the low byte first. The cast to unsigned keeps the shift well defined for negative
// values: -2 becomes FE FF FF FF.
void put32(Bytes& out, int32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i)));
}

// A cursor record: flags, hot spot, then the BMP forms of the surfaces.
Bytes cursorRecord(int hotX, int hotY, FWinDIBSurface* mask, FWinDIBSurface* colour)
{
    // Bit 0 announces the mask and bit 1 the colour surface: a mask alone gives 1, both give 3.
    // With the two hot spot values the fixed part is 1 + 4 + 4 = 9 bytes.
    Bytes out{static_cast<unsigned char>((mask ? 1 : 0) | (colour ? 2 : 0))};
    put32(out, hotX);
    put32(out, hotY);
    // The mask must come before the colour surface, and a null one adds no bytes, only its cleared
    // flag.
    for (FWinDIBSurface* surface : {mask, colour}) {
        if (!surface)
            continue;
        TFBinary<unsigned char> form;
        EXPECT_TRUE(surface->serialize(form));
        out.insert(out.end(), form.Data(), form.Data() + form.Size());
    }
    return out;
}

// The sink is declared before the renderer, so it is destroyed after it and the attached pointer
// stays valid for the renderer's whole life.
struct AttachedRenderer : ::testing::Test {
    void SetUp() override { renderer.set_objc_remote_stream(&sink); }
    RemoteStreamRecorder sink{7};
    osx_renderer renderer;
};

}  // namespace

TEST_F(AttachedRenderer, Mode32KeysAlphaInPlaceAndOtherModesLeaveTheBuffer)
{
    struct Case {
        FEngineImageColorMode mode;
        Bytes in;
        Bytes out;
    };
    // The first pixel equals the default transparent colour 0x00FFFFFE stored low byte first, and
    // keeps alpha 0. The second has the same colour bytes but alpha 1, so as a whole word it is no
    // match and becomes opaque, as does black.
    const Bytes frame = {0xFE, 0xFF, 0xFF, 0x00, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00};
    const Case cases[] = {
        {FEngineImageColorMode32, frame, {0xFE, 0xFF, 0xFF, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF}},
        {FEngineImageColorMode16, frame, frame},
        {FEngineImageColorMode8, frame, frame},
        // Trailing bytes that make no whole pixel stay.
        {FEngineImageColorMode32, {0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF}, {0x01, 0x02, 0x03, 0xFF, 0xFE, 0xFF}},
        {FEngineImageColorMode32, {}, {}},
    };
    for (const Case& c : cases) {
        sink.clear();
        renderer.Initialize(3, 1, c.mode);
        FRef<TFBinary<unsigned char>> data = bytesOf(c.in);
        renderer.PutFrameData(data, FWinRect(0, 0, 2, 0), nullptr);
        EXPECT_EQ(contents(data), c.out) << "mode " << c.mode;
        const auto calls = sink.calls();
        // Initialize tells the sink the size first, so the frame is call 1. Frames too short for
        // the 3 x 1 rectangle, even the empty one, are still forwarded.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].name, "putFrameData");
        EXPECT_EQ(calls[1].data.get(), data.get()) << "the buffer is handed on, not copied";
    }
}

TEST_F(AttachedRenderer, RectanglesBecomeOriginAndInclusiveSize)
{
    struct Case {
        FWinRect in;
        FPictureRect out;
    };
    // Right and bottom edges belong to the rectangle: 109 - 10 + 1 = 100 wide, 69 - 20 + 1 = 50
    // high. Edges one below the origin give size 0. The last case spans the whole int range,
    // 4294967296 wide, so the size can't be worked out in 32 bits.
    const Case cases[] = {
        {FWinRect(10, 20, 109, 69), {10, 20, 100, 50}},
        {FWinRect(0, 0, 0, 0), {0, 0, 1, 1}},
        {FWinRect(5, 5, 4, 4), {5, 5, 0, 0}},
        {FWinRect(-2147483647 - 1, 0, 2147483647, 0), {-2147483648.0, 0, 4294967296.0, 1}},
    };
    for (const Case& c : cases) {
        sink.clear();
        renderer.PutFrameData(bytesOf({1, 2, 3, 4}), c.in, nullptr);
        renderer.Repaint(c.in);
        const auto calls = sink.calls();
        // The frame and the repaint go through the same conversion, so both calls are held to one
        // expected rectangle.
        ASSERT_EQ(calls.size(), 2u);
        for (const auto& call : calls) {
            EXPECT_EQ(call.rect.x, c.out.x) << call.name;
            EXPECT_EQ(call.rect.y, c.out.y) << call.name;
            EXPECT_EQ(call.rect.width, c.out.width) << call.name;
            EXPECT_EQ(call.rect.height, c.out.height) << call.name;
        }
    }
}

TEST_F(AttachedRenderer, InitializeStoresModeAndSizeAndTellsTheSink)
{
    LogCapture log;
    // Mode 32 is already in force before the first Initialize.
    EXPECT_EQ(renderer.ColorMode(), FEngineImageColorMode32);
    renderer.Initialize(800, 600, FEngineImageColorMode16);
    EXPECT_EQ(renderer.xRes(), 800);
    EXPECT_EQ(renderer.yRes(), 600);
    EXPECT_EQ(renderer.ColorMode(), FEngineImageColorMode16);
    const auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "initializeDisplaySize");
    EXPECT_EQ(calls[0].rect.width, 800);
    EXPECT_EQ(calls[0].rect.height, 600);
    EXPECT_NE(log.text().find("Renderer Initialize: 800/600 color_mode: 16"), std::string::npos);
}

TEST_F(AttachedRenderer, WholePictureRepaintAndMousePositionAndThumbnail)
{
    renderer.Repaint();
    renderer.MousePos(FWinCoords{-3, 12});
    FRef<TFBinary<unsigned char>> thumb = bytesOf({9, 8, 7});
    renderer.PutMonitorThumbnail(thumb);
    const auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "repaint");
    EXPECT_EQ(calls[0].rect.x, 0);
    EXPECT_EQ(calls[0].rect.y, 0);
    // A size of -1 x -1 stands for the whole picture; it can't be confused with the one-pixel
    // rectangle (0, 0, 0, 0), which is sent as 1 x 1.
    EXPECT_EQ(calls[0].rect.width, -1);
    EXPECT_EQ(calls[0].rect.height, -1);
    EXPECT_EQ(calls[1].name, "mousePosition");
    EXPECT_EQ(calls[1].rect.x, -3);
    EXPECT_EQ(calls[1].rect.y, 12);
    // The position is forwarded but not stored: the getter still gives 0 after -3 was sent.
    EXPECT_EQ(renderer.MousePos().x, 0);
    EXPECT_EQ(calls[2].name, "receivedMonitorThumb");
    EXPECT_EQ(calls[2].data.get(), thumb.get());
}

TEST_F(AttachedRenderer, MouseVisibleIsSentOnlyOnAChange)
{
    struct Step {
        bool value;
        bool sent;
    };
    // The pointer starts as hidden, so the first false is no change and sends nothing. After that
    // a value goes out only when it differs from the one before it.
    const Step steps[] = {{false, false}, {true, true}, {true, false}, {false, true}, {false, false}};
    for (const Step& s : steps) {
        sink.clear();
        renderer.MouseVisible(s.value);
        EXPECT_EQ(renderer.MouseVisible(), s.value);
        const auto calls = sink.calls();
        ASSERT_EQ(calls.size(), s.sent ? 1u : 0u) << s.value;
        if (s.sent) {
            EXPECT_EQ(calls[0].name, "mouseVisible");
            EXPECT_EQ(calls[0].flag, s.value);
        }
    }
}

TEST_F(AttachedRenderer, StoredValuesAndNeutralOperations)
{
    // In memory this is FE FF FF 00, the pixel that keeps its alpha of 0 in the frame tests.
    EXPECT_EQ(static_cast<unsigned int>(renderer.TransparentColor32()), 0x00FFFFFEu);
    EXPECT_EQ(renderer.TransparentColor16(), 1);
    renderer.TransparentColor32(FWinColor(0x00123456u));
    renderer.TransparentColor16(7);
    EXPECT_EQ(static_cast<unsigned int>(renderer.TransparentColor32()), 0x00123456u);
    EXPECT_EQ(renderer.TransparentColor16(), 7);
    EXPECT_EQ(renderer.Surface().get(), nullptr);
    FRef<FWinSurface> surface(new FWinDIBSurface(2, 2, 32, true, nullptr));
    renderer.Surface(surface);
    EXPECT_EQ(renderer.Surface().get(), surface.get());
    EXPECT_EQ(static_cast<unsigned int>(renderer.UnusedAreaColor()), 0u);
    EXPECT_EQ(static_cast<unsigned int>(renderer.NoDataColor()), 0u);
    EXPECT_EQ(renderer.ScrollX(), 0);
    EXPECT_EQ(renderer.ScrollY(), 0);
    EXPECT_EQ(renderer.RenderMode(), 0);
    EXPECT_EQ(renderer.GetMonitorThumbnail().get(), nullptr);
    // Neither the frame overload without a rectangle nor the two opaque forms reach the sink.
    renderer.PutFrameData(bytesOf({1, 2, 3, 4}), nullptr);
    renderer.PutFrameDataOpaque(bytesOf({1, 2, 3, 4}), FWinRect(0, 0, 0, 0));
    renderer.PutFrameDataOpaque(bytesOf({1, 2, 3, 4}));
    // Covers the whole test: the setters above send nothing either.
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(AttachedRenderer, CursorRecordsThatFailLeaveTheInitialCursor)
{
    LogCapture log;
    FWinDIBSurface mask(4, 8, 1, true, nullptr);
    Bytes valid = cursorRecord(1, 2, &mask, nullptr);
    // A record needs nine bytes before its images. The first case sets all flags but ends there,
    // the third has eight bytes, and the fourth has its full nine but announces no image. The last
    // loses one byte of the mask.
    const Bytes cases[] = {
        {0xFF},                                    // what a sharer of this system sends
        {},
        {0x01, 0, 0, 0, 0, 0, 0, 0},               // hot spot cut short
        {0x00, 1, 0, 0, 0, 2, 0, 0, 0},            // no image announced
        Bytes(valid.begin(), valid.end() - 1),     // mask cut short
    };
    for (const Bytes& record : cases)
        renderer.PutCursorData(bytesOf(record));
    renderer.PutCursorData(FRef<TFBinary<unsigned char>>());
    EXPECT_EQ(sink.count(), 0u);
    // A failed record is not kept either: the stored bytes stay empty, though the object itself is
    // there to be asked for its size.
    EXPECT_EQ(renderer.GetCursor()->Size(), 0);
    EXPECT_FALSE(renderer.cursor()->isValid());
    EXPECT_NE(log.text().find("PutCursorData Deserialization failed!"), std::string::npos);
}

TEST_F(AttachedRenderer, MaskCursorGivesHalfItsHeightAndItsHotSpot)
{
    FWinDIBSurface mask(4, 8, 1, true, nullptr);
    const Bytes record = cursorRecord(1, 2, &mask, nullptr);
    renderer.PutCursorData(bytesOf(record));
    const auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "cursorData");
    EXPECT_EQ(calls[0].rect.width, 4);
    // A mask without a colour surface stacks two halves, so 8 rows describe a cursor 4 rows high.
    EXPECT_EQ(calls[0].rect.height, 4);
    EXPECT_EQ(calls[0].rect.x, 1);
    EXPECT_EQ(calls[0].rect.y, 2);
    ASSERT_EQ(calls[0].data->Size(), 4 * 4 * 4);
    // The record is stored byte for byte as it came, not as the converted pixels that the sink
    // received.
    EXPECT_EQ(contents(renderer.GetCursor()), record);
    EXPECT_TRUE(renderer.cursor()->isValid());
    // Cursors without a handle always differ: the same record is forwarded again.
    renderer.PutCursorData(bytesOf(record));
    EXPECT_EQ(sink.count(), 2u);
}

TEST_F(AttachedRenderer, ColourCursorGivesItsPixels)
{
    // The mask's 4 rows are again two halves, each matching the 3 x 2 colour surface.
    FWinDIBSurface mask(3, 4, 1, true, nullptr);
    FWinColor fill(0x10, 0x20, 0x30, 0x00);
    FWinDIBSurface colour(3, 2, 32, fill, true);
    renderer.PutCursorData(bytesOf(cursorRecord(0, 1, &mask, &colour)));
    const auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rect.width, 3);
    EXPECT_EQ(calls[0].rect.height, 2);
    const Bytes pixels = contents(calls[0].data);
    ASSERT_EQ(pixels.size(), 3u * 2 * 4);
    // The fill is given as 0x10, 0x20, 0x30 but lies in memory in reverse order, and its alpha of
    // 0 arrives as 0xFF.
    for (size_t i = 0; i < pixels.size(); i += 4)
        EXPECT_EQ(Bytes(pixels.begin() + i, pixels.begin() + i + 4), (Bytes{0x30, 0x20, 0x10, 0xFF})) << i;
}

TEST(RemoteRendererAttachment, RemovingAnotherSinkKeepsTheAttachedOne)
{
    // The first and third share the key 1 but are different objects, which the removal by key
    // below depends on.
    RemoteStreamRecorder attached(1), other(2), sameKey(1);
    osx_renderer renderer;
    renderer.set_objc_remote_stream(&attached);
    renderer.remove_objc_remote_stream(&other);
    renderer.Repaint();
    EXPECT_EQ(attached.count(), 1u);

    // Equality is the engine key's, not the object's address.
    renderer.remove_objc_remote_stream(&sameKey);
    renderer.Repaint();
    // The count stays at 1 because the removal through sameKey detached this sink.
    EXPECT_EQ(attached.count(), 1u);

    // Without a sink the stored state still follows.
    renderer.Initialize(10, 20, FEngineImageColorMode16);
    renderer.MouseVisible(true);
    EXPECT_EQ(renderer.xRes(), 10);
    EXPECT_TRUE(renderer.MouseVisible());
    // Removing null while nothing is attached must be harmless.
    renderer.remove_objc_remote_stream(nullptr);

    renderer.set_objc_remote_stream(&attached);
    // Attaching after Initialize replays the stored state, so the count is taken afresh here
    // rather than assumed.
    const size_t toldOnAttach = attached.count();
    // A second sink replaces the first without a removal. Clearing it drops the replay it got on
    // attaching, so that only the repaint is counted.
    renderer.set_objc_remote_stream(&other);
    other.clear();
    renderer.Repaint();
    EXPECT_EQ(attached.count(), toldOnAttach);
    EXPECT_EQ(other.count(), 1u);
}

// A sink attached after the picture began, or one whose view changed, is
// given the size, the pixels drawn so far (alpha keyed, clipped to the
// picture), the mouse visibility and the cursor: without them a viewer who
// joins a running share sees grey until the sharer's screen changes size.
TEST(RemoteRendererAttachment, ALateSinkGetsTheSizePictureAndCursor)
{
    osx_renderer renderer;
    RemoteStreamRecorder early(1);
    renderer.set_objc_remote_stream(&early);
    EXPECT_EQ(early.count(), 0u) << "nothing to tell before the first Initialize";
    renderer.remove_objc_remote_stream(&early);

    renderer.Initialize(4, 3, FEngineImageColorMode32);
    // Two frames: one 2 x 2 at (1, 1), one reaching past the right edge.
    renderer.PutFrameData(bytesOf(Bytes(16, 0x11)), FWinRect(1, 1, 2, 2), nullptr);
    // Two pixels, for x = 3 and x = 4. The picture is 4 wide, so only the first falls inside it
    // and is kept.
    Bytes past(2 * 1 * 4, 0x22);
    past[0] = 0xFE, past[1] = 0xFF, past[2] = 0xFF, past[3] = 0x00;  // the key stays transparent
    renderer.PutFrameData(bytesOf(past), FWinRect(3, 0, 4, 0), nullptr);
    // Shorter than its rectangle: neither drawn nor kept.
    renderer.PutFrameData(bytesOf(Bytes(4, 0x33)), FWinRect(0, 2, 1, 2), nullptr);
    renderer.MouseVisible(true);
    FWinDIBSurface mask(4, 8, 1, true, nullptr);
    renderer.PutCursorData(bytesOf(cursorRecord(1, 2, &mask, nullptr)));

    RemoteStreamRecorder late(2);
    renderer.set_objc_remote_stream(&late);
    const auto calls = late.calls();
    // The replay has a fixed order: size, picture, repaint, mouse visibility, cursor. The checks
    // below go by these indexes.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].name, "initializeDisplaySize");
    EXPECT_EQ(calls[0].rect.width, 4);
    EXPECT_EQ(calls[0].rect.height, 3);
    EXPECT_EQ(calls[1].name, "putFrameData");
    EXPECT_EQ(calls[1].rect.x, 0);
    EXPECT_EQ(calls[1].rect.y, 0);
    EXPECT_EQ(calls[1].rect.width, 4);
    EXPECT_EQ(calls[1].rect.height, 3);
    const Bytes picture = contents(calls[1].data);
    ASSERT_EQ(picture.size(), 4u * 3 * 4);
    const auto pixel = [&](int x, int y) {
        // Rows are 4 pixels of 4 bytes with no padding: pixel (2, 2) starts at (2 * 4 + 2) * 4 =
        // 40.
        const size_t at = (static_cast<size_t>(y) * 4 + x) * 4;
        return Bytes(picture.begin() + at, picture.begin() + at + 4);
    };
    // Pixels that no frame has reached are zero in all four bytes, alpha included; they are not
    // made opaque.
    EXPECT_EQ(pixel(0, 0), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(pixel(1, 1), (Bytes{0x11, 0x11, 0x11, 0xFF}));
    EXPECT_EQ(pixel(2, 2), (Bytes{0x11, 0x11, 0x11, 0xFF}));
    EXPECT_EQ(pixel(3, 0), (Bytes{0xFE, 0xFF, 0xFF, 0x00}));
    // Still zero, because the 4-byte frame for this row would have needed 8 bytes for its two
    // pixels.
    EXPECT_EQ(pixel(0, 2), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(pixel(3, 2), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(calls[2].name, "repaint");
    EXPECT_EQ(calls[2].rect.width, -1);
    EXPECT_EQ(calls[3].name, "mouseVisible");
    EXPECT_TRUE(calls[3].flag);
    EXPECT_EQ(calls[4].name, "cursorData");
    EXPECT_EQ(calls[4].rect.width, 4);
    EXPECT_EQ(calls[4].rect.height, 4);

    // The picture the sink was given is its own: later frames change the
    // kept one, not it.
    renderer.PutFrameData(bytesOf(Bytes(4, 0x44)), FWinRect(0, 0, 0, 0), nullptr);
    EXPECT_EQ(contents(calls[1].data), picture);

    // Asked again for the attached sink (its view changed): the same, with
    // the new frame. A sink that is not attached is told nothing.
    late.clear();
    renderer.replayTo(&late);
    ASSERT_EQ(late.count(), 5u);
    // Byte 0 belongs to pixel (0, 0), which was zero in the first replay and which the one-pixel
    // frame has since drawn.
    EXPECT_EQ(contents(late.calls()[1].data)[0], 0x44);
    early.clear();
    // This sink was removed before the first Initialize, so the call must leave it alone; null is
    // ignored as well.
    renderer.replayTo(&early);
    renderer.replayTo(nullptr);
    EXPECT_EQ(early.count(), 0u);

    // A new size begins a black picture.
    renderer.Initialize(2, 1, FEngineImageColorMode32);
    // Drops what Initialize itself sent to the attached sink, so that call 1 below is the picture
    // from the replay.
    late.clear();
    renderer.replayTo(&late);
    ASSERT_GE(late.count(), 2u);
    // 2 x 1 pixels of 4 bytes make 8 zeros: nothing of the 4 x 3 picture is carried over.
    EXPECT_EQ(contents(late.calls()[1].data), Bytes(8, 0));
}
