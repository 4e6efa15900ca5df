/*
 * Parses join texts into reservation records, and keeps the list of permission requests waiting
 * for the local user's answer. State-map hooks come in through FComAccessControlStateMap, which
 * hands them to FComAccessControl; that reads the key's states from the map, brings its list in
 * line with them and raises AccessChanged. Answers go the other way: an entry id is turned back
 * into its key and the states are written to the map.
 */
#include "FComAccessControl.h"

#include "FComSession.h"
#include "FEncEscape.h"
#include "FTypeBinary.h"

namespace FSpace {

namespace {

wchar_t foldedFirst(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

FGStr<wchar_t> widened(const FGStr<char>& bytes)
{
    FGStr<wchar_t> out;
    out.appendValueOf(bytes.str());
    return out;
}

}  // namespace

bool FComJoinEvaluator::getJoinV2DataFromString(const wchar_t* text, sReservation& reservation)
{
    // Tests the low byte alone, as the narrowing below does: a first character of 0x0100 narrows
    // to 0 and counts as an empty text.
    if (text == nullptr || (static_cast<uint32_t>(text[0]) & 0xFF) == 0) {
        return false;
    }
    // Only the low byte of each character counts for the escaped kinds.
    const long length = FStrLength(text);
    FGStr<char> narrow;
    {
        char* bytes = new char[static_cast<size_t>(length) + 1];
        for (long i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>(static_cast<uint32_t>(text[i]) & 0xFF);
        }
        bytes[length] = 0;
        narrow.attach(bytes);
    }

    // Cleared before the first step that can fail, so a false return below leaves no id or
    // moderator flag of an earlier parse behind.
    reservation.bModerator = false;
    reservation.strReservationId = FGStr<wchar_t>();
    reservation.strSecondField = FGStr<wchar_t>();
    reservation.iKind = sReservation::SessionNumber;

    const wchar_t first = foldedFirst(text[0]);
    // Kind 3 skips unescaping and splitting, so escapes and underscores stay in the id. The whole
    // wide character is compared: 0x0178 shares its low byte with x but is not taken for it.
    if (first == L'x') {
        reservation.iKind = sReservation::Participant;
        reservation.strReservationId = text;
        return true;
    }
    if (first == L'r') {
        reservation.iKind = sReservation::Reservation;
    }

    FEncEscape escape('-', true, FGStr<char>("!#$%&'()*+,/:;=?@[] "));
    TFBinary<unsigned char> plain;
    if (escape.decode(narrow.str(), length, plain) != 0) {
        return false;
    }
    // The decoded text ends at its first zero byte, as every text does.
    FGStr<char> unescaped(FStrToken<char>(reinterpret_cast<const char*>(plain.Data()), plain.Size()));
    unescaped = FGStr<char>(unescaped.str());
    // For example, 123_abc_m1 gives id 123, second field abc and moderator true, and r55 gives
    // kind 2 with id r55. Splitting follows unescaping, so an underscore that comes out of the
    // decoder separates fields too.
    const FGStr<char>::Parts fields = unescaped.split(FStrToken<char>("_"), 4);

    if (fields.getCount() >= 1) {
        reservation.strReservationId = widened(fields[0]);
    }
    if (reservation.strReservationId.isEmpty()) {
        return false;
    }
    if (fields.getCount() >= 2) {
        reservation.strSecondField = widened(fields[1]);
    }
    if (fields.getCount() >= 3) {
        const FGStr<char>& mark = fields[2];
        reservation.bModerator = mark.length() == 2 && (mark.c_str()[0] == 'm' || mark.c_str()[0] == 'M') &&
                                 mark.c_str()[1] == '1';
    }
    return true;
}

// ---------------------------------------------------------------------------
// Access requests

namespace {

using State = FComSessionPermissionManager::State;

}  // namespace

FComAccessControlStateMap::FComAccessControlStateMap(FComAccessControl& owner)
    : FComSessionStateInterface(Unconnected{}), m_owner(owner)
{
}

FComAccessControlStateMap::~FComAccessControlStateMap()
{
    // Done here and not left to the base class, whose destructor runs when the overrides that
    // reach m_owner are already gone.
    disconnect();
}

void FComAccessControlStateMap::attach(const FComSessionStateInterface& connection)
{
    connectTo(connection);
}

void FComAccessControlStateMap::detach()
{
    disconnect();
}

void FComAccessControlStateMap::onCreated(const FComSessionStateKey& key)
{
    m_owner.addReqEntry(key);
}

void FComAccessControlStateMap::onRemoved(const FComSessionStateKey& key)
{
    m_owner.remReqEntry(key);
}

void FComAccessControlStateMap::onChanged(const FComSessionStateKey& key, const int& state, bool value)
{
    // First, because updReqEntry asks isAlways: a mark ended by this change must not grant a
    // request any more.
    m_owner.stateChanged(key, state, value);
    m_owner.updReqEntry(key);
}

FComAccessControl::FComAccessControl(const FComSessionStateInterface& connection) : m_oStateMap(*this)
{
    // Last: from here on hooks may run on other threads.
    m_oStateMap.attach(connection);
}

FComAccessControl::~FComAccessControl()
{
    // Members are destroyed in reverse order, so without this call both lists would be gone before
    // m_oStateMap left the map, and a hook could still reach them.
    m_oStateMap.detach();
    Guard guard(m_lock);
    m_lstEntries.removeAll();
    m_lstAlways.removeAll();
}

FRef<FComSessionPermissionManager> FComAccessControl::permissionManager() const
{
    const FComSessionStateInterface::MapRef& map = m_oStateMap.Map();
    if (map.isNull()) {
        return nullptr;
    }
    // Under the map lock: the session lets go of the map under it as it ends.
    FLockGuard<FComSessionStateMap> guard(*map);
    FComSession* session = map->Owner();
    return session == nullptr ? FRef<FComSessionPermissionManager>() : session->PermissionManager();
}

bool FComAccessControl::isForLocalClient(const FComSessionStateKey& key) const
{
    const FComSessionStateInterface::MapRef& map = m_oStateMap.Map();
    if (map.isNull()) {
        return false;
    }
    FLockGuard<FComSessionStateMap> guard(*map);
    FComSession* session = map->Owner();
    // Without a session there is no local participant to ask.
    return session != nullptr && key.Second() == session->ClientId();
}

bool FComAccessControl::read(const FComSessionStateKey& key, int state) const
{
    const FComSessionStateInterface::MapRef& map = m_oStateMap.Map();
    return !map.isNull() && map->get(m_oStateMap.Id(), key, state);
}

void FComAccessControl::write(const FComSessionStateKey& key, int state, bool value)
{
    const FComSessionStateInterface::MapRef& map = m_oStateMap.Map();
    if (!map.isNull()) {
        map->set(m_oStateMap.Id(), key, state, value);
    }
}

bool FComAccessControl::findEntry(const FComSessionStateKey& key, uint32_t& id) const
{
    Guard guard(m_lock);
    for (const Entry& entry : m_lstEntries) {
        if (entry.Key == key) {
            id = entry.uId;
            return true;
        }
    }
    return false;
}

bool FComAccessControl::listEntry(const FComSessionStateKey& key, uint32_t& id)
{
    Guard guard(m_lock);
    // Search and add share one hold of the lock, so two threads reporting a key at once cannot
    // list it twice. findEntry locks again, which needs the recursive lock.
    if (findEntry(key, id)) {
        return false;
    }
    // A key withdrawn and requested again gets a new id, say 2 after 1, so a late answer to 1
    // finds no entry and does not hit the new request.
    id = m_uNextId++;
    m_lstEntries.add(Entry{id, key});
    return true;
}

bool FComAccessControl::takeEntry(const FComSessionStateKey& key, uint32_t& id)
{
    Guard guard(m_lock);
    for (long i = 0; i < m_lstEntries.getCount(); ++i) {
        if (m_lstEntries[i].Key == key) {
            id = m_lstEntries[i].uId;
            m_lstEntries.il_removeAt(i);
            return true;
        }
    }
    return false;
}

bool FComAccessControl::findKey(uint32_t id, FComSessionStateKey& key) const
{
    Guard guard(m_lock);
    for (const Entry& entry : m_lstEntries) {
        if (entry.uId == id) {
            key = entry.Key;
            return true;
        }
    }
    return false;
}

FList<uint32_t> FComAccessControl::EntryIds() const
{
    FList<uint32_t> ids;
    Guard guard(m_lock);
    for (const Entry& entry : m_lstEntries) {
        ids.add(entry.uId);
    }
    return ids;
}

bool FComAccessControl::isAlways(const FComSessionStateKey& key) const
{
    Guard guard(m_lock);
    for (const FComSessionStateKey& marked : m_lstAlways) {
        if (marked == key) {
            return true;
        }
    }
    return false;
}

void FComAccessControl::markAlways(const FComSessionStateKey& key, bool always)
{
    Guard guard(m_lock);
    for (long i = 0; i < m_lstAlways.getCount(); ++i) {
        if (m_lstAlways[i] == key) {
            if (!always) {
                m_lstAlways.il_removeAt(i);
            }
            return;
        }
    }
    if (always) {
        m_lstAlways.add(key);
    }
}

void FComAccessControl::raise(const FComSessionStateKey& key, int action, uint32_t id)
{
    AccessChangedArg arg{key, action, id};
    AccessChanged.raise(this, arg);
}

void FComAccessControl::stateChanged(const FComSessionStateKey& key, int state, bool value)
{
    // Once anyone clears the mark, a state 5 written later is not ours.
    if (state == State::StateAlways && !value) {
        markAlways(key, false);
    }
}

void FComAccessControl::addReqEntry(const FComSessionStateKey& key)
{
    if (!isForLocalClient(key) || !read(key, State::StateRequested)) {
        return;
    }
    uint32_t id = 0;
    if (!listEntry(key, id)) {
        return;
    }
    raise(key, m_oStateMap.hasParent(key) ? ActionChildAdded : ActionPending, id);
}

// Reads the key's states anew, since the hook does not say here which one changed. No request
// means the entry goes, an always mark grants on the spot, and otherwise the entry is made if
// missing and announced.
void FComAccessControl::updReqEntry(const FComSessionStateKey& key)
{
    if (!isForLocalClient(key)) {
        return;
    }
    uint32_t id = 0;
    const bool listed = findEntry(key, id);
    if (!read(key, State::StateRequested)) {
        if (listed) {
            remReqEntry(key);
        }
        return;
    }
    // Granted without asking only where the user said so here: anyone can
    // write state 5 on our keys.
    if (read(key, State::StateAlways) && isAlways(key)) {
        write(key, State::StateAccepted, true);
        write(key, State::StateRejected, false);
        // Cleared last, so between these writes the request is not gone while the grant is still
        // unset.
        write(key, State::StateRequested, false);
        if (listed) {
            remReqEntry(key);
        }
        return;
    }
    if (!listed) {
        // A key listed here is announced twice with the same id: by addReqEntry as
        // ActionChildAdded or ActionPending, then as ActionPending below.
        addReqEntry(key);
        if (!findEntry(key, id)) {
            // Withdrawn meanwhile on another thread.
            return;
        }
    }
    raise(key, ActionPending, id);
}

void FComAccessControl::remReqEntry(const FComSessionStateKey& key)
{
    if (!isForLocalClient(key)) {
        return;
    }
    uint32_t id = NoEntry;
    // Taking the entry before visiting the children ends the recursion, as a key met again has no
    // entry and is not descended into. Children are announced before their parent.
    if (takeEntry(key, id)) {
        const FComSessionStateInterface::MapRef& map = m_oStateMap.Map();
        if (!map.isNull()) {
            const FList<FComSessionStateKey> children = map->getChildrenOf(m_oStateMap.Id(), key);
            for (const FComSessionStateKey& child : children) {
                remReqEntry(child);
            }
        }
    }
    raise(key, ActionWithdrawn, id);
}

bool FComAccessControl::answer(uint32_t id, FComSessionStateKey& key) const
{
    // The key is copied out, so the caller's writes run without m_lock and do not depend on the
    // entry staying listed.
    return permissionManager() && findKey(id, key);
}

bool FComAccessControl::setObjectAccepted(uint32_t id, bool always)
{
    FComSessionStateKey key;
    if (!answer(id, key)) {
        return false;
    }
    // Marked before state 5 is written, so that a request crossing the
    // answer is granted as the user said.
    markAlways(key, always);
    write(key, State::StateRejected, false);
    // Written when false as well, so accepting just once also ends an earlier standing grant in
    // the map.
    write(key, State::StateAlways, always);
    write(key, State::StateAccepted, true);
    write(key, State::StateRequested, false);
    return true;
}

bool FComAccessControl::setObjectRejected(uint32_t id)
{
    FComSessionStateKey key;
    if (!answer(id, key)) {
        return false;
    }
    write(key, State::StateRequested, false);
    // Accepted is cleared before rejected is set, the mirror of setObjectAccepted, so these writes
    // do not leave both answers set at once.
    write(key, State::StateAccepted, false);
    write(key, State::StateRejected, true);
    return true;
}

}  // namespace FSpace
