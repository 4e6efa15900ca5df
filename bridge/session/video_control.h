#pragma once

// Camera video of a meeting on this platform: the engine's video control
// over the session's picture service, which is also the engine's callback.
// Camera samples go in through send_video_frame; every decoded picture of
// another participant comes out as a VideoFrame to the owner.
//
// Threads: start, stop, shutdown and the queries on the user's thread;
// send_video_frame on the camera's capture thread; the callbacks on the
// session's receiving thread. m_lock guards the shut-down flag's writes, the
// two references and the owner; it is never held while calling the engine,
// the session or the owner. The flag is read without it.
//
// Lifetime: shutdown may be called from inside a callback. The object itself
// must then be destroyed on another thread: its destructor waits until no
// callback of the picture service runs any more.

#include <pthread.h>

#include <atomic>
#include <memory>
#include <utility>

#include "FComSession.h"
#include "FComSessionPicture.h"
#include "FEngineVideoCallback.h"
#include "FEngineVideoCtrl.h"
#include "FH264Encoder.h"
#include "FTypeThread.h"
#include "FVideoControlOwner.h"

namespace FSpace {

// The engine asks canProcessYUVFrames while its base object is being built,
// before video_control itself is: this base is complete by then and answers.
class video_control_yuv_answer : public FEngineVideoCallback {
public:
    bool canProcessYUVFrames() override { return FVideoControlOwner::canProcessYUVFrames(); }
};

class video_control : public video_control_yuv_answer, public FEngineVideoCtrl {
public:
    // Builds the picture service (JPEG 60, 40, 15, GIF) with the fast-packet
    // flag, hands it to the engine and selects quality 1. owner is not kept
    // alive by the control.
    video_control(FReference<FComSession> session, std::weak_ptr<FVideoControlOwner> owner, bool fastPackets);
    ~video_control() override;
    video_control(const video_control&) = delete;
    video_control& operator=(const video_control&) = delete;

    // Attaches the picture service to the session and starts it; after
    // shutdown only logs.
    void start();
    // Detaches and stops the service; after shutdown only logs.
    void stop();
    // Once: the engine lets go of the service, the owner is cleared and both
    // references are released. Every later command and callback is ignored.
    void shutdown();
    bool isShutDown() const { return m_shutDown.load(); }

    // The camera size of the current quality; (0, 0) when there is none.
    FVideoSize get_prefered_video_size() const;
    void stop_video();
    // One camera picture: planar samples go to the engine as they are,
    // packed 32-bit samples as a surface whose rows are reversed. The
    // quality's size follows the sample's.
    void send_video_frame(const FCameraSample& sample);
    // The session's automatic video sharing flag; false without a session.
    bool autoShareVideo() const;

    // FEngineVideoCallback.
    void onReceivedFrame(unsigned int client, FRef<FYUVFrame> frame) override;
    void onReceivedPicture(unsigned int client, FRef<FWinDIBSurface> picture) override;
    void onReceivedJPEG(unsigned int client, FRef<TFBinary<unsigned char>> jpeg, unsigned int width,
                        unsigned int height) override;
    void onNewVideoStream(unsigned int client, unsigned int width, unsigned int height) override;
    void onRemoveVideoStream(unsigned int client) override;
    void onSizeChanged(unsigned int client, int width, int height) override;

protected:
    // The two handovers of camera pictures to the engine.
    virtual void sendPlanesToEngine(const FCameraSample& sample) { sendSampleBuffer(sample); }
    virtual void sendSurfaceToEngine(FRef<FWinDIBSurface> surface) { sendMP4(std::move(surface)); }

private:
    using Hold = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    // The owner while the control runs and the owner draws frames; else empty.
    std::shared_ptr<FVideoControlOwner> renderingOwner();

    FReference<FComSessionPicture> m_pictureService;  // under m_lock
    FReference<FComSession> m_session;                // under m_lock
    std::weak_ptr<FVideoControlOwner> m_owner;        // under m_lock
    std::atomic<bool> m_shutDown{false};
    mutable FThreadLock_T<pthread_mutex_t> m_lock;
};

}  // namespace FSpace
