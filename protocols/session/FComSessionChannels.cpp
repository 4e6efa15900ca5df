// The session's data channels on the sending side: queuing into the
// priority send buffers, the drain under the server's credit, the
// SessionSendData messages, job completion, the flow-control queries and
// the ready-to-send passes.

#include <atomic>
#include <climits>
#include <memory>

#include "CNSLog.h"
#include "FComCountSetting.h"
#include "FComSession.h"
#include "FComSessionService.h"
#include "FComTransporter.h"
#include "FEncStruct.h"

namespace FSpace {

namespace {

// sendData cuts a message into pieces of this size for the send buffer: 120000 bytes become 50000,
// 50000 and 20000.
constexpr long StreamPieceMax = 50000;
// Upper bound on the plain bytes of one SessionSendData message; sendChannelData splits anything
// longer.
constexpr long MessagePieceMax = 1000000;
// These two limits apply to different transporter figures: canSendData compares the first with
// SendQueueSize, checkSendBuffer the second with PendingSendDataSize. A value equal to the limit
// still passes.
constexpr long TransporterQueueMax = 200;
constexpr long TransporterPendingMax = 320;
// Unconfirmed slot bytes must stay below this figure for the readiness queries to answer true;
// exactly 120000 already refuses.
constexpr int SlotBytesAllowed = 120000;
constexpr long VideoQueueMax = 10000;
constexpr unsigned int HighestNotifiedPriority = 12;
constexpr unsigned int ReallyReadyPriority = 6;

FComCountSetting g_channelBufferMax("KMO_CHANNEL_BUFFER_MAX_LENGTH", 1, LONG_MAX, 256ull * 1024 * 1024, "a byte count");

// Adds in 64 bits and clamps, because a wrapped 32-bit credit would turn a large allowance into a
// negative one. For example, 2147483000 plus 1000 gives 2147483647.
int32_t saturatingAdd(int32_t value, int64_t delta)
{
    const int64_t sum = static_cast<int64_t>(value) + delta;
    return sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum));
}

}  // namespace

long FComSession::ChannelBufferMaxLength()
{
    return static_cast<long>(g_channelBufferMax.get());
}

void FComSession::setChannelBufferMaxLength(long length)
{
    // Negative lengths become 0 first, since a direct cast to unsigned would turn them into huge
    // limits.
    g_channelBufferMax.set(length > 0 ? static_cast<unsigned long long>(length) : 0);
}

// ---------------------------------------------------------------------------
// Queuing and draining

bool FComSession::sendData(const int& clientId, int channel, const void* data, long length, int* jobId,
                           unsigned int priority)
{
    if (State() != StateOnline) {
        return false;
    }
    // Runs before the session lock is taken, so an implementation that waits would not hold up
    // other users of the session. The length is clamped because the parameter is an int.
    waitBeforeSend(static_cast<int>(length > INT_MAX ? INT_MAX : length), 1.0, static_cast<int>(priority));
    if (length <= 0) {
        // With nothing to queue, the job number returned is the length itself, so 0 gives 0 and -5
        // gives -5. The call still drains the buffers and returns true.
        if (jobId != nullptr) {
            *jobId = static_cast<int>(length < INT_MIN ? INT_MIN : length);
        }
    } else {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        // Ends up as the number addStream returned for the final piece, so a caller that tracks
        // the job is tracking the end of its message.
        int last = 0;
        const FComSessionDataId id(channel, clientId, FComSessionDataId::DataSend, priority);
        // One call's pieces stay together: another thread's data for the same
        // channel never lands inside a message the receiver reads as one.
        Guard guard(*this);
        for (long at = 0; at < length; at += StreamPieceMax) {
            const long piece = length - at < StreamPieceMax ? length - at : StreamPieceMax;
            // A null data pointer is passed on as null for each piece, without adding an offset to
            // it.
            last = m_oSendBuffer.addStream(priority, id, bytes != nullptr ? bytes + at : nullptr, piece);
        }
        if (jobId != nullptr) {
            *jobId = last;
        }
    }
    // The guard above has ended by now. The drain takes the send lock first and the session lock
    // inside it, so calling it with the session lock held would reverse that order and could
    // deadlock.
    try2senddata();
    return true;
}

bool FComSession::isCompleted(const int& jobId)
{
    Guard guard(*this);
    // The answer comes from the send buffer alone. try2senddata takes the data out before it sends
    // it, so true does not mean that the receiver has the data.
    return !m_oSendBuffer.isQueued(jobId);
}

