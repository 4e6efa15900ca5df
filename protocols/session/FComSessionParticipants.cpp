// Participants: the client objects, the participant map kept in step with
// the server's participant messages, the list accessors, the moderator
// requests and the participant hooks.

#include <string>
#include <unordered_map>
#include <vector>

#include "FComSession.h"
#include "FComSessionRecordSend.h"
#include "FComSessionService.h"

namespace FSpace {

namespace {

// Null and empty text both give a default FGStr, so callers can pass a record's raw pointer
// without testing it first.
FGStr<wchar_t> textOrEmpty(const wchar_t* text)
{
    return (text != nullptr && *text != 0) ? FGStr<wchar_t>(text) : FGStr<wchar_t>();
}

// Null counts as equal to empty on either side, which matches textOrEmpty: replacing an unset name
// with null or "" is no change. The comparison is exact, including case.
bool sameText(const FGStr<wchar_t>& a, const wchar_t* b)
{
    const wchar_t* left = a.str() != nullptr ? a.str() : L"";
    const wchar_t* right = b != nullptr ? b : L"";
    return std::wcscmp(left, right) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// One participant

FComSession::Client::Client(FComSession* session, Structs::Client& record) : m_ptSession(session)
{
    m_iId = record.iClientId.Value();
    m_ipExternal = FComIpAddress4(record.sIpExt.Value().str());
    m_ipInternal = FComIpAddress4(record.sIpInt.Value().str());
    m_strUsername = textOrEmpty(record.sUsername.Value().str());
    m_strVersion = textOrEmpty(record.sVersion.Value().str());
    m_strTelephoneNo = textOrEmpty(record.strTelephoneNo.Value().str());
    m_dtConnected = record.tsConnected.Value();
    m_iConnectionType = record.connType.Value();
    m_bAudioControls = record.bAudioControls.Value();

    // The platform named in the record wins. Only when it is empty do connection types 4 and 5
    // supply a name; for other types it stays empty.
    FGStr<wchar_t> platform = textOrEmpty(record.strPlatform.Value().str());
    if (platform.isEmpty()) {
        if (m_iConnectionType == 4) {
            platform = FGStr<wchar_t>(L"Browser");
        } else if (m_iConnectionType == 5) {
            platform = FGStr<wchar_t>(L"iOS");
        }
    }
    // The capability string has to be in the handshake before testCapability is asked below,
    // because that answer is stored once in m_bViewerOnly.
    m_oHandshake.setCapabilityString(record.strCapabilities.Value().str());
    m_oHandshake.OSDesc(record.strOSDescription.Value().str());
    m_oHandshake.Platform(platform.str());
    // A list without the capability counts as able to present.
    m_bViewerOnly = !m_oHandshake.testCapability(L"kmo.engine.canpresent", true);
    // Only sets the bit. Later changes in either direction go through applyMaster.
    if (record.bIsMaster.Value()) {
        Guard guard(m_oLock);
        m_iPermissions.fetch_or(PermissionMaster, std::memory_order_release);
    }
}

int FComSession::Client::ClientId() const
{
    Guard guard(m_oLock);
    return m_iId;
}

FGStr<wchar_t> FComSession::Client::Username() const
{
    Guard guard(m_oLock);
    return m_strUsername;
}

FGStr<wchar_t> FComSession::Client::TelephoneNo() const
{
    Guard guard(m_oLock);
    return m_strTelephoneNo;
}

FGStr<wchar_t> FComSession::Client::Version() const
{
    Guard guard(m_oLock);
    return m_strVersion;
}

FTime FComSession::Client::Connected() const
{
    Guard guard(m_oLock);
    return m_dtConnected;
}

bool FComSession::Client::AudioControls() const
{
    Guard guard(m_oLock);
    return m_bAudioControls;
}

int FComSession::Client::ConnectionType() const
{
    Guard guard(m_oLock);
    return m_iConnectionType;
}

bool FComSession::Client::isDead() const
{
    Guard guard(m_oLock);
    return m_bDead;
}

// Written only by the constructor: no lock.
bool FComSession::Client::ViewerOnly() const
{
    return m_bViewerOnly || m_iConnectionType == 4;
}

// The fallback is passed through to the handshake, so the caller decides what a capability missing
// from the list means.
bool FComSession::Client::testCapability(const wchar_t* name, bool fallback) const
{
    return m_oHandshake.testCapability(name, fallback);
}

// Every bit in the mask must be set: permissions 4 against mask 5 give 4, which is not 5, so the
// result is false. A mask of 0 is always met. The atomic load lets this run without m_oLock.
bool FComSession::Client::hasPermission(PermissionType mask) const
{
    return (m_iPermissions.load(std::memory_order_acquire) & static_cast<int32_t>(mask)) ==
           static_cast<int32_t>(mask);
}

// Falls back to the id when no name is set, so participant 7 without a name shows as "{Client 7}".
FGStr<wchar_t> FComSession::Client::Displayname() const
{
    Guard guard(m_oLock);
    if (!m_strUsername.isEmpty()) {
        return m_strUsername;
    }
    const std::wstring text = L"{Client " + std::to_wstring(m_iId) + L"}";
    return FGStr<wchar_t>(text.c_str());
}

FGStr<wchar_t> FComSession::Client::Platform() const
{
    return textOrEmpty(m_oHandshake.Platform());
}

FGStr<wchar_t> FComSession::Client::OSDesc() const
{
    return textOrEmpty(m_oHandshake.OSDesc());
}

FComIpAddress4 FComSession::Client::ExternalAddress() const
{
    Guard guard(m_oLock);
    return m_ipExternal;
}

FComIpAddress4 FComSession::Client::InternalAddress() const
{
    Guard guard(m_oLock);
    return m_ipInternal;
}

bool FComSession::Client::BufferOverflow() const
{
    Guard guard(m_oLock);
    return m_bBufferOverflow;
}

int FComSession::Client::OutstandingSize() const
{
    Guard guard(m_oLock);
    return m_iOutstandingSize;
}

int FComSession::Client::SendBufferSize() const
{
    Guard guard(m_oLock);
    return m_iSendBufferSize;
}

// Returns true only if the stored name really changed; updateClientObjects builds its change mark
// from that. It takes m_oLock itself although the update methods call it with that lock already
// held, so the lock must stay re-entrant.
bool FComSession::Client::setUsername(const wchar_t* name)
{
    Guard guard(m_oLock);
    if (sameText(m_strUsername, name)) {
        return false;
    }
    m_strUsername = textOrEmpty(name);
    return true;
}

// Same contract as setUsername: the result reports a change, and the call may be made with m_oLock
// already held.
bool FComSession::Client::setTelephoneNo(const wchar_t* number)
{
    Guard guard(m_oLock);
    if (sameText(m_strTelephoneNo, number)) {
        return false;
    }
    m_strTelephoneNo = textOrEmpty(number);
    return true;
}

// ---------------------------------------------------------------------------
// The participant map

void FComSession::participantsChangedLocked()
{
    // One counter for every session, so a reader that moves to another
    // session cannot meet a value it saw before.
    static std::atomic<uint64_t> versions{0};
    // fetch_add returns the old value, so the first version published is 1 and 0 is never handed
    // out. If one session publishes 1, the next change in any session publishes 2. The caller
    // holds the session lock.
    m_participantsVersion.store(versions.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Looks up the position in m_clientPlaces and then indexes m_mapClients with it. The result points
// into the map, so use it only while the session lock is held and before anything is added.
// Returns null for an unknown id.
const FRef<FComSession::Client>* FComSession::findClientEntryLocked(int clientId) const
{
    const auto place = m_clientPlaces.find(clientId);
    return place != m_clientPlaces.end() ? &m_mapClients[place->second].value : nullptr;
}

// Returns a counted reference instead of a pointer into the map, so the result stays usable after
// the session lock is released.
FRef<FComSession::Client> FComSession::findClientLocked(int clientId) const
{
    const FRef<Client>* entry = findClientEntryLocked(clientId);
    return entry ? *entry : FRef<Client>();
}

void FComSession::addClientLocked(const FRef<Client>& client)
{
    const int id = client->ClientId();
    // The count before the add is the index the new entry will get: with three entries present,
    // the fourth is recorded at place 3. This must therefore run before the add, and entries must
    // not be removed or moved without rebuilding m_clientPlaces. emplace keeps an existing place,
    // so callers first check that the id is absent.
    m_clientPlaces.emplace(id, m_mapClients.getCount());
    m_mapClients.add(id, client);
}

FRef<FComSession::Client> FComSession::LocalClient() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return findClientLocked(m_iClientId);
}

FRef<FComSession::Client> FComSession::getClient(const int& clientId) const
{
    Guard guard(const_cast<FComSession&>(*this));
    return findClientLocked(clientId);
}

// Fetches a participant and the local id under one lock. An empty result means that either the
// local participant or the requested one is not in the map; localId is written only if the local
// one was found.
FRef<FComSession::Client> FComSession::getClientBesideLocal(int clientId, int& localId) const
{
    Guard guard(const_cast<FComSession&>(*this));
    // Every participant update asks this: the entries are only looked at
    // under the lock, and the one answer is the only count taken.
    const FRef<Client>* local = findClientEntryLocked(m_iClientId);
    if (local == nullptr || !*local) {
        return FRef<Client>();
    }
    localId = (*local)->m_iId;
    // Asking for the local id reuses the entry already found and saves a second lookup.
    const FRef<Client>* found = clientId == m_iClientId ? local : findClientEntryLocked(clientId);
    return found != nullptr ? *found : FRef<Client>();
}

// Counts map entries, including participants marked dead. Clients().getCount() gives the live
// ones.
int FComSession::getClientCount() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return static_cast<int>(m_mapClients.getCount());
}

// Copies the references under the session lock and filters them after releasing it, so the
// per-client locks are taken without holding up the session. A participant may still die after
// being added to the result.
FComSession::ClientList FComSession::liveClients(bool withLocal) const
{
    ClientList all;
    int own = 0;
    {
        Guard guard(const_cast<FComSession&>(*this));
        own = m_iClientId;
        all = m_mapClients.getValues();
    }
    ClientList out;
    for (const FRef<Client>& client : all) {
        if (client->isDead() || (!withLocal && client->ClientId() == own)) {
            continue;
        }
        out.add(client);
    }
    return out;
}

FComSession::ClientList FComSession::Clients() const
{
    return liveClients(true);
}

FComSession::ClientList FComSession::RemoteClients() const
{
    return liveClients(false);
}

FComSession::ClientList FComSession::PermittedClients(int mask) const
{
    ClientList out;
    Guard guard(const_cast<FComSession&>(*this));
    // An id of 0 yields an empty list, whatever the map holds.
    if (m_iClientId == 0) {
        return out;
    }
    for (long i = 0; i < m_mapClients.getCount(); ++i) {
        const FRef<Client>& client = m_mapClients[i].value;
        // Takes the client lock inside the session lock. The update methods use the same order,
        // session first and then client; reversing it anywhere could deadlock.
        if (!client->isDead() && client->hasPermission(static_cast<PermissionType>(mask))) {
            out.add(client);
        }
    }
    return out;
}

namespace {

// Sets or clears the master bit and leaves the other permission bits alone. changed is only ever
// raised, so the caller initialises it to false.
void applyMaster(FComSession::Client& client, bool master, std::atomic<int32_t>& permissions, bool& changed)
{
    (void)client;
    // Load and store are two separate steps, so the caller must hold the client's m_oLock;
    // otherwise a concurrent change to another bit could be lost between them.
    const int32_t now = permissions.load(std::memory_order_relaxed);
    const bool has = (now & FComSession::PermissionMaster) != 0;
    if (has != master) {
        permissions.store(master ? (now | FComSession::PermissionMaster)
                                 : (now & ~static_cast<int32_t>(FComSession::PermissionMaster)),
                          std::memory_order_release);
        changed = true;
    }
}

}  // namespace

// Applies one participant message: an unknown id is added, a known live one is refreshed. The
// result is true in every case, including a participant refused at the limit.
bool FComSession::updateClientObject(Structs::ClientUpdateNotification& notification, bool silent)
{
    // The outcome is carried out of the locked block in these locals, so that the hooks and
    // services below are called after this method has released its locks.
    int joined = 0;
    int updated = 0;
    bool haveJoined = false;
    bool haveUpdated = false;
    {
        Guard guard(*this);
        Structs::Client record = notification.client.Value();
        const int id = record.iClientId.Value();
        FRef<Client> client = findClientLocked(id);
        if (!client) {
            // Leaving only marks an entry dead, so participants who left still count towards this
            // limit as long as they remain in the map.
            if (m_mapClients.getCount() >= MaxParticipants) {
                logSession("Ignoring a participant beyond the limit", id);
                return true;
            }
            client = FRef<Client>(new Client(this, record));
            addClientLocked(client);
            participantsChangedLocked();
            joined = id;
            haveJoined = true;
        } else {
            Client::Guard lock(client->m_oLock);
            // An update for a participant already marked dead is dropped: it neither changes nor
            // revives the entry, and nobody is notified.
            if (!client->m_bDead) {
                client->setTelephoneNo(record.strTelephoneNo.Value().str());
                client->setUsername(record.sUsername.Value().str());
                client->m_bAudioControls = record.bAudioControls.Value();
                bool changed = false;
                applyMaster(*client, record.bIsMaster.Value(), client->m_iPermissions, changed);
                // Set even if no field differed, so a non-silent message for a live participant
                // always leads to an update notification. updateClientObjects, in contrast,
                // notifies known participants only about real changes.
                updated = id;
                haveUpdated = true;
            }
        }
    }
    if (!silent) {
        if (haveJoined) {
            onClientJoined(joined);
        }
        if (haveUpdated) {
            notifyClientUpdated(updated);
        }
    }
    return true;
}

// Marks the participant dead but keeps the map entry, so the places in m_clientPlaces stay valid
// and getClient still finds the object.
bool FComSession::removeClientObject(Structs::ClientLeftNotification& notification, bool silent)
{
    int id = 0;
    bool found = false;
    {
        Guard guard(*this);
        FRef<Client> client = findClientLocked(notification.idClient.Value());
        if (client) {
            Client::Guard lock(client->m_oLock);
            // Makes a repeated message harmless: the second one finds the flag set, leaves the
            // version alone and reports nothing.
            if (!client->m_bDead) {
                id = client->m_iId;
                client->m_bDead = true;
                participantsChangedLocked();
                found = true;
            }
        }
    }
    if (found && id > 0 && !silent) {
        onClientLeft(id);
    }
    return true;
}

// Brings the map in line with a complete participant list: listed ids are added or refreshed, and
// live entries missing from the list are marked dead. Hooks run only after the lock is released,
// first joins and updates in list order, then departures.
bool FComSession::updateClientObjects(Structs::SessionInfo& info, bool silent)
{
    // Seen ids with their change marks, in first-seen order; -1 is new.
    std::vector<std::pair<int, int>> seen;
    // Maps an id to its index in seen, so a lookup is quick while seen itself keeps the order for
    // the notifications.
    std::unordered_map<int, size_t> seenAt;
    std::vector<int> left;
    {
        Guard guard(*this);
        const unsigned int count = info.clients.ArrayItemCount();
        for (unsigned int i = 0; i < count; ++i) {
            Structs::Client record = info.clients[i];
            const int id = record.iClientId.Value();
            int mark = 0;
            FRef<Client> client = findClientLocked(id);
            if (!client) {
                if (m_mapClients.getCount() >= MaxParticipants) {
                    logSession("Ignoring a participant beyond the limit", id);
                    // Skips only this entry; the rest of the list is still processed, since known
                    // participants further on need their refresh.
                    continue;
                }
                client = FRef<Client>(new Client(this, record));
                addClientLocked(client);
                participantsChangedLocked();
                mark = -1;
            } else {
                Client::Guard lock(client->m_oLock);
                if (client->setUsername(record.sUsername.Value().str())) {
                    // Bit 1 stands for a changed name, telephone number or audio setting, and bit
                    // 8 for a changed master role. A participant renamed and made master in one
                    // list gets 1 | 8 = 9 and still causes a single update notification.
                    mark |= 1;
                }
                if (client->setTelephoneNo(record.strTelephoneNo.Value().str())) {
                    mark |= 1;
                }
                if (client->m_bAudioControls != record.bAudioControls.Value()) {
                    client->m_bAudioControls = record.bAudioControls.Value();
                    mark |= 1;
                }
                bool changed = false;
                applyMaster(*client, record.bIsMaster.Value(), client->m_iPermissions, changed);
                if (changed) {
                    mark |= 8;
                }
            }
            const auto at = seenAt.find(id);
            if (at != seenAt.end()) {
                seen[at->second].second = mark;
            } else {
                seenAt.emplace(id, seen.size());
                seen.emplace_back(id, mark);
            }
        }
        for (long i = 0; i < m_mapClients.getCount(); ++i) {
            const int id = m_mapClients[i].key;
            // Runs after the whole list has been read, because only then does absence from seenAt
            // mean that the participant is gone.
            if (seenAt.count(id) != 0) {
                continue;
            }
            const FRef<Client>& client = m_mapClients[i].value;
            Client::Guard lock(client->m_oLock);
            if (!client->m_bDead) {
                client->m_bDead = true;
                participantsChangedLocked();
                left.push_back(id);
            }
        }
    }
    // Silent mode suppresses only the hooks and notifications; the map and its version have
    // already been updated.
    if (silent) {
        return true;
    }
    for (const auto& entry : seen) {
        if (entry.second == -1) {
            onClientJoined(entry.first);
            // A participant new in a full list is reported as joined and then as updated, while
            // updateClientObject reports only the join.
            notifyClientUpdated(entry.first);
        } else if ((entry.second & (1 | 8)) != 0) {
            notifyClientUpdated(entry.first);
        }
    }
    for (int id : left) {
        onClientLeft(id);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Hooks and notifications

void FComSession::onClientJoined(int clientId)
{
    // A direct connection is tried only from participant 1 when participant 2 joins. For any other
    // join it is closed once three or more live participants, the local one included, are present:
    // local 1 with 2 and 3 gives three.
    if (clientId == 2 && ClientId() == 1) {
        tryDirectConnection();
    } else if (Clients().getCount() >= 3) {
        m_refTunnel->closeDirectConnection();
    }
    notifyClientJoined(clientId);
}

void FComSession::onClientLeft(int clientId)
{
    // The tunnel and the local slot data are dealt with before the services hear of it, so a
    // handler runs after that cleanup.
    m_refTunnel->onClientLeft(clientId);
    m_refTunnel->closeDirectConnection();
    removeLocalSlotData(clientId);
    notifyClientLeft(clientId);
}

void FComSession::onClientUpdated(FRef<Client>, int) {}

void FComSession::onClientDataReceived(int clientId, int channel, Fifo* buffer)
{
    long unread = 0;
    if (buffer != nullptr) {
        // The session lock covers only the size query and is released before lockEvents, so the
        // two locks are not nested here. A null buffer reports 0 unread.
        Guard guard(*this);
        unread = buffer->UnreadSize();
    }
    lockEvents();
    notifyData(clientId, channel, unread);
    unlockEvents();
}

void FComSession::notifyClientJoined(const int& clientId)
{
    // The loop walks a local list obtained beforehand rather than the session's own, and the
    // session's own handler comes after all the services. The other two notify methods follow the
    // same order.
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    for (FReference<FComSessionService>& service : services) {
        service->onSessionClientJoined(clientId);
    }
    onSessionClientJoined(clientId);
}

void FComSession::notifyClientUpdated(const int& clientId)
{
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    for (FReference<FComSessionService>& service : services) {
        service->onSessionClientUpdated(clientId);
    }
    onSessionClientUpdated(clientId);
}

void FComSession::notifyClientLeft(const int& clientId)
{
    FList<FReference<FComSessionService>> services = servicesSnapshot();
    for (FReference<FComSessionService>& service : services) {
        service->onSessionClientLeft(clientId);
    }
    onSessionClientLeft(clientId);
}

// The result says whether the participant is known, not whether anything changed: repeated
// identical sizes return true without calling the hook.
bool FComSession::updateClientBufferInfo(int clientId, int outstandingSize, int sendBufferSize, bool overflow)
{
    FRef<Client> client = getClient(clientId);
    if (!client) {
        return false;
    }
    bool changed = false;
    {
        Client::Guard lock(client->m_oLock);
        if (client->m_iOutstandingSize != outstandingSize || client->m_iSendBufferSize != sendBufferSize) {
            client->m_bBufferOverflow = overflow;
            client->m_iOutstandingSize = outstandingSize;
            client->m_iSendBufferSize = sendBufferSize;
            changed = true;
        }
    }
    if (changed) {
        // Called after the client lock is released. Buffer figures go to this hook and not through
        // notifyClientUpdated, so this method does not call the services.
        onClientUpdated(client, 4);
    }
    return true;
}

// Leaves type untouched and returns false while there is no local participant in the map.
bool FComSession::LocalClientConnectionType(int& type) const
{
    FRef<Client> local = LocalClient();
    if (!local) {
        return false;
    }
    type = local->ConnectionType();
    return true;
}

// ---------------------------------------------------------------------------
// Moderator requests

bool FComSession::setUsername(const wchar_t* name, int clientId)
{
    // While not online, only the local name can be set: it is kept as the join name, which
    // JoinUsername returns. A positive clientId is refused, as no request can be sent for another
    // participant.
    if (State() != StateOnline) {
        if (clientId > 0) {
            return false;
        }
        FGStr<wchar_t> copy = textOrEmpty(name);
        Guard guard(*this);
        m_strJoinUsername = copy;
        return true;
    }
    Structs::SessionSetUsername record;
    fillConnectedBase(record.base.Value());
    // Zero or a negative id means the local participant. This only sends a request; the name in
    // the participant map changes when a participant message is applied.
    record.iUserClientId = clientId > 0 ? clientId : ClientId();
    record.username = textOrEmpty(name);
    return sendRecord(*this, record);
}

// Widens byte by byte, so each byte becomes one wide character. Null gives an empty name.
bool FComSession::setUsername(const char* name, int clientId)
{
    std::wstring wide;
    for (const char* p = name; p != nullptr && *p != 0; ++p) {
        // The cast to unsigned char prevents sign extension where char is signed: byte 0xE9
        // becomes 0xE9 and not a negative or very large value.
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    }
    return setUsername(wide.c_str(), clientId);
}

FGStr<wchar_t> FComSession::JoinUsername() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_strJoinUsername;
}

// Requests the master role for a participant, or its withdrawal if remove is true. The local
// permission bit is not touched here; applyMaster sets it when a participant message carries the
// new state.
bool FComSession::setMaster(int clientId, bool remove)
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::SessionSetMaster record;
    fillConnectedBase(record.base.Value());
    record.iClientId = clientId;
    record.bRemove = remove;
    return sendRecord(*this, record);
}

// Sends the request and leaves the map alone; the entry is marked dead by removeClientObject or by
// a full list that no longer contains the id.
bool FComSession::disconnectClient(int clientId)
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::SessionDisconnectClient record;
    fillConnectedBase(record.base.Value());
    record.iClientId = clientId;
    return sendRecord(*this, record);
}

// One request serves both directions, with the flag carrying the wanted state. Like the other
// moderator requests it returns false without sending unless the session is online.
bool FComSession::setSessionLock(bool lock)
{
    if (State() != StateOnline) {
        return false;
    }
    Structs::SessionLock record;
    fillConnectedBase(record.base.Value());
    record.lock = lock;
    return sendRecord(*this, record);
}

}  // namespace FSpace
