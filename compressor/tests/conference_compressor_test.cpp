/*
 * Runs the conference compressor against a scripted screen and checks the named entries that a
 * step hands out. A test changes pixels, cursor, lock state, clipboard or clock, calls step and
 * compares the returned names and bytes; where the picture itself matters, it is decoded back into
 * pixels. The compressor carries batch, picture index, generation and last published values from
 * one step to the next, so an extra or missing step shifts the numbers expected later.
 */
#include <gtest/gtest.h>

#include <set>

#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "screen_pair.h"

namespace kmo_test {

namespace {

using Entries = std::vector<std::pair<std::string, Bytes>>;

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB
};

// Splits an image value into its 56-byte header and the encoded picture behind it, and picks the
// decoder by pictureType: 4 is PNG, 2 is GIF, anything else is read as JPEG. The value must hold
// at least 56 bytes, as the picture's length is found by subtraction. A picture that fails to
// decode gives width and height 0 and no pixels.
Decoded decodeEntry(const Bytes& value)
{
    Decoded out;
    const FEngineConferenceHeader h = conferenceHeaderOf(value);
    TFBinary<unsigned char> in(value.data() + 56, static_cast<long>(value.size() - 56));
    FEncPictureRgbGif gif;
    FEncPictureRgbJpeg jpeg(85);
    FEncPictureRgbPng png;
    FEncPicture<TFEncColorRgb<unsigned char>>* coder =
        h.pictureType == 4 ? static_cast<FEncPicture<TFEncColorRgb<unsigned char>>*>(&png)
        : h.pictureType == 2 ? static_cast<FEncPicture<TFEncColorRgb<unsigned char>>*>(&gif) : &jpeg;
    TFEncColorRgb<unsigned char>* pixels = nullptr;
    if (coder->deserialize(in) != 0 || coder->getData(&pixels) != 0)
        return out;
    out.width = coder->Width();
    out.height = coder->Height();
    for (long i = 0; i < static_cast<long>(out.width) * out.height; ++i)
        out.pixels.push_back(static_cast<uint32_t>(pixels[i].r) << 16 | pixels[i].g << 8 | pixels[i].b);
    return out;
}

// A screen whose first block holds exactly n colours (none of them the key
// colour) in 4 × 4 cells, so that a 16 × 16 square holds at most 16.
void paintColours(ScriptedGrabber& g, int n)
{
    // The cell number x / 4 + 64 * (y / 4) runs from 0 to 4095, so n up to 4096 gives exactly n
    // colours. With n = 1000 they run from 0x00100000 to 0x00100000 + 2997 in steps of 3.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            g.setPixel(x, y, static_cast<uint32_t>(0x00100000 + ((x / 4 + 64 * (y / 4)) % n) * 3));
}

}  // namespace

