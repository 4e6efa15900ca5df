// The viewing side and the engine's slots: remote streams, the slot router,
// the stream announcements and the recording switch.

#include <cwchar>
#include <exception>

#include "CNSLog.h"
#include "FComSessionEngine.h"
#include "FEngineConferenceDecompressor.h"
#include "FEngineSimpleCodec.h"

namespace FSpace {

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;

const wchar_t* const kEngineData = L"ENGINEDATA::";
// Must equal the number of characters in the prefix: 10 letters and 2 colons. The router skips
// this many to reach the rest of the name.
constexpr size_t kEngineDataLength = 12;

// The binary value of one of the engine's slots (empty when it cannot be read).
TFBinary<unsigned char> readBinary(FComSessionService& service, const FComSessionSlotKey& key)
{
    Slot slot(key);
    if (!service.getServiceSlot(slot)) {
        return TFBinary<unsigned char>();
    }
    return slot.BinaryValue();
}

// Another client's engine slot: its header taken off the value, false when
// it cannot be read, is shorter than a header, or names another sharer's key
// (a participant may only speak for its own streams).
bool readOthersValue(FComSessionService& service, const FComSessionSlotKey& key, FComSessionEngineDataHeader& header,
                     TFBinary<unsigned char>& value)
{
    // The caller's value is filled even when the result is false, and the router uses its size to
    // tell a cleared slot from a malformed one. On success it holds only the bytes behind the
    // 24-byte header.
    value = readBinary(service, key);
    return header.Deserialize(value) && header.key.iClientId == key.ClientId();
}

}  // namespace

// ---------------------------------------------------------------------------
// Announcements and slot writes

void FComSessionEngine::updateStreamSlot(const FEngineKey& key, bool ended, FEngineDataHeader::SuggestedViewMode mode)
{
    // The announcement is a header without payload; its parameter carries the suggested view mode,
    // which the viewers compare with the one they have. It belongs to no picture group, so both
    // group flags are false.
    FComSessionEngineDataHeader header;
    header.key = key;
    header.iType = ended ? FComSessionEngineDataHeader::StreamRemoved : FComSessionEngineDataHeader::StreamStarted;
    header.iParameter = mode;
    sendDataToSlot(FGStr<wchar_t>(L"CURRENTSTREAM"), header, FRef<TFBinary<unsigned char>>(), false, false);
}

// Clipboard parts are stored bare, without a header, so a reader must not try to take one off
// them. Other names get the header in front, even when there are no data.
TFBinary<unsigned char> FComSessionEngine::engineSlotValue(const FGStr<wchar_t>& name,
                                                           const FComSessionEngineDataHeader& header,
                                                           const FRef<TFBinary<unsigned char>>& data)
{
    TFBinary<unsigned char> value;
    if (!engineBeginsWith(name.c_str(), L"ENGINEDATA::CLIPBOARDBINARY")) {
        value.append(header);
    }
    if (data && data->Size() > 0) {
        value.append(data->Data(), data->Size());
    }
    return value;
}

// The value is built once and used for both the digest and the write, since viewers compare the
// digest of what they read with the announced one. The announcement goes first, so that the value
// can be proven as soon as it arrives.
bool FComSessionEngine::sendDataToSlot(const FGStr<wchar_t>& name, FComSessionEngineDataHeader& header,
                                       FRef<TFBinary<unsigned char>> data, bool firstOfGroup, bool lastOfGroup)
{
    if (!Session()) {
        return false;
    }
    const TFBinary<unsigned char> value = engineSlotValue(name, header, data);
    announceOwn({FEngineSlotProofs::Entry{std::wstring(name.c_str()), FEngineSlotProofs::digestOfBytes(value)}});
    return writeEngineSlot(name, value, firstOfGroup, lastOfGroup);
}

// Writes a value under this client's own id. A caller that comes here directly must have announced
// the value itself, or the viewers will not accept it. The first and last flags put the slots of
// one picture between a begin and an end of update.
bool FComSessionEngine::writeEngineSlot(const FGStr<wchar_t>& name, const TFBinary<unsigned char>& value,
                                        bool firstOfGroup, bool lastOfGroup)
{
    FReference<FComSession> session = Session();
    if (!session) {
        return false;
    }
    if (firstOfGroup) {
        session->sendBeginUpdateSlots(ImagePrefix);
    }
    Slot slot(FComSessionSlotKey(name.c_str(), session->ClientId()));
    slot.setBinary(value, Slot::TypeBinary);
    int job = 0;
    const bool sent = setServiceSlot(slot, &job);
    if (lastOfGroup) {
        // The group may end only after its last write is done, so the job is noted here and its
        // completion closes the group.
        if (job != 0) {
            setPendingJob(job);
        } else {
            // Nothing was queued (an unchanged value or a refused write): no
            // completion will come, so the group ends now; left open, the
            // viewers would never draw it.
            session->sendEndUpdateSlots(ImagePrefix);
        }
    }
    return sent;
}

