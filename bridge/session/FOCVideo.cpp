/*
 * Connects a session's video engine control with the user interface's delegate. Calls from the
 * application fetch the control's slot under m_lock and then run on the control under the slot's
 * shared lock; events go the other way, to the delegate, with the participant's name looked up in
 * the session where needed. shutdown detaches session, delegate and slot and leaves the deletion
 * of the control to a worker thread. It must be called before the last reference goes, and
 * waitForReleasedControls lets a caller wait until such deletions are done.
 */
#include "FOCVideo.h"

#include <condition_variable>
#include <shared_mutex>
#include <thread>

#include "CNSLog.h"
#include "FEngineVideoQuality.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "video_control.h"

namespace FSpace {

// Lets a call go on using the control after m_lock is released. Callers share ownership of the
// slot, so the lock outlives FOCVideo's own reference; the control inside may vanish, which is why
// it is tested under the lock.
struct FOCVideo::ControlSlot {
    std::shared_mutex use;
    std::unique_ptr<video_control> control;  // under use

    // Calls f with the control while it is there.
    template <class F>
    void with(F f)
    {
        // A shared hold lets several calls run side by side, while the worker's exclusive hold
        // waits for them to end. Once the control is taken out, f is skipped.
        std::shared_lock<std::shared_mutex> hold(use);
        if (control)
            f(*control);
    }
};

namespace {

// Controls handed over for deletion and not yet deleted.
struct Releases {
    std::mutex lock;
    std::condition_variable idle;
    int pending = 0;
};

Releases& releases()
{
    static Releases* all = new Releases;  // outlives every deleting thread
    return *all;
}

// Deletes the slot's control on a thread of its own: shutdown may come from
// a callback of that control, whose destructor waits for the callbacks.
void releaseOnWorker(std::shared_ptr<FOCVideo::ControlSlot> slot)
{
    Releases& all = releases();
    {
        // Counted before the thread starts, so a wait that begins right after shutdown already
        // sees this deletion.
        std::lock_guard<std::mutex> guard(all.lock);
        ++all.pending;
    }
    std::thread([slot = std::move(slot)] {
        std::unique_ptr<video_control> control;
        {
            // The exclusive hold waits for running calls, but covers just the move. The destructor
            // runs after it is released, so a callback that enters the slot meanwhile finds it
            // empty instead of blocking the destructor that waits for it.
            std::unique_lock<std::shared_mutex> hold(slot->use);
            control = std::move(slot->control);
        }
        control.reset();
        Releases& done = releases();
        // The count drops after the control is gone, so zero pending means the destructors have
        // finished.
        std::lock_guard<std::mutex> guard(done.lock);
        --done.pending;
        done.idle.notify_all();
    }).detach();
}

}  // namespace

std::shared_ptr<FOCVideo> FOCVideo::initWithSession(const std::shared_ptr<FOCSession>& session)
{
    std::shared_ptr<FOCVideo> video(new FOCVideo());
    const FReference<FComExtendedSession> core = session ? session->getFComSession() : FReference<FComExtendedSession>();
    CNSDbgLog("FOCVideo: %p initWithSession: %p (%d)", static_cast<void*>(video.get()), static_cast<void*>(session.get()),
              core ? core->SessionId().iSessionId : 0);
    const bool fastPackets = session && session->settings() && session->settings()->sendFastPackets();
    auto slot = std::make_shared<ControlSlot>();
    slot->control = std::make_unique<video_control>(FReference<FComSession>(core), video, fastPackets);
    {
        std::lock_guard<std::mutex> guard(video->m_lock);
        video->m_theSession = session;
        video->m_control = std::move(slot);
    }
    // Has to follow the publication of m_control: setVideoQuality goes through slot() and would
    // silently do nothing before it.
    video->setVideoQuality(1);
    return video;
}

FOCVideo::~FOCVideo()
{
    // The state is read in a scope of its own because shutdown locks m_lock again, and std::mutex
    // must not be locked twice by one thread.
    bool holds = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        holds = m_control != nullptr;
    }
    if (holds) {
        CNSLog("FOCVideo error: instance must be shutdown before deallocation: %p", static_cast<void*>(this));
        shutdown();
    }
    CNSDbgLog("FOCVideo dealloc done: %p", static_cast<void*>(this));
}

std::shared_ptr<FOCVideo::ControlSlot> FOCVideo::slot() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_control;
}

void FOCVideo::start()
{
    if (auto s = slot())
        s->with([](video_control& c) {
            c.start();
            c.startClientVideos();
        });
}

void FOCVideo::stop()
{
    // Reverse order of start: the participants' videos end before the control itself.
    if (auto s = slot())
        s->with([](video_control& c) {
            c.stopClientVideos();
            c.stop();
        });
}

void FOCVideo::willStop()
{
    if (const auto d = delegate())
        d->videoObjectStopped(*this);
}

