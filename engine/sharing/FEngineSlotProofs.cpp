/*
 * Keeps digests of named slot values per owner and for this process's own values, and packs them
 * into payloads for sending. A slot whose digest is not proven is held by name; entries passed to
 * prove later release it, and until then shouldAsk limits how often the owner is asked. The
 * process's own digests go through recordOwn and own into encode, and decode turns received bytes
 * back into entries. The maps are shared under one mutex, and each name list is capped by dropping
 * its oldest names.
 */
#include "FEngineSlotProofs.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>

namespace FSpace {

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;

// Taken from the Digest type, so encode, decode and digestOf agree on the width. Changing that
// type changes the payload layout, and both sides must then use the same width.
constexpr size_t kDigestSize = std::tuple_size<FEngineSlotProofs::Digest>::value;
constexpr size_t kMaxName = 0xFFFF;

}  // namespace

// A kind byte is hashed ahead of the content, so an empty binary, a false value and a missing slot
// give different digests. A null slot and a type not handled here both hash as 'E' with no
// content.
FEngineSlotProofs::Digest FEngineSlotProofs::digestOf(const Slot* slot)
{
    CryptoPP::SHA256 hash;
    // The three binary kinds carry the same bytes on the wire.
    unsigned char kind = 'E';
    if (slot != nullptr && Slot::isBinaryType(slot->Type())) {
        kind = 'B';
    } else if (slot != nullptr && slot->Type() == Slot::TypeBool) {
        kind = slot->BoolValue() ? 'T' : 'F';
    } else if (slot != nullptr && slot->Type() == Slot::TypeInt) {
        kind = 'I';
    }
    hash.Update(&kind, 1);
    if (kind == 'B') {
        const TFBinary<unsigned char> bytes = slot->BinaryValue();
        if (bytes.Size() > 0) {
            hash.Update(bytes.Data(), static_cast<size_t>(bytes.Size()));
        }
    } else if (kind == 'I') {
        // The bytes are written out lowest first so that the digest does not depend on the
        // machine's byte order: 258 is hashed as 02 01 00 00, and -1 as four FF bytes.
        const uint32_t value = static_cast<uint32_t>(slot->IntValue());
        const unsigned char le[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                     static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        hash.Update(le, sizeof le);
    }
    unsigned char full[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(full);
    Digest digest;
    // Keeps the leading bytes of the hash, as many as Digest holds. Digest must not be larger than
    // the SHA-256 result, or this would read past full.
    std::memcpy(digest.data(), full, digest.size());
    return digest;
}

// Goes through a slot so that the kind byte is included; hashing the bytes directly would give a
// digest that does not match digestOf for the same content.
FEngineSlotProofs::Digest FEngineSlotProofs::digestOfBytes(const TFBinary<unsigned char>& bytes)
{
    Slot slot;
    slot.setBinary(bytes, Slot::TypeBinary);
    return digestOf(&slot);
}

std::vector<TFBinary<unsigned char>> FEngineSlotProofs::encode(const std::vector<Entry>& entries)
{
    std::vector<TFBinary<unsigned char>> payloads;
    std::vector<unsigned char> current;
    for (const Entry& entry : entries) {
        const size_t length = entry.name.size();
        // An entry is a two-byte length, one byte per character and the digest. With a 3-character
        // name that makes 5 bytes plus the digest.
        const size_t size = 2 + length + kDigestSize;
        if (length > kMaxName || size > MaxPayload) {
            // An entry that fits no payload even alone is left out without notice, and the others
            // are still encoded.
            continue;
        }
        // Entries are not split across payloads, so each payload can be decoded alone. As a single
        // entry fits, current cannot be empty here and no empty payload is produced.
        if (current.size() + size > MaxPayload) {
            payloads.emplace_back(current.data(), static_cast<long>(current.size()));
            current.clear();
        }
        current.push_back(static_cast<unsigned char>(length));
        current.push_back(static_cast<unsigned char>(length >> 8));
        for (wchar_t c : entry.name) {
            current.push_back(static_cast<unsigned char>(c));
        }
        current.insert(current.end(), entry.digest.begin(), entry.digest.end());
    }
    if (!current.empty()) {
        payloads.emplace_back(current.data(), static_cast<long>(current.size()));
    }
    return payloads;
}

// Appends to entries and does not clear them first. On false, the entries read before the damaged
// one remain in the list, so the caller decides whether to use them. Empty input is valid and adds
// nothing.
bool FEngineSlotProofs::decode(const unsigned char* data, size_t size, std::vector<Entry>& entries)
{
    size_t at = 0;
    while (at < size) {
        if (size - at < 2) {
            return false;
        }
        const size_t length = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
        at += 2;
        // Compares with what is left instead of adding to at, which cannot wrap: at is at most
        // size, and length is at most 65535.
        if (size - at < length + kDigestSize) {
            return false;
        }
        Entry entry;
        entry.name.assign(data + at, data + at + length);
        at += length;
        std::memcpy(entry.digest.data(), data + at, kDigestSize);
        at += kDigestSize;
        entries.push_back(std::move(entry));
    }
    return true;
}

// Needs order to list each name of the map once, oldest first. The caller holds the lock.
void FEngineSlotProofs::bound(std::map<std::wstring, Digest>& map, std::deque<std::wstring>& order)
{
    while (order.size() > MaxNamesPerOwner) {
        map.erase(order.front());
        order.pop_front();
    }
}

std::vector<std::wstring> FEngineSlotProofs::prove(int owner, const std::vector<Entry>& entries, bool answer,
                                                   std::vector<std::wstring>* dropped)
{
    std::vector<std::wstring> awaited;
    std::lock_guard<std::mutex> guard(m_lock);
    Owner& o = m_owners[owner];
    // Any proof from the owner, even an empty list, restores its full number of asks.
    o.asks = 0;
    for (const Entry& entry : entries) {
        auto found = o.proven.find(entry.name);
        if (found == o.proven.end()) {
            o.proven.emplace(entry.name, entry.digest);
            o.provenOrder.push_back(entry.name);
        } else {
            // A name proven again takes the new digest but keeps its old place in the order, so it
            // is not protected from being dropped as the oldest.
            found->second = entry.digest;
        }
        // Returns the names that were waiting for this proof, so that the caller can take them up
        // again.
        if (o.held.erase(entry.name) != 0) {
            awaited.push_back(entry.name);
        }
    }
    bound(o.proven, o.provenOrder);
    // An answer settles the question: names still held after it were not proven, so they are
    // reported as dropped and no longer waited for.
    if (answer) {
        for (const std::wstring& name : o.held) {
            if (dropped != nullptr) {
                dropped->push_back(name);
            }
        }
        o.held.clear();
    }
    // The order list keeps names the set no longer holds; they go when it is trimmed.
    std::deque<std::wstring> keep;
    for (const std::wstring& name : o.heldOrder) {
        if (o.held.count(name) != 0) {
            keep.push_back(name);
        }
    }
    o.heldOrder.swap(keep);
    return awaited;
}

bool FEngineSlotProofs::proven(int owner, const std::wstring& name, const Digest& digest, bool consume)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto o = m_owners.find(owner);
    if (o == m_owners.end()) {
        return false;
    }
    auto found = o->second.proven.find(name);
    if (found == o->second.proven.end() || found->second != digest) {
        return false;
    }
    // Consuming makes a proof good for one use. The name leaves the order list as well, or a later
    // proof of it would be listed twice.
    if (consume) {
        o->second.proven.erase(found);
        auto at = std::find(o->second.provenOrder.begin(), o->second.provenOrder.end(), name);
        if (at != o->second.provenOrder.end()) {
            o->second.provenOrder.erase(at);
        }
    }
    return true;
}

// Candidates are tried in the given order and the first match wins, so at most one proof is
// consumed. Id 0 is skipped because it is the result for no match.
int FEngineSlotProofs::provenBy(const std::vector<int>& candidates, const std::wstring& name, const Digest& digest,
                                bool consume)
{
    for (int candidate : candidates) {
        if (candidate != 0 && proven(candidate, name, digest, consume)) {
            return candidate;
        }
    }
    return 0;
}

bool FEngineSlotProofs::hold(int owner, const std::wstring& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Owner& o = m_owners[owner];
    // A name already held keeps its place. When a new one exceeds MaxNamesPerOwner, the
    // longest-held name is given up.
    if (o.held.insert(name).second) {
        o.heldOrder.push_back(name);
        while (o.heldOrder.size() > MaxNamesPerOwner) {
            o.held.erase(o.heldOrder.front());
            o.heldOrder.pop_front();
        }
    }
    // True once per owner until forget removes the record, which lets a caller report the first
    // hold without repeating it.
    const bool first = !o.heldLogged;
    o.heldLogged = true;
    return first;
}

bool FEngineSlotProofs::shouldAsk(int owner, long long nowMs, long long intervalMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto o = m_owners.find(owner);
    // A true answer is counted as an ask at once, so call this just before sending. With an
    // interval of 1000 and the last ask at 5000, 5999 is refused and 6000 passes.
    if (o == m_owners.end() || o->second.held.empty() || o->second.asks >= MaxAsks ||
        nowMs - o->second.lastAskMs < intervalMs) {
        return false;
    }
    ++o->second.asks;
    o->second.lastAskMs = nowMs;
    return true;
}

std::vector<int> FEngineSlotProofs::owners()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<int> out;
    for (const auto& [id, o] : m_owners) {
        // Lists owners worth asking but ignores the interval, which shouldAsk checks for each of
        // them.
        if (!o.held.empty() && o.asks < MaxAsks) {
            out.push_back(id);
        }
    }
    return out;
}

