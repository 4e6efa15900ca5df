// The dispatcher's branches for participants, channel data and slots, and
// for log entries, recording, presenter and controller; the receive FIFOs
// and per-sender decryption streams they fill.

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "FComSession.h"
#include "FComSessionService.h"
#include "FEncStruct.h"

namespace FSpace {

namespace {

// Applies received session records to local state and lets the rest of the session know. The
// dispatcher matches a record by name, deserializes it and acts on it, and returns false only for
// a name it does not handle. Channel data takes the longest path: its length is limited to the
// message content, the bytes pass through a decryption stream kept per channel and sender, and the
// result goes to the tunnel or into a FIFO with the same key. receiveData later drains that FIFO.
// The session lock guards both maps, and m_lUnreadBytes has to follow each change to a FIFO's
// unread size.
bool is(const char* name, const char* expected)
{
    return std::strcmp(name, expected) == 0;
}

// -iMyBufSize in 64 bits, saturated at INT_MAX (INT_MIN has no negation).
int creditOf(int myBufSize)
{
    const int64_t credit = -static_cast<int64_t>(myBufSize);
    return credit > INT_MAX ? INT_MAX : static_cast<int>(credit);
}

// Works in 64 bits and clamps, so an amount from a received record cannot wrap the counter:
// INT32_MIN minus 1 stays INT32_MIN. A negative amount raises the value, so 5 minus -3 gives 8.
int32_t saturatingSubtract(int32_t value, int32_t amount)
{
    const int64_t result = static_cast<int64_t>(value) - static_cast<int64_t>(amount);
    if (result > INT32_MAX) {
        return INT32_MAX;
    }
    if (result < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(result);
}

}  // namespace

void FComSession::setDecryptionPrototype(FRef<FEncByteStream> prototype)
{
    Guard guard(*this);
    // The prototype is only cloned, when a channel and sender pair first needs a stream. Pairs
    // that already have a stream in m_mapDecStreams keep it, so a new prototype affects later
    // pairs only.
    m_refDecStream = prototype;
}

bool FComSession::lockedReceiveFifo(int clientId, int channel, const std::function<void(Fifo&)>& work)
{
    Guard guard(*this);
    // The id takes the channel first and the client second, the reverse of this method's
    // parameters. Both are plain ints, so a swap would compile and silently look up another FIFO.
    const FComSessionDataId id(channel, clientId, FComSessionDataId::DataReceived, 0);
    FRef<Fifo> fifo = receiveFifoLocked(id, false);
    if (!fifo) {
        return false;
    }
    // The callback may add or remove bytes, so the total is corrected by the difference. If 100
    // bytes were unread and 60 remain afterwards, m_lUnreadBytes changes by -40. The callback runs
    // under the session lock, which keeps other changes out of that difference.
    const long before = fifo->UnreadSize();
    work(*fifo);
    m_lUnreadBytes += fifo->UnreadSize() - before;
    return true;
}

FRef<FComSession::Fifo> FComSession::receiveFifoLocked(const FComSessionDataId& id, bool create)
{
    const auto found = m_mapReceiveFifos.find(id);
    if (found != m_mapReceiveFifos.end()) {
        return found->second;
    }
    // Null means either that the FIFO does not exist and was not asked for, or that the map has
    // reached maxReceivePairs. Callers that pass true must therefore still check the result,
    // unless they checked the limit under the same lock.
    if (!create || static_cast<long>(m_mapReceiveFifos.size()) >= m_timing.maxReceivePairs) {
        return FRef<Fifo>();
    }
    FRef<Fifo> fifo(new Fifo());
    m_mapReceiveFifos.emplace(id, fifo);
    return fifo;
}

FComSession::AppendResult FComSession::appendReceivedLocked(const FComSessionDataId& id, Fifo& fifo,
                                                            const unsigned char* bytes, long count)
{
    // This test comes before the count check, so an overflowed id reports Discarded even for an
    // empty block, and its FIFO stays empty.
    if (m_setOverflowedFifos.count(id) != 0) {
        return AppendResult::Discarded;
    }
    if (count <= 0) {
        return AppendResult::Appended;
    }
    // The count is subtracted from the bound rather than added to the unread size, so the sum
    // cannot overflow. With a bound of 1000 and 950 unread, 50 more bytes still fit (950 > 950 is
    // false), while 60 overflow (950 > 940).
    if (fifo.UnreadSize() > ChannelBufferMaxLength() - count) {
        // A stream with a hole is no stream: everything of this sender on
        // this channel goes until the session data is released.
        m_lUnreadBytes -= fifo.UnreadSize();
        fifo.clear();
        m_setOverflowedFifos.insert(id);
        return AppendResult::Overflowed;
    }
    // This second bound covers the unread bytes of all FIFOs together. With a maximum of 1000 and
    // 900 unread, a block of 200 gives 900 > 800 and is not written.
    if (m_lUnreadBytes > m_timing.maxUnreadBytes - count) {
        return AppendResult::Full;
    }
    fifo.write(bytes, count);
    m_lUnreadBytes += count;
    return AppendResult::Appended;
}

int FComSession::UnconfirmedSlotBytes() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_iUnconfirmedSlotBytes;
}

void FComSession::addUnconfirmedSlotBytes(int bytes)
{
    Guard guard(*this);
    // The sum is formed in 64 bits and clamped to the 32-bit range. A negative argument lowers the
    // counter.
    const int64_t sum = static_cast<int64_t>(m_iUnconfirmedSlotBytes) + bytes;
    m_iUnconfirmedSlotBytes = sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum));
}

