#pragma once

// The session as the tests drive it: an FComSession built from the given
// components, recording every event with its argument, every message hook,
// and every call of the virtuals that later parts of the session fill.
//
// Threads: records may be read from any thread; the record lock is never
// held while the session is called.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FComSession.h"

namespace FSpace::Testing {

class FComSessionTestDriver : public FComSession {
public:
    FComSessionTestDriver(FRef<FComSessionPermissionManager> permissions, FSessionSettings& settings,
                          FComTransporter* transporter, TFBinary<unsigned char> signerKey,
                          const FComSessionComponents& components);
    ~FComSessionTestDriver() override;

    // Everything recorded, in order: "Event:StateChange 24", "Hook:onMessageReceived 0", ...
    std::vector<std::string> records() const;
    std::vector<std::string> recordsWithPrefix(const std::string& prefix) const;
    void clearRecords();
    // Waits (at most timeoutMs) until a record equal to text exists.
    bool waitForRecord(const std::string& text, unsigned int timeoutMs) const;
    size_t countOf(const std::string& text) const;
    // Waits (at most timeoutMs) until a record beginning with prefix exists.
    bool waitForPrefix(const std::string& prefix, unsigned int timeoutMs) const;
    // Waits (at most timeoutMs) until text was recorded count times.
    bool waitForCount(const std::string& text, size_t count, unsigned int timeoutMs) const;

    // Runs inside the named event's handler (before it records), once set.
    std::function<void()> onEchoReply;
    std::function<void(CapabilityHandshakeReplyArg&)> onCapabilityReply;
    std::function<void(bool&)> onAuthRequired;
    std::function<void(bool failure)> onDisconnected;  // onServerDisconnected

    // The session number it connects with when the server list arrives
    // (ConnectionChange 1); none: connectServer without a text.
    void setSessionNumber(const wchar_t* number);
    // What LocalClientConnectionType answers; below 0: no local client.
    void scriptLocalClientType(int type);

    // Every listing, look-up and write is recorded. Once scripted, these
    // answer in place of the slot table: listed keys, found slots and the
    // result of writes; until then the session's own table answers.
    void scriptSlots(const std::vector<TFComSessionSlot<FComSessionSlotKey>>& slots);
    void scriptSetSlotResult(bool result);
    std::vector<TFComSessionSlot<FComSessionSlotKey>> writtenSlots() const;

    FList<FComSessionSlotKey> getSlots(const wchar_t* prefix, int clientId, int typeMask) override;
    bool findSlotData(const FComSessionSlotKey& key, TFComSessionSlot<FComSessionSlotKey>& slot) override;
    // Once scripted, a new number on every call: a script may be replaced at
    // any time, so nothing read from it is kept.
    uint64_t slotTableVersion() override;
    bool setSlotData(const TFComSessionSlot<FComSessionSlotKey>& slot, unsigned int priority, int* job) override;
    using FComSession::setSlotData;

    // Participants, data and slots: each call is recorded ("Call:..."), then
    // the session's own body runs. onClientDataReceived records the FIFO's
    // unread count and leaves the bytes; takeReceived reads them out.
    void onClientDataReceived(int clientId, int channel, Fifo* buffer) override;
    void changeAvailableBufferSize(int delta) override;
    bool updateClientBufferInfo(int clientId, int outstandingSize, int sendBufferSize, bool overflow) override;
    bool updateSlotData(const TFComSessionSlot<FComSessionSlotKey>& slot) override;
    bool removeLocalSlotData(const FComSessionSlotKey& key) override;
    bool removeLocalSlotData(int clientId) override;
    void onClientUpdated(FRef<Client> client, int reason) override;
    // Every unread byte of (client, channel); empty without a FIFO.
    std::string takeReceived(int clientId, int channel);
    std::vector<TFComSessionSlot<FComSessionSlotKey>> updatedSlots() const;
    // Forgets the updated and written slots kept so far.
    void clearSlotRecords();
    // Recorded as "Call:applyStateMapSlot <entry> <first> <second> <index>
    // <type> <bool value>", then the session's own body runs.
    void applyStateMapSlot(const FGStr<wchar_t>& entry, int first, int second, int index,
                           const TFComSessionSlot<FComSessionSlotKey>& slot) override;
    using FComSession::DirectTried;
    using FComSession::UnconfirmedSlotBytes;
    using FComSession::addUnconfirmedSlotBytes;
    using FComSession::lockedReceiveFifo;
    using FComSession::setDecryptionPrototype;
    using FComSession::setEncryptionPrototype;
    using FComSession::notifyReadyToSend;
    using FComSession::notifyReallyReadyToSend;
    using FComSession::setTunnelJobId;
    using FComSession::stopRtsThread;

    // Connection hooks.
    void onServerConnected(const wchar_t* server) override;
    void onServerDisconnected(bool failure) override;
    void onServerReconnecting(const wchar_t* server) override;
    void onServerReconnected() override;
    void onReadyToWork() override;

