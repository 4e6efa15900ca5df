/*
 * Carries a session's packets over a transporter or, with forwarding on, through the session
 * itself. sendData builds a packet, queues it if it is reliable and passes it to
 * sendToTransporterLocked, which seals the payload and sends. Incoming bytes end in
 * onTunnelDataReceived, which cuts them into packets, checks their order, opens them and raises
 * DataReceived. Reliable packets stay queued until the present clients confirm them, and are sent
 * again on request. The tunnel lock guards this state, while a background thread sends
 * keep-alives, frees old transporters and raises postponed ready events. Client ID and
 * conversation must be set before a fast tunnel connects.
 */
#include "FComSessionTunnel.h"

#include <cstring>

#include "FComCountSetting.h"
#include "FComTransporterTcp.h"

namespace FSpace {

namespace {

// The smallest setting still lets a bare header through, which confirmations and keep-alives need;
// the largest is what the 32-bit length field can hold.
FComCountSetting g_packetMax("KMO_TUNNEL_PACKET_MAX_LENGTH", FComSessionTunnel::HeaderSize, 0xFFFFFFFFull,
                             FComTunnelPacketDefaultMaxLength, "a byte count");
FComCountSetting g_queueMax("KMO_TUNNEL_QUEUE_MAX_LENGTH", 1, ~0ull, FComTunnelQueueDefaultMaxLength, "a byte count");

// Little-endian on every host: 0x01020304 is stored as 04 03 02 01.
void putU32(unsigned char* out, uint32_t v)
{
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t getU32(const unsigned char* in)
{
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
}

// A type outside this list makes onTunnelDataReceived give up the whole stream, so a new packet
// type has to be added here before a peer sends it.
bool knownType(uint32_t type) { return type == 1 || type == 2 || type == 3 || type == 4 || type == 7; }

// The tunnel whose packet this thread is handing to a transporter, under the
// tunnel lock. A transporter may report the bytes sent from inside send().
thread_local const FComSessionTunnel* t_sendingTunnel = nullptr;

// Restores the earlier value instead of null, so a send nested inside another tunnel's send on the
// same thread leaves the outer mark intact.
struct SendingMark {
    explicit SendingMark(const FComSessionTunnel* tunnel) : previous(t_sendingTunnel) { t_sendingTunnel = tunnel; }
    ~SendingMark() { t_sendingTunnel = previous; }
    SendingMark(const SendingMark&) = delete;
    SendingMark& operator=(const SendingMark&) = delete;
    const FComSessionTunnel* previous;
};

}  // namespace

uint32_t FComGetTunnelPacketMaxLength()
{
    return static_cast<uint32_t>(g_packetMax.get());
}

void FComSetTunnelPacketMaxLength(uint32_t length)
{
    g_packetMax.set(length, FComSessionTunnel::HeaderSize);
}

uint64_t FComGetTunnelQueueMaxLength()
{
    return g_queueMax.get();
}

void FComSetTunnelQueueMaxLength(uint64_t length) { g_queueMax.set(length); }

// ---------------------------------------------------------------------------
// Wire records

void FComSessionTunnel::TunnelPacketHeader::write(unsigned char* out) const
{
    // Seven 32-bit fields at offsets 0 to 24, the encrypted flag at 28 and three zero bytes: out
    // must have room for 32 bytes. sendToTransporterLocked patches offsets 4 and 28 directly, so a
    // change of layout has to be made there too.
    putU32(out, magic);
    putU32(out + 4, length);
    putU32(out + 8, type);
    putU32(out + 12, static_cast<uint32_t>(packetId));
    putU32(out + 16, static_cast<uint32_t>(sender));
    putU32(out + 20, static_cast<uint32_t>(target));
    putU32(out + 24, static_cast<uint32_t>(channel));
    out[28] = encrypted;
    out[29] = out[30] = out[31] = 0;
}

// Needs 32 readable bytes and checks nothing; the caller has to test magic, length and type before
// it uses the other fields.
FComSessionTunnel::TunnelPacketHeader FComSessionTunnel::TunnelPacketHeader::read(const unsigned char* in)
{
    TunnelPacketHeader h;
    h.magic = getU32(in);
    h.length = getU32(in + 4);
    h.type = getU32(in + 8);
    h.packetId = static_cast<int32_t>(getU32(in + 12));
    h.sender = static_cast<int32_t>(getU32(in + 16));
    h.target = static_cast<int32_t>(getU32(in + 20));
    h.channel = static_cast<int32_t>(getU32(in + 24));
    h.encrypted = in[28];
    return h;
}

// Fills 28 bytes. The GUID is copied as it lies in memory, unlike the integers around it, which
// are written byte by byte.
void FComSessionTunnel::writeTunnelRequest(unsigned char* out, const FGUID& conversation, int32_t clientId)
{
    putU32(out, RequestMagic);
    putU32(out + 4, 1);
    std::memcpy(out + 8, &conversation, 16);
    putU32(out + 24, static_cast<uint32_t>(clientId));
}

// Eight bytes, magic first and status at offset 4. onTransmissionReceived reads the same layout
// and takes status 0 as success.
void FComSessionTunnel::writeTunnelReply(unsigned char* out, uint32_t magic, int32_t status)
{
    putU32(out, magic);
    putU32(out + 4, static_cast<uint32_t>(status));
}

void FComSessionTunnel::writeDirectRecord(unsigned char* out, int32_t sessionId, bool request)
{
    putU32(out, DirectMagic);
    putU32(out + 4, static_cast<uint32_t>(sessionId));
    out[8] = request ? 1 : 0;
    out[9] = out[10] = out[11] = 0;
}

// ---------------------------------------------------------------------------
// Latched events

void FComSessionTunnel::Latch::raise()
{
    {
        // The flag changes under the mutex so that a waiter cannot test it, miss the change and
        // then sleep through the notification.
        std::lock_guard<std::mutex> guard(mutex);
        set = true;
    }
    changed.notify_all();
}

// Has to run before the awaited action starts. Clearing afterwards could wipe out an answer that
// has already come.
void FComSessionTunnel::Latch::clear()
{
    std::lock_guard<std::mutex> guard(mutex);
    set = false;
}

// Returns true at once if the latch was raised earlier, and false when the time runs out. A
// successful wait leaves it raised, so later waits also pass until clear().
bool FComSessionTunnel::Latch::wait(unsigned int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set; });
}

