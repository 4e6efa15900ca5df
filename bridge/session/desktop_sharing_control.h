#pragma once

// The core-side half of one meeting's desktop-sharing facade: the engine of
// this client (X11 grabber and remote-picture renderer), the answers to the
// facade's questions read from the session's permission manager and the
// current streams, its commands, and the events of the engine, the
// controller and the remote tools turned into calls on the owner.
//
// Threads: the facade's calls come from the main thread; the engine's,
// controller's and remote tools' events arrive on the threads that raise
// them (mostly the session's receiving thread) and call the owner there;
// the screen-change notice comes from the X event thread. The local stream
// and its grabber and compressor are taken under the controller's lock and
// used after it is released.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSession.h"
#include "FEngDesktopSharingCtrl.h"
#include "RemoteTools.h"

namespace FSpace {

class FOCApplicationFilter;
class FOCEngineRemoteStream;
class FOCThumbnail;
class FX11EventThread;
class FWinDIBSurface;
namespace Tal {
class system_pasteboard;
}

// The engine of this client: its grabbers capture the X display of the
// sharing filter, its renderers hand pictures to the viewer's stream object.
class session_engine : public FComSessionEngine {
public:
    // filter: the facade's sharing filter (may be none); displayName: the X
    // display its grabbers capture (empty: $DISPLAY).
    session_engine(std::shared_ptr<FOCApplicationFilter> filter, FEngineImageColorMode colorMode,
                   std::string displayName, const Timing& timing = Timing());

    FRef<FEngineImageRenderer> createOSSpecificRenderer() override;
    // Empty when the display cannot be reached.
    FRef<FEngineImageGrabber> createOSSpecificGrabber() override;

    void selectColorMode(FEngineImageColorMode mode) { m_colorMode.store(mode); }
    FEngineImageColorMode selectedColorMode() const { return m_colorMode.load(); }

private:
    std::shared_ptr<FOCApplicationFilter> m_filter;
    std::atomic<FEngineImageColorMode> m_colorMode;
    std::string m_displayName;
};

class desktop_sharing_control : public FEngDesktopSharingCtrl {
public:
    // What the control tells its facade. Called on the thread of the event
    // (see above), never under a lock of the control.
    class Owner {
    public:
        virtual ~Owner() = default;
        // A new viewer object, already attached to the stream's renderer.
        virtual void remoteStreamAdded(const std::shared_ptr<FOCEngineRemoteStream>& stream) = 0;
        // A new object equal to the one added (same engine key), the
        // renderer already detached; the owner looks up its own.
        virtual void remoteStreamRemoved(const std::shared_ptr<FOCEngineRemoteStream>& stream) = 0;
        // trigger: 0 move, 1 left button, 2 right button.
        virtual void showCursorAt(int x, int y, int clientId, int trigger) = 0;
        virtual void viewerRequiredForClient(int clientId) = 0;
        virtual void viewerObsoleteForClient(int clientId) = 0;
        virtual void notifyDisplayReconfiguraton() = 0;
        virtual void elevationRequestFailedWithError(int error) = 0;
        virtual void setElevationStatus(int status, int clientId) = 0;
        virtual void controlledChanged(bool controlled) = 0;
    };

    // Access bits of have_remote_control.
    static constexpr int AccessControl = 1;
    static constexpr int AccessMonitor = 2;
    static constexpr int AccessColorMode = 4;
    static constexpr uint32_t NoMonitor = 0xFFFFFFFFu;

    // owner outlives the control. displayName: the X display shared and
    // watched for screen changes (empty: $DISPLAY).
    desktop_sharing_control(FReference<FComSession> session, Owner* owner,
                            std::shared_ptr<FOCApplicationFilter> filter, int32_t sessionType, int32_t colorMode,
                            std::string displayName,
                            const FComSessionEngine::Timing& timing = FComSessionEngine::Timing());
    ~desktop_sharing_control() override;

    void start();
    void stop();
    void start_grabber();

    bool is_sharing(int clientId);
    bool is_remote_controlling(int clientId);
    bool is_remote_controlled(int clientId);
    bool is_remote_locked();
    bool is_recording_allowed();
    bool should_desktop_init_with_zoom();
    bool local_client_is_sharing();
    void set_sharing(int clientId);
    void set_remote_controlling(int sharingClientId, int controllingClientId);
    void selectColorMode(int mode);
    int getColorMode();
    bool have_remote_control(int* access);