    // Reach for the protected members the tests exercise.
    using FComSession::DirectPort;
    using FComSession::DirectTimeout;
    using FComSession::NoMediaServer;
    using FComSession::PrevState;
    using FComSession::PublicKey;
    using FComSession::Settings;
    using FComSession::SettingsText;
    using FComSession::Timing;
    using FComSession::UseClient2ClientEncryption;
    using FComSession::processMessage;
    using FComSession::ChallengedServers;
    using FComSession::ServerSideRecordingFlag;
    using FComSession::releaseSessionData;
    using FComSession::setIdentity;
    using FComSession::setUrlBases;
    using FComSession::setCustomerField;
    using FComSession::LoginManager;
    using FComSession::stopNoopThread;
    using FComSession::updateState;
    using FComSession::Existence;
    using FComSession::Packager;
    using FComSession::Tunnel;
    using FComSessionFinder::findServers;

    // Message hooks.
    void onMessageSending() override;
    void onMessageSent(int result) override;
    void onMessageReceived(int packageId) override;
    void onMessageProcessed(int packageId, bool handled) override;
    void try2senddata() override;

    // Finder hooks (filled by the server-search part of the session).
    void onServerAuthRequired(bool& cancel) override;
    void onServerListRetrieved() override;
    void onServerListFailure(int code, const char* source, const char* description) override;
    void onServerListMissing() override;
    void onServerChallengeError(int code, const wchar_t* description, const char* source) override;
    void onServerChallengeFinished(bool failed, const wchar_t* text) override;
    void onServerChallengeInvalid(int number) override;
    void onURLCheckFailed(FComSearch::SearchWarningArg& warning) override;
    void onURLCheckSucceeded() override;

    // Packager events (filled by the server-connection part of the session).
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
    void onPackagerProtocolError(IFComPackager* packager, unsigned int code) override;
    void onTransporterSent(IFComPackager* packager) override;
    void onFastPackageReceived(IFComPackager* packager, FComFastPackage* package) override;
    void onFastPackageSent(IFComPackager* packager, FComFastPackage* package) override;

    // Opening, joining and the key: the hooks are recorded
    // ("Hook:onSessionOpened 4711 10", "Hook:onSessionJoined", ...), and
    // SessionUpdateRequired as "Event:SessionUpdateRequired <address>".
    void onSessionOpened(int sessionId, int maxClients) override;
    void onSessionJoined() override;
    void onSessionLeft() override;
    void onSessionClosed() override;
    using FComSession::PermissionManager;
    using FComSessionFinder::UpdateServerAddress;

protected:
    bool LocalClientConnectionType(int& type) const override;

private:
    void record(const std::string& text);
    void ServerChallenged_(FComSession*, ServerChallengedArg& arg);
    void ServerAuthRequired_(FComSession*, bool& cancel);
    void CapabilityReply_(FComSession*, CapabilityHandshakeReplyArg& arg);
    void URLChecked_(FComSession*, bool& ok);
    void ServerListRetrieved_(FComSession*, bool& value);
    void ServiceAttached_(FComSession*, FGUID& guid);
    void ServiceDetached_(FComSession*, FGUID& guid);

    void StateChange_(FComSession*, StateType& state);
    void ConnectionChange_(FComSession*, ConnectionChangeArg& arg);
    void OperationResult_(FComSession*, OperationResultArg& arg);
    void Error_(FComSession*, ErrorArg& arg);
    void Closure_(FComSession*, ClosureArg& arg);
    void ClientJoined_(FComSession*, int& id);
    void ClientUpdated_(FComSession*, int& id);
    void ClientLeft_(FComSession*, int& id);
    void Flushed_(FComSession*, SessionFlushedArg& arg);
    void Autoupdate_(FComSession*, ClientPerformingAutoupdateArg& arg);
    void Presentator_(FComSession*, RPCSetPresentatorReceivedArg& arg);
    void Controller_(FComSession*, RPCSetControllerReceivedArg& arg);
    void Recording_(FComSession*, bool& state);
    void SlotUpdate_(FComSession*, FComSessionSlotKey& key);
    void Redirect_(FComSession*, RedirectReceivedArg& arg);
    void Echo_(FComSession*, EchoReplyReceivedArg& arg);
    void UpdateRequired_(FComSession*, FGStr<wchar_t>& address);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_records;
    std::wstring m_sessionNumber;
    bool m_hasSessionNumber = false;
    int m_localClientType = -1;
    std::vector<TFComSessionSlot<FComSessionSlotKey>> m_slots;
    std::vector<TFComSessionSlot<FComSessionSlotKey>> m_written;
    std::vector<TFComSessionSlot<FComSessionSlotKey>> m_updated;
    bool m_setSlotResult = true;
    bool m_slotsScripted = false;
    // Counts down from the top, away from the table's own numbers.
    uint64_t m_scriptedVersion = UINT64_MAX;
};

}  // namespace FSpace::Testing
