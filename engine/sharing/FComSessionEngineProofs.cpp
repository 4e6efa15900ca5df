// Who wrote an engine slot: each engine tells the others on the engine
// channel what its own slots hold, and believes another's slot only when the
// value there is one its owner told of.

#include <chrono>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "FComSessionEngine.h"

namespace FSpace {

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;
using Entry = FEngineSlotProofs::Entry;

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isClipboardPart(const std::wstring& name)
{
    static const std::wstring prefix = L"ENGINEDATA::CLIPBOARDBINARY,";
    return name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void FComSessionEngine::announceOwn(const std::vector<Entry>& entries)
{
    std::vector<Entry> changed;
    for (const Entry& entry : entries) {
        if (m_proofs.recordOwn(entry.name, entry.digest)) {
            changed.push_back(entry);
        }
    }
    sendProofs(0, changed, false);
}

void FComSessionEngine::sendProofs(int target, const std::vector<Entry>& entries, bool answer)
{
    FReference<FComSession> session = Session();
    if (!session || entries.empty()) {
        return;
    }
    const std::vector<TFBinary<unsigned char>> payloads = FEngineSlotProofs::encode(entries);
    for (size_t i = 0; i < payloads.size(); ++i) {
        FComSessionEngineDataHeader header;
        header.key = FEngineKey(session->ClientId(), 0, 0);
        header.iType = FComSessionEngineDataHeader::SlotProofs;
        // Only the last piece of an answer ends it: what it still leaves out
        // was none of the pieces.
        header.iParameter = answer && i + 1 == payloads.size() ? 1 : 0;
        sendData(target, header, FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(payloads[i])));
    }
}

void FComSessionEngine::onProofsReceived(int clientId, const FComSessionEngineDataHeader& header,
                                         const FRef<TFBinary<unsigned char>>& payload)
{
    FReference<FComSession> session = Session();
    if (!session || clientId == 0 || clientId == session->ClientId()) {
        return;
    }
    std::vector<Entry> entries;
    if (payload && !FEngineSlotProofs::decode(payload->Data(), static_cast<size_t>(payload->Size()), entries)) {
        CNSLog("FComSessionEngine: client %d sent slot proofs that end inside an entry; the rest was dropped",
               clientId);
    }
    std::vector<std::wstring> dropped;
    const std::vector<std::wstring> awaited = m_proofs.prove(clientId, entries, header.iParameter == 1, &dropped);
    if (!dropped.empty()) {
        if (noteOnce(clientId, &SharerNotes::forgedLogged)) {
            CNSLog("FComSessionEngine: %zu slot values under the id of client %d (%ls among them) are not its own; "
                   "they were ignored",
                   dropped.size(), clientId, dropped.front().c_str());
        }
    }
    const int own = session->ClientId();
    bool pictures = false;
    for (const std::wstring& name : awaited) {
        if (!isClipboardPart(name)) {
            onServiceSlotUpdated(FComSessionSlotKey(name.c_str(), clientId));
            pictures = pictures || name.compare(0, 12, L"ENGINEDATA::") == 0;
        }
    }
    // A controller's parts wait under this sharer's own id.
    for (const Entry& entry : entries) {
        if (isClipboardPart(entry.name)) {
            for (int owner : {own, clientId}) {
                Slot slot(FComSessionSlotKey(entry.name.c_str(), owner));
                if (getServiceSlot(slot)) {
                    clipboardSlotUpdated(slot.Key());
                }
            }
        }
    }
    if (pictures) {
        // The flush of their group may have come before the word that made them count.
        const RemoteStreamList streams = RemoteStreams();
        for (long i = 0; i < streams.getCount(); ++i) {
            if (streams[i]->GetKey().iClientId == clientId) {
                streams[i]->Decompressor()->forceRender(false);
            }
        }
    }
}

void FComSessionEngine::onProofsAsked(int clientId)
{
    FReference<FComSession> session = Session();
    if (!session || clientId == 0 || clientId == session->ClientId()) {
        return;
    }
    const long long now = nowMs();
    {
        Guard guard(*this);
        SharerNotes& notes = m_sharers[clientId];
        // An asker gets one answer per interval, however often it asks.
        if (now - notes.answeredMs < static_cast<long long>(m_timing.proofAskMs) / 2) {
            return;
        }
        notes.answeredMs = now;
    }
    std::vector<Entry> own = m_proofs.own();
    if (own.empty()) {
        // An empty answer still tells the asker that nothing it holds is ours.
        own.push_back(Entry{L"", FEngineSlotProofs::digestOfEmpty()});
    }
    sendProofs(clientId, own, true);
}

bool FComSessionEngine::provenSlot(int owner, const FComSessionSlotKey& key, const Slot* slot, bool consume)
{
    const std::wstring name(key.NameText());
    if (m_proofs.proven(owner, name, FEngineSlotProofs::digestOf(slot), consume)) {
        return true;
    }
    // A stopped engine takes no channel data, so it keeps nothing for later either.
    if (State() != ServiceRunning) {
        return false;
    }
    if (m_proofs.hold(owner, name)) {
        CNSLog("FComSessionEngine: slot %ls under the id of client %d holds a value that client did not announce; "
               "it counts only once it does",
               name.c_str(), owner);
    }
    askForProofs(owner);
    return false;
}

void FComSessionEngine::askForProofs(int owner)
{
    if (!m_proofs.shouldAsk(owner, nowMs(), m_timing.proofAskMs)) {
        return;
    }
    FReference<FComSession> session = Session();
    if (!session) {
        return;
    }
    FComSessionEngineDataHeader header;
    header.key = FEngineKey(owner, 0, 0);
    header.iType = FComSessionEngineDataHeader::AskForProofs;
    sendData(owner, header, FRef<TFBinary<unsigned char>>());
}

void FComSessionEngine::askForDueProofs()
{
    // An ask, or its answer, can miss a joiner whose tunnel was not ready yet.
    for (int owner : m_proofs.owners()) {
        askForProofs(owner);
    }
}

int FComSessionEngine::clipboardWriter(FComSession& session, const FComSessionSlotKey& key, const Slot& slot)
{
    const int own = session.ClientId();
    const std::wstring name(key.NameText());
    const FEngineSlotProofs::Digest digest = FEngineSlotProofs::digestOf(&slot);
    if (key.ClientId() != own) {
        return provenSlot(key.ClientId(), key, &slot, true) ? key.ClientId() : 0;
    }
    // A controller writes its parts under this sharer's id and tells it so.
    std::vector<int> controllers;
    const FComSession::ClientList clients = session.Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        const int id = clients[i]->ClientId();
        if (id != own && getClientControlAllowed(id, own)) {
            controllers.push_back(id);
        }
    }
    const int writer = m_proofs.provenBy(controllers, name, digest, true);
    if (writer == 0) {
        if (noteOnce(own, &SharerNotes::forgedLogged)) {
            CNSLog("FComSessionEngine: clipboard part %ls holds a value no controller announced; it waits for one",
                   name.c_str());
        }
    }
    return writer;
}

}  // namespace FSpace