// Empties the priority buffers as far as takePass allows, one taken element or chunk at a time. It
// runs on the thread that calls it and returns when a pass yields nothing or channel data fails to
// go out.
void FComSession::try2senddata()
{
    // Finished jobs are gathered here and reported after the send lock is released, so a service
    // that calls sendData from its completion callback does not meet a lock its own thread holds.
    FList<int> completed;
    {
        // Held across both the take and the send. Otherwise two draining threads could take chunks
        // in order and send them in reverse.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> sending(m_oSendLock);
        for (;;) {
            // Read again on each round, because sendChannelData lowers the credit with every
            // message.
            const long available = AvailableBufferSize();
            PriorityBuffer::Taken taken;
            {
                // The session lock covers the take alone; encryption and sending run without it,
                // so other threads can go on queuing.
                Guard guard(*this);
                m_oSendBuffer.takePass(available, m_iUnconfirmedSlotBytes, taken);
            }
            if (taken.kind == PriorityBuffer::TakenNothing) {
                break;
            }
            if (taken.kind == PriorityBuffer::TakenStream) {
                long count = 0;
                std::unique_ptr<unsigned char[]> chunk(taken.bytes.takeAll(count));
                // On failure the drain stops and the jobs of this chunk are not reported as
                // completed. Jobs from earlier rounds still are.
                if (sendChannelData(taken.id, chunk.get(), count) < 1) {
                    logSession("Channel data could not be sent, Length=", static_cast<int>(count), "Channel=", taken.id.ChannelId());
                    break;
                }
                completed.add(taken.jobs);
            } else {
                // The element's bytes as a binary slot of its kind; a value
                // that could not be sent is lost with its jobs.
                const int32_t kind = taken.key.Type();
                TFComSessionSlot<FComSessionSlotKey> slot(taken.key.Key());
                long count = 0;
                unsigned char* block = taken.bytes.takeAll(count);
                TFBinary<unsigned char> bytes;
                bytes.setData(block, count, true);
                // The unpaced and local kinds keep their type; any other kind goes out as
                // TypeBinary.
                slot.setBinary(bytes, kind == TFComSessionSlot<FComSessionSlotKey>::TypeBinaryUnpaced ||
                                              kind == TFComSessionSlot<FComSessionSlotKey>::TypeBinaryLocal
                                          ? kind
                                          : static_cast<int32_t>(TFComSessionSlot<FComSessionSlotKey>::TypeBinary));
                // A failed slot does not end the drain, unlike failed channel data: the loop
                // carries on with the next element.
                if (sendSlotData(slot) > 0) {
                    completed.add(taken.jobs);
                } else {
                    logSession("A buffered slot value could not be sent", slot.Key().Name(),
                               slot.Key().ClientId());
                }
            }
        }
    }
    for (const int& job : completed) {
        notifyJobCompleted(job);
    }
}

// Sends the bytes as one or more messages and returns the last sendMessage result, or 0 when there
// is no data or a piece cannot be sealed or serialized. 2500000 bytes go as 1000000, 1000000 and
// 500000. A failure part way leaves the earlier pieces sent.
int FComSession::sendChannelData(const FComSessionDataId& id, const unsigned char* data, long length)
{
    if (length < 1 || data == nullptr) {
        return 0;
    }
    int result = 0;
    for (long at = 0; at < length; at += MessagePieceMax) {
        const long piece = length - at < MessagePieceMax ? length - at : MessagePieceMax;
        const unsigned char* plain = data + at;
        Structs::SessionSendData record;
        fillConnectedBase(record.base.Value());
        record.iTargetClientId = id.ClientId();
        record.iChannelId = id.ChannelId();
        record.iDataLen = static_cast<int>(piece);
        // Receives the plain bytes, before sealing, under 65536 plus the channel number: channel
        // 159 gives 65695.
        writeStream(1, 65536 + id.ChannelId(), plain, piece);

        std::unique_ptr<unsigned char[]> sealed;
        const unsigned char* content = nullptr;
        long contentLength = 0;
        if (!sealContent(plain, piece, sealed, content, contentLength)) {
            return 0;
        }
        // Replaces the plain length set above, since the header has to state the size of the
        // content that follows it, and encryption may change that size.
        record.iDataLen = static_cast<int>(contentLength);
        FMStr<wchar_t> header;
        if (!FEncXmlTools<wchar_t>::serializeStructure(record, header, true)) {
            return 0;
        }
        // Credit is charged with the sealed length, the bytes that really travel, and before
        // sendMessage is called.
        changeAvailableBufferSize(static_cast<int>(-contentLength));
        result = sendMessage(header, content, static_cast<unsigned int>(contentLength));
        if (result < 1) {
            return result;
        }
    }
    return result;
}

