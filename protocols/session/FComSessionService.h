#pragma once

// Base of every service that rides on a session (chat, pictures, commands,
// desktop sharing). The session attaches it, hands it a reference to itself
// and tells it of every state, participant, property and flush change.
//
// Service states: 0 failed, 2 stopped, 3 starting, 4 running, 5 stopping.
//
// Threads: any. The service lock guards the state, the started flag and the
// session reference; the startup and shutdown hooks and the session's
// operations are called with no service lock held. Notification hooks run on
// the session's notifying thread.

#include <cstdint>

#include "FComSession.h"
#include "FComSessionSlot.h"
#include "FTypeContainer.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeThread.h"
#include "FTypeValue.h"

namespace FSpace {

class FComSessionService : public TFReferenceable<TFRefCounter<int>> {
public:
    enum ServiceState : int32_t {
        ServiceFailed = 0,
        ServiceStopped = 2,
        ServiceStarting = 3,
        ServiceRunning = 4,
        ServiceStopping = 5,
    };

    explicit FComSessionService(const FGUID& guid);
    FComSessionService(const FComSessionService&) = delete;
    FComSessionService& operator=(const FComSessionService&) = delete;
    ~FComSessionService() override;

    FGUID Guid() const { return m_guid; }
    ServiceState State() const;
    FReference<FComSession> Session() const;

    // Stops a running service, takes the new session (may be empty) and,
    // when the service had been started and the session is online, starts it.
    virtual void registerSession(FReference<FComSession> session);
    // Stops the service and drops its session reference.
    virtual void unregisterSession();

    // Notifications from the session; empty here unless said otherwise.
    virtual void onSessionStateChange(FComSession::StateType /*state*/) {}
    virtual void onSessionClientJoined(const int& /*clientId*/) {}
    virtual void onSessionClientUpdated(const int& /*clientId*/) {}
    virtual void onSessionClientLeft(const int& /*clientId*/) {}
    virtual void onSessionDataFlushed(bool /*first*/, bool /*second*/) {}
    // Turns "<client>#<slot>" back into a slot key and calls onSlotUpdated;
    // a malformed name is ignored.
    virtual void onSessionPropertyChanged(const wchar_t* name);
    virtual void onSlotUpdated(const FComSessionSlotKey& /*key*/) {}

    // The session's property operations while the service runs; otherwise an
    // empty list, an empty value and false.
    virtual FList<FGStr<wchar_t>> getPropertyNames();
    virtual TFValueBase<FTypeId> getProperty(const wchar_t* name);
    virtual bool setProperty(const wchar_t* name, const TFValueBase<FTypeId>& value);

protected:
    // State hooks; startup and shutdown report success.
    virtual void onServiceStateChange(ServiceState /*state*/) {}
    virtual bool onServiceStartup() { return true; }
    virtual bool onServiceShutdown() { return true; }

    // Whether the service was asked to work (it then starts whenever its
    // session is online); the derived service sets it.
    void setStarted(bool started);
    bool isStarted() const;

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    void stop();
    void startIfDue();
    void setState(ServiceState state);
    // The session while running, else empty.
    FReference<FComSession> runningSession() const;

    const FGUID m_guid;
    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    ServiceState m_state = ServiceStopped;
    bool m_bStarted = false;
    FReference<FComSession> m_refSession;
};

}  // namespace FSpace