bool FComSession::dispatchParticipantRecord(const char* name, const FEncXmlNode<char>& root, FComMessage& message)
{
    using Tools = FEncXmlTools<char>;

    if (is(name, "SessionInfo") || is(name, "ClientUpdateNotification") || is(name, "ClientLeftNotification")) {
        const StateType state = State();
        if (state != StateJoining && state != StateOnline) {
            if (is(name, "SessionInfo")) {
                logSession("Rejecting <SessionInfo>, because the session object is not \"online\"");
            }
            // Returns true although nothing was applied: the name was recognised, and false would
            // tell the caller that the record belongs to another handler.
            return true;
        }
        // While joining, changes to the client objects are applied with the silent flag set. Once
        // online, the same records are applied without it.
        const bool silent = state == StateJoining;
        if (is(name, "SessionInfo")) {
            Structs::SessionInfo record;
            Tools::deserializeStructure(record, root);
            updateClientObjects(record, silent);
            logSession("<SessionInfo> updates local client-reflections about all session clients");
        } else if (is(name, "ClientUpdateNotification")) {
            Structs::ClientUpdateNotification record;
            Tools::deserializeStructure(record, root);
            updateClientObject(record, silent);
        } else {
            Structs::ClientLeftNotification record;
            Tools::deserializeStructure(record, root);
            removeClientObject(record, silent);
        }
        return true;
    }
    if (is(name, "SessionBufferInfo")) {
        onSessionBufferInfoReceived(root);
        return true;
    }
    if (is(name, "SessionData")) {
        onSessionDataReceived(root, message);
        return true;
    }
    if (is(name, "SessionSendDataReply")) {
        Structs::SessionSendDataReply record;
        Tools::deserializeStructure(record, root);
        const Structs::ReplyBase& base = record.base.Value();
        if (!base.bSuccess.Value()) {
            logSession("<SessionSendDataReply> returns Error:", static_cast<int>(base.iErrorCode.Value()));
            return true;
        }
        const int size = record.iMyBufSize.Value();
        // Only a negative size is credit: -500 gives 500 bytes back to the available buffer. Zero
        // or a positive size is logged but changes nothing here.
        if (size < 0) {
            changeAvailableBufferSize(creditOf(size));
        }
        logSession("<SessionSendDataReply> returns success and a buffersize change of:", size);
        return true;
    }
    if (is(name, "SessionSlotData")) {
        onSessionSlotDataReceived(root, message);
        return true;
    }
    if (is(name, "SessionUpdateSlotReply")) {
        Structs::SessionUpdateSlotReply record;
        Tools::deserializeStructure(record, root);
        const Structs::ReplyBase& base = record.base.Value();
        if (!base.bSuccess.Value()) {
            logSession("<SessionUpdateSlotReply> has notified a failure during slot update", "Error:",
                       static_cast<int>(base.iErrorCode.Value()));
            return true;
        }
        logSession("<SessionUpdateSlotReply> has notified a successful slot update");
        Guard guard(*this);
        // The reply carries the number of slot bytes the other side has taken in, which settles
        // part of what addUnconfirmedSlotBytes counted. The guard is needed because both methods
        // read, change and write the same counter.
        m_iUnconfirmedSlotBytes = saturatingSubtract(m_iUnconfirmedSlotBytes, record.iSlotRecvSize.Value());
        return true;
    }
    if (is(name, "SessionClearSlotNotification")) {
        Structs::SessionClearSlotNotification record;
        Tools::deserializeStructure(record, root);
        const FGStr<wchar_t> keyName = record.sKey.Value();
        if (keyName.isEmpty()) {
            logSession("<SessionClearSlotNotification> has raised a critical error");
            return true;
        }
        const int clientId = record.iClientId.Value();
        logSession("<SessionClearSlotNotification> has notified a successful deletion of the following slot",
                   clientId, keyName);
        const FComSessionSlotKey key(keyName.str(), clientId);
        // The slot is removed before the property change and the slot update are announced, so a
        // handler that looks it up during either call no longer finds the old value.
        removeLocalSlotData(key);
        const FGStr<wchar_t> property = propertyName(key);
        notifyPropertyChanged(property.str());
        const TFComSessionSlot<FComSessionSlotKey> slot(key);
        onSlotUpdate(slot);
        return true;
    }
    if (is(name, "LogEntry")) {
        Structs::LogEntry record;
        Tools::deserializeStructure(record, root);
        onLogEntryStructReceived(record);
        return true;
    }
    if (is(name, "SessionRecordingState")) {
        Structs::SessionRecordingState record;
        Tools::deserializeStructure(record, root);
        onSessionRecordingState(record);
        return true;
    }
    if (is(name, "RPCSetPresentator")) {
        Structs::RPCSetPresentator record;
        Tools::deserializeStructure(record, root);
        onRPCSetPresentatorReceived(record);
        return true;
    }
    if (is(name, "RPCSetController")) {
        Structs::RPCSetController record;
        Tools::deserializeStructure(record, root);
        onRPCSetControllerReceived(record);
        return true;
    }
    return false;
}