// ---------------------------------------------------------------------------
// Life

FComSessionTunnel::FComSessionTunnel() : FComSessionTunnel(Timing()) {}

FComSessionTunnel::FComSessionTunnel(const Timing& timing) : m_timing(timing)
{
    // The thread reads m_timing as soon as it runs, which is why the initializer list sets it
    // first.
    m_keepAlive = std::thread([this] { keepAliveThread(); });
}

// Must not run on the keep-alive thread, for instance from a ReadyToSend handler raised there: the
// join below would then wait for its own thread.
FComSessionTunnel::~FComSessionTunnel()
{
    // Teardown order: no transporter reports any more, then the keep-alive
    // thread ends, then the retired transporters go.
    setTransporter(FRef<FComTransporter>());
    FRef<FComTransporter> direct;
    {
        Guard guard(*this);
        // The reference is moved out under the lock, and the unregistering happens without it, so
        // a callback that is waiting for the tunnel lock can still finish.
        direct = m_refDirectTransporter;
        m_refDirectTransporter = FRef<FComTransporter>();
    }
    if (direct) {
        direct->unregisterEventHandler(this);
    }
    stopEventHandler();
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        // Set under m_stopLock, so the thread cannot test the flag and fall asleep between this
        // change and the notification.
        m_bStop = true;
    }
    m_stopChanged.notify_all();
    if (m_keepAlive.joinable()) {
        m_keepAlive.join();
    }
    // Comes after the join because the keep-alive thread empties the same list. The transporter
    // removed at the top of the destructor is in it.
    releaseRetired();
}


void FComSessionTunnel::setSessionId(int sessionId)
{
    {
        Guard guard(*this);
        m_sessionId = sessionId;
    }
    log("Session ID set", sessionId);
}

void FComSessionTunnel::setClientId(int clientId)
{
    {
        Guard guard(*this);
        // Stamped as sender into packets built from now on; those already queued keep the old one.
        // While it is 0, the receiving side does not look for packets in our own name.
        m_clientId = clientId;
    }
    log("Client ID set", clientId);
}

void FComSessionTunnel::setConversationGUID(const FGUID& guid)
{
    {
        Guard guard(*this);
        // onTransporterConnected copies this into the tunnel request, so a value set after that
        // has no effect on the link being opened.
        m_conversationGuid = guid;
    }
    log("Conversation GUID set", guid);
}

int FComSessionTunnel::SessionId() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_sessionId;
}

int FComSessionTunnel::ClientId() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_clientId;
}

FGUID FComSessionTunnel::ConversationGUID() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_conversationGuid;
}

void FComSessionTunnel::setEncryptor(FRef<Stream> encoder, FRef<Stream> decoder)
{
    // Declared outside the locked block so that the old streams' references are given up after the
    // lock is released.
    FRef<Stream> oldEncoder, oldDecoder;
    {
        Guard guard(*this);
        oldEncoder = m_refEncryptor;
        oldDecoder = m_refDecryptor;
        m_refEncryptor = encoder;
        m_refDecryptor = decoder;
    }
}

FRef<FComSessionTunnel::Stream> FComSessionTunnel::Encryptor() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_refEncryptor;
}

FRef<FComSessionTunnel::Stream> FComSessionTunnel::Decryptor() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_refDecryptor;
}

// Forwarding outranks a direct connection, which outranks the relay tunnel, so the answer is one
// type even while several flags are set.
int FComSessionTunnel::getConnType() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    if (m_bForwarding) {
        return ConnForwarding;
    }
    if (m_bDirectConnection) {
        return ConnDirect;
    }
    if (m_bConnected.load()) {
        return ConnTunnel;
    }
    return ConnNone;
}

long FComSessionTunnel::UnconfirmedCount() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return static_cast<long>(m_unconfirmed.size());
}

int64_t FComSessionTunnel::UnconfirmedBytes() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_unconfirmedBytes;
}

int FComSessionTunnel::LastPacketId() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_lastPacketId;
}

int FComSessionTunnel::LastReceivedId(int clientId) const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    auto it = m_clients.find(clientId);
    // 0 stands both for an unknown client and for one whose first reliable packet has not come.
    return it == m_clients.end() ? 0 : it->second->lastReceivedId;
}

int FComSessionTunnel::LastConfirmedId(int clientId) const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    auto it = m_clients.find(clientId);
    return it == m_clients.end() ? 0 : it->second->lastConfirmedId;
}

FRef<FComTransporter> FComSessionTunnel::Transporter() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_refTransporter;
}

// ---------------------------------------------------------------------------
// Paths

