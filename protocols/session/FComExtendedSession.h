#pragma once

// The concrete client session of the meeting client, one per meeting. It
// picks the transports from the settings, supplies the key that checks the
// server's handshake signature, makes the session's permission policy,
// holds what the user gave (number, name, password, reservation, login),
// the version texts and the log book, connects once the server list is
// ready, decides between login, reservation join, join and open, hands a
// required update to the download session, and reports an opened or joined
// session through two events of its own.
//
// Construction: the session core's threads start as the last step of the
// constructor and stop first thing in the destructor; a test class derived
// from this one keeps its overrides to what those threads never call.
//
// Threads: the setters are called by the bridge before the session runs;
// OpenOrJoinSession on the thread that delivered the capability handshake
// reply, the event handlers on the threads that raise the session's events.
//
// Locks: the session lock of the core guards the session number, the client
// name and password, the reservation, the join-V2 failure flag (for its
// reads) and the log-book reference; each access takes it alone, and it is
// never held across a request, an event or a hook. The started-as-client
// flag, the last join error, the login texts and the version texts are
// written only by the bridge before the session runs and by the open path.

#include <atomic>

#include "FComAccessControl.h"
#include "FComDownloadSession.h"
#include "FComTransporterAggregator.h"
#include "FLog.h"
#include "FSessionSettings.h"
#include "FTypeBinary.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"

namespace FSpace {

class FComExtendedSession : public FComDownloadSession {
public:
    struct SessionOpenedArg {
        int32_t iSessionId = 0;
        // The second value of the open hook (the dispatcher's maximum number
        // of clients); no client number exists before the join reply.
        int32_t iClientId = 0;
    };
    struct SessionJoinedArg {};

    template <class T>
    using SessionOpenedDelegate = FEventDelegate<T, FComExtendedSession, SessionOpenedArg>;
    template <class T>
    using SessionJoinedDelegate = FEventDelegate<T, FComExtendedSession, SessionJoinedArg>;

    // Transport bits of the allowed set.
    enum : uint32_t { TransportHttp = 1, TransportHttps = 2, TransportTcp = 4, TransportAll = 7 };

    static constexpr const wchar_t* DefaultVersion = L"3.20.0062";
    static constexpr const wchar_t* DefaultSourceRevision = L"2913";
    static constexpr const wchar_t* ProtocolVersion = L"3.00.0017";
    // The most entries a memory log book of a session keeps.
    static constexpr long MemoryLogBookEntries = 2000000;

    // name is not used; startedAsClient marks a participant session.
    FComExtendedSession(const wchar_t* name, bool startedAsClient, FSessionSettings& settings);
    ~FComExtendedSession() override;

    FEvent<FComExtendedSession, SessionOpenedArg> SessionOpened{true};
    FEvent<FComExtendedSession, SessionJoinedArg> SessionJoined{true};

    // --- Transports and key --------------------------------------------------
    // The allowed set of an iDisabledProtocols value (three low bits), with
    // its log lines written to the global log.
    static uint32_t allowedTransports(int32_t disabledProtocols);
    // The transporters of an allowed set, in connection order.
    static FComTransporterAggregator::Children sessionTransporters(uint32_t allowed, bool fastHttp, bool fastHttps);
    // Stores the set, sets the process-wide HTTP verbose flag and returns a
    // new aggregator over sessionTransporters.
    FComTransporterAggregator* createSessionTransporter(uint32_t allowed, bool fastHttp, bool fastHttps,
                                                        bool verbose);
    // The settings' signer-key text, else the built-in one, decoded from
    // hexadecimal (a non-digit counts as 0, an unpaired last digit is
    // ignored). Reads nothing of a session.
    static TFBinary<unsigned char> getSignerKey(FSessionSettings& settings);
    uint32_t AllowedTransports() const { return m_uAllowedTransports.load(); }

