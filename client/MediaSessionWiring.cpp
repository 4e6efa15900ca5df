/*
 * Ties one session at a time to the media panes and unties it again. attach lets go of an earlier
 * session, makes the video facade, hands it and the session to the panes, then watches for
 * permission changes and announces the session. detach takes everything back from the panes before
 * it shuts the facade down. A set m_session means attached, and a pane that is null or already
 * destroyed is skipped.
 */
#include "MediaSessionWiring.h"

#include "ApplicationFilterController.h"
#include "AudioOutputController.h"
#include "AudioSessionWiring.h"
#include "CNSLog.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "FOCVideo.h"
#include "PlatMainLoop.h"
#include "VideoCaptureController.h"
#include "VideoContentItem.h"

namespace FSpace::Client {

// Posted work finds the wiring through it while the wiring lives (GUI thread).
struct MediaSessionWiring::Alive {
    MediaSessionWiring* wiring = nullptr;
};

MediaSessionWiring::MediaSessionWiring(VideoCaptureController* camera, VideoContentItem* videoContent,
                                       AudioOutputController* audio, ApplicationFilterController* filter)
    : m_camera(camera)
    , m_videoContent(videoContent)
    , m_audio(audio)
    , m_filter(filter)
    , m_alive(std::make_shared<Alive>())
{
    m_alive->wiring = this;
}

MediaSessionWiring::~MediaSessionWiring()
{
    detach();
    m_alive->wiring = nullptr;
}

void MediaSessionWiring::attach(const std::shared_ptr<FOCSession>& session,
                                const std::shared_ptr<FOCDesktopSharing>& sharing)
{
    // A null session is ignored too: it does not detach the current one, which takes a call to
    // detach.
    if (!session || session == m_session)
        return;
    detach();
    m_session = session;
    m_video = FOCVideo::initWithSession(session);
    // The delegate is set before start, so the grid is in place when the facade begins its work.
    if (m_videoContent)
        m_video->setDelegate(m_videoContent->videoRenderingDelegate());
    m_video->start();
    if (m_camera) {
        // The camera tab is the capture controller's delegate from its start.
        m_camera->set_video(m_video);
        m_camera->set_session(session);
        m_camera->initCaptureDevice();
    }
    if (m_audio)
        AudioSessionWiring::attachAudio(*m_audio, session);
    if (m_filter)
        m_filter->set_desktop_sharing(sharing);
    // The address only serves for comparison and is never dereferenced, so the observer does not
    // keep the session alive.
    const void* object = session.get();
    std::weak_ptr<Alive> weak = m_alive;
    m_permissionsToken = FOCNotificationCenter::addObserver(
        FOCSession::PermissionsChangedNotification,
        [weak, object](const std::string&, const FOCNotificationCenter::Object& posted) {
            if (posted.get() != object)
                return;
            Platform::PlatMainLoop::post([weak, object] {
                auto alive = weak.lock();
                // The session may have been replaced between posting and running. If A's change is
                // posted and B is attached before the task runs, object is still A while m_session
                // is B, and nothing is announced.
                if (alive && alive->wiring && alive->wiring->m_session.get() == object)
                    alive->wiring->postClientUpdated();
            });
        });
    CNSLog("Media: session %d attached", session->sessionId());
    postClientUpdated();
}

void MediaSessionWiring::detach()
{
    if (!m_session)
        return;
    // The observer goes first, so no new permission notice is taken up for a session being let go;
    // tasks already posted are stopped by their own check.
    FOCNotificationCenter::removeObserver(m_permissionsToken);
    m_permissionsToken = 0;
    if (m_camera) {
        // Capture stops while the controller still has its session and video, which are taken away
        // only afterwards.
        m_camera->stop();
        m_camera->set_session(nullptr);
        m_camera->set_video(nullptr);
    }
    if (m_videoContent)
        m_videoContent->stopVideoProcessing();
    if (m_audio)
        AudioSessionWiring::detachAudio(*m_audio);
    if (m_filter)
        m_filter->set_desktop_sharing(nullptr);
    if (m_video) {
        m_video->setDelegate(nullptr);
        m_video->shutdown();
    }
    // The id is read here because m_session is released just below.
    CNSLog("Media: session %d detached", m_session->sessionId());
    m_video.reset();
    m_session.reset();
}

void MediaSessionWiring::localClientUpdated()
{
    if (m_session)
        postClientUpdated();
}

void MediaSessionWiring::postClientUpdated()
{
    FOCNotificationCenter::post(ClientUpdatedNotification, m_session);
}

}  // namespace FSpace::Client