// The names come without the "ENGINEDATA::" prefix, which is added both for the announcement and
// for the slot itself. The announcement goes out first and the slots are cleared after it.
void FComSessionEngine::clearCompressorSlots(FReference<FComSession> session, const FList<FGStr<wchar_t>>& names)
{
    if (!session) {
        return;
    }
    const int own = session->ClientId();
    // The viewers drop what they kept of these names only on the owner's word.
    std::vector<FEngineSlotProofs::Entry> cleared;
    for (long i = 0; i < names.getCount(); ++i) {
        cleared.push_back(FEngineSlotProofs::Entry{std::wstring(kEngineData) + names[i].c_str(),
                                                   FEngineSlotProofs::digestOfEmpty()});
    }
    cleared.push_back(FEngineSlotProofs::Entry{L"ENGINEDATA::*", FEngineSlotProofs::digestOfEmpty()});
    m_proofs.forgetOwn(kEngineData);
    // Sent directly and not through announceOwn, which would leave out entries that recordOwn does
    // not report as changed.
    sendProofs(0, cleared, false);
    for (long i = 0; i < names.getCount(); ++i) {
        FGStr<wchar_t> name(kEngineData);
        name += FStrToken<wchar_t>(names[i].c_str(), names[i].length());
        Slot slot(FComSessionSlotKey(name.c_str(), own));
        slot.clearValue();
        setServiceSlot(slot);
    }
    clearServiceSlot(FComSessionSlotKey(L"ENGINEDATA::*", own));
}

// ---------------------------------------------------------------------------
// The recording switch

void FComSessionEngine::setRecorderToStreams()
{
    // Hands the current recorder, or none, to the local stream and all remote ones, then publishes
    // the state in this client's RECORDING slot. It takes the service lock itself and writes the
    // slot only after releasing it.
    bool recording = false;
    {
        Guard guard(*this);
        if (m_localStream) {
            m_localStream->Compressor()->Recorder(m_recorder);
        }
        for (long i = 0; i < m_remoteStreams.getCount(); ++i) {
            m_remoteStreams[i]->Decompressor()->Recorder(m_recorder);
        }
        // Read under the same lock as the hand-over, so the published flag matches what the
        // streams were given.
        recording = static_cast<bool>(m_recorder);
    }
    FReference<FComSession> session = Session();
    if (!session) {
        return;
    }
    Slot slot(FComSessionSlotKey(L"RECORDING", session->ClientId()));
    slot = recording;
    // The digest is taken from the very slot that is written next, and it must be recorded before
    // checkRecording can accept the own flag.
    announceOwn({FEngineSlotProofs::Entry{L"RECORDING", FEngineSlotProofs::digestOf(&slot)}});
    setServiceSlot(slot);
}

// Works out both flags from scratch over all clients in the session, so a client that has left
// stops counting at the next call. If this client does not record, and of two others one does, the
// result is local false and others true.
void FComSessionEngine::checkRecording()
{
    FReference<FComSession> session = Session();
    if (!session || !session->LocalClient()) {
        return;
    }
    const int own = session->ClientId();
    bool local = false;
    bool others = false;
    const FComSession::ClientList clients = session->Clients();
    for (long i = 0; i < clients.getCount(); ++i) {
        const int id = clients[i]->ClientId();
        Slot slot(FComSessionSlotKey(L"RECORDING", id));
        // A flag counts only as its owner said it on the engine channel; the
        // own one only as this engine wrote it.
        const bool read = getServiceSlot(slot) && slot.Type() == Slot::TypeBool && slot.BoolValue();
        const FEngineSlotProofs::Digest digest = FEngineSlotProofs::digestOf(&slot);
        const bool records = read && (id == own ? m_proofs.isOwn(L"RECORDING", digest)
                                                : m_proofs.proven(id, L"RECORDING", digest, false));
        if (id == own) {
            local = records;
        } else if (records) {
            others = true;
        }
    }
    RecordStateChangedArg arg;
    {
        // Comparing and storing under one lock means that a change is reported once, even when two
        // threads arrive together. The event is raised after the lock is released, so its handlers
        // do not run under it.
        Guard guard(m_recordingLock);
        if (local == m_bRecordingLocal && others == m_bRecordingOthers) {
            return;
        }
        m_bRecordingLocal = local;
        m_bRecordingOthers = others;
        arg.bLocal = local;
        arg.bOthers = others;
    }
    RecordStateChanged.raise(this, arg);
}