void FComSessionTunnel::setTransporter(FRef<FComTransporter> t)
{
    FRef<FComTransporter> old;
    {
        Guard guard(*this);
        // Setting the current transporter again must change nothing; the resets below would throw
        // away half a packet that is still arriving.
        if (m_refTransporter.get() == t.get()) {
            return;
        }
        old = m_refTransporter;
        m_refTransporter = t;
        // These belong to the byte stream of one link: leftover bytes of the old link must not be
        // joined to the first bytes of the new one. The client records and the unconfirmed queue
        // survive, so lost packets can be sent again over the new path.
        m_pendingBytes = 0;
        m_receiveBuffer.clear();
        m_bStreamCorrupt = false;
        m_bPlainRefusedLogged = false;
    }
    if (old) {
        log("Removing transporter", old->Name());
        old->unregisterEventHandler(this);
        // Not disconnected here. A caller that wants the link closed keeps its own reference, as
        // the failed-reply branch of onTransmissionReceived does.
        retire(old, false);
    }
    if (t) {
        log("Setting transporter", t->Name());
        // Registered after m_refTransporter is set, because the callbacks ignore a transporter
        // that is not the current one.
        t->registerEventHandler(this);
    }
}

// Keeps a reference to a transporter that may be in the middle of calling us. Dropping the last
// one here could destroy it on its own thread; the keep-alive thread or the destructor frees it
// later.
void FComSessionTunnel::retire(FRef<FComTransporter> t, bool disconnect)
{
    if (!t) {
        return;
    }
    if (disconnect) {
        t->disconnect();
    }
    std::lock_guard<std::mutex> guard(m_retiredLock);
    m_retired.push_back(t);
}

void FComSessionTunnel::releaseRetired()
{
    // Lives outside the locked block, so the transporters are destroyed without m_retiredLock
    // held.
    std::vector<FRef<FComTransporter>> gone;
    {
        std::lock_guard<std::mutex> guard(m_retiredLock);
        gone.swap(m_retired);
    }
    // The last references end here, on a thread none of them runs.
}

void FComSessionTunnel::setDataForwarding(bool forwarding)
{
    {
        Guard guard(*this);
        if (m_bForwarding == forwarding) {
            return;
        }
        m_bForwarding = forwarding;
        if (!forwarding) {
            return;
        }
    }
    // Forwarding replaces the transporter. Switching it off again does not bring one back: until
    // setTransporter is called, packets have no path.
    setTransporter(FRef<FComTransporter>());
}

bool FComSessionTunnel::isDataForwarding() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    return m_bForwarding;
}

bool FComSessionTunnel::isReadyToSend() const
{
    Guard guard(const_cast<FComSessionTunnel&>(*this));
    // m_pendingBytes counts what was given to send() and not yet reported as sent, so both
    // counters must be 0. Without a transporter the answer is false.
    return m_refTransporter && m_refTransporter->SendQueueSize() == 0 && m_pendingBytes == 0;
}

// ---------------------------------------------------------------------------
// Sending

void FComSessionTunnel::enqueueLocked(int32_t id, const unsigned char* packet, long count)
{
    // Keeps the packet as built, before sealing; a resend passes through sendToTransporterLocked
    // and is sealed afresh.
    Queued q;
    q.id = id;
    q.packet.assign(packet, packet + count);
    m_unconfirmed.push_back(std::move(q));
    m_unconfirmedBytes += count;
    // A receiver that never confirms must not make us keep everything.
    const uint64_t bound = FComGetTunnelQueueMaxLength();
    size_t drop = 0;
    // The newest packet stays even if it alone is over the bound. With a bound of 100 and three
    // packets of 60 bytes, the total goes from 180 to 120 to 60, and the third remains.
    while (drop + 1 < m_unconfirmed.size() && static_cast<uint64_t>(m_unconfirmedBytes) > bound) {
        m_unconfirmedBytes -= static_cast<int64_t>(m_unconfirmed[drop].packet.size());
        ++drop;
    }
    if (drop > 0) {
        log("Unconfirmed queue over its bound, dropping oldest packets", static_cast<int>(drop));
        m_unconfirmed.erase(m_unconfirmed.begin(), m_unconfirmed.begin() + static_cast<long>(drop));
    }
}

// True means that the arguments were accepted and the packet was built, not that it left. Callers
// may already hold the tunnel lock, as onTunnelDataReceived does, so that lock has to stay
// recursive.
bool FComSessionTunnel::sendData(int target, int channel, const void* data, long length, TunnelPacketType type)
{
    if (length < 0 || (length > 0 && data == nullptr)) {
        return false;
    }
    log("Sending data", target, channel, static_cast<int>(length), static_cast<unsigned int>(type));
    Guard guard(*this);
    TunnelPacketHeader header;
    header.length = static_cast<uint32_t>(HeaderSize + length);
    header.type = type;
    if (type == Reliable) {
        // One sequence serves all targets and channels. A receiver therefore has to count packets
        // meant for others too, or it would see gaps.
        header.packetId = ++m_lastPacketId;
        log("Sending reliable packet", header.packetId);
    } else if (type == Confirmation || type == ResendRequest) {
        ClientInfo* info = clientInfoLocked(target, true);
        // Null means that the client has left, and there is no one to answer.
        if (info == nullptr) {
            return false;
        }
        if (type == Confirmation) {
            // Covers everything up to and including this ID, so one confirmation stands for many
            // packets. The byte count towards the next one starts again at 0.
            header.packetId = info->lastReceivedId;
            info->unconfirmedBytes = 0;
            log("Sending confirmation", header.packetId);
        } else {
            // Names the first packet that is missing: after 7 was received last, the request
            // carries 8.
            header.packetId = info->lastReceivedId + 1;
            log("Requesting resend", header.packetId);
        }
    } else {
        log("Sending unreliable packet");
    }
    header.sender = m_clientId;
    header.target = target;
    header.channel = channel;
    std::vector<unsigned char> packet(static_cast<size_t>(HeaderSize + length));
    header.write(packet.data());
    if (length > 0) {
        std::memcpy(packet.data() + HeaderSize, data, static_cast<size_t>(length));
    }
    if (type == Reliable) {
        // Queued before sending, so a packet that finds no usable path is still there for a
        // resend.
        enqueueLocked(header.packetId, packet.data(), static_cast<long>(packet.size()));
    }
    // The result is dropped on purpose: a reliable packet waits in the queue, and the other types
    // are not repeated.
    sendToTransporterLocked(packet.data(), static_cast<long>(packet.size()));
    return true;
}