// A 300 × 260 screen in blocks of 256 gives two columns and two rows, sent row by row with the
// side slots behind them. The first step has nothing to compare with, so the four blocks come as
// base pictures with index 0.
TEST(ConferenceCompressor, FirstStepHeadersNamesAndSideSlots)
{
    ConferencePair pair(300, 260, 1, 32);
    pair.grabberImpl->setMousePos(7, 8);
    const Entries e = pair.step(false);
    EXPECT_EQ(namesOf(e), (std::vector<std::string>{"IMG:0:0:0", "IMG:1:0:0", "IMG:0:1:0", "IMG:1:1:0", "IMGCOUNTER",
                                                   "CURSOR", "CURSORPOS", "MONITORTHUMB"}));
    const Bytes& last = *entry(e, "IMG:1:1:0");
    // The 14 little-endian fields fill the 56 bytes: picture type, screen width and height, block
    // left, top, right and bottom (inclusive), picture index, generation, batch, last-in-batch
    // flag and colour mode, then two zeros.
    const int32_t expected[] = {4, 300, 260, 256, 256, 299, 259, 0, 1, 1, 1, 32, 0, 0};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(fReadLE32(&last[4 * static_cast<size_t>(i)]), expected[i]) << "field at " << 4 * i;
    EXPECT_EQ(conferenceHeaderOf(*entry(e, "IMG:0:0:0")).lastInBatch, 0);
    EXPECT_EQ(*entry(e, "IMGCOUNTER"), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(*entry(e, "CURSOR"), Bytes{0xFF});
    EXPECT_EQ(*entry(e, "CURSORPOS"), (Bytes{7, 0, 0, 0, 8, 0, 0, 0}));
    const Decoded d = decodeEntry(last);
    EXPECT_EQ(d.width, 44);
    EXPECT_EQ(d.height, 4);
    EXPECT_EQ(pair.compressor.getAvailableColorModes(), 56);
    // Every produced name but the thumbnail is listed for the engine to clear.
    const FList<FGStr<wchar_t>> names = pair.compressor.shutdown();
    EXPECT_EQ(names.getCount(), 7);
}

// Batch numbers count steps, not published batches: the first step is 1, the quiet one silently
// takes 2, and the changed one publishes 3. A reader of IMGCOUNTER therefore has to accept gaps.
TEST(ConferenceCompressor, NoChangeNoImageButTheCounterAdvances)
{
    ConferencePair pair(300, 260, 1, 32);
    pair.step(false);
    const Entries quiet = pair.step(false);
    EXPECT_TRUE(quiet.empty()) << namesOf(quiet).size();
    pair.grabberImpl->setPixel(10, 10, 0x00000001);
    const Entries changed = pair.step(false);
    EXPECT_EQ(namesOf(changed), (std::vector<std::string>{"IMG:0:0:1", "IMGCOUNTER"}));
    EXPECT_EQ(*entry(changed, "IMGCOUNTER"), (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(conferenceHeaderOf(*entry(changed, "IMG:0:0:1")).lastInBatch, 1);
}

// The rectangle from x = 250 to 260 crosses the block edge at 256, so both neighbours get an
// overlay. They share batch 2, and only the second carries the last flag, which tells a viewer
// that the batch is complete.
TEST(ConferenceCompressor, TwoBlocksInOneBatch)
{
    ConferencePair pair(600, 300, 1, 32);
    pair.step(false);
    pair.grabberImpl->fillRect(FWinRect(250, 10, 260, 20), 0x00ABCDEF);
    const Entries e = pair.step(false);
    EXPECT_EQ(namesOf(e), (std::vector<std::string>{"IMG:0:0:1", "IMG:1:0:1", "IMGCOUNTER"}));
    EXPECT_EQ(conferenceHeaderOf(e[0].second).lastInBatch, 0);
    EXPECT_EQ(conferenceHeaderOf(e[1].second).lastInBatch, 1);
    EXPECT_EQ(conferenceHeaderOf(e[0].second).batch, 2);
    EXPECT_EQ(conferenceHeaderOf(e[1].second).batch, 2);
    EXPECT_EQ(fReadLE32(e[2].second.data()), 2);
}

// Mode 32 gives PNG (4) for both counts. Modes 8 and 16 give GIF (2) at 255 colours and JPEG (1)
// at 256, so the two counts sit on either side of the switch.
TEST(ConferenceCompressor, PictureTypeByColourCountAndMode)
{
    struct Case {
        int mode, colours, type;
    } cases[] = {{8, 255, 2}, {8, 256, 1}, {16, 255, 2}, {16, 256, 1}, {32, 255, 4}, {32, 256, 4}};
    for (const Case& c : cases) {
        ConferencePair pair(256, 256, 1, c.mode);
        paintColours(*pair.grabberImpl, c.colours);
        const Entries e = pair.step(false);
        ASSERT_NE(entry(e, "IMG:0:0:0"), nullptr);
        EXPECT_EQ(conferenceHeaderOf(*entry(e, "IMG:0:0:0")).pictureType, c.type) << c.mode << "/" << c.colours;
        EXPECT_EQ(conferenceHeaderOf(*entry(e, "IMG:0:0:0")).colorMode, c.mode);
    }
}

// The test encodes the same screen itself at the expected quality, 70 for mode 16 and 50 for mode
// 8, and compares byte for byte. This depends on the encoder giving equal output for equal input,
// and on 1000 colours being enough to make both modes choose JPEG.
TEST(ConferenceCompressor, JpegQualityFollowsTheMode)
{
    for (int mode : {16, 8}) {
        ConferencePair pair(256, 256, 3, mode);
        paintColours(*pair.grabberImpl, 1000);
        const Entries e = pair.step(false);
        const Bytes& value = *entry(e, "IMG:0:0:0");
        ASSERT_EQ(conferenceHeaderOf(value).pictureType, 1);
        std::vector<TFEncColorRgb<unsigned char>> rgb;
        for (uint32_t p : pair.grabberImpl->screen())
            rgb.push_back({static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                           static_cast<unsigned char>(p)});
        FEncPictureRgbJpeg jpeg(mode == 16 ? 70 : 50);
        ASSERT_EQ(jpeg.create(256, 256, rgb.data()), 0);
        TFBinary<unsigned char> expected;
        ASSERT_EQ(jpeg.serialize(expected), 0);
        EXPECT_EQ(Bytes(value.begin() + 56, value.end()), Bytes(expected.Data(), expected.Data() + expected.Size()))
            << mode;
    }
}

// A block takes four overlays on a base; the fifth change starts over with index 0 and raises the
// generation. The first step sends the base of generation 1, so the six changes give indexes 1 to
// 4 in generation 1, then 0 and 1 in generation 2.
TEST(ConferenceCompressor, OverlayIndexesThenANewBaseOfTheNextGeneration)
{
    ConferencePair pair(256, 256, 1, 32);
    pair.step(false);
    std::vector<std::string> names;
    std::vector<int> generations;
    for (int i = 0; i < 6; ++i) {
        pair.grabberImpl->setPixel(i, 0, 0x00000010u + static_cast<uint32_t>(i));
        const Entries e = pair.step(false);
        names.push_back(e.at(0).first);
        generations.push_back(conferenceHeaderOf(e.at(0).second).generation);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"IMG:0:0:1", "IMG:0:0:2", "IMG:0:0:3", "IMG:0:0:4", "IMG:0:0:0",
                                              "IMG:0:0:1"}));
    EXPECT_EQ(generations, (std::vector<int>{1, 1, 1, 1, 2, 2}));
}

// A block's counter is 1 after its base and grows by one with an overlay; at 5 the next touch
// brings a new base. A touched block without changed pixels is sent only when its counter has
// reached that limit. Filling a row with the colour it already has is how the test touches a block
// without changing it.
TEST(ConferenceCompressor, UnchangedBlockSkippedBelowTheLimitAndSentAtItsEnds)
{
    ConferencePair pair(512, 256, 1, 32);
    pair.grabberImpl->fillRect(FWinRect(0, 0, 511, 255), 0x00404040);
    pair.step(false);
    // Block 1 reaches counter 5 through four overlays.
    for (int i = 0; i < 4; ++i) {
        pair.grabberImpl->setPixel(300 + i, 5, 0x00010101);
        EXPECT_EQ(pair.step(false).at(0).first, "IMG:1:0:" + std::to_string(i + 1));
    }
    // A touch spanning both blocks that changes only block 0: block 0 (counter
    // 1) sends an overlay; block 1 (counter 5) a base picture although unchanged.
    pair.grabberImpl->fillRect(FWinRect(0, 100, 511, 100), 0x00404040);
    pair.grabberImpl->setPixel(3, 3, 0x00777777);
    Entries e = pair.step(false);
    EXPECT_EQ(namesOf(e), (std::vector<std::string>{"IMG:0:0:1", "IMG:1:0:0", "IMGCOUNTER"}));
    EXPECT_EQ(conferenceHeaderOf(*entry(e, "IMG:1:0:0")).generation, 2);
    // Now both sit below the limit: the unchanged one is skipped.
    pair.grabberImpl->fillRect(FWinRect(0, 100, 511, 100), 0x00404040);
    pair.grabberImpl->setPixel(4, 3, 0x00777777);
    e = pair.step(false);
    EXPECT_EQ(namesOf(e), (std::vector<std::string>{"IMG:0:0:2", "IMGCOUNTER"}));
}

// A switch makes the next step send a base even though no pixel was set since the last one. The
// generation goes on counting instead of restarting at 1, so a viewer can tell the new base from
// older pictures.
TEST(ConferenceCompressor, MonitorSwitchSendsBasesOfTheNextGeneration)
{
    ConferencePair pair(256, 256, 1, 32);
    pair.step(false);
    // Five changes make a cycle of four overlays and a base. Changes 5 and 10 send the bases of
    // generations 2 and 3, and the switch then brings 4.
    for (int i = 0; i < 10; ++i) {  // two full cycles: generation 3
        pair.grabberImpl->setPixel(i, 1, 0x00020202u * static_cast<uint32_t>(i + 1));
        pair.step(false);
    }
    pair.compressor.setMonitorByExternalId(2);
    const Entries e = pair.step(false);
    ASSERT_NE(entry(e, "IMG:0:0:0"), nullptr);
    EXPECT_EQ(conferenceHeaderOf(*entry(e, "IMG:0:0:0")).generation, 4);
    EXPECT_EQ(pair.grabberImpl->calls().back(), "SetMonitorByExternalId 2");
}

// 1366 is 5 * 256 + 86, so column 5 is cut at the screen edge, while 768 is exactly 3 * 256 and
// row 2 keeps its full height.
TEST(ConferenceCompressor, NarrowLastColumn)
{
    ConferencePair pair(1366, 768, 2, 32);
    const Entries e = pair.step(false);
    const Bytes& value = *entry(e, "IMG:5:2:0");
    const FEngineConferenceHeader h = conferenceHeaderOf(value);
    EXPECT_EQ(h.block.left, 1280);
    EXPECT_EQ(h.block.right, 1365);
    EXPECT_EQ(h.block.calcWidth(), 86);
    EXPECT_EQ(decodeEntry(value).width, 86);
    EXPECT_EQ(decodeEntry(value).height, 256);
}

// What an overlay holds depends on the base under it. Over GIF and PNG it carries just the changed
// pixel; over JPEG it repaints the whole 16 × 16 square, 256 pixels. Pixel (40, 40) lies in square
// 40 / 16 = 2 both ways, so opaque pixels may only appear from 32 to 47.
TEST(ConferenceCompressor, OverlaysCoverSquaresOverJpegAndPixelsOverGifAndPng)
{
    struct Case {
        int mode, colours;
        long opaque;  // pixels of the overlay that are not the key colour
    } cases[] = {{16, 1000, 256}, {16, 20, 1}, {32, 1000, 1}};
    for (const Case& c : cases) {
        ConferencePair pair(256, 256, 4, c.mode);
        paintColours(*pair.grabberImpl, c.colours);
        pair.step(false);
        pair.grabberImpl->setPixel(40, 40, 0x00FF0000);
        const Entries e = pair.step(false);
        ASSERT_NE(entry(e, "IMG:0:0:1"), nullptr);
        const Decoded d = decodeEntry(*entry(e, "IMG:0:0:1"));
        long opaque = 0;
        for (size_t i = 0; i < d.pixels.size(); ++i) {
            if (d.pixels[i] != kEngineKeyColour) {
                ++opaque;
                EXPECT_EQ(static_cast<int>(i % 256) / 16, 2);
                EXPECT_EQ(static_cast<int>(i / 256) / 16, 2);
            }
        }
        EXPECT_EQ(opaque, c.opaque) << c.mode << "/" << c.colours;
        EXPECT_EQ(d.pixels[40 * 256 + 40], 0x00FF0000u);
    }
}

// The palette is padded to a power of two and to at least 4 entries: 1 colour gives 4, 5 give 8,
// 129 give 256. With 256 colours try256Image returns false and its outputs are not looked at.
TEST(ConferenceCompressor, PalettePaddingAndTheColourCut)
{
    auto grabber = FRef<FEngineImageGrabber>(new ScriptedGrabber(16, 16, 1));
    FEngineConferenceCompressor c(grabber, FRef<FClipboardSplitterManager>(), 256, 256, 0);
    struct Case {
        int colours;
        size_t palette;
        bool ok;
    } cases[] = {{1, 4, true}, {4, 4, true}, {5, 8, true}, {8, 8, true}, {9, 16, true},
                 {128, 128, true}, {129, 256, true}, {255, 256, true}, {256, 0, false}};
    for (const Case& k : cases) {
        TFBinary<unsigned char> pixels;
        unsigned char* p = pixels.resize(300 * 4);
        for (int i = 0; i < 300; ++i)
            fWriteLE32(p + 4 * i, static_cast<int32_t>(0xFF000000u | static_cast<uint32_t>(i % k.colours) * 7));
        std::vector<unsigned char> indices;
        std::vector<FEngineConferenceCompressor::Pixel> palette;
        // Both start values differ from the expected results, so a call that leaves them untouched
        // fails the test.
        long transparent = 5;
        bool allKey = true;
        EXPECT_EQ(c.try256Image(pixels, indices, palette, transparent, allKey, nullptr, 20), k.ok) << k.colours;
        if (!k.ok)
            continue;
        EXPECT_EQ(palette.size(), k.palette) << k.colours;
        EXPECT_EQ(indices.size(), 300u);
        EXPECT_EQ(transparent, -1);
        EXPECT_FALSE(allKey);
        EXPECT_EQ(indices[299], static_cast<unsigned char>(299 % k.colours));  // order of first appearance
        EXPECT_EQ(p[3], 0);  // alpha cleared in place
    }
}

// While paused, a step leaves out images, IMGCOUNTER and CURSORPOS, but lock state, clipboard,
// cursor shape and thumbnail still go out. The order of the four names is checked too.
TEST(ConferenceCompressor, PausedStepsCarryOnlySideSlots)
{
    ConferencePair pair(256, 256, 1, 32);
    pair.compressor.PauseStream(true);
    pair.grabberImpl->setLocked(1);
    pair.grabberImpl->setLocalClipboard(Bytes(10, 1));
    const Entries e = pair.step(false);
    std::vector<std::string> names = namesOf(e);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "DESKTOPLOCKED");
    EXPECT_EQ(names[1].rfind("CLIPBOARDBINARY", 0), 0u);
    EXPECT_EQ(names[2], "CURSOR");
    EXPECT_EQ(names[3], "MONITORTHUMB");
    // Resumed: the position is compared with the last one published (none yet).
    pair.compressor.PauseStream(false);
    EXPECT_NE(entry(pair.step(false), "CURSORPOS"), nullptr);
}

