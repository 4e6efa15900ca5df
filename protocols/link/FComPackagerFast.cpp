// The packager's fast packages and channel transporters: unconfirmed packages
// sent on a channel's own transporter where one is ready, and received from any.
#include "FComPackager.h"

#include <cstring>
#include <memory>
#include <utility>

#include "FComPackagerParts.h"

namespace FSpace {

using namespace packager_parts;

// ---------------------------------------------------------------------------
// Fast packages and channel transporters

int FComPackager::sendFastPackage(int channel, const void* data, long length, int param, bool debug,
                                  unsigned int debug1, unsigned int debug2)
{
    // The wire form with debug1 and debug2 has a header size of its own; the limits, lengths and
    // offsets below all start from this value.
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
        // State and encryptor are read under one lock, so a connected state comes with the cryptor
        // installed for it. The copied reference keeps that cryptor alive while the encoding runs
        // unlocked.
        Lock guard(*this);
        if (m_iState != STATE_CONNECTED) {
            return 0;
        }
        encryptor = m_encryptor;
    }
    FComFastPackageDebugHeader header;
    header.type = FComFastPackageTypeWord(channel, debug);
    // A provisional length for the plain content, used by the log line and the byte counter; it is
    // set again once the encoded size is known.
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
        // The plaintext is a 4-byte prefix followed by the content, so 10 content bytes are
        // encoded as 14. Even empty content gives the cryptor 4 bytes to work on. The receiving
        // side strips the same 4 bytes in add_fast_regular_package().
        std::unique_ptr<unsigned char[]> plain = newBytes(length + 4);
        const uint32_t prefix = nextPrefix();
        std::memcpy(plain.get(), &prefix, 4);
        if (length > 0) {
            std::memcpy(plain.get() + 4, data, static_cast<size_t>(length));
        }
        // Encoding may enlarge the body, so the limit is tested again on the real size. Nothing
        // has reached a transporter yet, and a failure loses just this package.
        if (encryptor->encode(plain.get(), length + 4, encoded) != F_ENC_OK ||
            encoded.Size() > static_cast<long>(0xFFFFFFFFu) - headerSize) {
            logLine("sendFastPackage: encoding failed, package not sent, ID=", header.type);
            onPackagerProtocolError(this, PROTOCOL_ERROR_ENCRYPTION_FAILED);
            return 0;
        }
        // From here body points into encoded, which is declared outside this block so that it
        // lives until the copy into the wire block.
        body = encoded.Data();
        bodyLength = encoded.Size();
    }
    // The peer reads header.length minus the header size as the body, so this has to count the
    // encoded bytes and not the caller's length.
    header.length = static_cast<uint32_t>(headerSize + bodyLength);
    WireBlock block{newBytes(headerSize + bodyLength), headerSize + bodyLength};
    long room = headerSize;
    if (debug) {
        FSerializer<FComFastPackageDebugHeader, unsigned char>::encode(header, block.bytes.get(), room);
    } else {
        FSerializer<FComFastPackageHeader, unsigned char>::encode(header, block.bytes.get(), room);
    }
    if (bodyLength > 0) {
        std::memcpy(block.bytes.get() + headerSize, body, static_cast<size_t>(bodyLength));
    }
    FComSendBuffer buffer;
    moveInto(buffer, std::move(block));

    FRef<FComTransporter> chosen;
    bool ready = false;
    {
        // The channel's own transporter is taken only when it is connected and its ready flag is
        // set; otherwise the main one stays chosen. The flag is set after the channel handshake
        // has been handed over, so no fast package goes ahead of it there. The reference taken
        // here keeps the transporter alive for the send after the lock is released.
        Lock guard(m_transporterLock);
        chosen = m_main;
        FRef<FComTransporter> own = m_channels.Item(channel, FRef<FComTransporter>());
        if (own && own->State() == FComTransporter::STATE_CONNECTED && readyFlag(own.get())) {
            chosen = own;
            ready = true;
        }
    }
    // The own transporter's flag was already tested under the lock; the main one, as the fallback,
    // is tested here. With neither ready the package is dropped and not queued for later, since
    // fast packages are unconfirmed.
    if (chosen && (ready || readyFlag(chosen.get()))) {
        logLine("Sending fastpacket on transporter", chosen->LogId());
        chosen->send(buffer);
    } else {
        logLine("transporter not ready to send fastpacket", chosen ? chosen->LogId() : FGStr<char>());
    }
    m_llBytesSent.fetch_add(counted);
    return 0;
}