bool FComSessionTunnel::sendToTransporterLocked(const unsigned char* bytes, long count)
{
    // Tested first, so a forwarded packet leaves without this tunnel's encryption and without
    // needing a transporter.
    if (m_bForwarding) {
        log("Forwarding data", static_cast<int>(count));
        // Raised under the tunnel lock so that packets reach the session in
        // sequence order; the handler takes the session lock after ours.
        DataForwardingArg arg;
        arg.data = bytes;
        arg.length = count;
        DataForwarding.raise(this, arg);
        return true;
    }
    FRef<FComTransporter> t = m_refTransporter;
    if (!t || t->State() != FComTransporter::STATE_CONNECTED) {
        log("Sending failed, no transport available", static_cast<int>(count));
        return false;
    }
    if (m_bConnecting.load()) {
        // The relay reads the first bytes of a link as the tunnel request: a
        // packet (a keep-alive, say) that beat the request would be taken for it.
        log("Sending failed, tunnel request not answered yet", static_cast<int>(count));
        return false;
    }
    log("Sending data to transporter", static_cast<int>(count));
    std::vector<unsigned char> wire;
    // A packet with a bare header has nothing to seal and goes out plain, so confirmations, resend
    // requests and keep-alives work without a decryptor.
    if (m_refEncryptor && count > HeaderSize) {
        log("Encrypting data");
        // Each packet is sealed by its own clone, so opening one does not depend on the packets
        // before it, some of which may be lost or repeated.
        std::unique_ptr<Stream> clone(m_refEncryptor->clone());
        long written = 0;
        const int result = clone ? clone->write(bytes + HeaderSize, count - HeaderSize, written) : -1;
        if (result != 0) {
            log("Data encryption failed", result);
            return false;
        }
        const long long ready = clone->Size();
        const long sealedSize = ready > 0 ? static_cast<long>(ready) : 0;
        wire.resize(static_cast<size_t>(HeaderSize + sealedSize));
        unsigned char* out = wire.data();
        std::memcpy(out, bytes, HeaderSize);
        // The length must describe the sealed payload, or the receiver would cut the stream in the
        // wrong place. If 10 bytes become 16, HeaderSize + 10 is replaced by HeaderSize + 16; the
        // queued copy keeps the plain length.
        putU32(out + 4, static_cast<uint32_t>(HeaderSize + sealedSize));
        out[28] = 1;
        long got = 0;
        if (sealedSize > 0) {
            clone->read(out + HeaderSize, sealedSize, got);
        }
        log("Data encrypted");
        // Counted before send(), which may report the bytes as sent before it returns. Added
        // afterwards, they would stay pending with no report left to take them off.
        m_pendingBytes += static_cast<int64_t>(wire.size());
        SendingMark mark(this);
        return t->send(wire.data(), static_cast<long>(wire.size()));
    }
    m_pendingBytes += count;
    // Tells onTransmissionSent, if it is called from inside this send, to leave ReadyToSend to the
    // keep-alive thread.
    SendingMark mark(this);
    return t->send(bytes, count);
}

// ---------------------------------------------------------------------------
// Receiving

FComSessionTunnel::ClientInfo* FComSessionTunnel::clientInfoLocked(int clientId, bool create)
{
    // A client that has left yields null even with create set, so late packets cannot bring it
    // back; every caller has to check. The map holds the records by unique_ptr, so a returned
    // pointer stays valid when other clients are added.
    auto it = m_clients.find(clientId);
    if (it == m_clients.end()) {
        if (!create) {
            return nullptr;
        }
        auto info = std::make_unique<ClientInfo>();
        info->clientId = clientId;
        it = m_clients.emplace(clientId, std::move(info)).first;
    }
    return it->second->left ? nullptr : it->second.get();
}

void FComSessionTunnel::onSessionData(int clientId, const void* data, long length)
{
    if (!isDataForwarding() || data == nullptr || length <= 0) {
        return;
    }
    log("Incoming session data, data forwarding active");
    // The client ID selects that sender's own buffer, so packets cut into pieces by different
    // clients do not mix.
    onTunnelDataReceived(clientId, static_cast<const unsigned char*>(data), length);
}