void FEngineSlotProofs::forget(int owner)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_owners.erase(owner);
}

size_t FEngineSlotProofs::heldCount(int owner)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto o = m_owners.find(owner);
    return o == m_owners.end() ? 0 : o->second.held.size();
}

// True means that the digest is new or changed. A repeated value returns false, and a changed one
// keeps its place in the order.
bool FEngineSlotProofs::recordOwn(const std::wstring& name, const Digest& digest)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_own.find(name);
    if (found != m_own.end()) {
        if (found->second == digest) {
            return false;
        }
        found->second = digest;
        return true;
    }
    m_own.emplace(name, digest);
    m_ownOrder.push_back(name);
    bound(m_own, m_ownOrder);
    return true;
}

void FEngineSlotProofs::forgetOwn(const std::wstring& prefix)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_own.begin(); it != m_own.end();) {
        // Tests whether the name starts with the prefix; an empty prefix matches every name and so
        // clears all own digests.
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? m_own.erase(it) : std::next(it);
    }
    std::deque<std::wstring> keep;
    for (const std::wstring& name : m_ownOrder) {
        if (m_own.count(name) != 0) {
            keep.push_back(name);
        }
    }
    m_ownOrder.swap(keep);
}

bool FEngineSlotProofs::isOwn(const std::wstring& name, const Digest& digest)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_own.find(name);
    return found != m_own.end() && found->second == digest;
}

std::vector<FEngineSlotProofs::Entry> FEngineSlotProofs::own()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Entry> out;
    out.reserve(m_own.size());
    // Walks the order list instead of the map, so the entries come out in the order in which their
    // names were first recorded.
    for (const std::wstring& name : m_ownOrder) {
        auto found = m_own.find(name);
        if (found != m_own.end()) {
            out.push_back(Entry{name, found->second});
        }
    }
    return out;
}

}  // namespace FSpace
