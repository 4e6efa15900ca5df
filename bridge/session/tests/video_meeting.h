#pragma once

// Camera video between two bridge sessions of the loopback session server:
// A (moderator) and B (participant) online, each with an FOCVideo; camera
// frames made by ffmpeg's testsrc as raw I420.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FComSettingsFile.h"
#include "FEngineVideoQuality.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCVideo.h"
#include "FOCWindowManager.h"
#include "LoopbackSessionSlots.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "extended_session_support.h"
#include "video_recorder.h"

namespace FSpace::Testing {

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

// count frames of width × height from ffmpeg's testsrc, packed I420 one after
// the other; empty when ffmpeg did not run.
inline std::vector<unsigned char> testsrcI420(int width, int height, int count)
{
    const std::string command = "ffmpeg -v error -f lavfi -i testsrc=size=" + std::to_string(width) + "x"
                                + std::to_string(height) + ":rate=25 -frames:v " + std::to_string(count)
                                + " -pix_fmt yuv420p -f rawvideo - 2>/dev/null";
    std::vector<unsigned char> out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    unsigned char buffer[65536];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.insert(out.end(), buffer, buffer + n);
    if (pclose(pipe) != 0 || out.size() != static_cast<size_t>(width) * height * 3 / 2 * count)
        out.clear();
    return out;
}

// Frame i of packed I420 frames as a camera sample.
inline FCameraSample i420Sample(const std::vector<unsigned char>& frames, int width, int height, int i)
{
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    FCameraSample s;
    s.format = FCameraSample::FormatYU12;
    s.planeCount = 3;
    s.planes[0] = frames.data() + size * i;
    s.planes[1] = s.planes[0] + static_cast<size_t>(width) * height;
    s.planes[2] = s.planes[1] + static_cast<size_t>(width / 2) * (height / 2);
    s.strides[0] = width;
    s.strides[1] = s.strides[2] = width / 2;
    s.width = width;
    s.height = height;
    return s;
}

class VideoMeeting : public ::testing::Test {
protected:
    void SetUp() override
    {
        FEngineVideoQuality::resetTable();
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        kmo_bridge_test::addLink(room, &slots);
        a = FOCSession::sessionAsMaster("moderator", "", settings, FOCWindowManager::windowManagerFor({}),
                                        FComSettingsFile::SessionSupport, "");
        a->start();
        ASSERT_TRUE(waitUntil([&] { return a->isOnline(); }));
        const int number = a->getFComSession()->SessionId().iSessionId;
        kmo_bridge_test::addLink(room, &slots);
        b = FOCSession::sessionAsClient("bob", std::to_string(number),
                                        narrowOf(room.meetings.session(number)->password.c_str()), settings,
                                        FOCWindowManager::windowManagerFor({}), "", "");
        b->start();
        ASSERT_TRUE(waitUntil([&] { return b->isOnline(); }));
        ASSERT_TRUE(waitUntil([&] { return a->numberOfClients() == 2 && b->numberOfClients() == 2; }));
        aId = static_cast<int>(a->getLocalClientId());
    }

    void TearDown() override
    {
        for (auto* video : {&aVideo, &bVideo})
            if (*video)
                (*video)->shutdown();
        EXPECT_TRUE(FOCVideo::waitForReleasedControls(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        for (auto* s : {&b, &a})
            if (*s)
                (*s)->closeSession(true);
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        for (auto& layer : room.layers)
            layer->useSlots(nullptr);
        FEngineVideoQuality::resetTable();
    }

    // Both facades made and started, B's with the recorder as delegate.
    void startVideos()
    {
        aVideo = FOCVideo::initWithSession(a);
        bVideo = FOCVideo::initWithSession(b);
        bVideo->setDelegate(recorder);
        aVideo->start();
        bVideo->start();
    }

    // Sends frames in turn until done holds or the time is up.
    bool sendUntil(const std::vector<unsigned char>& frames, int width, int height,
                   const std::function<bool()>& done)
    {
        const int count = static_cast<int>(frames.size() / (static_cast<size_t>(width) * height * 3 / 2));
        int i = 0;
        return waitUntil([&] {
            if (done())
                return true;
            aVideo->sendPicture(i420Sample(frames, width, height, i++ % count));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            return done();
        });
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    ExtendedRoom room;  // a free loopback address: no wait for other suites on the port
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
