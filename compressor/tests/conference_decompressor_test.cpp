/*
 * Feeds hand-made slot values to the conference decompressor and checks what reaches an off-screen
 * renderer. A Slot describes one picture and its header, Viewer passes it in under a slot name,
 * and forceRender or an arriving IMGCOUNTER turns held pictures into drawing calls. Generation
 * decides whether a picture still counts, batch and last flag decide when it may be drawn, and the
 * screen size in the header can replace the canvas. The order of put, counter and forceRender is
 * therefore part of what a test checks.
 */
#include <gtest/gtest.h>

#include "FEncPictureRgbJpeg.h"
#include "screen_pair.h"

namespace kmo_test {

namespace {

using Pixel = TFEncColorRgb<unsigned char>;

// Builds a picture in a single colour, so that reading one pixel is enough to see which picture
// was drawn. Type 1 gives a JPEG, any other type a PNG.
Bytes pictureBytes(int type, int w, int h, uint32_t colour)
{
    std::vector<Pixel> pixels(static_cast<size_t>(w) * h,
                              Pixel{static_cast<unsigned char>(colour >> 16), static_cast<unsigned char>(colour >> 8),
                                    static_cast<unsigned char>(colour)});
    TFBinary<unsigned char> out;
    if (type == 1) {
        FEncPictureRgbJpeg jpeg(90);
        EXPECT_EQ(jpeg.create(w, h, pixels.data()), 0);
        EXPECT_EQ(jpeg.serialize(out), 0);
    } else {
        FEncPictureRgbPng png;
        EXPECT_EQ(png.create(w, h, pixels.data()), 0);
        EXPECT_EQ(png.serialize(out), 0);
    }
    return Bytes(out.Data(), out.Data() + out.Size());
}

// Describes one image slot; the defaults are a generation 1 base PNG of the first block on a 512 ×
// 256 screen. The name and the value are built separately, so a test can send a value under a name
// that disagrees with its header.
struct Slot {
    int type = 4;
    int screenW = 512, screenH = 256;
    int column = 0, row = 0, index = 0, generation = 1, batch = 1, last = 0;
    uint32_t colour = 0x00102030;
    int pictureW = 0, pictureH = 0;  // 0: the block's size