// ---------------------------------------------------------------------------
// Remote streams

void FComSessionEngine::onRemoteStreamAdded(FRef<FComSessionEngineRemoteStream> stream)
{
    FComSessionEngineEventArgs arg{stream};
    RemoteStreamAdded.raise(this, arg);
}

void FComSessionEngine::onRemoteStreamRemoved(FRef<FComSessionEngineRemoteStream> stream)
{
    FComSessionEngineEventArgs arg{stream};
    RemoteStreamRemoved.raise(this, arg);
}

FComSessionEngine::RemoteStreamList FComSessionEngine::RemoteStreams()
{
    // Returned by value, so callers can walk the list and call into the streams without holding
    // the lock.
    Guard guard(*this);
    return m_remoteStreams;
}

// The caller holds the service lock. The look-up uses find and not the index operator, so asking
// about a stranger creates no notes for it.
bool FComSessionEngine::isRemovedKey(const FEngineKey& key)
{
    const auto notes = m_sharers.find(key.iClientId);
    if (notes == m_sharers.end()) {
        return false;
    }
    for (const FEngineKey& removed : notes->second.removedKeys) {
        if (removed == key) {
            return true;
        }
    }
    return false;
}

// The caller holds the service lock. The list is bounded per sharer and loses its oldest keys
// first, so a sharer that keeps starting streams cannot make it grow without end.
void FComSessionEngine::addRemovedKey(const FEngineKey& key)
{
    std::deque<FEngineKey>& keys = m_sharers[key.iClientId].removedKeys;
    keys.push_back(key);
    while (keys.size() > MaxRemovedKeysPerSharer) {
        keys.pop_front();
    }
}

// The caller holds the service lock. A null result has two meanings: with ended set, the key is
// finished and must not be opened again by late data; without it, the key is simply not known yet.
FRef<FComSessionEngineRemoteStream> FComSessionEngine::findRemoteStream(const FEngineKey& key, bool& ended)
{
    ended = isRemovedKey(key);
    if (!ended) {
        for (long i = 0; i < m_remoteStreams.getCount(); ++i) {
            if (m_remoteStreams[i]->GetKey() == key) {
                return m_remoteStreams[i];
            }
        }
    }
    return FRef<FComSessionEngineRemoteStream>();
}

// Finds the stream of a key or creates it, and may return null. The work is split into two locked
// sections, because the events and recorder calls for an evicted stream have to run between them
// without the lock. Call it without holding the service lock.
FRef<FComSessionEngineRemoteStream> FComSessionEngine::addOrGetRemoteStream(const FEngineKey& key)
{
    const bool known = key.iStreamType == FComSessionEngineStreamSimple ||
                       key.iStreamType == FComSessionEngineStreamConference;
    // Asked before the lock: the session's look-up takes the base's state lock.
    const bool inSession = known && static_cast<bool>(getClient(key.iClientId));
    FRef<FComSessionEngineRemoteStream> evicted;
    {
        Guard guard(*this);
        bool ended = false;
        if (FRef<FComSessionEngineRemoteStream> found = findRemoteStream(key, ended); found || ended) {
            return found;
        }
        // Comes after the look-up, so a stream that exists is still found when its sharer has
        // left, but data that arrive late cannot open a new one.
        if (known && !inSession) {
            return FRef<FComSessionEngineRemoteStream>();
        }
        if (known) {
            long live = 0;
            long oldest = -1;
            for (long i = 0; i < m_remoteStreams.getCount(); ++i) {
                if (m_remoteStreams[i]->GetKey().iClientId == key.iClientId) {
                    ++live;
                    if (oldest < 0) {
                        oldest = i;
                    }
                }
            }
            // New streams are appended, so the sharer's first entry in the list is its oldest.
            // Taking that one out keeps the sharer at the limit once the new stream is added; the
            // streams of other sharers are not counted.
            if (live >= MaxStreamsPerSharer) {
                evicted = m_remoteStreams[oldest];
                m_remoteStreams.il_removeAt(oldest);
                // Noted as ended, or the next frame of the evicted stream would open it again and
                // push out another one.
                addRemovedKey(evicted->GetKey());
                SharerNotes& notes = m_sharers[key.iClientId];
                if (!notes.capLogged) {
                    notes.capLogged = true;
                    CNSLog("FComSessionEngine: client %d has more than %d streams; its oldest stream was ended",
                           key.iClientId, MaxStreamsPerSharer);
                }
            }
        }
    }
    // The recorder is taken off before the listeners hear of the removal. The local reference
    // keeps the stream alive until then.
    if (evicted) {
        evicted->Decompressor()->Recorder(FRef<FEngineRecorder>());
        onRemoteStreamRemoved(evicted);
    }
    FRef<FComSessionEngineRemoteStream> stream;
    {
        // The lock was free in between, so another thread may have added or ended this key.
        // Without the second look-up one key could get two streams.
        Guard guard(*this);
        bool ended = false;
        if (FRef<FComSessionEngineRemoteStream> found = findRemoteStream(key, ended); found || ended) {
            return found;
        }
        // Once the list is closed no stream is added any more, and the caller gets null.
        if (m_remoteStreamsClosed) {
            return stream;
        }
        stream = addRemoteStream(key);
    }
    // Gives the new stream the current recorder. It must come after the locked block, as the
    // method takes the service lock itself and writes a slot.
    setRecorderToStreams();
    checkRecording();
    return stream;
}