void FComSessionTunnel::onTransmissionReceived(FComTransporter* transporter, unsigned int)
{
    bool direct = false;
    {
        Guard guard(*this);
        // Decides which path the bytes belong to. A transporter that is neither the direct nor the
        // current one has been replaced, and its late data is ignored.
        direct = m_refDirectTransporter.get() == transporter;
        if (!direct && m_refTransporter.get() != transporter) {
            return;
        }
    }
    if (direct) {
        handleDirectData(transporter);
        return;
    }
    // Taking bytes from the queue and parsing them must be one step, or two threads could pass on
    // pieces of the stream in the wrong order. The gate stays held while DataReceived handlers
    // run.
    std::lock_guard<std::mutex> gate(m_receiveGate);
    long n = transporter->ReceiveQueueSize();
    if (m_bConnecting.load()) {
        log("Connecting. Expecting handshake reply.");
        // A partial reply is left in the transporter's queue, and the next notification looks
        // again.
        if (n < ReplySize) {
            log("Too less data.", static_cast<int>(n));
            return;
        }
        unsigned char* reply = nullptr;
        const long got = transporter->receive(reply, ReplySize);
        // receive() hands over an array; this owner frees it on each of the returns below.
        std::unique_ptr<unsigned char[]> owned(reply);
        if (got != ReplySize) {
            return;
        }
        int32_t status = static_cast<int32_t>(getU32(reply + 4));
        const uint32_t magic = getU32(reply);
        if (magic != ReplyMagic) {
            log("Invalid signature", magic);
            // A wrong magic overrides whatever status the reply carried, even 0, so it takes the
            // failure branch.
            status = -6;
        }
        if (status != 0) {
            log("Connection could not be established.", status);
            m_bConnecting.store(false);
            m_bConnected.store(false);
            FRef<FComTransporter> dropped;
            {
                Guard guard(*this);
                if (m_refTransporter.get() == transporter) {
                    // This reference outlives setTransporter below, which drops the tunnel's own.
                    // The transporter is unregistered before it is disconnected, so its close does
                    // not raise a second ConnectionBroken.
                    dropped = m_refTransporter;
                }
            }
            ConnectionBrokenArg arg;
            arg.connectionType = ConnTunnel;
            arg.errorCode = status;
            ConnectionBroken.raise(this, arg);
            if (dropped) {
                setTransporter(FRef<FComTransporter>());
                dropped->disconnect();
            }
            return;
        }
        log("Connected successfully");
        m_bConnecting.store(false);
        // Both flags change before the latch is raised: connectFastTunnel reads m_bConnected as
        // soon as it wakes.
        m_bConnected.store(true);
        m_replyEvent.raise();
        // Packets may have arrived right behind the reply. With ReplySize + 40 bytes waiting, the
        // last 40 are parsed now instead of waiting for another notification.
        n -= ReplySize;
        if (n <= 0) {
            return;
        }
        log("Further data in stream to process.", static_cast<int>(n));
    }
    if (n <= 0) {
        return;
    }
    unsigned char* bytes = nullptr;
    const long got = transporter->receive(bytes, n);
    std::unique_ptr<unsigned char[]> owned(bytes);
    if (got > 0) {
        // Source 0 stands for the transporter's shared stream, in which each packet names its own
        // sender.
        onTunnelDataReceived(0, bytes, got);
    }
}