    // Both ends are inclusive, and the last column and row are cut at the screen edge: row 3 of a
    // screen 900 high runs from 768 to 899 instead of 1023.
    FWinRect rect() const
    {
        return FWinRect(column * 256, row * 256, std::min(column * 256 + 255, screenW - 1),
                        std::min(row * 256 + 255, screenH - 1));
    }
    std::string name() const
    {
        return "IMG:" + std::to_string(column) + ":" + std::to_string(row) + ":" + std::to_string(index);
    }
    Bytes value() const
    {
        FEngineConferenceHeader h;
        h.pictureType = type;
        h.screenWidth = screenW;
        h.screenHeight = screenH;
        h.block = rect();
        h.pictureIndex = index;
        h.generation = generation;
        h.batch = batch;
        h.lastInBatch = last;
        h.colorMode = 32;
        Bytes out(56);
        h.write(out.data());
        const Bytes p = pictureBytes(type, pictureW ? pictureW : h.block.calcWidth(),
                                     pictureH ? pictureH : h.block.calcHeight(), colour);
        out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

struct Viewer {
    Viewer() : renderer(new OffscreenRenderer), decompressor(FRef<FEngineImageRenderer>(renderer)) {}
    void put(const std::string& name, const Bytes& value) { decompressor.putSlotData(wide(name), refOf(value)); }
    void put(const Slot& s) { put(s.name(), s.value()); }
    void counter(int v)
    {
        Bytes b(4);
        fWriteLE32(b.data(), v);
        put("IMGCOUNTER", b);
    }
    uint32_t at(int x, int y)
    {
        const auto p = renderer->picture();
        return p.empty() ? 0xDEADu : p[static_cast<size_t>(y) * renderer->xRes() + x];
    }

    // Must stay declared before decompressor: members are initialised in declaration order, and
    // the decompressor is built from this reference.
    FRef<OffscreenRenderer> renderer;
    FEngineConferenceDecompressor decompressor;
};

}  // namespace

// Joining late, the viewer gets the pictures first and the counter after them. The pictures are
// held, and the arriving counter itself triggers the drawing without a forceRender. Both blocks go
// into a single repaint whose right edge, 511, covers them together.
TEST(ConferenceDecompressor, LateJoinerDrawsInOnePassWhenTheCounterArrives)
{
    Viewer v;
    Slot a{.column = 0, .colour = 0x00AA0000}, b{.column = 1, .last = 1, .colour = 0x0000BB00};
    v.put(a);
    v.put(b);
    v.decompressor.forceRender(false);  // nothing released yet
    EXPECT_EQ(v.renderer->calls("PutFrameData"), 0);
    EXPECT_EQ(v.decompressor.ColorMode(), 32);
    v.counter(1);
    EXPECT_EQ(v.renderer->calls("PutFrameData"), 2);
    ASSERT_EQ(v.renderer->repaints().size(), 1u);
    EXPECT_EQ(v.renderer->repaints()[0].right, 511);
    EXPECT_EQ(v.at(10, 10), 0x00AA0000u);
    EXPECT_EQ(v.at(300, 10), 0x0000BB00u);
    EXPECT_TRUE(v.decompressor.VideoLoaded());
    v.counter(9);  // a second counter changes nothing
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.renderer->calls("PutFrameData"), 2);
}

// A slot table lists slots in the order they were first written: an overlay
// first sent in a later batch follows "IMGCOUNTER", though its batch ended
// (by the counter and by its last entry) before the joiner saw it.
TEST(ConferenceDecompressor, LateJoinerDrawsPicturesOfEndedBatchesThatFollowTheCounter)
{
    struct Case {
        const char* name;
        int overlayBatch;    // batch of the overlay behind the counter
        int counter;         // the table's "IMGCOUNTER"
        bool lastBeforeIt;   // batch 2's last entry precedes the counter
    };
    const Case cases[] = {
        {"newest batch, its last entry first", 2, 2, true},
        {"newest batch, known by the counter alone", 2, 2, false},
        {"older batch", 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Viewer v;
        v.put(Slot{.column = 0, .generation = 1, .batch = 1, .colour = 0x00000010});
        v.put(Slot{.column = 1, .generation = 2, .batch = 2, .last = c.lastBeforeIt ? 1 : 0, .colour = 0x00000020});
        v.counter(c.counter);
        EXPECT_EQ(v.at(10, 10), 0x10u);
        EXPECT_EQ(v.at(300, 10), 0x20u);
        // This overlay has no last flag, and no later entry of its batch follows. It is drawn
        // because its batch number is not above the counter, which means that the batch was
        // already complete when the counter was written.
        v.put(Slot{.column = 0, .index = 1, .generation = 1, .batch = c.overlayBatch, .colour = 0x00000011});
        v.decompressor.forceRender(false);
        EXPECT_EQ(v.at(10, 10), 0x11u);
    }
}

// Running: a batch still arriving is drawn whole once its last entry is in.
TEST(ConferenceDecompressor, ABatchInProgressWaitsForItsLastEntry)
{
    Viewer v;
    v.put(Slot{.column = 0, .batch = 1, .colour = 0x00000010});
    v.put(Slot{.column = 1, .batch = 1, .last = 1, .colour = 0x00000020});
    v.counter(1);
    // Batch 2 is above the counter of 1 and has no last entry yet, so the overlay waits and the
    // old pixel stays. Drawing it now would show half of a screen change.
    v.put(Slot{.column = 0, .index = 1, .batch = 2, .colour = 0x00000011});
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.at(10, 10), 0x10u);
    v.put(Slot{.column = 1, .index = 1, .batch = 2, .last = 1, .colour = 0x00000021});
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.at(10, 10), 0x11u);
    EXPECT_EQ(v.at(300, 10), 0x21u);
}

// With the counter first, pictures are held until one of the batch it names has arrived: batch 2
// alone draws nothing under counter 3, and batch 3 releases both. Drawing then waits for
// forceRender, unlike the case where the counter comes last.
TEST(ConferenceDecompressor, CounterFirstThenDrawnAtTheNextForceRender)
{
    Viewer v;
    EXPECT_EQ(v.decompressor.ColorMode(), 0);
    v.counter(3);
    v.put(Slot{.batch = 2});
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.renderer->calls("PutFrameData"), 0);
    v.put(Slot{.column = 1, .batch = 3});
    EXPECT_EQ(v.renderer->calls("PutFrameData"), 0);
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.renderer->calls("PutFrameData"), 2);
    v.decompressor.forceRender(false);  // nothing pending
    EXPECT_EQ(v.renderer->calls("PutFrameData"), 2);
    EXPECT_EQ(v.renderer->calls("Repaint"), 1);
    v.decompressor.forceRender(true);  // renders, though nothing is left to draw
    EXPECT_EQ(v.renderer->calls("Repaint"), 1);
    v.put(Slot{.column = 1, .index = 1, .batch = 4, .colour = 0x00000077});
    // Passing true draws the picture although the last entry of batch 4 has not come; false would
    // hold it back.
    v.decompressor.forceRender(true);
    EXPECT_EQ(v.at(300, 3), 0x00000077u);
}

