// The engine channel: the writer, the reader that cuts whole messages out of
// what each client sent, and the dispatcher.

#include <exception>
#include <string>

#include "CNSLog.h"
#include "FComSessionEngine.h"

namespace FSpace {

// Sets the length in the caller's header to 24 plus the payload size, so a payload of 100 bytes
// gives 124 and a null payload gives 24. The caller need not fill that field.
bool FComSessionEngine::sendData(int target, FComSessionEngineDataHeader& header,
                                 FRef<TFBinary<unsigned char>> payload)
{
    const long size = payload ? payload->Size() : 0;
    header.iLength = static_cast<int32_t>(FComSessionEngineDataHeader::Size + size);
    // Header and payload are joined in one buffer and sent with one call, so nothing can come
    // between them; the reader depends on the payload following its header directly.
    TFBinary<unsigned char> message;
    message.append(header);
    if (size > 0) {
        message.append(payload->Data(), size);
    }
    FReference<FComSession> session = Session();
    if (session && session->isTunnelSenderUnproven()) {
        // Receivers drop what a relay or a direct link brings, since any
        // participant can write it in our name: the server names us instead.
        int jobId = 0;
        return session->sendData(target, EngineChannel, message.Data(), message.Size(), &jobId,
                                 FComSessionTunnel::iTunnelSendPriority);
    }
    return sendTunnelData(target, message.Data(), message.Size(), true);
}

// Must choose the path by the same test as sendData, or the answer would be about a queue that the
// data will not use.
bool FComSessionEngine::canSendEngineData()
{
    FReference<FComSession> session = Session();
    if (session && session->isTunnelSenderUnproven()) {
        return canSendData(FComSessionTunnel::iTunnelSendPriority);
    }
    return canSendTunnelData();
}

// The text travels without its terminating zero; the receiver takes its length from the header.
// Null or empty text sends a bare header.
int FComSessionEngine::sendCommand(int destination, const FEngineKey& key, const char* text)
{
    FComSessionEngineDataHeader header;
    header.key = key;
    header.iType = FComSessionEngineDataHeader::Command;
    FRef<TFBinary<unsigned char>> payload(new TFBinary<unsigned char>());
    if (text != nullptr && text[0] != 0) {
        payload->assign(reinterpret_cast<const unsigned char*>(text), static_cast<long>(std::char_traits<char>::length(text)));
    }
    return sendData(destination, header, payload) ? 1 : 0;
}

// One notification may stand for several messages or for a piece of one, so the buffered size
// decides, not the length passed in. The loop runs until no whole message is left.
void FComSessionEngine::onChannelDataNotification(int clientId, long /*length*/)
{
    const long max = static_cast<long>(FComGetEngineMessageMaxLength());
    for (;;) {
        const long waiting = getDataSize(clientId);
        if (waiting < FComSessionEngineDataHeader::Size) {
            return;
        }
        // The header is only peeked at, because it must stay in the buffer if the rest has not
        // arrived. With a length of 124 and 80 bytes waiting, the method returns with all 80 in
        // place and goes on once 44 more have come.
        const void* front = nullptr;
        if (!peekData(clientId, &front, FComSessionEngineDataHeader::Size) || front == nullptr) {
            return;
        }
        FComSessionEngineDataHeader header;
        header.read(static_cast<const unsigned char*>(front));
        // Checked before the wait below: a length that is too large would leave the client's
        // buffer waiting for bytes that may never come, and one under 24 would make the payload
        // size negative.
        if (header.iLength < FComSessionEngineDataHeader::Size || header.iLength > max) {
            discardFraming(clientId, waiting, header.iLength);
            return;
        }
        if (waiting < header.iLength) {
            return;
        }
        unsigned char head[FComSessionEngineDataHeader::Size];
        if (!receiveData(clientId, head, FComSessionEngineDataHeader::Size)) {
            return;
        }
        // Stays null for a message that is only a header, so the handlers must test it before use.
        FRef<TFBinary<unsigned char>> payload;
        if (header.iLength > FComSessionEngineDataHeader::Size) {
            payload = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
            if (!receiveData(clientId, *payload, header.iLength - FComSessionEngineDataHeader::Size)) {
                return;
            }
        }
        onDataReceived(clientId, header, payload);
    }
}

// Test and set happen under one lock, so only one of several threads gets true. The member pointer
// selects the flag, and a client without notes gets them here.
bool FComSessionEngine::noteOnce(int clientId, bool SharerNotes::*flag)
{
    Guard guard(*this);
    SharerNotes& notes = m_sharers[clientId];
    const bool first = !(notes.*flag);
    notes.*flag = true;
    return first;
}

// After a bad length nothing marks where the next message starts, so all waiting bytes go. The
// discard happens each time, the log entry once per client.
void FComSessionEngine::discardFraming(int clientId, long waiting, int32_t length)
{
    TFBinary<unsigned char> dropped;
    receiveData(clientId, dropped, -1);
    if (noteOnce(clientId, &SharerNotes::framingLogged)) {
        CNSLog("FComSessionEngine: client %d sent an engine message of length %d; its %ld waiting bytes were "
               "discarded",
               clientId, length, waiting);
    }
}

// The key means different things by type: in a command it names the sharer addressed, in frame
// data it must name the sender. Unknown types are ignored.
void FComSessionEngine::onDataReceived(int clientId, const FComSessionEngineDataHeader& header,
                                       FRef<TFBinary<unsigned char>> payload)
{
    switch (header.iType) {
    case FComSessionEngineDataHeader::Command: {
        // Copied because the payload has no terminating zero, which ProcessCommand relies on.
        std::string text;
        if (payload && payload->Size() > 0) {
            text.assign(reinterpret_cast<const char*>(payload->Data()), static_cast<size_t>(payload->Size()));
        }
        FReference<FComSession> session = Session();
        // Every command reaches every participant; only the sharer it names
        // carries it out.
        if (!session || header.key.iClientId != session->ClientId()) {
            return;
        }
        onStreamCommandReceived(clientId, header, text.c_str());
        return;
    }
    case FComSessionEngineDataHeader::FrameData:
        if (header.key.iClientId != clientId) {
            if (noteOnce(clientId, &SharerNotes::badFrameLogged)) {
                CNSLog("FComSessionEngine: client %d sent frame data under the key of client %d; dropped", clientId,
                       header.key.iClientId);
            }
            return;
        }
        onDataForStreamReceived(clientId, header, payload);
        return;
    case FComSessionEngineDataHeader::SlotProofs:
        onProofsReceived(clientId, header, payload);
        return;
    case FComSessionEngineDataHeader::AskForProofs:
        onProofsAsked(clientId);
        return;
    default:
        return;
    }
}

// The sender's id goes along because the control checks need it. Without a local stream the
// command is dropped.
void FComSessionEngine::onStreamCommandReceived(int clientId, const FComSessionEngineDataHeader& /*header*/,
                                                const char* text)
{
    FRef<FComSessionEngineStream> local = LocalStream();
    if (local) {
        local->ProcessCommand(clientId, text);
    }
}

// The stream is created by its first frame if need be, so frames may arrive before the
// announcement in the slot. No stream comes back for an ended key, for example, and the frame is
// then dropped.
void FComSessionEngine::onDataForStreamReceived(int /*clientId*/, const FComSessionEngineDataHeader& header,
                                                FRef<TFBinary<unsigned char>> payload)
{
    FRef<FComSessionEngineRemoteStream> stream = addOrGetRemoteStream(header.key);
    if (!stream) {
        return;
    }
    // Caught here so that a frame the decoder rejects costs only itself, and the reader loop goes
    // on with the next message.
    try {
        stream->ProcessData(payload);
    } catch (const std::exception& e) {
        CNSLog("FComSessionEngine: the decoder of client %d failed on a frame: %s", header.key.iClientId, e.what());
    } catch (...) {
        CNSLog("FComSessionEngine: the decoder of client %d failed on a frame", header.key.iClientId);
    }
}

}  // namespace FSpace