// Looks at the channel's own transporter only. A channel without one reports 0, even though its
// fast packages then go out through the main transporter.
long FComPackager::getFastPackageQueueSize(int channel) const
{
    Lock guard(m_transporterLock);
    const FRef<FComTransporter> transporter = m_channels.Item(channel, FRef<FComTransporter>());
    return transporter ? transporter->SendQueueSize() : 0;
}

// Returns true when a package was consumed, which tells receiveLoop() to look for the next one.
// Until the whole package is waiting the header is only peeked: with a 100-byte body of which 60
// bytes have arrived, nothing is taken and the next call starts at the same header again.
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
    // Takes the header that was peeked above off the transporter. Its fields are already decoded,
    // so the bytes are discarded and only the count matters.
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
    // A package without a body is consumed and counted but ends here, so onFastPackageReceived()
    // is not called for it.
    if (header.length == static_cast<uint32_t>(headerSize)) {
        logLine("Empty fast package received", transporter->LogId());
        return true;
    }
    // Greater than zero here: shorter lengths were refused above and an equal one has just
    // returned.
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
    // The length now means the body alone, because add_fast_regular_package() reads it as the size
    // of the content to decrypt. That method puts a header size back on before the handler sees
    // it.
    add_fast_regular_package(package);
    return true;
}

// Fast packages have no ids to check and no receive queue: each one is decrypted if a cryptor is
// installed and handed straight to the handler.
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
        // A plaintext of 14 bytes becomes 10: bytes 4 to 13 move to the front. The ranges overlap,
        // which memmove allows and memcpy does not. A plaintext shorter than 4 bytes is passed on
        // unchanged.
        if (contentLength >= 4) {
            // The sender's random prefix goes; the block keeps its allocation.
            std::memmove(block, block + 4, static_cast<size_t>(contentLength - 4));
            contentLength -= 4;
        }
        // The encoded content is freed only now, after decode() has read it; the package then owns
        // the decoded block instead.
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
    // The handler gets a plain pointer, kept valid during the call by the reference this method
    // holds.
    onFastPackageReceived(this, package.get());
}

void FComPackager::send_channel_handshake(int channel)
{
    FComPackage handshake;
    {
        // The guid is the one handle_key_reply() stored, so the key reply has to be processed
        // before this runs for the handshake to carry it. This lock is released before the
        // transporter lock is taken.
        Lock guard(*this);
        handshake.magic = m_dwMagic;
        handshake.guid = m_guidPackage;
    }
    handshake.length = static_cast<uint32_t>(kHeader);
    handshake.id = FComPackageChannelHandshake;
    handshake.confirmId = 0;
    handshake.answerToId = 0;
    handshake.errorCode = 0;
    // This package has no content, and its crc field carries the channel number instead of a
    // checksum.
    handshake.crc = static_cast<uint32_t>(channel);
    // Held until the ready flag is set. sendFastPackage() tests the flag of a channel's
    // transporter under the same lock, so it cannot choose this one before the handshake has been
    // handed over.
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
        // The channels leave the table under the lock, but disconnect() runs after it is released;
        // the references in retired keep the transporters alive until then.
        Lock guard(m_transporterLock);
        retired = retireChannelsLocked();
    }
    for (auto& transporter : retired) {
        transporter->disconnect();
    }
}

}  // namespace FSpace