// On success content points either at the caller's plain bytes or into sealed, so both must
// outlive its use. False means that an encryptor exists but produced no output.
bool FComSession::sealContent(const unsigned char* plain, long length, std::unique_ptr<unsigned char[]>& sealed,
                              const unsigned char*& content, long& contentLength)
{
    std::unique_ptr<FEncByteStream> clone;
    {
        Guard guard(*this);
        // Encrypting works on a clone made under the session lock, so the slow part runs unlocked
        // and concurrent senders do not write into the shared stream.
        if (m_refEncStream) {
            clone.reset(m_refEncStream->clone());
        }
    }
    if (!clone) {
        content = plain;
        contentLength = length;
        return true;
    }
    long written = 0;
    clone->write(plain, length, written);
    const long long ready = clone->Size();
    // At least one byte is allocated, so an empty result needs no special case before the check on
    // got.
    sealed.reset(new unsigned char[static_cast<size_t>(ready > 0 ? ready : 1)]);
    long got = 0;
    if (ready > 0) {
        clone->read(sealed.get(), static_cast<long>(ready), got);
    }
    if (got <= 0) {
        // An encryptor without a usable key lets nothing through; nothing
        // goes in clear either.
        return false;
    }
    content = sealed.get();
    contentLength = got;
    return true;
}

void FComSession::waitBeforeSend(int, double, int) {}

void FComSession::notifyJobCompleted(const int& jobId)
{
    // Empty sends yield job number 0, so the test for a positive number keeps them from matching a
    // tunnel job number of 0. Services are not told about the tunnel's own job.
    if (jobId > 0 && jobId == m_iTunnelJobId.load()) {
        // The tunnel completes its job holding its own lock, which a
        // ready-to-send hook may take: the pass runs on the ready-to-send
        // thread instead of here.
        wakeReadyToSend();
        return;
    }
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    for (FReference<FComSessionService>& service : services) {
        service->onSessionJobCompleted(jobId);
    }
}

long FComSession::LocalSendBufferSize(unsigned int priority)
{
    Guard guard(*this);
    return m_oSendBuffer.Size(priority);
}

long FComSession::getBufferSize(unsigned int priority)
{
    return LocalSendBufferSize(priority);
}

long FComSession::TotalBytesReceived() const
{
    return m_refPackager->TotalBytesReceived();
}

long FComSession::TotalBytesSent() const
{
    return m_refPackager->TotalBytesSent();
}

// ---------------------------------------------------------------------------
// Credit

void FComSession::changeAvailableBufferSize(int delta)
{
    // The new value is copied under the lock, so the log shows the result of this change and not
    // of a later one, while the logging itself runs unlocked.
    int32_t now = 0;
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> buffers(m_oBufferLock);
        m_iAvailableBuffer = saturatingAdd(m_iAvailableBuffer, delta);
        now = m_iAvailableBuffer;
    }
    logSession("Buffer-size changed:", delta, "MyBufferSize=", now);
}

// ---------------------------------------------------------------------------
// Flow-control queries

bool FComSession::canSendData(unsigned int priority)
{
    if (State() != StateOnline) {
        return false;
    }
    if (FComTransporter* transporter = m_refPackager->Transporter()) {
        if (transporter->SendQueueSize() > TransporterQueueMax) {
            return false;
        }
    }
    if (LocalSendBufferSize(priority) != 0) {
        return false;
    }
    // Exactly half is refused: with a maximum of 100000, 50000 answers false and 50001 goes on to
    // the last test.
    if (static_cast<int64_t>(AvailableBufferSize()) <= static_cast<int32_t>(MaxBufferSize()) / 2) {
        return false;
    }
    return UnconfirmedSlotBytes() < SlotBytesAllowed;
}

