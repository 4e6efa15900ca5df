// The packager's send side: command packages, the queue of sent packages and
// the send turn that hands their wire blocks to the main transporter.
#include "FComPackager.h"

#include <cstring>
#include <memory>
#include <utility>

#include "FComFillingBlock.h"
#include "FComPackagerParts.h"
#include "FComTransporterBase.h"
#include "FEncCryptAes.h"

namespace FSpace {

using namespace packager_parts;

// ---------------------------------------------------------------------------
// Commands

void FComPackager::add_command_package(FRef<FComPackage> package)
{
    // Commands are told apart by the id field, which in an ordinary package holds the sequence
    // number. Both synchronization requests come down to the same call: confirmId names the last
    // package the peer has received, and sending resumes behind it.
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
            // Held for the flag alone: it is released before the callback and disconnect() run,
            // and the callback already finds the failure recorded.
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

// Asks the peer to send again whatever follows the last package received here. answerToId tells it
// how far this side has sent: with the send cursor at 12, the last id handed over is 11. The
// request uses up no sequence number, since its id is the command itself.
void FComPackager::send_resend_request()
{
    FComPackage request;
    {
        // Guid and both counters are read under one lock, so they belong to the same moment. It is
        // released before the transporter lock is taken.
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

// Sends a header without content on the main transporter and on every ready channel. The confirmId
// in it also tells the peer what has arrived here, even when no ordinary package is due.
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
        // Channels speak the fast package format, so they get a bare fast header with their own
        // type word. One that is not flagged ready is passed over.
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

// Moves the send cursor back so that packages still in the queue go out again. With the cursor at
// 12 and 7 confirmed, a peer that has received up to 9 gets 10 next, while one that reports 5 gets
// 8. A report at or beyond the cursor moves nothing.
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
    // Called after the state lock is released, and also when the cursor has not moved, so anything
    // still unsent goes out now.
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
        // Only larger contents look for a spare block, and one may not be available, hence the
        // plain allocation behind it.
        if (length >= kSpareMinimum) {
            copy = m_spares.take(length).release();
        }
        if (copy == nullptr) {
            copy = new unsigned char[static_cast<size_t>(length)];
        }
        int id = 0;
        // True means the copy has been queued or freed and must not be touched here again, even if
        // id is 0. False leaves it with this method, perhaps partly written by a failed encoding,
        // so the whole content is copied over it.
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
    // Waiting here would gain nothing: the package can go through the queue instead, and the
    // caller's try2send() leaves a request for the thread that holds the lock.
    if (!sending.owns_lock()) {
        return false;
    }
    FRef<FEncProvider> encryptor;
    {
        Lock guard(*this);
        // Equal counters mean that every id given out has been passed by the cursor. The check is
        // only a first look, since the lock is dropped during encryption; takeSendTurnLocked()
        // decides again.
        if (m_iState != STATE_CONNECTED || m_iSendCursor != m_iNextPackageId) {
            return false;
        }
        encryptor = m_encryptor;
    }
    // A missing encryptor ends here too, because the cast of a null pointer gives null. Plain
    // packages and other encryptors take the queue's path.
    auto* aes = dynamic_cast<FEncCryptAes*>(encryptor.get());
    if (aes == nullptr) {
        return false;
    }
    if (length >= kFillingMinimum) {
        if (!sendEncryptedFilling(*aes, encryptor, data, copy, length, answerToId, id)) {
            return false;
        }
        // An id of 0 means the connection ended before the package was queued, so there is nothing
        // to send.
        if (id != 0) {
            send_thread();
        }
        sending.unlock();
        // A thread that found the send lock taken has only left its request behind. Checking after
        // the unlock picks it up; checked before, a request arriving in between would wait for the
        // next send.
        if (m_bSendRequested.load()) {
            try2send();
        }
        return true;
    }
    WireBlock block = encryptedBlock(*aes, data, length, copy);
    if (!block.bytes) {
        // The queue's own path meets the failure again and reports it.
        return false;
    }
    bool direct = false;
    FComPackageHeader header;
    {
        Lock guard(*this);
        const FRef<FComPackage> package = queuePackageLocked(copy, length, answerToId);
        // The state changed during encryption. The copy is already freed, so the answer is true
        // with id 0, which keeps the caller from using it again.
        if (!package) {
            id = 0;
            return true;
        }
        id = package->id;
        direct = takeSendTurnLocked(*package, encryptor, header);
    }
    if (direct) {
        handOverEncrypted(std::move(block), header);
    }
    // Whatever came meanwhile, this package included when it could not go ahead.
    send_thread();
    sending.unlock();
    if (m_bSendRequested.load()) {
        try2send();
    }
    return true;
}

// Lets the transporter start sending a large package while its tail is still being encrypted. The
// encoder reports its progress: the first sufficient report queues the package, takes the send
// turn and hands over the partly written block, and later reports publish further bytes. False
// means that nothing was queued and the copy still belongs to the caller.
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
        block = newBytes(wireLength);
    }
    // Stays valid when the block is moved into the filling below: moving a unique_ptr leaves the
    // array where it is.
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
        // Waits for kFillingFirst bytes, or for the end of a shorter encoding. Once the package is
        // queued without a filling, because its turn was refused or the transporter declined,
        // further reports have nothing to do.
        if (package || refused || (done < kFillingFirst && done < encodedSize)) {
            return;
        }
        {
            Lock guard(*this);
            // Checked here, ahead of queuePackageLocked(), because that method frees the copy on
            // refusal while the encoder is still writing into it. With the lock held the state
            // can't change in between, so the package below is not null.
            if (m_iState != STATE_CONNECTED) {
                refused = true;
                return;
            }
            package = queuePackageLocked(copy, length, answerToId);
            id = package->id;
            direct = takeSendTurnLocked(*package, encryptor, header);
        }
        // Another package is ahead or the key has changed. The package stays queued, and the
        // send_thread() call that follows in sendEncryptedAtOnce() encodes it from its content.
        if (!direct) {
            return;
        }
        // The header must be in place before the handover, since the first kHeader + done bytes
        // count as ready from then on.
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
        // The encoder has returned, so the copy, which no package owns, can be freed now.
        delete[] copy;
        id = 0;
        return true;
    }
    if (!package) {
        // Failed before anything was queued: the queue's own path meets the
        // failure again and reports it.
        return false;
    }
    // The package has its id and owns the copy by now, so the failure can't be passed back as
    // false. A block already handed over is abandoned, because its remaining bytes will not come.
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
        // Counts header and plain content, as handOver() does, not the longer encrypted form.
        m_llBytesSent.fetch_add(kHeader + length);
    } else if (direct && block) {
        // Reached when the turn was taken but the transporter declined the filling: the finished
        // block goes out like any other.
        handOverEncrypted(WireBlock{std::move(block), wireLength}, header);
    }
    return true;
}

