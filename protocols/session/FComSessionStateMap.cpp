/*
 * Bridges a session's state map and its slots in both directions. A change made through another
 * interface reaches the hooks here, which write or clear slots on the owner. A received slot
 * enters by applyReceived, which passes this interface's own id, so the map skips these hooks.
 * Both directions depend on one slot name layout, which slotName builds and isSlotOfKey checks.
 */
#include "FComSessionStateMap.h"

#include "CNSLog.h"
#include "FComSession.h"

namespace FSpace {

FComSessionStateKey makeStateKey(const wchar_t* name, long length, int first, int second)
{
    FMStr<wchar_t> text;
    if (name != nullptr && length > 0) {
        text.append(name, length);
    }
    return FComSessionStateKey(text, first, second);
}

FComSessionStateKey makeStateKey(const wchar_t* name, int first, int second)
{
    // Counting stops at the first zero, so a name with embedded zeros needs the overload that
    // takes a length.
    return makeStateKey(name, name != nullptr ? static_cast<long>(std::wcslen(name)) : 0, first, second);
}

FComSessionManagerStateMap::FComSessionManagerStateMap() : FComSessionStateInterface(false) {}

FComSessionManagerStateMap::~FComSessionManagerStateMap()
{
    // Must happen here, while the overrides still exist; the base destructor would disconnect too
    // late for them. After an earlier detach the map reference is null and this does nothing.
    detach();
}

void FComSessionManagerStateMap::setOwner(FComSession* owner)
{
    if (!Map().isNull()) {
        Map()->setOwner(owner);
    }
}

void FComSessionManagerStateMap::detach()
{
    if (!Map().isNull()) {
        // Comes before disconnect, which drops the map reference. A hook starting now finds no
        // owner, and one that already fetched it is waited for below.
        Map()->setOwner(nullptr);
    }
    disconnect();
}

FGStr<wchar_t> FComSessionManagerStateMap::slotPrefix(const FComSessionStateKey& key)
{
    FGStr<wchar_t> prefix(L"map:");
    prefix.appendValueOf(key.First());
    prefix.append(FStrToken<wchar_t>(L":"));
    prefix.appendValueOf(key.Second());
    // The closing colon keeps numbers apart: "map:3:1:" does not match a slot starting
    // "map:3:12:".
    prefix.append(FStrToken<wchar_t>(L":"));
    return prefix;
}

FGStr<wchar_t> FComSessionManagerStateMap::slotName(const FComSessionStateKey& key, int state)
{
    FGStr<wchar_t> name = slotPrefix(key);
    name.appendValueOf(state);
    name.append(FStrToken<wchar_t>(L":"));
    name.append(FStrToken<wchar_t>(key.Name().c_str()));
    return name;
}

bool FComSessionManagerStateMap::isSlotOfKey(const wchar_t* slotName, const FComSessionStateKey& key)
{
    if (slotName == nullptr) {
        return false;
    }
    const FGStr<wchar_t> prefix = slotPrefix(key);
    const long prefixLength = prefix.length();
    if (std::wcsncmp(slotName, prefix.c_str(), static_cast<size_t>(prefixLength)) != 0) {
        return false;
    }
    const wchar_t* at = slotName + prefixLength;
    // State indexes may be negative. For key ("door", 3, 7), "map:3:7:-2:door" leaves "-2:door"
    // after the prefix; sign and digit are skipped, then "door" must match whole.
    if (*at == L'-') {
        ++at;
    }
    const wchar_t* digits = at;
    while (*at >= L'0' && *at <= L'9') {
        ++at;
    }
    if (at == digits || *at != L':') {
        return false;
    }
    ++at;
    const FMStr<wchar_t>& name = key.Name();
    const long rest = static_cast<long>(std::wcslen(at));
    return rest == name.length() && std::wmemcmp(at, name.c_str(), static_cast<size_t>(rest)) == 0;
}

void FComSessionManagerStateMap::onChanged(const FComSessionStateKey& key, const int& state, bool value)
{
    FComSession* owner = Map().isNull() ? nullptr : Map()->Owner();
    if (owner == nullptr) {
        return;
    }
    const FGStr<wchar_t> name = slotName(key, state);
    // Refused outside state 40; the map keeps the change either way.
    owner->setSlotData(FComSessionSlotKey(name.c_str(), key.Second()), value);
}

void FComSessionManagerStateMap::onRemoved(const FComSessionStateKey& key)
{
    FComSession* owner = Map().isNull() ? nullptr : Map()->Owner();
    if (owner == nullptr) {
        return;
    }
    const FGStr<wchar_t> prefix = slotPrefix(key);
    // The state index precedes the name, so the prefix alone also finds slots of other names with
    // the same two numbers.
    const FList<FComSessionSlotKey> slots = owner->getSlots(prefix.c_str(), key.Second(), -1);
    for (const FComSessionSlotKey& slot : slots) {
        // Keys that share the prefix (another name after the state index)
        // keep their slots.
        if (isSlotOfKey(slot.Name().c_str(), key)) {
            owner->clearSlotData(slot);
        }
    }
}

void FComSessionManagerStateMap::applyReceived(const FComSessionStateKey& key, int state,
                                               const TFComSessionSlot<FComSessionSlotKey>& slot)
{
    if (Map().isNull()) {
        return;
    }
    if (slot.Type() == TFComSessionSlot<FComSessionSlotKey>::TypeBool) {
        // At the limit, keys already present still take updates.
        if (Map()->EntryCount() >= MaxReceivedEntries && !Map()->hasEntry(key)) {
            if (!m_bFullLogged.exchange(true)) {
                CNSLog("SessionManager: state map full, received keys dropped");
            }
            return;
        }
        // Must precede set, which would enter a missing key without onCreated.
        Map()->createEntry(Id(), key);
        Map()->set(Id(), key, state, slot.BoolValue());
    } else {
        // Drops every state of the key, whichever index arrived; repeating it for a missing key
        // does nothing.
        Map()->removeEntry(Id(), key);
    }
}

// The session's side of a received "map:" slot: through its own interface,
// so the change is not published back.
void FComSession::applyStateMapSlot(const FGStr<wchar_t>& entry, int first, int second, int index, const Slot& slot)
{
    m_oStateMap.applyReceived(makeStateKey(entry.c_str(), first, second), index, slot);
}

}  // namespace FSpace
