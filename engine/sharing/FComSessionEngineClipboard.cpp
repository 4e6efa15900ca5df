// Clipboard transfer between a sharer and its controllers: parts of 50000
// bytes in engine slots, reassembled by the receiver, acknowledged in a slot
// of the receiver's own.

#include <string>
#include <vector>

#include "CNSLog.h"
#include "FComSessionEngine.h"

namespace FSpace {

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;

const wchar_t* const kTransferName = L"ENGINEDATA::CLIPBOARDBINARY";
const wchar_t* const kAckName = L"ENGINEDATA::CLIPBOARDBINARY::ACK";

}  // namespace

bool FComSessionEngine::isClipboardAllowed()
{
    FReference<FComSession> session = Session();
    if (!session) {
        return false;
    }
    const int own = session->ClientId();
    return (isSharingDesktop(own) && isAnyClientCotrolAllowed()) ||
           (isClientControlAllowed(own) && isAnyClientSharingDesktop());
}

void FComSessionEngine::sendClipboardData(int clientId, FRef<TFBinary<unsigned char>> data)
{
    if (!isClipboardAllowed()) {
        return;
    }
    Guard starting(m_clipboardStartLock);
    // One transfer at a time: the previous one's parts all go out first.
    if (m_clipboardThread.isRunning() && m_clipboardThread.waitForThread() != 0) {
        return;
    }
    m_clipboardThread.setRunning(true);
    using Body = FDelegator2V<FComSessionEngine, int, FRef<TFBinary<unsigned char>>>;
    m_clipboardThread.execute(new FExecutor2V<int, FRef<TFBinary<unsigned char>>>(
        new Body(this, &FComSessionEngine::sendClipboardDataThreaded), clientId, data));
}

void FComSessionEngine::waitForClipboardThread()
{
    Guard starting(m_clipboardStartLock);
    if (m_clipboardThread.isRunning()) {
        m_clipboardThread.waitForThread();
    }
}

void FComSessionEngine::sendClipboardDataThreaded(int clientId, FRef<TFBinary<unsigned char>> data)
{
    if (!data) {
        return;
    }
    FRef<TFBinary<unsigned char>> copy(new TFBinary<unsigned char>(data->Data(), data->Size()));
    data = nullptr;
    FRef<FClipboardSplitter> splitter = m_splitters->createClipboardSplitter(FGStr<wchar_t>(kTransferName));
    const FMap<FGStr<wchar_t>, FRef<TFBinary<unsigned char>>> parts = splitter->split(copy);
    // The sharer takes the parts from its controller only on the controller's
    // word on the engine channel: the slots carry the sharer's id.
    std::vector<FEngineSlotProofs::Entry> proofs;
    for (long i = 0; i < parts.getCount(); ++i) {
        proofs.push_back(FEngineSlotProofs::Entry{
            std::wstring(parts[i].key.c_str()),
            FEngineSlotProofs::digestOfBytes(parts[i].value ? *parts[i].value : TFBinary<unsigned char>())});
    }
    sendProofs(clientId, proofs, false);
    for (long i = 0; i < parts.getCount(); ++i) {
        const FRef<TFBinary<unsigned char>>& bytes = parts[i].value;
        // The empty last part of an exact multiple (or of an empty
        // clipboard) is taken by no receiver, but peers see the same slots.
        Slot slot(FComSessionSlotKey(parts[i].key.c_str(), clientId));
        if (bytes) {
            slot.setBinary(*bytes, Slot::TypeBinary);
        } else {
            slot.setBinary(TFBinary<unsigned char>(), Slot::TypeBinary);
        }
        setServiceSlot(slot);
    }
}

void FComSessionEngine::clipboardSlotUpdated(const FComSessionSlotKey& key)
{
    FReference<FComSession> session = Session();
    if (!session) {
        return;
    }
    Guard receiving(m_clipboardReceiveLock);
    if (!isClipboardAllowed()) {
        m_clipboardMerger = nullptr;
        m_clipboardHeld.store(0);
        return;
    }
    if (!isClipboardPeer(*session, key.ClientId())) {
        // Not this client's to take, nor to clear: the transfer in progress goes on.
        return;
    }
    Slot slot(key);
    if (!getServiceSlot(slot) || !Slot::isBinaryType(slot.Type()) || slot.BinarySize() == 0) {
        return;
    }
    const TFBinary<unsigned char> bytes = slot.BinaryValue();
    FGStr<wchar_t> name;
    unsigned int id = 0;
    long total = 0;
    long partSize = 0;
    long index = 0;
    if (FClipboardMerger::decodeHeader(key.Name(), name, id, total, partSize, index)) {
        // Left in place until its writer's word comes.
        if (clipboardWriter(*session, key, slot) == 0) {
            return;
        }
        bool taken = false;
        if (m_clipboardMerger && m_clipboardMerger->ID() == id) {
            taken = m_clipboardMerger->addPart(key.Name(), bytes);
        } else if (m_clipboardMerger && m_clipboardMerger->ID() > id) {
            taken = true;  // a part of an older transfer: ignored
        }
        if (!taken) {
            // A newer transfer, or one that refused the part, starts over.
            m_clipboardMerger = FRef<FClipboardMerger>(new FClipboardMerger(id, total, partSize));
            if (!m_clipboardMerger->addPart(key.Name(), bytes)) {
                m_clipboardMerger = nullptr;
            }
        }
        if (m_clipboardMerger && m_clipboardMerger->isComplete()) {
            completeTransfer(session, key.ClientId());
        }
    }
    m_clipboardHeld.store(m_clipboardMerger ? m_clipboardMerger->heldBytes() : 0);
    clearServiceSlot(key);
}

bool FComSessionEngine::isClipboardPeer(FComSession& session, int owner)
{
    const int own = session.ClientId();
    if (owner == own) {
        // A controller writes its parts under the sharer's id.
        return LocalStream() && isSharingDesktop(own) && isAnyClientCotrolAllowed();
    }
    // Elsewhere only the sharer of a stream this client controls.
    if (owner == 0 || !isSharingDesktop(owner) || !getClientControlAllowed(own, owner)) {
        return false;
    }
    const RemoteStreamList streams = RemoteStreams();
    for (long i = 0; i < streams.getCount(); ++i) {
        if (streams[i] && streams[i]->GetKey().iClientId == owner) {
            return true;
        }
    }
    return false;
}

void FComSessionEngine::completeTransfer(FReference<FComSession> session, int partsOwner)
{
    const TFBinary<unsigned char>& whole = m_clipboardMerger->getBinary();
    FRef<TFBinary<unsigned char>> bytes(new TFBinary<unsigned char>(whole.Data(), whole.Size()));
    const std::string ack = std::to_string(m_clipboardMerger->ID());
    m_clipboardMerger = nullptr;
    const int own = session->ClientId();
    Slot slot(FComSessionSlotKey(kAckName, own));
    TFBinary<unsigned char> value(reinterpret_cast<const unsigned char*>(ack.c_str()),
                                  static_cast<long>(ack.size()) + 1);
    slot.setBinary(value, Slot::TypeBinary);
    setServiceSlot(slot);
    FRef<FComSessionEngineStream> local = LocalStream();
    if (local && partsOwner == own) {
        // The compressor notes the new clipboard version, so that it is not
        // sent back.
        local->Compressor()->setClipboardData(bytes);
        return;
    }
    ClipboardTextReceivedArg arg;
    arg.iClientId = partsOwner;
    arg.data = bytes;
    ClipboardTextReceived.raise(this, arg);
}

}  // namespace FSpace