// Local clipboard data is published when its version is above the known one. Long data is split:
// 60000 bytes give a part of 50000 and one of 10000.
TEST(ConferenceCompressor, ClipboardVersions)
{
    ConferencePair pair(64, 64, 1, 32);
    pair.step(false);
    pair.grabberImpl->setLocalClipboard(Bytes(60000, 2));
    Entries e = pair.step(false);
    ASSERT_EQ(e.size(), 2u);  // two parts
    EXPECT_EQ(e[1].second.size(), 10000u);
    // Adding 5 puts the known version ahead of the one the next local change will get, so that
    // change is not published.
    pair.compressor.updateClipboardVersion(pair.grabber->getClipboardVersion() + 5);
    pair.grabberImpl->setLocalClipboard(Bytes(3, 2));  // not above the known version
    EXPECT_TRUE(pair.step(false).empty());
    pair.compressor.updateClipboardVersion(0);
    pair.compressor.setClipboardData(refOf(Bytes{4, 5}));
    EXPECT_TRUE(pair.step(false).empty());
}

// pair.now is the clock the compressor reads. A new thumbnail needs more than 12000 units since
// the last one: at exactly 12000 nothing comes, at 12001 it does. The painted rectangle makes the
// record differ, since an unchanged one would be held back.
TEST(ConferenceCompressor, ThumbnailPeriodAndRepeats)
{
    ConferencePair pair(256, 256, 1, 32);
    EXPECT_NE(entry(pair.step(false), "MONITORTHUMB"), nullptr);
    pair.grabberImpl->fillRect(FWinRect(0, 0, 40, 40), 0x00111111);
    pair.now += 12000;  // not more than the period
    EXPECT_EQ(entry(pair.step(false), "MONITORTHUMB"), nullptr);
    pair.now += 1;
    const Entries e = pair.step(false);
    ASSERT_NE(entry(e, "MONITORTHUMB"), nullptr);
    // The zlib form of the grabber's record.
    TFBinary<unsigned char> plain;
    FEncProviderZLib zlib;
    const Bytes& packed = *entry(e, "MONITORTHUMB");
    ASSERT_EQ(zlib.decode(packed.data(), static_cast<long>(packed.size()), plain), 0);
    EXPECT_EQ(Bytes(plain.Data(), plain.Data() + plain.Size()), bytesOf(pair.grabber->GetMonitorThumbnail(160, 120)));
    EXPECT_EQ(fReadLE32(plain.Data() + 404), 408);
    // A new video checks at once, but an unchanged record is not sent again.
    pair.compressor.BeginNewVideo(-1);
    EXPECT_EQ(entry(pair.step(false), "MONITORTHUMB"), nullptr);
}

