#pragma once

// Camera video between real clients: the session suites' picture room (the
// loopback server with its slot tables and fast-package relay), each member's
// picture service driven by a camera-video controller whose callback keeps
// every call in order with the pictures; camera frames of ffmpeg's testsrc2.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CameraFrames.h"
#include "FEngineVideoCtrl.h"
#include "FEngineVideoQuality.h"
#include "FSysInfoPaths.h"
#include "H264Streams.h"
#include "picture_room.h"

namespace FSpace::Testing {
using Server::LoopbackSessionServer;

// A folder removed with what is in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder()
    {
        char pattern[] = "/tmp/kmo-video-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            m_dir = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string path(const std::string& name = "") const { return m_dir + "/" + name; }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        return names;
    }
    // Makes it the log folder while it lives (trace files go there).
    void useAsLogFolder()
    {
        const std::string dir = path();
        FSysInfoPaths::setUserLogDirW(std::wstring(dir.begin(), dir.end()).c_str());
        m_logFolder = true;
    }

private:
    std::string m_dir;
    bool m_logFolder = false;

public:
    void release()
    {
        if (m_logFolder)
            FSysInfoPaths::setUserLogDirW(nullptr);
    }
};

// One call of the controller, with the picture it handed over.
struct VideoCall {
    std::string line;  // "new 4 320 240", "frame 4 320 240", "picture 4 ...", "jpeg 4 16 16", "remove 4"
    unsigned int client = 0;
    FRef<FYUVFrame> frame;
    FRef<FWinDIBSurface> picture;
    FRef<TFBinary<unsigned char>> bytes;
};

class RecordingCallback : public FEngineVideoCallback {
public:
    explicit RecordingCallback(bool yuv) : m_yuv(yuv) {}

    bool canProcessYUVFrames() override { return m_yuv; }
    void onReceivedFrame(unsigned int c, FRef<FYUVFrame> frame) override
    {
        add({"frame " + std::to_string(c) + " " + std::to_string(frame->width) + " " + std::to_string(frame->height),
             c, frame, {}, {}});
    }
    void onReceivedPicture(unsigned int c, FRef<FWinDIBSurface> picture) override
    {
        add({"picture " + std::to_string(c) + " " + std::to_string(picture->Width()) + " "
                 + std::to_string(picture->Height()),
             c, {}, picture, {}});
    }
    void onReceivedJPEG(unsigned int c, FRef<TFBinary<unsigned char>> bytes, unsigned int w, unsigned int h) override
    {
        add({"jpeg " + std::to_string(c) + " " + std::to_string(w) + " " + std::to_string(h), c, {}, {}, bytes});
    }
    void onNewVideoStream(unsigned int c, unsigned int w, unsigned int h) override
    {
        add({"new " + std::to_string(c) + " " + std::to_string(w) + " " + std::to_string(h), c, {}, {}, {}});
    }
    void onRemoveVideoStream(unsigned int c) override { add({"remove " + std::to_string(c), c, {}, {}, {}}); }
    void onSizeChanged(unsigned int c, int, int) override { add({"size " + std::to_string(c), c, {}, {}, {}}); }

    std::vector<VideoCall> calls() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const VideoCall& c : calls())
            out.push_back(c.line);
        return out;
    }
    size_t count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const std::string& l : lines())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // The pictures of a client (frames or surfaces) in order.
    std::vector<VideoCall> pictures(unsigned int c) const
    {
        std::vector<VideoCall> out;
        for (const VideoCall& call : calls())
            if (call.client == c && (call.frame || call.picture))
                out.push_back(call);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.clear();
    }

private:
    void add(VideoCall call)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(std::move(call));
    }

    bool m_yuv;
    mutable std::mutex m_mutex;
    std::vector<VideoCall> m_calls;
};

// A clock the test moves.
class TestClock {
public:
    std::chrono::steady_clock::time_point now() const { return m_base + std::chrono::milliseconds(m_ms.load()); }
    void advance(std::chrono::milliseconds by) { m_ms += by.count(); }
    FEngineVideoCtrl::Clock clock() const
    {
        return [this] { return now(); };
    }

private:
    std::chrono::steady_clock::time_point m_base = std::chrono::steady_clock::now();
    std::atomic<long long> m_ms{0};
};