void FComSessionTunnel::onTunnelDataReceived(int source, const unsigned char* data, long length)
{
    // Payloads are collected here under the tunnel lock and raised after it is released, so a
    // DataReceived handler does not run inside it.
    std::vector<DataNotification> notifications;
    FRef<FComTransporter> corruptTransporter;
    {
        log("Tunnel Data received", static_cast<int>(length));
        Guard guard(*this);
        Buffer* buffer = &m_receiveBuffer;
        ClientInfo* sourceInfo = nullptr;
        if (source != 0) {
            sourceInfo = clientInfoLocked(source, true);
            if (sourceInfo == nullptr || sourceInfo->corrupt) {
                return;
            }
            buffer = &sourceInfo->receiveBuffer;
        } else if (m_bStreamCorrupt) {
            return;
        }
        buffer->write(data, length);
        const uint32_t maxLength = FComGetTunnelPacketMaxLength();
        bool corrupt = false;
        long consumed = 0;
        const long total = buffer->UnreadSize();
        // base points into the buffer, so nothing may be removed while the loop runs; consumed
        // keeps the position, and the buffer is cut once at the end.
        const unsigned char* base = buffer->UnreadData();
        while (total - consumed >= HeaderSize) {
            const unsigned char* at = base + consumed;
            const TunnelPacketHeader h = TunnelPacketHeader::read(at);
            // Without a valid start there is no way to tell where the next packet begins, so the
            // stream is given up rather than searched.
            if (h.magic != PacketMagic) {
                log("Invalid signature received", h.magic);
                corrupt = true;
                break;
            }
            // Checked before waiting for the rest of the packet: a huge length would keep the
            // buffer growing, and one below HeaderSize would make the payload length negative.
            if (h.length < HeaderSize || h.length > maxLength || !knownType(h.type)) {
                log("Packet cannot be parsed, stream dropped", h.length, h.type);
                corrupt = true;
                break;
            }
            // The rest has yet to arrive. With 100 bytes unread and two packets of 60, the first
            // is consumed and 40 bytes stay for the next call.
            if (static_cast<uint64_t>(total - consumed) < h.length) {
                break;
            }
            const long payloadLength = static_cast<long>(h.length) - HeaderSize;
            // Target 0 addresses everyone.
            const bool forMe = h.target == 0 || h.target == m_clientId;
            if (source != 0 && h.sender != source) {
                // The server names the sender; a packet in another's name is not taken.
                log("Forwarded packet with a foreign sender dropped", source, h.sender);
                consumed += static_cast<long>(h.length);
                continue;
            }
            if (m_clientId != 0 && h.sender == m_clientId) {
                // Our own packets never come back on a sound path; a record
                // for ourselves would hold every packet unconfirmed.
                if (!m_bOwnSenderLogged) {
                    m_bOwnSenderLogged = true;
                    log("Packet in our own name dropped", h.type);
                }
                consumed += static_cast<long>(h.length);
                continue;
            }
            if (h.type == ResendRequest) {
                if (forMe) {
                    resendFromLocked(h.packetId);
                }
                consumed += static_cast<long>(h.length);
                continue;
            }
            if (h.type == Confirmation) {
                if (forMe) {
                    onConfirmationReceivedLocked(h.sender, h.packetId);
                }
                consumed += static_cast<long>(h.length);
                continue;
            }
            if (h.type == Reliable && source == 0 && m_refDecryptor && payloadLength > 0 && h.encrypted == 0) {
                // With client-to-client encryption every payload on a
                // transporter is sealed; plaintext there is injected. It
                // leaves no trace: no record, no order.
                if (!m_bPlainRefusedLogged) {
                    m_bPlainRefusedLogged = true;
                    log("Plain packet refused in an encrypted session", h.sender);
                }
                consumed += static_cast<long>(h.length);
                continue;
            }
            // Creates the sender's record on first contact, whatever the type. From here on, only
            // a Reliable packet from a client that has not left can be delivered.
            ClientInfo* info = clientInfoLocked(h.sender, true);
            bool deliver = false;
            if (info != nullptr && h.type == Reliable) {
                log("Received reliable packet with packet id", h.packetId);
                log("Last received", info->lastReceivedId);
                // The first packet from a sender is taken whatever its ID, which lets a client
                // join a running sequence. After that, with 5 received last, 6 is accepted, 8
                // counts as a gap and 5 or below is skipped as a repeat.
                if (info->lastReceivedId == 0 || h.packetId == info->lastReceivedId + 1) {
                    // Must be set before the confirmation below, which takes its packet ID from
                    // this field.
                    info->lastReceivedId = h.packetId;
                    // Capping the addend keeps the 32-bit counter from overflowing on a huge
                    // payload, while one such packet still passes the threshold by itself.
                    info->unconfirmedBytes += static_cast<int32_t>(
                        std::min<long>(payloadLength, ConfirmThreshold + 1));
                    if (info->unconfirmedBytes > ConfirmThreshold) {
                        sendData(h.sender, 0, nullptr, 0, Confirmation);
                    }
                    info->gapCount = 0;
                    // A packet for another client moves the sequence on but is not delivered here.
                    deliver = forMe;
                } else if (h.packetId > info->lastReceivedId + 1) {
                    info->gapCount += 1;
                    // Asks once per cycle, not for each packet behind the gap. With a ResendCycle
                    // of 4, the first, fifth and ninth packets out of order send a request.
                    if (info->gapCount == ResendCycle + 1) {
                        info->gapCount = 1;
                    }
                    if (info->gapCount == 1) {
                        sendData(h.sender, 0, nullptr, 0, ResendRequest);
                    }
                }
            }
            if (deliver) {
                DataNotification note;
                note.clientId = h.sender;
                note.channelId = h.channel;
                note.path = source != 0 ? ConnForwarding : m_bDirectConnection ? ConnDirect : ConnTunnel;
                if (h.encrypted != 0) {
                    log("Data is encrypted");
                    if (!m_refDecryptor) {
                        log("No decryptor found");
                        break;
                    }
                    log("Decrypting data");
                    // The counterpart of the sealing in sendToTransporterLocked: a fresh clone for
                    // each packet, so m_refDecryptor itself is not written to.
                    std::unique_ptr<Stream> clone(m_refDecryptor->clone());
                    long written = 0;
                    const int result = clone ? clone->write(at + HeaderSize, payloadLength, written) : -1;
                    if (result != 0) {
                        log("Decrypting data failed", result);
                        break;
                    }
                    const long long ready = clone->Size();
                    if (ready > 0) {
                        note.data.resize(static_cast<size_t>(ready));
                        long got = 0;
                        clone->read(note.data.data(), static_cast<long>(ready), got);
                        // Cut to what was really read, so no filler bytes are delivered.
                        note.data.resize(static_cast<size_t>(got > 0 ? got : 0));
                    }
                    log("Data decrypted");
                } else if (payloadLength > 0) {
                    note.data.assign(at + HeaderSize, at + HeaderSize + payloadLength);
                }
                notifications.push_back(std::move(note));
            }
            consumed += static_cast<long>(h.length);
        }
        if (corrupt) {
            // Packets parsed before the bad one are still delivered below. The shared stream stays
            // closed until setTransporter installs another link; for a forwarding client, the mark
            // affects that sender alone.
            buffer->clear();
            if (source != 0) {
                sourceInfo->corrupt = true;
            } else {
                m_bStreamCorrupt = true;
                corruptTransporter = m_refTransporter;
            }
        } else {
            buffer->consume(consumed);
        }
    }
    if (corruptTransporter) {
        // Its close is reported as a broken connection of its kind.
        corruptTransporter->disconnect();
    }
    for (DataNotification& note : notifications) {
        log("Notifying incoming data", note.clientId, note.channelId, static_cast<int>(note.data.size()));
        DataReceivedArg arg;
        arg.data = note.data.data();
        arg.length = static_cast<int64_t>(note.data.size());
        arg.channelId = note.channelId;
        arg.clientId = note.clientId;
        arg.path = note.path;
        // On the forwarding path the sender was compared with the source the session named; on the
        // others it is just what the packet header says.
        arg.proven = note.path == ConnForwarding;
        DataReceived.raise(this, arg);
    }
}

// ---------------------------------------------------------------------------
// Confirmations, pruning and resending

void FComSessionTunnel::onConfirmationReceivedLocked(int clientId, int packetId)
{
    log("Confirmation received", clientId, packetId);
    ClientInfo* info = clientInfoLocked(clientId, true);
    if (info != nullptr) {
        info->lastConfirmedId = packetId;
    }
    removeConfirmedLocked();
}

