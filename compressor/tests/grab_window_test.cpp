// The window between a codec asking the grabber for the changed bounds and
// grabbing them: the screen goes on changing meanwhile (the sharer's desktop
// is not held for the codec), and what changed outside the grabbed rectangle
// must still reach the viewer with a later pass.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "screen_pair.h"

namespace kmo_test {

namespace {

// Runs one step just before its next grab reads the pixels, as if the screen
// changed (or the grabber was told to forget) after the codec took the bounds.
class RacedGrabber : public ScriptedGrabber {
public:
    using ScriptedGrabber::ScriptedGrabber;

    void duringNextGrab(std::function<void(ScriptedGrabber&)> step) { m_due = std::move(step); }
    bool stepPending() const { return static_cast<bool>(m_due); }

    void getFrameData(FWinRect& rect, FRef<TFBinary<unsigned char>>& difference, FRef<TFBinary<unsigned char>>& full,
                      unsigned int& stride, bool wantDifference, bool wantFull, bool third) override
    {
        if (m_due) {
            auto step = std::move(m_due);
            m_due = nullptr;
            step(*this);
        }
        ScriptedGrabber::getFrameData(rect, difference, full, stride, wantDifference, wantFull, third);
    }

private:
    std::function<void(ScriptedGrabber&)> m_due;  // the codecs grab on the test's thread here
};

// A codec from the raced grabber to an offscreen renderer: each pass hands
// what the compressor produced straight to the decompressor.
struct Pipeline {
    FRef<RacedGrabber> grabber;
    FRef<OffscreenRenderer> renderer;
    std::function<void()> pass;
    std::shared_ptr<void> codec;
};

Pipeline simpleCodec(int width, int height)
{
    struct Codec {
        Codec(FRef<FEngineImageGrabber> grabber, FRef<FEngineImageRenderer> renderer)
            : compressor(grabber, FRef<FClipboardSplitterManager>(new FClipboardSplitterManager(50000))),
              decompressor(renderer)
        {
        }
        FEngineSimpleCompressor compressor;
        FEngineSimpleDecompressor decompressor;
    };
    Pipeline p{FRef<RacedGrabber>(new RacedGrabber(width, height, 5)), FRef<OffscreenRenderer>(new OffscreenRenderer),
               {}, {}};
    auto codec = std::make_shared<Codec>(FRef<FEngineImageGrabber>(p.grabber), FRef<FEngineImageRenderer>(p.renderer));
    p.pass = [c = codec.get()] { EXPECT_EQ(c->decompressor.PutFrame(c->compressor.GetNextFrame()), 0); };
    p.codec = codec;
    return p;
}

Pipeline conferenceCodec(int width, int height)
{
    struct Codec {
        Codec(FRef<FEngineImageGrabber> grabber, FRef<FEngineImageRenderer> renderer)
            : compressor(grabber, FRef<FClipboardSplitterManager>(new FClipboardSplitterManager(50000)), 256, 256, 0),
              decompressor(renderer)
        {
            compressor.ColorMode(FEngineImageColorMode32);
            compressor.setClock([] { return uint64_t{1000}; });
        }
        FEngineConferenceCompressor compressor;
        FEngineConferenceDecompressor decompressor;
    };
    Pipeline p{FRef<RacedGrabber>(new RacedGrabber(width, height, 5)), FRef<OffscreenRenderer>(new OffscreenRenderer),
               {}, {}};
    auto codec = std::make_shared<Codec>(FRef<FEngineImageGrabber>(p.grabber), FRef<FEngineImageRenderer>(p.renderer));
    p.pass = [c = codec.get()] {
        FEngineSlotMap out = c->compressor.getDataForSlots();
        for (long i = 0; i < out.getCount(); ++i)
            c->decompressor.putSlotData(out[i].key, out[i].value);
        c->decompressor.forceRender(false);
    };
    p.codec = codec;
    return p;
}

bool covers(const FWinRect& outer, const FWinRect& inner)
{
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

struct Case {
    const char* name;
    Pipeline (*make)(int width, int height);
};

class GrabWindow : public ::testing::TestWithParam<Case> {};

// The screen is larger than the conference codec's 256-pixel blocks, so
// that neither codec grabs the whole of it for a corner's change.
TEST_P(GrabWindow, AChangeOutsideTheGrabbedBoundsIsSentByTheNextPass)
{
    Pipeline p = GetParam().make(700, 400);
    p.pass();
    ASSERT_EQ(p.grabber->differingPixels(*p.renderer), 0) << "first picture";

    // The codec takes the top-left corner's bounds; the bottom-right corner
    // changes before it grabs them.
    p.grabber->fillRect(FWinRect(0, 0, 7, 7), 0x00C01010);
    const FWinRect late(680, 380, 695, 395);
    p.grabber->duringNextGrab([&](ScriptedGrabber& g) { g.fillRect(late, 0x0010C010); });
    p.pass();
    ASSERT_FALSE(p.grabber->stepPending()) << "the pass grabbed nothing";
    EXPECT_GT(p.grabber->differingPixels(*p.renderer), 0) << "the late change was grabbed: no window";
    EXPECT_TRUE(p.grabber->detectChanges());
    EXPECT_TRUE(covers(p.grabber->getChangedRectangleBounds(), late));

    p.pass();
    EXPECT_EQ(p.grabber->differingPixels(*p.renderer), 0);
    EXPECT_FALSE(p.grabber->detectChanges());
}

// Told to forget its previous picture in the window: the grab of the
// corner's bounds is all the grabber has, so the next pass still takes the
// whole picture.
TEST_P(GrabWindow, AnInvalidationBeforeAPartialGrabLeavesTheWholePictureDue)
{
    Pipeline p = GetParam().make(700, 400);
    p.pass();
    ASSERT_EQ(p.grabber->differingPixels(*p.renderer), 0) << "first picture";

    p.grabber->fillRect(FWinRect(0, 0, 7, 7), 0x00C01010);
    const int invalidated = p.grabber->invalidateCount();
    p.grabber->duringNextGrab([](ScriptedGrabber& g) { g.Invalidate(); });
    p.pass();
    ASSERT_FALSE(p.grabber->stepPending()) << "the pass grabbed nothing";
    ASSERT_EQ(p.grabber->invalidateCount(), invalidated + 1);
    EXPECT_TRUE(p.grabber->detectChanges());
    EXPECT_TRUE(covers(p.grabber->getChangedRectangleBounds(), FWinRect(0, 0, 699, 399)));

    p.pass();
    EXPECT_EQ(p.grabber->differingPixels(*p.renderer), 0);
    EXPECT_FALSE(p.grabber->detectChanges());
}

INSTANTIATE_TEST_SUITE_P(Codecs, GrabWindow,
                         ::testing::Values(Case{"Simple", simpleCodec}, Case{"Conference", conferenceCodec}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace kmo_test
