/*
 * Tests the simple codec from both ends. A scripted screen goes through the compressor, and the
 * bytes that come out are either cut into 68-byte headers and payloads and checked, or handed to a
 * decompressor that draws into an offscreen renderer. Other tests build the messages by hand, so
 * that numbers, sizes and lengths can be wrong on purpose. A non-zero result of PutFrame names the
 * video the viewer wants restarted, and passing that number to BeginNewVideo closes the loop.
 * Frame numbers, cursor identifiers and pending screen changes carry over between calls, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "screen_pair.h"

namespace kmo_test {

namespace {

// One message, with its header both decoded and as plain bytes, so that a test can check named
// fields or fixed offsets.
struct Parsed {
    FEngineDataHeader header;
    Bytes raw;  // the 68 header bytes
    Bytes payload;
};

// Cuts a channel payload into its messages, checking every boundary.
std::vector<Parsed> messagesOf(const Bytes& data)
{
    std::vector<Parsed> out;
    size_t at = 0;
    while (at < data.size()) {
        EXPECT_GE(data.size() - at, 68u);
        // EXPECT_GE records a failure but runs on, so this break is what keeps a short tail from
        // being read as a header.
        if (data.size() - at < 68)
            break;
        Parsed p;
        p.header.read(&data[at]);
        p.raw.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at) + 68);
        EXPECT_LE(at + static_cast<size_t>(p.header.totalSize), data.size());
        p.payload.assign(data.begin() + static_cast<long>(at) + 68, data.begin() + static_cast<long>(at) + p.header.totalSize);
        // totalSize counts the header too, so it alone leads to the next message: a cursor
        // reference with a 4-byte payload moves on by 72.
        at += static_cast<size_t>(p.header.totalSize);
        out.push_back(p);
    }
    return out;
}

// Both ends of the codec joined without a channel. The grabber is held twice: under its own type,
// so that a test can script the screen, and under the base type the compressor takes.
struct SimplePair {
    explicit SimplePair(int width, int height, uint32_t seed = 7)
        : grabberImpl(new ScriptedGrabber(width, height, seed)),
          grabber(grabberImpl),
          rendererImpl(new OffscreenRenderer),
          splitters(new FClipboardSplitterManager(50000)),
          compressor(grabber, splitters),
          decompressor(FRef<FEngineImageRenderer>(rendererImpl))
    {
    }
    // One send step straight into the viewer.
    int step()
    {
        // Gives back the viewer's answer: 0 when it asks for nothing, otherwise the number of the
        // video to restart.
        return decompressor.PutFrame(compressor.GetNextFrame());
    }
    // Compares with the grabber's present screen, so it has to be called before the script changes
    // that screen again.
    bool exact() { return grabberImpl->differingPixels(*rendererImpl) == 0; }

    // Members are initialised in the order they are declared, so the grabber, renderer and
    // splitters must stay above the two codec objects built from them.
    FRef<ScriptedGrabber> grabberImpl;
    FRef<FEngineImageGrabber> grabber;
    FRef<OffscreenRenderer> rendererImpl;
    FRef<FClipboardSplitterManager> splitters;
    FEngineSimpleCompressor compressor;
    FEngineSimpleDecompressor decompressor;
};

// Reads by byte offset and not through FEngineDataHeader, so the layout on the wire is checked
// independently of the struct's own reader.
int32_t field(const Bytes& raw, int offset) { return fReadLE32(&raw[static_cast<size_t>(offset)]); }

}  // namespace

TEST(SimpleCompressor, FrameAndCursorHeadersFieldByField)
{
    SimplePair pair(64, 48);
    pair.grabberImpl->setMousePos(5, 6);
    // The video gets its number when the first frame is asked for, not when the pair is built. A
    // number drawn here therefore lies just below the one the headers carry.
    const int before = FEngineCompressor::NewVideoID();
    const auto first = messagesOf(bytesOf(pair.compressor.GetNextFrame()));
    ASSERT_EQ(first.size(), 2u);  // whole picture, then the cursor
    const Bytes& f = first[0].raw;
    EXPECT_EQ(field(f, 0), 68 + static_cast<int32_t>(first[0].payload.size()));
    EXPECT_EQ(field(f, 4), 1);
    EXPECT_EQ(field(f, 8), before + 1);
    EXPECT_EQ(field(f, 12), 0);
    EXPECT_EQ(field(f, 16), 68);
    EXPECT_EQ(field(f, 20), 0);
    EXPECT_EQ(field(f, 24), 64);
    EXPECT_EQ(field(f, 28), 48);
    EXPECT_EQ(field(f, 32), 0);
    EXPECT_EQ(field(f, 36), 0);
    // The corners of a rectangle are inclusive, so 64 × 48 pixels starting at 0, 0 end at 63 and
    // 47.
    EXPECT_EQ(field(f, 40), 63);
    EXPECT_EQ(field(f, 44), 47);
    EXPECT_EQ(field(f, 48), 32);
    EXPECT_EQ(field(f, 52), 0);
    EXPECT_EQ(field(f, 56), 0);
    EXPECT_EQ(field(f, 60), 0);
    EXPECT_EQ(field(f, 64), 0);  // kind and padding
    const Bytes& c = first[1].raw;
    // The second argument of zlibForm is the plain length to announce ahead of the stream; here it
    // is the true one, a single byte.
    const Bytes expectedShape = zlibForm(Bytes{0xFF}, 1);
    EXPECT_EQ(first[1].payload, expectedShape);
    EXPECT_EQ(field(c, 0), 68 + static_cast<int32_t>(expectedShape.size()));
    EXPECT_EQ(field(c, 4), 1);
    EXPECT_EQ(field(c, 8), before + 1);
    EXPECT_EQ(field(c, 16), 68);
    // The cursor shares the video number with the picture but takes no frame number (offset 20),
    // and its picture size and rectangle stay zero.
    for (int offset : {12, 20, 24, 28, 32, 36, 40, 44, 48})
        EXPECT_EQ(field(c, offset), 0) << offset;
    EXPECT_EQ(field(c, 52), 5);
    EXPECT_EQ(field(c, 56), 6);
    // Offset 60 holds the cursor identifier, and 1 is the first one given out in a video.
    EXPECT_EQ(field(c, 60), 1);
    EXPECT_EQ(field(c, 64), 1);

    // A 10 × 10 change: 68 + 4 + the zlib stream of its 400 pixels.
    pair.grabberImpl->fillRect(FWinRect(20, 10, 29, 19), 0x00123456);
    // The mode is set between two frames and shows up in the next header at offset 12, where the
    // first frame still had 0.
    pair.compressor.SuggestedViewMode(static_cast<FEngineDataHeader::SuggestedViewMode>(3));
    const auto second = messagesOf(bytesOf(pair.compressor.GetNextFrame()));
    ASSERT_EQ(second.size(), 1u);
    // Only the changed rectangle travels, its rows packed without gaps: 10 × 10 × 4 = 400 bytes,
    // against 64 × 48 × 4 = 12288 for the whole picture.
    Bytes plain(400);
    for (int i = 0; i < 100; ++i)
        fWriteLE32(&plain[4 * static_cast<size_t>(i)], 0x00123456);
    const Bytes expected = zlibForm(plain, 400);
    EXPECT_EQ(second[0].payload, expected);
    EXPECT_EQ(field(second[0].raw, 0), 68 + static_cast<int32_t>(expected.size()));
    EXPECT_EQ(field(second[0].raw, 12), 3);
    EXPECT_EQ(field(second[0].raw, 20), 1);
    EXPECT_EQ(field(second[0].raw, 32), 20);
    EXPECT_EQ(field(second[0].raw, 36), 10);
    EXPECT_EQ(field(second[0].raw, 40), 29);
    EXPECT_EQ(field(second[0].raw, 44), 19);
}

TEST(SimpleCompressor, NothingDueGivesEmptyAndAPointerMoveOnlyACursorReference)
{
    SimplePair pair(64, 48);
    // Takes the first picture and the cursor out of the way, so that nothing is pending for the
    // next call.
    pair.compressor.GetNextFrame();
    EXPECT_TRUE(bytesOf(pair.compressor.GetNextFrame()).empty());
    pair.grabberImpl->setMousePos(30, 31);
    const auto moved = messagesOf(bytesOf(pair.compressor.GetNextFrame()));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].header.kind, 1);
    EXPECT_EQ(moved[0].header.cursorId, 1);  // the shape already sent, by identifier
    // The payload is just the identifier as a little-endian 32-bit number, with neither a length
    // nor a zlib stream.
    EXPECT_EQ(moved[0].payload, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(moved[0].header.cursorX, 30);
}

TEST(SimpleCompressor, NewVideoRestartsNumbersAndCursorIdentifiers)
{
    SimplePair pair(64, 48);
    pair.compressor.GetNextFrame();
    const int video = pair.compressor.videoId();
    pair.compressor.BeginNewVideo(video + 100);  // not the current video: ignored
    EXPECT_EQ(pair.compressor.videoId(), video);
    // Naming the current video renumbers it at once, without waiting for the next frame to be
    // fetched.
    pair.compressor.BeginNewVideo(video);
    EXPECT_NE(pair.compressor.videoId(), video);
    const auto next = messagesOf(bytesOf(pair.compressor.GetNextFrame()));
    ASSERT_EQ(next.size(), 1u);  // the cursor neither changed nor moved
    EXPECT_EQ(next[0].header.frameNumber, 0);
    EXPECT_EQ(next[0].header.rect.right, 63);  // the grabber was invalidated
    // The shape's bytes are still the single 0xFF sent in the first video. Had the table survived
    // the restart, a 4-byte reference would come out here instead of the shape.
    pair.grabberImpl->changeCursorShape();
    const auto cursor = messagesOf(bytesOf(pair.compressor.GetNextFrame()));
    ASSERT_EQ(cursor.size(), 1u);
    EXPECT_EQ(cursor[0].header.cursorId, 1);
    EXPECT_EQ(cursor[0].payload, zlibForm(Bytes{0xFF}, 1));  // the table was emptied: the whole shape again
    // The new video's table now knows the shape, so a mere move goes back to the short reference.
    pair.grabberImpl->setMousePos(9, 9);
    const auto again = messagesOf(bytesOf(pair.compressor.GetNextFrame()));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].payload, (Bytes{1, 0, 0, 0}));
}

TEST(SimpleCompressor, EveryProducedFrameIsRecordedAsChannelData)
{
    SimplePair pair(32, 32);
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    pair.compressor.Recorder(FRef<FEngineRecorder>(recorder));
    const Bytes frame = bytesOf(pair.compressor.GetNextFrame());
    // Nothing is due here, yet the call is recorded as well, with empty data. That is why two
    // records are expected for one real frame.
    const Bytes none = bytesOf(pair.compressor.GetNextFrame());
    const auto calls = recorder->taken();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].type, 1);
    EXPECT_EQ(calls[0].data, frame);
    EXPECT_TRUE(calls[1].data.empty() && none.empty());
}

TEST(SimpleCompressor, LockAndClipboardSlots)
{
    SimplePair pair(32, 32);
    EXPECT_EQ(pair.compressor.getDataForSlots().getCount(), 0);  // unlocked from the start
    pair.grabberImpl->setLocked(2);
    auto slots = pair.compressor.getDataForSlots();
    ASSERT_EQ(slots.getCount(), 1);
    EXPECT_EQ(narrow(slots[0].key), "DESKTOPLOCKED");
    EXPECT_EQ(bytesOf(slots[0].value), (Bytes{2, 0, 0, 0}));
    // A slot is handed out once per change; the lock state just reported is not repeated.
    EXPECT_EQ(pair.compressor.getDataForSlots().getCount(), 0);

    pair.grabberImpl->setLocalClipboard(Bytes(120000, 0x41));
    slots = pair.compressor.getDataForSlots();
    ASSERT_EQ(slots.getCount(), 3);  // 120000 / 50000 + 1 parts
    EXPECT_EQ(narrow(slots[0].key).rfind("CLIPBOARDBINARY", 0), 0u);
    // The splitter made in SimplePair cuts at 50000 bytes, so two parts are full and the last
    // holds 120000 - 100000 = 20000.
    EXPECT_EQ(slots[2].value->Size(), 20000);
    EXPECT_EQ(pair.compressor.getDataForSlots().getCount(), 0);

    // Received contents are not published back.
    pair.compressor.setClipboardData(refOf(Bytes{1, 2, 3}));
    EXPECT_EQ(pair.compressor.getDataForSlots().getCount(), 0);
    // The contents did reach the grabber, so the empty slots above mean that nothing was echoed,
    // not that the call was lost.
    EXPECT_EQ(pair.grabberImpl->calls().back(), "setClipboardData 3");
}

TEST(SimpleDecompressor, FramesOutOfSequenceAskForTheirVideo)
{
    auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
    FEngineSimpleDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    const FWinRect r(0, 0, 3, 3);
    // Frame 2 of video 7 is left out, so frame 3 is answered with 7 and the viewer no longer
    // counts as loaded. Frame 4 follows 3 but cannot mend the gap; frame 0 of video 8 starts
    // afresh.
    struct Case {
        int video, number, result;
        bool loaded;
    } cases[] = {{7, 0, 0, true}, {7, 1, 0, true}, {7, 3, 7, false}, {7, 4, 7, false}, {8, 0, 0, true}, {8, 1, 0, true}};
    EXPECT_FALSE(viewer.VideoLoaded());
    for (const Case& c : cases) {
        const Bytes m = frameMessage(c.video, c.number, 8, 8, r, 0x00010203u * static_cast<uint32_t>(c.number + 1)).bytes();
        EXPECT_EQ(viewer.PutFrame(refOf(m)), c.result) << c.video << ":" << c.number;
        EXPECT_EQ(viewer.VideoLoaded(), c.loaded) << c.video << ":" << c.number;
    }
    EXPECT_EQ(viewer.currentVideo(), 8);
    // Four of the six frames are drawn: 7:0, 7:1, 8:0 and 8:1. The two after the gap never reach
    // the renderer.
    EXPECT_EQ(renderer->calls("PutFrameData"), 4);
    EXPECT_EQ(renderer->calls("Initialize"), 1);  // video 8 has the size of video 7
    // The colour is multiplied by the frame number plus one, so a factor of 2 shows that 8:1 was
    // drawn last.
    EXPECT_EQ(renderer->picture()[0], 0x00010203u * 2);
}

// A peer whose first frames announce another size each time: the viewer makes
// a new canvas only for a real change, at most once an interval; a change
// that came too soon is made by the first frame after it, never lost.
TEST(SimpleDecompressor, SizeChangesAreFollowedAtMostOnceAnIntervalAndTheLastIsKept)
{
    auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
    FEngineSimpleDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    int64_t now = 0;
    // The test moves this clock by hand, so the result does not depend on the machine's speed. The
    // canvas made at 0 holds back a change at 100 but not one at 1000.
    viewer.sizeClock([&] { return now; });
    // Only the announced picture size varies. The rectangle stays at 4 × 4 pixels, which fits into
    // each size used below.
    auto put = [&](int video, int number, int side, uint32_t colour = 0x00102030) {
        return viewer.PutFrame(refOf(frameMessage(video, number, side, side, FWinRect(0, 0, 3, 3), colour).bytes()));
    };
    EXPECT_EQ(put(1, 0, 8), 0);
    EXPECT_EQ(renderer->calls("Initialize"), 1);
    EXPECT_EQ(put(2, 0, 8), 0);  // the same size: no new canvas
    EXPECT_EQ(renderer->calls("Initialize"), 1);
    EXPECT_TRUE(viewer.VideoLoaded());

    // A thousand changes within the interval make none.
    now = 100;
    // Even steps announce 24 and odd ones 16. The last step, 999, is video 1009 with side 16, and
    // that is the change left waiting.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(put(10 + i, 0, i % 2 ? 16 : 24), 0);
    }
    EXPECT_EQ(renderer->calls("Initialize"), 1);
    EXPECT_EQ(renderer->xRes(), 8);
    EXPECT_FALSE(viewer.VideoLoaded());  // the engine asks for a video of a viewer that shows none
    const int drawn = renderer->calls("PutFrameData");
    EXPECT_EQ(put(1009, 1, 16), 0);  // the waiting video's frames are dropped meanwhile
    EXPECT_EQ(renderer->calls("PutFrameData"), drawn);

    // Once the interval has passed, its next frame asks for a new video,
    // whose first frame makes the canvas.
    now = 1000;
    // Frame 2 cannot begin a picture, and frame 0 of this video was never drawn, so the viewer has
    // to ask for a restart by returning 1009.
    EXPECT_EQ(put(1009, 2, 16), 1009);
    EXPECT_EQ(put(1010, 0, 16, 0x00AABBCC), 0);
    EXPECT_EQ(renderer->calls("Initialize"), 2);
    EXPECT_EQ(renderer->xRes(), 16);
    EXPECT_EQ(renderer->picture()[0], 0x00AABBCCu);
    EXPECT_TRUE(viewer.VideoLoaded());
    // The very first canvas counts as well: side 8 at time 0 and side 16 at time 1000.
    EXPECT_EQ(viewer.sizeChangesFollowed(), 2);

    // A changed colour mode is a change of the canvas too.
    SimpleMessage m = frameMessage(1011, 0, 16, 16, FWinRect(0, 0, 3, 3), 0);
    m.header.colorMode = 16;
    // The clock still stands at 1000, when the last canvas was made, so this change has to wait
    // too, although the size is the same.
    EXPECT_EQ(viewer.PutFrame(refOf(m.bytes())), 0);
    EXPECT_EQ(renderer->calls("Initialize"), 2);
    now = 2000;
    // This message is frame 0, so once the interval is over it can start the new canvas itself. No
    // restart has to be requested, unlike for video 1009.
    EXPECT_EQ(viewer.PutFrame(refOf(m.bytes())), 0);
    EXPECT_EQ(renderer->calls("Initialize"), 3);
    EXPECT_EQ(renderer->ColorMode(), 16);
}

TEST(SimpleDecompressor, FrameAndCursorInOnePayloadDrawBoth)
{
    auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
    FEngineSimpleDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    Bytes payload = frameMessage(3, 0, 8, 8, FWinRect(0, 0, 7, 7), 0x00AABBCC).bytes();
    SimpleMessage cursor;
    cursor.header.kind = 1;
    cursor.header.cursorId = 1;
    cursor.header.cursorX = 4;
    cursor.header.cursorY = 5;
    cursor.payload = zlibForm(Bytes{0xFF}, 1);
    const Bytes c = cursor.bytes();
    // The two messages lie back to back without a separator; the viewer finds the second through
    // the totalSize of the first.
    payload.insert(payload.end(), c.begin(), c.end());
    EXPECT_EQ(viewer.PutFrame(refOf(payload)), 0);
    // Index 63 is the last of the 8 × 8 pixels, so the rectangle was drawn to its end.
    EXPECT_EQ(renderer->picture()[63], 0x00AABBCCu);
    EXPECT_EQ(renderer->cursorShape(), Bytes{0xFF});
    EXPECT_EQ(renderer->MousePos().x, 4);

    // A 4-byte reference to identifier 1 moves the pointer; an unknown one does nothing.
    cursor.payload = Bytes{1, 0, 0, 0};
    cursor.header.cursorX = 6;
    viewer.PutFrame(refOf(cursor.bytes()));
    EXPECT_EQ(renderer->MousePos().x, 6);
    cursor.header.cursorId = 9;
    cursor.payload = Bytes{9, 0, 0, 0};
    cursor.header.cursorX = 1;
    viewer.PutFrame(refOf(cursor.bytes()));
    EXPECT_EQ(renderer->MousePos().x, 6);
    // The shape and the known reference each reach the renderer; the reference to identifier 9
    // does not.
    EXPECT_EQ(renderer->calls("PutCursorData"), 2);
}

TEST(SimpleDecompressor, CursorShapesStoredOnlyUnderBoundedIdentifiersAndSizes)
{
    auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
    FEngineSimpleDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    // Identifiers from 1 to 256 are accepted. The announced length and the payload are each held
    // to 1 MiB, so (1u << 20) + 1 is refused although its stream holds only two bytes.
    struct Case {
        const char* name;
        int id;
        Bytes payload;
        bool drawn;
    } cases[] = {
        {"identifier 0", 0, zlibForm(Bytes{1, 2}, 2), false},
        {"identifier 257", 257, zlibForm(Bytes{1, 2}, 2), false},
        {"identifier 256", 256, zlibForm(Bytes{1, 2}, 2), true},
        {"stored length above 1 MiB", 5, zlibForm(Bytes{1, 2}, (1u << 20) + 1), false},
        {"payload above 1 MiB", 6, Bytes((1u << 20) + 8, 0x55), false},
    };
    // One viewer serves all the cases, so calls are counted as differences. Each case needs an
    // identifier of its own, or its reference could find a shape stored by an earlier one.
    for (const Case& c : cases) {
        const int before = renderer->calls("PutCursorData");
        SimpleMessage m;
        m.header.kind = 1;
        m.header.cursorId = c.id;
        m.payload = c.payload;
        viewer.PutFrame(refOf(m.bytes()));
        EXPECT_EQ(renderer->calls("PutCursorData") - before, c.drawn ? 1 : 0) << c.name;
        // A later reference finds a shape only where one was stored.
        m.payload = Bytes{0, 0, 0, 0};
        viewer.PutFrame(refOf(m.bytes()));
        EXPECT_EQ(renderer->calls("PutCursorData") - before, c.drawn ? 2 : 0) << c.name;
    }
}

TEST(SimpleDecompressor, LockSlot)
{
    FEngineSimpleDecompressor viewer{FRef<FEngineImageRenderer>(new OffscreenRenderer)};
    viewer.putSlotData(L"DESKTOPLOCKED", refOf(Bytes{5, 0, 0, 0}));
    EXPECT_EQ(viewer.isRemoteLocked(), 5);
    // The slot name must match as a whole; with one letter more the value is ignored and the 5
    // stays.
    viewer.putSlotData(L"DESKTOPLOCKEDX", refOf(Bytes{0, 0, 0, 0}));
    EXPECT_EQ(viewer.isRemoteLocked(), 5);
    // Two bytes are too few for the 32-bit value. The state then reads 0 instead of staying at 5.
    viewer.putSlotData(L"DESKTOPLOCKED", refOf(Bytes{1, 0}));
    EXPECT_EQ(viewer.isRemoteLocked(), 0);
    long count = 0;
    EXPECT_FALSE(viewer.GetMonitorThumbnail(&count));
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(viewer.VideoLoaded());
}

// Every fault against a viewer that already shows a picture: the picture stays.
TEST(SimpleDecompressor, FaultsAreRefusedAndChangeNothingElse)
{
    const int W = 16, H = 16;
    struct Case {
        const char* name;
        Bytes message;
        bool dropped;  // the payload is cut short (else: refused frame, gap)
    };
    // Carries frame number 1, which is due after the viewer's first picture, so a refusal cannot
    // come from the sequence.
    auto frame = [&](FWinRect r, int w, int h) { return frameMessage(1, 1, w, h, r, 0x00112233).bytes(); };
    // Patches the two sizes into finished bytes, at offsets 0 and 16, and leaves the other fields
    // and the payload valid.
    auto withHeader = [&](int headerSize, int totalSize) {
        Bytes m = frameMessage(1, 1, W, H, FWinRect(0, 0, 1, 1), 0x00112233).bytes();
        fWriteLE32(&m[0], totalSize);
        fWriteLE32(&m[16], headerSize);
        return m;
    };
    // The stream really holds the 16 bytes of a 2 × 2 rectangle; only the announced length is
    // wrong.
    auto storedAs = [&](uint32_t stored) {
        SimpleMessage m = frameMessage(1, 1, W, H, FWinRect(0, 0, 1, 1), 0x00112233);
        m.payload = zlibForm(Bytes(16, 0x33), stored);
        return m.bytes();
    };
    // The reverse of storedAs: the announced 16 suits the rectangle, but the stream yields 20 or
    // 12 bytes, which shows only on inflating.
    auto inflatesTo = [&](size_t plain) {
        SimpleMessage m = frameMessage(1, 1, W, H, FWinRect(0, 0, 1, 1), 0x00112233);
        m.payload = zlibForm(Bytes(plain, 0x33), 16);
        return m.bytes();
    };
    // Corners are inclusive, so in a picture 16 wide a right edge of W lies one column outside; 15
    // is the last that fits.
    std::vector<Case> cases = {
        {"header size 0", withHeader(0, 0), true},
        {"header size 67", withHeader(67, 0), true},
        {"header size 69", withHeader(69, 0), true},
        {"total size 0", withHeader(68, 0), true},
        {"total size 2^31-1", withHeader(68, 0x7FFFFFFF), true},
        {"total size negative", withHeader(68, -5), true},
        {"right beyond width", frame(FWinRect(0, 0, W, 1), W, H), false},
        {"bottom beyond height", frame(FWinRect(0, 0, 1, H), W, H), false},
        {"negative left", frame(FWinRect(-1, 0, 1, 1), W, H), false},
        {"left above right", frame(FWinRect(3, 0, 2, 1), W, H), false},
        {"picture beyond bound", frame(FWinRect(0, 0, 1, 1), 100000, 100000), false},
        {"stored length short", storedAs(12), false},
        {"stored length 4 GiB", storedAs(0xFFFFFFFFu), false},
        {"inflates past the rectangle", inflatesTo(20), false},
        {"inflates short of the rectangle", inflatesTo(12), false},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh viewer, because a refused frame ends the video and a dropped
        // payload raises a counter.
        auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
        FEngineSimpleDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
        ASSERT_EQ(viewer.PutFrame(refOf(frameMessage(1, 0, W, H, FWinRect(0, 0, W - 1, H - 1), 0x00445566).bytes())), 0);
        const auto before = renderer->picture();
        const int result = viewer.PutFrame(refOf(c.message));
        EXPECT_EQ(renderer->picture(), before) << c.name;
        EXPECT_EQ(renderer->calls("PutFrameData"), 1) << c.name;
        EXPECT_EQ(renderer->calls("Initialize"), 1) << c.name;
        // With bad sizes the next message cannot be found, so the rest of the payload is dropped
        // while the video goes on. A well-framed message with bad contents costs the video
        // instead: its number, 1, is returned and no video is current.
        if (c.dropped) {
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_EQ(viewer.droppedPayloads(), 1) << c.name;
            EXPECT_EQ(viewer.currentVideo(), 1) << c.name;
        } else {
            EXPECT_EQ(result, 1) << c.name;
            EXPECT_EQ(viewer.currentVideo(), -1) << c.name;
        }
    }
}

TEST(SimpleDecompressor, AMalformedHeaderDropsTheRestButKeepsWhatCameBefore)
{
    auto renderer = FRef<OffscreenRenderer>(new OffscreenRenderer);
    FEngineSimpleDecompressor viewer{FRef<FEngineImageRenderer>(renderer)};
    Bytes payload = frameMessage(4, 0, 8, 8, FWinRect(0, 0, 7, 7), 0x00010101).bytes();
    SimpleMessage bad = frameMessage(4, 1, 8, 8, FWinRect(0, 0, 7, 7), 0x00020202);
    bad.header.headerSize = 0;
    const Bytes b = bad.bytes();
    // It has the same number as the bad message, so it would be drawn if the viewer picked up
    // again behind the fault, and the first pixel would be 0x00030303.
    const Bytes good = frameMessage(4, 1, 8, 8, FWinRect(0, 0, 7, 7), 0x00030303).bytes();
    payload.insert(payload.end(), b.begin(), b.end());
    payload.insert(payload.end(), good.begin(), good.end());
    EXPECT_EQ(viewer.PutFrame(refOf(payload)), 0);
    EXPECT_EQ(renderer->picture()[0], 0x00010101u);
    EXPECT_EQ(viewer.droppedPayloads(), 1);
    // A trailing piece shorter than a header is left alone as well.
    EXPECT_EQ(viewer.PutFrame(refOf(Bytes(30, 0))), 0);
}

// The parameter is the screen's width and height.
class SimpleRoundTrip : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(SimpleRoundTrip, EveryFrameDrawsTheScreenExactly)
{
    SimplePair pair(GetParam().first, GetParam().second, 11);
    // ASSERT ends the run at the first bad step, since later frames build on the picture that step
    // left behind.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(pair.step(), 0) << i;
        ASSERT_TRUE(pair.exact()) << "step " << i;
        pair.grabberImpl->step();
    }
}

TEST_P(SimpleRoundTrip, ALostFrameRestartsTheVideoOnce)
{
    SimplePair pair(GetParam().first, GetParam().second, 12);
    ASSERT_EQ(pair.step(), 0);
    pair.grabberImpl->step();
    pair.compressor.GetNextFrame();  // lost on the way
    pair.grabberImpl->step();
    const int video = pair.compressor.videoId();
    // The viewer has drawn frame 0 and now gets frame 2, so it answers with the number of the
    // video.
    EXPECT_EQ(pair.step(), video);
    pair.grabberImpl->step();
    EXPECT_EQ(pair.step(), video);  // still asking for the same video
    const int invalidatesBefore = pair.grabberImpl->invalidateCount();
    pair.compressor.BeginNewVideo(video);
    // The first request already moved the compressor to another number, so this one names an old
    // video and is ignored.
    pair.compressor.BeginNewVideo(video);  // the repeated request changes nothing
    EXPECT_EQ(pair.grabberImpl->invalidateCount(), invalidatesBefore + 1);
    // The new video opens with the whole picture, which makes up for the lost frame and the
    // refused ones at once.
    EXPECT_EQ(pair.step(), 0);
    EXPECT_TRUE(pair.exact());
    pair.grabberImpl->step();
    EXPECT_EQ(pair.step(), 0);
    EXPECT_TRUE(pair.exact());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SimpleRoundTrip,
                         ::testing::Values(std::make_pair(1366, 768), std::make_pair(1920, 1080)));

}  // namespace kmo_test

namespace kmo_test {

namespace {

// A cursor of a new shape on every call.
class ShapeShifter : public ScriptedGrabber {
public:
    using ScriptedGrabber::ScriptedGrabber;
    FRef<TFBinary<unsigned char>> GetCursorData(bool& changed) override
    {
        changed = true;
        ++shape;
        // The counter is spread over two bytes because one would repeat after 256 shapes: shape
        // 257 is {1, 1, 1, 2} and so differs from shape 1, {1, 0, 1, 2}.
        const unsigned char record[4] = {static_cast<unsigned char>(shape), static_cast<unsigned char>(shape >> 8), 1, 2};
        return fMakeBytes(record, 4);
    }
    int shape = 0;
};

}  // namespace

TEST(SimpleCompressor, TheTwoHundredFiftySeventhShapeBeginsANewVideo)
{
    auto grabber = FRef<ShapeShifter>(new ShapeShifter(32, 32, 1));
    // An empty splitter reference will do, as this test asks for no clipboard slots.
    FEngineSimpleCompressor compressor{FRef<FEngineImageGrabber>(grabber), FRef<FClipboardSplitterManager>()};
    compressor.GetNextFrame();  // shape 1 with the first picture
    const int video = compressor.videoId();
    // Each call brings one new shape, which uses up identifiers 2 to 256, the highest the viewer
    // accepts.
    for (int i = 2; i <= 256; ++i)
        compressor.GetNextFrame();
    EXPECT_EQ(compressor.videoId(), video);
    // Shape 257 finds no identifier free, so the compressor changes to a new video within this
    // very call.
    const Bytes next = bytesOf(compressor.GetNextFrame());
    EXPECT_NE(compressor.videoId(), video);
    // The new video's whole picture (the grabber was invalidated) comes next;
    // this step carries the cursor under identifier 1 of the new video.
    ASSERT_GE(next.size(), 68u);
    FEngineDataHeader h;
    h.read(next.data());
    EXPECT_EQ(h.kind, 1);
    EXPECT_EQ(h.cursorId, 1);
    EXPECT_EQ(h.videoId, compressor.videoId());
    const auto frame = messagesOf(bytesOf(compressor.GetNextFrame()));
    // Yet another shape is due in this call, so a cursor may follow the frame; the number of
    // messages is therefore left open.
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame[0].header.kind, 0);
    EXPECT_EQ(frame[0].header.frameNumber, 0);
    EXPECT_EQ(frame[0].header.rect.right, 31);
}

}  // namespace kmo_test