void FComSessionTunnel::removeConfirmedLocked()
{
    log("Removing confirmed packets from queue");
    if (m_clients.empty()) {
        log("Removing all packets");
        m_unconfirmed.clear();
        m_unconfirmedBytes = 0;
        return;
    }
    int32_t m = -1;
    bool any = false;
    // The client furthest behind decides. If one has confirmed 9 and another 6, packets up to 6 go
    // and 7 onwards stay. Clients that left no longer hold anything back.
    for (const auto& entry : m_clients) {
        if (entry.second->left) {
            continue;
        }
        // The any flag marks the first client seen; m cannot do that, since its start value would
        // win every comparison as the minimum.
        m = any ? std::min(m, entry.second->lastConfirmedId) : entry.second->lastConfirmedId;
        any = true;
    }
    log("Removing packets from ", m);
    size_t drop = 0;
    // Stopping at the first higher ID relies on the queue being in ascending order, which holds
    // because sendData numbers and queues a packet under one lock.
    while (drop < m_unconfirmed.size() && m_unconfirmed[drop].id <= m) {
        m_unconfirmedBytes -= static_cast<int64_t>(m_unconfirmed[drop].packet.size());
        ++drop;
    }
    m_unconfirmed.erase(m_unconfirmed.begin(), m_unconfirmed.begin() + static_cast<long>(drop));
    log("Packets in confirm queue", static_cast<int>(m_unconfirmed.size()));
}

void FComSessionTunnel::onClientLeft(int clientId)
{
    Guard guard(*this);
    // Makes a record even for a client that was never heard from, so the mark below has a place to
    // live and its late packets are refused. The result is unused because it is null for a client
    // already marked.
    clientInfoLocked(clientId, true);
    ClientInfo& info = *m_clients[clientId];
    info.left = true;
    info.receiveBuffer.clear();
    // The departed client may have been the one holding the queue back, so it is pruned again at
    // once.
    removeConfirmedLocked();
}

void FComSessionTunnel::resendAllUnconfirmed()
{
    log("Resending all unconfirmed");
    Guard guard(*this);
    int32_t m = -1;
    for (const auto& entry : m_clients) {
        log("Last confirmed packet from client ", entry.first, entry.second->lastConfirmedId);
        const int32_t id = entry.second->lastConfirmedId;
        // Clients that have confirmed nothing do not count. With 4, 0 and 7 confirmed, the resend
        // starts at 5; if all are 0, nothing is sent.
        if (id > 0 && (m == -1 || id < m)) {
            m = id;
        }
    }
    log("Resend ID", m);
    if (m != -1) {
        resendFromLocked(m + 1);
    }
}

void FComSessionTunnel::resendFromLocked(int first)
{
    log("Resending packets from", first);
    const auto now = std::chrono::steady_clock::now();
    // A recent resend from the same or an earlier ID already covered this request. Shortly after a
    // resend from 5, a request for 7 is skipped, but one for 3 goes through.
    if (m_lastResendFrom != 0 && m_lastResendFrom <= first &&
        now - m_lastResendTime <= std::chrono::milliseconds(m_timing.resendThrottleMs)) {
        return;
    }
    m_lastResendTime = now;
    m_lastResendFrom = first;
    // Copied first because sending can change the queue: with forwarding on, a handler runs inside
    // the send, and a sendData from it would append to m_unconfirmed during the walk.
    std::vector<std::vector<unsigned char>> collected;
    for (const Queued& q : m_unconfirmed) {
        if (q.id >= first) {
            collected.push_back(q.packet);
        }
    }
    // Sent under the (recursive) tunnel lock: packets then enter the path in
    // order even when a service sends at the same time.
    for (const auto& packet : collected) {
        // Bypasses sendData, so the packets keep their IDs and are not queued a second time.
        sendToTransporterLocked(packet.data(), static_cast<long>(packet.size()));
    }
}

// ---------------------------------------------------------------------------
// Keep-alive

void FComSessionTunnel::keepAliveThread()
{
    const auto period = std::chrono::milliseconds(m_timing.keepAliveMs);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        bool ready = false;
        {
            std::unique_lock<std::mutex> lock(m_stopLock);
            // Waits for a fixed point in time, so frequent ready events cannot keep pushing the
            // keep-alive back.
            m_stopChanged.wait_until(lock, next, [&] { return m_bStop || m_bReadyPending; });
            if (m_bStop) {
                return;
            }
            ready = m_bReadyPending;
            // Cleared before the event is raised, so a report that comes in while the handler runs
            // sets it again and is not lost.
            m_bReadyPending = false;
        }
        if (ready) {
            // Raised without m_stopLock, because a handler that sends may come back through
            // onTransmissionSent, which takes that lock.
            ReadyToSendArg arg;
            ReadyToSend.raise(this, arg);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < next) {
            continue;
        }
        // Counted from now, not from the missed time, so a long delay is followed by one
        // keep-alive and not a burst.
        next = now + period;
        releaseRetired();
        FRef<FComTransporter> t = Transporter();
        // A filled send queue already means traffic on the link, so the empty packet is sent only
        // when nothing else is waiting.
        if (t && t->State() == FComTransporter::STATE_CONNECTED && !m_bConnecting.load() &&
            t->SendQueueSize() == 0) {
            log("Sending empty packet");
            sendData(0, 0, nullptr, 0, Empty);
        }
    }
}

// ---------------------------------------------------------------------------
// Fast tunnel

FRef<FComTransporter> FComSessionTunnel::makeFastTunnelTransporter()
{
    return FRef<FComTransporter>(new FComTransporterSocket(true, m_timing.fastTunnelSocketTimeoutSec,
                                                           m_timing.fastTunnelSocketTimeoutSec));
}

// True means the attempt has started; the relay's answer comes later through
// onTransmissionReceived.
bool FComSessionTunnel::connectFastTunnel(const wchar_t* host, unsigned short port)
{
    log("Initiating tunnel connection", host, port);
    FRef<FComTransporter> socket = makeFastTunnelTransporter();
    // The state must be ready before the socket is registered and connected:
    // onTransporterConnected sends no request unless m_bConnecting is set, and a latch cleared
    // later could lose a quick reply.
    m_bConnecting.store(true);
    m_bConnected.store(false);
    m_replyEvent.clear();
    setTransporter(socket);
    log("Starting connect process");
    if (!socket->connect(host, port)) {
        log("Failed to start connect process");
        setTransporter(FRef<FComTransporter>());
        m_bConnecting.store(false);
        m_bConnected.store(false);
        return false;
    }
    return true;
}