// A block follows its newest generation: a lower one is not drawn even when forced, an equal one
// is laid over the base shown, and a higher base replaces the old base and its overlays together.
TEST(ConferenceDecompressor, GenerationsDecideWhatIsDrawn)
{
    Viewer v;
    v.counter(1);
    v.put(Slot{.generation = 4, .batch = 1, .last = 1, .colour = 0x00000004});
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.at(5, 5), 4u);
    v.put(Slot{.index = 2, .generation = 3, .batch = 2, .last = 1, .colour = 0x00000003});  // stale
    v.decompressor.forceRender(true);
    EXPECT_EQ(v.at(5, 5), 4u);
    v.put(Slot{.index = 1, .generation = 4, .batch = 3, .last = 1, .colour = 0x00000044});
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.at(5, 5), 0x44u);
    // A newer base: the overlays of generation 4 still held are not drawn.
    v.put(Slot{.index = 2, .generation = 4, .batch = 4, .colour = 0x00000045});
    v.put(Slot{.index = 0, .generation = 5, .batch = 4, .last = 1, .colour = 0x00000005});
    const int before = v.renderer->calls("PutFrameData");
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.at(5, 5), 5u);
    EXPECT_EQ(v.renderer->calls("PutFrameData"), before + 1);
}

// The overlay of generation 2 needs a base of its own generation. The base of generation 1 cannot
// serve, so the block stays undrawn although its batch is complete.
TEST(ConferenceDecompressor, AnOlderBaseUnderANewerOverlayDrawsNothing)
{
    Viewer v;
    v.counter(1);
    v.put(Slot{.index = 1, .generation = 2, .batch = 1, .colour = 0x00000021});
    v.put(Slot{.index = 0, .generation = 1, .batch = 1, .last = 1, .colour = 0x00000011});  // stale, refused
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.renderer->calls("PutFrameData"), 0);
}

// A changed screen size is taken over only from a newer batch. Batch 2 turns 1440 × 900 into 1920
// × 1080, sets the renderer to the header's mode 32 and drops the block held for the old size; a
// late picture of batch 1 must not switch it back.
TEST(ConferenceDecompressor, ANewerBatchOfAnotherSizeReinitialisesAndDropsTheTable)
{
    Viewer v;
    v.renderer->Initialize(1440, 900, FEngineImageColorMode16);
    v.put(Slot{.screenW = 1440, .screenH = 900, .batch = 1});
    EXPECT_EQ(v.decompressor.blockEntries(), 1);
    v.put(Slot{.screenW = 1920, .screenH = 1080, .column = 2, .batch = 2});
    EXPECT_EQ(v.renderer->xRes(), 1920);
    EXPECT_EQ(v.renderer->yRes(), 1080);
    EXPECT_EQ(v.renderer->ColorMode(), 32);
    EXPECT_EQ(v.decompressor.blockEntries(), 1);  // only the new picture
    v.put(Slot{.screenW = 1440, .screenH = 900, .column = 1, .batch = 1});  // older batch: no size change
    EXPECT_EQ(v.renderer->xRes(), 1920);
}

