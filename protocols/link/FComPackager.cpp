/*
 * Runs the transporters behind a session link: one main transporter that carries the link's state
 * and, in multi mode, one more for each channel. All are clones of m_template that report to
 * onEvent, which finds out who is calling and hands the event to the main or the channel handling.
 * The object's own lock guards state, ids, keys and queues, while m_transporterLock guards the
 * transporter lists. Transporters are started and disconnected after these locks are released,
 * because they may report back at once. Replaced channel transporters move to m_retired, so late
 * events from them can still be matched.
 */
#include "FComPackager.h"

#include <sys/random.h>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "FComPackagerParts.h"
#include "FComTransporterAggregator.h"
#include "FEncCryptRsa.h"
#include "FEncSettings.h"

namespace FSpace {

using namespace packager_parts;

namespace {

// Guards g_timing, which all packagers of the process share.
std::mutex g_settingsMutex;
FComPackagerTiming g_timing;

// Fills values from the system's random source.
void systemRandom(uint32_t* values, size_t count)
{
    unsigned char* bytes = reinterpret_cast<unsigned char*>(values);
    const size_t size = count * sizeof(uint32_t);
    size_t have = 0;
    while (have < size) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues behind what has
        // already arrived.
        const ssize_t got = getrandom(bytes + have, size - have, 0);
        if (got <= 0) {
            // getrandom does not fail once the system is up; keep going anyway.
            static thread_local std::random_device device;
            // Starts at the first value not completely filled: with 10 bytes present, 10 / 4 = 2,
            // so values 0 and 1 stay and the half-filled value 2 is written anew.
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
    // Returned by copy, so a caller works with one consistent set even if the timing is changed
    // meanwhile.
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
    // Without a default signer key the result is an empty reference, which callers must check
    // before use.
    if (fEncDefaultSignerKey(key) != 0) {
        return FRef<FEncProvider>();
    }
    return FRef<FEncProvider>(new FEncCryptRsaSigner(key));
}

// ---------------------------------------------------------------------------
// Events

const char* FComPackagerProtocolErrorText(unsigned int code) noexcept
{
    // The results are string literals, so the caller may keep the pointer and must not free it.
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

// Default for handlers that do not treat protocol errors themselves: the error is only logged.
void IFComPackagerEventInterface::onPackagerProtocolError(IFComPackager*, unsigned int code)
{
    CNSLog("onPackagerProtocolError: %s (%d)", FComPackagerProtocolErrorText(code), static_cast<int>(code));
}

using I = IFComPackagerEventInterface;

// These base versions pass an event on to the registered handlers; the digit in raiseEvent is the
// number of arguments the handler method takes.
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
    // cancel is a reference because onEvent reads it after this call and stores the answer in the
    // event.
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

// This and the following methods hand the event on unchanged. The base class name in the call is
// needed, since without it each method would call itself.
void FComPackager::onPackagerConnecting(IFComPackager* packager)
{
    IFComPackager::onPackagerConnecting(packager);
}

void FComPackager::onPackagerConnectionOpen(IFComPackager* packager)
{
    IFComPackager::onPackagerConnectionOpen(packager);
}

void FComPackager::onPackagerConnected(IFComPackager* packager)
{
    IFComPackager::onPackagerConnected(packager);
}

void FComPackager::onPackagerConnectFailed(IFComPackager* packager, unsigned int error)
{
    IFComPackager::onPackagerConnectFailed(packager, error);
}

void FComPackager::onPackagerConnectionFailure(IFComPackager* packager, unsigned int error)
{
    IFComPackager::onPackagerConnectionFailure(packager, error);
}

void FComPackager::onPackagerDisconnecting(IFComPackager* packager)
{
    IFComPackager::onPackagerDisconnecting(packager);
}

void FComPackager::onPackagerDisconnected(IFComPackager* packager, bool failure)
{
    IFComPackager::onPackagerDisconnected(packager, failure);
}

void FComPackager::onPackagerReconnecting(IFComPackager* packager)
{
    IFComPackager::onPackagerReconnecting(packager);
}

void FComPackager::onPackagerReconnected(IFComPackager* packager)
{
    IFComPackager::onPackagerReconnected(packager);
}

void FComPackager::onPackagerRequiresInfo(IFComPackager* packager, FComTransporterProperty key, bool& cancel)
{
    IFComPackager::onPackagerRequiresInfo(packager, key, cancel);
}

void FComPackager::onPackageReceived(IFComPackager* packager, int id)
{
    IFComPackager::onPackageReceived(packager, id);
}

void FComPackager::onPackageSent(IFComPackager* packager, int id)
{
    IFComPackager::onPackageSent(packager, id);
}

void FComPackager::onPackagerProtocolError(IFComPackager* packager, unsigned int code)
{
    IFComPackager::onPackagerProtocolError(packager, code);
}

void FComPackager::onTransporterSent(IFComPackager* packager)
{
    IFComPackager::onTransporterSent(packager);
}

void FComPackager::onFastPackageReceived(IFComPackager* packager, FComFastPackage* package)
{
    IFComPackager::onFastPackageReceived(packager, package);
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
    // A missing book and the dummy book both count as no logging.
    return book && dynamic_cast<const FLogBookDummy*>(book.get()) == nullptr;
}

// ---------------------------------------------------------------------------
// Construction

FComPackager::FComPackager(bool multi) : m_bMulti(multi)
{
    // The template is a pattern: the transporters that connect() starts are clones of it.
    m_template = FRef<FComTransporter>(new FComTransporterAggregator());
    if (multi) {
        // Channel ids, not transporters; connect() makes one transporter for each entry.
        m_channelList.add(1);
        m_channelList.add(2);
    }
}

FComPackager::FComPackager(FComTransporter* transporter, FRef<FEncProvider> verifier, bool multi)
    : m_bMulti(multi), m_verifier(verifier)
{
    // A null transporter leaves the template empty; unless a main transporter already exists,
    // connect() then has nothing to clone and returns 0.
    m_template = FRef<FComTransporter>(transporter);
    if (transporter != nullptr) {
        transporter->LogTag("Main");
    }
    if (multi) {
        m_channelList.add(1);
        m_channelList.add(2);
    }
}

// Copies configuration only. Handlers, log book, lock, connection state and live transporters are
// not taken over, so the copy starts unconnected.
FComPackager::FComPackager(const FComPackager& other)
    : IFComPackager(),
      FEventHandler<FComTransporter, FComTransporterEvent>(),
      FComTransporterEventInterfaceHandler(),
      FLoggable(),
      FThreadLock_T<pthread_mutex_t>()
{
    {
        // Locking needs a non-const object, hence the cast. This lock is released before
        // m_transporterLock is taken, so the two are not nested here.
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
        // The copy gets a template object of its own instead of sharing the other packager's.
        m_template = FRef<FComTransporter>(other.m_template->clone());
    }
    m_channelList = other.m_channelList;
}

FComPackager::~FComPackager()
{
    // Runs first, while handlers and members are still in place, because it can raise events and
    // write to the log.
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
        // The list is moved out under the lock, but the waiting below happens without it. It also
        // holds the transporters that earlier disconnects retired.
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
    // A refused vector leaves the previous one and m_bOwnIv as they were.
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
    // A single change of state needs only this. Where a check and the change belong together, as
    // in disconnect(), the lock must span both.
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
            // The pool is used from its end down to index 0; when the count reaches 0, the next
            // call refills it.
            const uint32_t prefix = m_prefixPool[--m_prefixPoolLeft];
            // The slot is cleared once its value is handed out, so a used prefix does not linger
            // in the pool.
            m_prefixPool[m_prefixPoolLeft] = 0;
            return prefix;
        }
        // The source is copied and called after the lock is released, so slow code in it does not
        // hold up other threads that need the packager's lock.
        source = m_prefixSource;
    }
    return source();
}

void FComPackager::setReadyFlag(FComTransporter* transporter, bool ready)
{
    // The flag is stored in the transporter's own properties, so it belongs to that connection and
    // not to the channel number.
    transporter->Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(ready));
}

void FComPackager::protocolFault(unsigned int code)
{
    // Reported before the disconnect, so handlers learn the cause before they see the link go
    // down.
    onPackagerProtocolError(this, code);
    disconnect();
}

// As with the other methods ending in Locked, the caller must hold m_transporterLock.
FRef<FComTransporter> FComPackager::createTransporterLocked()
{
    if (!m_template) {
        return FRef<FComTransporter>();
    }
    FRef<FComTransporter> transporter(m_template->clone());
    if (FRef<FLogBook> book = getLogBook()) {
        transporter->attachLogBook(book);
    }
    // Both registrations are made before the transporter is handed out, so no event of a later
    // connect is missed. shutdown() has to undo both for the main transporter.
    transporter->registerHandler(this);
    transporter->registerEventHandler(static_cast<FEventInterfaceHandler<FComTransporterEventInterface>*>(this));
    return transporter;
}

FRef<FComTransporter> FComPackager::createMainTransporterLocked(const char* logText)
{
    // With no template the result is empty and m_main keeps its value.
    FRef<FComTransporter> transporter = createTransporterLocked();
    if (transporter) {
        m_main = transporter;
        logLine(logText, transporter->LogId());
    }
    return transporter;
}

void FComPackager::retireTransporterLocked(long index)
{
    // Added to the retired list before it is removed from the channels, so a reference exists
    // throughout and classify() still recognises the transporter.
    m_retired.add(m_channels[index].value);
    m_channels.il_removeAt(index);
}

FList<FRef<FComTransporter>> FComPackager::retireChannelsLocked()
{
    FList<FRef<FComTransporter>> retired = m_channels.getValues();
    m_retired.add(retired);
    m_channels.removeAll();
    // The transporters are returned as well, so the caller can disconnect them after releasing the
    // lock.
    return retired;
}

bool FComPackager::readyFlag(FComTransporter* transporter)
{
    try {
        // A property that is not set counts as not ready, and so does one whose reading throws.
        return transporter->Properties().get(PROPERTY_READY, false);
    } catch (const FException&) {
        return false;
    }
}

FComPackager::Source FComPackager::classify(FComTransporter* transporter) const
{
    // The result holds a reference, so the transporter stays alive while its event is handled,
    // even if another thread retires it in the meantime.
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
        // No role is set here: the main transporter and an unknown one both leave with the default
        // role, and only the main one has source.transporter filled.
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
        // Stored before the state check, so a refused call still replaces the name that
        // connectChannelTransporters() uses later. Null and empty text are treated alike.
        m_strServer = (server != nullptr && *server != 0) ? FGStr<wchar_t>(server) : FGStr<wchar_t>();
        if (m_iState != STATE_DISCONNECTED) {
            logLine("connect(): Incorrect State (<> DISCONNECTED) -> canceled");
            return 0;
        }
        m_llBytesSent.exchange(0);
        m_llBytesReceived.exchange(0);
        m_dwBytesSinceLastSend = 0;
        m_pending.removeAll();
        // Cleared here, so a failure of the previous connection is not reported when this one
        // closes.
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
        // An existing main transporter is used again, which keeps the properties that
        // setUpCommunication() may have set on it before the connect.
        main = m_main ? m_main : createMainTransporterLocked("connect(): new Transporter object created");
        m_bMainEnded = false;
        for (const int channel : m_channelList) {
            long at = -1;
            // A channel that still has its transporter keeps it; after a disconnect the list is
            // empty and all are made anew.
            if (m_channels.contains(channel, at)) {
                continue;
            }
            FRef<FComTransporter> transporter = createTransporterLocked();
            if (!transporter) {
                break;
            }
            // Channel 1 is logged as "Ch-1".
            const std::string tag = "Ch-" + std::to_string(channel);
            transporter->LogTag(tag.c_str());
            m_channels.add(channel, transporter);
            logLine("connect(): new Channel-Transporter object created", transporter->LogId());
        }
    }
    if (!main) {
        return 0;
    }
    // Only the main transporter is started here; the channel transporters wait for
    // connectChannelTransporters().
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
        // connect() stands on the left of &&, so every channel is tried even after one has failed.
        // With no channels the result is true.
        all = transporter->connect(text.c_str(), 0) && all;
    }
    return all;
}

