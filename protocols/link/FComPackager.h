#pragma once

// The packager: numbered, confirmed and encrypted packages over one byte-stream
// transporter, with the key exchange, resend and synchronisation that keep a
// link to the server alive across reconnects. It knows nothing of sessions:
// the session and the background service both drive it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "FComBlockShelf.h"
#include "FComFastPackage.h"
#include "FComPackage.h"
#include "FComTransporter.h"
#include "FEncCodec.h"
#include "FEncCryptRsa.h"
#include "FLog.h"
#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"
#include "FTypeValue.h"

namespace FSpace {

class FEncCryptAes;

class IFComPackager;

// Codes of onPackagerProtocolError.
enum FComPackagerProtocolError : unsigned int {
    PROTOCOL_ERROR_INVALID_PACKAGE = 1,
    PROTOCOL_ERROR_INVALID_SIZE = 2,
    PROTOCOL_ERROR_ENCRYPTION_FAILED = 3,
    PROTOCOL_ERROR_DECRYPTION_FAILED = 4,
    PROTOCOL_ERROR_CRYPT_INIT_FAILED = 5,
    PROTOCOL_ERROR_INVALID_SIGNATURE = 6,
    PROTOCOL_ERROR_INVALID_COMMAND = 7,
};

// "Invalid package" ... "Invalid Command"; "Unknown error code" for others.
const char* FComPackagerProtocolErrorText(unsigned int code) noexcept;

// What a packager tells its listeners. Events arrive on the thread that drives
// the packager at that moment (a transporter thread, or the sender's thread for
// onPackageSent, which runs under the packager's main lock).
class IFComPackagerEventInterface {
public:
    virtual void onPackagerConnecting(IFComPackager* packager) = 0;
    virtual void onPackagerConnectionOpen(IFComPackager* packager) = 0;
    virtual void onPackagerConnected(IFComPackager* packager) = 0;
    virtual void onPackagerConnectFailed(IFComPackager* packager, unsigned int error) = 0;
    virtual void onPackagerConnectionFailure(IFComPackager* packager, unsigned int error) = 0;
    virtual void onPackagerDisconnecting(IFComPackager* packager) = 0;
    virtual void onPackagerDisconnected(IFComPackager* packager, bool failure) = 0;
    virtual void onPackagerReconnecting(IFComPackager* packager) = 0;
    virtual void onPackagerReconnected(IFComPackager* packager) = 0;
    // Setting cancel to true cancels the transporter's request.
    virtual void onPackagerRequiresInfo(IFComPackager* packager, FComTransporterProperty key, bool& cancel) = 0;
    virtual void onPackageReceived(IFComPackager* packager, int id) = 0;
    virtual void onPackageSent(IFComPackager* packager, int id) = 0;
    // Writes "onPackagerProtocolError: <text> (<code>)" to the process log.
    virtual void onPackagerProtocolError(IFComPackager* packager, unsigned int code);
    virtual void onTransporterSent(IFComPackager* packager) = 0;
    virtual void onFastPackageReceived(IFComPackager* packager, FComFastPackage* package) = 0;
    virtual void onFastPackageSent(IFComPackager* packager, FComFastPackage* package) = 0;
    virtual ~IFComPackagerEventInterface() = default;
};

using FComPackagerEventHandler = FEventInterfaceHandler<IFComPackagerEventInterface>;

// The packager as its users see it. Calling one of the events on it raises
// that event to every registered listener (a copy of the list, no packager
// lock held by the raise itself).
class IFComPackager : public FEventInterfaceSource<IFComPackagerEventInterface> {
public:
    IFComPackager() = default;
    ~IFComPackager() override = default;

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
    void onPackageReceived(IFComPackager* packager, int id) override;
    void onPackageSent(IFComPackager* packager, int id) override;
    void onPackagerProtocolError(IFComPackager* packager, unsigned int code) override;
    void onTransporterSent(IFComPackager* packager) override;
    void onFastPackageReceived(IFComPackager* packager, FComFastPackage* package) override;
    void onFastPackageSent(IFComPackager*, FComFastPackage*) override {}