struct VideoSide {
    PictureMember* member = nullptr;
    std::unique_ptr<RecordingCallback> callback;
    std::unique_ptr<FEngineVideoCtrl> ctrl;
    int id() const { return member->id; }
    unsigned int uid() const { return static_cast<unsigned int>(member->id); }
};

class VideoRoom {
public:
    struct Options {
        bool encrypted = true;
        bool fast = false;
        std::vector<bool> yuv = {true, true};  // per member: the callback's answer
        Picture::CodecList (*codecs)() = testCodecs;
    };

    explicit VideoRoom(const Options& options) : r(options.yuv.size(), roomOptions(options))
    {
        FEngineVideoQuality::resetTable();
        for (size_t i = 0; i < options.yuv.size(); ++i) {
            VideoSide& side = sides.emplace_back();
            side.member = &r.members[i];
            side.callback = std::make_unique<RecordingCallback>(options.yuv[i]);
            side.ctrl = std::make_unique<FEngineVideoCtrl>(side.callback.get());
            side.ctrl->setClock(clock.clock());
            side.ctrl->PictureService(side.member->service);
            // Listening again, after the controller: a line the listener
            // journals is then one the controller has handled already.
            PictureMember& m = *side.member;
            auto hook = m.listener->onPicture;
            m.listener = std::make_unique<PictureListener>(*m.service, m.events);
            m.listener->onPicture = hook;
        }
    }
    // Controllers go first, as the platform detaches them before the session ends.
    ~VideoRoom()
    {
        for (VideoSide& side : sides)
            side.ctrl->PictureService(FReference<FComSessionPicture>());
        sides.clear();
        FEngineVideoQuality::resetTable();
    }

    // Waits until the service takes the next item name, so that no frame is
    // skipped for a name still in flight.
    bool waitSendable(VideoSide& side, int counter) const
    {
        const std::wstring name = wide(frameName(counter % 10));
        return r.slots.waitFor([&] { return side.member->service->canSendPicture(name.c_str()); });
    }
    bool waitFor(const std::function<bool()>& pred) const { return r.slots.waitFor(pred); }

    // The fast packages the server took from a member: (frame number, payload).
    std::vector<LoopbackSessionServer::FastReceived> fastFrom(const VideoSide& side) const
    {
        return r.room.server.fastReceived(side.member->client->link);
    }

    PictureRoom r;
    TestClock clock;
    std::deque<VideoSide> sides;

private:
    static PictureRoom::Options roomOptions(const Options& o)
    {
        PictureRoom::Options p;
        p.encrypted = o.encrypted;
        p.fastServer = o.fast;
        p.unpaced = Slots::Unpaced::Bytes;
        p.codecs = o.codecs;
        // A camera stream lasts longer than the link's receive time-out.
        p.keepAlive = true;
        return p;
    }
};

// Frames of testsrc2 at the size, packed I420.
inline const std::vector<unsigned char>& cameraFrames(int width, int height, int frames)
{
    using com::morvane::h264::testkit::H264StreamMaker;
    using com::morvane::h264::testkit::StreamRecipe;
    const auto& bytes = H264StreamMaker::shared().content(StreamRecipe{"testsrc2", width, height, frames, ""});
    EXPECT_EQ(bytes.size(), static_cast<size_t>(width) * height * 3 / 2 * frames)
        << H264StreamMaker::shared().lastError();
    return bytes;
}

inline FRef<FWinDIBSurface> cameraSurface(int width, int height, int frames, int i, int rows = -1)
{
    const auto& bytes = cameraFrames(width, height, frames);
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    if (bytes.size() < size * (i + 1))
        return FRef<FWinDIBSurface>(new FWinDIBSurface(width, rows < 0 ? height : rows, 32, true, nullptr));
    return surfaceFromI420(bytes.data() + size * i, width, height, rows);
}

}  // namespace FSpace::Testing
