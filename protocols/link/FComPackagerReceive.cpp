// The packager's receive side: the receive loop of each transporter, the
// packages it cuts out and their confirmation and ordering.
#include "FComPackager.h"

#include <cstring>
#include <memory>
#include <utility>

#include "FComPackagerParts.h"

namespace FSpace {

using namespace packager_parts;

// ---------------------------------------------------------------------------
// Receive path

void FComPackager::receiveLoop(const FRef<FComTransporter>& transporter)
{
    // Each pass sends what it can and then cuts at most one package from the transporter. The loop
    // ends when too little has arrived or the data is invalid, so it has to be called again when
    // more comes in. Without a transporter it only makes the send attempt.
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
        // A pending entry means the header was already taken, so the next bytes are content and
        // must not be read as a package start. That is why this test comes before the peek. The
        // count of 0 is not used for a pending package.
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
            // Put together byte by byte, lowest first, so the result does not depend on the host's
            // byte order: 01 02 03 04 gives 0x04030201.
            word = static_cast<uint32_t>(peeked[0]) | static_cast<uint32_t>(peeked[1]) << 8 |
                   static_cast<uint32_t>(peeked[2]) << 16 | static_cast<uint32_t>(peeked[3]) << 24;
        }
        delete[] peeked;
        if (got != 4) {
            return;
        }
        // The low byte is left out of the comparison, so an ordinary package is recognised here by
        // the upper three bytes of its magic. add_received_package() later compares the whole
        // word.
        const uint32_t kind = word & 0xFFFFFF00u;
        if (word == 0) {
            if (waiting < kHeader) {
                return;
            }
            // Only an empty close command may start with a zero word.
            unsigned char* bytes = nullptr;
            // Only peeked, because receive_default_package() reads the same header again from the
            // transporter.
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
        // The word stays unread: an unknown start gives no length by which to skip to the next
        // package.
        logLine("receive: unknown package start", word);
        protocolFault(PROTOCOL_ERROR_INVALID_SIZE);
        return;
    }
}

// Works in two steps that may fall into different calls: the header is taken first and, if its
// content has not arrived, kept in m_pending under its transporter. True means that a whole
// package was taken and passed on.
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
        // For a header announcing 1000 content bytes with 600 waiting, the package is stored and
        // the call returns false. Later calls find it and return false until 1000 bytes are there.
        // A package that is only a header has nothing to wait for.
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
            // The short read has already taken bytes, so the stored header no longer fits what
            // follows and is removed.
            if (m_pending.contains(transporter.get(), at)) {
                m_pending.il_removeAt(at);
            }
            return false;
        }
        package->content = content;
        m_llBytesReceived.fetch_add(contentLength);
    }
    {
        // Removed before the package is passed on; otherwise receiveLoop() would take the next
        // package's header for content of this one. A package that arrived whole has no entry to
        // remove.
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
    // Data ids start at 1, so zero and negative ids are left for commands, which do not take part
    // in the sequence check.
    if (package->id <= 0) {
        add_command_package(package);
    } else {
        add_regular_package(package);
    }
}

// The verdict and all counters are settled under the lock, while confirming, decrypting and
// calling the handler follow outside it. With 7 as the last id received, 7 and below are
// duplicates, 8 is accepted and 9 is a gap.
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
            // The id counts as received before the content is decrypted, and a package that only
            // confirms uses up an id as well.
            m_iLastReceivedId = id;
            int32_t confirmed = package->confirmId;
            // m_iNextPackageId is the id still to be given out: with 6 there, the highest possible
            // confirmation is 5, and a claim of 9 is cut to 5.
            const int32_t handedOut = m_iNextPackageId - 1;
            if (confirmed > handedOut) {
                logLine("add_received_package(): ConfirmID above the last ID handed out, ConfirmID=", confirmed,
                        "taken as", handedOut);
                confirmed = handedOut;
            }
            // Over the queued ids only: a confirm id far ahead costs no more
            // than the queue is long.
            if (confirmed > m_iLastConfirmedId) {
                // Two upper bounds give the ids above the last confirmed one up to and including
                // the new one: with 3 confirmed before and 5 now, packages 4 and 5 leave the
                // queue.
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
            // Adds up whole packages, header included, to decide when an empty confirmation is
            // due. Starting from 0, two packages of 2000 bytes stay below the limit; the third
            // makes 6000, sets confirm and starts the count again.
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
    // The package is dropped, not kept for later, and m_iLastReceivedId stays put. The peer
    // therefore has to send the missing packages and this one again, in order.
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
    // Its confirm id was applied above, so nothing is left to queue or to report to the handler.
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
        // The decoded content goes into a new package with the same header fields, and the
        // received one keeps its encoded bytes.
        delivered = FRef<FComPackage>(new FComPackage(package->Header()));
        const long size = plain.Size();
        unsigned char* block = plain.takeData();
        // A plaintext of exactly 4 bytes is the prefix alone and becomes empty content; a shorter
        // one is delivered unchanged.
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
        // Queued before the handler is told, because the handler receives only the id and needs
        // getPackage() to reach the package.
        Lock guard(*this);
        m_receiveQueue.add(id, delivered);
    }
    onPackageReceived(this, id);
}

// Id 0 stands for the front of the queue and removes that package; data ids are positive, so it
// cannot clash with one. Any other id is only looked up, and the package stays queued. Both return
// an empty reference when nothing is found.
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

// Counts bytes as taken off the transporters, so encrypted content enters at its encoded size and
// peeked bytes are not included.
long FComPackager::TotalBytesReceived() const { return static_cast<long>(m_llBytesReceived.load()); }

}  // namespace FSpace
