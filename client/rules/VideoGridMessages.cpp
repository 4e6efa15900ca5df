/*
 * Carries video events from the facade's threads to the main thread. A delegate call is wrapped as
 * a message and appended under the lock, then a main-loop task swaps the whole queue out and hands
 * it to the grid's pass. The message types are 0 for a start, 1 for a stop, 2 for a frame and 3
 * for a size change.
 */
#include "VideoGridMessages.h"

#include <utility>

#include "CNSLog.h"
#include "PlatMainLoop.h"

namespace FSpace::Client {

// The object must be held by a shared pointer, since post() relies on weak_from_this(). The
// constructor is private, so make_shared cannot be used.
std::shared_ptr<VideoGridMessages> VideoGridMessages::create(bool coalesce)
{
    return std::shared_ptr<VideoGridMessages>(new VideoGridMessages(coalesce));
}

void VideoGridMessages::setPass(Pass pass) { m_pass = std::move(pass); }

void VideoGridMessages::addVideoMessage(VideoMessage message)
{
    bool mustPost = true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Type 2 is the only one that counts towards the bound, so a flood of frames cannot push
        // out a stop.
        if (message.msgType == 2) {
            if (m_queuedFrames >= kMaxQueuedFrames) {
                if (!m_dropLogged)
                    CNSLog("VideoGrid: %zu frames wait for drawing, later frames dropped", m_queuedFrames);
                m_dropLogged = true;
                return;
            }
            ++m_queuedFrames;
        }
        m_messages.push_back(std::move(message));
        if (m_coalesce) {
            // The flag is tested and set under one lock, so two threads cannot both decide to
            // post.
            mustPost = !m_processPending;
            m_processPending = true;
        }
    }
    // Posted after the lock is released: post() takes the same non-recursive mutex when it fails.
    if (mustPost)
        post();
}

void VideoGridMessages::post()
{
    std::weak_ptr<VideoGridMessages> weak = weak_from_this();
    if (Platform::PlatMainLoop::post([weak] {
            if (auto self = weak.lock())
                self->processVideoMessages();
        }))
        return;
    // No loop runs the pass: the next message tries again.
    std::lock_guard<std::mutex> lock(m_lock);
    // Left set, the flag would keep a coalescing queue from ever posting again.
    m_processPending = false;
}

void VideoGridMessages::processVideoMessages()
{
    std::vector<VideoMessage> messages;
    // Allocated before locking; the swap leaves this capacity to the queue for the next messages.
    messages.reserve(100);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        messages.swap(m_messages);
        m_queuedFrames = 0;
        m_dropLogged = false;
        // Cleared before the pass runs, so a message arriving meanwhile posts another one.
        m_processPending = false;
    }
    // Without coalescing, an earlier pass may already have taken this one's messages.
    if (m_pass && !messages.empty())
        m_pass(messages);
}

// The pending flag stays set because a posted pass is still coming; it finds what was queued since
// and clears the flag.
void VideoGridMessages::stopVideoProcessing()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.clear();
    m_queuedFrames = 0;
}

void VideoGridMessages::videoObject_startVideoFromClient(FOCVideo&, int32_t client, const std::string& name,
                                                         FVideoSize size)
{
    addVideoMessage(VideoMessage(0, size, VideoFrame(), client, name));
}

void VideoGridMessages::videoObject_stopVideoFromClient(FOCVideo&, int32_t client)
{
    addVideoMessage(VideoMessage(1, FVideoSize{}, VideoFrame(), client, ""));
}

void VideoGridMessages::videoObject_videoReceivedFromClient(FOCVideo&, int32_t client, const std::string& name,
                                                            const VideoFrame& frame, FVideoSize size)
{
    addVideoMessage(VideoMessage(2, size, frame, client, name));
}

void VideoGridMessages::videoObject_videoSizeChangedFromClient(FOCVideo&, int32_t client, const std::string& name,
                                                               FVideoSize size)
{
    addVideoMessage(VideoMessage(3, size, VideoFrame(), client, name));
}

void VideoGridMessages::videoObjectStopped(FOCVideo&) {}

}  // namespace FSpace::Client