    // --- Identity and user data ----------------------------------------------
    int ID() const;
    void ID(int number);
    FGStr<wchar_t> ClientName() const;
    void ClientName(const wchar_t* name);
    void ClientPassword(const wchar_t* password);
    bool StartedAsClient() const { return m_bStartedAsClient.load(); }
    bool JoinAsModerator() const;
    void setVersionInfo(FGStr<wchar_t> version, FGStr<wchar_t> revision);
    FGStr<wchar_t> getVersionInfo();
    FGStr<wchar_t> getSourceRevision();
    void UseOpusCodec(bool use);

    int LastJoinError() const { return m_iLastJoinError.load(); }
    void LastJoinError(int error) { m_iLastJoinError.store(error); }
    // The core's Error event with the last join error, 1 and no text.
    void raiseJoinError();

    // --- Connection ---------------------------------------------------------
    void onSessionConnectionChange(FComSession* session, ConnectionChangeArg& arg);
    // The core's own connection-change hook stays reachable beside the handler.
    using FComSession::onSessionConnectionChange;
    // Releases the session data, goes offline (2), reports change 9 and calls
    // onServerDisconnected(false), whatever the state was.
    void ForceDisconnect();
    bool takeOverRedirectingValues(FComExtendedSession* old);
    // Rewrites the location for this platform (every "exe" becomes "app";
    // "http://" becomes "https://") and starts the download.
    void onSessionUpdateRequired(FComSession* session, FGStr<wchar_t>& location);
    static FGStr<wchar_t> rewriteUpdateLocation(const wchar_t* location);

    // --- Log book --------------------------------------------------------------
    // A file log book (log-book type 1) or a memory one, made the held one,
    // with the version, protocol and system lines. A file that cannot be
    // opened throws the log book's FException; the held one stays.
    FRef<FLogBook> createLogbook();
    FRef<FLogBook> LogBook() const;

    // --- Opening and joining ---------------------------------------------------
    void ReservationID(const FGStr<wchar_t>& id);
    bool JoinV2Text(const wchar_t* text, bool withoutNumber);
    bool isJoinV2TextFailure();
    bool isReservatedJoinedSession() const;
    void registerUserLoginInfo(FGStr<wchar_t> user, FGStr<wchar_t> password);
    void OpenOrJoinSession();
    bool callJoin(unsigned int number);
    bool OpenSessionAfterMasterLogin();
    void onSessionOpened(int sessionId, int clientId) override;
    void onSessionJoined() override;

    // A copy of the reservation, under the session lock.
    FComJoinEvaluator::sReservation Reservation() const;

protected:
    // The same with the session core's components (tests' timing, packager).
    FComExtendedSession(const wchar_t* name, bool startedAsClient, FSessionSettings& settings,
                        const FComSessionComponents& components);

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    // What the base is built from, made in the order the log lines take.
    struct Prepared {
        FRef<FComSessionPermissionManager> permissions;
        FComTransporterAggregator* transporter = nullptr;
        TFBinary<unsigned char> signerKey;
        uint32_t allowed = TransportAll;
    };
    static Prepared prepare(FSessionSettings& settings);
    FComExtendedSession(bool startedAsClient, FSessionSettings& settings, Prepared prepared,
                        const FComSessionComponents& components);

    // The open request; false when it was not handed over.
    bool sendOpen();

    // Session lock.
    int32_t m_iSessionNumber = -1;
    FGStr<wchar_t> m_strClientPassword;
    FGStr<wchar_t> m_strClientName;
    FRef<FLogBook> m_refLogBook;
    // Written by the bridge before the session runs.
    FGStr<wchar_t> m_strLoginUser;
    FGStr<wchar_t> m_strLoginPassword;
    std::atomic<bool> m_bStartedAsClient;
    std::atomic<int32_t> m_iLastJoinError{0};
    std::atomic<bool> m_bJoinV2Failure{false};
    // Session lock.
    FComJoinEvaluator::sReservation m_oReservation;
    std::atomic<uint32_t> m_uAllowedTransports{TransportAll};
    FGStr<wchar_t> m_strVersion;
    FGStr<wchar_t> m_strSourceRevision;
};

}  // namespace FSpace
