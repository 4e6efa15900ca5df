#pragma once

// The client side of one session with a session server: its packager and
// tunnel, the connection states, the keep-alive thread, the message path to
// and from the packager, the dispatcher of received messages, and the events
// through which it reports. Built only as the base of the establishment
// classes; tests derive their driver from it.
//
// Threads: requests on their callers' threads; packager events and every
// received message on the packager's threads (one message at a time); the
// keep-alive, ready-to-send and fast-tunnel connect threads of the session
// itself; finder hooks on the finder's threads.
//
// Locks: the session lock (the FThreadLock_T base, recursive) guards state,
// identity, texts and the permission managers; no hook, event, packager,
// tunnel, finder or permission-manager call is made while it is held. The
// event lock serialises state deliveries and raiseSyncEvent. Single flags are
// atomics, read without a lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "FComMessage.h"
#include "FComStructs.h"
#include "FComHeaderCompression.h"
#include "FComLoginManager.h"
#include "FComUserManager.h"
#include "FComPackager.h"
#include "FComIpAddress.h"
#include "FComSessionBuffer.h"
#include "FComSessionDataId.h"
#include "FComSessionFinder.h"
#include "FEncCryptAes.h"
#include "FComStructs.h"
#include "FComSessionHandshakeData.h"
#include "FComSessionLogger.h"
#include "FComSessionPermissionManager.h"
#include "FComSessionSlot.h"
#include "FComSessionStateMap.h"
#include "FComSessionTiming.h"
#include "FComSessionTunnel.h"
#include "FEncCryptAes.h"
#include "FEncCryptRsa.h"
#include "FEncXml.h"
#include "FLog.h"
#include "FSessionSettings.h"
#include "FTypeBinary.h"
#include "FTypeEvent.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeStream.h"
#include "FTypeString.h"
#include "FTypeThread.h"
#include "FTypeTime.h"

