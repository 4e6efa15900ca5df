#include "FComPackager.h"

#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "CNSLog.h"
#include "FComTransporterAggregator.h"
#include "FEncCryptAes.h"
#include "FEncSettings.h"

namespace FSpace {

namespace {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

constexpr long kHeader = FComPackageHeaderSize;
// Largest content a caller may queue: its encrypted form (4-byte length,
// prefix, padding) must still fit the 32-bit length field.
constexpr long kMaxContent = static_cast<long>(0xFFFFFFFFu) - kHeader - 64;
// Contents from kFillingMinimum go to the transporter while they are still
// being encrypted, once the first this many bytes are: the socket and the
// peer work on the front meanwhile instead of waiting for the whole.
constexpr long kFillingFirst = 64L << 10;

std::mutex g_settingsMutex;
FComPackagerTiming g_timing;

// The header of an encrypted package (its CRC field 0) into the front of its wire block.
void encodeEncryptedHeader(unsigned char* block, long wireLength, const FComPackageHeader& header)
{
    FComPackageHeader wire = header;
    wire.length = static_cast<uint32_t>(wireLength);
    wire.crc = 0;
    long room = kHeader;
    FSerializer<FComPackageHeader, unsigned char>::encode(wire, block, room);
}

// The package bound's floor is one header.
static_assert(FComPackageMinMaxLength == static_cast<uint32_t>(kHeader));

// Fills values from the system's random source.
void systemRandom(uint32_t* values, size_t count)
{
    unsigned char* bytes = reinterpret_cast<unsigned char*>(values);
    const size_t size = count * sizeof(uint32_t);
    size_t have = 0;
    while (have < size) {
        const ssize_t got = getrandom(bytes + have, size - have, 0);
        if (got <= 0) {
            // getrandom does not fail once the system is up; keep going anyway.
            static thread_local std::random_device device;
            for (size_t i = have / sizeof(uint32_t); i < count; ++i) {
                values[i] = static_cast<uint32_t>(device());
            }
            return;
        }
        have += static_cast<size_t>(got);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

FComPackagerTiming FComGetPackagerTiming()
{
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    return g_timing;
}

void FComSetPackagerTiming(const FComPackagerTiming& timing)
{
    std::lock_guard<std::mutex> guard(g_settingsMutex);
    g_timing = timing;
}

FRef<FEncProvider> FComPackagerSignatureVerifier()
{
    FEncCryptRsa::PublicKeyType key;
    if (fEncDefaultSignerKey(key) != 0) {
        return FRef<FEncProvider>();
    }
    return FRef<FEncProvider>(new FEncCryptRsaSigner(key));
}

// ---------------------------------------------------------------------------
// Events

const char* FComPackagerProtocolErrorText(unsigned int code) noexcept
{
    switch (code) {
    case PROTOCOL_ERROR_INVALID_PACKAGE:
        return "Invalid package";
    case PROTOCOL_ERROR_INVALID_SIZE:
        return "Invalid size";
    case PROTOCOL_ERROR_ENCRYPTION_FAILED:
        return "Encrytion failed";
    case PROTOCOL_ERROR_DECRYPTION_FAILED:
        return "Decrytion failed";
    case PROTOCOL_ERROR_CRYPT_INIT_FAILED:
        return "Crypt Init failed";
    case PROTOCOL_ERROR_INVALID_SIGNATURE:
        return "Invalid Signature";
    case PROTOCOL_ERROR_INVALID_COMMAND:
        return "Invalid Command";
    default:
        return "Unknown error code";
    }
}

void IFComPackagerEventInterface::onPackagerProtocolError(IFComPackager*, unsigned int code)
{
    CNSLog("onPackagerProtocolError: %s (%d)", FComPackagerProtocolErrorText(code), static_cast<int>(code));
}

using I = IFComPackagerEventInterface;

void IFComPackager::onPackagerConnecting(IFComPackager* p) { raiseEvent1(&I::onPackagerConnecting, p); }
void IFComPackager::onPackagerConnectionOpen(IFComPackager* p) { raiseEvent1(&I::onPackagerConnectionOpen, p); }
void IFComPackager::onPackagerConnected(IFComPackager* p) { raiseEvent1(&I::onPackagerConnected, p); }
void IFComPackager::onPackagerConnectFailed(IFComPackager* p, unsigned int error)
{
    raiseEvent2(&I::onPackagerConnectFailed, p, error);
}
void IFComPackager::onPackagerConnectionFailure(IFComPackager* p, unsigned int error)
{
    raiseEvent2(&I::onPackagerConnectionFailure, p, error);
}
void IFComPackager::onPackagerDisconnecting(IFComPackager* p) { raiseEvent1(&I::onPackagerDisconnecting, p); }
void IFComPackager::onPackagerDisconnected(IFComPackager* p, bool failure)
{
    raiseEvent2(&I::onPackagerDisconnected, p, failure);
}
void IFComPackager::onPackagerReconnecting(IFComPackager* p) { raiseEvent1(&I::onPackagerReconnecting, p); }
void IFComPackager::onPackagerReconnected(IFComPackager* p) { raiseEvent1(&I::onPackagerReconnected, p); }
void IFComPackager::onPackagerRequiresInfo(IFComPackager* p, FComTransporterProperty key, bool& cancel)
{
    raiseEvent3(&I::onPackagerRequiresInfo, p, key, cancel);
}
void IFComPackager::onPackageReceived(IFComPackager* p, int id) { raiseEvent2(&I::onPackageReceived, p, id); }
void IFComPackager::onPackageSent(IFComPackager* p, int id) { raiseEvent2(&I::onPackageSent, p, id); }
void IFComPackager::onPackagerProtocolError(IFComPackager* p, unsigned int code)
{
    raiseEvent2(&I::onPackagerProtocolError, p, code);
}
void IFComPackager::onTransporterSent(IFComPackager* p) { raiseEvent1(&I::onTransporterSent, p); }
void IFComPackager::onFastPackageReceived(IFComPackager* p, FComFastPackage* package)
{
    raiseEvent2(&I::onFastPackageReceived, p, package);
}

// ---------------------------------------------------------------------------
// Helpers

bool FComPackager::logging() const
{
    if (CNSDbgLogEnabled()) {
        return true;
    }
    // Every loggable starts with a book that drops its lines: building them
    // for it cost the send path more than a small package's encryption.
    const FRef<FLogBook> book = getLogBook();
    return book && dynamic_cast<const FLogBookDummy*>(book.get()) == nullptr;
}

template <class... Items>
void FComPackager::logLine(const Items&... items)
{
    if (!logging()) {
        return;
    }
    FLogRecord record;
    record << "Packager";
    (record << ... << items);
    addLogRecord(record);
}

// ---------------------------------------------------------------------------
// Construction

FComPackager::FComPackager(bool multi) : m_bMulti(multi)
{
    m_template = FRef<FComTransporter>(new FComTransporterAggregator());
    if (multi) {
        m_channelList.add(1);
        m_channelList.add(2);
    }
}

FComPackager::FComPackager(FComTransporter* transporter, FRef<FEncProvider> verifier, bool multi)
    : m_bMulti(multi), m_verifier(verifier)
{
    m_template = FRef<FComTransporter>(transporter);
    if (transporter != nullptr) {
        transporter->LogTag("Main");
    }
    if (multi) {
        m_channelList.add(1);
        m_channelList.add(2);
    }
}

FComPackager::FComPackager(const FComPackager& other)
    : IFComPackager(),
      FEventHandler<FComTransporter, FComTransporterEvent>(),
      FComTransporterEventInterfaceHandler(),
      FLoggable(),
      FThreadLock_T<pthread_mutex_t>()
{
    {
        Lock guard(const_cast<FComPackager&>(other));
        m_bEncryption = other.m_bEncryption;
        m_bMulti = other.m_bMulti;
        m_dwMagic = other.m_dwMagic;
        m_verifier = other.m_verifier;
        m_bOwnIv = other.m_bOwnIv;
        std::memcpy(m_iv, other.m_iv, sizeof(m_iv));
        m_prefixSource = other.m_prefixSource;
        m_keyGenerator = other.m_keyGenerator;
    }
    Lock guard(other.m_transporterLock);
    if (other.m_template) {
        m_template = FRef<FComTransporter>(other.m_template->clone());
    }
    m_channelList = other.m_channelList;
}

FComPackager::~FComPackager()
{
    shutdown();
    // No transporter may reach onEvent once the members start to go. This
    // also waits for handler calls in progress, whose references would
    // otherwise let a transporter be destroyed on its own thread.
    stopHandler(nullptr);
    stopEventHandler();
    // Channel transporters still in service (the packager was never
    // connected, or already disconnected) go the way of the retired ones.
    FList<FRef<FComTransporter>> ending;
    {
        Lock guard(m_transporterLock);
        retireChannelsLocked();
        ending = m_retired;
        m_retired.removeAll();
    }
    for (auto& transporter : ending) {
        transporter->disconnect();
        transporter->waitForDisconnectThread();
    }
}

IFComPackager* FComPackager::clone() const { return new FComPackager(*this); }

bool FComPackager::setInitVector(const unsigned char* iv, long length)
{
    if (iv == nullptr || length != static_cast<long>(sizeof(m_iv))) {
        logLine("setInitVector(): refused, the initialisation vector must be exactly 16 bytes, given:",
                static_cast<int>(length));
        return false;
    }
    Lock guard(*this);
    std::memcpy(m_iv, iv, sizeof(m_iv));
    m_bOwnIv = true;
    return true;
}

void FComPackager::setPrefixSource(PrefixSource source)
{
    Lock guard(*this);
    m_prefixSource = std::move(source);
}

void FComPackager::setKeyGenerator(KeyGenerator generator)
{
    Lock guard(*this);
    m_keyGenerator = std::move(generator);
}

void FComPackager::setState(int state)
{
    Lock guard(*this);
    m_iState = state;
}

uint32_t FComPackager::nextPrefix()
{
    PrefixSource source;
    {
        Lock guard(*this);
        if (!m_prefixSource) {
            // One system call per batch instead of one per package.
            if (m_prefixPoolLeft == 0) {
                systemRandom(m_prefixPool, kPrefixPool);
                m_prefixPoolLeft = kPrefixPool;
            }
            const uint32_t prefix = m_prefixPool[--m_prefixPoolLeft];
            m_prefixPool[m_prefixPoolLeft] = 0;
            return prefix;
        }
        source = m_prefixSource;
    }
    return source();
}

void FComPackager::setReadyFlag(FComTransporter* transporter, bool ready)
{
    transporter->Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(ready));
}

void FComPackager::protocolFault(unsigned int code)
{
    onPackagerProtocolError(this, code);
    disconnect();
}

FRef<FComTransporter> FComPackager::createTransporterLocked()
{
    if (!m_template) {
        return FRef<FComTransporter>();
    }
    FRef<FComTransporter> transporter(m_template->clone());
    if (FRef<FLogBook> book = getLogBook()) {
        transporter->attachLogBook(book);
    }
    transporter->registerHandler(this);
    transporter->registerEventHandler(static_cast<FEventInterfaceHandler<FComTransporterEventInterface>*>(this));
    return transporter;
}

FRef<FComTransporter> FComPackager::createMainTransporterLocked(const char* logText)
{
    FRef<FComTransporter> transporter = createTransporterLocked();
    if (transporter) {
        m_main = transporter;
        logLine(logText, transporter->LogId());
    }
    return transporter;
}

void FComPackager::retireTransporterLocked(long index)
{
    m_retired.add(m_channels[index].value);
    m_channels.il_removeAt(index);
}

FList<FRef<FComTransporter>> FComPackager::retireChannelsLocked()
{
    FList<FRef<FComTransporter>> retired = m_channels.getValues();
    m_retired.add(retired);
    m_channels.removeAll();
    return retired;
}

bool FComPackager::readyFlag(FComTransporter* transporter)
{
    try {
        return transporter->Properties().get(PROPERTY_READY, false);
    } catch (const FException&) {
        return false;
    }
}

FComPackager::Source FComPackager::classify(FComTransporter* transporter) const
{
    Source source;
    Lock guard(m_transporterLock);
    for (const auto& entry : m_channels) {
        if (entry.value.get() == transporter) {
            source.role = Role::Channel;
            source.channel = entry.key;
            source.transporter = entry.value;
            return source;
        }
    }
    for (const auto& retired : m_retired) {
        if (retired.get() == transporter) {
            source.role = Role::Retired;
            source.transporter = retired;
            return source;
        }
    }
    if (m_main.get() == transporter) {
        source.transporter = m_main;
    }
    return source;
}

// ---------------------------------------------------------------------------
// Lifecycle

int FComPackager::connect(const wchar_t* server)
{
    {
        Lock guard(*this);
        m_strServer = (server != nullptr && *server != 0) ? FGStr<wchar_t>(server) : FGStr<wchar_t>();
        if (m_iState != STATE_DISCONNECTED) {
            logLine("connect(): Incorrect State (<> DISCONNECTED) -> canceled");
            return 0;
        }
        m_llBytesSent.exchange(0);
        m_llBytesReceived.exchange(0);
        m_dwBytesSinceLastSend = 0;
        m_pending.removeAll();
        m_bFailure = false;
    }
    FGStr<wchar_t> text;
    {
        Lock guard(*this);
        text = m_strServer;
    }
    // The transporter is started without the lock: it may report at once,
    // and the handlers take the main lock.
    FRef<FComTransporter> main;
    {
        Lock guard(m_transporterLock);
        main = m_main ? m_main : createMainTransporterLocked("connect(): new Transporter object created");
        m_bMainEnded = false;
        for (const int channel : m_channelList) {
            long at = -1;
            if (m_channels.contains(channel, at)) {
                continue;
            }
            FRef<FComTransporter> transporter = createTransporterLocked();
            if (!transporter) {
                break;
            }
            const std::string tag = "Ch-" + std::to_string(channel);
            transporter->LogTag(tag.c_str());
            m_channels.add(channel, transporter);
            logLine("connect(): new Channel-Transporter object created", transporter->LogId());
        }
    }
    if (!main) {
        return 0;
    }
    return main->connect(text.c_str(), 0) ? 1 : 0;
}

bool FComPackager::connectChannelTransporters()
{
    FGStr<wchar_t> text;
    {
        Lock guard(*this);
        text = m_strServer;
    }
    // Started outside the lock, like the main transporter: their events
    // classify under it.
    FList<FRef<FComTransporter>> channels;
    {
        Lock guard(m_transporterLock);
        channels = m_channels.getValues();
    }
    bool all = true;
    for (auto& transporter : channels) {
        all = transporter->connect(text.c_str(), 0) && all;
    }
    return all;
}

bool FComPackager::disconnect()
{
    {
        Lock guard(*this);
        if (m_iState != STATE_CONNECTING && m_iState != STATE_CONNECTED) {
            logLine("disconnect: Packager is not in the \"connected\" or \"connecting\" state, current state is '",
                    m_iState, "'-> canceled");
            return false;
        }
        m_iState = STATE_DISCONNECTING;
    }
    logLine("disconnect(): Starting Transporter-disconnection process");
    FList<FRef<FComTransporter>> ending;
    {
        Lock guard(m_transporterLock);
        ending = retireChannelsLocked();
        if (m_main) {
            ending.add(m_main);
        }
    }
    for (auto& transporter : ending) {
        transporter->prepareToDisconnect();
    }
    for (auto& transporter : ending) {
        transporter->disconnect();
    }
    setState(STATE_DISCONNECTED);
    return true;
}

void FComPackager::cleanupMembers()
{
    Lock guard(*this);
    m_iNextPackageId = 0;
    m_iSendCursor = 0;
    m_iLastConfirmedId = 0;
    m_iLastReceivedId = 0;
    m_guidPackage.clear();
    m_pending.removeAll();
    m_llBytesSent.exchange(0);
    m_llBytesReceived.exchange(0);
    m_dwBytesSinceLastSend = 0;
    m_keyPair = nullptr;
    m_encryptor = nullptr;
    m_decryptor = nullptr;
}

bool FComPackager::shutdown()
{
    const FComPackagerTiming timing = FComGetPackagerTiming();
    if (!disconnect()) {
        logLine("shutdown(): Already disconnected");
    } else {
        // Bounded: a transporter that never reports closed must not hold the
        // owner's destructor for good.
        for (int i = 0; State() != STATE_DISCONNECTED && i < timing.shutdownPolls; ++i) {
            logLine("shutdown(): Waiting for disconnected state");
            fSleepMs(timing.pollMs);
        }
    }
    FRef<FComTransporter> main;
    {
        Lock guard(m_transporterLock);
        main.swap(m_main);
    }
    const bool had = static_cast<bool>(main);
    if (main) {
        // Waits for handler calls in progress, which may still hold a copy.
        main->FComTransporterEventSource::unregisterHandler(nullptr);
        main->unregisterEventHandler(static_cast<FEventInterfaceHandler<FComTransporterEventInterface>*>(this));
        main->disconnect();
        for (int i = 0; main->State() != FComTransporter::STATE_DISCONNECTED && i < timing.shutdownPolls; ++i) {
            fSleepMs(timing.pollMs);
        }
        main = nullptr;
    }
    {
        Lock guard(*this);
        m_pending.removeAll();
        m_sendQueue.clear();
        m_receiveQueue.removeAll();
    }
    m_spares.clear();
    m_wireBlocks->clear();
    cleanupMembers();
    return had;
}

int FComPackager::State() const
{
    Lock guard(const_cast<FComPackager&>(*this));
    return m_iState;
}

FComTransporter* FComPackager::Transporter() const
{
    Lock guard(m_transporterLock);
    return m_main ? m_main.get() : m_template.get();
}

FGStr<char> FComPackager::TransporterName() const
{
    Lock guard(m_transporterLock);
    return m_main ? m_main->Name() : FGStr<char>();
}

FGStr<wchar_t> FComPackager::Server() const
{
    Lock guard(m_transporterLock);
    return m_main ? m_main->Server() : FGStr<wchar_t>();
}

unsigned short FComPackager::Port() const
{
    Lock guard(m_transporterLock);
    return m_main ? m_main->Port() : 0;
}

void FComPackager::setUpCommunication(int key, const TFValueBase<FTypeId>& value)
{
    Lock guard(m_transporterLock);
    if (!m_main && !createMainTransporterLocked("new Transporter object created")) {
        return;
    }
    logLine("setting Transporter configuration property", key, value.toCString());
    m_main->Properties().set(static_cast<FComTransporterProperty>(key), value);
}

void FComPackager::onLogBookAttached(FRef<FLogBook> book)
{
    Lock guard(m_transporterLock);
    if (m_main) {
        m_main->attachLogBook(book);
    }
}

void FComPackager::onLogBookDetached()
{
    Lock guard(m_transporterLock);
    if (m_main) {
        m_main->detachLogBook();
    }
}

// ---------------------------------------------------------------------------
// Transporter events

bool FComPackager::onEvent(FComTransporter* transporter, FComTransporterEvent& event)
{
    const Source source = classify(transporter);
    switch (event.Type()) {
    case EVENT_ERROR:
        {
            Lock guard(*this);
            m_bFailure = true;
        }
        onPackagerConnectionFailure(this, event.ErrorCode());
        break;
    case EVENT_REQUIRES_DATA: {
        bool cancel = event.Canceled();
        onPackagerRequiresInfo(this, static_cast<FComTransporterProperty>(event.ErrorCode()), cancel);
        event.Canceled(cancel);
        break;
    }
    case EVENT_RECONNECTING:
        if (transporter != nullptr) {
            logLine(source.role == Role::Main ? "Setting ready-flag to false (main transporter)"
                                              : "Setting ready-flag to false",
                    transporter->LogId());
            setReadyFlag(transporter, false);
        }
        logLine("onEvent(): Reconnecting to server");
        onPackagerReconnecting(this);
        break;
    case EVENT_TRANSMISSION_RECEIVED:
        // Each transporter's bytes are read on its own thread; one that the
        // packager no longer knows is left alone.
        receiveLoop(source.transporter);
        break;
    default:
        if (source.role == Role::Main) {
            onMainEvent(transporter, event);
        } else {
            onChannelEvent(source, event);
        }
        break;
    }
    return true;
}

void FComPackager::markMainEnded()
{
    Lock guard(m_transporterLock);
    m_bMainEnded = true;
}

void FComPackager::onMainEvent(FComTransporter* transporter, FComTransporterEvent& event)
{
    switch (event.Type()) {
    case EVENT_CONNECTING:
        setState(STATE_CONNECTING);
        onPackagerConnecting(this);
        break;
    case EVENT_CONNECTED:
        setState(STATE_CONNECTING);
        logLine("Requesting handshake from server");
        send_handshake();
        onPackagerConnectionOpen(this);
        break;
    case EVENT_CONNECT_FAILED:
        markMainEnded();
        setState(STATE_DISCONNECTED);
        onPackagerConnectFailed(this, event.ErrorCode());
        break;
    case EVENT_CLOSING:
        markMainEnded();
        setState(STATE_DISCONNECTING);
        onPackagerDisconnecting(this);
        break;
    case EVENT_CLOSED: {
        bool failure = false;
        {
            Lock guard(*this);
            m_iState = STATE_DISCONNECTED;
            failure = m_bFailure;
        }
        cleanupMembers();
        onPackagerDisconnected(this, failure);
        break;
    }
    case EVENT_RECONNECTED: {
        reconnected(transporter);
        const int state = State();
        if (state == STATE_CONNECTED) {
            send_resend_request();
        } else if (state == STATE_CONNECTING) {
            send_handshake();
        } else {
            FRef<FComTransporter> main;
            {
                Lock guard(m_transporterLock);
                main = m_main;
            }
            if (main) {
                main->disconnect();
            }
        }
        break;
    }
    default:
        break;
    }
}

void FComPackager::reconnected(FComTransporter* transporter)
{
    logLine("onEvent(): Reconnected to server");
    {
        // The bytes behind a pending header went with the old connection.
        Lock guard(*this);
        long at = -1;
        if (m_pending.contains(transporter, at)) {
            m_pending.il_removeAt(at);
        }
    }
    if (transporter != nullptr) {
        // Over HTTP every channel would be one more polling client: media
        // share the main transporter from now on.
        const FGStr<char> name = transporter->Name();
        if (name == "HTTP" || name == "Fast HTTP") {
            deleteMultiTransporter();
        }
    }
    onPackagerReconnected(this);
}

// Channel and retired transporters: their connection is not the link's, so
// opening and closing them leaves the link's state alone.
void FComPackager::onChannelEvent(const Source& source, FComTransporterEvent& event)
{
    FComTransporter* transporter = source.transporter.get();
    switch (event.Type()) {
    case EVENT_CONNECTED:
        send_channel_handshake(source.channel);
        break;
    case EVENT_CONNECT_FAILED: {
        // A channel that cannot connect must not take down a link whose main
        // transporter is up: its media go over the main transporter instead.
        bool mainUp = false;
        {
            Lock guard(m_transporterLock);
            if (source.role == Role::Channel) {
                long at = -1;
                if (m_channels.contains(source.channel, at)) {
                    retireTransporterLocked(at);
                }
            }
            if (m_main && !m_bMainEnded) {
                const int state = m_main->State();
                mainUp = state == FComTransporter::STATE_CONNECTING || state == FComTransporter::STATE_CONNECTED;
            }
        }
        logLine("onEvent(): channel transporter failed to connect, retired, error", event.ErrorCode(),
                transporter->LogId());
        if (!mainUp) {
            setState(STATE_DISCONNECTED);
            onPackagerConnectFailed(this, event.ErrorCode());
        }
        break;
    }
    case EVENT_RECONNECTED: {
        reconnected(transporter);
        const int state = State();
        if (state == STATE_CONNECTING || state == STATE_CONNECTED) {
            send_channel_handshake(source.channel);
        } else {
            transporter->disconnect();
        }
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Key exchange

void FComPackager::send_handshake()
{
    KeyGenerator generator;
    {
        Lock guard(*this);
        m_iNextPackageId = 0;
        m_iSendCursor = 0;
        m_iLastConfirmedId = 0;
        m_iLastReceivedId = 0;
        generator = m_keyGenerator;
    }
    // Generated on the transporter's thread, outside every lock: the one
    // expensive step of the exchange.
    FRef<FEncCryptRsa> pair;
    TFBinary<unsigned char> publicKey;
    try {
        pair = FRef<FEncCryptRsa>(generator ? generator() : new FEncCryptRsa(1024));
        if (pair) {
            publicKey = pair->PublicKey().serialize();
        }
    } catch (const std::exception& e) {
        logLine("send_handshake(): no key pair:", FGStr<char>(e.what()));
        pair = nullptr;
    }
    if (!pair || publicKey.isEmpty()) {
        // Never offer a connection without a key: it would run unencrypted.
        {
            Lock guard(*this);
            m_keyPair = nullptr;
        }
        protocolFault(PROTOCOL_ERROR_CRYPT_INIT_FAILED);
        return;
    }
    FComPackage request;
    {
        Lock guard(*this);
        m_keyPair = pair;
        request.magic = m_dwMagic;
    }
    request.id = FComPackageHandshake;
    request.confirmId = 0;
    request.answerToId = 1;
    request.errorCode = 1;
    request.crc = 0;
    // The size before the data is taken: the order of a call's arguments is the compiler's.
    const long keyLength = publicKey.Size() > 0 ? publicKey.Size() : 0;
    request.setContent(publicKey.takeData(), keyLength);
    logLine("sending handshake package");
    send_special_package(request);
    {
        Lock guard(*this);
        m_iNextPackageId = 1;
        m_iSendCursor = 1;
    }
    Lock guard(m_transporterLock);
    if (m_main) {
        logLine("Setting ready-flag to true", m_main->LogId());
        setReadyFlag(m_main.get(), true);
    } else {
        logLine("send_handshake: Can't set ready-flag to true, no transporter");
    }
}

bool FComPackager::createCryptors(FRef<FEncProvider>& encryptor, FRef<FEncProvider>& decryptor)
{
    Lock guard(*this);
    unsigned char iv[16];
    if (m_bOwnIv) {
        std::memcpy(iv, m_iv, sizeof(iv));
    } else if (!FEncSettings::packagerIv(iv)) {
        logLine("createCryptors(): no usable initialisation vector, the setting",
                FEncSettings::name(FEncSettings::PackagerIv), "must be exactly 16 characters");
        return false;
    }
    encryptor = FRef<FEncProvider>(new FEncCryptAes(true, m_binSessionKey.Data(), m_binSessionKey.Size(), iv));
    decryptor = FRef<FEncProvider>(new FEncCryptAes(true, m_binSessionKey.Data(), m_binSessionKey.Size(), iv));
    return true;
}

void FComPackager::handle_key_reply(const FRef<FComPackage>& package)
{
    FRef<FEncCryptRsa> keyPair;
    FRef<FEncProvider> verifier;
    {
        Lock guard(*this);
        m_guidPackage = package->guid;
        keyPair = m_keyPair;
        verifier = m_verifier;
    }
    const long contentLength = package->ContentLength();
    if (contentLength <= 0 || package->content == nullptr) {
        if (keyPair) {
            logLine("PackageId_Init: handshake reply without key");
            protocolFault(PROTOCOL_ERROR_CRYPT_INIT_FAILED);
            return;
        }
        // No key was offered: nothing to install.
    } else {
        const long keyLength = package->answerToId;
        if (contentLength < keyLength) {
            logLine("PackageId_Init: handshake reply shorter than its key, key length", static_cast<int>(keyLength));
            protocolFault(PROTOCOL_ERROR_CRYPT_INIT_FAILED);
            return;
        }
        TFBinary<unsigned char> sessionKey;
        if (!keyPair || keyLength <= 0 || keyPair->decode(package->content, keyLength, sessionKey) != F_ENC_OK) {
            logLine("PackageId_Init: session key could not be decrypted");
            protocolFault(PROTOCOL_ERROR_DECRYPTION_FAILED);
            return;
        }
        // Checked before the key is installed: a rejected reply changes no cryptor.
        if (!verifier) {
            logLine("PackageId_Init: Signature Verifier not activated");
            protocolFault(PROTOCOL_ERROR_INVALID_SIGNATURE);
            return;
        }
        TFBinary<unsigned char> scratch;
        if (contentLength == keyLength || verifier->decode(package->content, contentLength, scratch) != F_ENC_OK) {
            logLine("PackageId_Init: Invalid Signature");
            protocolFault(PROTOCOL_ERROR_INVALID_SIGNATURE);
            return;
        }
        bool installed = false;
        {
            Lock guard(*this);
            m_binSessionKey = sessionKey;
            FRef<FEncProvider> encryptor;
            FRef<FEncProvider> decryptor;
            installed = createCryptors(encryptor, decryptor);
            if (installed) {
                m_encryptor = encryptor;
                m_decryptor = decryptor;
            }
        }
        if (!installed) {
            protocolFault(PROTOCOL_ERROR_CRYPT_INIT_FAILED);
            return;
        }
        logLine("PackageId_Init: Handshake OK");
    }
    bool connected = false;
    {
        Lock guard(*this);
        if (m_iState == STATE_CONNECTING) {
            m_iState = STATE_CONNECTED;
            connected = true;
            // Data ids start at 1 even when no request of ours set them.
            if (m_iNextPackageId < 1) {
                m_iNextPackageId = 1;
                m_iSendCursor = 1;
            }
        }
    }
    if (connected) {
        logLine("add_received_package(): handshake package received");
        onPackagerConnected(this);
    }
}

int FComPackager::send_special_package(const FComPackage& package)
{
    TFBinary<unsigned char> bytes;
    if (!bytes.append(package)) {
        return 0;
    }
    Lock guard(m_transporterLock);
    return m_main ? (m_main->send(bytes) ? 1 : 0) : 0;
}

// ---------------------------------------------------------------------------
// Commands

void FComPackager::add_command_package(FRef<FComPackage> package)
{
    switch (package->id) {
    case FComPackageHandshake:
        handle_key_reply(package);
        break;
    case FComPackageKeepAlive:
        logLine("add_command_package(): noop package");
        break;
    case FComPackageInvalidGuid:
        logLine("add_command_package(): server notified an invalid request guid");
        // The link is gone for good (a restarted server): a lost connection,
        // and the logbook says why, as for a transport that fails.
        setLastError(ErrorSource, "add_command_package", "FComPackager", static_cast<int>(InvalidGuidFailure),
                     "server notified an invalid request guid");
        {
            Lock guard(*this);
            m_bFailure = true;
        }
        onPackagerConnectionFailure(this, InvalidGuidFailure);
        disconnect();
        break;
    case FComPackageClose:
        logLine("add_command_package(): server has sent a close command");
        disconnect();
        break;
    case FComPackagePartialSync:
        logLine("add_received_package(): server requires partial synchronization");
        synchronize_packages(0, package->confirmId);
        break;
    case FComPackageResend:
        logLine("add_received_package(): server requires full synchronization");
        synchronize_packages(0, package->confirmId);
        break;
    default:
        logLine("add_command_package(): invalid command, ID=", package->id);
        protocolFault(PROTOCOL_ERROR_INVALID_COMMAND);
        break;
    }
}

void FComPackager::send_resend_request()
{
    FComPackage request;
    {
        Lock guard(*this);
        request.guid = m_guidPackage;
        request.id = FComPackageResend;
        request.confirmId = m_iLastReceivedId;
        request.answerToId = m_iSendCursor - 1;
        request.length = static_cast<uint32_t>(kHeader);
    }
    logLine("send_resend_request(): sending \"Resend-Request\"", request.confirmId, request.answerToId, "GUID=",
            request.guid);
    send_special_package(request);
    Lock guard(m_transporterLock);
    if (m_main) {
        setReadyFlag(m_main.get(), true);
    } else {
        logLine("send_resend_request: no transporter, can't send READY flag");
    }
}

void FComPackager::sendKeepAlive()
{
    FComPackage keepAlive;
    {
        Lock guard(*this);
        if (m_iState != STATE_CONNECTED) {
            return;
        }
        keepAlive.guid = m_guidPackage;
        keepAlive.confirmId = m_iLastReceivedId;
    }
    keepAlive.id = FComPackageKeepAlive;
    keepAlive.length = static_cast<uint32_t>(kHeader);
    TFBinary<unsigned char> bytes;
    bytes.append(keepAlive);
    Lock guard(m_transporterLock);
    if (m_main) {
        logLine("Sending keepalive on main transporter", m_main->LogId());
        m_main->send(bytes);
    }
    for (auto& entry : m_channels) {
        FComTransporter* channel = entry.value.get();
        if (!readyFlag(channel)) {
            continue;
        }
        FComFastPackageHeader empty;
        empty.type = FComFastPackageTypeWord(entry.key, false);
        empty.length = static_cast<uint32_t>(FComFastPackageHeaderSize);
        empty.param = 0;
        unsigned char wire[FComFastPackageHeaderSize];
        long room = FComFastPackageHeaderSize;
        FSerializer<FComFastPackageHeader, unsigned char>::encode(empty, wire, room);
        logLine("Sending keepalive on channel transporter", channel->LogId());
        channel->send(wire, FComFastPackageHeaderSize);
    }
}

int FComPackager::sendClosePackage()
{
    FComPackage close;
    {
        Lock guard(*this);
        close.guid = m_guidPackage;
        close.confirmId = m_iLastReceivedId;
    }
    close.id = FComPackageClose;
    close.length = static_cast<uint32_t>(kHeader);
    return send_special_package(close);
}

void FComPackager::synchronize_packages(int, int lastReceivedByPeer)
{
    {
        Lock guard(*this);
        if (lastReceivedByPeer < m_iSendCursor) {
            // Never behind what the peer has confirmed: those packages are gone.
            const int32_t to = (lastReceivedByPeer > m_iLastConfirmedId ? lastReceivedByPeer : m_iLastConfirmedId) + 1;
            logLine("synchronize_packages(): Setting package counter (from->to):", m_iSendCursor, to);
            m_iSendCursor = to;
        }
    }
    try2send();
}

// ---------------------------------------------------------------------------
// Send path

int FComPackager::sendPackage(const void* data, long length, int answerToId)
{
    if (length > kMaxContent || (length > 0 && data == nullptr)) {
        logLine("sendPackage: refused, content length", static_cast<unsigned long long>(length));
        return 0;
    }
    unsigned char* copy = nullptr;
    if (length > 0) {
        if (length >= kSpareMinimum) {
            copy = m_spares.take(length).release();
        }
        if (copy == nullptr) {
            copy = new unsigned char[static_cast<size_t>(length)];
        }
        int id = 0;
        if (sendEncryptedAtOnce(static_cast<const unsigned char*>(data), copy, length, answerToId, id)) {
            return id;
        }
        std::memcpy(copy, data, static_cast<size_t>(length));
    }
    return sendPackageData(copy, length > 0 ? length : 0, answerToId, true);
}

bool FComPackager::sendEncryptedAtOnce(const unsigned char* data, unsigned char* copy, long length, int answerToId,
                                       int& id)
{
    // Only the thread holding the send lock hands packages over, and only a
    // package with nothing unsent before it may go ahead of the queue.
    std::unique_lock<std::mutex> sending(m_sendLock, std::try_to_lock);
    if (!sending.owns_lock()) {
        return false;
    }
    FRef<FEncProvider> encryptor;
    {
        Lock guard(*this);
        if (m_iState != STATE_CONNECTED || m_iSendCursor != m_iNextPackageId) {
            return false;
        }
        encryptor = m_encryptor;
    }
    auto* aes = dynamic_cast<FEncCryptAes*>(encryptor.get());
    if (aes == nullptr) {
        return false;
    }
    if (length >= kFillingMinimum) {
        if (!sendEncryptedFilling(*aes, encryptor, data, copy, length, answerToId, id)) {
            return false;
        }
        if (id != 0) {
            send_thread();
        }
        sending.unlock();
        if (m_bSendRequested.load()) {
            try2send();
        }
        return true;
    }
    long wireLength = 0;
    std::unique_ptr<unsigned char[]> block = encryptedBlock(*aes, data, length, copy, wireLength);
    if (!block) {
        // The queue's own path meets the failure again and reports it.
        return false;
    }
    bool direct = false;
    FComPackageHeader header;
    {
        Lock guard(*this);
        const FRef<FComPackage> package = queuePackageLocked(copy, length, answerToId);
        if (!package) {
            id = 0;
            return true;
        }
        id = package->id;
        direct = takeSendTurnLocked(*package, encryptor, header);
    }
    if (direct) {
        handOverEncrypted(std::move(block), wireLength, header);
    }
    // Whatever came meanwhile, this package included when it could not go ahead.
    send_thread();
    sending.unlock();
    if (m_bSendRequested.load()) {
        try2send();
    }
    return true;
}

bool FComPackager::sendEncryptedFilling(FEncCryptAes& aes, const FRef<FEncProvider>& encryptor,
                                        const unsigned char* data, unsigned char* copy, long length, int answerToId,
                                        int& id)
{
    const long encodedSize = FEncCryptAes::EncodedSize(length + 4);
    if (encodedSize > static_cast<long>(0xFFFFFFFFu) - kHeader) {
        return false;
    }
    const long wireLength = kHeader + encodedSize;
    std::unique_ptr<unsigned char[]> block = m_wireBlocks->take(wireLength);
    if (!block) {
        block.reset(new unsigned char[static_cast<size_t>(wireLength)]);
    }
    unsigned char* const out = block.get() + kHeader;
    const uint32_t prefix = nextPrefix();
    unsigned char head[4];
    std::memcpy(head, &prefix, 4);
    // Held until the content copy is complete: a confirmation meanwhile
    // must not take it for a spare.
    FRef<FComPackage> package;
    bool refused = false;
    bool direct = false;
    FComPackageHeader header;
    std::shared_ptr<FComFillingBlock> filling;
    const auto progress = [&](long done) {
        if (filling) {
            filling->publish(kHeader + done);
            return;
        }
        if (package || refused || (done < kFillingFirst && done < encodedSize)) {
            return;
        }
        {
            Lock guard(*this);
            if (m_iState != STATE_CONNECTED) {
                refused = true;
                return;
            }
            package = queuePackageLocked(copy, length, answerToId);
            id = package->id;
            direct = takeSendTurnLocked(*package, encryptor, header);
        }
        if (!direct) {
            return;
        }
        encodeEncryptedHeader(block.get(), wireLength, header);
        filling = std::make_shared<FComFillingBlock>(std::move(block), wireLength, kHeader + done, m_wireBlocks);
        bool taken = false;
        {
            Lock guard(m_transporterLock);
            auto* transporter = dynamic_cast<FComTransporterBase*>(m_main.get());
            taken = transporter != nullptr && transporter->sendFilling(filling);
        }
        if (!taken) {
            // Handed over whole once written, as by a transporter that has
            // not taken it.
            block = FComFillingBlock::takeBack(filling);
        }
    };
    const int result = aes.encodeTo(head, 4, data, length, out, copy, progress);
    if (refused) {
        delete[] copy;
        id = 0;
        return true;
    }
    if (!package) {
        // Failed before anything was queued: the queue's own path meets the
        // failure again and reports it.
        return false;
    }
    if (result != F_ENC_OK) {
        logLine("Encoding failed, package not sent, ID=", id);
        if (filling) {
            filling->abandon();
        }
        onPackagerProtocolError(this, PROTOCOL_ERROR_ENCRYPTION_FAILED);
        return true;
    }
    if (filling) {
        filling->finish();
        m_llBytesSent.fetch_add(kHeader + length);
    } else if (direct && block) {
        handOverEncrypted(std::move(block), wireLength, header);
    }
    return true;
}

void FComPackager::keepSpareLocked(FComPackage& package)
{
    const long count = package.ContentLength();
    if (package.content == nullptr || count < kSpareMinimum || count > kSpareBytes) {
        return;
    }
    // A kept block may be larger than its content: count is what is known to fit.
    m_spares.keep(std::unique_ptr<unsigned char[]>(std::exchange(package.content, nullptr)), count);
    package.length = static_cast<uint32_t>(kHeader);
}

FRef<FComPackage> FComPackager::queuePackageLocked(unsigned char* data, long length, int answerToId)
{
    if (m_iState != STATE_CONNECTED) {
        delete[] data;
        return nullptr;
    }
    FRef<FComPackage> package(new FComPackage());
    // The checksum is taken when the package goes out plain: encrypted,
    // its field is 0 on the wire.
    package->setContent(data, length);
    package->guid = m_guidPackage;
    const int id = m_iNextPackageId++;
    package->id = id;
    package->confirmId = m_iLastReceivedId;
    package->answerToId = answerToId;
    package->errorCode = 0;
    logLine("sendPackage: sending new package, ID=", id, "Length=", package->length, "ContentLength=",
            static_cast<int>(package->ContentLength()), "ConfirmID=", package->confirmId,
            "AnswerToID=", package->answerToId, "ErrorCode=", package->errorCode, "GUID=", package->guid);
    m_sendQueue[id] = package;
    onPackageSent(this, id);
    return package;
}

int FComPackager::sendPackageData(unsigned char* data, long length, int answerToId, bool tryToSend)
{
    int id = 0;
    {
        Lock guard(*this);
        const FRef<FComPackage> package = queuePackageLocked(data, length, answerToId);
        if (!package) {
            return 0;
        }
        id = package->id;
    }
    if (tryToSend) {
        try2send();
    }
    return id;
}

std::unique_ptr<unsigned char[]> FComPackager::encryptedBlock(FEncCryptAes& aes, const unsigned char* content,
                                                              long contentLength, unsigned char* copy,
                                                              long& wireLength)
{
    const long encodedSize = FEncCryptAes::EncodedSize(contentLength + 4);
    if (encodedSize > static_cast<long>(0xFFFFFFFFu) - kHeader) {
        return nullptr;
    }
    const uint32_t prefix = nextPrefix();
    unsigned char head[4];
    std::memcpy(head, &prefix, 4);
    wireLength = kHeader + encodedSize;
    std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<size_t>(wireLength)]);
    if (aes.encodeTo(head, 4, content, contentLength, block.get() + kHeader, copy) != F_ENC_OK) {
        return nullptr;
    }
    return block;
}

bool FComPackager::takeSendTurnLocked(FComPackage& package, const FRef<FEncProvider>& encryptor,
                                      FComPackageHeader& header)
{
    // A reconnection meanwhile brings a new key and may send older packages
    // again: the send loop then sends this one from its content.
    if (m_iSendCursor != package.id || !(m_encryptor == encryptor)) {
        return false;
    }
    ++m_iSendCursor;
    package.confirmId = m_iLastReceivedId;
    m_dwBytesSinceLastSend = 0;
    header = package.Header();
    logLine("Passing package to Transporter, ID=", header.id);
    return true;
}

void FComPackager::handOverEncrypted(std::unique_ptr<unsigned char[]> block, long wireLength,
                                     const FComPackageHeader& header)
{
    encodeEncryptedHeader(block.get(), wireLength, header);
    {
        // The transporter takes the block over instead of copying it.
        FComSendBuffer buffer;
        unsigned char* raw = block.release();
        buffer.write(&raw, wireLength);
        Lock guard(m_transporterLock);
        if (m_main) {
            m_main->send(buffer);
        }
    }
    const long contentLength = static_cast<long>(header.length) - kHeader;
    m_llBytesSent.fetch_add(kHeader + (contentLength > 0 ? contentLength : 0));
}

void FComPackager::try2send()
{
    {
        Lock guard(*this);
        if (m_iState != STATE_CONNECTED || m_iSendCursor >= m_iNextPackageId) {
            return;
        }
    }
    m_bSendRequested.store(true);
    for (;;) {
        if (!m_sendLock.try_lock()) {
            // The thread inside sees the request once it leaves.
            return;
        }
        m_bSendRequested.store(false);
        send_thread();
        m_sendLock.unlock();
        if (!m_bSendRequested.load()) {
            return;
        }
    }
}

void FComPackager::send_thread()
{
    for (;;) {
        FRef<FComPackage> package;
        FComPackageHeader header;
        FRef<FEncProvider> encryptor;
        {
            Lock guard(*this);
            if (m_iState != STATE_CONNECTED || m_iSendCursor >= m_iNextPackageId) {
                return;
            }
            const int32_t id = m_iSendCursor++;
            const auto queued = m_sendQueue.find(id);
            if (queued != m_sendQueue.end()) {
                package = queued->second;
            }
            if (!package) {
                // Confirmed meanwhile: nothing left to send under this id.
                continue;
            }
            package->confirmId = m_iLastReceivedId;
            if (package->content == nullptr) {
                int run = 1;
                while (m_iSendCursor < m_iNextPackageId) {
                    const auto next = m_sendQueue.find(m_iSendCursor);
                    if (next == m_sendQueue.end() || next->second->content != nullptr ||
                        next->second->id == FComPackageCollapsedRun) {
                        break;
                    }
                    ++m_iSendCursor;
                    ++run;
                }
                if (run > 1) {
                    if (package->id != FComPackageCollapsedRun) {
                        package->answerToId = package->id;
                        package->id = FComPackageCollapsedRun;
                    }
                    package->errorCode = run;
                }
            }
            m_dwBytesSinceLastSend = 0;
            header = package->Header();
            if (package->content != nullptr) {
                encryptor = m_encryptor;
            }
            logLine("Passing package to Transporter, ID=", header.id);
        }

        // Queued content never changes, so it is read without the lock; only
        // this thread (holding the send lock) changes queued headers.
        const long contentLength = static_cast<long>(header.length) - kHeader;
        unsigned char* block = nullptr;
        long blockLength = 0;
        auto* aes = dynamic_cast<FEncCryptAes*>(encryptor.get());
        if (package->content != nullptr && aes != nullptr) {
            // The wire block is made once: the header, then the cipher block
            // encrypted straight from the queued content behind the prefix.
            long wireLength = 0;
            std::unique_ptr<unsigned char[]> wireBlock =
                encryptedBlock(*aes, package->content, contentLength, nullptr, wireLength);
            if (!wireBlock) {
                logLine("Encoding failed, package not sent, ID=", header.id);
                onPackagerProtocolError(this, PROTOCOL_ERROR_ENCRYPTION_FAILED);
                continue;
            }
            handOverEncrypted(std::move(wireBlock), wireLength, header);
            continue;
        }
        if (package->content != nullptr && encryptor) {
            std::unique_ptr<unsigned char[]> plain(new unsigned char[static_cast<size_t>(contentLength) + 4]);
            const uint32_t prefix = nextPrefix();
            std::memcpy(plain.get(), &prefix, 4);
            std::memcpy(plain.get() + 4, package->content, static_cast<size_t>(contentLength));
            TFBinary<unsigned char> encoded;
            if (encryptor->encode(plain.get(), contentLength + 4, encoded) != F_ENC_OK ||
                encoded.Size() > static_cast<long>(0xFFFFFFFFu) - kHeader) {
                logLine("Encoding failed, package not sent, ID=", header.id);
                onPackagerProtocolError(this, PROTOCOL_ERROR_ENCRYPTION_FAILED);
                continue;
            }
            FComPackageHeader wire = header;
            wire.length = static_cast<uint32_t>(kHeader + encoded.Size());
            wire.crc = 0;
            blockLength = kHeader + encoded.Size();
            block = new unsigned char[static_cast<size_t>(blockLength)];
            long room = kHeader;
            FSerializer<FComPackageHeader, unsigned char>::encode(wire, block, room);
            std::memcpy(block + kHeader, encoded.Data(), static_cast<size_t>(encoded.Size()));
        } else {
            blockLength = kHeader + (contentLength > 0 ? contentLength : 0);
            block = new unsigned char[static_cast<size_t>(blockLength)];
            FComPackageHeader wire = header;
            wire.crc = FComPackageCrc(package->content, contentLength > 0 ? contentLength : 0);
            long room = kHeader;
            FSerializer<FComPackageHeader, unsigned char>::encode(wire, block, room);
            if (contentLength > 0) {
                std::memcpy(block + kHeader, package->content, static_cast<size_t>(contentLength));
            }
        }
        FComSendBuffer buffer;
        buffer.write(&block, blockLength);
        {
            Lock guard(m_transporterLock);
            if (m_main) {
                m_main->send(buffer);
            }
        }
        m_llBytesSent.fetch_add(kHeader + (contentLength > 0 ? contentLength : 0));
    }
}

long FComPackager::SendQueueSize() const
{
    Lock guard(m_transporterLock);
    return m_main ? m_main->SendQueueSize() : 0;
}

long FComPackager::SendBufferSize() const
{
    Lock guard(const_cast<FComPackager&>(*this));
    long total = 0;
    for (auto at = m_sendQueue.lower_bound(m_iSendCursor); at != m_sendQueue.end() && at->first < m_iNextPackageId;
         ++at) {
        total += static_cast<long>(at->second->length);
    }
    return total;
}

int FComPackager::LastSentPackageId() const
{
    Lock guard(const_cast<FComPackager&>(*this));
    return m_iSendCursor;
}

int FComPackager::LastConfirmedPackageId() const
{
    Lock guard(const_cast<FComPackager&>(*this));
    return m_iLastConfirmedId;
}

long FComPackager::TotalBytesSent() const { return static_cast<long>(m_llBytesSent.load()); }

// ---------------------------------------------------------------------------
// Receive path

void FComPackager::receiveLoop(const FRef<FComTransporter>& transporter)
{
    for (;;) {
        try2send();
        if (!transporter) {
            return;
        }
        bool pending = false;
        {
            Lock guard(*this);
            long at = -1;
            pending = m_pending.contains(transporter.get(), at);
        }
        if (pending) {
            if (receive_default_package(transporter, 0)) {
                continue;
            }
            return;
        }
        const long waiting = transporter->ReceiveQueueSize();
        if (waiting < 5) {
            return;
        }
        unsigned char* peeked = nullptr;
        const long got = transporter->peek(peeked, 4);
        uint32_t word = 0;
        if (got == 4) {
            word = static_cast<uint32_t>(peeked[0]) | static_cast<uint32_t>(peeked[1]) << 8 |
                   static_cast<uint32_t>(peeked[2]) << 16 | static_cast<uint32_t>(peeked[3]) << 24;
        }
        delete[] peeked;
        if (got != 4) {
            return;
        }
        const uint32_t kind = word & 0xFFFFFF00u;
        if (word == 0) {
            if (waiting < kHeader) {
                return;
            }
            // Only an empty close command may start with a zero word.
            unsigned char* bytes = nullptr;
            long length = transporter->peek(bytes, kHeader);
            FComPackageHeader header;
            const bool read = length == kHeader && FSerializer<FComPackageHeader, unsigned char>::decode(header, bytes, length);
            delete[] bytes;
            if (read && header.length == static_cast<uint32_t>(kHeader) && header.id == FComPackageClose) {
                if (receive_default_package(transporter, waiting)) {
                    continue;
                }
                return;
            }
            logLine("receive: zero package start that is no close command");
            protocolFault(PROTOCOL_ERROR_INVALID_SIZE);
            return;
        }
        if (FComIsFastPackageWord(word)) {
            if (receive_fast_package(transporter, waiting, kind == FComFastPackageDebugType)) {
                continue;
            }
            return;
        }
        if (kind == (FComPackageMagic & 0xFFFFFF00u)) {
            if (receive_default_package(transporter, waiting)) {
                continue;
            }
            return;
        }
        logLine("receive: unknown package start", word);
        protocolFault(PROTOCOL_ERROR_INVALID_SIZE);
        return;
    }
}

bool FComPackager::receive_default_package(FRef<FComTransporter> transporter, long waiting)
{
    if (!transporter) {
        return false;
    }
    FRef<FComPackage> package;
    {
        Lock guard(*this);
        package = m_pending.Item(transporter.get(), FRef<FComPackage>());
    }
    if (!package) {
        if (waiting < kHeader) {
            return false;
        }
        unsigned char* bytes = nullptr;
        long got = transporter->receive(bytes, kHeader);
        FComPackageHeader header;
        const bool read = got == kHeader && FSerializer<FComPackageHeader, unsigned char>::decode(header, bytes, got);
        delete[] bytes;
        if (!read) {
            return false;
        }
        m_llBytesReceived.fetch_add(kHeader);
        // Checked before anything is allocated or awaited for the content.
        if (header.length < static_cast<uint32_t>(kHeader) || header.length > FComGetPackageMaxLength()) {
            logLine("receive_default_package(): invalid package length", header.length);
            protocolFault(PROTOCOL_ERROR_INVALID_SIZE);
            return false;
        }
        package = FRef<FComPackage>(new FComPackage(header));
        if (header.length != static_cast<uint32_t>(kHeader) &&
            transporter->ReceiveQueueSize() < package->ContentLength()) {
            Lock guard(*this);
            m_pending.add(transporter.get(), package);
            return false;
        }
    } else if (transporter->ReceiveQueueSize() < package->ContentLength()) {
        return false;
    }
    const long contentLength = package->ContentLength();
    if (contentLength > 0) {
        unsigned char* content = nullptr;
        const long got = transporter->receive(content, contentLength);
        if (got != contentLength) {
            // Only a second reader of the same transporter could cause this.
            delete[] content;
            Lock guard(*this);
            long at = -1;
            if (m_pending.contains(transporter.get(), at)) {
                m_pending.il_removeAt(at);
            }
            return false;
        }
        package->content = content;
        m_llBytesReceived.fetch_add(contentLength);
    }
    {
        Lock guard(*this);
        long at = -1;
        if (m_pending.contains(transporter.get(), at)) {
            m_pending.il_removeAt(at);
        }
    }
    add_received_package(package);
    return true;
}

void FComPackager::add_received_package(FRef<FComPackage> package)
{
    if (!package) {
        return;
    }
    if (package->magic != m_dwMagic) {
        logLine("add_received_package(): invalid magic", package->magic);
        onPackagerProtocolError(this, PROTOCOL_ERROR_INVALID_SIZE);
        return;
    }
    if (package->id <= 0) {
        add_command_package(package);
    } else {
        add_regular_package(package);
    }
}

void FComPackager::add_regular_package(FRef<FComPackage> package)
{
    const int32_t id = package->id;
    enum { Accepted, Duplicate, Gap } verdict = Accepted;
    bool confirm = false;
    FRef<FEncProvider> decryptor;
    {
        Lock guard(*this);
        const int32_t last = m_iLastReceivedId;
        if (id <= last) {
            verdict = Duplicate;
        } else if (id != last + 1) {
            verdict = Gap;
        } else {
            m_iLastReceivedId = id;
            int32_t confirmed = package->confirmId;
            const int32_t handedOut = m_iNextPackageId - 1;
            if (confirmed > handedOut) {
                logLine("add_received_package(): ConfirmID above the last ID handed out, ConfirmID=", confirmed,
                        "taken as", handedOut);
                confirmed = handedOut;
            }
            // Over the queued ids only: a confirm id far ahead costs no more
            // than the queue is long.
            if (confirmed > m_iLastConfirmedId) {
                const auto first = m_sendQueue.upper_bound(m_iLastConfirmedId);
                const auto end = m_sendQueue.upper_bound(confirmed);
                for (auto at = first; at != end; ++at) {
                    // The send path may still be reading a package it holds.
                    if (at->second.getRefCount() == 1) {
                        keepSpareLocked(*at->second);
                    }
                }
                m_sendQueue.erase(first, end);
                m_iLastConfirmedId = confirmed;
            }
            m_dwBytesSinceLastSend += package->length;
            if (m_dwBytesSinceLastSend > 5000) {
                m_dwBytesSinceLastSend = 0;
                confirm = true;
            }
            decryptor = m_decryptor;
        }
    }
    if (verdict == Duplicate) {
        logLine("add_received_package(): Received package was already received and queued (duplicate package), ID=",
                id, "size=", package->length);
        return;
    }
    if (verdict == Gap) {
        logLine("add_received_package(): Package-ID too high, some packages are missing, ID=", id);
        send_resend_request();
        return;
    }
    logLine("add_received_package(): standard package received, ID=", id, " ConfirmID=", package->confirmId,
            " size=", package->length);
    if (confirm) {
        logLine("Sending empty confirmation package");
        sendPackageData(nullptr, 0, 0, true);
    }
    if (package->length == static_cast<uint32_t>(kHeader)) {
        logLine("add_received_package(): Confirm-Only package received from server, ConfirmID=", package->confirmId);
        return;
    }
    FRef<FComPackage> delivered = package;
    if (decryptor) {
        TFBinary<unsigned char> plain;
        if (decryptor->decode(package->content, package->ContentLength(), plain) != F_ENC_OK) {
            logLine("add_received_package(): decryption failed, ID=", id);
            protocolFault(PROTOCOL_ERROR_DECRYPTION_FAILED);
            return;
        }
        delivered = FRef<FComPackage>(new FComPackage(package->Header()));
        const long size = plain.Size();
        unsigned char* block = plain.takeData();
        if (size >= 4) {
            // The sender's random prefix goes; the block keeps its allocation.
            if (size > 4) {
                std::memmove(block, block + 4, static_cast<size_t>(size - 4));
            }
            delivered->setContent(block, size - 4);
        } else {
            delivered->setContent(block, size);
        }
    }
    {
        Lock guard(*this);
        m_receiveQueue.add(id, delivered);
    }
    onPackageReceived(this, id);
}

FRef<FComPackage> FComPackager::getPackage(int id)
{
    Lock guard(*this);
    if (id == 0) {
        if (m_receiveQueue.isEmpty()) {
            return FRef<FComPackage>();
        }
        FRef<FComPackage> oldest = m_receiveQueue[0].value;
        m_receiveQueue.il_removeAt(0);
        return oldest;
    }
    return m_receiveQueue.Item(id, FRef<FComPackage>());
}

long FComPackager::TotalBytesReceived() const { return static_cast<long>(m_llBytesReceived.load()); }

// ---------------------------------------------------------------------------
// Fast packages and channel transporters

int FComPackager::sendFastPackage(int channel, const void* data, long length, int param, bool debug,
                                  unsigned int debug1, unsigned int debug2)
{
    const long headerSize = debug ? FComFastPackageDebugHeaderSize : FComFastPackageHeaderSize;
    // The encoded body (length word, prefix, padding) must still fit the
    // 32-bit length field.
    if (length < 0 || (length > 0 && data == nullptr) ||
        length > static_cast<long>(0xFFFFFFFFu) - headerSize - 64) {
        logLine("sendFastPackage: refused, content length", static_cast<unsigned long long>(length));
        return 0;
    }
    FRef<FEncProvider> encryptor;
    {
        Lock guard(*this);
        if (m_iState != STATE_CONNECTED) {
            return 0;
        }
        encryptor = m_encryptor;
    }
    FComFastPackageDebugHeader header;
    header.type = FComFastPackageTypeWord(channel, debug);
    header.length = static_cast<uint32_t>(length + headerSize);
    header.param = param;
    header.debug1 = debug ? debug1 : 0;
    header.debug2 = debug ? debug2 : 0;
    logLine("sendFastPackage: sending new package, ID=", header.type, "Length=", header.length, "ContentLength=",
            static_cast<unsigned long long>(length));
    const long long counted = header.length;

    // Encoded outside the packager's locks; the cryptor keeps no state
    // between calls, so the connection's own instance serves every thread.
    const unsigned char* body = static_cast<const unsigned char*>(data);
    long bodyLength = length;
    TFBinary<unsigned char> encoded;
    if (encryptor) {
        std::unique_ptr<unsigned char[]> plain(new unsigned char[static_cast<size_t>(length) + 4]);
        const uint32_t prefix = nextPrefix();
        std::memcpy(plain.get(), &prefix, 4);
        if (length > 0) {
            std::memcpy(plain.get() + 4, data, static_cast<size_t>(length));
        }
        if (encryptor->encode(plain.get(), length + 4, encoded) != F_ENC_OK ||
            encoded.Size() > static_cast<long>(0xFFFFFFFFu) - headerSize) {
            logLine("sendFastPackage: encoding failed, package not sent, ID=", header.type);
            onPackagerProtocolError(this, PROTOCOL_ERROR_ENCRYPTION_FAILED);
            return 0;
        }
        body = encoded.Data();
        bodyLength = encoded.Size();
    }
    header.length = static_cast<uint32_t>(headerSize + bodyLength);
    unsigned char* block = new unsigned char[static_cast<size_t>(headerSize + bodyLength)];
    long room = headerSize;
    if (debug) {
        FSerializer<FComFastPackageDebugHeader, unsigned char>::encode(header, block, room);
    } else {
        FSerializer<FComFastPackageHeader, unsigned char>::encode(header, block, room);
    }
    if (bodyLength > 0) {
        std::memcpy(block + headerSize, body, static_cast<size_t>(bodyLength));
    }
    FComSendBuffer buffer;
    buffer.write(&block, headerSize + bodyLength);

    FRef<FComTransporter> chosen;
    bool ready = false;
    {
        Lock guard(m_transporterLock);
        chosen = m_main;
        FRef<FComTransporter> own = m_channels.Item(channel, FRef<FComTransporter>());
        if (own && own->State() == FComTransporter::STATE_CONNECTED && readyFlag(own.get())) {
            chosen = own;
            ready = true;
        }
    }
    if (chosen && (ready || readyFlag(chosen.get()))) {
        logLine("Sending fastpacket on transporter", chosen->LogId());
        chosen->send(buffer);
    } else {
        logLine("transporter not ready to send fastpacket", chosen ? chosen->LogId() : FGStr<char>());
    }
    m_llBytesSent.fetch_add(counted);
    return 0;
}

long FComPackager::getFastPackageQueueSize(int channel) const
{
    Lock guard(m_transporterLock);
    const FRef<FComTransporter> transporter = m_channels.Item(channel, FRef<FComTransporter>());
    return transporter ? transporter->SendQueueSize() : 0;
}

bool FComPackager::receive_fast_package(FRef<FComTransporter> transporter, long waiting, bool debug)
{
    const long headerSize = debug ? FComFastPackageDebugHeaderSize : FComFastPackageHeaderSize;
    if (!transporter || waiting < headerSize) {
        return false;
    }
    FComFastPackageDebugHeader header;
    {
        unsigned char* bytes = nullptr;
        long got = transporter->peek(bytes, headerSize);
        bool read = false;
        if (got == headerSize) {
            read = debug ? FSerializer<FComFastPackageDebugHeader, unsigned char>::decode(header, bytes, got)
                         : FSerializer<FComFastPackageHeader, unsigned char>::decode(header, bytes, got);
        }
        delete[] bytes;
        if (!read) {
            return false;
        }
    }
    // Checked on the peeked header: a bad length neither consumes nor waits.
    if (header.length < static_cast<uint32_t>(headerSize) || header.length > FComGetPackageMaxLength()) {
        logLine("receive_fast_package(): invalid fast package length", header.length, transporter->LogId());
        protocolFault(PROTOCOL_ERROR_INVALID_SIZE);
        return false;
    }
    if (waiting < static_cast<long>(header.length)) {
        return false;
    }
    unsigned char* taken = nullptr;
    long got = transporter->receive(taken, headerSize);
    delete[] taken;
    if (got != headerSize) {
        return false;
    }
    m_llBytesReceived.fetch_add(headerSize);
    FRef<FComFastPackage> package(new FComFastPackage);
    package->type = header.type;
    package->length = header.length;
    package->param = header.param;
    if (debug) {
        package->debug = true;
        package->debug1 = header.debug1;
        package->debug2 = header.debug2;
    }
    if (header.length == static_cast<uint32_t>(headerSize)) {
        logLine("Empty fast package received", transporter->LogId());
        return true;
    }
    const long bodyLength = static_cast<long>(header.length) - headerSize;
    unsigned char* body = nullptr;
    got = transporter->receive(body, bodyLength);
    if (got != bodyLength) {
        // Only a second reader of the same transporter could cause this.
        delete[] body;
        return false;
    }
    m_llBytesReceived.fetch_add(bodyLength);
    package->content = body;
    package->length = static_cast<uint32_t>(bodyLength);
    add_fast_regular_package(package);
    return true;
}

void FComPackager::add_fast_regular_package(FRef<FComFastPackage> package)
{
    if (!package) {
        return;
    }
    FRef<FEncProvider> decryptor;
    {
        Lock guard(*this);
        decryptor = m_decryptor;
    }
    long contentLength = package->content != nullptr ? static_cast<long>(package->length) : 0;
    if (decryptor) {
        TFBinary<unsigned char> plain;
        if (decryptor->decode(package->content, contentLength, plain) != F_ENC_OK) {
            logLine("add_fast_regular_package(): decryption failed, type=", package->Channel());
            protocolFault(PROTOCOL_ERROR_DECRYPTION_FAILED);
            return;
        }
        contentLength = plain.Size();
        unsigned char* block = plain.takeData();
        if (contentLength >= 4) {
            // The sender's random prefix goes; the block keeps its allocation.
            std::memmove(block, block + 4, static_cast<size_t>(contentLength - 4));
            contentLength -= 4;
        }
        delete[] package->content;
        package->content = block;
    }
    package->length = static_cast<uint32_t>(contentLength + FComFastPackageHeaderSize);
    if (package->debug) {
        logLine("add_fast_regular_package(): fast package received", " size=", package->length, " type=",
                package->Channel(), " param=", package->param, " dwDebug1=", package->debug1, " dwDebug2=",
                package->debug2);
    } else {
        logLine("add_fast_regular_package(): fast package received", " size=", package->length, " type=",
                package->Channel(), " param=", package->param);
    }
    onFastPackageReceived(this, package.get());
}

void FComPackager::send_channel_handshake(int channel)
{
    FComPackage handshake;
    {
        Lock guard(*this);
        handshake.magic = m_dwMagic;
        handshake.guid = m_guidPackage;
    }
    handshake.length = static_cast<uint32_t>(kHeader);
    handshake.id = FComPackageChannelHandshake;
    handshake.confirmId = 0;
    handshake.answerToId = 0;
    handshake.errorCode = 0;
    handshake.crc = static_cast<uint32_t>(channel);
    Lock guard(m_transporterLock);
    const FRef<FComTransporter> transporter = m_channels.Item(channel, FRef<FComTransporter>());
    if (!transporter) {
        return;
    }
    logLine("sendPackage: sending channel handshake package, ID=", handshake.id, "Length=", handshake.length,
            "ContentLength=", 0, transporter->LogId());
    unsigned char wire[kHeader];
    long room = kHeader;
    FSerializer<FComPackageHeader, unsigned char>::encode(handshake, wire, room);
    FComSendBuffer buffer;
    buffer.write(wire, kHeader);
    transporter->send(buffer);
    logLine("Setting ready-flag to true", transporter->LogId());
    setReadyFlag(transporter.get(), true);
}

void FComPackager::deleteMultiTransporter()
{
    logLine("deleteMultiTransporter()");
    FList<FRef<FComTransporter>> retired;
    {
        Lock guard(m_transporterLock);
        retired = retireChannelsLocked();
    }
    for (auto& transporter : retired) {
        transporter->disconnect();
    }
}

}  // namespace FSpace
