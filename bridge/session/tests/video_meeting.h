/*
 * Builds a running two-member meeting for camera-video tests and takes it down in a fixed order.
 * SetUp brings A online first, reads the meeting number and password from it, joins B with them
 * and waits until both sides count two clients. A test then calls startVideos, feeds A's facade
 * through sendUntil and reads what B's delegate heard from the shared recorder. TearDown goes from
 * the outside in: video facades, their released controls, the sessions, then the link layers.
 */
#pragma once

// Camera video between two bridge sessions of the loopback session server:
// A (moderator) and B (participant) online, each with an FOCVideo; camera
// frames of ffmpeg's testsrc2 as raw I420.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraFrames.h"
#include "FComSettingsFile.h"
#include "FEngineVideoQuality.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCVideo.h"
#include "FOCWindowManager.h"
#include "H264Streams.h"
#include "LoopbackSessionSlots.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "extended_session_support.h"
#include "video_recorder.h"

namespace FSpace::Testing {
using Server::LoopbackSessionSlots;

// The condition is tested before the clock, so it runs at least once even with a limit of zero. It
// runs on the caller's thread about every 5 ms, and a slow condition can overrun the limit, as the
// time is read only between calls.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Frames of testsrc2 at the size, packed I420; empty when ffmpeg made none.
inline std::vector<unsigned char> testsrcI420(int width, int height, int count)
{
    using com::morvane::h264::testkit::H264StreamMaker;
    using com::morvane::h264::testkit::StreamRecipe;
    return H264StreamMaker::shared().content(StreamRecipe{"testsrc2", width, height, count, ""});
}

class VideoMeeting : public ::testing::Test {
protected:
    void SetUp() override
    {
        FEngineVideoQuality::resetTable();
        settings = kmo_bridge_test::fixtureSettings();
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs. That
        // is why TearDown tests each pointer before using it.
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        kmo_bridge_test::addLink(room, &slots);
        a = FOCSession::sessionAsMaster("moderator", "", settings, FOCWindowManager::windowManagerFor({}),
                                        FComSettingsFile::SessionSupport, "");
        a->start();
        ASSERT_TRUE(waitUntil([&] { return a->isOnline(); }));
        // The number and the password belong to the meeting A opened, so they can be read only
        // after A is online; the lookup result is dereferenced unchecked.
        const int number = a->getFComSession()->SessionId().iSessionId;
        kmo_bridge_test::addLink(room, &slots);
        b = FOCSession::sessionAsClient("bob", std::to_string(number),
                                        narrowOf(room.meetings.session(number)->password.c_str()), settings,
                                        FOCWindowManager::windowManagerFor({}), "", "");
        b->start();
        ASSERT_TRUE(waitUntil([&] { return b->isOnline(); }));
        // Being online says nothing about knowing the other member, so both sides have to count
        // two clients before a test sends anything.
        ASSERT_TRUE(waitUntil([&] { return a->numberOfClients() == 2 && b->numberOfClients() == 2; }));
        aId = static_cast<int>(a->getLocalClientId());
    }

    void TearDown() override
    {
        // The facades were made from the sessions, so they shut down and their controls are waited
        // for while both sessions are still open.
        for (auto* video : {&aVideo, &bVideo})
            if (*video)
                (*video)->shutdown();
        EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        for (auto* s : {&b, &a})
            if (*s)
                (*s)->closeSession(true);
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        // The slots member is declared after the room and destroyed before it, so the layers must
        // let go of it here, while both still exist.
        for (auto& layer : room.layers)
            layer->useSlots(nullptr);
        FEngineVideoQuality::resetTable();
    }

    // Both facades made and started, B's with the recorder as delegate.
    void startVideos()
    {
        aVideo = FOCVideo::initWithSession(a);
        bVideo = FOCVideo::initWithSession(b);
        // The delegate is set before either side starts, so B's first start call cannot slip past
        // the recorder.
        bVideo->setDelegate(recorder);
        aVideo->start();
        bVideo->start();
    }

    // Sends frames in turn until done holds or the time is up.
    bool sendUntil(const std::vector<unsigned char>& frames, int width, int height,
                   const std::function<bool()>& done)
    {
        // An I420 picture takes width * height * 3 / 2 bytes: 115200 at 320x240, so 691200 bytes
        // give a count of 6. The buffer must hold at least one whole picture, because the count is
        // the divisor below.
        const int count = static_cast<int>(frames.size() / (static_cast<size_t>(width) * height * 3 / 2));
        int i = 0;
        // Testing before sending means no further picture goes out once the condition holds. Each
        // round sends one picture and waits 40 ms, and the index wraps, so with 6 pictures the
        // seventh sent is the first again.
        return waitUntil([&] {
            if (done())
                return true;
            aVideo->sendPicture(cameraSample(frames, width, height, i++ % count));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            return done();
        });
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    ExtendedRoom room;  // a free loopback address: no wait for other suites on the port
    // Built from the room's meetings, so it has to stay declared after the room.
    LoopbackSessionSlots slots{room.meetings};
    FRef<FOCSettings> settings;
    std::shared_ptr<FOCSession> a;
    std::shared_ptr<FOCSession> b;
    int aId = 0;
    std::shared_ptr<FOCVideo> aVideo;
    std::shared_ptr<FOCVideo> bVideo;
    std::shared_ptr<VideoRecorder> recorder = std::make_shared<VideoRecorder>();
};

}  // namespace FSpace::Testing