bool FComPackager::disconnect()
{
    {
        Lock guard(*this);
        // Check and change share one lock, so of two threads calling at the same time only one
        // goes on; the other finds DISCONNECTING and gets false.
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
            // The main transporter is also kept in m_main, unlike the channels, and comes last in
            // the list.
            ending.add(m_main);
        }
    }
    for (auto& transporter : ending) {
        // All transporters are prepared before the first one is disconnected, hence two loops.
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
    // Takes the lock itself. Ids, counters and keys go, so the next connection starts numbering
    // from 0 and without the old ciphers; the server name, the initialisation vector and
    // m_bFailure stay.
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
    // disconnect() ends by setting DISCONNECTED, but a late EVENT_CLOSING can put DISCONNECTING
    // back until EVENT_CLOSED arrives, which is why the state is polled afterwards.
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
        // Takes the main transporter out of the packager in one step, so the waiting below needs
        // no lock and other threads find no main transporter.
        main.swap(m_main);
    }
    // The result tells whether there was a main transporter, not whether the link was connected.
    const bool had = static_cast<bool>(main);
    if (main) {
        // Waits for handler calls in progress, which may still hold a copy.
        main->FComTransporterEventSource::unregisterHandler(nullptr);
        main->unregisterEventHandler(static_cast<FEventInterfaceHandler<FComTransporterEventInterface>*>(this));
        main->disconnect();
        // The wait ends after shutdownPolls rounds of pollMs: 50 rounds of 20 ms would be about
        // one second.
        for (int i = 0; main->State() != FComTransporter::STATE_DISCONNECTED && i < timing.shutdownPolls; ++i) {
            fSleepMs(timing.pollMs);
        }
        // The reference is dropped before the queues and buffers are emptied.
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
    // A raw pointer without a reference, usable only while the packager keeps the object. Before a
    // main transporter exists, the caller gets the template.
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
    // Creates the main transporter ahead of connect(), which then uses this same object, so the
    // property set here takes effect.
    if (!m_main && !createMainTransporterLocked("new Transporter object created")) {
        return;
    }
    logLine("setting Transporter configuration property", key, value.toCString());
    m_main->Properties().set(static_cast<FComTransporterProperty>(key), value);
}