// The header is valid, so the mismatch shows only in the picture: 200 × 256 pixels do not fill a
// block of 256 × 256. Such a picture does not count as loaded video either.
TEST(ConferenceDecompressor, APictureOfAnotherSizeThanItsBlockIsNotDrawn)
{
    for (int type : {1, 4}) {
        Viewer v;
        v.counter(1);
        v.put(Slot{.type = type, .batch = 1, .last = 1, .colour = 0x00FFFFFF, .pictureW = 200, .pictureH = 256});
        v.decompressor.forceRender(false);
        EXPECT_EQ(v.renderer->calls("PutFrameData"), 0) << type;
        EXPECT_FALSE(v.decompressor.VideoLoaded());
    }
}

// Side slots differ in how they treat a bad value. A short CURSORPOS and an oversized CURSOR leave
// the former state, a short DESKTOPLOCKED sets the state to 0, and a MONITORTHUMB that does not
// unpack empties the thumbnail and still counts as received.
TEST(ConferenceDecompressor, SideSlots)
{
    Viewer v;
    v.put("CURSORPOS", Bytes{10, 0, 0, 0, 20, 0, 0, 0});
    EXPECT_EQ(v.renderer->MousePos().x, 10);
    EXPECT_EQ(v.renderer->MousePos().y, 20);
    v.put("CURSORPOS", Bytes{1, 0, 0, 0, 2, 0});
    EXPECT_EQ(v.renderer->MousePos().x, 10);
    v.put("CURSOR", Bytes{0xFF});
    EXPECT_EQ(v.renderer->cursorShape(), Bytes{0xFF});
    v.put("CURSOR", Bytes((1u << 20) + 1, 1));  // above 1 MiB: ignored
    EXPECT_EQ(v.renderer->cursorShape(), Bytes{0xFF});
    v.put("DESKTOPLOCKED", Bytes{3, 0, 0, 0});
    EXPECT_EQ(v.decompressor.isRemoteLocked(), 3);
    v.put("DESKTOPLOCKED", Bytes{3});
    EXPECT_EQ(v.decompressor.isRemoteLocked(), 0);
    const Bytes record(2000, 0x5A);
    v.put("MONITORTHUMB", zlibForm(record, 2000));
    long count = 0;
    EXPECT_EQ(bytesOf(v.decompressor.GetMonitorThumbnail(&count)), record);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(v.renderer->thumbnail(), record);
    v.put("MONITORTHUMB", Bytes{10, 0, 0, 0, 5, 6});  // does not decompress
    EXPECT_TRUE(bytesOf(v.decompressor.GetMonitorThumbnail(&count)).empty());
    EXPECT_EQ(count, 2);
    v.put("MONITORTHUMB", zlibForm(record, (1u << 20) + 1));  // a huge stated length: ignored
    EXPECT_EQ(count, 2);
    v.decompressor.GetMonitorThumbnail(&count);
    EXPECT_EQ(count, 2);
    v.put("CLIPBOARDBINARY,1,2,3,0", Bytes{1, 2});
    EXPECT_EQ(v.decompressor.refusedSlots(), 0);
    EXPECT_EQ(v.decompressor.getAvailableColorModes(), 56);
}