// Under the service lock, which the added hook runs in too.
FRef<FComSessionEngineRemoteStream> FComSessionEngine::addRemoteStream(const FEngineKey& key)
{
    FRef<FComSessionEngineRemoteStream> stream;
    if (key.iStreamType != FComSessionEngineStreamSimple && key.iStreamType != FComSessionEngineStreamConference) {
        return stream;
    }
    FRef<FEngineImageRenderer> renderer = createOSSpecificRenderer();
    if (!renderer) {
        // Nothing is kept about the failure, so the next data under this key try again to create a
        // renderer.
        CNSLog("FComSessionEngine: no renderer for the stream of client %d; its data are dropped", key.iClientId);
        return stream;
    }
    FRef<FEngineDecompressor> decompressor;
    if (key.iStreamType == FComSessionEngineStreamSimple) {
        decompressor = FRef<FEngineDecompressor>(new FEngineSimpleDecompressor(renderer));
    } else {
        decompressor = FRef<FEngineDecompressor>(new FEngineConferenceDecompressor(renderer));
    }
    stream = FRef<FComSessionEngineRemoteStream>(
        new FComSessionEngineRemoteStream(decompressor, renderer, key, FReference<FComSessionEngine>(this)));
    // Added to the list before the event, so that the stream is already registered when the
    // listeners hear of it.
    m_remoteStreams.add(stream);
    onRemoteStreamAdded(stream);
    return stream;
}

// Ends a stream on its owner's word. The key is noted as ended in the same locked step that takes
// the stream out, so no other thread can find it missing but not ended and create it anew.
// Recorder and event follow outside the lock; an unknown key does nothing.
void FComSessionEngine::removeRemoteStream(const FEngineKey& key)
{
    FRef<FComSessionEngineRemoteStream> taken;
    {
        Guard guard(*this);
        for (long i = 0; i < m_remoteStreams.getCount(); ++i) {
            if (m_remoteStreams[i]->GetKey() == key) {
                taken = m_remoteStreams[i];
                m_remoteStreams.il_removeAt(i);
                addRemovedKey(key);
                break;
            }
        }
    }
    if (taken) {
        taken->Decompressor()->Recorder(FRef<FEngineRecorder>());
        onRemoteStreamRemoved(taken);
    }
}

// ---------------------------------------------------------------------------
// The router

// A cleared engine slot carries no stream key: the conference viewers of its
// owner drop what they kept of it. A cleared slot of the simple codec means
// nothing to its viewer.
void FComSessionEngine::slotCleared(int clientId, const FGStr<wchar_t>& name)
{
    // An empty but non-null payload is the sign for "cleared". The walk uses the list returned by
    // RemoteStreams, so the decoders run without the service lock.
    const RemoteStreamList streams = RemoteStreams();
    for (long i = 0; i < streams.getCount(); ++i) {
        const FEngineKey k = streams[i]->GetKey();
        if (k.iClientId == clientId && k.iStreamType == FComSessionEngineStreamConference) {
            streams[i]->ProcessSlotData(name, FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>()));
        }
    }
}

