#pragma once

// Restart, automatic-logon and rights-elevation requests between two
// participants of one session, carried as short texts over the session's
// command service. RemoteTools only recognises and answers: the handlers of
// its events decide and do the work (the platform layer on Linux).
//
// Several RemoteTools may share one session and its one command service;
// each dispatches every received command and answers on its own.
//
// Threads: the request operations and sendElevationResponse on any thread;
// they send outside every lock. CommandSvc_CommandReceived runs on the
// command service's receiving thread under its event's lock, and raises
// this object's events there without holding the object's lock. Session may
// be called on any thread, but never from a handler of this object's events.
//
// Locks: m_lock guards the session and service references and the pending
// auto-logon queries. m_attachLock serialises Session calls; it is held
// while subscribing to and unsubscribing from the service's event, and no
// handler takes it, so the dispatcher (event lock, then m_lock) and Session
// (m_attachLock, then event lock; m_lock only around the swaps) never wait
// for each other in opposite order.
//
// m_queryLock keeps an auto-logon answer from overtaking the record of its
// query: queryAutoLogon holds it across its send (which queues and never
// waits for the receiving thread).
//
// Credentials received with an elevation request are handed to the
// handlers, then overwritten with zeros; they never reach a log.

#include <cstdint>
#include <mutex>

#include "FComSession.h"
#include "FComSessionCommand.h"
#include "FTypeContainer.h"
#include "FTypeDelegate.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeValue.h"

namespace FSpace {

class RemoteTools {
public:
    // The result value by which an elevation handler says it will answer
    // later through sendElevationResponse.
    static constexpr int ElevationDeferred = -330;
    // What bIsUACEnabled carries from this kind of client.
    static constexpr signed char ClientMarker = 77;

    struct ElevationInformation : F_RECORD(ElevationInformation) {
        F_MEMBER(signed char, bIsUACEnabled);
        F_MEMBER(bool, bIsAlreadyElevated);
        F_MEMBER(bool, bCanElevateWithoutCredentials);
        F_RECORD_END;
    };
    // Holds secrets: wstrUsername, wstrPass.
    struct Elevate : F_RECORD(Elevate) {
        F_MEMBER(FGStr<wchar_t>, wstrUsername);
        F_MEMBER(FGStr<wchar_t>, wstrPass);
        F_RECORD_END;
    };
    struct ElevateFailed : F_RECORD(ElevateFailed) {
        F_MEMBER(int, iErrorCode);
        F_RECORD_END;
    };

    struct CanAutologonArg {
        int client = 0;
        bool answer = false;
    };
    struct RebootRequestArg {
        int client = 0;
    };
    // The texts are the dispatcher's copies (no buffer when empty): a
    // handler may read or wipe them during the raise, never keep them.
    struct ElevateRequestArg {
        FGStr<wchar_t> user;
        FGStr<wchar_t> password;
        int result = -1;
        int client = 0;
        int requestId = 0;
    };
    struct ElevateInformationReceivedArg {
        int client = 0;
        signed char bIsUACEnabled = 0;
        bool bIsAlreadyElevated = false;
        bool bCanElevateWithoutCredentials = false;
    };
    struct ElevateFailedArg {
        int reason = 3;
        int iErrorCode = 0;
    };
    struct GetElevationInfoArg {
        bool alreadyElevated = false;
    };

    template <class T>
    using RebootRequestDelegate = FEventDelegate<T, RemoteTools, RebootRequestArg>;
    template <class T>
    using ElevateRequestDelegate = FEventDelegate<T, RemoteTools, ElevateRequestArg>;
    template <class T>
    using ElevateInformationReceivedDelegate = FEventDelegate<T, RemoteTools, ElevateInformationReceivedArg>;
    template <class T>
    using ElevateFailedDelegate = FEventDelegate<T, RemoteTools, ElevateFailedArg>;
    template <class T>
    using ElevationInfoDelegate = FEventDelegate<T, RemoteTools, GetElevationInfoArg>;

    RemoteTools();
    ~RemoteTools();
    RemoteTools(const RemoteTools&) = delete;
    RemoteTools& operator=(const RemoteTools&) = delete;

    // Attaches to the session's command service, creating, attaching and
    // starting one when the session has none. A second call moves the one
    // subscription. Stays detached when the session offers no service.
    void Session(FReference<FComSession> session);

    // The dispatcher, bound to the service's CommandReceived.
    void CommandSvc_CommandReceived(FComSessionCommand* service, FComSessionCommand::CommandReceivedArg& arg);

    // True when the service took the command.
    bool rebootClient(int client);
    // 0 answers with the elevation state (and logs the acceptance), any
    // other code with a failure report. Nothing while detached.
    void sendElevationResponse(int client, int errorCode, int requestId);
    // True whenever attached.
    bool getElevationInformation(int client);
    // Sends the credentials only into a session whose participants encrypt
    // what they send each other; false, nothing sent, otherwise or detached.
    bool performElevation(int client, const wchar_t* user, const wchar_t* password);
    // Asks the client whether it can log on by itself and keeps the query
    // pending for its answer; true when the service took the command.
    bool queryAutoLogon(int client);

    // The failure reason of a received error code.
    static int ReasonOf(int errorCode);

    // Created in this order, destroyed in reverse.
    FEvent<RemoteTools, CanAutologonArg> CanAutologon{true};
    FEvent<RemoteTools, RebootRequestArg> RebootRequest{true};
    FEvent<RemoteTools, ElevateRequestArg> ElevateRequest{true};
    FEvent<RemoteTools, ElevateInformationReceivedArg> ElevateInformationReceived{true};
    FEvent<RemoteTools, ElevateFailedArg> ElevateFailed{true};
    FEvent<RemoteTools, GetElevationInfoArg> GetElevationInfo{true};

private:
    using Lock = FThreadLock_T<pthread_mutex_t>;
    using Guard = FLockGuard<Lock>;

    FReference<FComSessionCommand> service() const;
    void unsubscribe(FComSessionCommand& service);
    void onElevate(FComSessionCommand& service, const FComSessionCommand::Command& command, int client);
    static int send(FComSessionCommand& service, int client, const wchar_t* text, int reference);
    static int sendRecord(FComSessionCommand& service, int client, const TFStructuralBase<char>& record,
                          int reference);

    std::mutex m_attachLock;
    // Held by queryAutoLogon from its send until the query is recorded, and
    // by the dispatcher around matching an answer; taken before m_lock.
    std::mutex m_queryLock;
    mutable Lock m_lock;
    FList<FPair<int, int>> m_lstPending;           // m_lock
    FReference<FComSession> m_refSession;          // m_lock
    FReference<FComSessionCommand> m_refService;   // m_lock
};

}  // namespace FSpace