// The empty values do not reach the recorder, which leaves one live call. Turning recording on
// replays the held CURSORPOS, making two, while the renderer's MousePos count stays at 1: a replay
// goes to the recorder alone.
TEST(ConferenceDecompressor, EmptyValuesAreIgnoredAlsoForRecording)
{
    Viewer v;
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    v.decompressor.Recorder(FRef<FEngineRecorder>(recorder));
    v.put("CURSORPOS", Bytes{});
    v.put("IMG:0:0:0", Bytes{});
    v.put("CURSORPOS", Bytes{1, 0, 0, 0, 1, 0, 0, 0});
    const auto calls = recorder->taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, "CURSORPOS");
    recorder->setRecording(true);  // the received slots, replayed
    EXPECT_EQ(recorder->taken().size(), 2u);
    EXPECT_EQ(v.renderer->calls("MousePos"), 1);
}

// Only what the codec uses stays for a recording that begins later: one
// value per side slot and per block position, none of refused or ignored
// names, none of cleared names.
TEST(ConferenceDecompressor, OnlyTheSlotsInUseAreHeldAndAClearDropsThem)
{
    Viewer v;
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    v.decompressor.Recorder(FRef<FEngineRecorder>(recorder));
    v.counter(1);
    const Slot block{.batch = 1, .last = 1};
    v.put(block);
    v.put("CURSORPOS", Bytes{1, 0, 0, 0, 2, 0, 0, 0});
    v.put("DESKTOPLOCKED", Bytes{1, 0, 0, 0});
    const long inUse = 4;
    const long inUseBytes = 4 + static_cast<long>(block.value().size()) + 8 + 4;
    EXPECT_EQ(v.decompressor.heldSlots(), inUse);
    EXPECT_EQ(v.decompressor.heldSlotBytes(), inUseBytes);

    // Thousands of names the codec refuses or ignores, and the same block
    // position under other names and a later generation.
    for (int i = 0; i < 2000; ++i) {
        // A name that is not a known side slot is tried as an image slot, so these values count as
        // refused, while the clipboard names below do not.
        v.put("JUNK" + std::to_string(i), Bytes(2048, static_cast<unsigned char>(i)));  // no valid header
        v.put("CLIPBOARDBINARY,7," + std::to_string(i) + ",1,0", Bytes(64, 1));
    }
    v.put("CURSOR", Bytes((1u << 20) + 1, 1));
    v.put("CURSORPOS", Bytes{1, 0});
    EXPECT_EQ(v.decompressor.refusedSlots(), 2000);
    // A picture's place comes from its header, not its name, so the 50 names share one place and
    // the last, ending in 49, is kept. The generation is a fixed-width field, so the byte total
    // stays the same.
    Slot renamed = block;
    renamed.generation = 2;
    for (int i = 0; i < 50; ++i) {
        v.put("IMG:0:0:0:" + std::to_string(i), renamed.value());
    }
    EXPECT_EQ(v.decompressor.heldSlots(), inUse);
    EXPECT_EQ(v.decompressor.heldSlotBytes(), inUseBytes);

    // A recording that begins now gets the slots in use, in order of first arrival.
    const size_t live = recorder->taken().size();
    recorder->setRecording(true);
    std::vector<std::string> replayed;
    const auto calls = recorder->taken();
    for (size_t i = live; i < calls.size(); ++i) {
        replayed.push_back(calls[i].slot);
    }
    EXPECT_EQ(replayed, (std::vector<std::string>{"IMGCOUNTER", "CURSORPOS", "DESKTOPLOCKED", "IMG:0:0:0:49"}));

    // Clears: one name, a wildcard, all.
    v.put("CURSORPOS", Bytes{});
    EXPECT_EQ(v.decompressor.heldSlots(), inUse - 1);
    v.put(Slot{.column = 1, .batch = 1});
    EXPECT_EQ(v.decompressor.heldSlots(), inUse);
    v.put("IMG:*", Bytes{});
    // Two image slots go: the renamed block and the one in column 1. The counter and the lock
    // state stay until the plain wildcard.
    EXPECT_EQ(v.decompressor.heldSlots(), inUse - 2);
    v.put("*", Bytes{});
    EXPECT_EQ(v.decompressor.heldSlots(), 0);
    EXPECT_EQ(v.decompressor.heldSlotBytes(), 0);
    EXPECT_EQ(v.decompressor.blockEntries(), 2);  // a clear leaves the picture shown

    // A new picture size drops the blocks of the former one.
    v.put(Slot{.batch = 2});
    v.put(Slot{.screenW = 1024, .screenH = 512, .column = 3, .batch = 3});
    EXPECT_EQ(v.decompressor.heldSlots(), 1);
    EXPECT_EQ(v.decompressor.heldSlotBytes(),
              static_cast<long>(Slot{.screenW = 1024, .screenH = 512, .column = 3, .batch = 3}.value().size()));
}