// Blocks until the reply, a cancel or the timeout. It must not be called with the tunnel lock
// held, since onTransporterConnected needs that lock before it can send the request. The cancel
// flag is not cleared here, so a call after cancelFastTunnel returns false at once.
bool FComSessionTunnel::connectFastTunnel(const wchar_t* host, unsigned short port, unsigned int timeoutMs)
{
    log("Connecting fast tunnel with timeout", host, port, timeoutMs);
    if (m_bFastTunnelCancelled.load()) {
        log("Fast tunnel cancelled.");
        return false;
    }
    if (!connectFastTunnel(host, port)) {
        log("Fast tunnel failed.");
        return false;
    }
    // The start cleared the latch: a cancel from before it is seen here,
    // one from after it raises the latch.
    const bool answered = m_bFastTunnelCancelled.load() || m_replyEvent.wait(timeoutMs);
    if (m_bFastTunnelCancelled.load()) {
        log("Fast tunnel cancelled.");
        return false;
    }
    // The latch is also raised by a cancel, so being woken proves nothing; m_bConnected says
    // whether the relay accepted.
    if (answered && m_bConnected.load()) {
        log("Fast tunnel connected.");
        return true;
    }
    log("Fast tunnel timed out.");
    log("Fast tunnel failed.");
    return false;
}

void FComSessionTunnel::cancelFastTunnel()
{
    // Set before the latch is raised, so the woken thread sees the cancel and does not take it for
    // a reply.
    m_bFastTunnelCancelled.store(true);
    m_replyEvent.raise();
}

void FComSessionTunnel::onTransporterConnected(FComTransporter* transporter)
{
    FGUID conversation;
    int clientId = 0;
    {
        Guard guard(*this);
        if (m_refDirectTransporter.get() == transporter) {
            // A direct peer needs no tunnel request; whoever waits for the connection is just
            // woken.
            m_connectedEvent.raise();
            return;
        }
        if (m_refTransporter.get() != transporter || !m_bConnecting.load()) {
            return;
        }
        // Copied under the lock so that the request can be built and sent without it.
        conversation = m_conversationGuid;
        clientId = m_clientId;
    }
    log("Tunnel connecting - sending tunnel request for conversation", conversation);
    unsigned char request[RequestSize];
    writeTunnelRequest(request, conversation, clientId);
    // Goes straight to the transporter, since sendToTransporterLocked refuses everything while
    // m_bConnecting is set.
    transporter->send(request, RequestSize);
}

void FComSessionTunnel::onTransporterConnectFailed(FComTransporter* transporter, unsigned int error)
{
    {
        Guard guard(*this);
        if (m_refTransporter.get() != transporter) {
            return;
        }
    }
    log("Connect failed", transporter->Name(), error);
    // Reported only while a tunnel is being opened or is up.
    if (m_bConnecting.load() || m_bConnected.load()) {
        ConnectionBrokenArg arg;
        arg.connectionType = ConnTunnel;
        arg.errorCode = static_cast<int32_t>(error);
        ConnectionBroken.raise(this, arg);
    }
}

void FComSessionTunnel::onTransporterClosed(FComTransporter* transporter)
{
    int type = ConnNone;
    {
        Guard guard(*this);
        // A transporter that setTransporter has replaced closes silently; the current one alone
        // counts as a broken connection.
        if (m_refTransporter.get() != transporter) {
            return;
        }
        // Tested first because a direct link can take the tunnel's place while m_bConnected is
        // still set.
        if (m_bDirectConnection) {
            type = ConnDirect;
        } else if (m_bConnected.load() || m_bConnecting.load()) {
            type = ConnTunnel;
        }
    }
    log("Connection broken", transporter->Name());
    ConnectionBrokenArg arg;
    arg.connectionType = type;
    arg.errorCode = -1;
    ConnectionBroken.raise(this, arg);
}

void FComSessionTunnel::onTransporterSendError(FComTransporter* transporter, unsigned int error)
{
    log("Transporter send error", transporter->Name(), error);
    // Closing the link leaves the report to onTransporterClosed, so an error does not need an
    // event of its own.
    transporter->disconnect();
}

void FComSessionTunnel::onTransporterReceiveError(FComTransporter* transporter, unsigned int error)
{
    log("Transporter recv error", transporter->Name(), error);
    transporter->disconnect();
}

void FComSessionTunnel::onTransmissionSent(FComTransporter* transporter, unsigned int size)
{
    bool ready = false;
    {
        Guard guard(*this);
        if (m_refTransporter.get() != transporter) {
            return;
        }
        // Clamped because not every byte sent was counted: the tunnel request goes around
        // m_pendingBytes, so a report of its 28 bytes with 0 pending has to leave 0, not -28.
        m_pendingBytes = std::max<int64_t>(0, m_pendingBytes - static_cast<int64_t>(size));
        ready = m_pendingBytes == 0 && transporter->SendQueueSize() == 0;
    }
    if (!ready) {
        return;
    }
    if (t_sendingTunnel == this) {
        // Reported from inside our own send, whose caller holds the tunnel
        // lock: a handler taking the session's ready-to-send lock here would
        // invert the lock order. The keep-alive thread raises it instead.
        {
            std::lock_guard<std::mutex> guard(m_stopLock);
            m_bReadyPending = true;
        }
        m_stopChanged.notify_all();
        return;
    }
    // Raised after the tunnel lock is released, so a handler may take the session's locks first.
    ReadyToSendArg arg;
    ReadyToSend.raise(this, arg);
}

}  // namespace FSpace