// Routes one slot change by name: the recording flag, the stream announcement, clipboard parts,
// then picture data. It also runs again from onProofsReceived, when an owner's announcement
// arrives after the value. A slot refused here for want of proof is therefore not lost, and a new
// branch must bear being called twice for one change.
void FComSessionEngine::onServiceSlotUpdated(const FComSessionSlotKey& key)
{
    FReference<FComSession> session = Session();
    if (!session || !session->LocalClient()) {
        return;
    }
    const wchar_t* name = key.NameText();
    const int own = session->ClientId();
    const bool others = key.ClientId() != own;
    // Decoders and listeners run below; what they throw is logged with the slot's name and goes no
    // further.
    try {
        if (std::wcscmp(name, L"RECORDING") == 0) {
            if (others) {
                Slot slot(key);
                // The result is not needed, as checkRecording tests the proof itself. The call is
                // made for its side effect: it notes an unproven value and asks the owner about
                // it. A slot that cannot be read is passed as null.
                provenSlot(key.ClientId(), key, getServiceSlot(slot) ? &slot : nullptr, false);
            }
            checkRecording();
            return;
        }
        if (std::wcscmp(name, L"CURRENTSTREAM") == 0) {
            Slot slot(key);
            // The own announcement is ignored, since this client does not view its own stream.
            if (!others || !provenSlot(key.ClientId(), key, getServiceSlot(slot) ? &slot : nullptr, false)) {
                return;
            }
            TFBinary<unsigned char> value;
            FComSessionEngineDataHeader header;
            if (!readOthersValue(*this, key, header, value)) {
                return;
            }
            if (header.iType == FComSessionEngineDataHeader::StreamRemoved) {
                removeRemoteStream(header.key);
            } else if (header.iType == FComSessionEngineDataHeader::StreamStarted) {
                FRef<FComSessionEngineRemoteStream> stream = addOrGetRemoteStream(header.key);
                // Repeating the same mode raises nothing. The event comes before the new mode is
                // stored, so a handler finds the new mode in the argument and the old one still in
                // the stream.
                if (stream && stream->SuggestedViewMode() != header.iParameter) {
                    FComSessionEngineRemoteStream::SuggestedViewChangedArg arg{header.iParameter};
                    stream->SuggestedViewChanged.raise(stream.get(), arg);
                    stream->SuggestedViewMode(header.iParameter);
                }
            }
            return;
        }
        if (std::wcsncmp(name, kEngineData, kEngineDataLength) == 0) {
            const wchar_t* rest = name + kEngineDataLength;
            // Tested before own slots are left out, because a controller writes its clipboard
            // parts under this sharer's id. They also carry no header, so the code further down
            // could not read them.
            if (engineBeginsWith(rest, L"CLIPBOARDBINARY")) {
                clipboardSlotUpdated(key);
                return;
            }
            if (!others) {
                return;
            }
            Slot slot(key);
            // The proof is needed for a cleared slot as well: the owner announces the digest of an
            // empty value, and only then do the viewers drop what they kept.
            if (!provenSlot(key.ClientId(), key, getServiceSlot(slot) ? &slot : nullptr, true)) {
                return;
            }
            TFBinary<unsigned char> value;
            FComSessionEngineDataHeader header;
            if (!readOthersValue(*this, key, header, value)) {
                // Nothing was left to read, which is taken as a cleared slot. A value that has
                // bytes but no valid header, or another sharer's key, is ignored.
                if (value.Size() == 0) {
                    slotCleared(key.ClientId(), FGStr<wchar_t>(rest));
                }
                return;
            }
            // The key in the header picks the stream, so picture data can open it before the
            // announcement in CURRENTSTREAM has been handled.
            FRef<FComSessionEngineRemoteStream> stream = addOrGetRemoteStream(header.key);
            if (stream) {
                // The header is already off the value, and the name is passed without its prefix:
                // a slot "ENGINEDATA::X1" reaches the stream as "X1".
                FRef<TFBinary<unsigned char>> bytes(new TFBinary<unsigned char>(value.Data(), value.Size()));
                stream->ProcessSlotData(FGStr<wchar_t>(rest), bytes);
            }
        }
    } catch (const std::exception& e) {
        CNSLog("FComSessionEngine: slot %ls of client %d failed: %s", name, key.ClientId(), e.what());
    } catch (...) {
        CNSLog("FComSessionEngine: slot %ls of client %d failed", name, key.ClientId());
    }
}

}  // namespace FSpace
