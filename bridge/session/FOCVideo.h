#pragma once

// The user interface's handle on a meeting's camera video: it owns one
// video_control, forwards the interface's commands to it and passes every
// received frame and stream event on to its delegate, with the sending
// participant's display name. VideoMessage is the record in which the
// interface queues those calls for its own thread.
//
// Threads: commands from the user's thread, sendPicture from the camera's
// capture thread; the delegate is called on the session's receiving thread
// and must hand its work over. m_lock guards the session, the control slot
// and the delegate; no call leaves the facade while it is held.
//
// Lifetime: shutdown (also from inside a delegate call) takes the control
// out and hands it to a thread of its own, which deletes it once no command
// uses it any more; a facade that goes without shutdown shuts down first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FH264Encoder.h"
#include "FVideoControlOwner.h"
#include "ImageFrame.h"

namespace FSpace {

class FOCSession;
class FOCVideo;
class video_control;

class FOCVideoDelegate {
public:
    virtual ~FOCVideoDelegate() = default;
    virtual void videoObject_startVideoFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                                  FVideoSize size) = 0;
    virtual void videoObject_stopVideoFromClient(FOCVideo& video, int32_t client) = 0;
    virtual void videoObject_videoReceivedFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                                     const VideoFrame& frame, FVideoSize size) = 0;
    virtual void videoObject_videoSizeChangedFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                                        FVideoSize size) = 0;
    virtual void videoObjectStopped(FOCVideo& video) = 0;
};

// One delegate call as the interface queues it: type 0 a started stream, 1 a
// stopped one, 2 a received frame, 3 a changed size.
struct VideoMessage {
    VideoMessage() = default;
    VideoMessage(int32_t type, FVideoSize size, VideoFrame frame, int32_t client, std::string name)
        : msgType(type), clientId(client), videoFrame(std::move(frame)), clientName(std::move(name)), frameSize(size)
    {
    }

    int32_t msgType = 0;
    int32_t clientId = 0;
    VideoFrame videoFrame;
    std::string clientName;
    std::optional<std::chrono::system_clock::time_point> receivedTime;  // the interface sets it
    FVideoSize frameSize;
};

class FOCVideo : public FVideoControlOwner, public std::enable_shared_from_this<FOCVideo> {
public:
    // Keeps the session, makes the control over its core session with the
    // settings' fast-packet flag and selects quality 1.
    static std::shared_ptr<FOCVideo> initWithSession(const std::shared_ptr<FOCSession>& session);
    ~FOCVideo() override;
    FOCVideo(const FOCVideo&) = delete;
    FOCVideo& operator=(const FOCVideo&) = delete;

    // Every command does nothing once the control is gone (after shutdown).
    void start();
    void stop();
    void willStop();
    void shutdown();
    void sendPicture(const FCameraSample& sample);
    void stopOwnVideo();
    void startClientVideos();
    void stopClientVideos();
    void traceStreams(bool on);
    // (0, 0) without a control.
    FVideoSize getPreferedVideoSize();
    // 0 without a control.
    int getVideoQuality();
    void setVideoQuality(int quality);
    // Changes the process-wide size table: works without a control.
    void setVideoSizeForQuality(int quality, double width, double height);
    bool autoShareVideo();

    std::shared_ptr<FOCVideoDelegate> delegate() const;
    // Held weakly.
    void setDelegate(const std::shared_ptr<FOCVideoDelegate>& delegate);

    // FVideoControlOwner: called by the control.
    bool videoRenderingSupported() override;
    void videoStartedFromClient(int32_t client, double width, double height) override;
    void videoSizeChangedFromClient(int32_t client, double width, double height) override;
    void videoReceivedFromClient(int32_t client, const VideoFrame& frame, double width, double height) override;
    void videoStoppedFromClient(int32_t client) override;

    // Waits until every control handed over for deletion so far is deleted;
    // false when the deadline came first.
    static bool waitForReleasedControls(std::chrono::steady_clock::time_point deadline);

    // The control's slot: commands use the control under a shared hold, the
    // deleting thread takes it out under an exclusive one.
    struct ControlSlot;

private:
    FOCVideo() = default;
    std::shared_ptr<ControlSlot> slot() const;
    // The session's display name of client and the delegate, both present;
    // else the delegate is null.
    std::shared_ptr<FOCVideoDelegate> namedDelegate(int32_t client, std::string& name) const;

    mutable std::mutex m_lock;
    std::shared_ptr<FOCSession> m_theSession;      // under m_lock
    std::shared_ptr<ControlSlot> m_control;        // under m_lock; null after shutdown
    std::weak_ptr<FOCVideoDelegate> m_delegate;    // under m_lock
};

}  // namespace FSpace