    // A controlling viewer with access bit 2 asks the sharer; otherwise the
    // local grabber shares the monitor.
    void set_monitor(const FEngineMonitor& monitor);
    // A controlling viewer: the sharer's active monitor from the thumbnail
    // cache with access bit 2 (0 without a cache), else none.
    uint32_t get_shared_display_id();
    // The sharer's monitors (access 6); for a viewer, from the thumbnail
    // cache, every monitor of the sharer with access bit 2, else the shared
    // one alone; empty before the cache exists.
    std::vector<FEngineMonitor> create_display_list(int* access);
    // 32-bit picture of the shared monitor scaled into width × height; empty
    // without a grabber or data. On a client that does not share, the first
    // call makes the thumbnail cache, and each call takes the sharer's newer
    // monitor data into it.
    FRef<FWinDIBSurface> CreateMonitorThumbnail(int width, int height);
    void invalidate_display();

    void checkClipboardTextChanged();
    void localClipboardTextChanged();
    void clearLocalClipboard();

    bool request_reboot_from_client(int clientId);
    // The password is used for this call only and never logged.
    bool request_elevation_of_client(int clientId, const std::wstring& user, const std::wstring& password);
    bool get_elevation_info_from_client(int clientId);

    // The engine (tests reach its consent marks and streams through it).
    FReference<FComSessionEngine> engine() const { return Engine(); }
    FRef<FComSessionEngineStream> localStream() { return LocalStream(); }
    FRef<FComSessionEngineRemoteStream> currentRemoteStream() { return CurrentRemoteStream(); }
    // Screen-change notices handed to the owner so far.
    long reconfigurations() const { return m_reconfigurations.load(); }

    // The X event thread's screen-change notice.
    void display_reconfig_callback();

private:
    struct display_reconfiguration_register;

    FReference<FComSession> sessionRef();
    FRef<FComSessionPermissionManagerKmo> policy();
    int ownClientId();

    void onRemoteStreamAdded(FComSessionEngine*, FComSessionEngineEventArgs& args);
    void onRemoteStreamRemoved(FComSessionEngine*, FComSessionEngineEventArgs& args);
    void onShowCursor(FComSessionEngine*, FComSessionEngineShowCursorArgs& args);
    void onClipboardTextReceived(FComSessionEngine*, FComSessionEngine::ClipboardTextReceivedArg& args);
    void onViewerRequired(FEngDesktopSharingCtrl*, ViewerRequiredArgs& args);
    void onViewerObsolete(FEngDesktopSharingCtrl*, ViewerObsoleteArgs& args);
    void onControlledChanged(FEngDesktopSharingCtrl*, ControlledChangedArg& args);
    void onElevateFailed(RemoteTools*, RemoteTools::ElevateFailedArg& args);
    void onGetElevationInfo(RemoteTools*, RemoteTools::GetElevationInfoArg& args);
    void onElevateInformationReceived(RemoteTools*, RemoteTools::ElevateInformationReceivedArg& args);
    void onElevateRequest(RemoteTools*, RemoteTools::ElevateRequestArg& args);
    void subscribe(bool add);

    session_engine* m_engine;  // owned by the base's reference
    FReference<FComSession> m_session;  // set at construction, released at destruction
    Owner* m_owner;
    std::shared_ptr<FOCApplicationFilter> m_filter;
    const int32_t m_sessionType;
    const FEngineImageColorMode m_defaultColorMode;
    const std::string m_displayName;
    std::shared_ptr<Tal::system_pasteboard> m_pasteboard;
    std::unique_ptr<RemoteTools> m_remoteTools;
    std::mutex m_registerLock;  // guards m_register
    std::unique_ptr<display_reconfiguration_register> m_register;
    std::mutex m_thumbnailLock;  // guards m_thumbnail
    std::unique_ptr<FOCThumbnail> m_thumbnail;  // the viewer's copy of the sharer's monitor data
    std::atomic<long> m_reconfigurations{0};
};

}  // namespace FSpace