// A recorder that starts late is handed the newest value of the slots published so far, base and
// overlay included, but not the thumbnail. Names are compared as a set, so neither order nor
// repeats matter.
TEST(ConferenceCompressor, RecordingGetsTheNewestSlotsThenEachStep)
{
    ConferencePair pair(256, 256, 1, 32);
    pair.step(false);
    pair.grabberImpl->setPixel(2, 2, 0x00123123);
    pair.step(false);
    auto recorder = FRef<TestRecorder>(new TestRecorder);
    pair.compressor.Recorder(FRef<FEngineRecorder>(recorder));
    recorder->setRecording(true);
    std::set<std::string> names;
    for (const RecordedCall& c : recorder->taken()) {
        EXPECT_EQ(c.type, 2);
        names.insert(c.slot);
    }
    EXPECT_EQ(names, (std::set<std::string>{"IMG:0:0:0", "IMG:0:0:1", "IMGCOUNTER", "CURSOR", "CURSORPOS"}));
    const size_t before = recorder->taken().size();
    pair.grabberImpl->setMousePos(50, 50);
    pair.step(false);
    // The position is handed over at once and again with the step's entries.
    EXPECT_EQ(recorder->taken().size(), before + 2);
}

namespace {

// Hands out a full buffer one pixel short: the block cannot be cut from it.
class ShortGrabber : public ScriptedGrabber {
public:
    using ScriptedGrabber::ScriptedGrabber;
    bool cut = false;
    // The base class fills the buffers first; then the full buffer, if there is one, loses its
    // last four bytes, which is one pixel. With cut off, a step runs normally.
    void getFrameData(FWinRect& rect, FRef<TFBinary<unsigned char>>& difference, FRef<TFBinary<unsigned char>>& full,
                      unsigned int& stride, bool a, bool b, bool c) override
    {
        ScriptedGrabber::getFrameData(rect, difference, full, stride, a, b, c);
        if (cut && full)
            full = fMakeBytes(full->Data(), full->Size() - 4);
    }
};

}  // namespace

