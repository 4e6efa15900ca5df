// Slot keys and the slot table: wildcard matching, the exact-key index and
// the table's store, look-up, enumeration and removal.

#include "FComSessionSlot.h"

#include <cwchar>
#include <vector>

namespace FSpace {

// Keeps slots in a list, in the order their keys were first stored, beside a hash index of
// iterators into that list. Exact keys go through the index, while wildcard keys walk the list.
// List and index must gain and lose entries together; std::list keeps the other iterators valid
// when one slot goes. Each changing call starts with touch, which gives the table a new version.
bool FComSessionSlotKey::isWildcard() const noexcept
{
    const long length = m_name.length();
    return length > 0 && m_name.str()[length - 1] == L'*';
}

bool FComSessionSlotKey::matchesWildcard(const FComSessionSlotKey& stored) const noexcept
{
    if (stored.m_clientId != m_clientId) {
        return false;
    }
    // The "*" is not compared: "ab*" checks 2 characters. A lone "*" gives 0 and matches every
    // name of the client; a key without a name gives -1 and matches nothing.
    const long pattern = m_name.length() - 1;
    if (pattern <= 0) {
        return pattern == 0;
    }
    const long length = stored.m_name.length();
    return length >= pattern && std::wmemcmp(stored.m_name.str(), m_name.str(), static_cast<size_t>(pattern)) == 0;
}

size_t FComSessionSlotKey::Hash::operator()(const FComSessionSlotKey& key) const noexcept
{
    // FNV-1a with whole characters, over the client id and the name.
    uint64_t hash = 1469598103934665603ull ^ static_cast<uint32_t>(key.m_clientId);
    hash *= 1099511628211ull;
    for (const wchar_t* p = key.m_name.str(); p != nullptr && *p != 0; ++p) {
        hash ^= static_cast<uint32_t>(*p);
        hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash ^ (hash >> 29));
}

void FComSessionSlotTable::touch() noexcept
{
    // One process-wide sequence: a table made where another was freed never
    // repeats the number its reader last saw.
    static std::atomic<uint64_t> next{1};
    // Relaxed order is enough to make the numbers unique; the release store pairs with the acquire
    // load in Version().
    m_version.store(next.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

bool FComSessionSlotTable::store(const Slot& slot)
{
    // Done before any change, so the version has moved even if a wildcard store throws halfway.
    touch();
    const FComSessionSlotKey& key = slot.Key();
    if (key.isWildcard()) {
        bool changed = false;
        for (Slot& stored : m_slots) {
            if (!key.matchesWildcard(stored.Key()) || stored.sameValue(slot)) {
                continue;
            }
            // The copy is made before the stored slot changes, so a failed
            // allocation leaves it as it was.
            Slot updated(slot);
            // The stored key stays, so the index entry for this slot remains right.
            updated.Key(stored.Key());
            stored = updated;
            changed = true;
        }
        return changed;
    }
    const auto found = m_index.find(key);
    if (found != m_index.end()) {
        Slot& stored = *found->second;
        if (stored == slot) {
            return false;
        }
        stored = slot;
        return true;
    }
    m_slots.push_back(slot);
    // If the index cannot take the entry, the list gives the slot back and both hold the same keys
    // again.
    try {
        m_index.emplace(key, std::prev(m_slots.end()));
    } catch (...) {
        m_slots.pop_back();
        throw;
    }
    return true;
}

bool FComSessionSlotTable::remove(const FComSessionSlotKey& key)
{
    touch();
    if (key.isWildcard()) {
        return removeWhere([&key](const FComSessionSlotKey& stored) { return key.matchesWildcard(stored); });
    }
    const auto found = m_index.find(key);
    if (found == m_index.end()) {
        return false;
    }
    // Copied out first, because erasing the index entry destroys found->second.
    const Entries::iterator entry = found->second;
    m_index.erase(found);
    m_slots.erase(entry);
    return true;
}

bool FComSessionSlotTable::removeClient(int clientId)
{
    touch();
    if (clientId <= 0) {
        return false;
    }
    return removeWhere([clientId](const FComSessionSlotKey& stored) { return stored.ClientId() == clientId; });
}

bool FComSessionSlotTable::removeWhere(const std::function<bool(const FComSessionSlotKey&)>& matches)
{
    bool removed = false;
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (matches(it->Key())) {
            // The index goes first: the key it needs lives in the list node that the next line
            // frees.
            m_index.erase(it->Key());
            it = m_slots.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

bool FComSessionSlotTable::find(const FComSessionSlotKey& key, Slot& out) const
{
    const auto found = m_index.find(key);
    if (found == m_index.end()) {
        return false;
    }
    out = *found->second;
    return true;
}

FList<FComSessionSlotKey> FComSessionSlotTable::keys(const wchar_t* prefix, int clientId, int typeMask) const
{
    const size_t prefixLength = prefix != nullptr ? std::wcslen(prefix) : 0;
    FList<FComSessionSlotKey> list;
    for (const Slot& slot : m_slots) {
        const FComSessionSlotKey& key = slot.Key();
        if (clientId != -1 && key.ClientId() != clientId) {
            continue;
        }
        // A type is one bit, so mask 6 lets through TypeBool (2) and TypeInt (4) but not TypeText
        // (16).
        if ((slot.Type() & typeMask) != slot.Type()) {
            continue;
        }
        if (prefixLength > 0 && std::wcsncmp(key.NameText(), prefix, prefixLength) != 0) {
            continue;
        }
        list.add(key);
    }
    return list;
}

void FComSessionSlotTable::clear()
{
    touch();
    m_index.clear();
    m_slots.clear();
}

}  // namespace FSpace