void FComSession::onSessionBufferInfoReceived(const FEncXmlNode<char>& root)
{
    const StateType state = State();
    if (state != StateJoining && state != StateOnline) {
        logSession("Rejecting <SessionBufferInfo>, because the session object is not \"online\"");
        return;
    }
    Structs::SessionBufferInfo record;
    FEncXmlTools<char>::deserializeStructure(record, root);
    const int size = record.iMyBufSize.Value();
    if (size < 0) {
        changeAvailableBufferSize(creditOf(size));
    }
    const unsigned int count = record.ClientBuffers.ArrayItemCount();
    for (unsigned int i = 0; i < count; ++i) {
        const Structs::ClientBufferInfo& info = record.ClientBuffers[i];
        updateClientBufferInfo(info.iClientId.Value(), info.iOutstandingSize.Value(), info.iSendBufferSize.Value(),
                               info.bOverflow.Value());
    }
    {
        Guard guard(*this);
        // The slot confirmation can arrive here as well as in <SessionUpdateSlotReply>. Both lower
        // the same counter with the same clamping.
        const int received = record.iSlotRecvSize.Value();
        if (received != 0) {
            m_iUnconfirmedSlotBytes = saturatingSubtract(m_iUnconfirmedSlotBytes, received);
        }
    }
    // Comes after the credit, the client buffers and the slot counter are updated, so whoever
    // reacts by sending works with the new figures. The guard's block has ended by then, so this
    // method no longer holds the lock.
    notifyReadyToSend();
    logSession("<SessionBufferInfo> updates local buffer-reflection of remote clients");
}

