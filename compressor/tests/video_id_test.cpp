// Alone in its program: identifiers are counted per process.

#include <gtest/gtest.h>

#include "screen_pair.h"

namespace kmo_test {

TEST(NewVideoId, FirstTwoOfTheProcessAreOneAndTwoAcrossCompressors)
{
    auto grabber = FRef<FEngineImageGrabber>(new ScriptedGrabber(64, 48, 1));
    FEngineSimpleCompressor a(grabber, FRef<FClipboardSplitterManager>());
    FEngineSimpleCompressor b(grabber, FRef<FClipboardSplitterManager>());
    a.GetNextFrame();
    b.GetNextFrame();
    EXPECT_EQ(a.videoId(), 1);
    EXPECT_EQ(b.videoId(), 2);
}

}  // namespace kmo_test
