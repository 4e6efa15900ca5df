#pragma once

// The video grid's side of the video facade: every delegate call becomes a
// VideoMessage, queued, and a pass that takes the whole queue is posted to
// the main loop, where the grid handles the messages in order. The list view
// posts one pass at a time (coalescing), the layer variant one per message.
//
// Threads: the delegate calls and addVideoMessage come from the video
// facade's threads; setPass, the pass itself and stopVideoProcessing run on
// the main thread. m_lock guards the queue, the pending flag and the drop
// state; nothing is called out while it is held.
//
// Lifetime: the grid owns this object through a shared pointer and hands it
// out as the facade's (weakly held) delegate; a posted pass holds a weak
// reference, so a pass that runs after the grid went does nothing. The grid
// clears its pass before it goes.
//
// Bound: while kMaxQueuedFrames frames wait for a pass, further frames are
// dropped (a stalled main thread must not queue a peer's pictures without
// end); starts, stops and size changes are always queued.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "FOCVideo.h"

namespace FSpace::Client {

class VideoGridMessages : public FOCVideoDelegate, public std::enable_shared_from_this<VideoGridMessages> {
public:
    static constexpr std::size_t kMaxQueuedFrames = 100;
    using Pass = std::function<void(std::vector<VideoMessage>& messages)>;

    // coalesce: at most one pass posted while one is pending.
    static std::shared_ptr<VideoGridMessages> create(bool coalesce);

    // The grid's handling of one pass's messages; empty drops them.
    void setPass(Pass pass);

    // Queues the message and posts a pass (see the class comment).
    void addVideoMessage(VideoMessage message);
    // Drops every queued message; cells stay.
    void stopVideoProcessing();

    // FOCVideoDelegate: each builds its message and queues it.
    void videoObject_startVideoFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                          FVideoSize size) override;
    void videoObject_stopVideoFromClient(FOCVideo& video, int32_t client) override;
    void videoObject_videoReceivedFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                             const VideoFrame& frame, FVideoSize size) override;
    void videoObject_videoSizeChangedFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                                FVideoSize size) override;
    void videoObjectStopped(FOCVideo& video) override;

private:
    explicit VideoGridMessages(bool coalesce) : m_coalesce(coalesce) {}
    void post();
    // Main thread: takes the queue and hands it to the pass.
    void processVideoMessages();

    const bool m_coalesce;
    std::mutex m_lock;
    std::vector<VideoMessage> m_messages;  // under m_lock
    std::size_t m_queuedFrames = 0;        // under m_lock
    bool m_processPending = false;         // under m_lock
    bool m_dropLogged = false;             // under m_lock: once per stall
    Pass m_pass;                           // main thread only
};

}  // namespace FSpace::Client