void FComSession::onSessionDataReceived(const FEncXmlNode<char>& root, FComMessage& message)
{
    const StateType state = State();
    if (state != StateOnline) {
        logSession("Rejecting a received <SessionData> because the session object is not online",
                   static_cast<int>(state));
        return;
    }
    Structs::SessionData record;
    FEncXmlTools<char>::deserializeStructure(record, root);
    const int declared = record.iDataLen.Value();
    const int sender = record.iSourceClientId.Value();
    const int channel = record.iChannelId.Value();
    const long contentLength = message.ContentLength() > 0 ? message.ContentLength() : 0;
    // Takes the smaller of the declared and the actual length, so no read goes past the content.
    // Declared 10 with 4 bytes present gives 4. A declared -1 becomes 4294967295 as unsigned and
    // so falls back to the content length.
    const long length = static_cast<uint32_t>(declared) < static_cast<unsigned long>(contentLength)
                            ? static_cast<long>(static_cast<uint32_t>(declared))
                            : contentLength;
    const unsigned char* payload = static_cast<const unsigned char*>(static_cast<const void*>(message));

    const FComSessionDataId id(channel, sender, FComSessionDataId::DataReceived, 0);
    FRef<FEncByteStream> stream;
    FRef<Fifo> fifo;
    bool refused = false;
    {
        Guard guard(*this);
        // The stream is stored under the same id as the FIFO, so decryption carries on from one
        // message to the next for this sender and channel. Sharing one stream between senders
        // would mix their data.
        const auto found = m_mapDecStreams.find(id);
        if (found != m_mapDecStreams.end()) {
            stream = found->second;
        }
        fifo = receiveFifoLocked(id, false);
        const bool newPair = !fifo || (!stream && m_refDecStream);
        // Both maps are checked before either is extended, so a refused pair leaves no half-made
        // entry behind. A pair that already has all it needs still gets through when the maps are
        // full.
        if (newPair && (static_cast<long>(m_mapReceiveFifos.size()) >= m_timing.maxReceivePairs ||
                        static_cast<long>(m_mapDecStreams.size()) >= m_timing.maxReceivePairs)) {
            refused = true;
        } else {
            if (!stream && m_refDecStream) {
                stream = FRef<FEncByteStream>(m_refDecStream->clone());
                m_mapDecStreams.emplace(id, stream);
            }
            if (!fifo) {
                // Cannot return null here: the limit was checked above under the same lock. The
                // append in deliver relies on this when it dereferences the FIFO.
                fifo = receiveFifoLocked(id, true);
            }
        }
    }
    if (refused) {
        logSession("Dropping <SessionData> beyond the channel limit", sender, channel);
        return;
    }

    const bool toTunnel = channel == FComSessionTunnel::iTunnelChannelId;
    bool overflowed = false;
    // Tunnel data bypasses the FIFO and the unread total and is handed over without the session
    // lock. For other channels the lock covers only the append, and logging follows after its
    // release.
    auto deliver = [&](const unsigned char* bytes, long count) {
        if (toTunnel) {
            m_refTunnel->onSessionData(sender, bytes, count);
            return;
        }
        AppendResult result;
        {
            Guard guard(*this);
            result = appendReceivedLocked(id, *fifo, bytes, count);
        }
        if (result == AppendResult::Overflowed) {
            logSession("Discarding channel data past the buffer bound, FromClient=", sender, "Channel=", channel);
        } else if (result == AppendResult::Full) {
            logSession("Dropping <SessionData>: receive buffers full", sender, channel);
        }
        overflowed = result == AppendResult::Overflowed || result == AppendResult::Discarded;
    };
    if (!stream) {
        deliver(payload, length);
    } else {
        long written = 0;
        stream->write(payload, length, written);
        const long long ready = stream->Size();
        // The stream may not yet have any output for the bytes written, in which case nothing is
        // delivered and no buffer is allocated.
        if (ready >= 1) {
            std::unique_ptr<unsigned char[]> plain(new unsigned char[static_cast<size_t>(ready)]);
            long got = 0;
            stream->read(plain.get(), static_cast<long>(ready), got);
            deliver(plain.get(), got < 0 ? 0 : got);
        }
    }

    logSession("<SessionData> notifies incomming data, Length=", declared, "FromClient=", sender, "Channel=", channel);
    // Passes on the payload as it was received, not the decrypted bytes. The offset moves channel
    // numbers past 65535, so channel 3 becomes 65539.
    writeStream(0, 65536 + channel, payload, length);
    // Tunnel data has already been handed over, and an overflowed channel has an empty FIFO, so
    // neither is announced to the receivers.
    if (!toTunnel && !overflowed) {
        onClientDataReceived(sender, channel, fifo.get());
    }
}