// A failed step is not rolled back. Step 1 sends generation 1 in batch 1; the failed step uses up
// batch 2, generation 2 and the lock state; the step after it therefore sends overlay 1 of
// generation 2 in batch 3.
TEST(ConferenceCompressor, AShortBlockThrowsThreeAndKeepsTheStateChanged)
{
    auto grabberImpl = FRef<ShortGrabber>(new ShortGrabber(256, 256, 1));
    FEngineConferenceCompressor c(FRef<FEngineImageGrabber>(grabberImpl), FRef<FClipboardSplitterManager>(), 256, 256, 0);
    c.ColorMode(FEngineImageColorMode32);
    c.getDataForSlots();
    grabberImpl->cut = true;
    grabberImpl->setLocked(1);
    grabberImpl->setPixel(0, 0, 0x00FFFFFF);
    grabberImpl->setPixel(1, 0, 0x00FFFFFF);
    // Block 0 counter 1: an overlay from the difference buffer needs no full
    // pixels, so force a base through a monitor switch.
    c.setMonitorByExternalId(1);
    int thrown = 0;
    try {
        c.getDataForSlots();
    } catch (int e) {
        thrown = e;
    }
    EXPECT_EQ(thrown, 3);
    grabberImpl->cut = false;
    grabberImpl->setPixel(2, 0, 0x00FFFFFF);
    const FEngineSlotMap next = c.getDataForSlots();
    // The lock state was taken in the failed step; the batch counter went on;
    // the failed base picture counted its generation and set the counter.
    ASSERT_GE(next.getCount(), 2);
    EXPECT_EQ(narrow(next[0].key), "IMG:0:0:1");
    EXPECT_EQ(conferenceHeaderOf(bytesOf(next[0].value)).batch, 3);
    EXPECT_EQ(conferenceHeaderOf(bytesOf(next[0].value)).generation, 2);
    for (long i = 0; i < next.getCount(); ++i)
        EXPECT_NE(narrow(next[i].key), "DESKTOPLOCKED");
}

}  // namespace kmo_test
