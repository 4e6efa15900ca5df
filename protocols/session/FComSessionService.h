#pragma once

// Base of every service that rides on a session (chat, pictures, commands,
// desktop sharing). The session attaches it, hands it a reference to itself
// and tells it of every state, participant, data, job, ready-to-send,
// property and flush change. A service runs only while its session is in
// state 40 and it is wanted (start); it then sends and reads through the
// forwarding operations, bound to its default channel and priority.
//
// Service states: 0 failed, 2 stopped, 3 starting, 4 running, 5 stopping.
//
// Threads: any. The state lock guards the state, the wanted flag and the
// session reference; onServiceStateChange runs under it, the startup and
// shutdown hooks and every session call without it. Hooks run on the thread
// that raised the session's event (receiving thread, ready-to-send thread,
// state changer); ready-to-send hooks under the session's ready-to-send lock.

#include <cstdint>

#include "FComSession.h"
#include "FComSessionSlot.h"
#include "FTypeContainer.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeThread.h"
#include "FTypeValue.h"

namespace FSpace {

class FComSessionService : public TFReferenceable<TFRefCounter<int>>, protected FThreadLock_T<pthread_mutex_t> {
public:
    enum StateType : int32_t {
        ServiceFailed = 0,
        ServiceStopped = 2,
        ServiceStarting = 3,
        ServiceRunning = 4,
        ServiceStopping = 5,
    };
    using ServiceState = StateType;

    // Cleared GUID, channel 0, priority 6.
    FComSessionService();
    FComSessionService(const FGUID& guid, const int& defaultChannel, const unsigned int& sendPriority);
    FComSessionService(const FComSessionService&) = delete;
    FComSessionService& operator=(const FComSessionService&) = delete;
    // Does not stop the service.
    ~FComSessionService() override;

    virtual FGUID Guid() const;
    virtual int DefaultChannel() const;
    virtual StateType State() const;

    // State 40 starts a wanted service; any other state stops it. Failures
    // are only logged.
    virtual void onSessionStateChange(FComSession::StateType state);
    virtual void onSessionClientJoined(const int& /*clientId*/) {}
    virtual void onSessionClientUpdated(const int& /*clientId*/) {}
    virtual void onSessionClientLeft(const int& /*clientId*/) {}
    // Data of the default channel goes on to onChannelDataNotification.
    virtual void onSessionDataNotification(const int& clientId, int channel, long length);
    virtual void onSessionJobCompleted(const int& /*jobId*/) {}
    virtual void onTunnelReadyToSend() {}
    // The service's own priority goes on to onTunnelReadyToSend().
    virtual void onTunnelReadyToSend(unsigned int priority);
    // Turns "<client>#<slot>" back into a slot key and calls onSlotUpdated;
    // a malformed name is ignored.
    virtual void onSessionPropertyChanged(const wchar_t* name);
    // The service's own priority goes on to onReadyToSend().
    virtual void onReadyToSend(unsigned int priority);
    virtual void onReadyToSend() {}
    virtual void onReallyReadyToSend() {}
    virtual void onServiceStateChange(StateType /*state*/) {}
    virtual bool onServiceStartup() = 0;
    virtual bool onServiceShutdown() = 0;
    // An empty value.
    virtual TFValueBase<FTypeId> invoke(const TFValueBase<FTypeId>& method, const TFValueBase<FTypeId>& argument);

    // Stops a running service, takes the new session (may be empty) and,
    // when the service is wanted, starts it (at once when online).
    virtual void registerSession(FReference<FComSession> session);
    // Stops the service and drops its session reference.
    virtual void unregisterSession();