    virtual IFComPackager* clone() const = 0;
    virtual int connect(const wchar_t* server) = 0;
    virtual bool disconnect() = 0;
    virtual FRef<FComPackage> getPackage(int id) = 0;
    virtual int sendPackage(const void* data, long length, int answerToId) = 0;
    virtual int State() const = 0;
    virtual FGStr<wchar_t> Server() const = 0;
    virtual unsigned short Port() const = 0;
    virtual long SendQueueSize() const = 0;
    virtual long SendBufferSize() const = 0;
    virtual int LastSentPackageId() const = 0;
    virtual int LastConfirmedPackageId() const = 0;
    virtual long TotalBytesReceived() const = 0;
    virtual long TotalBytesSent() const = 0;
    virtual FComTransporter* Transporter() const = 0;
    // What the session uses beyond the common accessors.
    virtual FGStr<char> TransporterName() const = 0;
    virtual bool connectChannelTransporters() = 0;
    virtual int sendFastPackage(int channel, const void* data, long length, int param, bool debug = false,
                                unsigned int debug1 = 0, unsigned int debug2 = 0) = 0;
    virtual long getFastPackageQueueSize(int channel) const = 0;
    virtual void sendKeepAlive() = 0;
    virtual void attachLogBook(FRef<FLogBook> book) = 0;
};

// Waits of the packager; tests shorten them before they create packagers.
struct FComPackagerTiming {
    unsigned int pollMs = 50;  // shutdown's polls of the packager and transporter states
    int shutdownPolls = 200;   // at most this many polls of each
};

FComPackagerTiming FComGetPackagerTiming();
void FComSetPackagerTiming(const FComPackagerTiming& timing);

// The package bound (FComGetPackageMaxLength, FComSetPackageMaxLength) is
// declared with the transporter, which bounds answers by it too.

// The signature verifier every user of a packager hands to it: a signer built
// from the signer-key setting, or an empty reference when the setting holds no
// usable key (the key reply is then refused).
FRef<FEncProvider> FComPackagerSignatureVerifier();

// Threads: the callers' (connect, send, accessors) and the transporter's
// (events, receiving). Locks, in the order they may nest: the send lock (only
// ever tried), the main lock, the transporter lock. Nothing is called out of
// the packager with the transporter lock held but the transporter itself;
// onPackageSent is raised under the main lock, every other event with no
// packager lock held.
class FComPackager : public IFComPackager,
                     public FEventHandler<FComTransporter, FComTransporterEvent>,
                     public FComTransporterEventInterfaceHandler,
                     public FLoggable,
                     public FThreadLock_T<pthread_mutex_t> {
public:
    enum StateType : int {
        STATE_DISCONNECTED = 2,
        STATE_CONNECTING = 3,
        STATE_CONNECTED = 4,
        STATE_DISCONNECTING = 5,
    };
    // Operation of the last errors the packager records in its logbook.
    static constexpr int ErrorSource = 259;
    // The connection-failure code of a link the server no longer knows.
    static constexpr unsigned int InvalidGuidFailure = 999;

    // The four random bytes in front of every encrypted content.
    using PrefixSource = std::function<uint32_t()>;
    // A new key pair for a handshake (owned by the caller).
    using KeyGenerator = std::function<FEncCryptRsa*()>;

    // Over a default aggregator (two TCP transporters), without a verifier.
    explicit FComPackager(bool multi = false);
    // Takes ownership of transporter as the template of its transporters.
    FComPackager(FComTransporter* transporter, FRef<FEncProvider> verifier, bool multi = false);
    // A new, disconnected packager with a clone of the other's template, the
    // other's verifier, flags, magic and injected sources.
    FComPackager(const FComPackager& other);
    FComPackager& operator=(const FComPackager&) = delete;
    ~FComPackager() override;

    IFComPackager* clone() const override;
    int connect(const wchar_t* server) override;
    bool disconnect() override;
    FRef<FComPackage> getPackage(int id) override;
    int sendPackage(const void* data, long length, int answerToId) override;
    int State() const override;
    FGStr<wchar_t> Server() const override;
    unsigned short Port() const override;
    long SendQueueSize() const override;
    long SendBufferSize() const override;
    int LastSentPackageId() const override;
    int LastConfirmedPackageId() const override;
    long TotalBytesReceived() const override;
    long TotalBytesSent() const override;
    FComTransporter* Transporter() const override;

    FGStr<char> TransporterName() const override;
    // Multi mode: connects the channel transporters made by connect, with the
    // server text connect stored; true when every one started (or none exist).
    bool connectChannelTransporters() override;
    // One fast package on the channel's transporter when that is connected and
    // handshaken, else on the main transporter; dropped when the chosen
    // transporter is not ready. The data is read during the call. Returns 0.
    int sendFastPackage(int channel, const void* data, long length, int param, bool debug = false,
                        unsigned int debug1 = 0, unsigned int debug2 = 0) override;
    // Bytes waiting in the channel transporter's send queue; 0 without one.
    long getFastPackageQueueSize(int channel) const override;
    int sendClosePackage();
    void sendKeepAlive() override;
    void attachLogBook(FRef<FLogBook> book) override { FLoggable::attachLogBook(book); }
    bool shutdown();

    // The events, raised to the listeners (who may call back in) with no
    // packager lock held; onPackageSent alone runs under the main lock.
    void onPackagerConnecting(IFComPackager* packager) override EXCLUDES(this, m_transporterLock);
    void onPackagerConnectionOpen(IFComPackager* packager) override EXCLUDES(this, m_transporterLock);
    void onPackagerConnected(IFComPackager* packager) override EXCLUDES(this, m_transporterLock);
    void onPackagerConnectFailed(IFComPackager* packager, unsigned int error) override
        EXCLUDES(this, m_transporterLock);
    void onPackagerConnectionFailure(IFComPackager* packager, unsigned int error) override
        EXCLUDES(this, m_transporterLock);
    void onPackagerDisconnecting(IFComPackager* packager) override EXCLUDES(this, m_transporterLock);
    void onPackagerDisconnected(IFComPackager* packager, bool failure) override EXCLUDES(this, m_transporterLock);
    void onPackagerReconnecting(IFComPackager* packager) override EXCLUDES(this, m_transporterLock);
    void onPackagerReconnected(IFComPackager* packager) override EXCLUDES(this, m_transporterLock);
    void onPackagerRequiresInfo(IFComPackager* packager, FComTransporterProperty key, bool& cancel) override
        EXCLUDES(this, m_transporterLock);
    void onPackageReceived(IFComPackager* packager, int id) override EXCLUDES(this, m_transporterLock);
    void onPackageSent(IFComPackager* packager, int id) override REQUIRES(this) EXCLUDES(m_transporterLock);
    void onPackagerProtocolError(IFComPackager* packager, unsigned int code) override EXCLUDES(this, m_transporterLock);
    void onTransporterSent(IFComPackager* packager) override EXCLUDES(this, m_transporterLock);
    void onFastPackageReceived(IFComPackager* packager, FComFastPackage* package) override
        EXCLUDES(this, m_transporterLock);
    bool onEvent(FComTransporter* transporter, FComTransporterEvent& event) override;
    void onLogBookAttached(FRef<FLogBook> book) override;
    void onLogBookDetached() override;
    virtual void add_received_package(FRef<FComPackage> package);
    virtual void setUpCommunication(int key, const TFValueBase<FTypeId>& value);

    // Injection points for deterministic vectors; the defaults are the
    // packager-IV setting, the system's random source and a fresh 1024-bit
    // pair. The vector must be exactly 16 bytes: any other length is refused
    // (false, logged) and the previous choice stays.
    bool setInitVector(const unsigned char* iv, long length);
    void setPrefixSource(PrefixSource source);
    void setKeyGenerator(KeyGenerator generator);

    // A wire block, owned until a transporter's send buffer takes it over.
    struct WireBlock {
        std::unique_ptr<unsigned char[]> bytes;
        long length = 0;
    };

protected:
    // Key exchange and commands.
    void send_handshake();
    void add_command_package(FRef<FComPackage> package);
    void handle_key_reply(const FRef<FComPackage>& package);
    bool createCryptors(FRef<FEncProvider>& encryptor, FRef<FEncProvider>& decryptor);
    int send_special_package(const FComPackage& package);
    void send_resend_request();
    void synchronize_packages(int unused, int lastReceivedByPeer);

    // Send path.
    int sendPackageData(unsigned char* data, long length, int answerToId, bool tryToSend);
    // Main lock: queues a package of data (taken over; freed when not
    // connected, and null returned).
    FRef<FComPackage> queuePackageLocked(unsigned char* data, long length, int answerToId) REQUIRES(this);
    // On an AES link with nothing unsent, encrypts the caller's bytes into the
    // wire block and copies them into the queued content (copy, taken over)
    // in one pass, and sends. False, having taken nothing, when that does not
    // apply; otherwise id is the package's (0 when no longer connected).
    bool sendEncryptedAtOnce(const unsigned char* data, unsigned char* copy, long length, int answerToId, int& id);
    // sendEncryptedAtOnce for a large package: the wire block goes to the
    // transporter once its front is encrypted, and fills while it is sent
    // (where the transporter cannot take it so, it goes whole at the end).
    bool sendEncryptedFilling(FEncCryptAes& aes, const FRef<FEncProvider>& encryptor, const unsigned char* data,
                              unsigned char* copy, long length, int answerToId, int& id);
    // A wire block without its header for content behind a fresh prefix, with
    // the content also copied to copy when given; empty on an encoding failure.
    WireBlock encryptedBlock(FEncCryptAes& aes, const unsigned char* content, long contentLength, unsigned char* copy);
    // The one encoder of a queued package's wire block: header and content
    // as they go out under encryptor (none, or no content: plain, with the content's CRC;
    // AES: encrypted straight into the block; any other: through its encode).
    // The content is header.length - header size bytes. Empty on an encoding failure.
    WireBlock encodeWireBlock(const FComPackageHeader& header, const unsigned char* content,
                              const FRef<FEncProvider>& encryptor);
    // Main lock: when package is next in line under the key in use, takes its
    // place (the caller then hands it to the transporter) and gives its header.
    bool takeSendTurnLocked(FComPackage& package, const FRef<FEncProvider>& encryptor, FComPackageHeader& header)
        REQUIRES(this);
    // Send lock: writes the header into block and hands the block to the transporter.
    void handOverEncrypted(WireBlock block, const FComPackageHeader& header);
    // Send lock: hands the finished block of the package with header to the
    // main transporter and counts the package's bytes as sent.
    void handOver(WireBlock block, const FComPackageHeader& header);
    // Main lock: keeps the content of a confirmed package that nobody else
    // holds, dropping the oldest kept ones when the bounds are reached.
    void keepSpareLocked(FComPackage& package) REQUIRES(this);
    void try2send();
    void send_thread();

    // Receive path.
    void receiveLoop(const FRef<FComTransporter>& transporter);
    bool receive_default_package(FRef<FComTransporter> transporter, long waiting);
    void add_regular_package(FRef<FComPackage> package);

    // Fast packages and channel transporters.
    bool receive_fast_package(FRef<FComTransporter> transporter, long waiting, bool debug);
    void add_fast_regular_package(FRef<FComFastPackage> package);
    void send_channel_handshake(int channel);
    void deleteMultiTransporter();

    void cleanupMembers();

private:
    // Which of the packager's transporters reports: the main one (also any
    // transporter the packager does not know), a channel one or a retired one.
    enum class Role { Main, Channel, Retired };
    struct Source {
        Role role = Role::Main;
        int channel = -1;  // -1 unless a channel transporter
        FRef<FComTransporter> transporter;
    };
    Source classify(FComTransporter* transporter) const;

    FRef<FComTransporter> createTransporterLocked() REQUIRES(m_transporterLock);
    FRef<FComTransporter> createMainTransporterLocked(const char* logText) REQUIRES(m_transporterLock);
    void retireTransporterLocked(long index) REQUIRES(m_transporterLock);
    // Every channel transporter, now retired.
    FList<FRef<FComTransporter>> retireChannelsLocked() REQUIRES(m_transporterLock);
    void markMainEnded();
    // The events whose handling depends on the reporting transporter's role.
    void onMainEvent(FComTransporter* transporter, FComTransporterEvent& event);
    void onChannelEvent(const Source& source, FComTransporterEvent& event);
    // What every transporter's reconnected event does before its own reaction.
    void reconnected(FComTransporter* transporter);
    void setReadyFlag(FComTransporter* transporter, bool ready);
    // A value of another type under the key counts as not ready.
    static bool readyFlag(FComTransporter* transporter);
    // Ends the link after a fault in what the peer sent.
    void protocolFault(unsigned int code);
    void setState(int state);
    // Log records are built only when something would keep them.
    bool logging() const;
    template <class... Items>
    void logLine(const Items&... items);
    uint32_t nextPrefix();

protected:
    using PackageQueue = FMap<int, FRef<FComPackage>>;

    // Main lock (the FThreadLock_T base): everything from here to the pending
    // slots, the key pair and the cryptors.
    FGUID m_guidPackage GUARDED_BY(this);
    bool m_bEncryption GUARDED_BY(this) = true;
    FGStr<wchar_t> m_strServer GUARDED_BY(this);
    int32_t m_iNextPackageId GUARDED_BY(this) = 0;
    int32_t m_iSendCursor GUARDED_BY(this) = 0;
    int32_t m_iLastConfirmedId GUARDED_BY(this) = 0;
    int32_t m_iLastReceivedId GUARDED_BY(this) = 0;
    int m_iState GUARDED_BY(this) = STATE_DISCONNECTED;
    bool m_bFailure GUARDED_BY(this) = false;
    bool m_bMulti = false;
    // By id: the sender looks packages up by id and confirms ranges of ids.
    std::map<int, FRef<FComPackage>> m_sendQueue GUARDED_BY(this);
    // Confirmed contents are kept for the copies of the next ones from this
    // size (smaller ones cost the allocator little), up to these bounds.
    static constexpr long kSpareMinimum = 16L << 10;
    static constexpr long kSpareBytes = 8L << 20;
    static constexpr size_t kSpareBlocks = 16;
    FComBlockShelf m_spares{kSpareBlocks, kSpareBytes, kSpareMinimum};
    // Contents from this size go to the transporter while being encrypted.
    static constexpr long kFillingMinimum = 128L << 10;
    // Their wire blocks, back from the transporter once sent: the next
    // package is encrypted into pages already in place.
    static constexpr long kWireBytes = 8L << 20;
    static constexpr size_t kWireBlocks = 4;
    const std::shared_ptr<FComBlockShelf> m_wireBlocks =
        std::make_shared<FComBlockShelf>(kWireBlocks, kWireBytes, kFillingMinimum);
    PackageQueue m_receiveQueue GUARDED_BY(this);
    std::atomic<long long> m_llBytesSent{0};
    std::atomic<long long> m_llBytesReceived{0};
    uint32_t m_dwBytesSinceLastSend GUARDED_BY(this) = 0;
    // One pending package per transporter: a header taken, its content not yet.
    FMap<FComTransporter*, FRef<FComPackage>> m_pending GUARDED_BY(this);
    FRef<FEncCryptRsa> m_keyPair GUARDED_BY(this);
    FRef<FEncProvider> m_verifier;
    FRef<FEncProvider> m_encryptor GUARDED_BY(this);
    FRef<FEncProvider> m_decryptor GUARDED_BY(this);
    TFBinary<unsigned char> m_binSessionKey GUARDED_BY(this);
    uint32_t m_dwMagic = FComPackageMagic;
    bool m_bOwnIv = false;
    unsigned char m_iv[16] = {};
    PrefixSource m_prefixSource;
    // Drawn from the system's random source ahead of use when no prefix
    // source is set; a value leaves the pool as it is taken.
    static constexpr size_t kPrefixPool = 64;
    uint32_t m_prefixPool[kPrefixPool] = {};
    size_t m_prefixPoolLeft = 0;
    KeyGenerator m_keyGenerator;

    // Transporter lock: taken after the main lock where both are held.
    mutable FThreadLock_T<pthread_mutex_t> m_transporterLock;
    FRef<FComTransporter> m_template GUARDED_BY(m_transporterLock);
    FRef<FComTransporter> m_main GUARDED_BY(m_transporterLock);
    // The main transporter reported connect failed or closing since the last
    // connect. Its own state lags: it still reads connecting while its
    // thread finishes after the event.
    bool m_bMainEnded GUARDED_BY(m_transporterLock) = false;
    FMap<int, FRef<FComTransporter>> m_channels GUARDED_BY(m_transporterLock);
    // Taken out of service; kept so that their late events find no freed object.
    FQList<FRef<FComTransporter>> m_retired GUARDED_BY(m_transporterLock);
    FList<int> m_channelList GUARDED_BY(m_transporterLock);

    // Orders the hand-off of packages to the transporter, so that encoding
    // can run outside the main lock. Only ever tried, never waited for: a
    // sender that finds it taken leaves its package to the thread inside.
    std::mutex m_sendLock;
    std::atomic<bool> m_bSendRequested{false};
};

}  // namespace FSpace