// Takes the content array away from a package and keeps it for a later sendPackage(). Setting
// length back to kHeader keeps the package consistent, as one without content. Arrays outside the
// size limits stay with their package. The caller holds the state lock.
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

// Takes ownership of data in every case: the package gets it, or it is freed when the link is not
// connected. The caller holds the state lock, so ids are given out in the order in which packages
// enter the queue.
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
    // Sending does not remove the entry, so synchronize_packages() can move the cursor back to it.
    // onPackageSent runs under the state lock, before the package is on the wire.
    m_sendQueue[id] = package;
    onPackageSent(this, id);
    return package;
}

// Queues content that the caller has allocated with new[] and gives up, even when 0 is returned.
// Without tryToSend the package waits for the next send turn.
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

// Builds header space followed by the encryption of a 4-byte prefix and the content: 100 content
// bytes give kHeader + EncodedSize(104). The header is left blank, because its confirmId is
// settled only when the package gets its turn. A given copy is filled with the plain content in
// the same pass. A block without bytes reports failure.
FComPackager::WireBlock FComPackager::encryptedBlock(FEncCryptAes& aes, const unsigned char* content,
                                                     long contentLength, unsigned char* copy)
{
    const long encodedSize = FEncCryptAes::EncodedSize(contentLength + 4);
    if (encodedSize > static_cast<long>(0xFFFFFFFFu) - kHeader) {
        return {};
    }
    const uint32_t prefix = nextPrefix();
    unsigned char head[4];
    std::memcpy(head, &prefix, 4);
    WireBlock block{newBytes(kHeader + encodedSize), kHeader + encodedSize};
    if (aes.encodeTo(head, 4, content, contentLength, block.bytes.get() + kHeader, copy) != F_ENC_OK) {
        return {};
    }
    return block;
}

// Builds the complete block for a header and its content in one of three ways: plain, encrypted in
// place with AES, or through a temporary buffer for any other encryptor. A block without bytes
// means that the encryption failed.
FComPackager::WireBlock FComPackager::encodeWireBlock(const FComPackageHeader& header, const unsigned char* content,
                                                      const FRef<FEncProvider>& encryptor)
{
    const long contentLength = static_cast<long>(header.length) - kHeader;
    // A package without content goes out plain even on an encrypted link, and only plain blocks
    // carry a checksum. It is set in a copy, so the caller's header stays as it was.
    if (content == nullptr || !encryptor) {
        const long blockLength = kHeader + (contentLength > 0 ? contentLength : 0);
        WireBlock block{newBytes(blockLength), blockLength};
        FComPackageHeader wire = header;
        wire.crc = FComPackageCrc(content, contentLength > 0 ? contentLength : 0);
        long room = kHeader;
        FSerializer<FComPackageHeader, unsigned char>::encode(wire, block.bytes.get(), room);
        if (contentLength > 0) {
            std::memcpy(block.bytes.get() + kHeader, content, static_cast<size_t>(contentLength));
        }
        return block;
    }
    if (auto* aes = dynamic_cast<FEncCryptAes*>(encryptor.get())) {
        // Encrypted straight from the content into the block behind the header.
        WireBlock block = encryptedBlock(*aes, content, contentLength, nullptr);
        if (block.bytes) {
            encodeEncryptedHeader(block.bytes.get(), block.length, header);
        }
        return block;
    }
    // The general encode() wants its input in one piece, so prefix and content are joined first.
    std::unique_ptr<unsigned char[]> plain = newBytes(contentLength + 4);
    const uint32_t prefix = nextPrefix();
    std::memcpy(plain.get(), &prefix, 4);
    std::memcpy(plain.get() + 4, content, static_cast<size_t>(contentLength));
    TFBinary<unsigned char> encoded;
    if (encryptor->encode(plain.get(), contentLength + 4, encoded) != F_ENC_OK ||
        encoded.Size() > static_cast<long>(0xFFFFFFFFu) - kHeader) {
        return {};
    }
    WireBlock block{newBytes(kHeader + encoded.Size()), kHeader + encoded.Size()};
    encodeEncryptedHeader(block.bytes.get(), block.length, header);
    std::memcpy(block.bytes.get() + kHeader, encoded.Data(), static_cast<size_t>(encoded.Size()));
    return block;
}