// Small slots that announce another picture size in every batch: the viewer
// makes a new canvas at most once an interval, holds the pictures of a size
// it has not made yet, and draws the last size once the interval has passed,
// also when nothing more arrives (the engine calls followDueSize).
TEST(ConferenceDecompressor, SizeChangesAreFollowedAtMostOnceAnIntervalAndTheLastIsDrawn)
{
    Viewer v;
    int64_t now = 0;
    v.decompressor.sizeClock([&] { return now; });
    v.counter(1);
    v.put(Slot{.batch = 1, .last = 1});
    v.decompressor.forceRender(false);
    EXPECT_EQ(v.renderer->calls("Initialize"), 1);
    const int drawn = v.renderer->calls("PutFrameData");
    EXPECT_EQ(drawn, 1);

    now = 5000;
    // 80 bytes each: a header and a picture that does not decode.
    auto small = [](int batch, int width, int height) {
        Bytes b = Slot{.screenW = width, .screenH = height, .batch = batch, .last = 1}.value();
        // The 56 bytes of header stay intact and 24 of the picture remain, so the size is accepted
        // while the picture cannot be drawn.
        b.resize(80);
        return b;
    };
    // The first round asks for 768 × 512 and is followed, as the last change lies 5000 back. The
    // other 999 rounds happen at the same instant and make no further canvas.
    for (int i = 0; i < 1000; ++i) {
        v.put("IMG:0:0:0", small(2 + i, i % 2 ? 1024 : 768, 512));
        v.decompressor.forceRender(false);
    }
    EXPECT_EQ(v.renderer->calls("Initialize"), 2);  // the first change only
    EXPECT_EQ(v.renderer->xRes(), 768);
    EXPECT_EQ(v.decompressor.refusedSlots(), 0);
    // The last size, with a picture: it waits for its canvas.
    v.put(Slot{.screenW = 1024, .screenH = 768, .column = 3, .batch = 2000, .last = 1, .colour = 0x00334455});
    v.decompressor.forceRender(false);
    v.decompressor.followDueSize();
    EXPECT_EQ(v.renderer->calls("Initialize"), 2);
    EXPECT_EQ(v.renderer->calls("PutFrameData"), drawn);

    // 1000 units later the change is due. followDueSize makes the canvas and draws the held
    // picture without another slot arriving; x = 800 lies in column 3, which starts at 768.
    now = 6000;
    v.decompressor.followDueSize();
    EXPECT_EQ(v.renderer->calls("Initialize"), 3);
    EXPECT_EQ(v.renderer->xRes(), 1024);
    EXPECT_EQ(v.renderer->yRes(), 768);
    EXPECT_EQ(v.renderer->calls("PutFrameData"), drawn + 1);
    EXPECT_EQ(v.at(800, 10), 0x00334455u);
    EXPECT_EQ(v.decompressor.sizeChangesFollowed(), 3);

    // Away and back within the interval: the canvas shown is kept.
    v.put("IMG:0:0:0", small(2001, 640, 480));
    v.put(Slot{.screenW = 1024, .screenH = 768, .column = 2, .batch = 2002, .last = 1, .colour = 0x00667788});
    v.decompressor.forceRender(false);
    // 640 × 480 was not followed, since the clock still stands at 6000, when the last canvas was
    // made. The return to 1024 × 768 matches the canvas shown, so the block drawn earlier in
    // column 3 survives beside the new one.
    EXPECT_EQ(v.renderer->calls("Initialize"), 3);
    EXPECT_EQ(v.at(600, 10), 0x00667788u);
    EXPECT_EQ(v.at(800, 10), 0x00334455u);
}