// Same tests as canSendData, but fixed to priority 6 and using the transporter's pending data,
// with its own limit, instead of its queue size.
bool FComSession::checkSendBuffer()
{
    if (State() != StateOnline) {
        return false;
    }
    if (FComTransporter* transporter = m_refPackager->Transporter()) {
        if (transporter->PendingSendDataSize() > TransporterPendingMax) {
            return false;
        }
    }
    if (LocalSendBufferSize(ReallyReadyPriority) != 0) {
        return false;
    }
    if (static_cast<int64_t>(AvailableBufferSize()) <= static_cast<int32_t>(MaxBufferSize()) / 2) {
        return false;
    }
    return UnconfirmedSlotBytes() < SlotBytesAllowed;
}

// This overload looks at the state alone; client, channel, length and priority do not affect the
// answer.
bool FComSession::canSendData(const int&, int, long, unsigned int)
{
    return State() == StateOnline;
}

bool FComSession::canSendVideoData()
{
    return m_refPackager->getFastPackageQueueSize(2) <= VideoQueueMax;
}

// ---------------------------------------------------------------------------
// Ready-to-send passes

void FComSession::notifyReadyToSend()
{
    // The service list is fetched before the pass lock is taken, so fetching it never waits on
    // other locks while holding that one.
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    // Passes can start on the ready-to-send thread and from onTransporterSent; this lock keeps
    // them from overlapping and guards the rotation counter.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> rts(m_oRtsLock);
    const long n = services.getCount();
    // Forwarding, the tunnel is ready when the session has room; on its own
    // connection, when that connection has taken everything.
    const bool tunnelReady = m_refTunnel->isDataForwarding() || m_refTunnel->isReadyToSend();
    for (unsigned int p = 0; p <= HighestNotifiedPriority; ++p) {
        // Asked anew for each priority, because services called at an earlier one may have queued
        // data and used up the room.
        const bool room = canSendData(p);
        const bool tunnelRoom = room && tunnelReady;
        if (!room || n == 0) {
            continue;
        }
        // The first service changes from pass to pass so that none is always served first. With
        // three services and a rotation of 4 the order is 1, 2, 0.
        const long start = static_cast<long>(m_iRotation % n);
        for (long k = 0; k < n; ++k) {
            FReference<FComSessionService>& service = services[(start + k) % n];
            service->onReadyToSend(p);
            if (tunnelRoom) {
                service->onTunnelReadyToSend(p);
            }
        }
    }
    ++m_iRotation;
}

void FComSession::notifyReallyReadyToSend()
{
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    FLockGuard<FThreadLock_T<pthread_mutex_t>> rts(m_oRtsLock);
    // Checked once for the whole pass; services called later are told even if earlier ones have
    // filled the buffer.
    if (!canSendData(ReallyReadyPriority)) {
        return;
    }
    for (FReference<FComSessionService>& service : services) {
        service->onReallyReadyToSend();
    }
}

void FComSession::wakeReadyToSend()
{
    // The flag is stored before the event is set, so the thread that wakes finds the request.
    m_bRtsPassWanted.store(true);
    m_oRtsWake.set();
}

void FComSession::rtsThread()
{
    for (;;) {
        // A result of 1 means the event was set; anything else is treated as the end of the
        // period.
        const int woken = fCondTimedWait(m_oRtsWake, m_timing.readyToSendMs);
        if (m_bRtsStop.load()) {
            return;
        }
        if (woken == 1) {
            // The event is reset before the flag is taken. In the reverse order, a wake arriving
            // between the two steps would be erased and its pass delayed until the period ends.
            m_oRtsWake.reset();
            if (!m_bRtsPassWanted.exchange(false)) {
                continue;
            }
            // A stop that arrived after the first check may have had its wake cleared by the
            // reset, so the flag is read once more before services are called.
            if (m_bRtsStop.load()) {
                return;
            }
        }
        // Not the virtual: a class derived further may still be under
        // construction when the first period ends.
        if (FComSession::State() == StateOnline) {
            notifyReadyToSend();
            // Requested wakes run the ordinary pass alone; the second kind of notification is tied
            // to the timed period.
            if (woken != 1) {
                notifyReallyReadyToSend();
            }
        }
    }
}

void FComSession::stopRtsThread()
{
    // The flag goes first so that the woken thread sees it. The exchange below lets a single
    // caller join the thread when several stop it.
    m_bRtsStop.store(true);
    m_oRtsWake.set();
    if (m_bRtsRunning.exchange(false)) {
        m_oRtsThread.waitForThread();
    }
}

}  // namespace FSpace