// ---------------------------------------------------------------------------
// Reading the receive FIFOs

long FComSession::getDataSize(const int& clientId, int channel)
{
    const FComSessionDataId id(channel, clientId, FComSessionDataId::DataReceived, 0);
    Guard guard(*this);
    FRef<Fifo> fifo = receiveFifoLocked(id, true);
    return fifo ? fifo->UnreadSize() : 0;
}

bool FComSession::peekData(const int& clientId, int channel, const void** data, long length)
{
    const FComSessionDataId id(channel, clientId, FComSessionDataId::DataReceived, 0);
    Guard guard(*this);
    FRef<Fifo> fifo = receiveFifoLocked(id, false);
    if (!fifo || data == nullptr || fifo->UnreadSize() < length) {
        return false;
    }
    *data = fifo->UnreadData();
    return true;
}

bool FComSession::receiveData(const int& clientId, int channel, void* buffer, long length)
{
    const FComSessionDataId id(channel, clientId, FComSessionDataId::DataReceived, 0);
    Guard guard(*this);
    FRef<Fifo> fifo = receiveFifoLocked(id, false);
    if (!fifo || fifo->UnreadSize() < length) {
        return false;
    }
    // A request for zero bytes succeeds only if the FIFO exists, since that was tested first. The
    // buffer may be null in that case, because it is checked only for a positive length.
    if (length <= 0) {
        return true;
    }
    if (buffer == nullptr) {
        return false;
    }
    // Copying, removing and lowering the total happen under one lock, so two readers cannot get
    // the same bytes. The length was checked above, so a read is either complete or does not
    // happen.
    fifo->peek(static_cast<unsigned char*>(buffer), length);
    fifo->consume(length);
    m_lUnreadBytes -= length;
    return true;
}

bool FComSession::receiveData(const int& clientId, int channel, TFBinary<unsigned char>& out, long length)
{
    if (length < 0) {
        // A negative length asks for everything unread. The lock is released between this query
        // and the read, so if another reader takes bytes in between, the read returns false and
        // leaves the output untouched.
        length = getDataSize(clientId, channel);
    }
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[static_cast<size_t>(length > 0 ? length : 1)]);
    if (!receiveData(clientId, channel, bytes.get(), length)) {
        return false;
    }
    if (length <= 0) {
        return true;
    }
    const long old = out.Size();
    // New data is appended to what the output already holds: 3 old bytes and 5 received ones give
    // a block of 8, with the old bytes in front.
    unsigned char* joined = new unsigned char[static_cast<size_t>(old + length)];
    if (old > 0) {
        std::memcpy(joined, out.Data(), static_cast<size_t>(old));
    }
    std::memcpy(joined + old, bytes.get(), static_cast<size_t>(length));
    out.setData(joined, old + length, true);
    return true;
}

void FComSession::notifyData(const int& clientId, int channel, long length)
{
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    for (FReference<FComSessionService>& service : services) {
        // Channel 0 reaches every service in the snapshot; another channel reaches only the
        // services that have it as their default.
        if (channel == 0 || service->DefaultChannel() == channel) {
            service->onSessionDataNotification(clientId, channel, length);
        }
    }
}

}  // namespace FSpace