void FComPackager::onLogBookAttached(FRef<FLogBook> book)
{
    Lock guard(m_transporterLock);
    // Of the existing transporters only the main one follows a change of book; others get the
    // current book when they are created.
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
    // Classified once at the start, so the whole event is handled with the role the transporter
    // had on arrival.
    const Source source = classify(transporter);
    switch (event.Type()) {
    case EVENT_ERROR:
        {
            Lock guard(*this);
            // Remembered until EVENT_CLOSED, which passes it to onPackagerDisconnected as the
            // failure argument.
            m_bFailure = true;
        }
        onPackagerConnectionFailure(this, event.ErrorCode());
        break;
    case EVENT_REQUIRES_DATA: {
        bool cancel = event.Canceled();
        // For this event the error code field carries the key of the property that is asked for.
        onPackagerRequiresInfo(this, static_cast<FComTransporterProperty>(event.ErrorCode()), cancel);
        event.Canceled(cancel);
        break;
    }
    case EVENT_RECONNECTING:
        if (transporter != nullptr) {
            logLine(source.role == Role::Main ? "Setting ready-flag to false (main transporter)"
                                              : "Setting ready-flag to false",
                    transporter->LogId());
            // While it reconnects, the transporter must not count as ready on the strength of its
            // old connection.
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
    // Lets onChannelEvent() see that the main transporter has ended, whatever that transporter's
    // own state says; connect() resets it.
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
        // An open connection is not yet an established link: the state stays CONNECTING while the
        // handshake is under way.
        setState(STATE_CONNECTING);
        logLine("Requesting handshake from server");
        send_handshake();
        onPackagerConnectionOpen(this);
        break;
    case EVENT_CONNECT_FAILED:
        // Marked before the state changes and the event is raised, so a channel that fails at the
        // same moment does not rely on the main transporter.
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
            // Read together with the state change, because a handler called below may start a new
            // connect(), which clears the flag.
            failure = m_bFailure;
        }
        // Cleaned up before the event goes out, so handlers find a packager that is disconnected
        // and empty.
        cleanupMembers();
        onPackagerDisconnected(this, failure);
        break;
    }
    case EVENT_RECONNECTED: {
        reconnected(transporter);
        // The packager's state decides how to go on: an established link asks for lost packages,
        // an unfinished one repeats its handshake, and one that was closed in the meantime drops
        // the new connection.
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
        // The pending entries are keyed by transporter, so those of other connections stay
        // untouched.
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
    // A borrowed pointer, valid because source holds the reference during this call.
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
                // Looked up again, because another thread may have retired the channel since the
                // event was classified.
                if (m_channels.contains(source.channel, at)) {
                    retireTransporterLocked(at);
                }
            }
            if (m_main && !m_bMainEnded) {
                // A main transporter that is still connecting counts as up too, as its own events
                // will report the outcome.
                const int state = m_main->State();
                mainUp = state == FComTransporter::STATE_CONNECTING || state == FComTransporter::STATE_CONNECTED;
            }
        }
        logLine("onEvent(): channel transporter failed to connect, retired, error", event.ErrorCode(),
                transporter->LogId());
        // Without a usable main transporter nothing is left to carry the link, so the channel's
        // failure becomes the failure of the whole connect.
        if (!mainUp) {
            setState(STATE_DISCONNECTED);
            onPackagerConnectFailed(this, event.ErrorCode());
        }
        break;
    }
    case EVENT_RECONNECTED: {
        reconnected(transporter);
        const int state = State();
        // A channel repeats its handshake in both states, unlike the main transporter, which asks
        // for a resend once the link is connected. In any other state the link is gone and the
        // channel is closed again.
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

}  // namespace FSpace