namespace FSpace {

class FComSessionService;

class FComSession : public TFReferenceable<TFRefCounter<int>>,
                    protected FThreadLock_T<pthread_mutex_t>,
                    protected FComSessionFinder,
                    public FEventInterfaceHandler<IFComPackagerEventInterface>,
                    public FLoggable,
                    public FComSessionLogManager {
public:
    enum StateType : int32_t {
        StateIdle = 0,
        StateSearching = 1,
        StateDisconnected = 2,
        StateConnecting = 4,
        StateConnected = 8,
        StateOffline = 24,
        StateJoining = 25,
        StateOnline = 40,
        StateLeaving = 41,
        StateError = 1024,
    };

    struct SessionIdType {
        int32_t iSessionId = 0;
        int32_t iSessionKey = 0;
    };

    enum OperationType : int32_t { OperationOpen = 4, OperationClose = 8, OperationJoin = 16, OperationLeave = 32 };

    enum ConnectionType : int32_t {
        ConnectionServerListRetrieved = 1,
        ConnectionConnecting = 4,
        ConnectionConnected = 5,
        ConnectionFailed = 6,
        ConnectionDisconnecting = 8,
        ConnectionDisconnected = 9,
        ConnectionReconnecting = 16,
        ConnectionReconnected = 17,
        ConnectionFatalError = 256,
    };

    enum REDefaultConnectType : int32_t {};

    enum _LogBookType : int32_t { LogBookTypeMemory = 0, LogBookTypeFile = 1 };

    template <class O, class R, class T>
    struct OperationResultArg_T {
        O operation{};
        R result{};
        T text;
    };
    template <class C, class V, class T>
    struct ConnectionChangeArg_T {
        C connection{};
        V value{};
        T text;
    };
    template <class C, class R, class T>
    struct ClosureArg_T {
        C closure{};
        R reason{};
        T description;
    };
    template <class O, class R, class T>
    struct ErrorArg_T {
        O operation{};
        R reason{};
        T text;
    };
    using OperationResultArg = OperationResultArg_T<OperationType, int, FMStr<wchar_t>>;
    using ConnectionChangeArg = ConnectionChangeArg_T<ConnectionType, int, FMStr<wchar_t>>;
    using ClosureArg = ClosureArg_T<int, int, FMStr<wchar_t>>;
    using ErrorArg = ErrorArg_T<int, int, FMStr<wchar_t>>;
    struct SessionFlushedArg {
        bool first = false;
        bool second = false;
    };
    struct RedirectReceivedArg {
        FGStr<wchar_t> strRedirect;
    };
    struct EchoReplyReceivedArg {
        int32_t iEchoId = 0;
    };

    using Fifo = FFIFOBuffer<unsigned char, 1024, FThreadPseudoLock_T<pthread_mutex_t>>;

    // Production session: the real packager and tunnel, shipped timing.
    FComSession(FRef<FComSessionPermissionManager> permissions, FSessionSettings& settings,
                FComTransporter* transporter, TFBinary<unsigned char> signerKey);
    FComSession(const FComSession&) = delete;
    FComSession& operator=(const FComSession&) = delete;
    ~FComSession() override;

    // Events, raised with no session lock held.
    FEvent<FComSession, SessionFlushedArg> SessionFlushed{true};
    FEvent<FComSession, OperationResultArg> OperationResult{true};
    FEvent<FComSession, ConnectionChangeArg> ConnectionChange{true};
    FEvent<FComSession, ClosureArg> Closure{true};
    FEvent<FComSession, ErrorArg> Error{true};
    FEvent<FComSession, StateType> StateChange{true};
    template <class T>
    using StateChangeDelegate = FEventDelegate<T, FComSession, StateType>;
    template <class T>
    using ClientJoinedDelegate = FEventDelegate<T, FComSession, int>;
    template <class T>
    using ClientUpdatedDelegate = FEventDelegate<T, FComSession, int>;
    FEvent<FComSession, int> ClientJoined{true};
    FEvent<FComSession, int> ClientUpdated{true};
    FEvent<FComSession, int> ClientLeft{true};
    FEvent<FComSession, FGUID> ServiceAttached{true};
    FEvent<FComSession, FGUID> ServiceDetached{true};
    FEvent<FComSession, RedirectReceivedArg> RedirectReceived{true};
    FEvent<FComSession, EchoReplyReceivedArg> EchoReplyReceived{true};

    // Session notification hooks: each raises its event.
    virtual void onSessionOperationResult(OperationType operation, int result, const wchar_t* text);
    virtual void onSessionConnectionChange(ConnectionType connection, int value, const wchar_t* text);
    virtual void onSessionClosure(int closure, int reason, const wchar_t* description);
    virtual void onSessionError(int operation, int reason, const wchar_t* text);
    virtual void onSessionStateChange(StateType state);
    virtual void onSessionClientJoined(const int& clientId);
    virtual void onSessionClientUpdated(const int& clientId);
    virtual void onSessionClientLeft(const int& clientId);
    virtual void onSessionServiceAttached(const FGUID& service);
    virtual void onSessionServiceDetached(const FGUID& service);
    virtual void onSessionFlushed(bool first, bool second);

    virtual void lockEvents();
    virtual void unlockEvents();

    void attachLogBook(FRef<FLogBook> book) override;

    virtual StateType State() const;
    virtual SessionIdType SessionId() const;
    virtual int ClientId() const;

    // Runs the executor under the event lock; always true.
    virtual bool raiseSyncEvent(const FExecutor<void>& executor);

    virtual bool getOldJoin() const { return m_bOldJoin.load(); }

    // --- Data channels: send buffers, receive buffers, flow control -------
    // Threads: any. Lock order: the ready-to-send lock, the send lock, the
    // session lock, the send buffers' lock; the buffer-size lock alone.
    // Services are called with none of the last three held.
    using PriorityBuffer =
        FComSessionPriorityBuffer<FComSessionDataId, FComSessionSlotKeyEx, FThreadLock_T<pthread_mutex_t>, int>;

    // In state 40: free of other demand at priorities 0 to priority, with
    // the transporter's queue at most 200 bytes, more than half the granted
    // credit left and fewer than 120,000 unconfirmed slot bytes.
    virtual bool canSendData(unsigned int priority);
    // True in state 40, whatever the arguments.
    virtual bool canSendData(const int& clientId, int channel, long length, unsigned int priority);
    // Queues the bytes (in pieces of at most 50,000, one job each; *jobId
    // gets the last, or the length when it is 0 or less), then drains.
    // False, with nothing queued, outside state 40.
    virtual bool sendData(const int& clientId, int channel, const void* data, long length, int* jobId,
                          unsigned int priority);
    // True when no queued element lists the job (also for unknown ids).
    virtual bool isCompleted(const int& jobId);
    // As canSendData(6), with the transporter's pending bytes at most 320.
    virtual bool checkSendBuffer();
    // Unread bytes from the client on the channel (a FIFO is made for it).
    virtual long getDataSize(const int& clientId, int channel);
    // Points at the first length unread bytes, valid until the FIFO next
    // changes; false when fewer wait or there is no FIFO.
    virtual bool peekData(const int& clientId, int channel, const void** data, long length);
    // Takes exactly length bytes; false, with nothing taken, when fewer wait.
    virtual bool receiveData(const int& clientId, int channel, void* buffer, long length);
    // Takes length bytes (every unread one when negative) onto out's end.
    bool receiveData(const int& clientId, int channel, TFBinary<unsigned char>& out, long length);
    // The packager's video fast channel holds at most 10,000 bytes.
    bool canSendVideoData();

    // --- Fast packages: camera video out, video and sound in ---------------
    // Threads: senders any; received packages on the packager's receiving
    // threads, whose events and service hooks run there.
    struct SoundArg {
        int iClientId = 0;
        FGStr<wchar_t> strName;
        void* data = nullptr;
        unsigned int length = 0;
    };
    struct VideoReceivedArg {
        int iClientId = 0;
        const unsigned char* data = nullptr;
        unsigned int length = 0;
    };
    FEvent<FComSession, SoundArg> SoundNotified{true};
    FEvent<FComSession, SoundArg> SoundReceived{true};
    FEvent<FComSession, SoundArg> SoundCleared{true};
    FEvent<FComSession, VideoReceivedArg> VideoReceived{true};

    // With client-to-client encryption, data becomes what a fresh clone of
    // the encryption (decode false) or decryption stream made of it, empty
    // included: plain bytes never pass for sealed ones. False, data
    // untouched, when the encryption failed. Without streams data stays.
    bool encodeFastPackageData(TFBinary<unsigned char>& data, bool decode);
    // Seals the frame in place and hands it to the packager's video fast
    // channel. True once handed over, and for a frame that seals to nothing;
    // false, with nothing sent, without a local client, with more than
    // 10,000 bytes waiting on the channel or when the sealing failed.
    bool sendVideoData(TFBinary<unsigned char>& data, int parameter);
    // Each raises its event synchronously.
    virtual void onSoundNotified(const int& clientId, const wchar_t* name, void* data, unsigned int length);
    virtual void onSoundReceived(const int& clientId, const wchar_t* name, void* data, unsigned int length);
    virtual void onSoundCleared(const int& clientId, const wchar_t* name, void* data, unsigned int length);
    virtual void onVideoReceived(int clientId, const unsigned char* data, unsigned int length);
    // Drains the send buffers as far as the credit allows.
    virtual void try2senddata();
    // SessionSendData messages of at most 1,000,000 bytes each: the result
    // of the last sendMessage (below 1 on failure), 0 for nothing to send.
    virtual int sendChannelData(const FComSessionDataId& id, const unsigned char* data, long length);
    // Called before data is queued; nothing here.
    virtual void waitBeforeSend(int length, double factor, int priority);
    // Bytes waiting in the send buffers of priorities 0 to priority.
    virtual long LocalSendBufferSize(unsigned int priority);
    virtual long getBufferSize(unsigned int priority);
    virtual long TotalBytesReceived() const;
    virtual long TotalBytesSent() const;
    // Tells the services a job left the send buffers; the tunnel's forwarded
    // job asks the ready-to-send thread for a pass instead.
    void notifyJobCompleted(const int& jobId);
    // The most unread bytes one (channel, sender) FIFO keeps: the variable
    // "KMO_CHANNEL_BUFFER_MAX_LENGTH" (decimal bytes), else 256 MiB. A set
    // value (0 restores the default) takes precedence.
    static long ChannelBufferMaxLength();
    static void setChannelBufferMaxLength(long length);

    // Each returns the packager's package id when queued, else 0.
    virtual int sendMessage(FComMessage& message);
    virtual int sendMessage(FMStr<wchar_t>& header, const void* content, unsigned int length);
    // Takes the buffer's bytes over; it is left empty.
    virtual int sendMessage(FMStr<wchar_t>& header, TFBinary<unsigned char>& content);
    // Sends the FIFO's unread bytes; it is left empty.
    virtual int sendMessage(FMStr<wchar_t>& header, Fifo& content);
    virtual int sendMessage(FMStr<wchar_t>& header);

    // Forgets the joined session (ids, buffer size, active permission manager).
    virtual void releaseSessionData();

    void onLogBookAttached(FRef<FLogBook> book) override;

    // Message hooks, empty here.
    virtual void onMessageSending() {}
    virtual void onMessageSent(int /*result*/) {}
    virtual void onMessageReceived(int /*packageId*/) {}
    virtual void onMessageProcessed(int /*id*/, bool /*handled*/) {}

    virtual bool sendNoop();
    virtual bool sendNoSessionNoop();
    virtual bool sendEcho(int echoId);
    virtual bool sendSessionOpenDelay();

    // Remote-access flags and the invitation URL bases.
    virtual void REClientName(const wchar_t* name);
    virtual FGStr<wchar_t> REClientName() const;
    virtual void IsRESession(bool value) { m_bRESession.store(value); }
    virtual bool IsRESession() const { return m_bRESession.load(); }
    virtual void IsREManager(bool value) { m_bREManager.store(value); }
    virtual bool IsREManager() const { return m_bREManager.load(); }
    virtual void IsREAutoCon(bool value) { m_bREAutoCon.store(value); }
    virtual bool IsREAutoCon() const { return m_bREAutoCon.load(); }
    virtual void REClientGUID(const FGUID& guid);
    virtual FGUID REClientGUID() const;
    virtual void REUserGUID(const FGUID& guid);
    virtual FGUID REUserGUID() const;
    virtual void isREContextRDP(bool value) { m_bREContextRDP.store(value); }
    virtual bool isREContextRDP() const { return m_bREContextRDP.load(); }
    virtual void REDefaultConnect(REDefaultConnectType value) { m_eREDefaultConnect.store(value); }
    virtual REDefaultConnectType REDefaultConnect() const { return m_eREDefaultConnect.load(); }

    FGStr<wchar_t> getClientUrlBase() const;
    FGStr<wchar_t> getWebclientUrlBase() const;
    FGStr<wchar_t> getSessioninfoUrlBase() const;

    void onPackageReceived(IFComPackager* packager, int id) override;

    static void setLogBookType(_LogBookType type);
    static _LogBookType getLogBookType();

    FRef<FComSessionPermissionManager> PermissionManager() const;
    // A new interface on the session's replicated state map (its own id).
    virtual FComSessionStateInterface StateMap();

    // --- Connection to a server, server search, capability handshake,
    // --- attached services and properties ---------------------------------

    struct ServerChallengedArg {
        bool m_bFailed = false;
        FList<FGStr<wchar_t>> m_lstTexts;
        FGStr<wchar_t> m_strServer;
        // The failed attempts reported so far, oldest first.
        FList<FGStr<wchar_t>> m_lstErrors;
    };
    struct CapabilityHandshakeReplyArg {
        FGStr<wchar_t> serverVersion;
        FGStr<wchar_t> serverCapabilities;
        bool refuseSemiEncryption = false;
        bool multiConnections = false;
    };
    using ConnectionContextType = FComSessionFinder::ConnectionContextType;

    FEvent<FComSession, bool> URLChecked{true};
    FEvent<FComSession, bool> ServerListRetrieved{true};
    FEvent<FComSession, ServerChallengedArg> ServerChallenged{true};
    // A subscriber that changes the flag changes the caller's.
    FEvent<FComSession, bool> ServerAuthRequired{true};
    FEvent<FComSession, CapabilityHandshakeReplyArg> CapabilityHandshakeReply{true};

    // Idle to searching, then the finder's search; false unless idle.
    virtual bool initConnection();
    // The signed decimal number at the start of the text (0 without one).
    virtual bool connectServer(const wchar_t* sessionNumber);
    virtual bool openConnection(int sessionNumber);
    virtual bool disconnectServer();
    virtual bool closeConnection();
    void RedirectedServer(const wchar_t* server);
    FGStr<wchar_t> RedirectedServer() const;
    void ServerListFromRedirection();
    virtual FGStr<wchar_t> Server() const;
    virtual FGStr<wchar_t> ServerURL() const;
    virtual bool isOnline() const;
    virtual int64_t SessionTime() const;
    virtual int64_t SessionTimeLocal() const;
    virtual void setUpCommunication(int key, const TFValueBase<FTypeId>& value);
    ConnectionContextType ConnectionContext() const override;
    void ConnectionContext(const ConnectionContextType& context) override;
    FGStr<char> Connector() const;
    FRef<FLogBook> LogBook() const;
    void onLogBookDetached() override;

    // Server lists, each under the session lock.
    virtual void UpdateServerList(const wchar_t* text);
    virtual FGStr<wchar_t> UpdateServerList() const;
    virtual void ServerList(const wchar_t* text);
    virtual FGStr<wchar_t> ServerList() const;

    // Finder hooks.
    void onServerAuthRequired(bool& cancel) override;
    void onServerListRetrieved() override;
    void onServerListFailure(int code, const char* source, const char* description) override;
    void onServerListMissing() override;
    void onServerChallengeError(int code, const wchar_t* detail, const char* source) override;
    void onServerChallengeFinished(bool failed, const wchar_t* server) override;
    void onServerChallengeInvalid(int sessionNumber) override;
    void onURLCheckFailed(FComSearch::SearchWarningArg& warning) override;
    void onURLCheckSucceeded() override;

    // Connection hooks for derived classes; empty here.
    virtual void onServerConnected(const wchar_t* /*server*/) {}
    virtual void onServerDisconnected(bool /*failure*/) {}
    virtual void onServerReconnecting(const wchar_t* /*server*/) {}
    virtual void onServerReconnected() {}
    virtual void onReadyToWork() {}
    virtual void onFatalError();

    // Packager events.
    void onPackagerConnecting(IFComPackager* packager) override;
    void onPackagerConnectionOpen(IFComPackager* packager) override;
    void onPackagerConnected(IFComPackager* packager) override;
    void onPackagerConnectFailed(IFComPackager* packager, unsigned int error) override;
    void onPackagerConnectionFailure(IFComPackager* packager, unsigned int error) override;
    void onPackagerDisconnecting(IFComPackager* packager) override;
    void onPackagerDisconnected(IFComPackager* packager, bool failure) override;
    void onPackagerReconnecting(IFComPackager* packager) override;
    void onPackagerReconnected(IFComPackager* packager) override;
    void onPackagerRequiresInfo(IFComPackager* packager, FComTransporterProperty key, bool& cancel) override;
    void onPackageSent(IFComPackager* packager, int id) override;
    void onTransporterSent(IFComPackager* packager) override;
    // A received fast package goes to the video or sound event and to every
    // attached service (FComSessionFast.cpp); nothing happens once one is sent.
    void onFastPackageReceived(IFComPackager* packager, FComFastPackage* package) override;
    void onFastPackageSent(IFComPackager* /*packager*/, FComFastPackage* /*package*/) override {}

    // Capability handshake. The handshake_ setters are for set-up, before
    // the session connects.
    void handshake_Platform(const wchar_t* text);
    void handshake_OSDesc(const wchar_t* text);
    void handshake_setCapability(const wchar_t* name, bool value);
    void sendCapabilityHandshake(const wchar_t* capabilities, const wchar_t* platform, const wchar_t* osDescription,
                                 const wchar_t* redirector);
    void onCapabilityHandshakeReceived(Structs::CapabilityHandshakeReply& reply);
    FGStr<wchar_t> ClientVersion() const;
    bool ServerSupportsFastPackets() const { return m_bServerFastPackets.load(); }
    bool ServerMultiConnections() const { return m_bServerMultiConnections.load(); }
    bool ServerCancelableDownload() const { return m_bServerCancelableDownload.load(); }
    bool ServerRecordingForced() const { return m_bServerRecordingForced.load(); }
    bool ServerRecordingLocked() const { return m_bServerRecordingLocked.load(); }

    // Attached services, in attach order; no two with one GUID.
    virtual bool attachService(FReference<FComSessionService> service);
    virtual bool detachService(FReference<FComSessionService> service);
    virtual bool detachAllServices();
    virtual FReference<FComSessionService> getService(long index) const;
    virtual FReference<FComSessionService> getService(const FGUID& guid) const;
    virtual long ServiceCount() const;
    void notifyPropertyChanged(const wchar_t* name);

    // Slots by property name: "<client id>#<slot name>".
    virtual FList<FGStr<wchar_t>> getPropertyNames();
    virtual TFValueBase<FTypeId> getProperty(const wchar_t* name);
    // Throws FInvalidOperationException for 8- and 16-bit integers.
    virtual bool setProperty(const wchar_t* name, const TFValueBase<FTypeId>& value);
    static FGStr<wchar_t> propertyName(const FComSessionSlotKey& key);
    // False for a null name, one without "#" or one that starts with it.
    static bool parsePropertyName(const wchar_t* name, FComSessionSlotKey& key);

    // --- Slots -------------------------------------------------------------
    // The slot table holds every participant's slots, guarded by the slot
    // lock, which serves nothing else and is taken alone: no table operation
    // takes the session or send-buffer lock or calls out while holding it.
    // Writes and clears need state 40; received updates, clears and leaving
    // participants are applied on the receiving thread.
    using Slot = TFComSessionSlot<FComSessionSlotKey>;
    // The kind of a manual slot request; the picture service asks with 1.
    enum SlotRequestType : int32_t { SlotRequestManual = 1 };
    template <class T>
    using SessionSlotUpdateDelegate = FEventDelegate<T, FComSession, FComSessionSlotKey>;

    // Table operations. setLocalSlotData: true when the table changed (an
    // equal value, or a wildcard that matches nothing, changes nothing).
    virtual bool setLocalSlotData(const Slot& slot);
    // A copy of the key's slot; false, slot untouched, without one.
    virtual bool findSlotData(const FComSessionSlotKey& key, Slot& slot);
    // Differs from an earlier answer whenever findSlotData may answer
    // differently since (the table's version).
    virtual uint64_t slotTableVersion();
    // Keys in table order: clientId -1 any client; the type must lie within
    // typeMask (-1 any); a null or empty prefix any name.
    virtual FList<FComSessionSlotKey> getSlots(const wchar_t* prefix, int clientId, int typeMask);
    // findSlotData with the slot's own key into the slot.
    bool getSlotData(Slot& slot);
    // The stored value when the slot has the getter's type, else the default
    // (the bytes getter reads TypeBinary only).
    bool getSlotData(const FComSessionSlotKey& key, const bool& fallback);
    int getSlotData(const FComSessionSlotKey& key, const int& fallback);
    FMStr<wchar_t> getSlotData(const FComSessionSlotKey& key, const FMStr<wchar_t>& fallback);
    TFBinary<unsigned char> getSlotData(const FComSessionSlotKey& key, const TFBinary<unsigned char>& fallback);

    // Writes a local slot in state 40: stores it, then queues a binary value
    // at priority (job gets its job id; may be null) and drains, keeps a
    // TypeBinaryLocal value local, or sends any other value at once after
    // withdrawing the key's queued binary values. False when the state is
    // not 40, nothing changed, or the immediate send failed (the value stays
    // stored).
    virtual bool setSlotData(const Slot& slot, unsigned int priority, int* job);
    // Priority 6, no job id.
    bool setSlotData(const FComSessionSlotKey& key, bool value);
    bool setSlotData(const FComSessionSlotKey& key, int value);
    bool setSlotData(const FComSessionSlotKey& key, const TFBinary<unsigned char>& value);
    // One SessionUpdateSlot (binary bytes as content, encrypted client to
    // client when the session does); the package number, 0 when nothing went.
    // Counts the content bytes handed over as unconfirmed slot bytes.
    virtual int sendSlotData(const Slot& slot);
    // In state 40: removes the slot (a wildcard every match), withdraws the
    // key's queued binary values whatever was found, and sends
    // SessionClearSlot when something was removed; true when that was sent.
    virtual bool clearSlotData(const FComSessionSlotKey& key);
    // SessionRequestManualSlot in any state; true when the packager took it.
    virtual bool requestSlot(const FComSessionSlotKey& key, SlotRequestType type);
    // SessionBeginUpdateSlots / SessionEndUpdateSlots around a group of
    // writes; the send result is dropped.
    void sendBeginUpdateSlots(const wchar_t* prefix);
    void sendEndUpdateSlots(const wchar_t* prefix);

    // The parts of a state-map slot name "map:<first>:<second>:<index>:<name>"
    // (a trailing "*" dropped first); false when the name does not start with
    // "map:", has not four parts, or a number part holds other characters
    // than digits, "-" and ".".
    static bool decodeStateMapSlotName(const wchar_t* slotName, FGStr<wchar_t>& entry, int& first, int& second,
                                       int& index);

protected:
    // Tests and the production constructor: the components record supplies
    // the packager, the tunnel and the timing.
    FComSession(FRef<FComSessionPermissionManager> permissions, FSessionSettings& settings,
                FComTransporter* transporter, TFBinary<unsigned char> signerKey,
                const FComSessionComponents& components);

    // Marks the thread as running a packager callback of this session for
    // the scope's lifetime (see the destructor).
    class PackagerCallScope {
    public:
        explicit PackagerCallScope(const FComSession* session);
        ~PackagerCallScope();
        PackagerCallScope(const PackagerCallScope&) = delete;
        PackagerCallScope& operator=(const PackagerCallScope&) = delete;

    private:
        const FComSession* m_previous;
    };

    // Starts the keep-alive and ready-to-send threads (the constructor does,
    // unless the components record defers it to the derived class).
    void startSessionThreads();

    // Stops everything that calls into the session from other threads: the
    // fast-tunnel connect, the keep-alive and ready-to-send threads, the packager's events, the
    // finder's searches and the state map's hooks. Idempotent. A derived class whose overrides use its
    // own members calls it first thing in its destructor; the session's own
    // destructor calls it too.
    void stopSessionThreads();

    void updateState(StateType to);
    bool updateState(StateType from, StateType to);
    void notifyStateChange(StateType state);
    void noopThread();
    void stopNoopThread();
    void rtsThread();
    void stopRtsThread();
    // Every service, for each priority 0 to 12 with room, from a rotating
    // first service; under the ready-to-send lock.
    void notifyReadyToSend();
    // Every service in list order, when priority 6 has room.
    void notifyReallyReadyToSend();
    // Asks the ready-to-send thread for a pass without waiting for it: for
    // callers that may hold locks a ready-to-send hook takes.
    void wakeReadyToSend();
    // Returns once no ready-to-send pass or data notification is under way.
    void waitForServiceCalls();
    // The job of the tunnel's latest packet forwarded over the session.
    void setTunnelJobId(int jobId) { m_iTunnelJobId.store(jobId); }
    int TunnelJobId() const { return m_iTunnelJobId.load(); }

    // Dispatcher of one received message.
    virtual void processMessage(FComMessage& message);

    void Tunnel_DataForwarding(FComSessionTunnel* tunnel, FComSessionTunnel::DataForwardingArg& arg);
    void Tunnel_DataReceived(FComSessionTunnel* tunnel, FComSessionTunnel::DataReceivedArg& arg);
    void Tunnel_ReadyToSend(FComSessionTunnel* tunnel, FComSessionTunnel::ReadyToSendArg& arg);
    void Tunnel_ConnectionBroken(FComSessionTunnel* tunnel, FComSessionTunnel::ConnectionBrokenArg& arg);

public:
    // Straight to the tunnel's sendData.
    virtual bool sendTunnelData(const int& target, int channel, const void* data, long length,
                                FComSessionTunnel::TunnelPacketType type);
    // canSendData(6) while the tunnel forwards, else the tunnel's readiness.
    virtual bool canSendTunnelData();
    // Whether the tunnel now runs over a relay or a direct link, which carry
    // whatever sender a packet claims: receivers hand such packets only to
    // services that take them unproven (FComSessionService::
    // takesUnprovenTunnelData). Forwarded through the server, a packet's
    // sender is the one the server names.
    bool isTunnelSenderUnproven() const;

protected:

    // The session's own log lines: "SessionManager" and the items.
    template <class... Items>
    void logSession(const Items&... items)
    {
        FLogRecord record;
        record << "SessionManager";
        (record << ... << items);
        addLogRecord(record);
    }

    FRef<IFComPackager> Packager() const { return m_refPackager; }
    FRef<FComSessionTunnel> Tunnel() const { return m_refTunnel; }
    const FComSessionTiming& Timing() const { return m_timing; }
    StateType PrevState() const;
    const FSessionSettings& Settings() const { return m_oSettings; }
    FGStr<wchar_t> SettingsText() const { return m_strSettingsText; }
    TFBinary<unsigned char> PublicKey() const { return m_binPublicKey; }
    unsigned short DirectPort() const
    {
        Guard guard(const_cast<FComSession&>(*this));
        return m_uDirectPort;
    }
    unsigned int DirectTimeout() const
    {
        Guard guard(const_cast<FComSession&>(*this));
        return m_uDirectTimeout;
    }
    bool NoMediaServer() const { return m_bNoMediaServer.load(); }

    // Identity setters for the reply handlers, under the session lock.
    void setIdentity(int sessionId, int sessionKey, int clientId);
    void setUrlBases(const wchar_t* client, const wchar_t* webclient, const wchar_t* sessioninfo);
    void setOldJoin(bool value) { m_bOldJoin.store(value); }

    // --- Connection, handshake and services (protected) ---------------------
    // The connection type of the local participant (1 TCP, 2 HTTPS, 3 HTTP),
    // false without one; the participant list answers it.
    virtual bool LocalClientConnectionType(int& type) const;
    bool ServerSideRecordingFlag() const { return m_bServerSideRecording.load(); }
    FList<FGStr<wchar_t>> ChallengedServers() const;

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    // One branch of the dispatch chain; false when the name's branch is not
    // part of this session core yet.
    bool dispatchBranch(long index, const FEncXmlNode<char>& root);
    void logProcessingException(const FMStr<char>& rootName, const char* what);

    const FComSessionTiming m_timing;

    int32_t m_iSessionId = 0;
    int32_t m_iSessionKey = 0;
    int32_t m_iClientId = 0;
    StateType m_eState = StateIdle;
    StateType m_ePrevState = StateIdle;
    FTime m_dtSessionCreated{false};
    FTime m_dtJoined{false};
    FTime m_dtJoinedLocal{false};
    FThreadLock_T<pthread_mutex_t> m_oEventLock;
    FThread_T<pthread_t> m_oNoopThread;
    FThreadCondition_T<F_COND_HANDLE> m_oNoopWake;
    std::atomic<bool> m_bNoopRunning{false};
    FThreadLock_T<pthread_mutex_t> m_oRtsLock;
    FThread_T<pthread_t> m_oRtsThread;
    FThreadCondition_T<F_COND_HANDLE> m_oRtsWake;
    std::atomic<bool> m_bRtsRunning{false};
    // Beside the wake condition: stop the thread, or run one pass now.
    std::atomic<bool> m_bRtsStop{false};
    std::atomic<bool> m_bRtsPassWanted{false};
    int64_t m_iRotation = 0;  // ready-to-send lock
    std::atomic<int> m_iTunnelJobId{0};
    // Held for the whole of one drain.
    FThreadLock_T<pthread_mutex_t> m_oSendLock;
    PriorityBuffer m_oSendBuffer;
    std::atomic<bool> m_bTunnelSubscribed{false};
    FComLoginManager m_oLoginManager;
    std::atomic<bool> m_bCreator{false};
    // Owner set by the constructor, let go first thing in the destructor.
    FComSessionManagerStateMap m_oStateMap;
    std::atomic<uint32_t> m_uMaxBuffer{0};
    std::atomic<bool> m_bOldJoin{false};
    FRef<IFComPackager> m_refPackager;
    FRef<FEncCryptRsa> m_refClientKeyPair;
    TFBinary<unsigned char> m_binPublicKey;
    FComMessageEncoder m_oMessageEncoder{false};
    std::atomic<bool> m_bNoMediaServer{false};
    std::atomic<bool> m_bClient2ClientEncryption{true};
    std::atomic<bool> m_bRESession{false};
    std::atomic<bool> m_bREManager{false};
    std::atomic<bool> m_bREAutoCon{false};
    FGStr<wchar_t> m_strREClientName;
    FGUID m_guidREClient;
    FGUID m_guidREUser;
    std::atomic<bool> m_bREContextRDP{false};
    std::atomic<REDefaultConnectType> m_eREDefaultConnect{REDefaultConnectType{}};
    FGStr<wchar_t> m_strClientUrlBase;
    FGStr<wchar_t> m_strWebclientUrlBase;
    FGStr<wchar_t> m_strSessioninfoUrlBase;
    FGStr<wchar_t> m_strSettingsText;
    FRef<FComSessionPermissionManager> m_refPermissionManager;
    FRef<FComSessionPermissionManager> m_refPermissionPrototype;
    FRef<FComSessionTunnel> m_refTunnel;
    // Session lock.
    unsigned short m_uDirectPort = 5005;
    unsigned int m_uDirectTimeout = 0;
    FSessionSettings m_oSettings;

    // -----------------------------------------------------------------------
    // Participants, channel data and slots, the direct peer attempt, log
    // entries, flush and update notices, recording, presenter and controller.
    // The session lock guards the participant map, the receive FIFOs and
    // decryption streams, the unconfirmed slot bytes and the direct-attempt
    // flags; a participant's own lock is taken inside it, never around it.
    // Updates run on the receiving thread; services, hooks, events and the
    // tunnel are called after the session lock is released.
public:
    enum PermissionType : int32_t { PermissionNone = 0, PermissionMaster = 1 };

    // One participant, shared through FRef. Built from a "Client" record;
    // its id, connection type, capabilities, platform and addresses never
    // change afterwards.
    class Client {
    public:
        Client(FComSession* session, Structs::Client& record);
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        int ClientId() const;
        FGStr<wchar_t> Username() const;
        FGStr<wchar_t> TelephoneNo() const;
        FGStr<wchar_t> Version() const;
        FTime Connected() const;
        bool AudioControls() const;
        int ConnectionType() const;
        bool isDead() const;
        bool ViewerOnly() const;
        bool testCapability(const wchar_t* name, bool fallback) const;
        // Every bit of the mask set; a mask of 0 gives true. Takes no lock.
        bool hasPermission(PermissionType mask) const;
        // The user name, else "{Client <id>}".
        FGStr<wchar_t> Displayname() const;
        FGStr<wchar_t> Platform() const;
        FGStr<wchar_t> OSDesc() const;
        FComIpAddress4 ExternalAddress() const;
        FComIpAddress4 InternalAddress() const;
        bool BufferOverflow() const;
        int OutstandingSize() const;
        int SendBufferSize() const;
        // False when the text equals the stored one (null counts as empty).
        bool setUsername(const wchar_t* name);
        bool setTelephoneNo(const wchar_t* number);

        // What a participant snapshot reads, all under one lock; the texts
        // are the stored ones (null when empty) and valid only inside read.
        struct Fields {
            int id;
            int connectionType;
            bool dead;
            bool master;
            bool audioControls;
            bool viewerOnly;
            const wchar_t* username;
            const wchar_t* telephoneNo;
        };
        // Calls read(const Fields&) under the participant's lock: it must
        // not call back into this participant.
        template <class F>
        void readFields(F&& read) const
        {
            Guard guard(m_oLock);
            const Fields fields{m_iId,
                                m_iConnectionType,
                                m_bDead,
                                (m_iPermissions.load(std::memory_order_relaxed) &
                                 static_cast<int32_t>(PermissionMaster)) != 0,
                                m_bAudioControls,
                                m_bViewerOnly || m_iConnectionType == 4,
                                m_strUsername.str(),
                                m_strTelephoneNo.str()};
            read(fields);
        }

    private:
        friend class FComSession;
        using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

        mutable FThreadLock_T<pthread_mutex_t> m_oLock;
        FComSession* m_ptSession;
        int32_t m_iId = 0;
        FComIpAddress4 m_ipExternal;
        FComIpAddress4 m_ipInternal;
        FGStr<wchar_t> m_strUsername;
        FGStr<wchar_t> m_strVersion;
        FGStr<wchar_t> m_strTelephoneNo;
        FTime m_dtConnected{false};
        bool m_bDead = false;
        // Written under m_oLock; atomic so that the policy's check of the
        // local role on every participant update needs no lock.
        std::atomic<int32_t> m_iPermissions{0};
        bool m_bAudioControls = false;
        bool m_bBufferOverflow = false;
        int32_t m_iOutstandingSize = -1;
        int32_t m_iSendBufferSize = -1;
        int32_t m_iConnectionType = 0;
        bool m_bViewerOnly = false;
        FComSessionHandshakeData m_oHandshake;
    };
    using ClientList = FList<FRef<Client>>;

    struct ClientPerformingAutoupdateArg {};
    struct RPCSetPresentatorReceivedArg {
        int32_t iPresentatorId = 0;
    };
    struct RPCSetControllerReceivedArg {
        int32_t iControllerId = 0;
    };

    FEvent<FComSession, FComSessionSlotKey> SessionSlotUpdate{true};
    FEvent<FComSession, ClientPerformingAutoupdateArg> ClientPerformingAutoupdate{true};
    FEvent<FComSession, RPCSetPresentatorReceivedArg> RPCSetPresentatorReceived{true};
    FEvent<FComSession, RPCSetControllerReceivedArg> RPCSetControllerReceived{true};
    FEvent<FComSession, bool> ServerRecordStateChanged{true};

    // Participants known to the server; dead ones stay in the map (and in
    // getClient and getClientCount) but not in the lists.
    virtual FRef<Client> LocalClient() const;
    // Audio is controlled from outside (a telephone conference): the flag of
    // the construction settings; it never changes, so no lock.
    bool AudioControlsExternal() const { return m_oSettings.bAudioControlsExternal; }
    // Participants may control the session's audio: also a construction flag.
    bool AudioControls() const { return m_oSettings.bAudioControls; }
    virtual FRef<Client> getClient(const int& clientId) const;
    // getClient(clientId) while LocalClient() is listed too, with the local
    // participant's id, both read under one lock; empty when either is not.
    FRef<Client> getClientBesideLocal(int clientId, int& localId) const;
    virtual int getClientCount() const;
    virtual ClientList Clients() const;
    virtual ClientList RemoteClients() const;
    // Empty while the own client id is 0.
    virtual ClientList PermittedClients(int mask) const;
    // Differs from an earlier answer whenever the participant map has gained
    // or lost an entry or marked one dead, or the own client id has changed,
    // since; never repeats across sessions.
    uint64_t participantsVersion() const { return m_participantsVersion.load(std::memory_order_acquire); }

    // The server's participant messages; silent: change the map only.
    virtual bool updateClientObject(Structs::ClientUpdateNotification& notification, bool silent);
    virtual bool removeClientObject(Structs::ClientLeftNotification& notification, bool silent);
    virtual bool updateClientObjects(Structs::SessionInfo& info, bool silent);
    virtual void onClientJoined(int clientId);
    virtual void onClientLeft(int clientId);
    virtual void onClientUpdated(FRef<Client> client, int reason);
    // The FIFO is read under the session lock (lockedReceiveFifo).
    virtual void onClientDataReceived(int clientId, int channel, Fifo* buffer);

    // Moderator requests, in state 40 only; true when the packager took the
    // request. setUsername for oneself outside 40 stores the join name.
    virtual bool setUsername(const wchar_t* name, int clientId);
    virtual bool setUsername(const char* name, int clientId);
    virtual bool setMaster(int clientId, bool remove);
    virtual bool disconnectClient(int clientId);
    virtual bool setSessionLock(bool lock);
    // The join name that setUsername stores outside the session.
    FGStr<wchar_t> JoinUsername() const;

    // The server's view of one participant's send buffer; true when known.
    virtual bool updateClientBufferInfo(int clientId, int outstandingSize, int sendBufferSize, bool overflow);
    // Adds to the available send buffer (the send path's credit).
    virtual void changeAvailableBufferSize(int delta);
    // Applies a received slot: stores it (a wildcard changes the client's
    // matching slots), then hands a "map:" slot to the state map (false for
    // a malformed one) or announces any other to the services and through
    // SessionSlotUpdate, even when the value was stored already.
    virtual bool updateSlotData(const TFComSessionSlot<FComSessionSlotKey>& slot);
    // A name ending in "*" removes every slot of its client with that prefix.
    virtual bool removeLocalSlotData(const FComSessionSlotKey& key);
    // False for a client id of 0 or less.
    virtual bool removeLocalSlotData(int clientId);
    // Raises SessionSlotUpdate with a copy of the slot's key.
    virtual void onSlotUpdate(const TFComSessionSlot<FComSessionSlotKey>& slot);

    // Direct peer connections: switch, port and the listening side's wait.
    virtual void setTunnelProperties(bool direct, unsigned short port, unsigned int timeoutMs, bool first,
                                     bool second);
    // One attempt between the two participants of a two-party session;
    // always false. Runs outside the session lock; a trigger while one runs
    // does nothing.
    bool tryDirectConnection();

    // Log entries, notices, recording, presenter and controller.
    void sendLogEntry(FGUID id, LogEntryServiceId serviceId, int& sourceClientId, int targetClientId,
                      FGStr<wchar_t> messageKey, LogEntryOptionFlags flags, FGStr<wchar_t>& sourceName,
                      FGStr<wchar_t>& targetName, FList<FGStr<wchar_t>> parameters) override;
    virtual void onLogEntryStructReceived(Structs::LogEntry& entry);
    virtual void onClientPerformingAutoupdate();
    void onRPCSetPresentatorReceived(Structs::RPCSetPresentator& record);
    void onRPCSetControllerReceived(Structs::RPCSetController& record);
    virtual bool ServerSideRecording() const;
    virtual bool getServerSideRecordState() const;
    // Stores the state only when the packager took the request.
    virtual void setServerSideRecordState(bool record);
    virtual void onSessionRecordingState(Structs::SessionRecordingState& record);

    // The upper bound of the participants the server can make the session
    // keep. The (channel, sender) pairs with a FIFO or decryption stream and
    // the unread bytes of all FIFOs together are bounded by the timing
    // profile (maxReceivePairs, maxUnreadBytes).
    static constexpr long MaxParticipants = 10000;

protected:
    // The decrypting prototype of the per-sender streams; empty without
    // client-to-client encryption.
    void setDecryptionPrototype(FRef<FEncByteStream> prototype);
    // The encrypting stream of client-to-client encryption; empty without.
    void setEncryptionPrototype(FRef<FEncByteStream> prototype);
    // Runs work with the FIFO of (channel, sender) under the session lock;
    // false (work not run) when there is none.
    bool lockedReceiveFifo(int clientId, int channel, const std::function<void(Fifo&)>& work);
    int UnconfirmedSlotBytes() const;
    void addUnconfirmedSlotBytes(int bytes);
    // The state map's side of a received "map:" slot, called with no session
    // or slot lock held: a TypeBool slot creates the entry (entry, first,
    // second) and sets state index to the slot's value; any other type
    // removes the entry. Nothing here while the session keeps no state map.
    virtual void applyStateMapSlot(const FGStr<wchar_t>& entry, int first, int second, int index, const Slot& slot);
    bool DirectTried() const;
    void notifyData(const int& clientId, int channel, long length);
    void notifyClientJoined(const int& clientId);
    void notifyClientUpdated(const int& clientId);
    void notifyClientLeft(const int& clientId);
    // Notification codes 8, 9 and 10; false for any other code.
    bool onNoticeCode(int code);

private:
    // The branches of the records above; false for any other name.
    bool dispatchParticipantRecord(const char* name, const FEncXmlNode<char>& root, FComMessage& message);
    void onSessionDataReceived(const FEncXmlNode<char>& root, FComMessage& message);
    void onSessionSlotDataReceived(const FEncXmlNode<char>& root, FComMessage& message);
    // The message content as plain bytes, decrypted through a clone of the
    // channel decryption stream when the session has one; false when it is
    // not one whole encrypted value.
    bool openContent(FComMessage& message, TFBinary<unsigned char>& payload);
    // The content to send for plain bytes: themselves, or their ciphertext
    // through a clone of the channel encryption stream (kept in sealed);
    // false when that stream let nothing through.
    bool sealContent(const unsigned char* plain, long length, std::unique_ptr<unsigned char[]>& sealed,
                     const unsigned char*& content, long& contentLength);
    // SessionBeginUpdateSlots or SessionEndUpdateSlots with the prefix; the
    // send result is dropped.
    template <class Record>
    void sendGroupRecord(Record& record, const wchar_t* prefix);
    void onSessionBufferInfoReceived(const FEncXmlNode<char>& root);
    FRef<Client> findClientLocked(int clientId) const;
    // Session lock held. The stored entry of the participant, borrowed for
    // as long as the lock is held; null when none is listed.
    const FRef<Client>* findClientEntryLocked(int clientId) const;
    void dropReceiveState();
    // Session lock held. The FIFO of id, created when create is set and the
    // pair bound allows; empty otherwise.
    FRef<Fifo> receiveFifoLocked(const FComSessionDataId& id, bool create);
    enum class AppendResult { Appended, Overflowed, Discarded, Full };
    // Session lock held. Appends count bytes to id's FIFO within the bounds:
    // Overflowed when this piece passed the pair's bound (the FIFO is emptied
    // and the pair discards from now on), Discarded for a pair that did so
    // before, Full when all FIFOs together hold their most.
    AppendResult appendReceivedLocked(const FComSessionDataId& id, Fifo& fifo, const unsigned char* bytes,
                                      long count);
    ClientList liveClients(bool withLocal) const;

    // Session lock. The participants in the order they first came; dead
    // ones stay until the session data is released.
    FMap<int, FRef<Client>> m_mapClients;
    // Session lock. Each participant's place in m_mapClients: a look-up
    // stays as quick in a meeting of thousands as in one of two.
    std::unordered_map<int, long> m_clientPlaces;
    // Session lock. Appends a participant whose id m_mapClients lacks.
    void addClientLocked(const FRef<Client>& client);
    std::atomic<uint64_t> m_participantsVersion{0};
    // Under the session lock, after every change participantsVersion counts.
    void participantsChangedLocked();
    FComSessionDataIdMap<FRef<Fifo>> m_mapReceiveFifos;
    FComSessionDataIdMap<FRef<FEncByteStream>> m_mapDecStreams;
    // (channel, sender) pairs past their FIFO's bound: their pieces are
    // dropped until the session data is released.
    std::unordered_set<FComSessionDataId, FComSessionDataIdHash> m_setOverflowedFifos;
    // The unread bytes of every FIFO in m_mapReceiveFifos together.
    long m_lUnreadBytes = 0;
    int32_t m_iUnconfirmedSlotBytes = 0;
    // Slot lock: the slot table alone.
    mutable FThreadLock_T<pthread_mutex_t> m_oSlotLock;
    FComSessionSlotTable m_oSlotTable;
    bool m_bDirectTried = false;
    bool m_bDirectRunning = false;
    bool m_bTunnelFlag1 = false;
    bool m_bTunnelFlag2 = false;
    // Single flags.
    std::atomic<bool> m_bServerRecording{false};

    // -----------------------------------------------------------------------
    // Opening, joining, leaving and closing a session, the session password,
    // the replies to open and join and the client-to-client key. Requests run
    // on their callers' threads, replies on the receive thread; no hook,
    // event, tunnel or packager call is made under the session lock.
public:
    // Raised with the download address when the server refuses a join
    // because the program is too old.
    FEvent<FComSession, FGStr<wchar_t>> SessionUpdateRequired{true};
    template <class T>
    using SessionUpdateRequiredDelegate = FEventDelegate<T, FComSession, FGStr<wchar_t>>;

    // Each returns whether the packager took the request; false, with
    // nothing sent, unless the packager is connected and the state fits
    // (open 24; join 24 or 25; leave and close 40).
    virtual bool open(const wchar_t* version, const wchar_t* clientVersion, int maxClients, const wchar_t* password,
                      const wchar_t* logonUsername, const wchar_t* logonPassword, int desiredSessionId,
                      const wchar_t* username, const wchar_t* lockKey, const wchar_t* reservation);
    virtual bool join(int sessionId, const wchar_t* version, const wchar_t* clientVersion, const wchar_t* username,
                      const wchar_t* password, bool omitOptionalUpdate, bool joinAsMaster, const wchar_t* participant);
    // With the user name and password kept from the last open or join.
    bool join(int sessionId, const wchar_t* version, const wchar_t* clientVersion, bool omitOptionalUpdate);
    virtual bool repeatJoin(bool omitOptionalUpdate, const wchar_t* password);
    virtual bool leave();
    virtual bool close();
    // In 25 or 40 only.
    virtual bool sendTunnelConnectedNotification();
    // In 40 only. The password is in force at once; a refusal from the
    // server gives back the one in force before (see the reply handler).
    virtual bool setPassword(const wchar_t* password);
    FGStr<wchar_t> getPassword() const;
    virtual bool isCreator() const { return m_bCreator.load(); }
    virtual FGStr<wchar_t> getParticipant() const;
    bool UseClient2ClientEncryption() const { return m_bClient2ClientEncryption.load(); }
    // Stops the fast-tunnel connect, the keep-alive and ready-to-send
    // threads and the finder's searches, and unbinds the permission manager;
    // idempotent.
    void shutdown();

    // The send-buffer sizes the join reply granted.
    virtual int AvailableBufferSize() const;
    virtual unsigned int MaxBufferSize() const;

    // Hooks of the session's road; empty here.
    virtual void onSessionOpened(int /*sessionId*/, int /*maxClients*/) {}
    virtual void onSessionJoined() {}
    virtual void onSessionLeft() {}
    virtual void onSessionClosed() {}

    // The client-to-client key and streams as they are now.
    TFBinary<unsigned char> SessionKeyBytes() const;
    FRef<FEncByteStream> EncryptingStream() const;
    FRef<FEncByteStream> DecryptingStream() const;
    bool FastTunnelConnected() const { return m_bFastTunnel.load(); }
    // The direct-connection flag; the join reply can only clear it.
    bool DirectConnectionAllowed() const { return m_bDirectConnection.load(); }

    // Hexadecimal text of a peer: two characters a byte, high half first;
    // a character that is no hexadecimal digit counts as 0 and a last
    // unpaired character is ignored.
    static TFBinary<unsigned char> decodeHexText(const wchar_t* text);

private:
    // The records of this block; false for any other name. Sets
    // m_bDispatchEnded when the message ends the connection.
    bool dispatchOpenJoinRecord(const char* name, const FEncXmlNode<char>& root);
    void onSessionOpenReplyReceived(Structs::SessionOpenReply& reply);
    void onSessionConnectReplyReceived(Structs::SessionConnectReply& reply);
    void onClientRequestingJoinReceived(Structs::ClientRequestingJoin& request);
    void onSessionNotificationReceived(int code);
    void onSessionDisconnectReplyReceived(Structs::SessionDisconnectReply& reply);
    void onSessionCloseReplyReceived(Structs::SessionCloseReply& reply);
    void onSessionSetPasswordReplyReceived(Structs::SessionSetPasswordReply& reply);
    // The reply to leave or close found the session in 41 and was refused:
    // back to 40, so the member the server keeps is one here too.
    void returnFromLeaving();
    // The address SessionUpdateRequired carries.
    FGStr<wchar_t> updateAddress(const FGStr<wchar_t>& updateUrl) const;
    // True once, when a message ended the connection: the frame then skips
    // its closing hooks.
    bool takeDispatchEnded() { return m_bDispatchEnded.exchange(false); }
    // The join's fast-tunnel connect waits up to its time-out for the relay:
    // it runs on a thread of its own, so that the receive thread goes on
    // with what the server sends meanwhile. One attempt at a time; a second
    // join reply while one runs starts none. Joined by stopFastTunnelConnect.
    void startFastTunnelConnect(const FGStr<wchar_t>& host, unsigned short port);
    void fastTunnelConnectThread(const FGStr<wchar_t>& host, unsigned short port);
    // What the result does, as the receive thread did it after the connect.
    void onFastTunnelConnectResult(bool connected);
    // Cancels the attempt under way, joins its thread and starts none from
    // then on; idempotent.
    void stopFastTunnelConnect();

    // Session lock.
    int32_t m_iJoinSessionId = 0;
    FGStr<wchar_t> m_strJoinUsername;
    FGStr<wchar_t> m_strJoinPassword;
    FGStr<wchar_t> m_strJoinVersion;
    FGStr<wchar_t> m_strJoinClientVersion;
    FGStr<wchar_t> m_strParticipant;
    FGStr<wchar_t> m_strProtocolVersion;
    TFBinary<unsigned char> m_binSessionKey;
    FRef<FEncByteStream> m_refEncStream;
    FRef<FEncByteStream> m_refDecStream;
    FGUID m_guidFastTunnel;
    FGStr<wchar_t> m_strFastTunnelServer;
    unsigned short m_uFastTunnelPort = 0;
    // The password as the session holds it: the newest change sent and not
    // yet answered, else the last one the server confirmed (or open's).
    FGStr<wchar_t> m_strPassword;
    FGStr<wchar_t> m_strConfirmedPassword;
    struct PendingPassword {
        FGStr<wchar_t> password;
        uint64_t number = 0;
    };
    FList<PendingPassword> m_lstPendingPasswords;
    uint64_t m_uPasswordChanges = 0;
    // The newest change sent and not yet answered, else the confirmed one;
    // under the session's lock.
    FGStr<wchar_t> passwordAsHeldLocked() const;
    // Keeps the order of password changes on the wire equal to the order
    // of m_lstPendingPasswords; never taken on the receive thread.
    FThreadLock_T<pthread_mutex_t> m_oPasswordSendLock;
    // Buffer lock: the granted and the available send-buffer size.
    mutable FThreadLock_T<pthread_mutex_t> m_oBufferLock;
    int32_t m_iAvailableBuffer = 0;
    // Senders named by tunnel packets of an unproven path, logged once each
    // up to the bound; under the session's lock.
    static constexpr size_t UnprovenSendersLogged = 256;
    std::unordered_set<int> m_unprovenTunnelSenders;
    // Single flags.
    std::atomic<bool> m_bDirectConnection{false};
    std::atomic<bool> m_bFastTunnel{false};
    std::atomic<bool> m_bKeyUnusableLogged{false};
    std::atomic<bool> m_bDispatchEnded{false};
    // The fast-tunnel connect thread; its lock is taken under no other.
    std::mutex m_fastTunnelLock;
    std::thread m_fastTunnelThread;       // m_fastTunnelLock
    bool m_bFastTunnelConnecting = false;  // m_fastTunnelLock: its thread runs
    bool m_bFastTunnelStopped = false;     // m_fastTunnelLock

    // -----------------------------------------------------------------------
    // Reservations, server-stored settings, session messages and look-ups,
    // host administration, agent users, log-in and the user-manager replies.
    // Requests run on their callers' threads; every handler runs on the
    // thread that received its record, with no session lock held while it
    // raises an event or calls a setting delegate.
public:
    // One planned session. Copies copy every member; empty texts stay empty.
    struct ReservationType {
        FGUID guidReservation;
        FGStr<wchar_t> strReservation;
        FGStr<wchar_t> strName;
        FGStr<wchar_t> strComments;
        FGStr<wchar_t> strPassword;
        FTime dtBegin{false};
        FTime dtEnd{false};
        bool bHasBeenStarted = false;
        FGUID guidUser;
        FGStr<wchar_t> strUsername;
    };
    using ReservationReceivedArg = ReservationType;
    struct JoinInfoReceivedArg {
        bool bDoesNotExist = false;
        int32_t iSessionId = 0;
        FTime dtExpected{false};
    };

    // One agent user of the logged-in user.
    struct ShortUserInfo {
        FGUID guidUser;
        FGStr<wchar_t> strUsername;  // login name
        FGStr<wchar_t> strRealname;  // display name
    };
    struct MyAgentUsersReceivedArg {
        FList<ShortUserInfo> lstUsers;
    };
    struct ServiceReceiveFinishedArg {
        bool bSuccess = false;
        int32_t iErrorCode = 0;
        FGStr<wchar_t> strParam;
    };
    struct ServiceCountReceivedArg {
        bool bSuccess = false;
        int32_t iErrorCode = 0;
        FGStr<wchar_t> strParam;
        int32_t iNumTotal = 0;
        int32_t iNumOnline = 0;
        int32_t iNumInUse = 0;
    };
    struct ServiceOperationFailedArg {
        int32_t iErrorCode = 0;
        FGStr<wchar_t> strText;
    };
    struct FolderCreateOrSaveReplyArg {
        bool bSuccess = false;
        bool bCreated = false;
    };
    struct ServicePerformWOLReplyReceivedArg {
        bool bSuccess = false;
        int32_t iErrorCode = 0;
    };

    struct SessionMessageReceivedArg {
        int32_t iMsgCode = 0;
        FGStr<wchar_t> strMsgText;
    };
    struct SessionIdForGUIDReceivedArg {
        bool bTimedOut = false;
        int32_t iSessionId = 0;
    };
    struct GrantAccessPendingArg {
        bool bNotAuthorized = false;
        FGStr<wchar_t> strAuthorizationPIN;
    };
    struct ServiceConnectReplyReceivedArg {
        bool bSuccess = false;
        int32_t iErrorCode = 0;
    };

    // The log-in reply fills every field; the other user-manager replies
    // only bSuccess and iErrorCode.
    using UserLoginReplyArg = FComSessionUserLoginReplyArg;
    // The user-database events: one object of each kind with its counts.
    using GetUsersChunkArg = FComSessionGetUsersChunkArg;

    // Called with the session, the reply's key in lower case and the value
    // (null when the reply carries none).
    using SettingDelegate = FDelegate3<void, FComSession*, const wchar_t*, const wchar_t*>;
    // One outstanding read of a server-stored setting.
    template <class K, class D>
    struct GetSettingCallback_T {
        K name;
        D delegate;
    };
    using GetSettingCallback = GetSettingCallback_T<FGStr<wchar_t>, FRef<SettingDelegate>>;

    template <class T>
    using GrantAccessPendingDelegate = FEventDelegate<T, FComSession, GrantAccessPendingArg>;
    template <class T>
    using ReservationReceivedDelegate = FEventDelegate<T, FComSession, ReservationReceivedArg>;
    template <class T>
    using JoinInfoReceivedDelegate = FEventDelegate<T, FComSession, JoinInfoReceivedArg>;
    template <class T>
    using MyAgentUsersReceivedDelegate = FEventDelegate<T, FComSession, MyAgentUsersReceivedArg>;
    template <class T>
    using UserLoginReplyDelegate = FEventDelegate<T, FComSession, UserLoginReplyArg>;
    template <class T>
    using GetUsersReplyDelegate = FEventDelegate<T, FComSession, UserLoginReplyArg>;
    template <class T>
    using SaveUMSettingsReplyDelegate = FEventDelegate<T, FComSession, UserLoginReplyArg>;
    template <class T>
    using GetUsersChunkDelegate = FEventDelegate<T, FComSession, GetUsersChunkArg>;
    template <class T>
    using GetUMSettingsDelegate = FEventDelegate<T, FComSession, FComLoginManager::UserManagerSettingsArg>;
    template <class T>
    using SaveUMSettingsDelegate = FEventDelegate<T, FComSession, FComLoginManager::UserManagerSettingsArg>;

    FEvent<FComSession, ReservationReceivedArg> ReservationReceived{true};
    FEvent<FComSession, JoinInfoReceivedArg> JoinInfoReceived{true};
    FEvent<FComSession, MyAgentUsersReceivedArg> MyAgentUsersReceived{true};
    FEvent<FComSession, ServiceReceiveFinishedArg> ServiceReceiveFinished{true};
    FEvent<FComSession, ServiceCountReceivedArg> ServiceCountReceived{true};
    FEvent<FComSession, ServiceOperationFailedArg> ServiceOperationFailed{true};
    FEvent<FComSession, Structs::ServiceAdminService> ServiceAdminServiceReceived{true};
    FEvent<FComSession, Structs::ServiceAdminFolder> ServiceAdminFolderReceived{true};
    FEvent<FComSession, FolderCreateOrSaveReplyArg> FolderCreateOrSaveReply{true};
    FEvent<FComSession, ServicePerformWOLReplyReceivedArg> ServicePerformWOLReplyReceived{true};
    FEvent<FComSession, SessionMessageReceivedArg> SessionMessageReceived{true};
    FEvent<FComSession, SessionIdForGUIDReceivedArg> SessionIdForGUIDReceived{true};
    FEvent<FComSession, GrantAccessPendingArg> GrantAccessPending{true};
    FEvent<FComSession, ServiceConnectReplyReceivedArg> ServiceConnectReplyReceived{true};
    FEvent<FComSession, UserLoginReplyArg> UserLoginReply{true};
    FEvent<FComSession, UserLoginReplyArg> ChangePasswordReply{true};
    FEvent<FComSession, UserLoginReplyArg> GetUsersReply{true};
    FEvent<FComSession, UserLoginReplyArg> SaveUserReply{true};
    FEvent<FComSession, UserLoginReplyArg> SaveUserBulkReply{true};
    FEvent<FComSession, UserLoginReplyArg> DeleteUserReply{true};
    FEvent<FComSession, UserLoginReplyArg> SaveGroupReply{true};
    FEvent<FComSession, UserLoginReplyArg> DeleteGroupReply{true};
    FEvent<FComSession, UserLoginReplyArg> SaveRoleReply{true};
    FEvent<FComSession, UserLoginReplyArg> DeleteRoleReply{true};
    FEvent<FComSession, UserLoginReplyArg> SaveUMSettingsReply{true};
    FEvent<FComSession, GetUsersChunkArg> GetUsersChunk{true};
    FEvent<FComSession, GetUsersChunkArg> SaveUser{true};
    FEvent<FComSession, GetUsersChunkArg> SaveGroup{true};
    FEvent<FComSession, GetUsersChunkArg> SaveRole{true};
    FEvent<FComSession, FComLoginManager::UserManagerSettingsArg> GetUMSettings{true};
    // Nothing raises it; a user manager listens to it as to GetUMSettings.
    FEvent<FComSession, FComLoginManager::UserManagerSettingsArg> SaveUMSettings{true};

    // Reservations. The four in-session requests need state 40; each
    // returns whether the packager took the request.
    bool requestReservations(bool sendOld, bool sendOtherUsers, FGUID otherUser);
    bool updateReservation(ReservationType& reservation);
    bool deleteReservation(ReservationType& reservation);
    // In any state.
    bool joinReservation(FGUID reservation);
    bool joinReservation(FGStr<wchar_t> reservation);
    // Binds the running session to a reservation (a cleared GUID releases
    // it): sets its password, then sends the request; in 40 only.
    bool useReservation(ReservationType& reservation);

    // Server-stored settings, in state 40 only; true when the request was
    // sent. The forms with the leading int send the records without the
    // session's identity. loadSetting: refused for the state, the delegate
    // stays with the caller; past that it moves into the pending read, and
    // a failed send deletes it with that one pending read.
    virtual bool loadSetting(const wchar_t* name, std::unique_ptr<SettingDelegate>& delegate);
    virtual bool saveSetting(const wchar_t* name, const wchar_t* value);
    virtual bool loadSetting(int, const wchar_t* name, std::unique_ptr<SettingDelegate>& delegate);
    virtual bool saveSetting(int, const wchar_t* name, const wchar_t* value);
    virtual bool saveLogInformation(int id, const wchar_t* text);
    // Removes pending reads of exactly this name (a null name is the empty
    // one): every one with a null delegate, else the newest holding it.
    void unregisterSettingDelegateFor(const wchar_t* name, SettingDelegate* delegate);

    // Short messages and look-ups, in any state; send failures go unnoticed.
    void sendSessionMessage(int targetSessionId, int msgCode, const wchar_t* text);
    void requestSessionIdFromConnectGUID(FGUID connect);
    virtual void onSessionConnectGUIDToIDReplyReceived(Structs::SessionConnectGUIDToIDReply& reply);
    virtual void onSessionMessageReceived(Structs::SessionMessage& message);
    virtual void onXMLRPCGrantAccessPendingReceived(Structs::XMLRPCGrantAccessPending& notice);
    void onServiceConnectReplyReceived(Structs::ServiceConnectReply& reply);

    // Agent users and host administration.
    bool getMyAgentUsers();
    void onGetMyAgentUsersReplyReceived(Structs::GetMyAgentUsersReply& reply);
    void onServiceAdminGetServersReplyReceived(Structs::ServiceAdminGetServersReply& reply);
    void onServiceAdminGetCountReplyReceived(Structs::ServiceAdminGetCountReply& reply);
    void onServiceAdminServiceReceived(Structs::ServiceAdminService& service);
    void onServiceAdminFolderReceived(Structs::ServiceAdminFolder& folder);
    void onServiceAdminCreateFolderReplyReceived(Structs::ServiceAdminCreateFolderReply& reply);
    void onServiceAdminSaveServiceReplyReceived(Structs::ServiceAdminSaveServiceReply& reply);
    void onServiceAdminAddOrDeleteFavoriteReplyReceived(Structs::ServiceAdminAddOrDeleteFavoriteReply& reply);
    void onServiceAdminSaveFolderReplyReceived(Structs::ServiceAdminSaveFolderReply& reply);
    void onServiceAdminDeleteServiceOrFolderReplyReceived(Structs::ServiceAdminDeleteServiceOrFolderReply& reply);
    // Fields 1 to 5 of the join reply; empty for any other number.
    virtual FGStr<wchar_t> CustomerField(int number) const;

    // Log-in. Sends every call, whatever the state; always true.
    bool loginUser(FGStr<wchar_t> user, FGStr<wchar_t> password, FGStr<wchar_t> newPassword,
                   FGStr<wchar_t> directoryId, FComLoginManager::LoginContext context);
    void onLoginUserReplyReceived(Structs::LoginUserReply& reply);
    bool isLoggedIn() const;
    // Copies the granted role when logged in; else false, role untouched.
    bool getLoginRole(Structs::Role& role) const;
    void onChangePasswordReplyReceived(Structs::ChangePasswordReply& reply);
    void onGetUsersReplyReceived(Structs::GetUsersReply& reply);
    void onSaveUserReplyReceived(Structs::SaveUserReply& reply);
    void onSaveUserBulkReplyReceived(Structs::SaveUserBulkReply& reply);
    void onDeleteUserReplyReceived(Structs::DeleteUserReply& reply);
    void onSaveGroupReplyReceived(Structs::SaveGroupReply& reply);
    void onDeleteGroupReplyReceived(Structs::DeleteGroupReply& reply);
    void onSaveRoleReplyReceived(Structs::SaveRoleReply& reply);
    void onDeleteRoleReplyReceived(Structs::DeleteRoleReply& reply);
    void onSaveUMSettingsReplyReceived(Structs::UserManagerSaveSettingsReply& reply);
    // The user database in chunks, and records created or changed.
    void onGetUsersChunkReceived(Structs::GetUsersChunk& chunk);
    void onSaveUser(Structs::User& record);
    void onSaveGroup(Structs::Group& record);
    void onSaveRole(Structs::Role& record);
    // Replaces the current password policy under the session lock, then
    // raises GetUMSettings.
    void onGetUMSettingsReceived(Structs::UserManagerSettings& settings);
    // A copy of the current password policy, taken under the session lock.
    FComLoginManager::UserManagerSettingsArg PasswordPolicy() const;

protected:
    // For the join reply: fields 1 to 5 (an empty text empties a field).
    void setCustomerField(int number, const FGStr<wchar_t>& text);
    // For a session that replaces a redirected one: the participant text the
    // next join sends, and the use-Opus flag of the settings copy; each under
    // the session lock.
    void setParticipant(const FGStr<wchar_t>& text);
    void setUseOpusCodec(bool value);
    // The log-in bookkeeping; its texts change under the session lock.
    const FComLoginManager& LoginManager() const { return m_oLoginManager; }

private:
    // The branches of the records above; false for any other name.
    bool dispatchServiceRecord(const char* name, const FEncXmlNode<char>& root);
    void onSessionLoadSettingReplyReceived(Structs::SessionLoadSettingReply& reply);
    void onSessionSaveSettingReplyReceived(Structs::SessionSaveSettingReply& reply);
    void onReservationRecordReceived(Structs::Reservation& record);
    void onJoinReservationInfoReceived(Structs::JoinReservationInfo& info);
    void onServiceAdminPerformWOLReplyReceived(Structs::ServiceAdminPerformWOLReply& reply);
    bool loadSettingWith(const wchar_t* name, std::unique_ptr<SettingDelegate>& delegate,
                         const std::function<bool(FComSession&)>& send);
    bool sendReservationUpdate(const ReservationType& reservation, bool deleted);
    // The session's identity, read together under the session lock. Filled
    // member by member: assigning a whole record would rename the element.
    void fillConnectedBase(Structs::SessionConnectedBase& base) const;

    // Session lock.
    FList<GetSettingCallback> m_lstSettingCallbacks;
    FGStr<wchar_t> m_strCustomerField[5];

    // --- Connection, handshake and services (members) -----------------------
    // Guarded by the session lock.
    FGStr<wchar_t> m_strRedirectServerList;
    FList<FGStr<wchar_t>> m_lstChallengedServers;
    FList<FReference<FComSessionService>> m_lstServices;
    FComSessionHandshakeData m_oHandshakeData;
    FGStr<wchar_t> m_strClientVersion;
    // Single flags.
    std::atomic<bool> m_bServerSideRecording{false};
    std::atomic<bool> m_bServerRecordingForced{false};
    std::atomic<bool> m_bServerRecordingLocked{false};
    std::atomic<bool> m_bServerMultiConnections{false};
    std::atomic<bool> m_bServerFastPackets{false};
    std::atomic<bool> m_bServerCancelableDownload{false};
    // Set with each step from connected to offline, taken by the state hook
    // that sends the capability handshake for it.
    std::atomic<bool> m_bHandshakeDue{false};

    // The service list as it is now, each with its own reference.
    FList<FReference<FComSessionService>> servicesSnapshot() const;
    void connectionChange(ConnectionType code, int value, const FGStr<wchar_t>& text);
};

}  // namespace FSpace
