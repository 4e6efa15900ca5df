#pragma once

// What the session controller needs of a session's desktop-sharing facade,
// and the factory through which the sharing bridge supplies one. Without a
// registered factory a session has no desktop-sharing adapter, and the
// controller's commands behave as for an absent one.
//
// Threads: the adapter's calls come from the main thread. The factory may be
// registered and used from any thread; it is called without a lock held.

#include <functional>
#include <memory>
#include <string>

namespace FSpace {

class FOCSession;
class FOCDesktopSharingDelegate;

class FOCDesktopSharingAdapter {
public:
    virtual ~FOCDesktopSharingAdapter() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    // None clears them.
    virtual void setDelegate(const std::shared_ptr<FOCDesktopSharingDelegate>& delegate) = 0;
    virtual void setSession(const std::shared_ptr<FOCSession>& session) = 0;
    virtual bool isRecordingAllowed() = 0;
    virtual bool remoteClientElevationRequired() = 0;
    // The password is a credential: an implementation never logs it.
    virtual void requestRemoteClientElevationAsUser_withPassword(const std::string& user,
                                                                const std::string& password) = 0;

    // The application filter passes through as an opaque reference.
    using ApplicationFilter = std::shared_ptr<void>;
    using Factory = std::function<std::shared_ptr<FOCDesktopSharingAdapter>(const std::shared_ptr<FOCSession>&,
                                                                            const ApplicationFilter&)>;

    // Replaces the process's factory; an empty one removes it.
    static void registerFactory(Factory factory);
    // A new adapter for the session from the registered factory; none
    // without one.
    static std::shared_ptr<FOCDesktopSharingAdapter> objectWithSession_applicationFilter(
        const std::shared_ptr<FOCSession>& session, const ApplicationFilter& applicationFilter);
};

}  // namespace FSpace