void FOCVideo::shutdown()
{
    CNSDbgLog("FOCVideo shutdown: %p", static_cast<void*>(this));
    std::shared_ptr<ControlSlot> slot;
    std::shared_ptr<FOCSession> session;
    {
        // The members are emptied first, so later calls find no slot and callbacks raised during
        // the control's shutdown find no delegate. A second shutdown finds no slot and does
        // nothing but log. The session moves to a local, so its reference is dropped after the
        // lock is released.
        std::lock_guard<std::mutex> guard(m_lock);
        m_delegate.reset();
        session = std::move(m_theSession);
        m_theSession.reset();
        slot = std::move(m_control);
        m_control.reset();
    }
    if (slot) {
        // The control is shut down on the caller's thread; just its deletion moves to the worker.
        slot->with([](video_control& c) { c.shutdown(); });
        releaseOnWorker(std::move(slot));
    }
    CNSDbgLog("FOCVideo shutdown done: %p", static_cast<void*>(this));
}

void FOCVideo::sendPicture(const FCameraSample& sample)
{
    if (auto s = slot())
        s->with([&sample](video_control& c) { c.send_video_frame(sample); });
}

void FOCVideo::stopOwnVideo()
{
    if (auto s = slot())
        s->with([](video_control& c) { c.stop_video(); });
}

void FOCVideo::startClientVideos()
{
    if (auto s = slot())
        s->with([](video_control& c) { c.startClientVideos(); });
}

void FOCVideo::stopClientVideos()
{
    if (auto s = slot())
        s->with([](video_control& c) { c.stopClientVideos(); });
}

void FOCVideo::traceStreams(bool on)
{
    if (auto s = slot())
        s->with([on](video_control& c) { c.traceStreams(on); });
}

FVideoSize FOCVideo::getPreferedVideoSize()
{
    // Without a control the caller gets a default-constructed size; the quality getter gives 0 and
    // autoShareVideo false in the same case.
    FVideoSize size;
    if (auto s = slot())
        s->with([&size](video_control& c) { size = c.get_prefered_video_size(); });
    return size;
}

int FOCVideo::getVideoQuality()
{
    int quality = 0;
    if (auto s = slot())
        s->with([&quality](video_control& c) { quality = c.getQuality(); });
    return quality;
}

void FOCVideo::setVideoQuality(int quality)
{
    if (auto s = slot())
        s->with([quality](video_control& c) { c.setQuality(quality); });
}

void FOCVideo::setVideoSizeForQuality(int quality, double width, double height)
{
    // Goes to the engine's quality table and not to a control, so it works without one. The casts
    // cut off fractions: 639.9 becomes 639.
    FEngineVideoQuality::setSupportedCamVideoSizeForQuality(quality, static_cast<int>(width),
                                                            static_cast<int>(height));
}

bool FOCVideo::autoShareVideo()
{
    bool share = false;
    if (auto s = slot())
        s->with([&share](video_control& c) { share = c.autoShareVideo(); });
    return share;
}

std::shared_ptr<FOCVideoDelegate> FOCVideo::delegate() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_delegate.lock();
}

void FOCVideo::setDelegate(const std::shared_ptr<FOCVideoDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_delegate = delegate;
}

bool FOCVideo::videoRenderingSupported()
{
    return delegate() != nullptr;
}

std::shared_ptr<FOCVideoDelegate> FOCVideo::namedDelegate(int32_t client, std::string& name) const
{
    // Session and delegate are taken under one lock, then the name is asked for without it, so the
    // session's code never runs under m_lock. A null result leaves name untouched, and the event
    // is dropped.
    std::shared_ptr<FOCSession> session;
    std::shared_ptr<FOCVideoDelegate> target;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        session = m_theSession;
        target = m_delegate.lock();
    }
    if (!session || !target)
        return nullptr;
    const std::optional<std::string> found = session->getDisplayNameOfClient(client);
    if (!found)
        return nullptr;
    name = *found;
    return target;
}

void FOCVideo::videoStartedFromClient(int32_t client, double width, double height)
{
    std::string name;
    if (const auto d = namedDelegate(client, name))
        d->videoObject_startVideoFromClient(*this, client, name, {width, height});
}

void FOCVideo::videoSizeChangedFromClient(int32_t client, double width, double height)
{
    std::string name;
    if (const auto d = namedDelegate(client, name))
        d->videoObject_videoSizeChangedFromClient(*this, client, name, {width, height});
}

void FOCVideo::videoReceivedFromClient(int32_t client, const VideoFrame& frame, double width, double height)
{
    std::string name;
    if (const auto d = namedDelegate(client, name))
        d->videoObject_videoReceivedFromClient(*this, client, name, frame, {width, height});
}

void FOCVideo::videoStoppedFromClient(int32_t client)
{
    // No name is needed here, so the stop still reaches the delegate when the participant's name
    // can no longer be found.
    if (const auto d = delegate())
        d->videoObject_stopVideoFromClient(*this, client);
}

bool FOCVideo::waitForReleasedControls(std::chrono::steady_clock::time_point deadline)
{
    Releases& all = releases();
    std::unique_lock<std::mutex> guard(all.lock);
    // The count covers the controls of all FOCVideo objects. With none pending it returns true at
    // once, even past the deadline; false means some were still pending when time ran out.
    return all.idle.wait_until(guard, deadline, [&all] { return all.pending == 0; });
}

}  // namespace FSpace