// Gives a package that was encrypted ahead of time its place in the sending order, provided the
// cursor stands on its id and the key is still the one used. The header is copied out with the
// newest confirmId, so it can be encoded after the state lock is released.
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

void FComPackager::handOverEncrypted(WireBlock block, const FComPackageHeader& header)
{
    encodeEncryptedHeader(block.bytes.get(), block.length, header);
    handOver(std::move(block), header);
}

// Passes a finished block to the main transporter. If there is none the block is dropped, but its
// package stays in the queue, where a synchronization can reach it again.
void FComPackager::handOver(WireBlock block, const FComPackageHeader& header)
{
    {
        FComSendBuffer buffer;
        moveInto(buffer, std::move(block));
        Lock guard(m_transporterLock);
        if (m_main) {
            m_main->send(buffer);
        }
    }
    const long contentLength = static_cast<long>(header.length) - kHeader;
    m_llBytesSent.fetch_add(kHeader + (contentLength > 0 ? contentLength : 0));
}

// Starts a send turn, or leaves a request if another thread is in one. The request is set before
// the lock is tried: the holder looks for it after unlocking, so either this thread gets the lock
// or the holder sees the request.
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
        // Cleared before the queue is worked through, so a request made during the turn survives
        // and brings another round. Clearing it afterwards could lose that one.
        m_bSendRequested.store(false);
        send_thread();
        m_sendLock.unlock();
        if (!m_bSendRequested.load()) {
            return;
        }
    }
}

// Sends queued packages in id order until the cursor reaches the next free id or the link is no
// longer connected. The caller must hold m_sendLock. The state lock is held only to pick a package
// and copy its header, not during encoding and handover.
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
            // Consecutive packages without content travel as one header. If 20, 21 and 22 are
            // empty and 23 is not, package 20 goes out with the id FComPackageCollapsedRun,
            // answerToId 20 as the first id and errorCode 3 as the count, and the cursor moves on
            // to 23.
            if (package->content == nullptr) {
                int run = 1;
                while (m_iSendCursor < m_iNextPackageId) {
                    const auto next = m_sendQueue.find(m_iSendCursor);
                    // The run ends at a gap, at content, or at a package that already stands for a
                    // run of its own.
                    if (next == m_sendQueue.end() || next->second->content != nullptr ||
                        next->second->id == FComPackageCollapsedRun) {
                        break;
                    }
                    ++m_iSendCursor;
                    ++run;
                }
                if (run > 1) {
                    // When a run is sent again its first package is already converted and
                    // answerToId holds the first id. Converting it twice would overwrite that with
                    // the command number.
                    if (package->id != FComPackageCollapsedRun) {
                        package->answerToId = package->id;
                        package->id = FComPackageCollapsedRun;
                    }
                    package->errorCode = run;
                }
            }
            m_dwBytesSinceLastSend = 0;
            header = package->Header();
            // Read under the same lock as the header, so a reconnection can't slip in between. The
            // reference keeps the encryptor alive during encoding.
            if (package->content != nullptr) {
                encryptor = m_encryptor;
            }
            logLine("Passing package to Transporter, ID=", header.id);
        }

        // Queued content never changes, so it is read without the lock; only
        // this thread (holding the send lock) changes queued headers.
        WireBlock block = encodeWireBlock(header, package->content, encryptor);
        if (!block.bytes) {
            logLine("Encoding failed, package not sent, ID=", header.id);
            onPackagerProtocolError(this, PROTOCOL_ERROR_ENCRYPTION_FAILED);
            continue;
        }
        handOver(std::move(block), header);
    }
}

// Asks the main transporter for its own backlog; packages still waiting in m_sendQueue are not
// part of it.
long FComPackager::SendQueueSize() const
{
    Lock guard(m_transporterLock);
    return m_main ? m_main->SendQueueSize() : 0;
}

// Adds up the plain size, headers included, of the packages from the cursor on. Those sent but not
// yet confirmed are left out: with ids 8 to 12 queued and the cursor at 11, only 11 and 12 count.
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

// Returns the send cursor, which is the id that the next send turn starts with.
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

}  // namespace FSpace