    // Forwarding to the session. Unless noted, only while running; else, and
    // without a session, false, 0, an empty list or an empty value.
    // Priority 6, whatever the service's own.
    virtual bool canSendData(const int& clientId, int channel, long length);
    virtual bool sendData(const int& clientId, int channel, const void* data, long length, int* jobId,
                          unsigned int priority);
    // On the default channel at priority 6.
    virtual bool sendData(const int& clientId, const void* data, long length, int* jobId);
    // In any state: on the default channel, reliable or as an unnumbered,
    // unconfirmed packet.
    virtual bool sendTunnelData(const int& clientId, const void* data, long length, bool reliable);
    virtual bool canSendTunnelData();
    // In any state.
    virtual bool canSendData();
    virtual bool canSendData(unsigned int priority);
    virtual bool checkSendBuffer();
    virtual bool isCompleted(const int& jobId);
    virtual long getDataSize(const int& clientId, int channel);
    virtual long getDataSize(const int& clientId);
    virtual bool peekData(const int& clientId, int channel, const void** data, long length);
    virtual bool peekData(const int& clientId, const void** data, long length);
    virtual bool receiveData(const int& clientId, int channel, void* buffer, long length);
    virtual bool receiveData(const int& clientId, void* buffer, long length);
    // In any state.
    virtual FRef<FComSession::Client> getClient(const int& clientId) const;
    virtual FList<FGStr<wchar_t>> getPropertyNames();
    virtual TFValueBase<FTypeId> getProperty(const wchar_t* name);
    virtual bool setProperty(const wchar_t* name, const TFValueBase<FTypeId>& value);

    virtual void onChannelDataNotification(int clientId, long length) = 0;
    // Whether tunnel data from a relay or a direct link reach the default
    // channel's FIFO. Their sender id is only the packet's claim, which any
    // participant can make in another's name; a service that takes them
    // must not read the id as the sender's. None does by default.
    virtual bool takesUnprovenTunnelData() const { return false; }
    // A slot named "<this service's GUID>:<name>" goes on to
    // onServiceSlotUpdated as <name>; any other is ignored.
    virtual void onSlotUpdated(const FComSessionSlotKey& key);
    virtual void onServiceSlotUpdated(const FComSessionSlotKey& /*key*/) {}
    virtual void onSessionDataFlushed(bool /*first*/, bool /*second*/) {}
    virtual void onFastPackageReceived(unsigned int /*kind*/, int /*clientId*/, const unsigned char* /*data*/,
                                       unsigned int /*length*/)
    {
    }

    // Wanted: start now when the session is online, and whenever it gets
    // there. start is false when it did not start now.
    bool start();
    bool stop();
    bool startService();
    bool stopService();
    FReference<FComSession> Session() const;
    // Everything waiting on the default channel when length is negative.
    bool receiveData(const int& clientId, TFBinary<unsigned char>& out, long length);

    // Slots on full keys, in every state; false (nothing found) without a
    // session.
    bool getSlot(TFComSessionSlot<FComSessionSlotKey>& slot);
    bool setSlot(const TFComSessionSlot<FComSessionSlotKey>& slot, unsigned int priority, int* jobId);
    bool clearSlot(const FComSessionSlotKey& key);
    bool requestSlot(const FComSessionSlotKey& key, FComSession::SlotRequestType type);
    // Service slots: the same on the key "<GUID text>:<name>" (braces, lower
    // case). The get and set forms lend the caller's slot the full key for
    // the session call and give its short key back afterwards.
    bool getServiceSlot(TFComSessionSlot<FComSessionSlotKey>& slot);
    bool setServiceSlot(TFComSessionSlot<FComSessionSlotKey>& slot, unsigned int priority, int* jobId);
    // At the service's own send priority.
    bool setServiceSlot(TFComSessionSlot<FComSessionSlotKey>& slot, int* jobId);
    bool setServiceSlot(TFComSessionSlot<FComSessionSlotKey>& slot);
    bool clearServiceSlot(const FComSessionSlotKey& key);
    bool requestServiceSlot(const FComSessionSlotKey& key, FComSession::SlotRequestType type);
    // The full key of a service slot of this service.
    FComSessionSlotKey serviceSlotKey(const FComSessionSlotKey& key) const;

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    // The session while running (or in any state), else empty.
    FReference<FComSession> runningSession() const;
    FReference<FComSession> anySession() const;

    FGUID m_guid;
    int m_iDefaultChannel = 0;
    unsigned int m_uSendPriority = 6;
    mutable FThreadLock_T<pthread_mutex_t> m_oStateLock;
    StateType m_eState = ServiceStopped;
    bool m_bWanted = false;
    FReference<FComSession> m_refSession;
};

}  // namespace FSpace
