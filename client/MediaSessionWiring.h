#pragma once

// Who makes a session's media objects and hands them to the panes: when a
// session goes online it creates the session's video facade with the grid as
// its delegate, hands it and the session to the own-camera tab and picks the
// camera; it gives the audio tab the session's sound and the application
// filter the session's desktop sharing. When the session is removed it takes
// them back and ends the facade. It also posts "KCCSessionClientUpdated" (object: the session) on
// the GUI thread when the session goes online, when the local participant
// changes and after each "KCCSessionPermissionsChanged", so the media panes
// learn their rights.
//
// Threads: GUI thread only, except the permission observer, which may run
// on any thread and posts.

#include <QPointer>

#include <memory>

#include "FOCNotificationCenter.h"

namespace FSpace {
class FOCDesktopSharing;
class FOCSession;
class FOCVideo;
}  // namespace FSpace

namespace FSpace::Client {

class ApplicationFilterController;
class AudioOutputController;
class VideoCaptureController;
class VideoContentItem;

class MediaSessionWiring {
public:
    static constexpr const char* ClientUpdatedNotification = "KCCSessionClientUpdated";

    MediaSessionWiring(VideoCaptureController* camera, VideoContentItem* videoContent,
                       AudioOutputController* audio = nullptr, ApplicationFilterController* filter = nullptr);
    ~MediaSessionWiring();
    MediaSessionWiring(const MediaSessionWiring&) = delete;
    MediaSessionWiring& operator=(const MediaSessionWiring&) = delete;

    // A session went online; a second call for the same session does nothing,
    // another session replaces the first.
    void attach(const std::shared_ptr<FOCSession>& session,
                const std::shared_ptr<FOCDesktopSharing>& sharing = nullptr);
    // The session is removed: the panes let go of it and the facade ends.
    void detach();
    // The local participant changed.
    void localClientUpdated();

    const std::shared_ptr<FOCSession>& session() const { return m_session; }
    const std::shared_ptr<FOCVideo>& video() const { return m_video; }

private:
    struct Alive;
    void postClientUpdated();

    QPointer<VideoCaptureController> m_camera;
    QPointer<VideoContentItem> m_videoContent;
    QPointer<AudioOutputController> m_audio;
    QPointer<ApplicationFilterController> m_filter;
    std::shared_ptr<FOCSession> m_session;
    std::shared_ptr<FOCVideo> m_video;
    FOCNotificationCenter::Token m_permissionsToken = 0;
    std::shared_ptr<Alive> m_alive;
};

}  // namespace FSpace::Client
