// The capture thread's pictures racing the main thread's changes: choosing
// another camera or none, stopping and starting, and the delegate replaced or
// cleared while samples arrive. The scripted camera delivers ffmpeg's testsrc.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "FxVideoCaptureController.h"
#include "PeerProcess.h"
#include "ScriptedCamera.h"
#include "TestMainLoop.h"

namespace FSpace {
namespace {

using Testing::ScriptedCamera;

// Counts samples and checks each one is whole while it is handed over.
class CountingDelegate : public VideoCaptureDelegate {
public:
    void updateDeviceList(const FxCaptureDevices&) override {}
    void videoCapturingAuthorized(bool) override {}
    void capturedVideoSample(const FCameraSample& sample) override
    {
        if (sample.width != 320 || sample.height != 240 || sample.planes[0] == nullptr)
            ++broken;
        ++samples;
    }
    std::atomic<int> samples{0};
    std::atomic<int> broken{0};
};

TEST(CaptureControllerRaces, SamplesSurviveChoicesStopsAndDelegateSwaps)
{
    Testing::ScopedTestMainLoop loop;
    auto camera = ScriptedCamera::create();
    camera->plugIn();
    auto controller = std::make_unique<FxVideoCaptureController>(camera);
    controller->setPreferredVideoSize(320, 240);
    auto first = std::make_shared<CountingDelegate>();
    auto second = std::make_shared<CountingDelegate>();
    auto device = controller->availableVideoDevices().at(0);
    int delivered = 0;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(loop->post([&, round] {
            controller->setDelegate(round % 2 ? second : first);
            controller->useCaptureDevice(device, {});
            controller->startCaptureSessionWithOrientation(4);
        }));
        ASSERT_TRUE(loop->drain());
        // Wait for pictures of this round, then change everything while they flow.
        auto& current = round % 2 ? *second : *first;
        const int before = current.samples;
        ASSERT_TRUE(Testing::waitUntil([&] { return current.samples > before; }, 60000, 2));
        ASSERT_TRUE(loop->post([&] {
            controller->setDelegate(nullptr);
            controller->useCaptureDevice(nullptr, {});
        }));
        ASSERT_TRUE(loop->drain());
        EXPECT_FALSE(controller->isCapturing());
        delivered = first->samples + second->samples;
    }
    EXPECT_GT(delivered, 0);
    EXPECT_EQ(first->broken + second->broken, 0);
    ASSERT_TRUE(loop->post([&] { controller.reset(); }));
    ASSERT_TRUE(loop->drain());
    EXPECT_EQ(camera->openStreams(), 0);
}

}  // namespace
}  // namespace FSpace
