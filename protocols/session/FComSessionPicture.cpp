/*
 * Sends and receives named pictures and sounds of session participants, either as service slots
 * or, in fast mode, as packages handed straight to the session. Outgoing pictures wait in a cache
 * holding the newest per name; a flush empties it, appends the codec's GUID to each picture and,
 * for slots, records the unfinished send job so that a sender can be held back until it completes.
 * Incoming slot updates and fast packages become events that carry only a client id and a name;
 * handlers then fetch the content. The service object is itself the lock for the cache, the
 * pending jobs, the codec list and the latest fast packages.
 */
#include "FComSessionPicture.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "CNSLog.h"

namespace FSpace {

const FGUID FComSessionPicture::Guid(FStrToken<wchar_t>(L"{69387a51-da16-4c13-d78a-d90c8bf9b603}"));

namespace {

using HeldLock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;
using Slot = TFComSessionSlot<FComSessionSlotKey>;

// Turns null into an empty string, because building a std::wstring from a null pointer is
// undefined.
std::wstring wideText(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

bool named(const wchar_t* name, const wchar_t* reserved)
{
    return name != nullptr && std::wcscmp(name, reserved) == 0;
}

// Empty text is passed on as a null pointer, which is why onServiceSlotUpdated tests c_str() of a
// decoded name before using it.
FGStr<wchar_t> wideOf(const std::wstring& text)
{
    return FGStr<wchar_t>(text.empty() ? nullptr : text.c_str());
}

// Four zero bytes stand for "cleared" in the fast path, matching what clearFastH264 sends. The
// length must be exactly 4, so a longer package that merely starts with zeros counts as content.
bool isClearMarker(const unsigned char* data, unsigned int length)
{
    return length == 4 && data != nullptr && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0;
}

// The result is never a null reference: null data or a length of 0 or less gives an empty buffer.
// sendEntries reads such an empty buffer as a request to clear the picture.
FRef<TFBinary<unsigned char>> ownCopy(const unsigned char* data, long length)
{
    FRef<TFBinary<unsigned char>> copy(new TFBinary<unsigned char>());
    if (length > 0 && data != nullptr) {
        copy->assign(data, length);
    }
    return copy;
}

}  // namespace

FComSessionPicture::FComSessionPicture(CodecList codecs, bool fastMode)
    : FComSessionService(Guid, 0, 6), m_codecs(std::move(codecs)), m_bFastMode(fastMode)
{
}

FComSessionPicture::~FComSessionPicture() = default;

// ---------------------------------------------------------------------------
// Keys and values

FGStr<wchar_t> FComSessionPicture::encodeKey(const wchar_t* name, int sampleType)
{
    // The sample type follows the last "#": name "cam" with type 3 gives "cam#3". decodeKey is the
    // inverse, and canSendPicture relies on the same text to find a pending job.
    return wideOf(wideText(name) + L"#" + std::to_wstring(sampleType));
}

// Splits a slot name into name and sample type. Without a "#" or with an empty key it returns
// false and leaves both outputs untouched, so a caller's presets survive. Digits are read up to
// the first other character: "cam#12x" gives 12, and "cam#" gives 0.
bool FComSessionPicture::decodeKey(const wchar_t* key, FGStr<wchar_t>& name, int& sampleType)
{
    if (key == nullptr || key[0] == 0) {
        return false;
    }
    const std::wstring text(key);
    // Searching from the end lets the name itself contain "#": "a#b#2" splits into "a#b" and 2.
    const size_t hash = text.rfind(L'#');
    if (hash == std::wstring::npos) {
        return false;
    }
    name = wideOf(text.substr(0, hash));
    size_t at = hash + 1;
    const bool negative = at < text.size() && text[at] == L'-';
    if (negative) {
        ++at;
    }
    // The number comes from a peer's slot name: it stops at int's bound
    // rather than overflow.
    long long value = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        value = value * 10 + (text[at] - L'0');
        // The cap is one above INT_MAX so that the negative side can reach INT_MIN:
        // "#-99999999999" stops at 2147483648 and becomes -2147483648, while the positive form is
        // cut to 2147483647 below. Capping after each digit also keeps the next multiplication by
        // ten well inside long long.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    } else if (value > INT_MAX) {
        value = INT_MAX;
    }
    sampleType = static_cast<int>(value);
    return true;
}

// Layout of a sent value: the picture bytes, then the codec's GUID as a trailer of GuidSize bytes.
// codecFor reads the trailer from the end, so both must change together.
TFBinary<unsigned char> FComSessionPicture::pictureValue(const TFBinary<unsigned char>& bytes, const FGUID& codec)
{
    TFBinary<unsigned char> value;
    if (!bytes.isEmpty()) {
        value.assign(bytes.Data(), bytes.Size());
    }
    value.append(reinterpret_cast<const unsigned char*>(&codec), GuidSize);
    return value;
}

// ---------------------------------------------------------------------------
// Sending

bool FComSessionPicture::FastMode() const
{
    return m_bFastMode.load();
}

// Puts the picture into the cache; an older one of the same name that is still waiting is replaced
// and keeps its place in the order. True means cached, not sent. Outside fast mode the picture
// stays there until onReadyToSend flushes. Empty bytes ask for the picture to be cleared.
bool FComSessionPicture::sendPicture(const wchar_t* name, TFBinary<unsigned char>& bytes, const FGUID& codec,
                                     int index)
{
    {
        HeldLock guard(*this);
        const std::wstring key = wideText(name);
        CacheEntry* entry = nullptr;
        for (auto& [cached, held] : m_cache) {
            if (cached == key) {
                entry = &held;
                break;
            }
        }
        if (entry == nullptr) {
            entry = &m_cache.emplace_back(key, CacheEntry()).second;
        }
        entry->codec = codec;
        // The cache needs bytes of its own, since the flush may run after the caller has reused
        // the buffer.
        entry->bytes = ownCopy(bytes.Data(), bytes.Size());
        entry->index = index;
    }
    const bool fast = m_bFastMode.load();
    if (fast) {
        // Called after the lock's scope has ended, because sendCache must not send while the
        // service lock is held.
        sendCache();
    }
    return true;
}

void FComSessionPicture::sendCache()
{
    const FReference<FComSession> session = Session();
    // Without a session the cache is left as it is, so its pictures can still go out in a later
    // flush.
    if (!session) {
        return;
    }
    // One flush at a time: two at once could put two pictures of one name
    // on the wire in the wrong order, and the receivers would keep the
    // older. A flush that finds another under way (on any thread, or below
    // it on this one) leaves its pictures to that one, which takes the
    // cache again until it finds it empty; nobody waits on a lock while
    // the pictures go out.
    {
        HeldLock guard(*this);
        if (m_bFlushing) {
            return;
        }
        m_bFlushing = true;
    }
    for (;;) {
        std::vector<std::pair<std::wstring, CacheEntry>> taken;
        {
            HeldLock guard(*this);
            // The empty test and the reset of the flag share one lock. A picture cached before it
            // is seen here; one cached after it finds the flag down and starts its own flush.
            // Split apart, a picture could be left behind with no flush to take it.
            if (m_cache.empty()) {
                m_bFlushing = false;
                return;
            }
            taken.swap(m_cache);
        }
        try {
            sendEntries(*session, taken);
        } catch (...) {
            HeldLock guard(*this);
            m_bFlushing = false;  // the next flush must not find this one under way
            throw;
        }
    }
}

// Sends one batch taken from the cache, with no lock held around the session calls. The mode is
// read once, so the whole batch goes the same way even if onServiceStateChange switches fast mode
// off meanwhile.
void FComSessionPicture::sendEntries(FComSession& session, std::vector<std::pair<std::wstring, CacheEntry>>& taken)
{
    const int local = session.ClientId();
    const bool fast = m_bFastMode.load();
    for (auto& [name, entry] : taken) {
        const FGStr<wchar_t> keyName = encodeKey(name.c_str(), PictureSample);
        const FComSessionSlotKey key(keyName.c_str(), local);
        if (!entry.bytes || entry.bytes->isEmpty()) {
            // The fast path has no slot per name, so its clear marker carries no name; otherwise
            // only the slot of this name is cleared.
            if (fast) {
                clearFastH264();
            } else {
                clearServiceSlot(key);
            }
            continue;
        }
        TFBinary<unsigned char> value = pictureValue(*entry.bytes, entry.codec);
        if (fast) {
            sendFastH264(value, entry.index);
            continue;
        }
        Slot slot(key);
        slot.setBinary(value, Slot::TypeBinaryUnpaced);
        // A picture is news to the receivers' decoders even when it equals
        // the last one of its name (a restarted encoder repeats its first
        // frame): without our own copy the session cannot take it for an
        // unchanged value and keep it back.
        session.removeLocalSlotData(serviceSlotKey(key));
        int job = 0;
        if (!setServiceSlot(slot, 6, &job)) {
            continue;  // refused: the picture is gone with the cache entry
        }
        // A job may finish before it can be recorded, and onSessionJobCompleted then finds nothing
        // to erase. Checking first avoids storing most such jobs; canSendPicture checks again for
        // one that finishes in between.
        if (job > 0 && !isCompleted(job)) {
            HeldLock guard(*this);
            m_pending[wideText(keyName.c_str())] = job;
        }
    }
}

void FComSessionPicture::onReadyToSend()
{
    sendCache();
}

// Tells a sender whether a new picture of this name may be handed over now. Fast mode leaves the
// answer to the session. Otherwise the name must neither wait in the cache nor have an unfinished
// job in m_pending; other names do not matter.
bool FComSessionPicture::canSendPicture(const wchar_t* name)
{
    const FReference<FComSession> session = Session();
    if (!session) {
        return false;
    }
    if (FastMode()) {
        return session->canSendVideoData();
    }
    HeldLock guard(*this);
    // A picture still in the cache would be replaced, and the receivers'
    // decoders would miss it.
    const std::wstring cached = wideText(name);
    for (const auto& entry : m_cache) {
        if (entry.first == cached) {
            return false;
        }
    }
    const auto pending = m_pending.find(wideText(encodeKey(name, PictureSample).c_str()));
    if (pending == m_pending.end()) {
        return true;
    }
    // Catches a job whose completion notice arrived before sendEntries had stored the entry;
    // without this the name would stay blocked.
    if (isCompleted(pending->second)) {
        m_pending.erase(pending);
    }
    return false;
}

// Frees the name whose latest job this was. Ids not in the map are ignored, such as those of a job
// already replaced by a newer one for the same name.
void FComSessionPicture::onSessionJobCompleted(const int& jobId)
{
    HeldLock guard(*this);
    for (auto entry = m_pending.begin(); entry != m_pending.end(); ++entry) {
        if (entry->second == jobId) {
            m_pending.erase(entry);
            return;
        }
    }
}

bool FComSessionPicture::sendFastH264(TFBinary<unsigned char>& bytes, int index)
{
    const FReference<FComSession> session = Session();
    return session && session->sendVideoData(bytes, index);
}

bool FComSessionPicture::clearFastH264()
{
    const FReference<FComSession> session = Session();
    if (!session) {
        return false;
    }
    static const unsigned char marker[4] = {0, 0, 0, 0};
    TFBinary<unsigned char> clear(marker, 4);
    return session->sendVideoData(clear, 0);
}

void FComSessionPicture::onServiceStateChange(StateType state)
{
    if (state != ServiceRunning) {
        return;
    }
    // Under the base's state lock: the service lock is not taken here, as
    // canSendPicture holds it while the base takes the state lock.
    const FReference<FComSession> session = Session();
    // Fast mode can only be switched off here: the constructor's choice stands if the server
    // supports fast packets, and a service built without it keeps using slots.
    if (m_bFastMode.load() && session) {
        m_bFastMode.store(session->ServerSupportsFastPackets());
    }
}

// ---------------------------------------------------------------------------
// Receiving

bool FComSessionPicture::requestPicture(int clientId, const wchar_t* name)
{
    const FGStr<wchar_t> key = encodeKey(name, PictureSample);
    return requestServiceSlot(FComSessionSlotKey(key.c_str(), clientId), FComSession::SlotRequestManual);
}

// Picks the codec by the GUID trailer and returns a clone, so that decoding never changes the
// prototype in m_codecs. Gives an empty reference if the value is shorter than a GUID or no codec
// matches.
FRef<FComSessionPicture::Codec> FComSessionPicture::codecFor(const TFBinary<unsigned char>& value)
{
    if (value.Size() < GuidSize) {
        return FRef<Codec>();
    }
    FGUID guid;
    // Copied rather than cast, as the trailer starts wherever the picture ends and may not be
    // aligned for an FGUID.
    std::memcpy(&guid, value.Data() + value.Size() - GuidSize, GuidSize);
    HeldLock guard(*this);
    for (const FRef<Codec>& codec : m_codecs) {
        if (codec && codec->Guid() == guid) {
            return FRef<Codec>(codec->clone());
        }
    }
    return FRef<Codec>();
}

// Looks up the two reserved fast names in the packages kept by keepLatest first, where the sample
// type plays no part, and falls back to the service slot. Gives an empty reference if there is no
// slot or it holds no binary.
FRef<TFBinary<unsigned char>> FComSessionPicture::getBytes(const int& clientId, const wchar_t* name, int sampleType)
{
    Latest* latest = named(name, FastVideoName) ? &m_latestVideo : named(name, FastSoundName) ? &m_latestSound
                                                                                               : nullptr;
    if (latest != nullptr) {
        HeldLock guard(*this);
        const auto found = latest->find(clientId);
        if (found != latest->end()) {
            // Shares the stored buffer instead of copying it. That works because keepLatest swaps
            // in a new buffer for each package and does not write into the old one; a caller
            // should not modify it either.
            return found->second;
        }
    }
    const FGStr<wchar_t> key = encodeKey(name, sampleType);
    Slot slot{FComSessionSlotKey(key.c_str(), clientId)};
    if (!getServiceSlot(slot) || !Slot::isBinaryType(slot.Type())) {
        return FRef<TFBinary<unsigned char>>();
    }
    const TFBinary<unsigned char> bytes = slot.BinaryValue();
    return ownCopy(bytes.Data(), bytes.Size());
}

FRef<FComSessionPicture::Codec> FComSessionPicture::getPicture(const int& clientId, const wchar_t* name)
{
    FRef<TFBinary<unsigned char>> bytes = getBytes(clientId, name, PictureSample);
    // A value no longer than the GUID holds no picture bytes, so there is nothing to decode.
    if (!bytes || bytes->Size() <= GuidSize) {
        return FRef<Codec>();
    }
    FRef<Codec> picture = codecFor(*bytes);
    // The codec receives the whole value, GUID trailer included; any result but 0 counts as
    // failure.
    if (!picture || picture->deserialize(*bytes) != 0) {
        return FRef<Codec>();
    }
    return picture;
}

// Turns a slot change into one hook call, chosen by the slot's type and the sample type in its
// name. A slot that cannot be read counts as empty and is reported as cleared. Binary values below
// the minimum size are dropped without an event.
void FComSessionPicture::onServiceSlotUpdated(const FComSessionSlotKey& key)
{
    const int client = key.ClientId();
    FGStr<wchar_t> name;
    int sampleType = PictureSample;
    // The result is not needed: a name without "#" keeps the presets and is treated as a picture
    // with an empty name.
    decodeKey(key.NameText(), name, sampleType);
    const wchar_t* text = name.c_str() != nullptr ? name.c_str() : L"";

    Slot slot{key};
    int32_t type = Slot::TypeEmpty;
    if (getServiceSlot(slot)) {
        type = slot.Type();
    }
    switch (type) {
    case Slot::TypeEmpty:
        if (sampleType == PictureSample) {
            onPictureCleared(client, text);
        } else if (sampleType == SoundSample) {
            onSoundCleared(client, text);
        }
        return;
    case Slot::TypeBinaryLocal:
        // Other sample types are not this service's business.
        if (sampleType == PictureSample) {
            onPictureNotified(client, text);
        } else if (sampleType == SoundSample) {
            onSoundNotified(client, text);
        }
        return;
    case Slot::TypeBinary:
    case Slot::TypeBinaryUnpaced:
        if (sampleType == PictureSample && slot.BinarySize() >= MinPictureValue) {
            // A codec that knows the GUID proves the picture can be decoded.
            if (codecFor(slot.BinaryValue())) {
                onPictureReceived(client, text);
            } else {
                onBytesReceived(client, text);
            }
        } else if (sampleType == SoundSample && slot.BinarySize() >= MinSoundValue) {
            onSoundReceived(client, text);
        }
        return;
    default:
        CNSDbgLog("onServiceSlotUpdated: Unknown slot data type: %d", static_cast<int>(type));
        return;
    }
}

// Stores the newest fast package of a client, replacing its previous one. When MaxFastClients
// clients are held, a further client is refused with false, which bounds the memory used, while
// the clients already held go on being updated.
bool FComSessionPicture::keepLatest(Latest& latest, int clientId, const unsigned char* data, unsigned int length)
{
    // Copied before the lock is taken, so that other threads do not wait for the copying.
    FRef<TFBinary<unsigned char>> copy = ownCopy(data, static_cast<long>(length));
    HeldLock guard(*this);
    const auto found = latest.find(clientId);
    if (found != latest.end()) {
        found->second = copy;
        return true;
    }
    if (latest.size() >= MaxFastClients) {
        if (!m_bFullLogged) {
            m_bFullLogged = true;
            CNSLog("Picture service: fast packages of more than %zu clients; client %d is not kept", MaxFastClients,
                   clientId);
        }
        return false;
    }
    latest.emplace(clientId, copy);
    return true;
}

// Sorts fast packages into video and sound; other kinds are ignored. Content is stored before its
// event is raised, so a handler calling getBytes finds this package or a newer one. A refused
// package raises nothing.
void FComSessionPicture::onFastPackageReceived(unsigned int kind, int clientId, const unsigned char* data,
                                               unsigned int length)
{
    constexpr unsigned int SoundKind = 1;
    constexpr unsigned int VideoKind = 2;
    if (kind == VideoKind) {
        if (isClearMarker(data, length)) {
            raisePicture(PictureCleared, clientId, FastVideoName);
        } else if (keepLatest(m_latestVideo, clientId, data, length)) {
            // Reported as UnknownReceived since no codec is looked up on this path; a handler
            // takes the raw bytes.
            raisePicture(UnknownReceived, clientId, FastVideoName);
        }
    } else if (kind == SoundKind) {
        if (isClearMarker(data, length)) {
            raiseSound(SoundCleared, clientId, FastSoundName);
        } else if (keepLatest(m_latestSound, clientId, data, length)) {
            raiseSound(SoundReceived, clientId, FastSoundName);
        }
    }
}

void FComSessionPicture::onSessionClientLeft(const int& clientId)
{
    raisePicture(PictureCleared, clientId, L"");
}

// ---------------------------------------------------------------------------
// Hooks and events

void FComSessionPicture::raisePicture(FEvent<FComSessionPicture, PictureArg>& event, int clientId,
                                      const wchar_t* name)
{
    PictureArg arg;
    arg.iClientId = clientId;
    arg.strName = wideOf(wideText(name));
    event.raise(this, arg);
}

void FComSessionPicture::raiseSound(FEvent<FComSessionPicture, SoundArg>& event, int clientId, const wchar_t* name)
{
    SoundArg arg;
    arg.iClientId = clientId;
    arg.strName = wideOf(wideText(name));
    event.raise(this, arg);
}

// This hook and those below it are where onServiceSlotUpdated hands over its decision; each raises
// the matching event.
void FComSessionPicture::onPictureNotified(const int& clientId, const wchar_t* name)
{
    raisePicture(PictureNotified, clientId, name);
}

void FComSessionPicture::onPictureReceived(const int& clientId, const wchar_t* name)
{
    raisePicture(PictureReceived, clientId, name);
}

// Reached when no codec knows the value's GUID: getPicture would fail for it, but getBytes still
// delivers the value.
void FComSessionPicture::onBytesReceived(const int& clientId, const wchar_t* name)
{
    raisePicture(UnknownReceived, clientId, name);
}

void FComSessionPicture::onPictureCleared(const int& clientId, const wchar_t* name)
{
    raisePicture(PictureCleared, clientId, name);
}

void FComSessionPicture::onSoundNotified(const int& clientId, const wchar_t* name)
{
    raiseSound(SoundNotified, clientId, name);
}

void FComSessionPicture::onSoundReceived(const int& clientId, const wchar_t* name)
{
    raiseSound(SoundReceived, clientId, name);
}

void FComSessionPicture::onSoundCleared(const int& clientId, const wchar_t* name)
{
    raiseSound(SoundCleared, clientId, name);
}

}  // namespace FSpace