// Each fault against a viewer that already shows a picture.
TEST(ConferenceDecompressor, FaultsAreRefusedAndChangeNothingElse)
{
    struct Case {
        const char* name;
        std::string slot;
        Bytes value;
        bool counted;  // refused as an image slot
    };
    auto header = [](Slot s, std::function<void(FEngineConferenceHeader&)> change) {
        Bytes v = s.value();
        FEngineConferenceHeader h = conferenceHeaderOf(v);
        change(h);
        h.write(v.data());
        return v;
    };
    // Both far-off left values are multiples of 256, so a check for block edges alone would let
    // them pass, and adding 256 to 2^31 - 256 does not fit a signed 32-bit number. The oversized
    // PNG has a valid header and the thumbnail is no image slot, so neither counts as refused.
    std::vector<Case> cases = {
        {"shorter than a header", "IMG:0:0:0", Bytes(55, 1), true},
        {"left 2^31 - 256", "IMG:0:0:0", header(Slot{.batch = 5}, [](auto& h) { h.block.left = 0x7FFFFF00; }), true},
        {"left -256", "IMG:0:0:0", header(Slot{.batch = 5}, [](auto& h) { h.block.left = -256; h.block.right = -1; }), true},
        {"left not a block edge", "IMG:0:0:0", header(Slot{.batch = 5}, [](auto& h) { h.block.left = 10; }), true},
        {"right past the block", "IMG:0:0:0", header(Slot{.batch = 5}, [](auto& h) { h.block.right = 256; }), true},
        {"bottom past the screen", "IMG:0:0:0", header(Slot{.batch = 5}, [](auto& h) { h.block.bottom = 256; }), true},
        {"index 9", "IMG:0:0:9", header(Slot{.batch = 5}, [](auto& h) { h.pictureIndex = 9; }), true},
        {"index -1", "IMG:0:0:0", header(Slot{.batch = 5}, [](auto& h) { h.pictureIndex = -1; }), true},
        {"screen 100000 × 100000", "IMG:0:0:0",
         header(Slot{.batch = 5}, [](auto& h) { h.screenWidth = h.screenHeight = 100000; }), true},
        {"screen 0 wide", "IMG:0:0:0", header(Slot{.batch = 5}, [](auto& h) { h.screenWidth = 0; }), true},
        {"PNG larger than its block", "IMG:0:0:1",
         Slot{.index = 1, .batch = 5, .last = 1, .colour = 0x00FFFFFF, .pictureW = 300, .pictureH = 300}.value(), false},
        {"huge MONITORTHUMB", "MONITORTHUMB", zlibForm(Bytes(100, 1), 0xFFFFFFF0u), false},
    };
    for (const Case& c : cases) {
        Viewer v;
        v.counter(1);
        v.put(Slot{.batch = 1, .last = 1, .colour = 0x00123456});
        v.decompressor.forceRender(false);
        const auto picture = v.renderer->picture();
        const long entries = v.decompressor.blockEntries();
        v.put(c.slot, c.value);
        // Passing true draws whatever is held, so a bad picture cannot go unnoticed by waiting for
        // the end of its batch.
        v.decompressor.forceRender(true);
        EXPECT_EQ(v.renderer->picture(), picture) << c.name;
        EXPECT_EQ(v.renderer->xRes(), 512) << c.name;
        EXPECT_EQ(v.renderer->calls("Initialize"), 1) << c.name;
        EXPECT_EQ(v.decompressor.refusedSlots(), c.counted ? 1 : 0) << c.name;
        // A slot that is not counted as refused may take a place in the block table, so the number
        // of entries is compared only for the counted ones.
        if (c.counted) {
            EXPECT_EQ(v.decompressor.blockEntries(), entries) << c.name;
        }
        long thumbs = 0;
        v.decompressor.GetMonitorThumbnail(&thumbs);
        EXPECT_EQ(thumbs, 0) << c.name;
    }
}

}  // namespace kmo_test
